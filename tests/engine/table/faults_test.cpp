// Every file call of the engine's rewrites faulted in turn: an I/O error, a
// full disk and a power cut at each. What the next open finds is the table
// as it was or as it became, never a mix; its memos and index files sound;
// and the operation then goes through.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/dbi/dbi.h"
#include "engine/dbi/session.h"
#include "engine/format/text_form.h"
#include "engine/index/index.h"
#include "engine/table/indexing.h"
#include "engine/table/restructure.h"
#include "engine/table/table.h"
#include "platform/path.h"
#include "tests/support/engine_test_util.h"
#include "tests/support/fault_points.h"
#include "tests/support/tables.h"
#include "tests/support/engine_options.h"

namespace vexo::engine {
namespace {

namespace fs = std::filesystem;
using platform::testing::FaultyEnv;
using platform::testing::Outcome;
using testing::Exclusive;
using testing::TempDir;

const char kPassword[] = "9573";

OpenOptions ExclusiveThrough(platform::Env* env) {
  OpenOptions o = Exclusive(kPassword);
  o.engine.env = env;
  return o;
}

// As a table too large to hold is opened: its records are read from its
// file as they are needed.
OpenOptions ReadAsNeededThrough(platform::Env* env) {
  OpenOptions o = ExclusiveThrough(env);
  o.resident_limit = 0;
  return o;
}

std::string Pattern(size_t size, int seed) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + seed * 13) % 26);
  return s;
}

// An encrypted table with memos in the record, in shared and in single .MB
// blocks, and a secondary index; keyed or not, with every third record
// deleted or not.
void MakeStock(const std::string& path, bool keyed, bool with_deleted) {
  TableSpec design;
  design.fields = {{"Id", FieldType::Long, 4}, {"Name", FieldType::Alpha, 20}, {"Notes", FieldType::Memo, 20}};
  design.key_field_count = keyed ? 1 : 0;
  design.password = kPassword;
  {
    auto table = Table::Create(path, design, Exclusive(kPassword));
    for (int i = 0; i < 45; ++i) {
      static const size_t kSizes[] = {0, 9, 70, 1500, 4200};
      const size_t memo = kSizes[i % 5];
      // Unkeyed, the records come in an order a primary key changes.
      const int id = keyed ? i : (i * 17) % 45;
      table->Append({Value::Int(id), Value::Bytes("name " + std::to_string(i % 11)),
                     memo == 0 ? Value::Null() : Value::Bytes(Pattern(memo, i))});
    }
    table->Close();
  }
  auto table = Table::Open(path, Exclusive(kPassword));
  IndexDef by_name;
  by_name.name = "ByName";
  by_name.fields = {2};
  by_name.case_insensitive = true;
  AddIndex(*table, by_name, vexo::engine::testing::RealOptions());
  if (with_deleted) {
    for (uint32_t n = table->RecordCount(); n-- > 0;) {
      if (n % 3 == 1) table->Delete(n);
    }
  }
  table->Close();
}

// What the next start finds in `dir`, as far as a user could tell: the
// files there and every table's structure, indexes and records in their
// canonical text. Opening each table exclusively first finishes any write
// cut short. Empty, with a failure added, when a table does not open.
std::string StateOf(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  std::string out;
  for (const std::string& name : names) {
    if (fs::path(name).extension() != ".DB") continue;
    try {
      auto table = Table::Open(dir + "/" + name, Exclusive(kPassword));
      out += "table " + name + "\n";
      for (const FieldDef& f : table->info().fields) out += " field " + f.name + " " + std::to_string(int(f.type)) + "\n";
      for (const IndexDef& d : ReadIndexDefs(dir + "/" + name, vexo::engine::testing::RealEnv())) {
        out += " index " + d.name + (d.primary ? " primary" : "") + "\n";
      }
      for (uint32_t i = 0; i < table->RecordCount(); ++i) {
        // Long memos by their hash, so that a difference stays readable.
        const std::string line = FormatRecord(table->info().fields, table->ReadRecord(i));
        out += (line.size() <= 80 ? line : line.substr(0, 60) + "... #" + std::to_string(std::hash<std::string>{}(line))) + "\n";
      }
    } catch (const std::exception& e) {
      ADD_FAILURE() << name << " does not open: " << e.what();
      return "";
    }
  }
  names.clear();
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  // With their sizes: a pack changes no record, only the room they take.
  for (const std::string& name : names) {
    out += "file " + name + " " + std::to_string(fs::file_size(dir + "/" + name));
    // A .VAL byte for byte: a link lives in two of them, changed together.
    if (platform::AsciiUpper(fs::path(name).extension().string()) == ".VAL") {
      out += " #" + std::to_string(std::hash<std::string>{}(testing::ReadFile(dir + "/" + name)));
    }
    out += "\n";
  }
  return out;
}

void ExpectTablesSound(const std::string& dir) {
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() != ".DB") continue;
    std::vector<std::string> problems;
    ASSERT_NO_THROW(problems = VerifyTableFiles(e.path().string(), vexo::engine::testing::RealOptions())) << e.path();
    EXPECT_EQ(problems, std::vector<std::string>{}) << e.path();
  }
}

// An operation on the tables in a data directory, through `env`; false when
// it failed with an engine error (as a fault should make it).
struct Operation {
  const char* name;
  std::function<void(const std::string& dir)> make;
  std::function<bool(const std::string& dir, platform::Env* env)> run;
};

bool Engine(const std::function<void()>& body) {
  try {
    body();
    return true;
  } catch (const EngineError&) {
    return false;
  }
}

// A secondary index on Id and Name, written as a .XGn/.YGn pair.
IndexDef IdAndName() {
  IndexDef def;
  def.name = "IdName";
  def.fields = {1, 2};
  def.unique = true;
  return def;
}

// What a run gives a table that has ByName: ByName again beside a new
// index (and a primary key first for an unkeyed table), so that each of
// its index files is written anew and one more is made.
std::vector<IndexDef> ReplacedIndexes(bool keyed) {
  std::vector<IndexDef> defs;
  if (!keyed) {
    IndexDef primary;
    primary.fields = {1};
    primary.primary = primary.unique = true;
    defs.push_back(primary);
  }
  IndexDef by_name;
  by_name.name = "ByName";
  by_name.fields = {2};
  by_name.case_insensitive = true;
  defs.push_back(by_name);
  defs.push_back(IdAndName());
  return defs;
}

// ACCOUNTS (Id key, Name; Name required) and ORDERS (No key, Account,
// indexed) whose accounts are all there; with `linked`, ORDERS is already
// the detail of ACCOUNTS in link "Owner". The master comes first by name, so
// the next start opens it before the table whose group changed its .VAL.
void MakeLinked(const std::string& dir, bool linked) {
  TableSpec a;
  a.level = 5;
  a.fields = {{"Id", FieldType::Long, 4}, {"Name", FieldType::Alpha, 20}};
  a.key_field_count = 1;
  {
    auto t = Table::Create(dir + "/ACCOUNTS.DB", a, vexo::engine::testing::Opening());
    for (int i = 1; i <= 5; ++i) t->Append({Value::Int(i), Value::Bytes("account " + std::to_string(i))});
    RestructurePlan check;
    val::FieldCheck required;
    required.required = true;
    check.check_edits = {{CheckEdit::Op::Set, 2, required}};
    RestructureTable(*t, check, vexo::engine::testing::RealOptions());
    t->Close();
  }
  TableSpec o;
  o.level = 5;
  o.fields = {{"No", FieldType::Long, 4}, {"Account", FieldType::Long, 4}, {"Note", FieldType::Alpha, 30}};
  o.key_field_count = 1;
  auto t = Table::Create(dir + "/ORDERS.DB", o, vexo::engine::testing::Opening());
  for (int i = 0; i < 40; ++i) t->Append({Value::Int(i), Value::Int(1 + i % 5), Value::Bytes(Pattern(20, i))});
  IndexDef by_account;
  by_account.fields = {2};
  AddIndex(*t, by_account, vexo::engine::testing::RealOptions());
  if (linked) {
    RestructurePlan plan;
    plan.add_links = {{"Owner", "ACCOUNTS", {2}, {}, val::kUpdateCascade}};
    RestructureTable(*t, plan, vexo::engine::testing::RealOptions());
  }
  t->Close();
}

// Restructures the table to take a date field after its own.
void AddDateField(Table& table, platform::Env* env) {
  RestructurePlan plan;
  const auto& fields = table.info().fields;
  for (size_t i = 0; i < fields.size(); ++i) plan.fields.push_back({fields[i], static_cast<int>(i + 1)});
  plan.fields.push_back({{"Added", FieldType::Date, 4}, 0});
  RestructureTable(table, plan, vexo::engine::testing::OptionsWith(env));
}

bool EditLink(const std::string& dir, platform::Env* env, bool add) {
  return Engine([&] {
    auto table = Table::Open(dir + "/ORDERS.DB", ExclusiveThrough(env));
    RestructurePlan plan;
    if (add) {
      plan.add_links = {{"Owner", "ACCOUNTS", {2}, {}, val::kUpdateCascade}};
    } else {
      plan.drop_links = {{"owner", "", false}};
    }
    RestructureTable(*table, plan, vexo::engine::testing::OptionsWith(env));
  });
}

// The call surface packs a table named in the alias's directory; the alias
// is written beside the data for each run.
bool PackThroughCallSurface(const std::string& dir, platform::Env* env) {
  const std::string config = dir + "/../config";
  fs::create_directories(config);
  std::ofstream(config + "/engine.cfg") << "[Tamber4db]\nPATH=" << dir << "\nDEFAULT DRIVER=PARADOX\n";
  setenv("VEXO_CONFIG_DIR", config.c_str(), 1);
  Session::Default().Reset();
  platform::Env::SetDefault(env);
  if (dbi::DbiInit(env, platform::SortBufferBytes()) != dbi::DBIERR_NONE) return false;
  dbi::hDBIDb db = nullptr;
  if (dbi::DbiAddPassword(kPassword) != dbi::DBIERR_NONE) return false;
  if (dbi::DbiOpenDatabase("Tamber4db", &db) != dbi::DBIERR_NONE) return false;
  dbi::CRTblDesc d;
  std::memset(&d, 0, sizeof d);
  std::strcpy(d.szTblName, "STOCK");
  d.bPack = 1;
  const bool packed = dbi::DbiDoRestructure(db, 1, &d, nullptr, nullptr, nullptr, 0) == dbi::DBIERR_NONE;
  dbi::DbiCloseDatabase(&db);
  return packed;
}

const std::vector<Operation>& Operations() {
  static const std::vector<Operation> ops = {
      {"adding a primary index",
       [](const std::string& dir) { MakeStock(dir + "/STOCK.DB", /*keyed=*/false, /*with_deleted=*/false); },
       [](const std::string& dir, platform::Env* env) {
         return Engine([&] {
           auto table = Table::Open(dir + "/STOCK.DB", ExclusiveThrough(env));
           IndexDef primary;
           primary.fields = {1};
           primary.primary = primary.unique = true;
           AddIndex(*table, primary, vexo::engine::testing::OptionsWith(env));
         });
       }},
      {"adding a secondary index",
       [](const std::string& dir) { MakeStock(dir + "/STOCK.DB", /*keyed=*/true, /*with_deleted=*/false); },
       [](const std::string& dir, platform::Env* env) {
         return Engine([&] {
           auto table = Table::Open(dir + "/STOCK.DB", ExclusiveThrough(env));
           AddIndex(*table, IdAndName(), vexo::engine::testing::OptionsWith(env));
         });
       }},
      // As the run rebuilds a table: its old index files (a secondary index
      // among them that the new set has not) go in the group that puts the
      // new ones in place.
      {"replacing every index by a new set",
       [](const std::string& dir) { MakeStock(dir + "/STOCK.DB", /*keyed=*/true, /*with_deleted=*/false); },
       [](const std::string& dir, platform::Env* env) {
         return Engine([&] {
           auto table = Table::Open(dir + "/STOCK.DB", ExclusiveThrough(env));
           IndexDef primary;
           primary.fields = {1};
           primary.primary = primary.unique = true;
           ReplaceIndexes(*table, {primary, IdAndName()}, /*whole=*/true, vexo::engine::testing::OptionsWith(env));
           table->Close();
         });
       }},
      {"packing", [](const std::string& dir) { MakeStock(dir + "/STOCK.DB", true, /*with_deleted=*/true); },
       [](const std::string& dir, platform::Env* env) {
         return Engine([&] { Table::Open(dir + "/STOCK.DB", ExclusiveThrough(env))->Pack(); });
       }},
      {"packing a table read from its file as needed",
       [](const std::string& dir) { MakeStock(dir + "/STOCK.DB", true, /*with_deleted=*/true); },
       [](const std::string& dir, platform::Env* env) {
         return Engine([&] {
           Table::Open(dir + "/STOCK.DB", ReadAsNeededThrough(env))->Pack();
         });
       }},
      {"indexing a table read from its file as needed",
       [](const std::string& dir) { MakeStock(dir + "/STOCK.DB", true, /*with_deleted=*/false); },
       [](const std::string& dir, platform::Env* env) {
         return Engine([&] {
           auto table = Table::Open(dir + "/STOCK.DB", ReadAsNeededThrough(env));
           AddIndex(*table, IdAndName(), vexo::engine::testing::OptionsWith(env));
           RebuildIndexes(*table, vexo::engine::testing::OptionsWith(env));
         });
       }},
      {"replacing every index of a table read from its file as needed",
       [](const std::string& dir) { MakeStock(dir + "/STOCK.DB", true, /*with_deleted=*/false); },
       [](const std::string& dir, platform::Env* env) {
         return Engine([&] {
           auto table = Table::Open(dir + "/STOCK.DB", ReadAsNeededThrough(env));
           ReplaceIndexes(*table, ReplacedIndexes(/*keyed=*/true), /*whole=*/true,
                          vexo::engine::testing::OptionsWith(env));
         });
       }},
      {"replacing every index of a table with a key that puts its records in a new order",
       [](const std::string& dir) { MakeStock(dir + "/STOCK.DB", false, /*with_deleted=*/false); },
       [](const std::string& dir, platform::Env* env) {
         return Engine([&] {
           auto table = Table::Open(dir + "/STOCK.DB", ExclusiveThrough(env));
           ReplaceIndexes(*table, ReplacedIndexes(/*keyed=*/false), /*whole=*/true,
                          vexo::engine::testing::OptionsWith(env));
         });
       }},
      {"packing through the call surface",
       [](const std::string& dir) { MakeStock(dir + "/STOCK.DB", true, /*with_deleted=*/true); },
       PackThroughCallSurface},
      {"restructuring to add a field",
       [](const std::string& dir) { MakeStock(dir + "/STOCK.DB", true, /*with_deleted=*/true); },
       [](const std::string& dir, platform::Env* env) {
         return Engine([&] {
           auto table = Table::Open(dir + "/STOCK.DB", ExclusiveThrough(env));
           AddDateField(*table, env);
         });
       }},
      {"restructuring a table read from its file as needed",
       [](const std::string& dir) { MakeStock(dir + "/STOCK.DB", true, /*with_deleted=*/true); },
       [](const std::string& dir, platform::Env* env) {
         return Engine([&] {
           auto table = Table::Open(dir + "/STOCK.DB", ReadAsNeededThrough(env));
           AddDateField(*table, env);
         });
       }},
      {"restructuring a table read from its file as needed to a key in another order",
       [](const std::string& dir) { MakeStock(dir + "/STOCK.DB", true, /*with_deleted=*/true); },
       [](const std::string& dir, platform::Env* env) {
         return Engine([&] {
           auto table = Table::Open(dir + "/STOCK.DB", ReadAsNeededThrough(env));
           const auto& fields = table->info().fields;
           RestructurePlan plan;
           plan.fields = {{fields[1], 2}, {fields[0], 1}, {fields[2], 3}};
           plan.key_field_count = 2;
           RestructureTable(*table, plan, vexo::engine::testing::OptionsWith(env));
         });
       }},
      {"adding a link", [](const std::string& dir) { MakeLinked(dir, /*linked=*/false); },
       [](const std::string& dir, platform::Env* env) { return EditLink(dir, env, /*add=*/true); }},
      {"dropping a link", [](const std::string& dir) { MakeLinked(dir, /*linked=*/true); },
       [](const std::string& dir, platform::Env* env) { return EditLink(dir, env, /*add=*/false); }},
  };
  return ops;
}

class FaultsTest : public ::testing::TestWithParam<size_t> {};

TEST_P(FaultsTest, EveryFaultLeavesTheTableAsItWasOrAsItBecame) {
  const Operation& op = Operations()[GetParam()];
  TempDir tmp;
  const std::string pristine = tmp / "pristine", work = tmp / "work/data";
  const platform::testing::MemoryDir work_in_memory(work);
  fs::create_directories(pristine);
  op.make(pristine);
  const std::string before = StateOf(pristine);
  ASSERT_FALSE(before.empty());

  // A clean run, counting its calls.
  platform::testing::CopyTree(pristine, work);
  const std::string count_file = tmp / "calls";
  ASSERT_EQ(platform::testing::RunFaulted([&] {
              FaultyEnv counter = FaultyEnv::Counting();
              const bool done = op.run(work, &counter);
              std::ofstream(count_file) << counter.calls();
              return done;
            }),
            Outcome::kDone);
  int calls = 0;
  std::ifstream(count_file) >> calls;
  const std::string after = StateOf(work);
  ASSERT_NE(after, before);
  ASSERT_GT(calls, 10);

  int points = 0;
  for (int n = 1; n <= calls; ++n) {
    for (const auto& kind : platform::testing::FaultKinds()) {
      SCOPED_TRACE(std::string(kind.name) + " at call " + std::to_string(n) + " of " + std::to_string(calls));
      platform::testing::CopyTree(pristine, work);
      const Outcome outcome = platform::testing::RunFaulted([&] {
        FaultyEnv env(n, kind.mode, kind.errnum, FaultyEnv::kEvery);
        return op.run(work, &env);
      });
      ++points;
      if (kind.mode == FaultyEnv::kCrash) {
        ASSERT_EQ(outcome, Outcome::kCrashed) << OutcomeName(outcome);
      } else {
        ASSERT_TRUE(outcome == Outcome::kDone || outcome == Outcome::kFailed) << OutcomeName(outcome);
      }
      const std::string state = StateOf(work);
      ASSERT_FALSE(state.empty());
      if (state != after && state != before) {
        EXPECT_EQ(state, after);
        ASSERT_EQ(state, before);
      }
      ASSERT_EQ(platform::testing::WorkFilesBelow(work), std::vector<std::string>{});
      ASSERT_NO_FATAL_FAILURE(ExpectTablesSound(work));
      // A failure said so; one after the commit point may still report the
      // change made.
      if (outcome == Outcome::kDone) {
        ASSERT_EQ(state, after);
      }
      if (state == before) {
        ASSERT_EQ(platform::testing::RunFaulted([&] { return op.run(work, platform::Env::Default()); }),
                  Outcome::kDone);
        ASSERT_EQ(StateOf(work), after);
      }
    }
  }
  std::printf("%s: %d calls, %d faults injected\n", op.name, calls, points);
  RecordProperty("calls", calls);
  RecordProperty("faults", points);
}

INSTANTIATE_TEST_SUITE_P(Operations, FaultsTest, ::testing::Range<size_t>(0, Operations().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           std::string name = Operations()[info.param].name;
                           std::string out;
                           bool up = true;
                           for (char c : name) {
                             if (c == ' ') {
                               up = true;
                             } else {
                               out += up ? static_cast<char>(toupper(c)) : c;
                               up = false;
                             }
                           }
                           return out;
                         });

}  // namespace
}  // namespace vexo::engine
