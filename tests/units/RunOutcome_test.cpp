// What the run behind Proceed leaves and says when its alias is written in
// the ways engine.cfg allows, when its directory is named in another letter
// case, and when the in-use check, the upgrade, the rebuild or the pack
// stops it: the files (System.DB's stamp read by the engine), the boxes and
// the details beside them.
#include <errno.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/files/table_files.h"
#include "engine/table/restructure.h"
#include "platform/error.h"
#include "platform/env_wrapper.h"
#include "platform/file_ops.h"
#include "platform/system.h"
#include "tests/support/child_process.h"
#include "units/Indexar.h"
#include "units_fixture.h"
#include "vcl/charset.h"
#include "vcl/shellapi.h"
#include "tests/support/engine_options.h"

namespace vexo::units {
namespace {

using Mode = platform::FileLock::Mode;
using platform::testing::LockHolder;
using platform::testing::ReadFile;
using platform::testing::WriteFile;

struct Stamp {
  engine::Value in_use;
  engine::Value reindex;
  bool operator==(const Stamp&) const = default;
};

// System.DB's first record's "In Use" and "ReIndex", read or written by the
// engine.
Stamp ReadStamp(const std::string& dir) {
  const SystemStamp stamp = ReadSystemStamp(dir + "/System.DB");
  return {stamp.in_use, stamp.reindex};
}

void WriteStamp(const std::string& dir, const Stamp& stamp) {
  engine::OpenOptions options = vexo::engine::testing::Opening();
  options.password = kPassword;
  options.lock_mode = Mode::Exclusive;
  auto table = engine::Table::Open(dir + "/System.DB", options);
  engine::Record record = table->ReadRecord(0);
  const auto& fields = table->info().fields;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].name == "In Use") record[i] = stamp.in_use;
    if (fields[i].name == "ReIndex") record[i] = stamp.reindex;
  }
  table->Update(0, record);
  table->Close();
}

// Everything in `dir`: each file's bytes, each directory's names and
// anything else's kind, by name.
std::map<std::string, std::string> Everything(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    const fs::file_status status = fs::symlink_status(e.path());
    if (fs::is_regular_file(status)) {
      out[name] = ReadFile(e.path().string());
    } else if (fs::is_directory(status)) {
      std::string names = "directory:";
      for (const auto& inner : fs::directory_iterator(e.path())) names += " " + inner.path().filename().string();
      out[name] = names;
    } else {
      out[name] = "other";
    }
  }
  return out;
}

// What the demo data holds before a run.
const Stamp kNotStamped{engine::Value::Int(1), engine::Value::Null()};

class RunOutcomeTest : public DataTest {
 protected:
  void SetUp() override {
    DataTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(MakeDemoData());
    WriteStamp(data_, kNotStamped);
  }
  std::string DriveC() const { return tmp_ / "xdg-data/vexo/c"; }
  // The backup directories made so far.
  size_t Backups() const {
    const std::string dir = DriveC() + "/backup";
    return Exists(dir) ? std::distance(fs::directory_iterator(dir), fs::directory_iterator()) : 0;
  }
  // The index and check files of `dir`, by name.
  std::vector<std::string> IndexFiles(const std::string& dir) const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::string ext = e.path().extension().string();
      if (ext.size() < 2) continue;
      const engine::CompanionKind kind = engine::ParseCompanionExt(ext.substr(1)).kind;
      if (kind != engine::CompanionKind::None && kind != engine::CompanionKind::Memo) {
        names.push_back(e.path().filename().string());
      }
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // The run went through: every catalogued index built, every table sound,
  // System.DB stamped.
  void ExpectWholeJob() {
    for (const TTableSpec& design : IndexCatalogue()) {
      ASSERT_NO_THROW(engine::ReadIndexDefs(data_ + "/" + design.FileName, vexo::engine::testing::RealEnv()))
          << design.FileName;
      EXPECT_EQ(engine::ReadIndexDefs(data_ + "/" + design.FileName, vexo::engine::testing::RealEnv()).size(),
                design.IndexCount)
          << design.FileName;
    }
    ExpectTablesVerify(data_);
    EXPECT_EQ(ReadStamp(data_), (Stamp{engine::Value::Int(0), engine::Value::DateDays(Today())}));
  }
  // What a run finds ambiguous among the data's files, planted by each
  // case: it stops before anything changes (status 2 of the headless
  // program), its one box naming each entry, the data directory as it was,
  // no backup, no log line and no run lock.
  struct Case {
    const char* what;
    std::function<void()> plant;
    std::vector<std::string> named;  // in the data directory
    const char* said;
  };
  void ExpectEachStops(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      const auto clean = Everything(data_);
      c.plant();
      const auto before = Everything(data_);
      PassWindow w;
      EXPECT_EQ(w.Proceed(), "abort");
      EXPECT_TRUE(w.app.Terminated());
      ASSERT_EQ(w.app.boxes.size(), 1u);
      const std::string& text = w.app.boxes[0].text;
      EXPECT_EQ(w.app.boxes[0].type, vcl::TMsgDlgType::mtWarning);
      for (const std::string& name : c.named) {
        EXPECT_NE(text.find(platform::JoinHostPath(data_, name)), std::string::npos) << name << ": " << text;
      }
      EXPECT_NE(text.find(c.said), std::string::npos) << text;
      EXPECT_NE(text.find("\r\nNothing has been changed."), std::string::npos) << text;
      EXPECT_EQ(Everything(data_), before);
      EXPECT_EQ(Backups(), 0u);
      EXPECT_FALSE(Exists(DriveC() + "/LocalLog.txt"));
      // Back to the demo data for the next case.
      for (const auto& [name, bytes] : before) {
        if (!clean.count(name)) fs::remove_all(data_ + "/" + name);
      }
      for (const auto& [name, bytes] : clean) WriteFile(data_ + "/" + name, bytes);
      vcl::Session->Close();
    }
    // The data as the demo made it runs the whole job.
    PassWindow w;
    EXPECT_EQ(w.Proceed(), "");
    EXPECT_TRUE(w.BoxTexts().empty()) << w.BoxTexts().front();
    ExpectWholeJob();
  }
  void Copy(const std::string& from, const std::string& to) const {
    fs::copy_file(data_ + "/" + from, data_ + "/" + to);
  }
};

// Each way of writing the alias either runs the whole job in the directory
// it names or stops before any file of the data changes: never a sweep of
// the old index files without their rebuild.
TEST_F(RunOutcomeTest, EngineCfgVariantsRunTheWholeJobOrStopBeforeAnyChange) {
  const std::string elsewhere = tmp_ / "elsewhere";
  fs::create_directories(elsewhere);
  WriteFile(elsewhere + "/Stock.PX", "not ours");
  const struct {
    const char* what;
    std::string aliases;
    bool whole;
  } cases[] = {
      {"Path=", "[Tamber4db]\nPath=" + data_ + "\n", true},
      {"path = ", "[Tamber4db]\npath = " + data_ + "\n", true},
      {"PATH after other keys", "[Tamber4db]\nDEFAULT DRIVER=PARADOX\nENABLE BCD=FALSE\nPATH=" + data_ + "\n", true},
      {"two aliases", "[Other]\nPATH=" + elsewhere + "\n[tamber4DB]\nDEFAULT DRIVER=PARADOX\nPath=" + data_ + "\n",
       true},
      {"the directory in other letter case", "[Tamber4db]\nPATH=" + std::string(tmp_ / "DATA") + "\n", true},
      {"a relative path", "[Tamber4db]\nPATH=data\n", false},
      {"no PATH", "[Tamber4db]\nDEFAULT DRIVER=PARADOX\n", false},
      {"a missing alias", "[Other]\nPATH=" + data_ + "\n", false},
  };
  // Where a relative name would lead.
  const fs::path old_cwd = fs::current_path();
  fs::current_path(tmp_.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteAliases(c.aliases);
    WriteStamp(data_, kNotStamped);
    const std::vector<std::string> before = IndexFiles(data_);
    const size_t backups = Backups();
    PassWindow w;
    const std::string left = w.Proceed();
    if (c.whole) {
      EXPECT_TRUE(w.app.Terminated());
      EXPECT_EQ(left, "");
      EXPECT_TRUE(w.BoxTexts().empty()) << w.BoxTexts().front();
      ExpectWholeJob();
    } else {
      EXPECT_NE(left, "");
      EXPECT_EQ(IndexFiles(data_), before);
      EXPECT_EQ(ReadStamp(data_), kNotStamped);
      EXPECT_EQ(Backups(), backups);
    }
#ifndef _WIN32  // there "DATA" is "data" itself
    EXPECT_FALSE(Exists(tmp_ / "DATA"));
#endif
    EXPECT_EQ(ReadFile(elsewhere + "/Stock.PX"), "not ours");
    vcl::Session->Close();
  }
  fs::current_path(old_cwd);
}

// "DATA" beside "data": either could be the alias's directory, so the run
// stops before anything changes in either (no log line, no run lock, no
// backup) and names both.
TEST_F(RunOutcomeTest, TwoDirectoriesDifferingOnlyInCaseStopTheRunBeforeAnyChange) {
  const std::string decoy = tmp_ / "DATA";
  fs::create_directories(decoy);
  WriteFile(decoy + "/Stock.PX", "a stray file");
  for (const std::string& path : {data_, decoy, std::string(tmp_ / "Data")}) {
    SCOPED_TRACE(path);
    WriteAliases("[Tamber4db]\nPATH=" + path + "\n");
    const std::vector<std::string> before = IndexFiles(data_);
    PassWindow w;
    EXPECT_EQ(w.Proceed(), "abort");  // the headless program's status 2
    EXPECT_TRUE(w.app.Terminated());
    ASSERT_EQ(w.app.boxes.size(), 1u);
    EXPECT_EQ(w.app.boxes[0].type, vcl::TMsgDlgType::mtWarning);
    // The alias's PATH as written, then both directories.
    EXPECT_EQ(w.app.boxes[0].text.rfind("The data directory " + path + " names more than one directory: ", 0), 0u)
        << w.app.boxes[0].text;
    EXPECT_NE(w.app.boxes[0].text.find(data_), std::string::npos) << w.app.boxes[0].text;
    EXPECT_NE(w.app.boxes[0].text.find(decoy), std::string::npos) << w.app.boxes[0].text;
    EXPECT_NE(w.app.boxes[0].text.find("Nothing has been changed"), std::string::npos) << w.app.boxes[0].text;
    EXPECT_EQ(IndexFiles(data_), before);
    EXPECT_EQ(ReadStamp(data_), kNotStamped);
    for (const std::string& dir : {data_, decoy}) {
      EXPECT_FALSE(Exists(dir + "/Log.txt")) << dir;
      EXPECT_FALSE(Exists(dir + "/" + kRunLockName)) << dir;
    }
    EXPECT_EQ(ReadFile(decoy + "/Stock.PX"), "a stray file");
    EXPECT_FALSE(Exists(DriveC() + "/backup"));
    EXPECT_FALSE(Exists(DriveC() + "/LocalLog.txt"));
  }
}

// Names that differ only in letter case stand for one file to the
// application: the backup would keep one, and the run change the other.
// Twins of a table (another table's bytes, or the same), of its memo, its
// checks and its index, and of a table the catalogue does not name, which
// the backup copies all the same.
TEST_F(RunOutcomeTest, FilesDifferingOnlyInCaseStopTheRunBeforeAnyChange) {
  const char* said = "differ only in letter case";
  ExpectEachStops({
      {"another table as CUSTOMER.DB", [&] { Copy("Staff.DB", "CUSTOMER.DB"); }, {"CUSTOMER.DB", "Customer.DB"}, said},
      {"Customer.db beside Customer.DB", [&] { Copy("Customer.DB", "Customer.db"); }, {"Customer.DB", "Customer.db"},
       said},
      {"the memo's twin", [&] { Copy("Customer.MB", "CUSTOMER.MB"); }, {"CUSTOMER.MB", "Customer.MB"}, said},
      {"the checks' twin",
       [&] {
         WriteFile(data_ + "/Customer.VAL", "checks");
         WriteFile(data_ + "/customer.val", "other checks");
       },
       {"Customer.VAL", "customer.val"},
       said},
      {"the primary index's twin", [&] { Copy("Orders.PX", "ORDERS.PX"); }, {"ORDERS.PX", "Orders.PX"}, said},
      {"a table the catalogue lacks",
       [&] {
         Copy("Staff.DB", "Extra.DB");
         Copy("brand.DB", "EXTRA.DB");
       },
       {"EXTRA.DB", "Extra.DB"},
       said},
  });
}

// Only a regular file is a table's file: a directory (or a pipe, or a link
// to nothing) under the name of a file of a table the run rewrites would be
// passed over by the sweep and moved aside by the rebuild, and then taken
// for a leftover of the run's own by every later open.
TEST_F(RunOutcomeTest, AnythingButAFileUnderATablesFileNameStopsTheRunBeforeAnyChange) {
  const auto make_dir = [&](const std::string& name) {
    fs::create_directories(data_ + "/" + name);
    WriteFile(data_ + "/" + name + "/inside.txt", "kept");
  };
  std::vector<Case> cases = {
      {"a directory under an index file's name", [&] { make_dir("Orders.X02"); }, {"Orders.X02"}, "is a directory"},
      {"a directory under a memo's name", [&] { make_dir("ORDERS.mb"); }, {"ORDERS.mb"}, "is a directory"},
      {"a directory under a checks file's name", [&] { make_dir("Stock.VAL"); }, {"Stock.VAL"}, "is a directory"},
  };
#ifndef _WIN32
  cases.push_back({"a pipe under an index file's name",
                   [&] { ASSERT_EQ(mkfifo((data_ + "/Orders.Y02").c_str(), 0600), 0); },
                   {"Orders.Y02"},
                   "is not a regular file"});
  cases.push_back({"a link to nothing under an index file's name",
                   [&] { fs::create_symlink(data_ + "/gone", data_ + "/Orders.XG0"); },
                   {"Orders.XG0"},
                   "is not a regular file"});
#endif
  ExpectEachStops(cases);
}

// The in-use warning says its two lines and nothing more; why the table
// could not be opened goes to the activity log, one line, and beside the
// box (standard error without a window). So does another run holding the
// data's run lock.
TEST_F(RunOutcomeTest, TheInUseWarningIsTwoLinesAndTheReasonGoesToTheLog) {
  const std::string warning =
      "Sorry, cannot make new indexes whilst they are in use\r\n"
      "There seems to be a program running somewhere";
  const struct {
    const char* what;
    std::string held;
    const char* reason;
  } cases[] = {
      {"System.DB held", data_ + "/System.DB", "MADEINDEX stopped: System.db could not be opened: "},
      {"the run lock held", data_ + "/" + kRunLockName,
       "MADEINDEX stopped: another Vexo Indexer is working on the data in "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(data_ + "/Log.txt");
    if (!Exists(c.held)) WriteFile(c.held, "");
    LockHolder holder(c.held, Mode::Exclusive);
    ASSERT_EQ(holder.Report(), "locked");
    PassWindow w;
    EXPECT_EQ(w.Proceed(), "abort");
    ASSERT_FALSE(w.app.boxes.empty());
    EXPECT_EQ(w.app.boxes.back().text, warning);
    EXPECT_EQ(w.app.boxes.back().caption, "Warning");
    ASSERT_EQ(w.app.details.size(), 1u);
    EXPECT_EQ(w.app.details[0].rfind(c.reason, 0), 0u) << w.app.details[0];
    EXPECT_EQ(w.app.details[0].find_first_of("\r\n"), std::string::npos) << w.app.details[0];
    const std::string log = ReadFile(data_ + "/Log.txt");
    EXPECT_NE(log.find(", " + w.app.details[0] + "\r\n"), std::string::npos) << log;
    EXPECT_EQ(ReadStamp(data_), kNotStamped);
    EXPECT_FALSE(Exists(DriveC() + "/backup"));
    vcl::Session->Close();
  }
}

// A file system on which the copy of one file cannot be written.
class RefusedCopyEnv : public platform::EnvWrapper {
 public:
  explicit RefusedCopyEnv(std::string name) : name_(std::move(name)) {}
  std::unique_ptr<platform::WritableFile> Create(const std::string& path, platform::FileMode mode) override {
    if (platform::HostFileNameOf(path).rfind(name_ + ".", 0) == 0) throw platform::IoError(path, EIO);
    return EnvWrapper::Create(path, mode);
  }

 private:
  std::string name_;
};

// The backup names each file as the host spells it, with the system's one
// separator, the destination's file too when it cannot be written: converted
// once where it leaves the program, a name reads as it is on disk.
TEST_F(RunOutcomeTest, TheBackupNamesEachFileAsItIsSpeltWithOneSeparator) {
#ifdef _WIN32
  const char sep = '\\', other = '/';
#else
  const char sep = '/', other = '\\';
#endif
  const std::string cafe = "Caf\xC3\xA9.DB";  // as the host spells it (UTF-8)
  platform::CopyFileAtomically(platform::Env::Default(), data_ + sep + "Category.DB", data_ + sep + cafe);
  RefusedCopyEnv refused(cafe);
  vcl::SetShellFileEnv(&refused);
  PassWindow w;
  EXPECT_EQ(w.Proceed(), "abort");  // the backup is not whole
  vcl::SetShellFileEnv(nullptr);

  std::string shown;
  for (const auto& window : w.app.file_progress) {
    for (const auto& [done, name] : window.steps) {
      EXPECT_EQ(name.find(other), std::string::npos) << name;
      EXPECT_TRUE(platform::EqualsIgnoreCase(name.substr(0, data_.size() + 1), data_ + sep)) << name;
      if (name.size() > cafe.size() && name.substr(name.size() - cafe.size()) == cafe) shown = name;
    }
  }
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(vcl::AnsiToUtf8(shown), shown);

  ASSERT_FALSE(w.app.boxes.empty());
  EXPECT_EQ(w.app.boxes[0].caption, "Error Copying Files");
  const std::string& line = w.app.boxes[0].text;
  EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
  const std::string cause = shown + ": " + std::strerror(EIO) + " (writing c:\\backup\\PreIndex";
  EXPECT_EQ(line.rfind(cause, 0), 0u) << line;
  EXPECT_EQ(line.substr(line.size() - cafe.size() - 2), "\\" + cafe + ")") << line;
  EXPECT_EQ(ReadStamp(data_), kNotStamped);
}

// After an upgrade error the indexes are rebuilt, but System.DB is not
// stamped at all: neither "In Use" nor "ReIndex" is written.
TEST_F(RunOutcomeTest, AnUpgradeErrorLeavesTheStampUnwritten) {
  // Customer.DB without Country, held by a reader while the upgrade runs.
  {
    engine::OpenOptions options = vexo::engine::testing::Opening();
    options.password = kPassword;
    options.lock_mode = Mode::Exclusive;
    auto table = engine::Table::Open(data_ + "/Customer.DB", options);
    engine::RestructurePlan plan;
    const auto& fields = table->info().fields;
    for (size_t i = 0; i + 1 < fields.size(); ++i) plan.fields.push_back({fields[i], static_cast<int>(i + 1)});
    engine::RestructureTable(*table, plan, vexo::engine::testing::RealOptions());
    table->Close();
  }
  LockHolder reader(data_ + "/Customer.DB", Mode::Shared);
  ASSERT_EQ(reader.Report(), "locked");
  PassWindow w;
  w.app.on_process_messages = [&] {
    if (!w.app.boxes.empty() && w.app.boxes.back().type == vcl::TMsgDlgType::mtError) reader.Kill();
  };
  EXPECT_EQ(w.Proceed(), "");
  ASSERT_FALSE(w.app.boxes.empty());
  EXPECT_EQ(w.app.boxes.back().type, vcl::TMsgDlgType::mtError);  // the headless program's status 1
  EXPECT_NE(w.app.boxes.back().text.find("not stamped"), std::string::npos) << w.app.boxes.back().text;
  for (const TTableSpec& design : IndexCatalogue()) {
    EXPECT_EQ(engine::ReadIndexDefs(data_ + "/" + design.FileName, vexo::engine::testing::RealEnv()).size(),
              design.IndexCount)
        << design.FileName;
  }
  EXPECT_EQ(ReadStamp(data_), kNotStamped);
}

// A pack that fails as a whole is shown, and since every index was rebuilt
// "ReIndex" is stamped all the same; the tables are sound, packed or as
// they were.
TEST_F(RunOutcomeTest, APackFailureIsShownAndTheRebuildIsStillStamped) {
  PassWindow w;
  w.form->cb1->SetChecked(true);
  w.app.on_process_messages = [&] {
    if (w.form->pl->Caption() == "Packing data..." && w.form->pb->Position() == 80) {
      throw std::runtime_error("out of memory");
    }
  };
  EXPECT_EQ(w.Proceed(), "");
  ASSERT_EQ(w.app.boxes.size(), 1u) << w.app.boxes.front().text;
  EXPECT_EQ(w.app.boxes[0].type, vcl::TMsgDlgType::mtError);  // the headless program's status 1
  EXPECT_EQ(w.app.boxes[0].text.rfind("The tables could not all be packed: out of memory\r\n", 0), 0u)
      << w.app.boxes[0].text;
  EXPECT_TRUE(w.app.Terminated());
  ExpectWholeJob();
}

// A rebuild pass that fails as a whole says that the old index files were
// deleted before it, and System.DB is not stamped.
TEST_F(RunOutcomeTest, ARebuildThatFailsSaysWhatWasDoneAndIsNotStamped) {
  PassWindow w;
  w.app.on_process_messages = [&] {
    if (w.form->pl->Caption() == "Making new indexes..." && w.form->pb->Position() == 7) {
      // The alias loses its PATH while the run is under way: the pass
      // finds no directory of its own.
      WriteAliases("[Tamber4db]\nDEFAULT DRIVER=PARADOX\n");
    }
  };
  EXPECT_EQ(w.Proceed(), "");
  ASSERT_EQ(w.app.boxes.size(), 1u) << w.app.boxes.front().text;
  EXPECT_EQ(w.app.boxes[0].type, vcl::TMsgDlgType::mtError);  // the headless program's status 1
  EXPECT_NE(w.app.boxes[0].text.find("no usable data directory (no PATH)"), std::string::npos) << w.app.boxes[0].text;
  // The sweep deleted nothing, and the box says so.
  EXPECT_EQ(w.app.boxes[0].text.find("had already been deleted"), std::string::npos) << w.app.boxes[0].text;
  EXPECT_NE(w.app.boxes[0].text.find("No index file was deleted"), std::string::npos) << w.app.boxes[0].text;
  EXPECT_EQ(ReadStamp(data_), kNotStamped);
}

}  // namespace
}  // namespace vexo::units
