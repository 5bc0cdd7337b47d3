// An open table and its index files stay one: adding a primary key leaves
// the table on the file it wrote, with its lock, and every write of a table
// keeps its records in key order and its index files sound.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <functional>
#include <mutex>
#include <random>
#include <string>

#include "engine/dbi/cursor.h"
#include "engine/index/index.h"
#include "engine/table/indexing.h"
#include "engine/format/status.h"
#include "engine/table/table.h"
#include "platform/env_wrapper.h"
#include "tests/engine/index/index_test_util.h"
#include "tests/support/child_process.h"
#include "tests/support/tables.h"
#include "tests/support/engine_options.h"

namespace vexo::engine {
namespace {

using namespace testing;
using platform::FileLock;
using platform::testing::InChild;

std::vector<std::string> Codes(const std::vector<Record>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r[0].s);
  return out;
}

// The real file system, noting for each file renamed onto `watched`
// whether it was locked already (nobody else could take it) and whether
// the table's name was there all the while.
class RenameProbe : public platform::EnvWrapper {
 public:
  explicit RenameProbe(std::string watched) : watched_(std::move(watched)) {}

  void Rename(const std::string& from, const std::string& to) override {
    if (to == watched_) locked_when_moved_in.push_back(EnvWrapper::LockFile(from, FileLock::Mode::Shared) == nullptr);
    if (from == watched_) name_went_missing = true;
    EnvWrapper::Rename(from, to);
  }

  std::vector<bool> locked_when_moved_in;
  bool name_went_missing = false;

 private:
  std::string watched_;
};

// The real file system, noting in order each file opened for reading
// ("read NAME") and each new file made beside its target ("new NAME" for
// the target NAME), by their names alone.
class WriteOrder : public platform::EnvWrapper {
 public:
  std::unique_ptr<platform::RandomAccessFile> OpenForRead(const std::string& path) override {
    Note("read ", path);
    return EnvWrapper::OpenForRead(path);
  }
  std::unique_ptr<platform::WritableFile> Create(const std::string& path, platform::FileMode mode) override {
    const size_t ends = path.find(".vexo-tmp");
    if (ends != std::string::npos) Note("new ", path.substr(0, path.rfind('.', ends - 1)));
    return EnvWrapper::Create(path, mode);
  }
  // Whether something of the names `read` begins with was read after the
  // new file of `made` was begun.
  bool ReadAfter(const std::string& made, const std::string& read) const {
    std::lock_guard<std::mutex> hold(mutex_);
    bool begun = false;
    for (const std::string& e : events_) {
      begun = begun || e == "new " + made;
      if (begun && e.rfind("read " + read, 0) == 0) return true;
    }
    return false;
  }

 private:
  void Note(const char* what, const std::string& path) {
    std::lock_guard<std::mutex> hold(mutex_);
    events_.push_back(what + path.substr(path.find_last_of("/\\") + 1));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

// A table's new index files are not held until the last is made: each is
// written beside its target as soon as it is made, while the table or the
// old index files are still being read for the next, both by a run's
// rebuild of every index and by a pack of a table read from its file.
TEST(TableAndIndexes, EachNewIndexFileIsWrittenAheadWhileTheNextIsMade) {
  struct Case {
    const char* name;
    std::function<void(Table&, const Options&)> run;
    const char* read_after;  // what is read after the new .PX is begun
  };
  const std::vector<IndexDef> indexes = {Secondary("ByName", {2}, /*ci=*/true), Secondary("ByQty", {3})};
  const std::vector<Case> cases = {
      {"a rebuild of every index",
       [&](Table& t, const Options& o) { ReplaceIndexes(t, indexes, /*whole=*/true, o); }, "STOCK.DB"},
      {"a pack", [](Table& t, const Options&) { t.Pack(); }, "STOCK.X"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "STOCK.DB";
    std::vector<Record> records;
    for (int i = 0; i < 300; ++i) {
      records.push_back(Item("C" + std::to_string(1000 + i), "name " + std::to_string(i % 17), i % 23,
                             i % 5 == 0 ? "note " + std::to_string(i) : ""));
    }
    MakeTable(path, ItemSpec(), records);
    {
      auto t = Table::Open(path, Exclusive(""));
      AddIndex(*t, Primary({1}), RealOptions());
      for (const IndexDef& d : indexes) AddIndex(*t, d, RealOptions());
      for (uint32_t n = t->RecordCount(); n-- > 0;) {
        if (n % 4 == 1) t->Delete(n);
      }
      t->Close();
    }
    WriteOrder env;
    {
      OpenOptions o = Exclusive(&env);
      o.resident_limit = 0;  // read from its file as needed
      auto t = Table::Open(path, o);
      c.run(*t, OptionsWith(&env));
      t->Close();
    }
    EXPECT_TRUE(env.ReadAfter("STOCK.PX", c.read_after));
    EXPECT_EQ(VerifyTableFiles(path, RealOptions()), std::vector<std::string>{});
    EXPECT_EQ(Table::Open(path, Exclusive(""))->RecordCount(), 225u);
  }
}

TEST(TableAndIndexes, NewPrimaryKeyLeavesTheOpenTableOnTheNewFile) {
  TempDir dir;
  const std::string path = dir / "STOCK.DB";
  MakeTable(path, ItemSpec(2, "DBWINUS0"),
            {Item("C", "c", 1), Item("A", "a", 2, "memo of A"), Item("D", "d", 3), Item("B", "b", 4)});
  RenameProbe env(path);
  auto t = Table::Open(path, Exclusive(&env));
  AddIndex(*t, Primary({1}), vexo::engine::testing::RealOptions());

  // The object holds what the file holds: keyed, in key order.
  EXPECT_EQ(t->info().file_type, 0);
  EXPECT_EQ(t->info().key_field_count, 1);
  EXPECT_EQ(Codes(ReadAll(*t)), (std::vector<std::string>{"A", "B", "C", "D"}));
  EXPECT_EQ(t->ReadRecord(0)[3].s, "memo of A");
  EXPECT_EQ(ReadAll(*t), ReadAll(*Table::Open(path, [] {
              OpenOptions o = vexo::engine::testing::Opening();
              o.lock = false;
              return o;
            }())));
  // Its lock is on the new file, taken before the file took the table's name.
  EXPECT_EQ(env.locked_when_moved_in, std::vector<bool>{true});
  EXPECT_EQ(TryOpen(path), 1);
  EXPECT_EQ(InChild([&] { return TryOpen(path); }), 1);

  // Changes through it write the new layout, not the old one.
  t->Update(2, Item("C", "changed", 10));
  t->Append(Item("AB", "ab", 5));
  t->Flush();
  EXPECT_EQ(env.locked_when_moved_in, (std::vector<bool>{true, true}));
  // The old file was never moved off the name: another program opening the
  // table meanwhile finds the old file or the new one.
  EXPECT_FALSE(env.name_went_missing);
  EXPECT_EQ(InChild([&] { return TryOpen(path); }), 1);
  t.reset();
  EXPECT_EQ(VerifyTableFiles(path, vexo::engine::testing::RealOptions()), std::vector<std::string>{});
  auto again = Table::Open(path, vexo::engine::testing::Opening());
  EXPECT_EQ(again->info().file_type, 0);
  EXPECT_EQ(Codes(ReadAll(*again)), (std::vector<std::string>{"A", "AB", "B", "C", "D"}));
  EXPECT_EQ(again->ReadRecord(3)[1].s, "changed");
}

// A table model: the records a table must hold after random changes.
struct Model {
  std::map<std::string, Record> by_code;
  std::vector<Record> Sorted() const {
    std::vector<Record> out;
    for (const auto& [code, r] : by_code) out.push_back(r);
    return out;
  }
};

std::vector<Record> SortedByCode(std::vector<Record> records) {
  std::sort(records.begin(), records.end(), [](const Record& a, const Record& b) { return a[0].s < b[0].s; });
  return records;
}

TEST(TableAndIndexes, EveryFlushKeepsKeyOrderAndEveryIndexSound) {
  for (const bool keyed : {true, false}) {
    SCOPED_TRACE(keyed ? "keyed" : "unkeyed");
    TempDir dir;
    const std::string path = dir / "parts.db";
    std::mt19937 rng(keyed ? 7 : 11);
    auto code = [&] {
      char c[16];
      std::snprintf(c, sizeof c, "K%06u", static_cast<unsigned>(rng() % 1000000));
      return std::string(c);
    };
    static const char* kNames[] = {"smith", "Smith", "brown", "Adams", "jones", "\xc4rger", "Zed"};
    auto name = [&] { return std::string(kNames[rng() % 7]); };
    Model model;
    std::vector<Record> initial;
    while (model.by_code.size() < 1500) {
      Record r = Item(code(), name(), static_cast<int64_t>(rng() % 100) - 50, rng() % 50 == 0 ? "long memo" : "");
      if (model.by_code.emplace(r[0].s, r).second) initial.push_back(r);
    }
    MakeTable(path, ItemSpec(1, "DBWINUS0"), initial);
    {
      auto t = Table::Open(path, Exclusive());
      if (keyed) AddIndex(*t, Primary({1}), vexo::engine::testing::RealOptions());
      AddIndex(*t, Secondary("Name", {2}), vexo::engine::testing::RealOptions());
      AddIndex(*t, Secondary("ByNameQty", {2, 3}, true), vexo::engine::testing::RealOptions());
    }
    ASSERT_EQ(VerifyTableFiles(path, vexo::engine::testing::RealOptions()), std::vector<std::string>{});

    // Two rounds through one open table: the second works on what the
    // first wrote.
    auto t = Table::Open(path, Exclusive());
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      for (int i = 0; i < 200; ++i) {
        const uint32_t n = static_cast<uint32_t>(rng() % t->RecordCount());
        const Record old = t->ReadRecord(n);
        Record r = Item(old[0].s, name(), static_cast<int64_t>(rng() % 100), "memo " + std::to_string(i));
        if (i % 2 == 0) {
          const std::string c = code();
          if (model.by_code.count(c)) continue;
          r[0] = Value::Bytes(c);  // a new key
        }
        model.by_code.erase(old[0].s);
        model.by_code[r[0].s] = r;
        t->Update(n, r);
      }
      for (int i = 0; i < 150; ++i) {
        const uint32_t n = static_cast<uint32_t>(rng() % t->RecordCount());
        model.by_code.erase(t->ReadRecord(n)[0].s);
        t->Delete(n);
      }
      for (int i = 0; i < 300; ++i) {
        Record r = Item(code(), name(), i);
        if (model.by_code.emplace(r[0].s, r).second) t->Append(r);
      }
      t->Flush();
      EXPECT_EQ(VerifyTableFiles(path, vexo::engine::testing::RealOptions()), std::vector<std::string>{});
      const std::vector<Record> written = ReadAll(*Table::Open(path, [] {
        OpenOptions o = vexo::engine::testing::Opening();
        o.lock = false;
        return o;
      }()));
      EXPECT_TRUE(ReadAll(*t) == written) << "the open table is not what was written";
      ASSERT_EQ(Codes(SortedByCode(written)), Codes(model.Sorted()));
      EXPECT_TRUE(SortedByCode(written) == model.Sorted()) << "records differ from the model";
      if (keyed) {
        EXPECT_EQ(Codes(written), Codes(model.Sorted()));
      }
    }
    t.reset();
    // The indexes find what the records say.
    const auto rows = ReadAll(*Table::Open(path, vexo::engine::testing::Opening()));
    std::vector<uint32_t> smiths;
    for (uint32_t i = 0; i < rows.size(); ++i) {
      if (rows[i][1].s == "Smith") smiths.push_back(i);
    }
    auto found = FindByIndex(path, "Name", {Value::Bytes("Smith")}, vexo::engine::testing::RealEnv());
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, smiths);
  }
}

TEST(TableAndIndexes, DuplicateKeyOnFlushWritesNothing) {
  TempDir dir;
  const std::string path = dir / "DUPS.DB";
  MakeTable(path, ItemSpec(2, "DBWINUS0"), {Item("B", "b", 1), Item("A", "a", 2), Item("C", "c", 3)});
  {
    auto t = Table::Open(path, Exclusive());
    AddIndex(*t, Primary({1}), vexo::engine::testing::RealOptions());
    AddIndex(*t, Secondary("Name", {2}), vexo::engine::testing::RealOptions());
  }
  const auto before = Snapshot(dir.path());
  auto t = Table::Open(path, Exclusive());
  t->Update(0, Item("A", "a", 2, std::string(500, 'm')));  // a memo for the .MB
  t->Append(Item("C", "another c", 4));
  try {
    t->Flush();
    FAIL() << "no key violation";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.status(), Status::KeyViolation);
    EXPECT_NE(std::string(e.what()).find("DUPS.DB"), std::string::npos) << e.what();
  }
  EXPECT_EQ(Snapshot(dir.path()), before);
  // The changes are still there: without the duplicate they are written.
  t->Delete(t->RecordCount() - 1);
  t->Flush();
  t.reset();
  EXPECT_EQ(VerifyTableFiles(path, vexo::engine::testing::RealOptions()), std::vector<std::string>{});
  auto again = Table::Open(path, vexo::engine::testing::Opening());
  EXPECT_EQ(Codes(ReadAll(*again)), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(again->ReadRecord(0)[3].s, std::string(500, 'm'));
}

// Tables Paradox wrote, with its index files, changed in their indexed fields.
TEST(TableAndIndexes, SampleTablesKeepTheirIndexesThroughChanges) {
  struct Case {
    const char* sample;
    uint32_t record;
    size_t field;
    Value value;
  };
  const Case cases[] = {
      {"db/CUSTOMER.DB", 0, 5, Value::Bytes("Zurich")},  // .X06 on City, ANSII850
      {"joins/C.DB", 1, 1, Value::Int(7)},               // .X02 and .X03
      {"db/AREACODES.DB", 3, 1, Value::Bytes("ZZ")},     // .XG0, DBWINUS0, 16 KB blocks
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sample);
    TempDir dir;
    const std::string path = CopySample(c.sample, dir.path());
    ASSERT_EQ(VerifyTableFiles(path, vexo::engine::testing::RealOptions()), std::vector<std::string>{});
    uint32_t count = 0;
    {
      auto t = Table::Open(path, Exclusive());
      Record r = t->ReadRecord(c.record);
      r[c.field] = c.value;
      t->Update(c.record, r);
      // A copy of the first record under a new key (a null AutoInc counts on).
      Record added = t->ReadRecord(0);
      added[0] = added[0].kind == Value::Kind::Int ? (t->info().fields[0].type == FieldType::AutoInc
                                                          ? Value::Null()
                                                          : Value::Int(1000))
                                                    : Value::Bytes("ZZZ");
      t->Append(added);
      count = t->RecordCount();
      t->Close();
    }
    EXPECT_EQ(VerifyTableFiles(path, vexo::engine::testing::RealOptions()), std::vector<std::string>{});
    EXPECT_EQ(Table::Open(path, vexo::engine::testing::Opening())->RecordCount(), count);
  }
}

// The engine's cursor over a table that gains a primary key, and what it
// must do afterwards to see the table as it is now.
TEST(TableAndIndexes, CursorSeesTheNewKeyAndKeepsItsIndexes) {
  TempDir dir;
  const std::string path = dir / "ORDERS.DB";
  MakeTable(path, ItemSpec(2, "DBWINUS0"), {Item("C", "c", 1), Item("A", "a", 2), Item("B", "b", 3)});
  {
    TableCursor::Options o;
    o.name = "ORDERS";
    o.host_path = path;
    o.exclusive = true;
    o.engine = vexo::engine::testing::RealOptions();
    TableCursor cursor(nullptr, 1, o);
    ASSERT_TRUE(cursor.Next());
    ASSERT_EQ(cursor.Field(1).s, "C");
    AddIndex(cursor.table(), Primary({1}), vexo::engine::testing::RealOptions());
    AddIndex(cursor.table(), Secondary("Name", {2}), vexo::engine::testing::RealOptions());
    cursor.ForgetDescription();
    cursor.SetToBegin();
    ASSERT_TRUE(cursor.Next());
    EXPECT_EQ(cursor.Field(1).s, "A");
    EXPECT_EQ(cursor.info().key_field_count, 1);
    ASSERT_EQ(cursor.description().indexes.size(), 2u);
    const bool primary = cursor.description().indexes[0].bPrimary != 0;  // a packed field: copied, not bound
    EXPECT_TRUE(primary);

    cursor.Insert();
    cursor.SetField(1, Value::Bytes("AA"));
    cursor.SetField(2, Value::Bytes("aa"));
    cursor.Post();
    cursor.SetToBegin();
    ASSERT_TRUE(cursor.Next());
    cursor.Edit();
    cursor.SetField(1, Value::Bytes("D"));
    cursor.Post();
    cursor.Close();
  }
  EXPECT_EQ(VerifyTableFiles(path, vexo::engine::testing::RealOptions()), std::vector<std::string>{});
  EXPECT_EQ(Codes(ReadAll(*Table::Open(path, vexo::engine::testing::Opening()))),
            (std::vector<std::string>{"AA", "B", "C", "D"}));
  EXPECT_EQ(FindByIndex(path, "Name", {Value::Bytes("aa")}, vexo::engine::testing::RealEnv()),
            std::vector<uint32_t>{0});
}

}  // namespace
}  // namespace vexo::engine
