// The whole run behind Proceed over real data directories: the log line, the
// backup, the deletion of the old index files, the passes and the stamp,
// with tables held by a second process and directories that are none.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "engine/files/table_files.h"
#include "engine/table/restructure.h"
#include "platform/system.h"
#include "tests/support/child_process.h"
#include "units/Indexar.h"
#include "units_fixture.h"
#include "tests/support/engine_options.h"

namespace vexo::units {
namespace {

using Mode = platform::FileLock::Mode;
using platform::testing::LockHolder;
using platform::testing::ReadFile;
using platform::testing::WriteFile;

// The bytes of every file of `dir` whose extension is one of `exts` (any
// case), by name.
std::map<std::string, std::string> FilesOf(const std::string& dir, const std::vector<std::string>& exts) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string ext = e.path().extension().string();
    for (const std::string& want : exts) {
      if (platform::EqualsIgnoreCase(ext, want)) files[e.path().filename().string()] = ReadFile(e.path().string());
    }
  }
  return files;
}

class RunTest : public DataTest {
 protected:
  std::string DriveC() const { return tmp_ / "xdg-data/vexo/c"; }
  std::string BackupDir(const std::string& suffix = "") const {
    return DriveC() + "/backup/PreIndex" + BackupStampOf(platform::LocalNow()) + suffix;
  }
  std::vector<std::string> LogLines() const {
    std::vector<std::string> lines;
    const std::string text = Exists(data_ + "/Log.txt") ? ReadFile(data_ + "/Log.txt") : "";
    for (size_t i = 0; i < text.size();) {
      size_t end = text.find("\r\n", i);
      if (end == std::string::npos) end = text.size();
      lines.push_back(text.substr(i, end - i));
      i = end + 2;
    }
    return lines;
  }
  std::vector<std::string> IndexFiles() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(data_)) {
      const engine::CompanionKind kind = engine::ParseCompanionExt(e.path().extension().string().substr(1)).kind;
      if (kind == engine::CompanionKind::PrimaryIndex || kind == engine::CompanionKind::SecondaryX ||
          kind == engine::CompanionKind::SecondaryY) {
        names.push_back(e.path().filename().string());
      }
    }
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(RunTest, RunsTheWholeJobOnDemoDataAndEndsTheProgram) {
  ASSERT_NO_FATAL_FAILURE(MakeDemoData({"--with-deleted"}));
  WriteFile(data_ + "/Stock.VAL", "checks kept only by the backup");
  const auto before = FilesOf(data_, {".db", ".mb", ".val"});

  PassWindow w;
  EXPECT_EQ(w.Proceed(), "");

  EXPECT_TRUE(w.BoxTexts().empty()) << w.BoxTexts().front();
  EXPECT_TRUE(w.app.Terminated());
  EXPECT_EQ(w.app.Cursor(), TCursor::crDefault);
  // One log line: date and time, computer, user, the message.
  const std::vector<std::string> lines = LogLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("," + platform::UserName().substr(0, 15) + ", MADEINDEX"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find(", "), lines[0].find(platform::ComputerName()) - 2) << lines[0];
  // The backup holds every table, memo and check file as it was.
  EXPECT_EQ(FilesOf(BackupDir(), {".db", ".mb", ".val"}), before);
  EXPECT_FALSE(Exists(data_ + "/Stock.VAL"));  // the sweep took it
  // Every table rebuilt and sound, the rebuild recorded.
  for (const TTableSpec& design : IndexCatalogue()) {
    ASSERT_NO_THROW(engine::ReadIndexDefs(data_ + "/" + design.FileName, vexo::engine::testing::RealEnv()));
    EXPECT_EQ(engine::ReadIndexDefs(data_ + "/" + design.FileName, vexo::engine::testing::RealEnv()).size(),
              design.IndexCount)
        << design.FileName;
  }
  ExpectTablesVerify(data_);
  const SystemStamp stamp = ReadSystemStamp(data_ + "/System.DB");
  EXPECT_EQ(stamp.in_use, engine::Value::Int(0));
  EXPECT_EQ(stamp.reindex, engine::Value::DateDays(Today()));
  // Not packed: the bar stops after the rebuild.
  EXPECT_EQ(w.form->pb->Position(), 58);
}

TEST_F(RunTest, WithThePackBoxTickedTheBarEndsFullAndTablesShrink) {
  ASSERT_NO_FATAL_FAILURE(MakeDemoData({"--with-deleted"}));
  const auto before = FilesOf(data_, {".db"});
  PassWindow w;
  w.form->cb1->SetChecked(true);
  EXPECT_EQ(w.Proceed(), "");
  EXPECT_TRUE(w.BoxTexts().empty()) << w.BoxTexts().front();
  EXPECT_EQ(w.form->pb->Position(), 100);
  EXPECT_EQ(w.form->pl->Caption(), "Packing data...");
  EXPECT_LT(FilesOf(data_, {".db"}).at("Stock.DB").size(), before.at("Stock.DB").size());
  ExpectTablesVerify(data_);
  EXPECT_EQ(ReadSystemStamp(data_ + "/System.DB").reindex, engine::Value::DateDays(Today()));
}

TEST_F(RunTest, SystemTableThatCannotBeOpenedStopsTheRunBeforeAnyChange) {
  ASSERT_NO_FATAL_FAILURE(MakeDemoData());
  const auto indexes = IndexFiles();
  const std::string index = ReadFile(data_ + "/System.PX");
  {
    LockHolder holder(data_ + "/System.DB", Mode::Exclusive);
    ASSERT_EQ(holder.Report(), "locked");
    PassWindow w;
    EXPECT_EQ(w.Proceed(), "abort");
    // That System.PX could not be deleted, as it is, is said first.
    ASSERT_EQ(w.app.boxes.size(), 2u);
    EXPECT_EQ(w.app.boxes[0].text, "System.db's old primary index " + platform::HostPath(data_ + "/System.PX") +
                                       " cannot be deleted: in use by another program. It has been left as it was.");
    const auto& warning = w.app.boxes.back();
    EXPECT_EQ(warning.type, vcl::TMsgDlgType::mtWarning);
    EXPECT_EQ(warning.caption, "Warning");
    EXPECT_EQ(warning.text,
              "Sorry, cannot make new indexes whilst they are in use\r\n"
              "There seems to be a program running somewhere");
    EXPECT_TRUE(w.app.Terminated());
    vcl::Session->Close();
  }
  EXPECT_FALSE(Exists(DriveC() + "/backup"));
  EXPECT_EQ(IndexFiles(), indexes);
  EXPECT_EQ(ReadFile(data_ + "/System.PX"), index);
  EXPECT_EQ(ReadSystemStamp(data_ + "/System.DB").in_use, engine::Value::Int(1));
  // The line is written before the check, and why it stopped after it.
  EXPECT_EQ(LogLines().size(), 2u);
}

// A table password the engine refuses is said to be that, and where it is
// set, with nothing before it but the settings' own warning: never the
// in-use warning.
TEST_F(RunTest, ATablePasswordTheEngineRefusesIsSaidToBeThatAndWhereItIsSet) {
  const std::string settings = tmp_ / "config/settings.ini";
  const auto owner_only = fs::perms::owner_read | fs::perms::owner_write;
  // Tables of their own password, not the default one.
  WriteFile(settings, "[Settings]\nTablePassword=1234\n");
  fs::permissions(settings, owner_only);
  ASSERT_NO_FATAL_FAILURE(MakeDemoData());
  const auto indexes = IndexFiles();
  struct Case {
    const char* name;
    const char* password;
    fs::perms perms;
    const char* first;  // the settings' warning, when there is one
  };
  std::vector<Case> cases = {{"another password in the settings", "4321", owner_only, nullptr}};
#ifndef _WIN32
  cases.push_back({"settings others may read: the default password", "1234", owner_only | fs::perms::others_read,
                   "other users may read this file"});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(settings, std::string("[Settings]\nTablePassword=") + c.password + "\n");
    fs::permissions(settings, c.perms);
    vcl::Session->RemovePassword(kPassword);
    PassWindow w;
    EXPECT_EQ(w.Proceed(), "abort");
    ASSERT_EQ(w.app.boxes.size(), c.first ? 2u : 1u);
    if (c.first) {
      EXPECT_NE(w.app.boxes[0].text.find(c.first), std::string::npos) << w.app.boxes[0].text;
    }
    const std::string& text = w.app.boxes.back().text;
    EXPECT_EQ(text.rfind("System.db cannot be opened with the table password: ", 0), 0u) << text;
    EXPECT_NE(text.find("the password given is wrong"), std::string::npos) << text;
    EXPECT_NE(text.find("TablePassword in the [Settings] section of "), std::string::npos) << text;
    EXPECT_NE(text.find("settings.ini"), std::string::npos) << text;
    ASSERT_EQ(w.app.details.size(), 1u);
    EXPECT_EQ(w.app.details[0].rfind("MADEINDEX stopped: the table password does not open System.db: ", 0), 0u)
        << w.app.details[0];
    EXPECT_TRUE(w.app.Terminated());
    EXPECT_FALSE(Exists(DriveC() + "/backup"));
    EXPECT_EQ(IndexFiles(), indexes);
    vcl::Session->Close();
  }
}

TEST_F(RunTest, ATableHeldDuringTheRunKeepsItsIndexFilesAndIsReported) {
  ASSERT_NO_FATAL_FAILURE(MakeDemoData());
  const std::vector<std::string> companions =
      engine::FindCompanionFiles(data_ + "/brand.DB", vexo::engine::testing::RealEnv());
  LockHolder brand(data_ + "/brand.DB", Mode::Shared);  // a reader elsewhere
  ASSERT_EQ(brand.Report(), "locked");
  PassWindow w;
  EXPECT_EQ(w.Proceed(), "");
  EXPECT_EQ(engine::FindCompanionFiles(data_ + "/brand.DB", vexo::engine::testing::RealEnv()), companions);
  bool busy_box = false;
  for (const auto& box : w.app.boxes) busy_box |= box.text == "Tabela brand.DB is Busy!";
  EXPECT_TRUE(busy_box);
  // The backup was whole: a reader does not keep the files from being copied.
  EXPECT_TRUE(Exists(BackupDir() + "/brand.DB"));
  ExpectTablesVerify(data_);
}

// A catalogued table cut short (as a power cut leaves it) fails alone: it
// keeps the index files it had, every other table is rebuilt and packed, and
// the report names the table, the engine's cause and the repair command.
TEST_F(RunTest, ADamagedTableKeepsItsIndexFilesAndTheReportSaysWhyAndWhatToDo) {
  ASSERT_NO_FATAL_FAILURE(MakeDemoData({"--records", "400"}));
  const std::string customer = data_ + "/Customer.DB";
  const auto size = fs::file_size(customer);
  ASSERT_GT(size, 3 * 9216u);
  fs::resize_file(customer, size - 9216);
  std::vector<std::string> before;
  for (const std::string& f : engine::FindCompanionFiles(customer, vexo::engine::testing::RealEnv())) before.push_back(f);
  std::map<std::string, std::string> bytes;
  for (const std::string& f : before) bytes[f] = ReadFile(f);
  ASSERT_FALSE(before.empty());

  PassWindow w;
  w.form->cb1->SetChecked(true);
  EXPECT_EQ(w.Proceed(), "");
  // Customer.DB alone is reported, each box with its fixed text.
  for (const std::string& text : w.BoxTexts()) {
    EXPECT_NE(text.find("Customer"), std::string::npos) << text;
  }
  // It keeps its index files as they were.
  EXPECT_EQ(engine::FindCompanionFiles(customer, vexo::engine::testing::RealEnv()), before);
  for (const auto& [f, data] : bytes) EXPECT_EQ(ReadFile(f), data) << f;
  // Every other table rebuilt and packed.
  for (const TTableSpec& design : IndexCatalogue()) {
    if (design.FileName == std::string("Customer.DB")) continue;
    EXPECT_EQ(engine::ReadIndexDefs(data_ + "/" + design.FileName, vexo::engine::testing::RealEnv()).size(), design.IndexCount) << design.FileName;
  }
  const std::string report = ReadFile(BackupDir() + "/report.txt");
  for (const TPackEntry& entry : PackList()) {
    if (entry.FileName == std::string("Customer.DB")) continue;
    EXPECT_NE(report.find(std::string("\n") + entry.FileName + ": pack: packed."), std::string::npos)
        << entry.FileName << "\n" << report;
  }
  EXPECT_NE(report.find("Customer.DB: rebuild FAILED: "), std::string::npos) << report;
  EXPECT_NE(report.find("cut short"), std::string::npos) << report;
  EXPECT_NE(report.find("vexo-table repair " + data_ + "/Customer.DB"), std::string::npos) << report;
  EXPECT_NE(report.find("It keeps the index files it had"), std::string::npos) << report;
  ExpectTablesVerify(data_, {"Customer.DB"});
}

TEST_F(RunTest, OnlyTheCataloguedTablesIndexFilesAreDeleted) {
  ASSERT_NO_FATAL_FAILURE(MakeDemoData());
  ASSERT_NO_THROW(WriteExtraTable(data_ + "/Extra.DB"));
  const std::vector<std::string> extra =
      engine::FindCompanionFiles(data_ + "/Extra.DB", vexo::engine::testing::RealEnv());
  ASSERT_GE(extra.size(), 2u);
  const std::vector<std::string> look_alikes = {"report.xls", "notes.xml", "page.ytd", "a.yml", "archive.x7z"};
  for (const std::string& name : look_alikes) WriteFile(data_ + "/" + name, name);
  fs::create_directories(data_ + "/old.x01");
  WriteFile(data_ + "/old.x01/keep.txt", "kept");
  PassWindow w;
  EXPECT_EQ(w.Proceed(), "");
  EXPECT_TRUE(w.BoxTexts().empty()) << w.BoxTexts().front();
  for (const std::string& name : look_alikes) EXPECT_EQ(ReadFile(data_ + "/" + name), name) << name;
  EXPECT_EQ(ReadFile(data_ + "/old.x01/keep.txt"), "kept");
  EXPECT_EQ(engine::FindCompanionFiles(data_ + "/Extra.DB", vexo::engine::testing::RealEnv()), extra);
  EXPECT_EQ(engine::ReadIndexDefs(data_ + "/Extra.DB", vexo::engine::testing::RealEnv()).size(), 2u);
}

TEST_F(RunTest, ADataDirectoryThatIsNoneIsRefusedBeforeAnythingIsDeleted) {
  ASSERT_NO_FATAL_FAILURE(MakeDemoData());
  const auto indexes = IndexFiles();
  // A relative PATH would be taken from the current directory: make that
  // the data directory, where a careless run would do its damage.
  const fs::path old_cwd = fs::current_path();
  fs::current_path(data_);
  for (const std::string& path : {std::string("/."), std::string("/tmp/.."), std::string("data"),
                                  std::string(".")}) {
    SCOPED_TRACE(path);
    WriteAliases("[Tamber4db]\nPATH=" + path + "\n");
    PassWindow w;
    const std::string error = w.Proceed();
    // The PATH as written, not as the run reads it.
    EXPECT_NE(error.find("no usable data directory (\"" + path + "\")"), std::string::npos) << error;
    EXPECT_TRUE(w.app.Terminated());
    EXPECT_EQ(w.app.Cursor(), TCursor::crDefault);
    EXPECT_FALSE(Exists(DriveC() + "/backup"));
    EXPECT_EQ(IndexFiles(), indexes);
    vcl::Session->Close();
  }
  fs::current_path(old_cwd);
  // The log lines went to the local file.
  EXPECT_FALSE(Exists(data_ + "/Log.txt"));
  EXPECT_FALSE(Exists("/Log.txt"));
  const std::string local = ReadFile(DriveC() + "/LocalLog.txt");
  EXPECT_EQ(std::count(local.begin(), local.end(), '\n'), 4);
}

TEST_F(RunTest, ASecondRunTheSameDayKeepsTheFirstBackup) {
  ASSERT_NO_FATAL_FAILURE(MakeDemoData());
  const std::string first = BackupDir();
  fs::create_directories(first);
  WriteFile(first + "/Stock.DB", "the first run's copy");
  fs::create_directories(BackupDir("-2"));
  PassWindow w;
  EXPECT_EQ(w.Proceed(), "");
  EXPECT_EQ(ReadFile(first + "/Stock.DB"), "the first run's copy");
  EXPECT_TRUE(fs::is_empty(BackupDir("-2")));
  EXPECT_TRUE(Exists(BackupDir("-3") + "/Stock.DB"));
}

TEST_F(RunTest, ABackupThatCannotBeMadeWholeStopsTheRunBeforeAnyChange) {
  ASSERT_NO_FATAL_FAILURE(MakeDemoData());
  const auto indexes = IndexFiles();
  // A writer elsewhere holds one table: its copy could be torn.
  LockHolder stock(data_ + "/Stock.DB", Mode::Exclusive);
  ASSERT_EQ(stock.Report(), "locked");
  PassWindow w;
  EXPECT_EQ(w.Proceed(), "abort");
  ASSERT_GE(w.app.boxes.size(), 2u);
  EXPECT_NE(w.app.boxes[0].text.find("Stock.DB"), std::string::npos) << w.app.boxes[0].text;
  EXPECT_NE(w.app.boxes.back().text.find("nothing has been changed"), std::string::npos);
  EXPECT_TRUE(w.app.Terminated());
  EXPECT_EQ(IndexFiles(), indexes);  // system.px, set aside before the in-use check, is back
  EXPECT_FALSE(Exists(BackupDir() + "/Stock.DB"));
  EXPECT_EQ(ReadSystemStamp(data_ + "/System.DB").in_use, engine::Value::Int(1));
}

TEST_F(RunTest, APassThatFailsAsAWholeIsShownAndTheRebuildIsNotRecorded) {
  ASSERT_NO_FATAL_FAILURE(MakeDemoData());
  PassWindow w;
  // A failure that is no data-access error, in the middle of the rebuild.
  w.app.on_process_messages = [&] {
    if (w.form->pl->Caption() == "Making new indexes..." && w.form->pb->Position() == 20) {
      throw std::runtime_error("out of memory");
    }
  };
  EXPECT_EQ(w.Proceed(), "");
  ASSERT_EQ(w.app.boxes.size(), 1u);
  EXPECT_EQ(w.app.boxes[0].type, vcl::TMsgDlgType::mtError);
  EXPECT_NE(w.app.boxes[0].text.find("out of memory"), std::string::npos);
  EXPECT_TRUE(w.app.Terminated());
  const SystemStamp stamp = ReadSystemStamp(data_ + "/System.DB");
  EXPECT_EQ(stamp.in_use, engine::Value::Int(1));  // not stamped at all
  EXPECT_NE(stamp.reindex, engine::Value::DateDays(Today()));
}

TEST_F(RunTest, OnOldStructureDataTheUpgradeLetsEveryCataloguedIndexBeBuilt) {
  ASSERT_NO_FATAL_FAILURE(MakeDemoData({"--old-structure"}));
  PassWindow w;
  EXPECT_EQ(w.Proceed(), "");
  EXPECT_TRUE(w.BoxTexts().empty()) << w.BoxTexts().front();
  // Orders.DB's "OrderNum" index among them, on the field the upgrade added.
  for (const TTableSpec& design : IndexCatalogue()) {
    ASSERT_NO_THROW(engine::ReadIndexDefs(data_ + "/" + design.FileName, vexo::engine::testing::RealEnv()));
    EXPECT_EQ(engine::ReadIndexDefs(data_ + "/" + design.FileName, vexo::engine::testing::RealEnv()).size(),
              design.IndexCount)
        << design.FileName;
  }
  ExpectTablesVerify(data_);
  EXPECT_EQ(DumpTable(data_ + "/Orders.DB").fields.back().name, "OrderNum");
  const SystemStamp stamp = ReadSystemStamp(data_ + "/System.DB");
  EXPECT_EQ(stamp.in_use, engine::Value::Int(0));
  EXPECT_EQ(stamp.reindex, engine::Value::DateDays(Today()));
}

TEST_F(RunTest, AFailedUpgradeIsItsTablesOwnAndTheOthersAreRebuiltAndPackedButNotRecorded) {
  ASSERT_NO_FATAL_FAILURE(MakeDemoData({"--with-deleted"}));
  // Customer.DB without Country: the upgrade must restructure it.
  {
    engine::OpenOptions options = vexo::engine::testing::Opening();
    options.password = kPassword;
    options.lock_mode = Mode::Exclusive;
    auto table = engine::Table::Open(data_ + "/Customer.DB", options);
    engine::RestructurePlan plan;
    const auto& fields = table->info().fields;
    for (size_t i = 0; i + 1 < fields.size(); ++i) plan.fields.push_back({fields[i], static_cast<int>(i + 1)});
    ASSERT_EQ(fields.back().name, "Country");
    engine::RestructureTable(*table, plan, vexo::engine::testing::RealOptions());
    table->Close();
  }
  // A reader holds Customer.DB while the upgrade runs, and lets go once the
  // failure has been shown.
  LockHolder reader(data_ + "/Customer.DB", Mode::Shared);
  ASSERT_EQ(reader.Report(), "locked");
  PassWindow w;
  w.form->cb1->SetChecked(true);
  std::vector<std::string> captions;
  w.app.on_process_messages = [&] {
    captions.push_back(w.form->pl->Caption());
    if (!w.app.boxes.empty() && w.app.boxes.back().type == vcl::TMsgDlgType::mtError) reader.Kill();
  };
  EXPECT_EQ(w.Proceed(), "");

  // Customer.DB's failure is its own box, naming it and the cause; the
  // sweep leaves a table's own index files to its rebuild.
  ASSERT_EQ(w.app.boxes.size(), 1u) << w.app.boxes.front().text;
  EXPECT_EQ(w.app.boxes[0].type, vcl::TMsgDlgType::mtError);
  EXPECT_NE(w.app.boxes[0].text.find("Customer.db could not be brought up to date: Table could not be opened for "
                                     "exclusive access"), std::string::npos) << w.app.boxes[0].text;
  EXPECT_TRUE(w.app.Terminated());
  // Every index was built again, none is missing.
  for (const TTableSpec& design : IndexCatalogue()) {
    ASSERT_NO_THROW(engine::ReadIndexDefs(data_ + "/" + design.FileName, vexo::engine::testing::RealEnv()));
    EXPECT_EQ(engine::ReadIndexDefs(data_ + "/" + design.FileName, vexo::engine::testing::RealEnv()).size(),
              design.IndexCount)
        << design.FileName;
  }
  ExpectTablesVerify(data_);
  // The other tables are packed, but nothing is stamped.
  EXPECT_GT(std::count(captions.begin(), captions.end(), "Packing data..."), 0);
  const SystemStamp stamp = ReadSystemStamp(data_ + "/System.DB");
  EXPECT_EQ(stamp.in_use, engine::Value::Int(1));
  EXPECT_NE(stamp.reindex, engine::Value::DateDays(Today()));
  // The report beside the backup names the table and the cause.
  const std::string report = ReadFile(BackupDir() + "/report.txt");
  EXPECT_NE(report.find("Customer.db: upgrade FAILED: Table could not be opened for exclusive access"),
            std::string::npos) << report;
  EXPECT_NE(report.find("System.db not stamped"), std::string::npos) << report;
  EXPECT_NE(DumpTable(data_ + "/Customer.DB").fields.back().name, "Country");
}

TEST_F(RunTest, AnEmptySystemTableGainsOneStampedRecord) {
  ASSERT_NO_FATAL_FAILURE(MakeDemoData());
  {
    engine::OpenOptions options = vexo::engine::testing::Opening();
    options.password = kPassword;
    options.lock_mode = Mode::Exclusive;
    auto table = engine::Table::Open(data_ + "/System.DB", options);
    while (table->RecordCount() > 0) table->Delete(0);
    table->Close();
  }
  PassWindow w;
  EXPECT_EQ(w.Proceed(), "");
  const SystemStamp stamp = ReadSystemStamp(data_ + "/System.DB");
  EXPECT_EQ(stamp.records, 1u);
  EXPECT_EQ(stamp.in_use, engine::Value::Int(0));
  EXPECT_EQ(stamp.reindex, engine::Value::DateDays(Today()));
}

TEST_F(RunTest, TheDataDirectoryIsThePathUpperCasedWithOneBackslashMore) {
  const struct {
    const char* params;
    const char* directory;
  } cases[] = {
      {"PATH=c:\\shop\\data", "C:\\SHOP\\DATA\\"},
      {"PATH=c:\\shop\\data\\", "C:\\SHOP\\DATA\\\\"},
      // Only a to z change; PATH need not come first.
      {"DEFAULT DRIVER=PARADOX\nPATH=/srv/lo\xE7" "a", "/SRV/LO\xE7" "A\\"},
      {"DEFAULT DRIVER=PARADOX", "\\"},
  };
  for (const auto& c : cases) {
    WriteAliases(std::string("[Tamber4db]\n") + c.params + "\n");
    EXPECT_EQ(GetAliasPath("tamber4DB"), c.directory) << c.params;
  }
  EXPECT_THROW(GetAliasPath("Elsewhere"), vcl::EDBEngineError);
}

TEST(BackupStampTest, YearMonthDayWithLeadingZeros) {
  EXPECT_EQ(BackupStampOf({2004, 3, 5}), "20040305");
  EXPECT_EQ(BackupStampOf({1999, 12, 31}), "19991231");
}

}  // namespace
}  // namespace vexo::units
