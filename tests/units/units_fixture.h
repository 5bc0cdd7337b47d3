// What the units' tests over real data directories share: the demo data
// generator run as a child process, the main window with a recording
// application, the engine's check of every table afterwards.
#pragma once

#include <gtest/gtest.h>
#ifdef _WIN32
#include <process.h>
#else
#include <spawn.h>
#include <sys/wait.h>
#endif

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/index/index.h"
#include "engine/table/indexing.h"
#include "engine/table/table.h"
#include "platform/path.h"
#include "platform/system.h"
#include "test_util.h"
#include "units/IndexCatalogue.h"
#include "units/Main.h"
#include "vcl/db.h"
#include "vcl/forms.h"
#include "tests/support/engine_options.h"

#ifndef _WIN32
extern char** environ;
#endif

namespace vexo::units {

using vcl::TCursor;
using vcl::TRecordingApplication;
namespace fs = std::filesystem;

inline const char kPassword[] = "9573";

inline bool Exists(const std::string& path) { return fs::exists(fs::symlink_status(path)); }

// Runs a program to its end; its exit status, or -1 when it did not exit.
#ifdef _WIN32
inline int RunProgram(std::vector<std::string> args) {
  // The runtime joins the arguments with spaces: each quoted as it splits them.
  std::vector<std::string> quoted;
  for (const auto& a : args) {
    std::string q = "\"";
    size_t slashes = 0;
    for (char c : a) {
      if (c == '\\') {
        ++slashes;
        continue;
      }
      q.append(c == '"' ? slashes * 2 + 1 : slashes, '\\');
      slashes = 0;
      q += c;
    }
    q.append(slashes * 2, '\\');
    quoted.push_back(q + "\"");
  }
  std::vector<const char*> argv;
  for (const auto& q : quoted) argv.push_back(q.c_str());
  argv.push_back(nullptr);
  const intptr_t status = _spawnv(_P_WAIT, args[0].c_str(), argv.data());
  return status < 0 ? -1 : static_cast<int>(status);
}
#else
inline int RunProgram(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
#endif

// The main window and a recording application, installed as the pass
// expects them and put back at the end.
struct PassWindow {
  PassWindow() {
    vcl::SetApplication(&app);
    form = std::make_unique<TfMain>(nullptr);
    fMain = form.get();
    // What the pass's window shows at each progress step.
    app.on_process_messages = [this] {
      cursors.push_back(app.Cursor());
      positions.push_back(form->pb->Position());
      captions.push_back(form->pl->Caption());
    };
  }
  ~PassWindow() {
    fMain = nullptr;
    form.reset();
    vcl::SetApplication(nullptr);
  }
  std::vector<std::string> BoxTexts() const {
    std::vector<std::string> out;
    for (const auto& b : app.boxes) out.push_back(b.text);
    return out;
  }
  // Presses Proceed; what left the run, or "" when nothing did.
  std::string Proceed() {
    try {
      form->bbProceed->Click();
    } catch (const vcl::EAbort&) {
      return "abort";
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }

  TRecordingApplication app;
  std::unique_ptr<TfMain> form;
  std::vector<TCursor> cursors;
  std::vector<int> positions;
  std::vector<std::string> captions;
};

// A table opened with the password and no lock, to look at what a run left.
inline std::unique_ptr<engine::Table> OpenToLook(const std::string& path) {
  engine::OpenOptions options = vexo::engine::testing::Opening();
  options.password = kPassword;
  options.lock = false;
  return engine::Table::Open(path, options);
}

// Today as the engine counts days.
inline int64_t Today() {
  const platform::LocalTime now = platform::LocalNow();
  return engine::DaysFromCivil(now.year, now.month, now.day);
}

// "In Use" and "ReIndex" of System.DB's first record, as the engine reads
// them, and how many records it has.
struct SystemStamp {
  engine::Value in_use;
  engine::Value reindex;
  uint32_t records = 0;
};

inline SystemStamp ReadSystemStamp(const std::string& path) {
  auto table = OpenToLook(path);
  SystemStamp stamp;
  stamp.records = table->RecordCount();
  if (stamp.records == 0) return stamp;
  const engine::Record record = table->ReadRecord(0);
  const auto& fields = table->info().fields;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].name == "In Use") stamp.in_use = record[i];
    if (fields[i].name == "ReIndex") stamp.reindex = record[i];
  }
  return stamp;
}

// Every table file of `dir` and its index files pass the engine's check,
// but those named in `except`.
inline void ExpectTablesVerify(const std::string& dir, const std::vector<std::string>& except = {}) {
  int tables = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (!platform::EqualsIgnoreCase(e.path().extension().string(), ".db")) continue;
    if (std::find(except.begin(), except.end(), name) != except.end()) continue;
    ++tables;
    std::vector<std::string> problems;
    ASSERT_NO_THROW(problems = engine::VerifyTableFiles(e.path().string(), vexo::engine::testing::RealOptions()))
        << name;
    EXPECT_TRUE(problems.empty()) << name << ": " << (problems.empty() ? "" : problems.front());
  }
  EXPECT_GT(tables, 0);
}

// A table that no catalogue entry names, keyed on Code, with a secondary
// index on Name.
inline void WriteExtraTable(const std::string& path) {
  engine::TableSpec design;
  design.fields = {{"Code", engine::FieldType::Alpha, 10}, {"Name", engine::FieldType::Alpha, 20}};
  design.key_field_count = 1;
  design.level = 5;
  design.password = kPassword;
  engine::OpenOptions exclusive = vexo::engine::testing::Opening();
  exclusive.password = kPassword;
  exclusive.lock_mode = platform::FileLock::Mode::Exclusive;
  {
    auto table = engine::Table::Create(path, design, exclusive);
    table->Append({engine::Value::Bytes("A1"), engine::Value::Bytes("Alpha")});
    table->Append({engine::Value::Bytes("B2"), engine::Value::Bytes("Beta")});
    table->Flush();
    engine::IndexDef primary;
    primary.fields = {1};
    primary.primary = primary.unique = true;
    engine::AddIndex(*table, primary, vexo::engine::testing::RealOptions());
  }
  auto table = engine::Table::Open(path, exclusive);
  engine::IndexDef name;
  name.name = "Name";
  name.fields = {2};
  name.case_insensitive = true;
  engine::AddIndex(*table, name, vexo::engine::testing::RealOptions());
}

// A table's fields and records as the engine reads them (blobs in full).
struct TableDump {
  std::vector<engine::FieldDef> fields;
  std::vector<engine::Record> records;
  bool operator==(const TableDump&) const = default;
};

inline TableDump DumpTable(const std::string& path) {
  auto table = OpenToLook(path);
  TableDump dump;
  dump.fields = table->info().fields;
  for (uint32_t i = 0; i < table->RecordCount(); ++i) dump.records.push_back(table->ReadRecord(i));
  return dump;
}

// The dump without the columns of those names.
inline TableDump Without(const TableDump& dump, const std::vector<std::string>& names) {
  TableDump out;
  std::vector<bool> keep;
  for (const auto& f : dump.fields) {
    keep.push_back(std::find(names.begin(), names.end(), f.name) == names.end());
    if (keep.back()) out.fields.push_back(f);
  }
  for (const auto& r : dump.records) {
    engine::Record kept;
    for (size_t i = 0; i < r.size() && i < keep.size(); ++i) {
      if (keep[i]) kept.push_back(r[i]);
    }
    out.records.push_back(kept);
  }
  return out;
}

// A temporary home for the configuration and the data, with the table
// password registered as the run registers it before the pass.
class DataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("VEXO_CONFIG_DIR", tmp_ / "config");
    env_.Set("XDG_DATA_HOME", tmp_ / "xdg-data");
    env_.Set("HOME", tmp_ / "home");
    ASSERT_TRUE(fs::create_directories(tmp_ / "config"));
    vcl::Session->AddPassword(kPassword);
  }
  void TearDown() override {
    // The session's connections keep their alias's directory: none may
    // outlive the test.
    try {
      vcl::Session->Close();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "closing the session: " << e.what();
    }
    vcl::Session->RemovePassword(kPassword);
  }

  // The demo data directory at data_, with the alias pointing at it.
  void MakeDemoData(const std::vector<std::string>& options = {}) {
    std::vector<std::string> args = {VEXO_DEMO_DATA, data_, "--records", "200"};
    args.insert(args.end(), options.begin(), options.end());
    ASSERT_EQ(RunProgram(args), 0);
    for (const TTableSpec& design : IndexCatalogue()) ASSERT_TRUE(Exists(data_ + "/" + design.FileName)) << design.FileName;
  }
  void WriteAliases(const std::string& text) { platform::testing::WriteFile(tmp_ / "config/engine.cfg", text); }

  platform::testing::TempDir tmp_;
  platform::testing::ScopedEnv env_;
  const std::string data_ = tmp_ / "data";
};

}  // namespace vexo::units
