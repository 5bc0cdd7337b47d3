// The whole run behind Proceed with each of its file calls faulted in turn
// (an I/O error, a full disk, a power cut), the engine's and the shell file
// operation's alike. Afterwards every table opens with its records as they
// were or as the run makes them, never a mix, its index files sound or
// absent, nothing of a cut-short write left, and the next run goes through.
//
// The data level upgrade on its own is faulted the same way: a table it was
// stopped in keeps every record, with some of the new fields and values.
//
// The suite faults calls spread over the whole run, the kinds taking turns;
// with VEXO_LONG_TESTS=1 every kind is tried at every call (some ten
// thousand runs: VEXO_FAULT_SHARD=k/n splits them over n machines).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/files/table_files.h"
#include "engine/format/text_form.h"
#include "platform/path.h"
#include "tests/support/demo_upgrade.h"
#include "tests/support/fault_points.h"
#include "tests/support/forwarding_env.h"
#include "units/DataLevel.h"
#include "units/Indexar.h"
#include "units_fixture.h"
#include "vcl/shellapi.h"
#include "tests/support/engine_options.h"

namespace vexo::units {
namespace {

using platform::testing::FaultyEnv;
using platform::testing::Outcome;
using platform::testing::LongRun;

// The records of every table in `dir` in their canonical text, by file
// name. System.DB's stamp (In Use, ReIndex) is kept apart: the run changes
// it on its own. Each table is opened exclusively first, as the next run
// would, which finishes a write cut short. A table that does not open
// fails the test.
struct DataState {
  std::map<std::string, std::string> tables;
  std::string stamp;
  bool operator==(const DataState&) const = default;
};

DataState StateOf(const std::string& dir) {
  DataState state;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (!platform::EqualsIgnoreCase(e.path().extension().string(), ".db")) continue;
    engine::OpenOptions options = vexo::engine::testing::Opening();
    options.password = kPassword;
    options.lock_mode = platform::FileLock::Mode::Exclusive;
    try {
      auto table = engine::Table::Open(e.path().string(), options);
      std::vector<engine::FieldDef> fields = table->info().fields;
      std::string text;
      for (const auto& f : fields) text += f.name + "\t";
      text += "\n";
      for (uint32_t i = 0; i < table->RecordCount(); ++i) {
        engine::Record r = table->ReadRecord(i);
        if (name == "System.DB") {
          for (size_t f = 0; f < fields.size(); ++f) {
            if (fields[f].name == "In Use" || fields[f].name == "ReIndex") {
              state.stamp += engine::FormatValue(fields[f], r[f]) + ";";
              r[f] = engine::Value::Null();
            }
          }
        }
        text += engine::FormatRecord(fields, r) + "\n";
      }
      state.tables[name] = text;
    } catch (const std::exception& ex) {
      ADD_FAILURE() << name << " does not open: " << ex.what();
    }
  }
  return state;
}

// Every table of `dir` sound, its index files valid or absent: the run
// deletes them one by one before it builds them again, so a stop can leave
// some gone, but none that is there may be wrong.
void ExpectIndexFilesSoundOrAbsent(const std::string& dir) {
  for (const auto& e : fs::directory_iterator(dir)) {
    if (!platform::EqualsIgnoreCase(e.path().extension().string(), ".db")) continue;
    std::vector<std::string> problems;
    ASSERT_NO_THROW(problems = engine::VerifyTableFiles(e.path().string(), vexo::engine::testing::RealOptions()))
        << e.path();
    std::erase_if(problems, [](const std::string& p) {
      return p.ends_with("but its .PX file is missing") || p.ends_with("its .Y file is missing") ||
             p.ends_with("there is no .X file for this index");
    });
    EXPECT_EQ(problems, std::vector<std::string>{}) << e.path();
  }
}

// A simulated crash ends the child at the fault; an error lets it end, with
// or without success, but never by a signal or a hang.
void ExpectEndedBy(FaultyEnv::Mode mode, Outcome outcome) {
  if (mode == FaultyEnv::kCrash) {
    ASSERT_EQ(outcome, Outcome::kCrashed) << OutcomeName(outcome);
  } else {
    ASSERT_TRUE(outcome == Outcome::kDone || outcome == Outcome::kFailed) << OutcomeName(outcome);
  }
}

class RunFaultsTest : public DataTest {
 protected:
  // Presses Proceed in a window of its own: true when the run went through
  // without a box.
  static bool Run(bool pack) {
    PassWindow w;
    w.form->cb1->SetChecked(pack);
    try {
      w.form->bbProceed->Click();
    } catch (const std::exception&) {
      return false;
    }
    return w.app.boxes.empty();
  }
  // How many file calls `body` makes, run in a child process on the real
  // files; 0 when it did not go through.
  int CountCalls(const std::function<bool()>& body) {
    const std::string count_file = tmp_ / "calls";
    const Outcome outcome = platform::testing::RunFaulted([&] {
      FaultyEnv counter = FaultyEnv::Counting();
      platform::Env::SetDefault(&counter);
      vcl::SetShellFileEnv(&counter);
      const bool done = body();
      std::ofstream(count_file) << counter.calls();
      return done;
    });
    EXPECT_EQ(outcome, Outcome::kDone) << OutcomeName(outcome);
    int calls = 0;
    if (outcome == Outcome::kDone) std::ifstream(count_file) >> calls;
    return calls;
  }
  // A run in a child process, every file call through `env` (nullptr: the
  // real file system).
  Outcome RunInChild(bool pack, FaultyEnv* env) {
    return platform::testing::RunFaulted([&] {
      if (env) {
        platform::Env::SetDefault(env);
        vcl::SetShellFileEnv(env);
      }
      return Run(pack);
    });
  }
  void Reset(const std::string& pristine) {
    platform::testing::CopyTree(pristine, data_);
    platform::testing::EmptyDir(tmp_ / "xdg-data");
  }
};

TEST_F(RunFaultsTest, EveryFaultLeavesEachTableAsItWasOrAsTheRunMakesIt) {
  const platform::testing::MemoryDir data_in_memory(data_), backups_in_memory(tmp_ / "xdg-data");
  struct Case {
    const char* name;
    std::vector<std::string> demo_options;
    bool pack;
  } cases[] = {
      {"the run", {}, false},
      {"the run with the pack", {"--with-deleted"}, true},
  };
  const std::string records = "6";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pristine = tmp_ / "pristine";
    fs::remove_all(pristine);
    std::vector<std::string> args = {VEXO_DEMO_DATA, pristine, "--records", records};
    args.insert(args.end(), c.demo_options.begin(), c.demo_options.end());
    ASSERT_EQ(RunProgram(args), 0);
    WriteAliases("[Tamber4db]\nPATH=" + data_ + "\n");

    Reset(pristine);
    const DataState before = StateOf(data_);
    ASSERT_FALSE(before.tables.empty());
    const int calls = CountCalls([&] { return Run(c.pack); });
    ASSERT_GT(calls, 100);
    const DataState after = StateOf(data_);
    ASSERT_NE(after.stamp, before.stamp);

    int points = 0;
    const auto& kinds = platform::testing::FaultKinds();
    // The suite's own run takes 20 calls spread over the whole run (the
    // kinds in turn); the long run takes every call with every kind, the
    // share VEXO_FAULT_SHARD=k/n says (k from 1) when it is split.
    const int stride = LongRun() ? 1 : std::max(1, calls / 20);
    int shard = 1, shards = 1;
    if (const char* v = getenv("VEXO_FAULT_SHARD")) std::sscanf(v, "%d/%d", &shard, &shards);
    for (int n = 1; n <= calls; n += stride) {
      if ((n - 1) % shards != shard - 1) continue;
      for (size_t k = 0; k < kinds.size(); ++k) {
        if (!LongRun() && k != static_cast<size_t>(n / stride) % kinds.size()) continue;
        SCOPED_TRACE(std::string(kinds[k].name) + " at call " + std::to_string(n) + " of " + std::to_string(calls));
        Reset(pristine);
        FaultyEnv env(n, kinds[k].mode, kinds[k].errnum, FaultyEnv::kEvery);
        const Outcome outcome = RunInChild(c.pack, &env);
        ++points;
        ASSERT_NO_FATAL_FAILURE(ExpectEndedBy(kinds[k].mode, outcome));
        const DataState state = StateOf(data_);
        ASSERT_EQ(state.tables.size(), before.tables.size());
        for (const auto& [name, text] : state.tables) {
          if (text != after.tables.at(name)) {
            ASSERT_EQ(text, before.tables.at(name)) << name;
          }
        }
        ASSERT_EQ(platform::testing::WorkFilesBelow(data_), std::vector<std::string>{});
        ASSERT_NO_FATAL_FAILURE(ExpectIndexFilesSoundOrAbsent(data_));
        if (HasFailure()) return;
        // The next run goes through and makes what a clean run makes.
        ASSERT_EQ(RunInChild(c.pack, nullptr), Outcome::kDone);
        const DataState again = StateOf(data_);
        ASSERT_EQ(again.tables, after.tables);
        ASSERT_EQ(again.stamp, after.stamp);
        ASSERT_EQ(platform::testing::WorkFilesBelow(data_), std::vector<std::string>{});
        ASSERT_NO_FATAL_FAILURE(ExpectTablesVerify(data_));
      }
    }
    std::printf("%s: %d calls, %d faults injected\n", c.name, calls, points);
  }
}

// `text` (StateOf's form) as lines of fields, the field names first.
std::vector<std::vector<std::string>> Cells(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  for (size_t at = 0; at < text.size();) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    std::vector<std::string> row;
    for (size_t from = at;;) {
      const size_t tab = text.find('\t', from);
      if (tab == std::string::npos || tab > nl) {
        row.push_back(text.substr(from, nl - from));
        break;
      }
      row.push_back(text.substr(from, tab - from));
      from = tab + 1;
    }
    rows.push_back(row);
    at = nl + 1;
  }
  return rows;
}

// A table the upgrade was stopped in: the fields it had, then some of
// those the upgrade adds, in their order; every record still there; each
// value as it was, empty, or as the upgrade writes it.
void ExpectOnTheWay(const std::string& now, const std::string& before, const std::string& after) {
  const auto n = Cells(now), b = Cells(before), a = Cells(after);
  ASSERT_EQ(n.size(), b.size());
  ASSERT_EQ(a.size(), b.size());
  const auto& names = n[0];
  ASSERT_GE(names.size(), b[0].size());
  ASSERT_LE(names.size(), a[0].size());
  // (Each line of names ends in a tab, so its last cell is empty.)
  EXPECT_TRUE(std::equal(names.begin(), names.end() - 1, a[0].begin()));
  for (size_t r = 1; r < n.size(); ++r) {
    ASSERT_EQ(n[r].size() + 1, names.size()) << "record " << r;
    for (size_t c = 0; c < n[r].size(); ++c) {
      const std::string& v = n[r][c];
      const bool as_was = c < b[r].size() && v == b[r][c];
      EXPECT_TRUE(as_was || v == a[r][c] || v == "\\N") << "record " << r << ", " << names[c] << ": " << v;
    }
  }
}

TEST_F(RunFaultsTest, TheUpgradeStoppedAnywhereLosesNothingAndTheNextOneFinishes) {
  const platform::testing::MemoryDir data_in_memory(data_);
  const std::string pristine = tmp_ / "pristine";
  ASSERT_EQ(RunProgram({VEXO_DEMO_DATA, pristine, "--records", "6", "--old-structure"}), 0);
  WriteAliases("[Tamber4db]\nPATH=" + data_ + "\n");
  const auto upgrade = [] {
    UpgradeDataLevel();
    return true;
  };
  Reset(pristine);
  const DataState before = StateOf(data_);
  const int calls = CountCalls(upgrade);
  ASSERT_GT(calls, 50);
  const DataState after = StateOf(data_);
  ASSERT_NE(after.tables, before.tables);

  const auto& kinds = platform::testing::FaultKinds();
  // The suite's own run takes some sixty calls spread over the upgrade,
  // the kinds in turn; the long run every kind at every call.
  const int stride = LongRun() ? 1 : std::max(1, calls / 60);
  int points = 0, crashes = 0;
  for (int n = 1; n <= calls; n += stride) {
    for (size_t k = 0; k < kinds.size(); ++k) {
      if (!LongRun() && k != static_cast<size_t>(n / stride) % kinds.size()) continue;
      const auto& kind = kinds[k];
      SCOPED_TRACE(std::string(kind.name) + " at call " + std::to_string(n) + " of " + std::to_string(calls));
      Reset(pristine);
      FaultyEnv env(n, kind.mode, kind.errnum, FaultyEnv::kEvery);
      const Outcome outcome = platform::testing::RunFaulted([&] {
        platform::Env::SetDefault(&env);
        try {
          return upgrade();
        } catch (const std::exception&) {
          return false;
        }
      });
      ++points;
      crashes += kind.mode == FaultyEnv::kCrash;
      ASSERT_NO_FATAL_FAILURE(ExpectEndedBy(kind.mode, outcome));
      const DataState state = StateOf(data_);
      ASSERT_EQ(state.tables.size(), before.tables.size());
      for (const auto& [name, text] : state.tables) {
        SCOPED_TRACE(name);
        if (text != before.tables.at(name) && text != after.tables.at(name)) {
          ASSERT_NO_FATAL_FAILURE(ExpectOnTheWay(text, before.tables.at(name), after.tables.at(name)));
        }
      }
      ASSERT_EQ(platform::testing::WorkFilesBelow(data_), std::vector<std::string>{});
      ASSERT_NO_FATAL_FAILURE(ExpectIndexFilesSoundOrAbsent(data_));
      if (HasFailure()) return;
      // Run again, it finishes the job.
      ASSERT_EQ(platform::testing::RunFaulted(upgrade), Outcome::kDone);
      ASSERT_EQ(StateOf(data_).tables, after.tables);
    }
  }
  std::printf("the upgrade: %d calls, %d faults injected, %d of them crashes\n", calls, points, crashes);
}

// The real file system with the removal of one name refused, through
// whichever directory held open it is made, and the activity log's writes
// failing as `log` says.
class SweepAndLogFaults : public platform::EnvWrapper {
 public:
  enum class Log { kSound, kRefused, kHalfWritten, kHalfWrittenAndStuck };
  SweepAndLogFaults(std::string refused_removal, Log log) : refused_(std::move(refused_removal)), log_(log) {}

  std::unique_ptr<platform::Directory> OpenDirectory(const std::string& path) override {
    return std::make_unique<Dir>(this, EnvWrapper::OpenDirectory(path));
  }
  std::unique_ptr<platform::LockedAppendFile> TryOpenLockedAppend(const std::string& path,
                                                                  platform::FileMode mode) override {
    auto file = EnvWrapper::TryOpenLockedAppend(path, mode);
    if (!file || log_ == Log::kSound || platform::HostFileNameOf(path) != "Log.txt") return file;
    return std::make_unique<LogFile>(this, std::move(file));
  }
  // The removals refused and the log writes failed.
  int refused() const { return refused_count_; }
  int failed_writes() const { return failed_writes_; }

 private:
  class Dir : public platform::testing::ForwardingDirectory {
   public:
    Dir(SweepAndLogFaults* env, std::unique_ptr<platform::Directory> base)
        : ForwardingDirectory(std::move(base)), env_(env) {}
    void RemoveFile(const std::string& name) override {
      if (name == env_->refused_) {
        ++env_->refused_count_;
        throw platform::IoError(path() + "/" + name, EIO);
      }
      ForwardingDirectory::RemoveFile(name);
    }

   protected:
    std::unique_ptr<platform::Directory> Wrap(std::unique_ptr<platform::Directory> child) override {
      return std::make_unique<Dir>(env_, std::move(child));
    }

   private:
    SweepAndLogFaults* env_;
  };

  // The first write of the log fails: refused, or half of it written on a
  // full disk, and then perhaps not to be cut back either.
  class LogFile : public platform::testing::ForwardingLockedAppendFile {
   public:
    LogFile(SweepAndLogFaults* env, std::unique_ptr<platform::LockedAppendFile> base)
        : ForwardingLockedAppendFile(std::move(base)), env_(env) {}
    size_t Write(std::string_view data) override {
      if (env_->failed_writes_++ > 0) return ForwardingLockedAppendFile::Write(data);
      if (env_->log_ == Log::kRefused) throw platform::IoError(path(), EIO);
      return ForwardingLockedAppendFile::Write(data.substr(0, data.size() / 2));
    }
    void Truncate(uint64_t size) override {
      if (env_->log_ == Log::kHalfWrittenAndStuck) throw platform::IoError(path(), EIO);
      ForwardingLockedAppendFile::Truncate(size);
    }

   private:
    SweepAndLogFaults* env_;
  };

  std::string refused_;
  Log log_;
  int refused_count_ = 0;
  int failed_writes_ = 0;
};

// One deletion of the sweep refused, the log's write failing: the run says
// which file stayed and why, still rebuilds every table's indexes, and the
// log gets its entry whole and once, in the data directory or, where half a
// line could not be taken back, in the local log.
TEST_F(RunFaultsTest, ARefusedDeletionInTheSweepAndAFailedLogWriteAreSaidAndTheRunGoesOn) {
  using Log = SweepAndLogFaults::Log;
  struct Case {
    const char* name;
    Log log;
    const char* refused;
    bool entry_in_data_log;  // else in the local log
  } cases[] = {
      // The sweep deletes the index files of a catalogued name without its
      // table; a table that is there has its own replaced by its rebuild.
      {"a deletion of the sweep refused", Log::kSound, "Diary.PX", true},
      {"the log refuses a write", Log::kRefused, "", true},
      {"the log takes half a line on a full disk", Log::kHalfWritten, "", true},
      {"the log keeps half a line it cannot take back", Log::kHalfWrittenAndStuck, "", false},
  };
  const std::string pristine = tmp_ / "pristine";
  ASSERT_EQ(RunProgram({VEXO_DEMO_DATA, pristine, "--records", "6"}), 0);
  WriteAliases("[Tamber4db]\nPATH=" + data_ + "\n");
  const std::string local_log = tmp_ / "xdg-data/vexo/c/LocalLog.txt";
  LogWait = [](float) {};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset(pristine);
    const bool diary_gone = *c.refused != '\0';
    if (diary_gone) fs::remove(data_ + "/Diary.DB");
    SweepAndLogFaults env(c.refused, c.log);
    std::vector<std::string> boxes;
    {
      PassWindow w;
      platform::Env::SetDefault(&env);
      vcl::SetShellFileEnv(&env);
      try {
        w.form->bbProceed->Click();
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
      platform::Env::SetDefault(nullptr);
      vcl::SetShellFileEnv(nullptr);
      boxes = w.BoxTexts();
      EXPECT_TRUE(w.app.Terminated());
    }
    vcl::Session->Close();
    if (*c.refused != '\0') {
      EXPECT_EQ(env.refused(), 1);
      // Said, naming the file that stayed and why.
      bool named = false;
      for (const std::string& text : boxes) {
        named |= text.find(c.refused) != std::string::npos && text.find(std::strerror(EIO)) != std::string::npos;
      }
      EXPECT_TRUE(named) << ::testing::PrintToString(boxes);
    } else if (c.entry_in_data_log) {
      EXPECT_EQ(boxes, std::vector<std::string>{});
      EXPECT_GE(env.failed_writes(), 1);
    } else {
      // Where the line went instead, and why, is said.
      ASSERT_EQ(boxes.size(), 1u) << ::testing::PrintToString(boxes);
      EXPECT_NE(boxes[0].find(data_ + "/Log.txt"), std::string::npos) << boxes[0];
      EXPECT_NE(boxes[0].find("part-way"), std::string::npos) << boxes[0];
      EXPECT_NE(boxes[0].find(local_log), std::string::npos) << boxes[0];
    }
    // Every table's indexes made again, the file that stayed among them.
    ExpectTablesVerify(data_);
    for (const TTableSpec& design : IndexCatalogue()) {
      if (diary_gone && design.FileName == std::string("Diary.DB")) continue;
      EXPECT_EQ(engine::ReadIndexDefs(data_ + "/" + design.FileName, vexo::engine::testing::RealEnv()).size(),
                design.IndexCount)
          << design.FileName;
    }
    EXPECT_EQ(platform::testing::WorkFilesBelow(data_), std::vector<std::string>{});
    // The entry whole and once, where it belongs.
    const std::string data_log = platform::testing::ReadFile(data_ + "/Log.txt");
    const std::string local = fs::exists(local_log) ? platform::testing::ReadFile(local_log) : "";
    const std::string& entries = c.entry_in_data_log ? data_log : local;
    EXPECT_EQ(std::count(entries.begin(), entries.end(), '\n'), 1) << entries;
    EXPECT_NE(entries.find(", MADEINDEX\r\n"), std::string::npos) << entries;
    if (c.entry_in_data_log) {
      EXPECT_EQ(local, "");
    } else {
      EXPECT_EQ(data_log.find('\n'), std::string::npos) << data_log;  // the torn half alone
    }
    fs::remove(local_log);
  }
  LogWait = nullptr;
}

// The real file system, on which the files of one table (its name's stem
// and any extension, in any letter case) cannot be read or written once
// armed: each read of an open file, or each new file made, fails with EIO.
class OneTableFaults : public platform::EnvWrapper {
 public:
  enum class Fail { kReads, kWrites };
  OneTableFaults(std::string stem, Fail fail) : stem_(std::move(stem)), fail_(fail) {}
  void Arm() { armed_ = true; }
  int failed() const { return failed_; }

  std::unique_ptr<platform::RandomAccessFile> OpenForRead(const std::string& path) override {
    return Watched(EnvWrapper::OpenForRead(path));
  }
  std::unique_ptr<platform::RandomAccessFile> OpenForReadNoFollow(const std::string& path) override {
    return Watched(EnvWrapper::OpenForReadNoFollow(path));
  }
  std::unique_ptr<platform::WritableFile> Create(const std::string& path, platform::FileMode mode) override {
    if (fail_ == Fail::kWrites && Faulted(path)) {
      ++failed_;
      throw platform::IoError(path, EIO);
    }
    return EnvWrapper::Create(path, mode);
  }

 private:
  class File : public platform::RandomAccessFile {
   public:
    File(OneTableFaults* env, std::unique_ptr<platform::RandomAccessFile> base)
        : env_(env), base_(std::move(base)) {}
    size_t Read(uint64_t offset, size_t n, char* buf) override {
      if (env_->armed_) {
        ++env_->failed_;
        throw platform::IoError(path(), EIO);
      }
      return base_->Read(offset, n, buf);
    }
    uint64_t Size() override { return base_->Size(); }
    platform::FileInfo Info() override { return base_->Info(); }
    const std::string& path() const override { return base_->path(); }

   private:
    OneTableFaults* env_;
    std::unique_ptr<platform::RandomAccessFile> base_;
  };

  bool Faulted(const std::string& path) const {
    const std::string name = platform::HostFileNameOf(path);
    return armed_ && name.size() > stem_.size() && name[stem_.size()] == '.' &&
           platform::EqualsIgnoreCase(name.substr(0, stem_.size()), stem_);
  }
  std::unique_ptr<platform::RandomAccessFile> Watched(std::unique_ptr<platform::RandomAccessFile> file) {
    if (fail_ != Fail::kReads || !Faulted(file->path())) return file;
    return std::make_unique<File>(this, std::move(file));
  }

  std::string stem_;
  Fail fail_;
  bool armed_ = false;
  int failed_ = 0;
};

// An I/O error in one table's step of the rebuild and of the pack (its files
// unreadable, or no new file of it to be written) fails that table alone:
// its two boxes, its cause in the report, its index files as they were;
// every other table is rebuilt and packed.
TEST_F(RunFaultsTest, AnIoErrorInOneTablesStepFailsThatTableAloneAndTheRunGoesOn) {
  using Fail = OneTableFaults::Fail;
  const std::string demo = tmp_ / "demo", pristine = tmp_ / "pristine";
  ASSERT_EQ(RunProgram({VEXO_DEMO_DATA, demo, "--records", "30"}), 0);
  WriteAliases("[Tamber4db]\nPATH=" + data_ + "\n");
  // The data as a run leaves it: every table with all its index files.
  Reset(demo);
  ASSERT_TRUE(Run(false));
  vcl::Session->Close();
  platform::testing::CopyTree(data_, pristine);
  for (const Fail fail : {Fail::kReads, Fail::kWrites}) {
    SCOPED_TRACE(fail == Fail::kReads ? "its files cannot be read" : "no new file of it can be written");
    Reset(pristine);
    // Supplier.DB: a memo, a key and secondary indexes; the upgrade leaves
    // it alone.
    std::map<std::string, std::string> index_files;
    for (const std::string& f : engine::FindCompanionFiles(data_ + "/Supplier.DB", vexo::engine::testing::RealEnv())) {
      index_files[f] = platform::testing::ReadFile(f);
    }
    ASSERT_GE(index_files.size(), 3u);
    OneTableFaults env("Supplier", fail);
    std::vector<std::string> boxes;
    {
      PassWindow w;
      w.form->cb1->SetChecked(true);
      const auto watch = w.app.on_process_messages;
      // Armed as the rebuild begins: the backup and the upgrade read the
      // table as ever.
      w.app.on_process_messages = [&] {
        watch();
        if (w.form->pl->Caption() == "Making new indexes...") env.Arm();
      };
      platform::Env::SetDefault(&env);
      EXPECT_EQ(w.Proceed(), "");
      platform::Env::SetDefault(nullptr);
      boxes = w.BoxTexts();
      EXPECT_TRUE(w.app.Terminated());
    }
    vcl::Session->Close();
    EXPECT_GT(env.failed(), 0);
    EXPECT_EQ(boxes,
              (std::vector<std::string>{"Tabela Supplier.DB is Busy!", "Tabela Supplier.DB est\xE1 com problemas!"}));
    for (const auto& [f, bytes] : index_files) EXPECT_EQ(platform::testing::ReadFile(f), bytes) << f;
    const std::string report = platform::testing::ReadFile(
        tmp_ / ("xdg-data/vexo/c/backup/PreIndex" + BackupStampOf(platform::LocalNow()) + "/report.txt"));
    for (const char* step : {"rebuild", "pack"}) {
      const std::string failed = std::string("\nSupplier.DB: ") + step + " FAILED: " + data_ + "/Supplier.";
      const size_t at = report.find(failed);
      ASSERT_NE(at, std::string::npos) << report;
      const std::string line = report.substr(at + 1, report.find('\n', at + 1) - at - 1);
      EXPECT_NE(line.find(std::strerror(EIO)), std::string::npos) << line;
    }
    size_t rebuilt = 0, packed = 0;
    for (size_t at = 0; (at = report.find(": rebuild: rebuilt", at)) != std::string::npos; ++at) ++rebuilt;
    for (size_t at = 0; (at = report.find(": pack: packed.", at)) != std::string::npos; ++at) ++packed;
    EXPECT_EQ(rebuilt, IndexCatalogue().size() - 1) << report;
    EXPECT_EQ(packed, PackList().size() - 1) << report;
    ExpectTablesVerify(data_);
    EXPECT_EQ(platform::testing::WorkFilesBelow(data_), std::vector<std::string>{});
  }
}

// A file system of `size` of its own (tmpfs) at `dir`, for as long as the
// object lives; mounted() is false where the test may not mount one.
class SmallDisk {
 public:
  SmallDisk(const std::string& dir, const std::string& size) : dir_(dir) {
    fs::create_directories(dir);
    mounted_ = mount("tmpfs", dir.c_str(), "tmpfs", 0, ("size=" + size + ",mode=0700").c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  // Fills the disk up to `left` bytes with a file of its own; removing
  // that file makes the room again.
  std::string FillLeaving(uint64_t left) const {
    struct statvfs st;
    if (statvfs(dir_.c_str(), &st) != 0) return "";
    const uint64_t free = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
    const std::string filler = dir_ + "/filler.bin";
    std::ofstream out(filler, std::ios::binary);
    const std::string block(4096, 'f');
    for (uint64_t n = 0; n + left < free; n += block.size()) out.write(block.data(), block.size());
    return filler;
  }

 private:
  std::string dir_;
  bool mounted_ = false;
};

TEST_F(RunFaultsTest, AFullDiskIsSaidNamingTheFileAndLeavesTablesSound) {
  struct Case {
    const char* name;
    bool data_on_small_disk;  // otherwise drive C:, where the backup goes
    const char* says;         // the cause, letter case not counted
  } cases[] = {
      {"the data's disk is full", true, "no space left on device"},
      // The drive that is full is the backup's, not the data's.
      {"the backup's disk is full", false, "no room left on c:\\backup\\preindex"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string disk = tmp_ / (c.data_on_small_disk ? "small-data" : "xdg-data");
    // Room enough for the run's own check; the disk fills up after it.
    SmallDisk small(disk, "16m");
    if (!small.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here; full disks are covered by the faults above";
    const std::string data = c.data_on_small_disk ? disk + "/data" : std::string(tmp_ / "other-data");
    ASSERT_EQ(RunProgram({VEXO_DEMO_DATA, data, "--records", "200", "--with-deleted"}), 0);
    WriteAliases("[Tamber4db]\nPATH=" + data + "\n");
    const DataState before = StateOf(data);
    std::string filler;
    {
      PassWindow w;
      w.form->cb1->SetChecked(true);
      // Another program fills the disk once the run has found room enough:
      // what no check made beforehand can rule out.
      w.app.on_process_messages = [&] {
        if (filler.empty() && w.form->pl->Caption() == "Backing up...") {
          filler = small.FillLeaving(c.data_on_small_disk ? 96 * 1024 : 64 * 1024);
        }
      };
      try {
        w.form->bbProceed->Click();
      } catch (const std::exception&) {
      }
      ASSERT_FALSE(filler.empty());
      // Said, naming the file that could not be written (or copied) and why.
      // The file is one the user knows, never the hidden copy or record
      // written beside it.
      // A table's box keeps its fixed text: its cause is in the run's
      // details (and its report).
      bool named = false;
      std::vector<std::string> said = w.BoxTexts();
      said.insert(said.end(), w.app.details.begin(), w.app.details.end());
      for (const std::string& text : said) {
        const std::string lower = platform::AsciiLower(text);
        named |= lower.find(c.says) != std::string::npos &&
                 lower.find(platform::AsciiLower(data)) != std::string::npos &&
                 lower.find(".vexo-") == std::string::npos;
      }
      EXPECT_TRUE(named) << ::testing::PrintToString(w.BoxTexts());
      EXPECT_TRUE(w.app.Terminated());
    }
    vcl::Session->Close();
    // Each table as it was, or as the upgrade leaves it when it got through.
    const DataState now = StateOf(data);
    ASSERT_EQ(now.tables.size(), before.tables.size());
    for (const auto& [name, text] : now.tables) {
      if (text != before.tables.at(name)) { EXPECT_EQ(text, vexo::testing::AsUpgraded(name, before.tables.at(name), 1)) << name; }
    }
    EXPECT_EQ(platform::testing::WorkFilesBelow(disk), std::vector<std::string>{});
    ExpectIndexFilesSoundOrAbsent(data);
    // With room made, the next run goes through.
    fs::remove(filler);
    {
      PassWindow w;
      w.form->cb1->SetChecked(true);
      w.form->bbProceed->Click();
      EXPECT_TRUE(w.BoxTexts().empty()) << w.BoxTexts().front();
    }
    vcl::Session->Close();
    for (const auto& [name, text] : StateOf(data).tables) {
      EXPECT_EQ(text, vexo::testing::AsUpgraded(name, before.tables.at(name), 1)) << name;
    }
    ExpectTablesVerify(data);
    for (const TTableSpec& design : IndexCatalogue()) {
      EXPECT_EQ(engine::ReadIndexDefs(data + "/" + design.FileName, vexo::engine::testing::RealEnv()).size(),
                design.IndexCount)
          << design.FileName;
    }
  }
}

}  // namespace
}  // namespace vexo::units
