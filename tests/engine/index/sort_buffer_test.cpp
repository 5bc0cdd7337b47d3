// Index building within a bounded sort buffer: sorted runs spilled beside
// the table and merged back, the run files never left behind, and the open
// table's records serving each index added in turn.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <numeric>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>
#include <atomic>

#include "engine/files/memory_budget.h"
#include "engine/format/status.h"
#include "engine/index/index.h"
#include "engine/index/record_sort.h"
#include "engine/table/indexing.h"
#include "engine/table/table.h"
#include "platform/coding.h"
#include "tests/engine/index/index_test_util.h"
#include "tests/support/faulty_env.h"
#include "tests/support/tables.h"
#include "tests/support/temp_dir.h"
#include "tests/support/engine_options.h"

namespace vexo::engine {

using platform::DecodeFixed16;
namespace {

using namespace testing;
using test_support::TempDir;

std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Records of 12 bytes: an alpha key of 8 (few distinct values, so that
// equal keys are many) and the serial number they were made in.
constexpr size_t kRs = 12;
KeySpec AlphaKey(bool descending) {
  KeySpec design;
  design.order = &SortOrder::Get("intl", 0, 1252);
  KeyPart p;
  p.offset = 0;
  p.length = 8;
  p.alpha = true;
  p.descending = descending;
  design.parts.push_back(p);
  return design;
}
void MakeRecord(uint32_t i, char* out) {
  static const char* const kWords[] = {"pear", "Apple", "apple", "\xe4pfel", "fig", "Fig", "", "zebra", "ae"};
  std::memset(out, 0, kRs);
  const char* w = kWords[(i * 7919u) % 9];
  std::memcpy(out, w, std::strlen(w));
  std::memcpy(out + 8, &i, 4);
}

TEST(SortBufferTest, SpilledRunsMergeIntoTheOrderOfAnInMemorySort) {
  const struct {
    uint32_t n;
    size_t buffer;
    bool descending;
  } cases[] = {{0, 4096, false},  {1, 4096, false},    {100, 4096, false},  {3000, 4096, false},
               {3000, 4096, true}, {3000, 300000, false}, {3000, size_t{1} << 20, true}};
  for (const auto& c : cases) {
    TempDir dir;
    const KeySpec design = AlphaKey(c.descending);
    std::vector<std::string> want;
    for (uint32_t i = 0; i < c.n; ++i) {
      std::string r(kRs, '\0');
      MakeRecord(i, r.data());
      want.push_back(r);
    }
    std::stable_sort(want.begin(), want.end(),
                     [&](const std::string& a, const std::string& b) { return design.Compare(a.data(), b.data()) < 0; });
    std::vector<std::string> got;
    SortBuffer buffer{c.buffer, dir / "T.DB", vexo::engine::testing::RealEnv()};
    size_t files_seen = 0;
    SortRecords(design, kRs, c.n, MakeRecord, buffer, [&](const char* r) {
      files_seen = std::max(files_seen, Names(dir.path()).size());
      got.emplace_back(r, kRs);
    });
    EXPECT_EQ(got, want) << c.n << " records, buffer " << c.buffer;
    // Runs were on disk while they merged (a buffer of 4K holds about 80
    // records), and are gone when the sort is done.
    if (c.n >= 3000 && c.buffer == 4096) { EXPECT_GT(files_seen, 10u); }
    if (c.buffer >= 300000) { EXPECT_EQ(files_seen, 0u); }
    EXPECT_TRUE(Names(dir.path()).empty());
  }
}

// Keys that agree on their first 16 bytes and more, or end within them, in
// both directions and both letter cases: the order of the keys made once
// is the order the key's own comparison gives, equal keys as they came.
TEST(SortBufferTest, KeysAlikeFarIntoThemSortAsTheirComparisonSays) {
  static const char* const kNames[] = {"Smith & Sons Garage North", "Smith & Sons Garage", "Smith & Sons Garage Nort",
                                       "smith & sons garage north", "Smith & Sons Garage Nor", "Smith & Sons",
                                       "Smith & Sons Garage North", "", "Smith & Sons Garage Northe", "S",
                                       "Smith & Sons Garage\xe9", "Smith & Sons Garage E", "Smith & Sons Garage South",
                                       "Smith & Sons Garage Nurth"};
  constexpr size_t kWide = 28;
  for (const char* order_name : {"ascii", "intl"}) {
    for (const bool descending : {false, true}) {
      for (const bool ci : {false, true}) {
        KeySpec design;
        design.order = &SortOrder::Get(order_name, 0, 1252);
        KeyPart name;
        name.offset = 0;
        name.length = kWide;
        name.alpha = true;
        name.descending = descending;
        name.case_insensitive = ci;
        KeyPart serial;
        serial.offset = kWide;
        serial.length = 1;
        design.parts = {name, serial};
        // A few keys, sorted by comparison; thousands, sorted digit by
        // digit (most alike, many the same).
        for (const size_t times : {3, 400}) {
          std::vector<std::string> records;
          for (size_t i = 0; i < times * std::size(kNames); ++i) {
            std::string r(kWide + 1, '\0');
            const char* w = kNames[(i * 5) % std::size(kNames)];
            std::memcpy(r.data(), w, std::strlen(w));
            // Each name comes `times` times, the later ones with a smaller serial.
            r[kWide] = static_cast<char>(2 - (i / std::size(kNames)) % 3);
            if (times > 3 && i % 7 == 0) r[(i / 7) % kWide] = static_cast<char>('a' + i % 26);
            records.push_back(r);
          }
          std::vector<uint32_t> want(records.size());
          std::iota(want.begin(), want.end(), 0u);
          std::stable_sort(want.begin(), want.end(), [&](uint32_t a, uint32_t b) {
            return design.Compare(records[a].data(), records[b].data()) < 0;
          });
          const std::vector<uint32_t> got = SortedByKey(
              design, static_cast<uint32_t>(records.size()), [&](uint32_t i) { return records[i].data(); });
          EXPECT_EQ(got, want) << order_name << (descending ? " descending" : "") << (ci ? " case-insensitive" : "")
                               << ", " << records.size() << " keys";
        }
      }
    }
  }
}

TEST(SortBufferTest, RunFilesGoWhenTheSortFailsAndNoOtherFileIsTouched) {
  TempDir dir;
  const KeySpec design = AlphaKey(false);
  // A file someone put where the first run would go is passed over.
  const std::string planted = dir / ("T.DB.sort" + std::to_string(::getpid()) + "-0.tmp");
  { std::ofstream(planted) << "not ours"; }
  SortBuffer buffer{4096, dir / "T.DB", vexo::engine::testing::RealEnv()};
  const struct {
    const char* what;
    bool fail_in_make;
  } cases[] = {{"making the records, runs already written", true}, {"merging the runs", false}};
  for (const auto& c : cases) {
    uint32_t taken = 0;
    EXPECT_THROW(SortRecords(
                     design, kRs, 2000,
                     [&](uint32_t i, char* out) {
                       if (c.fail_in_make && i == 1500) throw std::runtime_error("make failed");
                       MakeRecord(i, out);
                     },
                     buffer,
                     [&](const char*) {
                       if (!c.fail_in_make && ++taken == 700) throw std::runtime_error("take failed");
                     }),
                 std::runtime_error)
        << c.what;
    EXPECT_EQ(Names(dir.path()), std::set<std::string>{std::filesystem::path(planted).filename().string()}) << c.what;
    EXPECT_EQ(Slurp(planted), "not ours") << c.what;
  }
}

// Sorts fed together from one pass over the records, each in its share of
// a buffer small enough to spill, hand on what each sort alone hands on;
// their run files are all gone when they end, also when the pass fails
// part-way, and a file planted where a run would go is left alone.
TEST(SortBufferTest, SortsFedTogetherHandOnWhatEachAloneDoesAndLeaveNoFiles) {
  const KeySpec keys[] = {AlphaKey(false), AlphaKey(true), [] {
                            KeySpec serial;
                            KeyPart p;
                            p.offset = 8;
                            p.length = 4;
                            serial.parts.push_back(p);
                            return serial;
                          }()};
  constexpr uint32_t kN = 3000;
  // Sorters sharing the buffer, of which one or all sort at a time: the
  // fewer at once, the more records each holds and the fewer runs it makes.
  size_t runs_one_at_a_time = 0, runs_all_at_once = 0;
  for (const size_t at_once : {size_t{1}, std::size(keys)}) {
    for (const bool fail : {false, true}) {
      TempDir dir;
      const std::string planted = dir / ("T.DB.sort" + std::to_string(::getpid()) + "-1.tmp");
      { std::ofstream(planted) << "not ours"; }
      const SortBuffer share{4096 / 3, dir / "T.DB", vexo::engine::testing::RealEnv()};
      std::vector<std::vector<std::string>> alone(std::size(keys)), together(std::size(keys));
      for (size_t k = 0; k < std::size(keys); ++k) {
        SortRecords(keys[k], kRs, kN, MakeRecord, share, [&](const char* r) { alone[k].emplace_back(r, kRs); });
      }
      size_t files_seen = 0;
      try {
        std::vector<RecordSorter> sorters;
        for (const auto& key : keys) sorters.emplace_back(key, kRs, kN, share, std::size(keys), at_once);
        for (uint32_t i = 0; i < kN; ++i) {
          if (fail && i == 2500) throw std::runtime_error("the read failed");
          for (auto& sorter : sorters) MakeRecord(i, sorter.Next());
        }
        files_seen = Names(dir.path()).size();
        for (size_t k = 0; k < sorters.size(); ++k) {
          sorters[k].Finish([&](const char* r) { together[k].emplace_back(r, kRs); });
        }
        EXPECT_FALSE(fail);
      } catch (const std::runtime_error&) {
        EXPECT_TRUE(fail);
      }
      if (!fail) {
        EXPECT_GT(files_seen, 30u);
        (at_once == 1 ? runs_one_at_a_time : runs_all_at_once) = files_seen;
        EXPECT_EQ(together, alone);
      }
      EXPECT_EQ(Names(dir.path()), std::set<std::string>{std::filesystem::path(planted).filename().string()})
          << (fail ? "failed" : "done");
      EXPECT_EQ(Slurp(planted), "not ours");
    }
  }
  EXPECT_LT(runs_one_at_a_time, runs_all_at_once);
}

// Sorts on several threads drawing on one small budget, some of them
// through a share of it as a table worked on beside others would: what is
// held at once never passes what the budget hands out, the sorts given less
// than they need spill and still hand on what a sort given all it needs
// does, and everything is given back.
TEST(SortBufferTest, SortsOnThreadsSharingOneBudgetStayWithinItAndStillFinish) {
  constexpr uint32_t kN = 3000;
  const KeySpec key = AlphaKey(false);
  std::vector<std::string> want;
  {
    TempDir dir;
    MemoryBudget roomy(size_t{64} << 20);
    Options options = vexo::engine::testing::RealOptions();
    options.budget = &roomy;
    SortRecords(key, kRs, kN, MakeRecord, SortBufferFor(dir / "T.DB", options, SortNeed(kRs, kN)),
                [&](const char* r) { want.emplace_back(r, kRs); });
  }
  TempDir dir;
  MemoryBudget budget(64 * 1024);
  const size_t usable = budget.usable();
  std::atomic<size_t> held{0}, most{0}, short_given{0};
  std::vector<std::vector<std::string>> got(8);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < got.size(); ++t) {
    threads.emplace_back([&, t] {
      std::optional<MemoryBudget> share;
      Options options = vexo::engine::testing::RealOptions();
      options.budget = &budget;
      if (t % 2) {
        share.emplace(&budget, usable / 4, usable / 8);
        held += share->total();
        options.budget = &*share;
      }
      for (int round = 0; round < 3; ++round) {
        std::vector<std::string> out;
        {
          const SortBuffer buffer = SortBufferFor(dir / "T.DB", options, SortNeed(kRs, kN));
          // A share's leases are within what the share took, counted already.
          const size_t mine = share ? 0 : buffer.lease->bytes();
          size_t now = held += mine;
          for (size_t m = most; now > m && !most.compare_exchange_weak(m, now);) {
          }
          if (buffer.lease->bytes() < SortNeed(kRs, kN)) ++short_given;
          SortRecords(key, kRs, kN, MakeRecord, buffer, [&](const char* r) { out.emplace_back(r, kRs); });
          held -= mine;
        }
        got[t] = std::move(out);
      }
      if (share) held -= share->total();
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(most.load(), usable);
  EXPECT_GT(short_given.load(), 0u);
  for (const auto& g : got) EXPECT_EQ(g, want);
  EXPECT_EQ(budget.available(), usable);
  EXPECT_TRUE(Names(dir.path()).empty());
}

// A sort whose process is killed once it has spilled leaves its runs beside
// the table. While anyone has the table open they may be a live sort's and
// stay, a live sort's runs included; the next open of the table with nobody
// else on it removes them, whoever made them, and nothing else.
TEST(SortBufferTest, RunsOfAKilledSortGoAtTheTablesNextOpenWithNobodyElseOnIt) {
  TempDir dir;
  const std::string path = dir / "Items.DB";
  MakeTable(path, ItemSpec(2, "intl"), {Item("K1", "one", 1)});
  // Neither this table's runs nor files: another table's run, a directory.
  const std::string other = dir / "Other.DB.sort1-0.tmp";
  { std::ofstream(other) << "another table's"; }
  std::filesystem::create_directory(dir / "Items.DB.sort1-1.tmp");
  const std::set<std::string> others = Names(dir.path());
  auto runs = [&] {
    std::set<std::string> out;
    for (const std::string& name : Names(dir.path())) {
      if (!others.count(name)) out.insert(name);
    }
    return out;
  };

  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t sorter = fork();
  if (sorter == 0) {
    // Holds the table as a sort does, spills, then waits to be killed.
    auto table = Table::Open(path, vexo::engine::testing::Opening());
    SortRecords(
        AlphaKey(false), kRs, 3000,
        [&](uint32_t i, char* out) {
          MakeRecord(i, out);
          if (i == 2999) {
            (void)!write(ready[1], "r", 1);
            for (;;) pause();
          }
        },
        SortBuffer{4096, path, vexo::engine::testing::RealEnv()}, [](const char*) {});
    _exit(1);
  }
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  const std::set<std::string> spilled = runs();
  ASSERT_GT(spilled.size(), 10u);
  for (const std::string& name : spilled) {
    EXPECT_EQ(name.rfind("Items.DB.sort" + std::to_string(sorter) + "-", 0), 0u) << name;
  }
  // The sort is alive and holds the table: its runs are its own.
  Table::Open(path, vexo::engine::testing::Opening())->Close();
  EXPECT_EQ(runs(), spilled);

  kill(sorter, SIGKILL);
  int status = 0;
  waitpid(sorter, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(runs(), spilled);
  {
    // Nor while another open holds the table, in this process or not.
    auto held = platform::Env::Default()->LockFile(path, platform::FileLock::Mode::Shared);
    ASSERT_TRUE(held);
    Table::Open(path, vexo::engine::testing::Opening())->Close();
    EXPECT_EQ(runs(), spilled);
  }
  Table::Open(path, vexo::engine::testing::Opening())->Close();
  EXPECT_EQ(runs(), std::set<std::string>{});
  EXPECT_EQ(Slurp(other), "another table's");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "Items.DB.sort1-1.tmp"));
  EXPECT_EQ(VerifyTableFiles(path, vexo::engine::testing::RealOptions()), std::vector<std::string>{});
}

// Sets [Settings] SortBuffer in a configuration of the test's own for as
// long as it lives.
class ScopedSortBuffer {
 public:
  ScopedSortBuffer(const TempDir& dir, const std::string& value) {
    if (const char* old = getenv("VEXO_CONFIG_DIR")) old_ = old;
    const std::string cfg = dir / "config";
    std::filesystem::create_directories(cfg);
    std::ofstream(cfg + "/settings.ini") << "[Settings]\nSortBuffer=" << value << "\n";
    setenv("VEXO_CONFIG_DIR", cfg.c_str(), 1);
  }
  ~ScopedSortBuffer() {
    if (old_) {
      setenv("VEXO_CONFIG_DIR", old_->c_str(), 1);
    } else {
      unsetenv("VEXO_CONFIG_DIR");
    }
  }

 private:
  std::optional<std::string> old_;
};

// A sort's run files go through the Env the caller gives, in the sort
// memory it gives: an Env that watches (or faults) the build sees each run
// made and removed, and none is left.
TEST(SortBufferTest, RunFilesGoThroughTheCallersEnvInItsSortMemory) {
  class RunWatch : public platform::EnvWrapper {
   public:
    std::unique_ptr<platform::WritableFile> Create(const std::string& path, platform::FileMode mode) override {
      if (path.find(".sort") != std::string::npos) ++runs;
      return EnvWrapper::Create(path, mode);
    }
    int runs = 0;
  };
  std::vector<Record> records;
  for (int k = 1499; k >= 0; --k) records.push_back(Item("K" + std::to_string(k), "Name " + std::to_string(k % 37), k));
  const struct {
    const char* what;
    std::function<void(Table&, const Options&)> build;
  } cases[] = {
      {"a primary key", [](Table& t, const Options& o) { AddIndex(t, Primary({1}), o); }},
      {"a secondary index", [](Table& t, const Options& o) { AddIndex(t, Secondary("Name", {2}), o); }},
      {"indexes added together",
       [](Table& t, const Options& o) { AddIndexes(t, {Secondary("Name", {2}), Secondary("Qty", {3})}, o); }},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = dir / "Items.DB";
    MakeTable(path, ItemSpec(2, "intl"), records);
    RunWatch watch;
    Options options = vexo::engine::testing::OptionsWith(&watch);
    options.sort_buffer_bytes = 4096;
    auto t = Table::Open(path, Exclusive());
    c.build(*t, options);
    t->Close();
    EXPECT_GT(watch.runs, 1) << c.what;
    EXPECT_TRUE(VerifyTableFiles(path, vexo::engine::testing::RealOptions()).empty()) << c.what;
    for (const auto& name : Names(dir.path())) {
      EXPECT_EQ(name.find(".sort"), std::string::npos) << c.what << ": " << name;
    }
  }
}

// The same indexes built in a buffer of 4K and in the default one, from a
// table held or one read from its file as needed, are the same files, byte
// for byte, and nothing else is left in the directory. Made again on the
// table now keyed, all from one read of it, they come out the same once
// more.
TEST(SortBufferTest, IndexesBuiltInATinyBufferOrFromATableNotHeldAreTheSameFiles) {
  std::mt19937 rng(7);
  std::vector<int> keys(1500);
  std::iota(keys.begin(), keys.end(), 0);
  std::shuffle(keys.begin(), keys.end(), rng);
  std::vector<Record> records;
  for (int k : keys) {
    records.push_back(Item("K" + std::to_string(k), "Name " + std::to_string(k % 37), k % 11,
                           k % 5 == 0 ? std::string(60 + k % 40, 'm') : ""));
  }
  const struct {
    const char* what;
    const char* buffer;  // null: the default
    bool held;
  } cases[] = {{"default buffer, held", nullptr, true},
               {"4K buffer, held", "4K", true},
               {"default buffer, not held", nullptr, false},
               {"4K buffer, not held", "4K", false}};
  std::map<std::string, std::string> want;
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = dir / "Items.DB";
    MakeTable(path, ItemSpec(2, "intl"), records);
    std::optional<ScopedSortBuffer> setting;
    if (c.buffer) setting.emplace(dir, c.buffer);
    OpenOptions options = Exclusive();
    if (!c.held) options.resident_limit = 0;
    std::map<std::string, std::string> built[2];
    for (int round = 0; round < 2; ++round) {
      auto t = Table::Open(path, options);
      ASSERT_EQ(t->Snapshot() && t->Snapshot()->held(), c.held) << c.what;
      if (round == 0) {
        AddIndex(*t, Primary({1}), vexo::engine::testing::RealOptions());
        AddIndex(*t, Secondary("Name", {2}), vexo::engine::testing::RealOptions());
        AddIndex(*t, Secondary("ByNameQty", {2, 3}, /*ci=*/true, /*desc=*/true), vexo::engine::testing::RealOptions());
      } else {
        RebuildIndexes(*t, vexo::engine::testing::RealOptions());
      }
      t->Close();
      EXPECT_TRUE(VerifyTableFiles(path, vexo::engine::testing::RealOptions()).empty()) << c.what;
      for (const auto& name : Names(dir.path())) {
        if (name != "config") built[round][name] = Slurp(dir / name);
      }
    }
    EXPECT_EQ(built[1], built[0]) << c.what << ": made again";
    if (want.empty()) want = built[0];
    EXPECT_EQ(built[0], want) << c.what;
  }
}

// Indexes added in one call, from a table held or read from its file, in a
// buffer that spills or in the default one, are the files that adding them
// one by one makes: the first that fails throws what it throws alone, those
// before it stay and none after it is made. A keyed table that lost its .PX
// gets it back from the first, as alone.
TEST(SortBufferTest, IndexesAddedTogetherAreThoseAddedOneByOne) {
  std::mt19937 rng(11);
  std::vector<int> keys(1200);
  std::iota(keys.begin(), keys.end(), 0);
  std::shuffle(keys.begin(), keys.end(), rng);
  std::vector<Record> records;
  for (int k : keys) records.push_back(Item("K" + std::to_string(k), "Name " + std::to_string(k % 37), k % 11));
  const IndexDef primary = Primary({1});
  const IndexDef name = Secondary("Name", {2});
  const IndexDef name_qty = Secondary("ByNameQty", {2, 3}, /*ci=*/true, /*desc=*/true);
  const IndexDef qty = Secondary("Qty", {3});
  const IndexDef qty_down = Secondary("QtyDown", {3}, /*ci=*/false, /*desc=*/true);
  IndexDef unique_name = Secondary("UName", {2}, /*ci=*/true);
  unique_name.unique = true;
  const IndexDef no_such_field = Secondary("Far", {9});
  // How the table stands before the indexes are added.
  enum Start { kUnkeyed, kKeyedWithoutPx, kKeyedOutOfOrder };
  const struct {
    const char* what;
    Start start;
    std::vector<IndexDef> defs;
    bool fails;
  } lists[] = {
      {"a primary key and four", kUnkeyed, {primary, name, name_qty, qty, qty_down}, false},
      {"secondary indexes of an unkeyed table", kUnkeyed, {name, name_qty, qty}, false},
      {"a secondary index, the primary key, three more", kUnkeyed, {name_qty, primary, qty_down, qty}, false},
      {"a unique index over duplicates third", kUnkeyed, {primary, name, unique_name, qty}, true},
      {"a field the table lacks last", kUnkeyed, {primary, name, name_qty, no_such_field}, true},
      {"a keyed table without its .PX", kKeyedWithoutPx, {name, name_qty, qty_down}, false},
      // As the rebuild adds them: the records in key order, no index left.
      {"its primary key and four to a keyed table without its .PX", kKeyedWithoutPx,
       {primary, name, name_qty, qty, qty_down}, false},
      {"its primary key and a unique index over duplicates", kKeyedWithoutPx, {primary, unique_name, qty}, true},
      {"its primary key, then a field the table lacks", kKeyedWithoutPx, {primary, no_such_field, name}, true},
      {"its primary key alone", kKeyedWithoutPx, {primary}, false},
      {"its primary key and one more", kKeyedWithoutPx, {primary, qty_down}, false},
      {"one secondary index", kUnkeyed, {name_qty}, false},
      {"its primary key and two to a keyed table out of key order", kKeyedOutOfOrder, {primary, name, qty}, false},
  };
  const struct {
    const char* buffer;  // null: the default
    bool held;
  } settings[] = {{nullptr, true}, {"4K", true}, {nullptr, false}, {"4K", false}};
  for (const auto& list : lists) {
    for (const auto& setting : settings) {
      const std::string what = std::string(list.what) + ", buffer " + (setting.buffer ? setting.buffer : "default") +
                               (setting.held ? ", held" : ", not held");
      std::map<std::string, std::string> files[2];
      std::string fault[2];
      for (int together = 0; together < 2; ++together) {
        TempDir dir;
        const std::string path = dir / "Items.DB";
        MakeTable(path, ItemSpec(2, "intl"), records);
        if (list.start == kKeyedWithoutPx) {
          auto t = Table::Open(path, Exclusive());
          AddIndex(*t, primary, vexo::engine::testing::RealOptions());
          t->Close();
          std::filesystem::remove(dir / "Items.PX");
        }
        if (list.start == kKeyedOutOfOrder) {
          // Keyed on its first field by its header alone, the records left
          // as they were appended.
          std::fstream db(path, std::ios::in | std::ios::out | std::ios::binary);
          db.seekp(dbh::kFileType);
          db.put(0);
          db.seekp(dbh::kKeyFields);
          db.put(1);
          db.put(0);
          db.close();
          ASSERT_FALSE(RecordsInKeyOrder(StreamTable(platform::Env::Default(), path), 1)) << what;
        }
        std::optional<ScopedSortBuffer> buffer;
        if (setting.buffer) buffer.emplace(dir, setting.buffer);
        OpenOptions options = Exclusive();
        if (!setting.held) options.resident_limit = 0;
        auto t = Table::Open(path, options);
        try {
          if (together) {
            AddIndexes(*t, list.defs, vexo::engine::testing::RealOptions());
          } else {
            for (const IndexDef& def : list.defs) AddIndex(*t, def, vexo::engine::testing::RealOptions());
          }
        } catch (const EngineError& e) {
          fault[together] = std::to_string(static_cast<int>(e.status())) + " " + e.detail();
        }
        t->Close();
        EXPECT_TRUE(VerifyTableFiles(path, vexo::engine::testing::RealOptions()).empty()) << what;
        for (const auto& file : Names(dir.path())) {
          if (file != "config") files[together][file] = Slurp(dir / file);
        }
      }
      EXPECT_EQ(files[1], files[0]) << what;
      EXPECT_EQ(fault[1], fault[0]) << what;
      EXPECT_EQ(fault[0].empty(), !list.fails) << what << ": " << fault[0];
    }
  }
}

// A write that fails anywhere while a table's indexes are added together,
// each index written as soon as it is made while the others are still
// being made, leaves the files and the error that adding them one by one
// leaves.
TEST(SortBufferTest, AFailedWriteAmongIndexesAddedTogetherLeavesWhatOneByOneLeaves) {
  std::vector<Record> records;
  for (int k = 0; k < 3000; ++k) records.push_back(Item("K" + std::to_string(100000 + k), "N" + std::to_string(k % 41), k % 7));
  const std::vector<IndexDef> defs = {Primary({1}), Secondary("Name", {2}), Secondary("Qty", {3}),
                                      Secondary("NameQty", {2, 3}, /*ci=*/true)};
  int faults = 0;
  for (int n = 1;; ++n) {
    std::map<std::string, std::string> files[2];
    std::string fault[2];
    bool failed = false;
    for (int together = 0; together < 2; ++together) {
      TempDir dir;
      const std::string path = dir / "Items.DB";
      MakeTable(path, ItemSpec(2, "intl"), records);
      {
        auto t = Table::Open(path, Exclusive());
        AddIndex(*t, defs[0], vexo::engine::testing::RealOptions());
        t->Close();
        std::filesystem::remove(dir / "Items.PX");
      }
      OpenOptions options = Exclusive();
      options.resident_limit = 0;
      auto t = Table::Open(path, options);
      platform::testing::FaultyEnv env(n);
      try {
        if (together) {
          AddIndexes(*t, defs, vexo::engine::testing::OptionsWith(&env));
        } else {
          for (const IndexDef& def : defs) AddIndex(*t, def, vexo::engine::testing::OptionsWith(&env));
        }
      } catch (const EngineError& e) {
        fault[together] = std::to_string(static_cast<int>(e.status())) + " " + e.detail();
      }
      failed = env.failed();
      t->Close();
      for (const auto& file : Names(dir.path())) {
        if (file != "config") files[together][file] = Slurp(dir / file);
      }
    }
    if (!failed) break;
    // A directory sync or a stale name's removal that fails is let go.
    if (!fault[0].empty()) ++faults;
    EXPECT_EQ(files[1], files[0]) << "call " << n;
    EXPECT_EQ(fault[1], fault[0]) << "call " << n;
  }
  EXPECT_GE(faults, 12);  // four commits, each written, synced and moved in
}

// A table not held reads as one held, and takes its records in when it is
// changed: the change, a pack and its indexes are as for a table held.
TEST(SortBufferTest, ATableNotHeldReadsAndChangesAsOneHeld) {
  std::vector<Record> records;
  for (int k = 0; k < 900; ++k) {
    records.push_back(Item("K" + std::to_string(100000 + k * 7 % 900), "N" + std::to_string(k % 13), k,
                           k % 3 == 0 ? "note " + std::string(k % 200, 'x') : ""));
  }
  std::map<std::string, std::string> files[2];
  std::vector<Record> seen[2];
  for (int held = 0; held < 2; ++held) {
    TempDir dir;
    const std::string path = dir / "Items.DB";
    MakeTable(path, ItemSpec(1), records);
    {
      auto t = Table::Open(path, Exclusive());
      AddIndex(*t, Primary({1}), vexo::engine::testing::RealOptions());
      AddIndex(*t, Secondary("Name", {2}), vexo::engine::testing::RealOptions());
      t->Close();
    }
    OpenOptions options = Exclusive();
    if (!held) options.resident_limit = 0;
    auto t = Table::Open(path, options);
    EXPECT_EQ(t->RecordCount(), records.size());
    // Read out of order, so that blocks are read again.
    for (uint32_t i : {899u, 0u, 450u, 451u, 3u}) seen[held].push_back(t->ReadRecord(i));
    EXPECT_THROW(t->ReadRecord(900), EngineError);
    EXPECT_EQ(ReadAll(*t).size(), records.size());
    t->Update(10, Item("K100010", "Changed", -1, "a new note"));
    t->Delete(20);
    t->Append(Item("K099999", "First", 5));
    t->Flush();
    t->Pack();
    seen[held].push_back(t->ReadRecord(0));
    t->Close();
    EXPECT_TRUE(VerifyTableFiles(path, vexo::engine::testing::RealOptions()).empty());
    for (const auto& name : Names(dir.path())) files[held][name] = Slurp(dir / name);
  }
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(files[0], files[1]);
}

// A pack of a table not held streams its records from the old file to the
// new one, and writes what a pack of the table held writes, byte for byte:
// keyed or not, with memos and the room deleted records left behind.
TEST(SortBufferTest, ATableNotHeldPacksAsOneHeld) {
  for (const bool keyed : {true, false}) {
    std::map<std::string, std::string> files[2];
    std::vector<Record> after[2];
    for (int held = 0; held < 2; ++held) {
      TempDir dir;
      const std::string path = dir / "Items.DB";
      std::vector<Record> records;
      for (int k = 0; k < 700; ++k) {
        records.push_back(Item("K" + std::to_string(100000 + k), "N" + std::to_string(k % 13), k,
                               k % 4 == 0 ? "memo " + std::string(k % 300, 'q') : ""));
      }
      MakeTable(path, ItemSpec(1), records);
      {
        auto t = Table::Open(path, Exclusive());
        if (keyed) AddIndex(*t, Primary({1}), vexo::engine::testing::RealOptions());
        AddIndex(*t, Secondary("Name", {2}), vexo::engine::testing::RealOptions());
        for (uint32_t i = 650; i > 0; i -= 13) t->Delete(i);
        t->Update(5, Item("K100005", "Longer now", 5, std::string(900, 'L')));
        t->Close();
      }
      OpenOptions options = Exclusive();
      if (!held) options.resident_limit = 0;
      auto t = Table::Open(path, options);
      ASSERT_EQ(t->Snapshot()->held(), held != 0);
      t->Pack();
      // Streamed through, the table is left not held.
      EXPECT_EQ(t->Snapshot() && !t->Snapshot()->held(), held == 0);
      after[held] = ReadAll(*t);
      t->Close();
      EXPECT_TRUE(VerifyTableFiles(path, vexo::engine::testing::RealOptions()).empty())
          << (keyed ? "keyed" : "unkeyed");
      for (const auto& name : Names(dir.path())) files[held][name] = Slurp(dir / name);
    }
    EXPECT_EQ(after[0], after[1]) << (keyed ? "keyed" : "unkeyed");
    EXPECT_EQ(files[0], files[1]) << (keyed ? "keyed" : "unkeyed");
  }
}

// A table not held whose file changes behind it (nothing of ours would do
// that: the table is locked) says so rather than build from what it finds.
TEST(SortBufferTest, ATableNotHeldWhoseFileChangesSaysSo) {
  TempDir dir;
  const std::string path = dir / "Items.DB";
  std::vector<Record> records;
  for (int k = 0; k < 300; ++k) records.push_back(Item("K" + std::to_string(1000 + k), "N", k));
  MakeTable(path, ItemSpec(1), records);
  OpenOptions options = Exclusive();
  options.resident_limit = 0;
  auto t = Table::Open(path, options);
  // The second block's record count, set to hold none.
  const std::string before = Slurp(path);
  const size_t hs = DecodeFixed16(before.data() + dbh::kHeaderSize);
  {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(hs + 1024 + 4));
    const char none[2] = {'\xff', '\xff'};
    f.write(none, 2);
  }
  try {
    AddIndex(*t, Secondary("Name", {2}), vexo::engine::testing::RealOptions());
    ADD_FAILURE() << "the index was built";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.status(), Status::Corrupt);
    EXPECT_NE(std::string(e.what()).find("changed while it was read"), std::string::npos) << e.what();
  }
  EXPECT_THROW(t->ReadRecord(20), EngineError);
  EXPECT_EQ(Names(dir.path()), (std::set<std::string>{"Items.DB", "Items.MB"}));
}

// A large table's records are read ahead of the reader on a thread of its
// own: they come as the file holds them, and a damaged block stops the
// stream right after the records before it, naming the file.
TEST(SortBufferTest, ALargeTableReadAheadGivesItsRecordsThenItsFaultInOrder) {
  TempDir dir;
  const std::string path = dir / "Wide.DB";
  TableSpec design;
  design.fields = {{"Code", FieldType::Alpha, 10}, {"Pad", FieldType::Alpha, 240}};
  design.block_size_kb = 4;
  {
    auto t = Table::Create(path, design, vexo::engine::testing::Opening());
    for (int k = 0; k < 75000; ++k) {
      t->Append({Value::Bytes("K" + std::to_string(100000 + k)), Value::Bytes(std::string(1 + k % 239, 'a' + k % 26))});
    }
    t->Flush();
  }
  ASSERT_GT(std::filesystem::file_size(path), uint64_t{16} << 20) << "large enough to be read ahead";
  const Image held = LoadTable(platform::Env::Default(), path);
  const Image streamed = StreamTable(platform::Env::Default(), path);
  ASSERT_EQ(streamed.count(), held.count());
  auto read_all = [&](size_t* got) {
    std::unique_ptr<RecordStream> stream = streamed.open_records();
    while (const char* r = stream->Next()) {
      ASSERT_LT(*got, held.count());
      ASSERT_EQ(std::memcmp(r, held.rec(static_cast<uint32_t>(*got)), held.rs), 0) << "record " << *got;
      ++*got;
    }
  };
  size_t got = 0;
  read_all(&got);
  EXPECT_EQ(got, held.count());
  // Block 3001 of the file (and of its chain) now claims more records than
  // a block holds.
  const size_t per_block = (4096 - 6) / held.rs;
  const size_t hs = DecodeFixed16(Slurp(path).data() + dbh::kHeaderSize);
  {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(hs + 3000 * 4096 + 4));
    const char many[2] = {'\xf0', '\x7f'};
    f.write(many, 2);
  }
  got = 0;
  try {
    read_all(&got);
    ADD_FAILURE() << "read past a damaged block";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.file(), path);
  }
  EXPECT_EQ(got, 3000 * per_block);
  // A stream dropped part-way stops its reader.
  std::unique_ptr<RecordStream> stream = streamed.open_records();
  EXPECT_NE(stream->Next(), nullptr);
}

// An open table hands out the records its file holds until they change,
// and each index added builds from them as from the file.
TEST(SortBufferTest, TheOpenTableServesItsRecordsUntilTheyChange) {
  TempDir dir;
  const std::string path = dir / "Items.DB";
  MakeTable(path, ItemSpec(), {Item("b", "Bee", 2), Item("a", "Ant", 1), Item("c", "Cat", 3)});
  auto t = Table::Open(path, Exclusive());
  auto snap = t->Snapshot();
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->count(), 3u);
  EXPECT_EQ(std::string(snap->rec(0), 1), "b");
  AddIndex(*t, Primary({1}), vexo::engine::testing::RealOptions());  // the records move into key order
  snap = t->Snapshot();
  ASSERT_TRUE(snap);
  EXPECT_EQ(std::string(snap->rec(0), 1), "a");
  t->Append(Item("d", "Dog", 4));
  EXPECT_FALSE(t->Snapshot());  // a change not written
  AddIndex(*t, Secondary("Name", {2}), vexo::engine::testing::RealOptions());  // writes the change first
  EXPECT_EQ(t->RecordCount(), 4u);
  t->Update(0, Item("a", "Aardvark", 1));
  t->Flush();
  EXPECT_FALSE(t->Snapshot());  // written, but not as it was read
  AddIndex(*t, Secondary("Qty", {3}), vexo::engine::testing::RealOptions());
  t->Close();
  EXPECT_TRUE(VerifyTableFiles(path, vexo::engine::testing::RealOptions()).empty());
  EXPECT_EQ(FindByIndex(path, "Name", {Value::Bytes("Aardvark")}, vexo::engine::testing::RealEnv()).size(), 1u);
  EXPECT_EQ(FindByIndex(path, "Qty", {Value::Int(4)}, vexo::engine::testing::RealEnv()).size(), 1u);
}

}  // namespace
}  // namespace vexo::engine
