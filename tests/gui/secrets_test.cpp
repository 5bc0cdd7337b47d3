// The table password kept secret: never in a log line, an error text, a
// dump, vexo-table's report of a table or a run's output; an encrypted
// table never opened without it, and a wrong one refused without a hint of
// the right one.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/format/crypt.h"
#include "engine/format/status.h"
#include "engine/table/table.h"
#include "test_util.h"
#include "tests/support/child_process.h"
#include "tests/support/engine_options.h"

namespace vexo::gui {
namespace {

namespace fs = std::filesystem;
using platform::testing::ProgramResult;
using platform::testing::ReadFile;
using platform::testing::RunProgram;

const std::string kPassword = "9573";
// What else would give the password away: the key the engine derives from
// it, as the header keeps it, in hex (either case) and in decimal.
std::vector<std::string> Giveaways(const std::string& password) {
  const uint32_t key = engine::PasswordKey(password);
  char hex[16], upper[16];
  std::snprintf(hex, sizeof hex, "%08x", key);
  std::snprintf(upper, sizeof upper, "%08X", key);
  return {password, hex, upper, std::to_string(key)};
}

void ExpectNoSecret(const std::string& text, const std::string& what, const std::string& password = kPassword) {
  for (const std::string& secret : Giveaways(password)) {
    EXPECT_EQ(text.find(secret), std::string::npos) << what << " gives away \"" << secret << "\":\n" << text;
  }
}

class SecretsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::testing::IsolateProgram(env_, tmp_.path());
    fs::create_directories(tmp_ / "own");
  }
  // A table of our own whose records cannot hold the password by chance:
  // a memo and an alpha field of known text.
  std::string MakeOwnTable(const std::string& password) {
    const std::string path = tmp_ / "own/SECRET.DB";
    engine::TableSpec design;
    design.fields = {{"Code", engine::FieldType::Alpha, 12}, {"Notes", engine::FieldType::Memo, 10}};
    design.key_field_count = 1;
    design.password = password;
    engine::OpenOptions o = vexo::engine::testing::Opening();
    o.password = password;
    o.lock_mode = platform::FileLock::Mode::Exclusive;
    auto t = engine::Table::Create(path, design, o);
    for (const char* code : {"PLAINCODE-A", "PLAINCODE-B"}) {
      t->Append({engine::Value::Bytes(code), engine::Value::Bytes(std::string(300, 'q') + "MEMO-PLAIN-TEXT")});
    }
    t->Close();
    return path;
  }

  platform::testing::TempDir tmp_;
  platform::testing::ScopedEnv env_;
};

TEST_F(SecretsTest, AnEncryptedTableOpensOnlyWithItsPasswordAndAWrongOneGetsNoHint) {
  const std::string path = MakeOwnTable(kPassword);
  // The records are not in the files as they are.
  for (const std::string& file : {path, tmp_ / "own/SECRET.MB"}) {
    const std::string bytes = ReadFile(file);
    EXPECT_EQ(bytes.find("PLAINCODE"), std::string::npos) << file;
    EXPECT_EQ(bytes.find("MEMO-PLAIN-TEXT"), std::string::npos) << file;
  }
  struct Case {
    const char* name;
    std::string password;
    bool lock;
  } cases[] = {
      {"no password", "", true},
      {"no password, unlocked", "", false},
      {"a wrong password", "1234", true},
      {"one digit off", "9574", true},
      {"the password with more after it", kPassword + "0", true},
      {"a password in another letter case", "A", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine::OpenOptions o = vexo::engine::testing::Opening();
    o.password = c.password;
    o.lock = c.lock;
    try {
      engine::Table::Open(path, o);
      ADD_FAILURE() << "opened";
    } catch (const engine::EngineError& e) {
      EXPECT_EQ(e.status(), engine::Status::BadPassword);
      ExpectNoSecret(e.what(), "the engine's error");
    }
    std::vector<std::string> args = {"dump", path};
    if (!c.password.empty()) args = {"dump", "-p", c.password, path};
    const ProgramResult r = RunProgram(VEXO_TABLE, args);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("password"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("PLAINCODE"), std::string::npos) << r.output;
    ExpectNoSecret(r.output, "vexo-table dump");
  }
}

TEST_F(SecretsTest, TheToolsReportsNeverShowThePassword) {
  const std::string path = MakeOwnTable(kPassword);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"info", "-p", kPassword, path}, {"dump", "-p", kPassword, path},
        {"verify", "-p", kPassword, path}, {"info", path}}) {
    SCOPED_TRACE(args.front());
    const ProgramResult r = RunProgram(VEXO_TABLE, args);
    ExpectNoSecret(r.output, "vexo-table " + args.front());
  }
  // A damaged table with the right password: what is said names the file,
  // not the password.
  const std::string whole = ReadFile(path);
  for (size_t cut : {size_t{200}, whole.size() - 100}) {
    platform::testing::WriteFile(path, whole.substr(0, cut));
    for (const char* command : {"dump", "verify", "info"}) {
      const ProgramResult r = RunProgram(VEXO_TABLE, {command, "-p", kPassword, path});
      if (cut == 200) {
        EXPECT_NE(r.status, 0) << command;
      }
      ExpectNoSecret(r.output, std::string("vexo-table ") + command + " on a damaged table");
    }
  }
}

TEST_F(SecretsTest, ARunShowsAndLogsNoPassword) {
  const std::string data = tmp_ / "data";
  const ProgramResult made = RunProgram(VEXO_DEMO_DATA, {data, "--records", "40", "--with-faults"});
  ASSERT_EQ(made.status, 0) << made.output;
  struct Case {
    const char* name;
    std::string settings;  // written private to its owner unless `readable`
    bool readable;
  } cases[] = {
      {"the password from the settings", "[Settings]\nTablePassword=9573\n", false},
      {"a wrong password in the settings", "[Settings]\nTablePassword=1234\n", false},
      {"settings others can read", "[Settings]\nTablePassword=Xy-not-used-77\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::testing::WriteFile(tmp_ / "config/settings.ini", c.settings);
    chmod((tmp_ / "config/settings.ini").c_str(), c.readable ? 0644 : 0600);
    const ProgramResult r = RunProgram(VEXO_INDEXER, {"--headless", "--pack"});
    EXPECT_NE(r.status, 0) << r.output;  // the demo data's faults are reported
    ExpectNoSecret(r.output, "the run's output");
    ExpectNoSecret(r.output, "the run's output", "Xy-not-used-77");
    if (c.readable) {
      EXPECT_NE(r.output.find("settings.ini"), std::string::npos) << r.output;
    }
  }
  ExpectNoSecret(ReadFile(data + "/Log.txt"), "Log.txt");
  for (const auto& e : fs::recursive_directory_iterator(tmp_ / "xdg-data")) {
    if (e.path().extension() == ".txt") ExpectNoSecret(ReadFile(e.path()), e.path().string());
  }
}

}  // namespace
}  // namespace vexo::gui
