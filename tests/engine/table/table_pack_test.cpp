// Packing a table: the records, their blobs and every index file written
// anew without the room deleted records held, all or nothing.
#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <map>

#include "engine/files/memory_budget.h"
#include "engine/format/db_file.h"
#include "engine/index/index.h"
#include "engine/table/indexing.h"
#include "engine/table/table.h"
#include "tests/support/engine_test_util.h"
#include "tests/support/child_process.h"
#include "tests/support/faulty_env.h"
#ifndef _WIN32
#include "tests/support/fault_points.h"
#endif
#include "tests/support/tables.h"
#include "tests/support/engine_options.h"

namespace vexo::engine {
namespace {

using testing::Exclusive;
using testing::ReadAll;
using testing::ReadFile;
using testing::TempDir;

using testing::Snapshot;

// Bytes of every value that differ from row to row.
std::string Pattern(size_t size, int seed) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 31 + seed * 7) % 251);
  return s;
}

// A keyed table with memos that sit in the record, in shared and in single
// .MB blocks, graphics, and a secondary index; a third of its records
// deleted, their blobs left behind in the .MB. Without `indexed`, no
// secondary index.
std::string MakeTable(const std::string& dir, const std::string& password = "", bool indexed = true) {
  const std::string path = dir + "/PACKME.DB";
  TableSpec design;
  design.fields = {{"Id", FieldType::Long, 4},
                 {"Name", FieldType::Alpha, 20},
                 {"Notes", FieldType::Memo, 20},
                 {"Pic", FieldType::Graphic, 10}};
  design.key_field_count = 1;
  design.password = password;
  {
    auto table = Table::Create(path, design, vexo::engine::testing::Opening());
    for (int i = 0; i < 90; ++i) {
      static const size_t kSizes[] = {0, 7, 60, 900, 5000, 3000};
      const size_t memo = kSizes[i % 6];
      table->Append({Value::Int(i), Value::Bytes("name " + std::to_string(i % 17)),
                     memo == 0 ? Value::Null() : Value::Bytes(Pattern(memo, i)),
                     i % 4 == 0 ? Value::Bytes(Pattern(700 + i, i)) : Value::Null()});
    }
    table->Close();
  }
  IndexDef by_name;
  by_name.name = "Name";
  by_name.fields = {2};
  if (indexed) AddIndexToFile(path, by_name, vexo::engine::testing::RealOptions());
  auto table = Table::Open(path, Exclusive(password));
  for (uint32_t n = table->RecordCount(); n-- > 0;) {
    if (n % 3 == 1) table->Delete(n);
  }
  // A changed memo leaves its old blob behind too.
  Record r = table->ReadRecord(4);
  r[2] = Value::Bytes(Pattern(4200, 99));
  table->Update(4, r);
  table->Close();
  return path;
}

uint32_t FileBlocks(const std::string& path) { return ParseDbHeader(ReadFile(path), path).file_blocks; }

TEST(Pack, DropsTheRoomOfDeletedRecordsAndKeepsEverythingElse) {
  for (const std::string password : {"", "s3cret"}) {
    SCOPED_TRACE(password.empty() ? "plain" : "encrypted");
    TempDir dir;
    const std::string path = MakeTable(dir.path(), password);
    const std::string mb = dir.path() + "/PACKME.MB";
    const auto before = Snapshot(dir.path());
    std::vector<Record> want;
    TableInfo info_before;
    {
      auto table = Table::Open(path, Exclusive(password));
      want = ReadAll(*table);
      info_before = table->info();
      // A pending change is written with the pack.
      Record extra = {Value::Int(1000), Value::Bytes("late"), Value::Bytes(Pattern(2500, 5)), Value::Null()};
      table->Append(extra);
      want.push_back(extra);
      table->Pack();
      EXPECT_EQ(ReadAll(*table), want);
      table->Close();
    }
    EXPECT_LT(ReadFile(path).size(), before.at("PACKME.DB").size());
    EXPECT_LT(ReadFile(mb).size(), before.at("PACKME.MB").size());
    auto table = Table::Open(path, Exclusive(password));
    EXPECT_EQ(ReadAll(*table), want);
    const TableInfo& info = table->info();
    EXPECT_EQ(info.encrypted, !password.empty());
    EXPECT_EQ(info.fields.size(), info_before.fields.size());
    EXPECT_EQ(info.key_field_count, info_before.key_field_count);
    EXPECT_EQ(info.code_page, info_before.code_page);
    EXPECT_EQ(info.sort_order, info_before.sort_order);
    EXPECT_EQ(info.block_size_kb, info_before.block_size_kb);
    // Every block full but the last, from block 1 on.
    const size_t per_block = (info.block_size_kb * 1024 - 6) / info.record_size;
    EXPECT_EQ(FileBlocks(path), (want.size() + per_block - 1) / per_block);
    table->Close();
    EXPECT_EQ(VerifyTableFiles(path, vexo::engine::testing::RealOptions()), std::vector<std::string>{});
    for (const char* index : {"PACKME.PX", "PACKME.X02", "PACKME.Y02"}) {
      EXPECT_TRUE(std::filesystem::exists(dir.path() + "/" + index)) << index;
    }
    if (!password.empty()) {
      OpenOptions wrong = Exclusive("other");
      EXPECT_THROW(Table::Open(path, wrong), EngineError);
    }
  }
}

// A keyed table's records keep their order in a pack, so its secondary
// indexes keep theirs and only their block numbers change: the index files
// a pack writes are those a full rebuild sorts anew, byte for byte, held or
// read from the file, and whatever the indexes (composite, descending,
// letter case not counted, unique). A change to the records since the index
// files were written leaves nothing of them in the new ones.
TEST(Pack, WritesTheSecondaryIndexesAFullRebuildMakes) {
  auto index = [](const std::string& name, std::vector<int> fields) {
    IndexDef d;
    d.name = name;
    d.fields = std::move(fields);
    return d;
  };
  std::vector<IndexDef> defs = {index("Name", {2}), index("NameQty", {2, 3}), index("Qty", {3}),
                                index("Code", {4})};
  defs[1].descending_fields = {false, true};
  defs[2].descending = true;
  defs[3].case_insensitive = true;
  defs[3].unique = true;
  for (const bool held : {true, false}) {
    for (const bool changed : {false, true}) {
     for (const bool alpha_key : {false, true}) {
      SCOPED_TRACE(std::string(held ? "held" : "read from its file") + (changed ? ", a record changed" : "") +
                   (alpha_key ? ", keyed on text" : ""));
      TempDir dir;
      const std::string path = dir / "KEYED.DB";
      TableSpec design;
      design.fields = {{"Id", FieldType::Long, 4}, {"Name", FieldType::Alpha, 14}, {"Qty", FieldType::Short, 2},
                     {"Code", FieldType::Alpha, 8}};
      // Text keys in an order of their own: letter case and accents.
      if (alpha_key) {
        design.fields[0] = {"Id", FieldType::Alpha, 10};
        design.sort_order = "intl";
      }
      design.key_field_count = 1;
      design.password = "pw";
      {
        auto table = Table::Create(path, design, Exclusive("pw"));
        for (int i = 0; i < 900; ++i) {
          const std::string text = std::string(i % 3 == 0 ? "\xC9" : i % 3 == 1 ? "e" : "E") + std::to_string(i * 3);
          table->Append({alpha_key ? Value::Bytes(text) : Value::Int(i * 3),
                         Value::Bytes("name " + std::to_string((i * 7) % 61)),
                         Value::Int(i % 13), Value::Bytes("c" + std::to_string(i) + (i % 2 ? "A" : "b"))});
        }
        table->Close();
      }
      for (const auto& d : defs) AddIndexToFile(path, d, vexo::engine::testing::RealOptions());
      OpenOptions options = Exclusive("pw");
      if (!held) options.resident_limit = 0;
      {
        auto table = Table::Open(path, options);
        for (uint32_t n = table->RecordCount(); n-- > 0;) {
          if (n % 5 == 2 || (n > 300 && n < 420)) table->Delete(n);
        }
        table->Close();
      }
      if (changed) {
        // Written without the index files knowing: the change a pack must not miss.
        auto table = Table::Open(path, Exclusive("pw"));
        const auto before = Snapshot(dir.path());
        Record r = table->ReadRecord(10);
        r[1] = Value::Bytes("renamed");
        r[3] = Value::Bytes("zz");
        table->Update(10, r);
        table->Close();
        for (const auto& [file, bytes] : before) {
          if (file != "KEYED.DB" && file != "KEYED.PX") testing::WriteFile(dir / file, bytes);
        }
      }
      Table::Open(path, options)->Pack();
      const auto packed = Snapshot(dir.path());
      ASSERT_GT(packed.size(), 6u);
      EXPECT_EQ(VerifyTableFiles(path, vexo::engine::testing::RealOptions()), std::vector<std::string>{});
      {
        auto table = Table::Open(path, Exclusive("pw"));
        RebuildIndexes(*table, vexo::engine::testing::RealOptions());
        table->Close();
      }
      const auto rebuilt = Snapshot(dir.path());
      ASSERT_EQ(rebuilt.size(), packed.size());
      for (const auto& [file, bytes] : rebuilt) {
        EXPECT_TRUE(packed.count(file) && packed.at(file) == bytes) << file << " differs from a full rebuild";
      }
     }
    }
  }
}

TEST(Pack, KeepsOnlyTheBlobsOfTheRecordsLeft) {
  TempDir dir;
  const std::string path = MakeTable(dir.path());
  auto table = Table::Open(path, Exclusive());
  while (table->RecordCount() > 3) table->Delete(table->RecordCount() - 1);
  table->Close();
  const size_t mb_before = ReadFile(dir.path() + "/PACKME.MB").size();
  table = Table::Open(path, Exclusive());
  const std::vector<Record> want = ReadAll(*table);
  table->Pack();
  table->Close();
  // The header block, one shared block for the memos of 60 and 900 bytes,
  // one block for the graphic.
  EXPECT_EQ(ReadFile(dir.path() + "/PACKME.MB").size(), 3 * 4096u);
  EXPECT_LT(ReadFile(dir.path() + "/PACKME.MB").size(), mb_before);
  EXPECT_EQ(ReadAll(*Table::Open(path, vexo::engine::testing::Opening())), want);
  EXPECT_EQ(FileBlocks(path), 1u);
  EXPECT_EQ(VerifyTableFiles(path, vexo::engine::testing::RealOptions()), std::vector<std::string>{});
}

TEST(Pack, PacksTablesWithoutBlobsOrRecords) {
  struct Case {
    const char* name;
    int records;
  } cases[] = {{"empty", 0}, {"some", 200}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.path() + "/PLAIN.DB";
    TableSpec design;
    design.fields = {{"Text", FieldType::Alpha, 30}, {"N", FieldType::Long, 4}};
    auto table = Table::Create(path, design, vexo::engine::testing::Opening());
    for (int i = 0; i < c.records; ++i) table->Append({Value::Bytes("r" + std::to_string(i)), Value::Int(i)});
    table->Flush();
    for (uint32_t n = table->RecordCount(); n-- > 0;) {
      if (n % 2 == 0) table->Delete(n);
    }
    const std::vector<Record> want = ReadAll(*table);
    table->Pack();
    table->Close();
    EXPECT_EQ(ReadAll(*Table::Open(path, vexo::engine::testing::Opening())), want);
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/PLAIN.MB"));
    EXPECT_EQ(VerifyTableFiles(path, vexo::engine::testing::RealOptions()), std::vector<std::string>{});
  }
}

TEST(Pack, NeedsTheExclusiveLock) {
  TempDir dir;
  const std::string path = MakeTable(dir.path());
  const auto before = Snapshot(dir.path());
  try {
    Table::Open(path, vexo::engine::testing::Opening())->Pack();
    FAIL() << "packed a table open for reading";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.status(), Status::ReadOnly);
  }
  EXPECT_EQ(Snapshot(dir.path()), before);
}

TEST(Pack, FailureAtAnyPointLeavesEveryFileAsItWas) {
  TempDir dir;
  const std::string path = MakeTable(dir.path());
  const auto before = Snapshot(dir.path());
  std::vector<Record> want = ReadAll(*Table::Open(path, vexo::engine::testing::Opening()));
  for (int fail_at = 1;; ++fail_at) {
    SCOPED_TRACE("failing call " + std::to_string(fail_at));
    platform::testing::FaultyEnv env(fail_at);
    bool packed = false;
    {
      auto table = Table::Open(path, Exclusive(&env));
      try {
        table->Pack();
        packed = true;
      } catch (const EngineError&) {
      }
    }
    // A failure after the commit point (removing the old files' second
    // names) leaves the pack done.
    if (packed) {
      EXPECT_LT(ReadFile(dir.path() + "/PACKME.MB").size(), before.at("PACKME.MB").size());
      break;
    }
    ASSERT_TRUE(env.failed());
    ASSERT_EQ(Snapshot(dir.path()), before);
    ASSERT_LT(fail_at, 500);
  }
  EXPECT_EQ(ReadAll(*Table::Open(path, vexo::engine::testing::Opening())), want);
  EXPECT_EQ(VerifyTableFiles(path, vexo::engine::testing::RealOptions()), std::vector<std::string>{});
}

// A table read from its file as needed keeps the blob fields of its
// records apart while it is packed: held when the memory budget has room
// for them, else in work files beside the table, which go when the pack
// ends, fails part-way or, left by a process stopped in it, when the table
// is next opened. Either way the pack writes the same files.
TEST(Pack, BlobFieldsGoToWorkFilesWhenTheBudgetIsShortAndWriteTheSame) {
  // Notes every work file made beside the table (named as its sort runs).
  class WorkWatch : public platform::testing::FaultyEnv {
   public:
    using FaultyEnv::FaultyEnv;
    std::unique_ptr<platform::WritableFile> Create(const std::string& path, platform::FileMode mode) override {
      if (path.find(".DB.sort") != std::string::npos) ++work_files;
      return FaultyEnv::Create(path, mode);
    }
    int work_files = 0;
  };
  MemoryBudget roomy(size_t{64} << 20);
  // Less than the 60 records' memo and graphic fields (30 bytes each).
  MemoryBudget short_budget(2048);
  const auto pack = [](const std::string& path, platform::Env* env, MemoryBudget* budget) {
    OpenOptions o = Exclusive(env);
    o.resident_limit = 0;
    o.engine.budget = budget;
    Table::Open(path, o)->Pack();
  };
  TempDir dir;
  const std::string pristine = dir / "pristine", held = dir / "held", spilled = dir / "spilled";
  std::filesystem::create_directories(pristine);
  // No secondary index, whose sort would make work files of its own.
  MakeTable(pristine, "", /*indexed=*/false);
  const auto before = Snapshot(pristine);
  std::filesystem::copy(pristine, held, std::filesystem::copy_options::recursive);
  std::filesystem::copy(pristine, spilled, std::filesystem::copy_options::recursive);
  WorkWatch held_env(INT_MAX);
  pack(held + "/PACKME.DB", &held_env, &roomy);
  WorkWatch spilled_env(INT_MAX);
  pack(spilled + "/PACKME.DB", &spilled_env, &short_budget);
  EXPECT_EQ(held_env.work_files, 0);
  EXPECT_EQ(spilled_env.work_files, 3);  // the fields read, then one for each pass over them
  const auto after = Snapshot(held);
  EXPECT_NE(after, before);
  EXPECT_EQ(Snapshot(spilled), after);
  EXPECT_EQ(short_budget.available(), short_budget.usable());
  EXPECT_EQ(VerifyTableFiles(spilled + "/PACKME.DB", vexo::engine::testing::RealOptions()), std::vector<std::string>{});

#ifndef _WIN32
  // A failure or a stop at any call of the spilled pack: the files as they
  // were (or as packed, past the commit point) once the table is opened
  // again, and no work file left.
  const int calls = spilled_env.calls();
  ASSERT_GT(calls, 10);
  for (int n = 1; n <= calls; ++n) {
    for (const auto mode : {WorkWatch::kFailOnce, WorkWatch::kCrash}) {
      SCOPED_TRACE("call " + std::to_string(n) + (mode == WorkWatch::kCrash ? ", stopped" : ", failed"));
      platform::testing::CopyTree(pristine, spilled);
      const platform::testing::Outcome outcome = platform::testing::RunFaulted([&] {
        WorkWatch env(n, mode);
        try {
          pack(spilled + "/PACKME.DB", &env, &short_budget);
        } catch (const EngineError&) {
          return false;
        }
        return true;
      });
      ASSERT_NE(outcome, platform::testing::Outcome::kOther);
      Table::Open(spilled + "/PACKME.DB", Exclusive())->Close();
      const auto state = Snapshot(spilled);
      if (state != before) {
        ASSERT_EQ(state, after);
      }
    }
  }
#endif
}

TEST(Pack, ToolPacksAndSaysWhatItDid) {
  TempDir dir;
  const std::string path = MakeTable(dir.path(), "pw");
  const auto before = Snapshot(dir.path());
  auto run = [](const std::vector<std::string>& args) {
    return platform::testing::RunProgram(VEXO_TABLE_TOOL, args, /*with_stderr=*/true);
  };
  struct Refused {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* says;
  } refused[] = {
      {"no file", {"pack"}, 2, "Usage: vexo-table pack"},
      {"two files", {"pack", path, path}, 2, "Usage: vexo-table pack"},
      {"unknown option", {"pack", "--fast", path}, 2, "Usage: vexo-table pack"},
      {"wrong password", {"pack", "--password", "nope", path}, 1, "PACKME.DB"},
      {"missing table", {"pack", dir.path() + "/NONE.DB"}, 1, "NONE.DB"},
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.name);
    const auto r = run(c.args);
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
    EXPECT_EQ(Snapshot(dir.path()), before);
  }
  const auto help = run({"pack", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.output.find("Usage: vexo-table pack"), std::string::npos);

  const std::vector<Record> want = ReadAll(*Table::Open(path, Exclusive("pw")));
  const auto r = run({"pack", "--password", "pw", path});
  ASSERT_EQ(r.status, 0) << r.output;
  const std::string mb = dir.path() + "/PACKME.MB";
  for (const std::string& line :
       {path + ": packed", std::string("records: 60"), std::string("blocks: 3 before, 2 after"),
        "memo file: " + std::to_string(before.at("PACKME.MB").size()) + " bytes before, " +
            std::to_string(ReadFile(mb).size()) + " after"}) {
    EXPECT_NE(r.output.find(line), std::string::npos) << line << "\n" << r.output;
  }
  EXPECT_EQ(ReadAll(*Table::Open(path, Exclusive("pw"))), want);
  EXPECT_EQ(VerifyTableFiles(path, vexo::engine::testing::RealOptions()), std::vector<std::string>{});
}

}  // namespace
}  // namespace vexo::engine
