// The index rebuild pass over real data directories: tables written by the
// demo data generator (a child process), locks held by a second process,
// the engine reading back the index files the pass wrote.
#include "units/Indexar.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/index/index.h"
#include "engine/table/indexing.h"
#include "engine/dbi/session.h"
#include "engine/table/table.h"
#include "platform/path.h"
#include "test_util.h"
#include "tests/support/child_process.h"
#include "units/IndexCatalogue.h"
#include "units/Main.h"
#include "units/RunReport.h"
#include "vcl/classes.h"
#include "vcl/db.h"
#include "vcl/forms.h"
#include "units_fixture.h"
#include "tests/support/engine_options.h"

extern char** environ;

namespace vexo::units {
namespace {

using Mode = platform::FileLock::Mode;
using platform::testing::LockHolder;
using platform::testing::ScopedEnv;
using platform::testing::TempDir;
using platform::testing::WriteFile;
using vcl::TCursor;
using vcl::TMsgDlgType;
using vcl::TRecordingApplication;
namespace fs = std::filesystem;

// Runs in `dir` as the current directory until the scope ends, where a
// relative name would lead a careless sweep.
class ScopedCurrentDirectory {
 public:
  explicit ScopedCurrentDirectory(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCurrentDirectory() { fs::current_path(old_); }

 private:
  fs::path old_;
};

const TTableSpec& Entry(const std::string& file_name) {
  for (const TTableSpec& design : IndexCatalogue()) {
    if (design.FileName == file_name) return design;
  }
  throw std::runtime_error("not catalogued: " + file_name);
}

// Field numbers of a table file by upper-cased name.
std::map<std::string, int> FieldNumbers(const std::string& path) {
  engine::OpenOptions options = vexo::engine::testing::Opening();
  options.ignore_password = true;
  options.lock = false;
  auto table = engine::Table::Open(path, options);
  std::map<std::string, int> numbers;
  const auto& fields = table->info().fields;
  for (size_t i = 0; i < fields.size(); ++i) numbers[platform::AsciiUpper(fields[i].name)] = static_cast<int>(i + 1);
  return numbers;
}

// The table's index files hold exactly the first `built` indexes of its
// catalogue entry, as the catalogue describes them. A table left without
// index files keeps the key its header records.
void ExpectIndexes(const std::string& dir, const TTableSpec& design, size_t built) {
  SCOPED_TRACE(design.FileName);
  const std::string path = dir + "/" + design.FileName;
  std::vector<engine::IndexDef> defs;
  ASSERT_NO_THROW(defs = engine::ReadIndexDefs(path, vexo::engine::testing::RealEnv()));
  if (built == 0) {
    engine::IndexFileSet files = engine::FindIndexFiles(path, vexo::engine::testing::RealEnv());
    EXPECT_EQ(files.primary, "");
    EXPECT_TRUE(files.secondary.empty());
    engine::OpenOptions options = vexo::engine::testing::Opening();
    options.ignore_password = true;
    options.lock = false;
    const bool keyed = engine::Table::Open(path, options)->info().key_field_count > 0;
    ASSERT_EQ(defs.size(), keyed ? 1u : 0u);
    if (keyed) { EXPECT_TRUE(defs[0].primary); }
    return;
  }
  ASSERT_EQ(defs.size(), built);
  const std::map<std::string, int> numbers = FieldNumbers(path);
  for (size_t i = 0; i < built; ++i) {
    const TIndexSpec& want = design.Indexes[i];
    std::vector<int> fields;
    for (const std::string& name : SplitKeyFields(want.Fields)) fields.push_back(numbers.at(platform::AsciiUpper(name)));
    const engine::IndexDef* got = nullptr;
    if (i == 0) {
      got = &defs[0];  // the primary key comes first
    } else {
      for (size_t j = 1; j < defs.size(); ++j) {
        if (defs[j].name == want.Name) got = &defs[j];
      }
    }
    ASSERT_NE(got, nullptr) << "index \"" << want.Name << "\" missing";
    EXPECT_EQ(got->fields, fields) << want.Name;
    EXPECT_EQ(got->primary, (want.Options & kIxPrimary) != 0) << want.Name;
    EXPECT_EQ(got->unique, (want.Options & kIxUnique) != 0) << want.Name;
    EXPECT_EQ(got->descending, (want.Options & kIxDescending) != 0) << want.Name;
    EXPECT_EQ(got->case_insensitive, (want.Options & kIxCaseInsensitive) != 0) << want.Name;
    EXPECT_TRUE(got->maintained) << want.Name;
  }
}

class IndexarTest : public DataTest {};

TEST_F(IndexarTest, GivesEveryCataloguedTableItsIndexesAndDrivesTheWindow) {
  ASSERT_NO_FATAL_FAILURE(MakeDemoData());
  // Left from before: an index that brand.DB's entry does not list, a table
  // that no entry names, with its indexes, and a stray check file.
  {
    engine::OpenOptions exclusive = vexo::engine::testing::Opening();
    exclusive.password = kPassword;
    exclusive.lock_mode = platform::FileLock::Mode::Exclusive;
    auto brand = engine::Table::Open(data_ + "/brand.DB", exclusive);
    engine::IndexDef stale;
    stale.name = "Brand";
    stale.fields = {3};
    engine::AddIndex(*brand, stale, vexo::engine::testing::RealOptions());
  }
  ASSERT_NO_THROW(WriteExtraTable(data_ + "/Extra.DB"));
  ASSERT_EQ(engine::ReadIndexDefs(data_ + "/Extra.DB", vexo::engine::testing::RealEnv()).size(), 2u);
  WriteFile(data_ + "/Extra.VAL", "old checks");

  PassWindow w;
  ASSERT_NO_THROW(RebuildIndexes());

  for (const TTableSpec& design : IndexCatalogue()) ExpectIndexes(data_, design, design.IndexCount);
  // A table no entry names keeps its index and check files: nothing would
  // make them again.
  EXPECT_EQ(engine::ReadIndexDefs(data_ + "/Extra.DB", vexo::engine::testing::RealEnv()).size(), 2u);
  EXPECT_TRUE(Exists(data_ + "/Extra.VAL"));

  EXPECT_TRUE(w.BoxTexts().empty()) << w.BoxTexts().front();
  EXPECT_EQ(w.form->pb->Position(), 52);
  EXPECT_EQ(w.app.process_messages_calls, 52);
  std::vector<int> steps;
  for (int i = 1; i <= 52; ++i) steps.push_back(i);
  EXPECT_EQ(w.positions, steps);
  EXPECT_EQ(w.captions, std::vector<std::string>(52, "Making new indexes..."));
  EXPECT_EQ(w.cursors, std::vector<TCursor>(52, TCursor::crHourGlass));
  EXPECT_EQ(w.app.Cursor(), TCursor::crDefault);
}

TEST_F(IndexarTest, TablesHeldByAnotherProgramAreReportedAndThePassGoesOn) {
  ASSERT_NO_FATAL_FAILURE(MakeDemoData());
  LockHolder brand(data_ + "/brand.DB", Mode::Shared);
  LockHolder diary(data_ + "/Diary.DB", Mode::Exclusive);
  LockHolder vat(data_ + "/Vat.DB", Mode::Shared);
  ASSERT_EQ(brand.Report(), "locked");
  ASSERT_EQ(diary.Report(), "locked");
  ASSERT_EQ(vat.Report(), "locked");
  std::map<std::string, std::vector<std::string>> before;
  for (const char* name : {"brand.DB", "Diary.DB", "Vat.DB"}) {
    before[name] = engine::FindCompanionFiles(data_ + "/" + name, vexo::engine::testing::RealEnv());
  }

  PassWindow w;
  ASSERT_NO_THROW(RebuildIndexes());

  // In catalogue order, Diary.DB's own wording among them.
  EXPECT_EQ(w.BoxTexts(), (std::vector<std::string>{"Tabela brand.DB is Busy!", "Table Diary.DB is busy!",
                                                    "Tabela Vat.DB is Busy!"}));
  for (const auto& box : w.app.boxes) {
    EXPECT_EQ(box.type, TMsgDlgType::mtError);
    EXPECT_EQ(box.caption, "Error");
  }
  // A held table is in use: its index files are not swept, and stay as they were.
  for (const TTableSpec& design : IndexCatalogue()) {
    const std::string name = design.FileName;
    const bool held = name == "brand.DB" || name == "Diary.DB" || name == "Vat.DB";
    if (held) {
      EXPECT_EQ(engine::FindCompanionFiles(data_ + "/" + name, vexo::engine::testing::RealEnv()), before.at(name))
          << name;
    } else {
      ExpectIndexes(data_, design, design.IndexCount);
    }
  }
  EXPECT_EQ(w.form->pb->Position(), 52);
  EXPECT_EQ(w.app.process_messages_calls, 52);
  EXPECT_EQ(w.app.Cursor(), TCursor::crDefault);
}

// A table that fails keeps the index files it had; one that had none keeps
// those made before the fault.
TEST_F(IndexarTest, FaultyTablesAreReportedAndKeepTheirIndexFilesOrThoseMadeBeforeTheFault) {
  ASSERT_NO_FATAL_FAILURE(MakeDemoData({"--with-faults"}));
  const std::string tuned = data_ + "/Tuned.DB";
  const std::vector<std::string> tuned_before = engine::FindCompanionFiles(tuned, vexo::engine::testing::RealEnv());
  ASSERT_FALSE(tuned_before.empty());
  std::map<std::string, std::string> tuned_files;
  for (const std::string& f : tuned_before) tuned_files[f] = platform::testing::ReadFile(f);
  for (const std::string& f : engine::FindCompanionFiles(data_ + "/Vat.DB", vexo::engine::testing::RealEnv())) fs::remove(f);

  PassWindow w;
  ASSERT_NO_THROW(RebuildIndexes());

  // Tuned.DB lacks the key field of its third index; Vat.DB has two records
  // with one primary key.
  EXPECT_EQ(w.BoxTexts(), (std::vector<std::string>{"Tabela Tuned.DB is Busy!", "Tabela Vat.DB is Busy!"}));
  for (const TTableSpec& design : IndexCatalogue()) {
    const std::string name = design.FileName;
    if (name == "Tuned.DB") continue;
    ExpectIndexes(data_, design, name == "Vat.DB" ? 0 : design.IndexCount);
  }
  EXPECT_EQ(engine::FindCompanionFiles(tuned, vexo::engine::testing::RealEnv()), tuned_before);
  for (const auto& [f, text] : tuned_files) EXPECT_EQ(platform::testing::ReadFile(f), text) << f;
  // Tuned.DB was closed after its failure: another program can have it.
  engine::OpenOptions exclusive = vexo::engine::testing::Opening();
  exclusive.password = kPassword;
  exclusive.lock_mode = platform::FileLock::Mode::Exclusive;
  EXPECT_NO_THROW(engine::Table::Open(data_ + "/Tuned.DB", exclusive));
  ExpectTablesVerify(data_, {"Vat.DB"});
  EXPECT_EQ(w.form->pb->Position(), 52);
  EXPECT_EQ(w.app.Cursor(), TCursor::crDefault);
}

// What the two passes show, as each progress step and each pause for
// window messages sees it: the bar, the caption, and how many boxes and
// report lines have come; then the boxes' texts and the report's lines.
struct PassesSeen {
  std::vector<std::string> steps;
  std::vector<std::string> boxes;
  std::vector<std::string> lines;
  bool operator==(const PassesSeen&) const = default;
};

// Every file of `dir` by name, with its bytes.
std::map<std::string, std::string> FilesOf(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::directory_iterator(dir)) {
    files[e.path().filename().string()] = platform::testing::ReadFile(e.path().string());
  }
  return files;
}

// Tables worked on side by side show what one table at a time shows, step
// for step: a failing table's box and report line come at its own turn,
// whether its step failed at its open (a table held elsewhere) or while
// its indexes were being built; and the files come out byte for byte alike.
TEST_F(IndexarTest, TablesWorkedOnSideBySideShowWhatOneAtATimeShows) {
  const std::string pristine = tmp_ / "pristine";
  ASSERT_EQ(RunProgram({VEXO_DEMO_DATA, pristine, "--records", "200", "--with-faults", "--with-deleted"}), 0);
  WriteAliases("[Tamber4db]\nPATH=" + data_ + "\n");
  std::map<int, PassesSeen> seen;
  std::map<int, std::map<std::string, std::string>> files;
  for (const int at_once : {1, 8}) {
    SCOPED_TRACE("TablesAtOnce=" + std::to_string(at_once));
    fs::remove_all(data_);
    fs::copy(pristine, data_, fs::copy_options::recursive);
    WriteFile(tmp_ / "config/settings.ini", "[Settings]\nTablesAtOnce=" + std::to_string(at_once) + "\n");
    // Tuned.DB and Vat.DB fail while their indexes are built (Vat.DB's
    // pack too); Stock.DB, held by a reader, fails to open in both passes.
    LockHolder stock(data_ + "/Stock.DB", Mode::Shared);
    ASSERT_EQ(stock.Report(), "locked");
    ClearRunReport();
    PassWindow w;
    PassesSeen& s = seen[at_once];
    w.app.on_process_messages = [&] {
      s.steps.push_back(std::to_string(w.form->pb->Position()) + " " + w.form->pl->Caption() + " boxes " +
                        std::to_string(w.app.boxes.size()) + " lines " + std::to_string(RunReportLines().size()));
    };
    ASSERT_NO_THROW(RebuildIndexes());
    ASSERT_NO_THROW(PackAllTables());
    s.boxes = w.BoxTexts();
    s.lines = RunReportLines();
    stock.Kill();
    files[at_once] = FilesOf(data_);
  }
  EXPECT_EQ(seen[1].boxes,
            (std::vector<std::string>{"Tabela Stock.DB is Busy!", "Tabela Tuned.DB is Busy!", "Tabela Vat.DB is Busy!",
                                      "Tabela Stock.DB est\xE1 com problemas!", "Tabela Vat.DB est\xE1 com problemas!"}));
  EXPECT_EQ(seen[1].steps.size(), 52u + 1 + 48);
  EXPECT_EQ(seen[8].steps, seen[1].steps);
  EXPECT_EQ(seen[8].boxes, seen[1].boxes);
  EXPECT_EQ(seen[8].lines, seen[1].lines);
  ASSERT_EQ(files[8].size(), files[1].size());
  for (const auto& [name, bytes] : files[1]) EXPECT_TRUE(files[8][name] == bytes) << name;
}

// A failure that is not a table's own ends a pass at once, with tables
// begun after the one it stopped at still at work: the pass waits for them
// before it goes, so that on its return no table is held, each is sound
// (as it was or rebuilt), nothing of a write is left beside it, and none
// after the stop is reported.
TEST_F(IndexarTest, APassEndedEarlyWaitsForTheTablesItBegunAndReportsNoneOfThem) {
  ASSERT_NO_FATAL_FAILURE(MakeDemoData({"--with-deleted"}));
  WriteFile(tmp_ / "config/settings.ini", "[Settings]\nTablesAtOnce=8\n");
  for (const bool pack : {false, true}) {
    SCOPED_TRACE(pack ? "the pack" : "the rebuild");
    ClearRunReport();
    PassWindow w;
    int pauses = 0;
    w.app.on_process_messages = [&] {
      if (++pauses == 10) throw std::runtime_error("stopped");
    };
    try {
      pack ? PackAllTables() : RebuildIndexes();
      ADD_FAILURE() << "the pass went on";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "stopped");
    }
    // Each pass pauses once before its first table and once after each.
    EXPECT_EQ(RunReportLines().size(), 9u);
    for (const auto& e : fs::directory_iterator(data_)) {
      const std::string name = e.path().filename().string();
      EXPECT_EQ(name.find(".vexo-"), std::string::npos) << name;
      if (!platform::EqualsIgnoreCase(e.path().extension().string(), ".db")) continue;
      engine::OpenOptions exclusive = vexo::engine::testing::Opening();
      exclusive.password = kPassword;
      exclusive.lock_mode = platform::FileLock::Mode::Exclusive;
      EXPECT_NO_THROW(engine::Table::Open(e.path().string(), exclusive)) << name;
    }
    ExpectTablesVerify(data_);
  }
}

TEST_F(IndexarTest, AbsentDiaryIsPassedOverInSilenceButCountsAStep) {
  ASSERT_NO_FATAL_FAILURE(MakeDemoData());
  fs::remove(data_ + "/Diary.DB");
  fs::remove(data_ + "/Diary.MB");
  WriteFile(data_ + "/Diary.PX", "stale");

  PassWindow w;
  ASSERT_NO_THROW(RebuildIndexes());

  EXPECT_TRUE(w.app.boxes.empty()) << w.BoxTexts().front();
  EXPECT_FALSE(Exists(data_ + "/Diary.DB"));
  EXPECT_FALSE(Exists(data_ + "/Diary.PX"));
  EXPECT_EQ(w.form->pb->Position(), 52);
  EXPECT_EQ(w.app.process_messages_calls, 52);
  ExpectIndexes(data_, Entry("Deadstck.DB"), Entry("Deadstck.DB").IndexCount);
}

TEST_F(IndexarTest, OpenDatasetsAreClosedForThePassAndReopenedLastFirst) {
  ASSERT_NO_FATAL_FAILURE(MakeDemoData());
  ASSERT_NO_THROW(WriteExtraTable(data_ + "/Extra.DB"));

  auto make = [](const std::string& component, const std::string& database, const std::string& table) {
    auto t = std::make_unique<vcl::TTable>(nullptr);
    t->SetName(component);
    t->SetDatabaseName(database);
    t->SetTableName(table);
    t->Open();
    return t;
  };
  // Two databases: the alias, then the data directory by its name. Stock.DB
  // is catalogued: the pass can only open it exclusively once it is closed.
  auto stock = make("tblStock", kAlias, "Stock.DB");
  auto vehicles = make("tblVehicles", kAlias, "Vehicles.DB");
  auto extra = make("tblExtra", data_, "Extra.DB");
  auto terms = make("tblTerms", data_, "Terms.DB");
  vcl::TDatabase* alias_db = vcl::Session->FindDatabase(kAlias);
  vcl::TDatabase* dir_db = vcl::Session->FindDatabase(data_);
  ASSERT_NE(alias_db, nullptr);
  ASSERT_NE(dir_db, nullptr);

  PassWindow w;
  // At the first progress step another program takes Extra.DB for itself,
  // so that its dataset cannot be reopened.
  std::unique_ptr<LockHolder> taker;
  auto record = w.app.on_process_messages;
  w.app.on_process_messages = [&] {
    record();
    if (taker) return;
    EXPECT_FALSE(stock->Active() || vehicles->Active() || extra->Active() || terms->Active());
    taker = std::make_unique<LockHolder>(data_ + "/Extra.DB", Mode::Exclusive);
    EXPECT_EQ(taker->Report(), "locked");
  };
  ASSERT_NO_THROW(RebuildIndexes());

  ExpectIndexes(data_, Entry("Stock.DB"), Entry("Stock.DB").IndexCount);
  ExpectIndexes(data_, Entry("Terms.DB"), Entry("Terms.DB").IndexCount);
  // Remembered database by database from the last: Extra, Terms, Stock,
  // Vehicles; reopened from the last remembered, so each database lists its
  // datasets in reverse.
  EXPECT_TRUE(stock->Active());
  EXPECT_TRUE(vehicles->Active());
  EXPECT_TRUE(terms->Active());
  EXPECT_FALSE(extra->Active());
  ASSERT_EQ(alias_db->DataSetCount(), 2);
  EXPECT_EQ(alias_db->DataSets(0), vehicles.get());
  EXPECT_EQ(alias_db->DataSets(1), stock.get());
  ASSERT_EQ(dir_db->DataSetCount(), 1);
  EXPECT_EQ(dir_db->DataSets(0), terms.get());
  // Across databases too: the engine numbers cursors as they open.
  EXPECT_LT(engine::IdOf(vehicles->Handle()), engine::IdOf(stock->Handle()));
  EXPECT_LT(engine::IdOf(stock->Handle()), engine::IdOf(terms->Handle()));

  // One plain box: the error's text, " - ", the component's name.
  std::string error;
  try {
    extra->Open();
  } catch (const vcl::EDatabaseError& e) {
    error = e.Message();
  }
  ASSERT_FALSE(error.empty());
  ASSERT_EQ(w.app.boxes.size(), 1u);
  EXPECT_EQ(w.app.boxes[0].text, error + " - tblExtra");
  EXPECT_EQ(w.app.boxes[0].type, TMsgDlgType::mtCustom);
  EXPECT_EQ(w.app.boxes[0].caption, w.app.Title());
  EXPECT_EQ(w.app.Cursor(), TCursor::crDefault);
}

// The pass stops before its sweep when it cannot find its directory: it
// fails, having deleted no file, here or elsewhere, and the finishing steps
// run.
TEST_F(IndexarTest, PassWithoutADataDirectoryFailsHavingDeletedNothing) {
  struct Case {
    const char* what;
    std::string aliases;
    bool engine_error;
  } cases[] = {
      {"unknown alias", "[Other]\nPATH=" + data_ + "\n", true},
      {"alias without parameter lines", "[Tamber4db]\n", false},
      {"alias without PATH", "[Tamber4db]\nDEFAULT DRIVER=PARADOX\n", false},
      {"relative PATH", "[Tamber4db]\nPATH=.\n", false},
#ifndef _WIN32  // there "DATA" is "data" itself
      // Last: it leaves a second directory beside the data.
      {"two directories differing in case", "[Tamber4db]\nPATH=" + data_ + "\n", false},
#endif
  };
  fs::create_directories(data_);
  ASSERT_NO_THROW(WriteExtraTable(data_ + "/Extra.DB"));
  const std::string cwd = tmp_ / "cwd";
  fs::create_directories(cwd);
  WriteFile(cwd + "/x.px", "not ours");
  const ScopedCurrentDirectory in_cwd(cwd);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteAliases(c.aliases);
    if (std::string(c.what) == "two directories differing in case") fs::create_directories(tmp_ / "DATA");
    vcl::TTable open_table(nullptr);
    open_table.SetName("tblExtra");
    open_table.SetDatabaseName(data_);
    open_table.SetTableName("Extra.DB");
    open_table.Open();

    PassWindow w;
    bool raised = false;
    try {
      RebuildIndexes();
    } catch (const vcl::EDatabaseError& e) {
      raised = true;
      EXPECT_EQ(dynamic_cast<const vcl::EDBEngineError*>(&e) != nullptr, c.engine_error);
      if (std::string(c.what) == "two directories differing in case") {
        EXPECT_NE(e.Message().find(tmp_ / "DATA"), std::string::npos) << e.Message();
        EXPECT_NE(e.Message().find(data_), std::string::npos) << e.Message();
      } else {
        EXPECT_NE(e.Message().find("Tamber4db"), std::string::npos) << e.Message();
      }
    }
    EXPECT_TRUE(raised);
    EXPECT_TRUE(w.app.boxes.empty()) << w.BoxTexts().front();
    EXPECT_TRUE(Exists(cwd + "/x.px"));
    EXPECT_EQ(engine::ReadIndexDefs(data_ + "/Extra.DB", vexo::engine::testing::RealEnv()).size(), 2u);
    EXPECT_TRUE(open_table.Active());
    EXPECT_EQ(w.form->pb->Position(), 1);
    EXPECT_EQ(w.app.Cursor(), TCursor::crDefault);
  }
}

// The pass reads the alias as the engine does, PATH on any line in any
// letter case, and works in the directory it names whatever the case of
// the name.
TEST_F(IndexarTest, PassFindsItsDirectoryAsTheEngineReadsTheAlias) {
  ASSERT_NO_FATAL_FAILURE(MakeDemoData());
  const std::string upper = tmp_ / "DATA";
  const std::string elsewhere = tmp_ / "elsewhere";
  fs::create_directories(elsewhere);
  WriteFile(elsewhere + "/Stock.PX", "not ours");
  const std::string cases[] = {
      "[Tamber4db]\nPath=" + data_ + "\n",
      "[Tamber4db]\npath = " + data_ + "\n",
      "[Tamber4db]\nDEFAULT DRIVER=PARADOX\nENABLE BCD=FALSE\nPATH=" + data_ + "\n",
      "[Other]\nPATH=" + elsewhere + "\n[tamber4DB]\nPATH=" + upper + "\\\n",
  };
  for (const std::string& aliases : cases) {
    SCOPED_TRACE(aliases);
    WriteAliases(aliases);
    for (const auto& e : fs::directory_iterator(data_)) {
      if (platform::EqualsIgnoreCase(e.path().extension().string(), ".px")) fs::remove(e.path());
    }
    PassWindow w;
    ASSERT_NO_THROW(RebuildIndexes());
    EXPECT_TRUE(w.BoxTexts().empty()) << w.BoxTexts().front();
    for (const TTableSpec& design : IndexCatalogue()) ExpectIndexes(data_, design, design.IndexCount);
    EXPECT_EQ(w.form->pb->Position(), 52);
    EXPECT_TRUE(Exists(elsewhere + "/Stock.PX"));
  }
}

// The names of the files deleted in `dir` while `action` runs, in order.
#ifdef _WIN32
// Without inotify: the names there before and gone after.
std::vector<std::string> DeletionsDuring(const std::string& dir, const std::function<void()>& action) {
  std::vector<std::string> before;
  for (const auto& e : fs::directory_iterator(dir)) before.push_back(e.path().filename().string());
  action();
  std::vector<std::string> names;
  for (const auto& name : before) {
    if (!Exists(dir + "/" + name)) names.push_back(name);
  }
  return names;
}
#else
std::vector<std::string> DeletionsDuring(const std::string& dir, const std::function<void()>& action) {
  int fd = inotify_init1(IN_NONBLOCK);
  if (fd < 0 || inotify_add_watch(fd, dir.c_str(), IN_DELETE) < 0) throw std::runtime_error("inotify");
  action();
  std::vector<std::string> names;
  alignas(inotify_event) char buf[8192];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) {
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      if (ev->len > 0) names.push_back(ev->name);
      p += sizeof(inotify_event) + ev->len;
    }
  }
  close(fd);
  return names;
}
#endif

// Only the index and check files of the catalogue's tables go, table by
// table: never another table's, never a file that only looks like one,
// never those of a table another program holds.
TEST(DeleteIndexFilesTest, SweepsOnlyTheCataloguedTablesIndexFiles) {
  TempDir tmp;
  const std::string dir = tmp.path();
  const std::vector<std::string> swept = {"Customer.PX", "customer.x02", "CUSTOMER.Y02", "Customer.val",
                                          "Stock.PX", "Stock.X02", "Stock.XG0", "Stock.Y02", "Stock.YG0"};
  const std::vector<std::string> kept_files = {
      // Not index files, though the old patterns "*.x??" and "*.y??" took them.
      "report.xls", "notes.xml", "page.ytd", "a.yml", "archive.x7z",
      // Another table's index files: nothing would rebuild them.
      "Other.PX", "Other.X02", "Other.Y02", "a.px",
      // A catalogue table held by another program, and its files.
      "Orders.DB", "Orders.PX", "Orders.X02",
      // Not its companions, or hidden, or read-only.
      "Stock.DB", "Stock.MB", "Stock.old.PX", "Stock.X02.bak", ".Stock.X03", "Stock.X04", "Customer.txt"};
  for (const auto& name : swept) WriteFile(dir + "/" + name, "index");
  for (const auto& name : kept_files) WriteFile(dir + "/" + name, "other");
  chmod((dir + "/Stock.X04").c_str(), 0444);
  fs::create_directory(dir + "/Stock.X05");
  LockHolder orders(dir + "/Orders.DB", Mode::Shared);
  ASSERT_EQ(orders.Report(), "locked");

  std::vector<std::string> deleted = DeletionsDuring(dir, [&] { DeleteIndexFiles(dir + "\\"); });

  std::sort(deleted.begin(), deleted.end());
  std::vector<std::string> want = swept;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(deleted, want);
  for (const auto& name : kept_files) EXPECT_TRUE(Exists(dir + "/" + name)) << name;
  EXPECT_TRUE(fs::is_directory(dir + "/Stock.X05"));
}

// A directory the sweep cannot trust is left alone, wherever it points.
TEST(DeleteIndexFilesTest, NoSweepWithoutAUsableDirectory) {
  TempDir tmp;
  const std::string cwd = tmp / "cwd";
  fs::create_directories(cwd);
  WriteFile(cwd + "/Stock.PX", "not ours");
  const ScopedCurrentDirectory in_cwd(cwd);
  for (const std::string& directory :
       {std::string("\\"), std::string("/.\\"), std::string("/tmp/..\\"), std::string(".\\"),
        std::string("data\\"), cwd + "/missing\\", cwd + "/Stock.PX\\"}) {
    SCOPED_TRACE(directory);
    EXPECT_NO_THROW(DeleteIndexFiles(directory));
    EXPECT_TRUE(Exists(cwd + "/Stock.PX"));
  }
}

}  // namespace
}  // namespace vexo::units
