// Tables whose header and block chain disagree on their records: every
// reader and writer refuses them naming the file and what disagrees, and
// `vexo-table repair` recovers every intact block into a sound table.
#include <errno.h>
#ifndef _WIN32
#include <unistd.h>  // _exit
#endif
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <numeric>
#include <set>

#include "engine/format/db_file.h"
#include "engine/format/field_codec.h"
#include "engine/format/text_form.h"
#include "engine/index/index.h"
#include "engine/table/indexing.h"
#include "engine/table/repair.h"
#include "engine/table/restructure.h"
#include "engine/table/table.h"
#include "platform/coding.h"
#include "tests/support/engine_test_util.h"
#include "platform/error.h"
#include "tests/support/child_process.h"
#include "platform/env_wrapper.h"
#include "platform/file_names.h"
#include "tests/support/forwarding_env.h"
#include "tests/support/tables.h"
#include "tests/support/engine_options.h"

namespace vexo::engine {

using platform::DecodeFixed16;
using platform::EncodeFixed16;
using platform::EncodeFixed32;
namespace {

using platform::testing::ProgramResult;
using testing::CopySample;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Standard output and error together, or standard output alone.
ProgramResult RunTool(const std::vector<std::string>& args, bool with_stderr = true) {
  return platform::testing::RunProgram(VEXO_TABLE_TOOL, args, with_stderr);
}

using testing::Snapshot;

// Where block `n` of a .DB image begins.
size_t BlockAt(const std::string& db, size_t n) {
  const DbHeader h = ParseDbHeader(db, "t");
  return h.info.header_size + (n - 1) * h.block_size;
}

// The records of a table in the canonical text form, one a line.
std::string Dump(const std::string& path, const OpenOptions& options = vexo::engine::testing::Opening()) {
  auto table = Table::Open(path, options);
  std::string out;
  for (uint32_t i = 0; i < table->RecordCount(); ++i) {
    out += FormatRecord(table->info().fields, table->ReadRecord(i)) + "\n";
  }
  return out;
}

bool Has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

struct Damage {
  const char* what;
  std::function<void(std::string* db)> apply;
  const char* says;  // how ORDERS.DB's chain disagrees with its header
  uint32_t reached;  // records the chain reaches
};

// ORDERS.DB: 224 records, 28 in each of 8 blocks of 2 KB chained 1 to 8.
const Damage kDamages[] = {
    {"a link cut after block 3", [](std::string* db) { EncodeFixed16(db->data() + BlockAt(*db, 3) + dbb::kNext, 0); },
     "the header counts 224 records but the block chain from block 1 holds 84 (in 3 blocks)", 84},
    {"a first block past the first", [](std::string* db) { EncodeFixed16(db->data() + dbh::kFirstBlock, 2); },
     "the header counts 224 records but the block chain from block 2 holds 196 (in 7 blocks)", 196},
};

std::string DamagedOrders(const TempDir& dir, const Damage& d) {
  const std::string path = CopySample("db/ORDERS.DB", dir.path());
  std::string db = ReadFile(path);
  d.apply(&db);
  WriteFile(path, db);
  return path;
}

TEST(ChainDisagreement, EveryReaderAndWriterRefusesTheTableNamingItAndChangesNothing) {
  for (const Damage& d : kDamages) {
    SCOPED_TRACE(d.what);
    TempDir dir;
    const std::string path = DamagedOrders(dir, d);
    const auto before = Snapshot(dir.path());
    auto refused = [&](const char* call, const std::function<void()>& body) {
      SCOPED_TRACE(call);
      try {
        body();
        ADD_FAILURE() << "not refused";
      } catch (const EngineError& e) {
        EXPECT_EQ(e.status(), Status::Corrupt) << e.what();
        EXPECT_EQ(e.file(), path);
        EXPECT_TRUE(Has(e.what(), d.says)) << e.what();
      }
    };
    refused("open", [&] { Table::Open(path, vexo::engine::testing::Opening()); });
    IndexDef primary;
    primary.primary = primary.unique = true;
    primary.fields = {1};
    refused("add a primary key", [&] { AddIndexToFile(path, primary, vexo::engine::testing::RealOptions()); });
    refused("rebuild the indexes", [&] { RebuildIndexFiles(path, vexo::engine::testing::RealOptions()); });
    refused("read the index definitions", [&] { ReadIndexDefs(path, vexo::engine::testing::RealEnv()); });
    refused("find by key", [&] { FindByPrimaryKey(path, {Value::Double(1001)}, vexo::engine::testing::RealEnv()); });

    // Asked for, the table opens with what the chain holds, and takes no change.
    OpenOptions recover = testing::Exclusive();
    recover.accept_chain_disagreement = true;
    {
      auto table = Table::Open(path, recover);
      EXPECT_EQ(table->RecordCount(), d.reached);
      const Record first = table->ReadRecord(0);
      refused("append", [&] { table->Append(first); });
      refused("update", [&] { table->Update(0, first); });
      refused("delete", [&] { table->Delete(0); });
    }

    const std::vector<std::string> problems = VerifyTableFiles(path, vexo::engine::testing::RealOptions());
    ASSERT_FALSE(problems.empty());
    EXPECT_TRUE(Has(problems.front(), path) && Has(problems.front(), d.says)) << problems.front();

    // The tool: nothing on standard output, the cause on standard error, exit 1.
    const std::vector<std::vector<std::string>> commands = {
        {"dump", path}, {"info", path}, {"add-index", path, "--primary", "--fields", "Order No"}, {"verify", path}};
    for (const auto& args : commands) {
      SCOPED_TRACE(args.front());
      const ProgramResult out = RunTool(args, false);
      EXPECT_EQ(out.status, 1);
      const ProgramResult all = RunTool(args);
      EXPECT_EQ(all.status, 1);
      EXPECT_TRUE(Has(all.output, path) && Has(all.output, d.says)) << all.output;
      if (args.front() != "verify") {
        EXPECT_EQ(out.output, "");
      }
    }
    EXPECT_EQ(Snapshot(dir.path()), before);
  }
}

// Faults a table opens with, which other readers trip on and a change
// would build on. CUSTOMER.DB: 20 records in 4 blocks of 2 KB chained 1 to
// 4, memos in CUSTOMER.MB up to its 64 KB, a secondary index.
struct OpenFault {
  const char* what;
  std::function<void(const TempDir& dir, std::string* db)> apply;
  const char* file;  // the file at fault
  const char* says;
};

const OpenFault kOpenFaults[] = {
    {"the header's count of blocks in the file set to 1",
     [](const TempDir&, std::string* db) { EncodeFixed16(db->data() + dbh::kFileBlocks, 1); }, "CUSTOMER.DB",
     "the header counts 1 block in the file, the file holds 4"},
    {"the header's count of blocks in use one less",
     [](const TempDir&, std::string* db) { EncodeFixed16(db->data() + dbh::kBlocksInUse, 3); }, "CUSTOMER.DB",
     "the header counts 3 blocks in use, the chain holds 4"},
    {"the header's last block of the chain wrong",
     [](const TempDir&, std::string* db) { EncodeFixed16(db->data() + dbh::kLastBlock, 2); }, "CUSTOMER.DB",
     "the header names block 2 as the last of the chain, which ends at block 4"},
    {"a wrong back-link",
     [](const TempDir&, std::string* db) { EncodeFixed16(db->data() + BlockAt(*db, 3) + dbb::kPrevious, 1); },
     "CUSTOMER.DB", "block 3 links back to block 1 instead of block 2"},
    {"the memo file cut to 10 KB",
     [](const TempDir& dir, std::string*) { std::filesystem::resize_file(dir / "CUSTOMER.MB", 10 * 1024); },
     "CUSTOMER.MB", "record 4, field \"Comments\": "},
    {"the memo file's header overwritten",
     [](const TempDir& dir, std::string*) {
       std::string mb = ReadFile(dir / "CUSTOMER.MB");
       mb.replace(0, 16, "GARBAGE GARBAGE!");
       WriteFile(dir / "CUSTOMER.MB", mb);
     },
     "CUSTOMER.MB", "its header block has type 71, not 0"},
};

// The table opens and reads, but every change, through the engine or the
// tool, is refused naming the file and the fault, before any file changes;
// a table too large to hold finds its memo pointers as its indexes are built.
TEST(OpenFault, EveryChangeIsRefusedNamingTheFileAndTheFaultAndNothingChanges) {
  for (const OpenFault& f : kOpenFaults) {
    SCOPED_TRACE(f.what);
    TempDir dir;
    const std::string path = CopySample("db/CUSTOMER.DB", dir.path());
    std::string db = ReadFile(path);
    f.apply(dir, &db);
    WriteFile(path, db);
    const auto before = Snapshot(dir.path());
    auto refused = [&](const char* call, const std::function<void()>& body) {
      SCOPED_TRACE(call);
      try {
        body();
        ADD_FAILURE() << "not refused";
      } catch (const EngineError& e) {
        EXPECT_EQ(e.status(), Status::Corrupt) << e.what();
        EXPECT_EQ(e.file(), dir / f.file) << e.what();
        EXPECT_TRUE(Has(e.what(), f.says)) << e.what();
      }
    };
    IndexDef by_name;
    by_name.fields = {3};
    for (const bool held : {true, false}) {
      SCOPED_TRACE(held ? "held" : "read from its file");
      OpenOptions options = testing::Exclusive();
      if (!held) options.resident_limit = 0;
      auto table = Table::Open(path, options);
      EXPECT_EQ(table->RecordCount(), 20u);
      refused("replace the indexes", [&] {
        ReplaceIndexes(*table, ReadIndexDefs(path, vexo::engine::testing::RealEnv()), true,
                       vexo::engine::testing::RealOptions());
      });
      refused("add an index", [&] { AddIndex(*table, by_name, vexo::engine::testing::RealOptions()); });
      refused("pack", [&] { table->Pack(); });
      refused("restructure", [&] { RestructureTable(*table, {}, vexo::engine::testing::RealOptions()); });
      if (held) {
        const Record first = table->ReadRecord(0);
        refused("update", [&] { table->Update(0, first); });
        refused("delete", [&] { table->Delete(0); });
      }
      table.reset();
      EXPECT_EQ(Snapshot(dir.path()), before);
    }
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"pack", path}, {"add-index", path, "--fields", "LastName"}}) {
      SCOPED_TRACE(args.front());
      const ProgramResult r = RunTool(args);
      EXPECT_EQ(r.status, 1) << r.output;
      EXPECT_TRUE(Has(r.output, dir / f.file) && Has(r.output, f.says)) << r.output;
    }
    EXPECT_EQ(Snapshot(dir.path()), before);
  }
}

// Takes block `k` out of the chain (its neighbours linked to each other)
// and its records out of the header's count, so that the count agrees with
// the shorter chain.
void SkipBlock(std::string* db, size_t k) {
  const DbHeader h = ParseDbHeader(*db, "t");
  const char* block = db->data() + BlockAt(*db, k);
  const uint16_t next = DecodeFixed16(block + dbb::kNext), prev = DecodeFixed16(block + dbb::kPrevious);
  const uint32_t count = static_cast<int16_t>(DecodeFixed16(block + dbb::kLastRecord)) / h.info.record_size + 1;
  if (prev) EncodeFixed16(db->data() + BlockAt(*db, prev) + dbb::kNext, next);
  if (next) EncodeFixed16(db->data() + BlockAt(*db, next) + dbb::kPrevious, prev);
  if (!next) EncodeFixed16(db->data() + dbh::kLastBlock, prev);
  EncodeFixed32(db->data() + dbh::kRecordCount, h.info.record_count - count);
}

struct Skipped {
  const char* what;
  const char* sample;
  std::function<void(std::string* db)> apply;
  const char* says;
};

// ORDERS.DB: 224 records, 28 in each of 8 blocks chained 1 to 8; ZIPCODES.DB:
// 43,185 records in 686 blocks of 2 KB.
const Skipped kSkipped[] = {
    {"a block skipped in the middle", "db/ORDERS.DB", [](std::string* db) { SkipBlock(db, 4); },
     "block 4 holds 28 records that the block chain from block 1 does not reach (the header counts 8 blocks in "
     "use, the chain holds 7)"},
    {"the last block cut off", "db/ORDERS.DB", [](std::string* db) { SkipBlock(db, 8); },
     "block 8 holds 28 records that the block chain from block 1 does not reach (the header counts 8 blocks in "
     "use, the chain holds 7)"},
    {"the last block cut off, every count of the header made to agree", "db/ORDERS.DB",
     [](std::string* db) {
       SkipBlock(db, 8);
       EncodeFixed16(db->data() + dbh::kBlocksInUse, 7);
       EncodeFixed16(db->data() + dbh::kFileBlocks, 7);
     },
     "block 8 holds 28 records that the block chain from block 1 does not reach (the file holds it behind the 7 "
     "blocks the header counts)"},
    {"63 of 43,185 records", "areas/ZIPCODES.DB", [](std::string* db) { SkipBlock(db, 100); },
     "block 100 holds 63 records that the block chain from block 1 does not reach (the header counts 686 blocks "
     "in use, the chain holds 685)"},
};

TEST(MissedBlock, EveryRewriteRefusesTheTableAndRepairBringsBackEveryRecord) {
  for (const Skipped& s : kSkipped) {
    SCOPED_TRACE(s.what);
    TempDir dir;
    const std::string path = CopySample(s.sample, dir.path());
    const std::string want = Dump(path);
    const uint32_t records = Table::Open(path, vexo::engine::testing::Opening())->RecordCount();
    std::string db = ReadFile(path);
    s.apply(&db);
    WriteFile(path, db);
    const auto before = Snapshot(dir.path());

    for (const bool held : {true, false}) {
      SCOPED_TRACE(held ? "held" : "read from the file as needed");
      OpenOptions options = testing::Exclusive();
      if (!held) options.resident_limit = 0;
      try {
        Table::Open(path, options);
        ADD_FAILURE() << "opened";
      } catch (const EngineError& e) {
        EXPECT_EQ(e.status(), Status::Corrupt);
        EXPECT_EQ(e.file(), path);
        EXPECT_TRUE(Has(e.what(), s.says) && Has(e.what(), "vexo-table repair")) << e.what();
      }
    }
    IndexDef secondary;
    secondary.fields = {2};
    EXPECT_THROW(AddIndexToFile(path, secondary, vexo::engine::testing::RealOptions()), EngineError);
    const std::vector<std::string> problems = VerifyTableFiles(path, vexo::engine::testing::RealOptions());
    ASSERT_FALSE(problems.empty());
    EXPECT_TRUE(Has(problems.front(), path) && Has(problems.front(), s.says)) << problems.front();

    const std::vector<std::vector<std::string>> commands = {{"pack", path},
                                                            {"restructure", path, "--add", "Added:A:5"},
                                                            {"add-index", path, "--fields", "State"},
                                                            {"verify", path}};
    for (const auto& args : commands) {
      SCOPED_TRACE(args.front());
      const ProgramResult r = RunTool(args);
      EXPECT_EQ(r.status, 1) << r.output;
      EXPECT_TRUE(Has(r.output, path) && Has(r.output, s.says)) << r.output;
    }
    EXPECT_EQ(Snapshot(dir.path()), before);

    const ProgramResult r = RunTool({"repair", path});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(Has(r.output, path + ": " + s.says)) << r.output;
    EXPECT_TRUE(Has(r.output, "recovered: " + std::to_string(records) + " records")) << r.output;
    EXPECT_TRUE(Has(r.output, "lost records: none")) << r.output;
    EXPECT_EQ(Dump(path), want);
    const ProgramResult v = RunTool({"verify", path});
    EXPECT_EQ(v.status, 0) << v.output;
  }
}

// Blocks the chain leaves out while the header counts only the chain's as in
// use are free, whatever they hold: such a table reads, verifies and packs.
TEST(MissedBlock, FreeBlocksAreNotMissed) {
  struct Free {
    const char* what;
    std::function<void(std::string* db)> apply;
  };
  const Free cases[] = {
      {"an emptied block", [](std::string* db) {
         SkipBlock(db, 8);
         EncodeFixed16(db->data() + dbh::kBlocksInUse, 7);
         EncodeFixed16(db->data() + BlockAt(*db, 8) + dbb::kLastRecord, static_cast<uint16_t>(-71));
       }},
      {"a block of zeros", [](std::string* db) {
         SkipBlock(db, 4);
         EncodeFixed16(db->data() + dbh::kBlocksInUse, 7);
         std::fill_n(db->data() + BlockAt(*db, 4), 2048, '\0');
       }},
      {"a block that still holds the records it had", [](std::string* db) {
         SkipBlock(db, 8);
         EncodeFixed16(db->data() + dbh::kBlocksInUse, 7);
       }},
  };
  for (const Free& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = CopySample("db/ORDERS.DB", dir.path());
    std::string db = ReadFile(path);
    c.apply(&db);
    WriteFile(path, db);
    // The .PX still indexes the blocks as they were until the pack.
    for (const std::string& problem : VerifyTableFiles(path, vexo::engine::testing::RealOptions()))
      EXPECT_FALSE(Has(problem, path)) << problem;
    {
      auto table = Table::Open(path, testing::Exclusive());
      EXPECT_EQ(table->RecordCount(), 196u);
      table->Pack();
    }
    EXPECT_EQ(ParseDbHeader(ReadFile(path), path).file_blocks, 7u);
    EXPECT_EQ(Table::Open(path, vexo::engine::testing::Opening())->RecordCount(), 196u);
    EXPECT_EQ(VerifyTableFiles(path, vexo::engine::testing::RealOptions()), std::vector<std::string>{});
  }
}

// What a sample looks like after a link in its chain is cut after block `k`.
struct Cut {
  const char* sample;
  size_t after_block;
  std::vector<std::string> index_files;  // beside the repaired table
  bool keyed;
};

TEST(Repair, RecoversEveryRecordOfTheIntactBlocksIntoASoundTable) {
  const Cut cuts[] = {
      {"db/ORDERS.DB", 3, {"ORDERS.PX"}, true},
      {"db/CUSTOMER.DB", 2, {"CUSTOMER.PX", "CUSTOMER.X06", "CUSTOMER.Y06"}, true},  // memos, a secondary index
      {"db/CONTACTS.DB", 1, {}, false},                                              // unkeyed
      {"geog/County.DB", 5, {"County.PX"}, true},                                    // 16 KB blocks
  };
  for (const Cut& c : cuts) {
    SCOPED_TRACE(c.sample);
    TempDir dir;
    const std::string path = CopySample(c.sample, dir.path());
    const std::string want = Dump(path);
    const uint32_t records = Table::Open(path, vexo::engine::testing::Opening())->RecordCount();
    std::string db = ReadFile(path);
    EncodeFixed16(db.data() + BlockAt(db, c.after_block) + dbb::kNext, 0);
    WriteFile(path, db);
    const auto before = Snapshot(dir.path());

    const ProgramResult r = RunTool({"repair", path});
    ASSERT_EQ(r.status, 0) << r.output;
    const std::string name = std::filesystem::path(path).filename().string();
    const std::string kept = std::filesystem::path(path).stem().string() + ".damaged.DB";
    for (const std::string& line :
         {path + ": the header counts " + std::to_string(records) + " records but the block chain",
          "recovered: " + std::to_string(records) + " records", std::string("lost blocks: none\n"),
          std::string("lost records: none"), "damaged file kept as: " + (dir / kept)}) {
      EXPECT_TRUE(Has(r.output, line)) << line << "\n" << r.output;
    }
    EXPECT_EQ(Has(r.output, "key: kept, records in key order"), c.keyed) << r.output;

    // Every record back, in the order they were (key order, or file order
    // that the chain followed); the damaged file and the memos as they were.
    EXPECT_EQ(Dump(path), want);
    const auto after = Snapshot(dir.path());
    EXPECT_EQ(after.at(kept), before.at(name));
    for (const auto& [file, bytes] : before) {
      if (file != name && !Has(file, ".PX") && !Has(file, ".X") && !Has(file, ".Y")) {
        EXPECT_EQ(after.at(file), bytes) << file;
      }
    }
    for (const std::string& f : c.index_files) EXPECT_TRUE(after.count(f)) << f;
    EXPECT_EQ(Table::Open(path, vexo::engine::testing::Opening())->info().file_type, c.keyed ? 0 : 2);
    const ProgramResult v = RunTool({"verify", path});
    EXPECT_EQ(v.status, 0) << v.output;
    EXPECT_TRUE(Has(v.output, "sound (" + std::to_string(records) + " records")) << v.output;
  }
}

TEST(Repair, ReportsTheBlocksAndRecordsItLost) {
  TempDir dir;
  const std::string path = CopySample("db/ORDERS.DB", dir.path());
  const std::string want = Dump(path);
  std::string db = ReadFile(path);
  EncodeFixed16(db.data() + BlockAt(db, 3) + dbb::kNext, 0);  // the chain ends at block 3
  EncodeFixed16(db.data() + BlockAt(db, 6) + dbb::kLastRecord, 71 * 100);  // block 6 claims more records than fit
  EncodeFixed16(db.data() + BlockAt(db, 7) + dbb::kLastRecord, 71 * 3 + 5);  // block 7's size is no whole number of records
  WriteFile(path, db);

  const ProgramResult r = RunTool({"repair", path});
  ASSERT_EQ(r.status, 0) << r.output;
  for (const char* line : {"recovered: 168 records from 6 blocks (1-5, 8)",
                           "the chain did not reach blocks: 4, 5, 8", "lost blocks: 2",
                           "block 6: it claims 101 records where at most 28 fit",
                           "block 7: its size field (218) is not a whole number of 71-byte records",
                           "lost records: 56 (the header counted 224)"}) {
    EXPECT_TRUE(Has(r.output, line)) << line << "\n" << r.output;
  }
  // Every record of the intact blocks: all but the 28 of block 6 and 7 each.
  std::vector<std::string> lines;
  for (size_t at = 0, next; at < want.size(); at = next + 1) {
    next = want.find('\n', at);
    lines.push_back(want.substr(at, next - at + 1));
  }
  std::string kept;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i / 28 != 5 && i / 28 != 6) kept += lines[i];
  }
  EXPECT_EQ(Dump(path), kept);
  EXPECT_EQ(VerifyTableFiles(path, vexo::engine::testing::RealOptions()), std::vector<std::string>{});
}

// Where each record of a sound table lies: its chain block, by record in
// chain (table) order.
struct Placed {
  std::vector<uint16_t> chain;
  std::vector<size_t> first;  // the first record of each chain block
  std::vector<uint16_t> counts;
  size_t rs = 0, bs = 0;
  std::vector<size_t> RecordsOf(size_t k) const {
    std::vector<size_t> out(counts[k]);
    std::iota(out.begin(), out.end(), first[k]);
    return out;
  }
};

Placed PlaceRecords(const std::string& db) {
  const DbHeader h = ParseDbHeader(db, "t");
  const DbBlocks b = ReadDbBlocks(db, h, h.key, "t");
  Placed p{b.chain, {}, b.counts, h.info.record_size, h.block_size};
  for (size_t k = 0, at = 0; k < b.chain.size(); at += b.counts[k++]) p.first.push_back(at);
  return p;
}

// One kind of damage: what it does to the file, the records (by their
// place in the sound table) the damage leaves whole, each as often as the
// damaged file holds it, and what verify says of it.
struct DamageKind {
  const char* what;
  bool keyed_only;
  std::function<std::vector<size_t>(std::string* db, const Placed& p)> apply;
  const char* says;
};

std::vector<size_t> All(const Placed& p) {
  std::vector<size_t> out;
  for (size_t k = 0; k < p.chain.size(); ++k) {
    for (size_t r : p.RecordsOf(k)) out.push_back(r);
  }
  return out;
}

std::vector<size_t> Without(const Placed& p, size_t k) {
  std::vector<size_t> out;
  for (size_t r : All(p)) {
    if (r < p.first[k] || r >= p.first[k] + p.counts[k]) out.push_back(r);
  }
  return out;
}

const DamageKind kDamageKinds[] = {
    {"a wrong back-link", false,
     [](std::string* db, const Placed& p) {
       EncodeFixed16(db->data() + BlockAt(*db, p.chain[1]) + dbb::kPrevious, p.chain.back());
       return All(p);
     },
     "links back to block"},
    {"the header's count of blocks in the file set to 1", false,
     [](std::string* db, const Placed& p) {
       EncodeFixed16(db->data() + dbh::kFileBlocks, 1);
       return All(p);
     },
     "the header counts 1 block in the file, the file holds"},
    {"a record more in the header's count", false,
     [](std::string* db, const Placed& p) {
       EncodeFixed32(db->data() + dbh::kRecordCount, static_cast<uint32_t>(All(p).size() + 1));
       return All(p);
     },
     "records but the block chain from block 1 holds"},
    {"a block in the chain never written", false,
     [](std::string* db, const Placed& p) {
       std::fill_n(db->data() + BlockAt(*db, p.chain[1]), p.bs, '\0');
       return Without(p, 1);
     },
     "records but the block chain from block 1 holds"},
    {"the second half of a block zeroed by a torn write", true,
     [](std::string* db, const Placed& p) {
       // From the first record that begins past the half: those before it stay whole.
       const size_t whole = (p.bs / 2 - kBlockHeader + p.rs - 1) / p.rs;
       const size_t at = BlockAt(*db, p.chain[1]) + kBlockHeader + whole * p.rs;
       std::fill(db->begin() + at, db->begin() + BlockAt(*db, p.chain[1]) + p.bs, '\0');
       std::vector<size_t> out = Without(p, 1);
       for (size_t r = 0; r < whole && r < p.counts[1]; ++r) out.push_back(p.first[1] + r);
       return out;
     },
     "is out of key order"},
    {"a block's records written again over the next block", true,
     [](std::string* db, const Placed& p) {
       const size_t from = BlockAt(*db, p.chain[0]), to = BlockAt(*db, p.chain[1]);
       std::copy_n(db->begin() + from + kBlockHeader, p.bs - kBlockHeader, db->begin() + to + kBlockHeader);
       std::copy_n(db->begin() + from + dbb::kLastRecord, 2, db->begin() + to + dbb::kLastRecord);
       std::vector<size_t> out = Without(p, 1);
       for (size_t r : p.RecordsOf(0)) out.push_back(r);
       return out;
     },
     "is out of key order"},
};

struct RepairSample {
  const char* sample;
  bool keyed;
  const char* other_px;  // another table's .PX, of a key of another shape
};

const RepairSample kRepairSamples[] = {
    {"db/ORDERS.DB", true, "db/CUSTOMER.PX"},
    {"db/CUSTOMER.DB", true, "db/ORDERS.PX"},  // memos, a secondary index
    {"db/CONTACTS.DB", false, nullptr},        // unkeyed
    {"geog/County.DB", true, "db/ORDERS.PX"},  // 16 KB blocks
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  for (size_t at = 0, next; at < text.size(); at = next + 1) {
    next = text.find('\n', at);
    out.push_back(text.substr(at, next - at));
  }
  return out;
}

// Verify names the damage; repair mends it, keeping every record the damage
// left whole (those that repeat a key in the key-violation table, those
// holding a value no reader takes in the problems table) and none it did
// not; verify is sound afterwards, with every index file in place.
void CheckRepair(const TempDir& dir, const std::string& path, const std::vector<std::string>& whole,
                 const std::string& says, bool keyed, const std::vector<std::string>& index_files) {
  const ProgramResult v = RunTool({"verify", path});
  EXPECT_EQ(v.status, 1) << v.output;
  EXPECT_TRUE(Has(v.output, says)) << v.output;

  const ProgramResult r = RunTool({"repair", path});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_FALSE(Has(r.output, "nothing to repair")) << r.output;
  EXPECT_TRUE(Has(r.output, "found: ")) << r.output;
  std::vector<std::string> got = Lines(Dump(path));
  const std::string stem = std::filesystem::path(path).stem().string();
  const std::string keyviol = dir / (stem + ".keyviol.DB");
  if (std::filesystem::exists(keyviol)) {
    EXPECT_TRUE(keyed);
    EXPECT_TRUE(Has(r.output, "set apart in " + keyviol)) << r.output;
    EXPECT_EQ(Table::Open(keyviol, vexo::engine::testing::Opening())->info().key_field_count, 0);
    for (const std::string& line : Lines(Dump(keyviol))) got.push_back(line);
  }
  const std::string problems = dir / (stem + ".problems.DB");
  if (std::filesystem::exists(problems)) {
    EXPECT_TRUE(Has(r.output, "set apart in " + problems)) << r.output;
    for (const std::string& line : Lines(Dump(problems))) got.push_back(line);
  }
  std::vector<std::string> want = whole;
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want) << r.output;
  auto table = Table::Open(path, vexo::engine::testing::Opening());
  EXPECT_EQ(table->info().key_field_count > 0, keyed);
  const ProgramResult after = RunTool({"verify", path});
  EXPECT_EQ(after.status, 0) << after.output << r.output;
  EXPECT_TRUE(std::filesystem::exists(dir / (stem + ".damaged.DB")));
  for (const std::string& f : index_files) {
    EXPECT_TRUE(std::filesystem::exists(dir / f)) << f;
    const std::filesystem::path p(f);
    EXPECT_TRUE(std::filesystem::exists(dir / (p.stem().string() + ".damaged" + p.extension().string()))) << f;
  }
}

std::vector<std::string> IndexFileNames(const TempDir& dir) {
  std::vector<std::string> out;
  for (const auto& [name, bytes] : Snapshot(dir.path())) {
    const std::string ext = std::filesystem::path(name).extension().string();
    if (ext == ".PX" || ext.rfind(".X", 0) == 0 || ext.rfind(".Y", 0) == 0) out.push_back(name);
  }
  return out;
}

TEST(Repair, EveryDamageVerifyNamesRepairMendsKeepingEveryWholeRecord) {
  for (const RepairSample& sample : kRepairSamples) {
    for (const DamageKind& d : kDamageKinds) {
      if (d.keyed_only && !sample.keyed) continue;
      SCOPED_TRACE(std::string(sample.sample) + ": " + d.what);
      TempDir dir;
      const std::string path = CopySample(sample.sample, dir.path());
      const std::vector<std::string> lines = Lines(Dump(path));
      const std::vector<std::string> index_files = IndexFileNames(dir);
      std::string db = ReadFile(path);
      const Placed placed = PlaceRecords(db);
      std::vector<std::string> whole;
      for (size_t r : d.apply(&db, placed)) whole.push_back(lines[r]);
      WriteFile(path, db);
      CheckRepair(dir, path, whole, d.says, sample.keyed, index_files);
    }
    if (sample.other_px) {
      SCOPED_TRACE(std::string(sample.sample) + ": another table's .PX under its name");
      TempDir dir;
      const std::string path = CopySample(sample.sample, dir.path());
      const std::vector<std::string> lines = Lines(Dump(path));
      const std::vector<std::string> index_files = IndexFileNames(dir);
      const std::string px = dir / (std::filesystem::path(path).stem().string() + ".PX");
      WriteFile(px, ReadFile(std::string(testing::kSamples) + "/" + sample.other_px));
      CheckRepair(dir, path, lines, "its key fields are not the table's key fields", true, index_files);
    }
  }
}

// A last block the file holds less than half of: the file lost its end, or
// the header's block size is wrong (a 4 KB table said to have 32 KB blocks).
TEST(Verify, NamesALastBlockCutShort) {
  TempDir dir;
  const std::string path = CopySample("encrypt/encrypted.db", dir.path());
  std::string db = ReadFile(path);
  db[5] = 32;
  WriteFile(path, db);
  const std::vector<std::string> problems = VerifyTableFiles(path, vexo::engine::testing::RealOptions());
  ASSERT_FALSE(problems.empty());
  EXPECT_TRUE(Has(problems.front(), path + ": block 1 is cut short by the end of the file (it holds 2048 of its 32768 bytes)"))
      << problems.front();
  // ZIPCODES.DB ends at half its last block, as Paradox left it.
  EXPECT_EQ(VerifyTableFiles(CopySample("areas/ZIPCODES.DB", dir.path()), vexo::engine::testing::RealOptions()), std::vector<std::string>{});
}

// A keyed table of 60 records in 1 KB blocks (22 a block) with a field of
// each type whose stored forms are not all values: "Id" (the key), "Day",
// "At", "Stamp", "Paid", "Amount" (BCD, 2 decimals), "Price", "Name".
std::string ValuesTable(const TempDir& dir) {
  TableSpec design;
  design.fields = {{"Id", FieldType::Long, 4},       {"Day", FieldType::Date, 4},
                 {"At", FieldType::Time, 4},       {"Stamp", FieldType::Timestamp, 8},
                 {"Paid", FieldType::Logical, 1},  {"Amount", FieldType::Bcd, 2},
                 {"Price", FieldType::Number, 8},  {"Name", FieldType::Alpha, 10}};
  design.key_field_count = 1;
  design.block_size_kb = 1;
  const std::string path = dir / "VALUES.DB";
  auto table = Table::Create(path, design, vexo::engine::testing::Opening());
  for (int i = 1; i <= 60; ++i) {
    table->Append({Value::Int(i), Value::DateDays(DaysFromCivil(1990 + i % 30, 1 + i % 12, 1 + i % 28)),
                   Value::TimeMs(i * 1000003LL), Value::TimestampMs(63'000'000'000'000.0 + i * 1000.0),
                   Value::Bool(i % 2 == 0), Value::Bcd(std::to_string(i) + ".25"), Value::Double(i * 1.5),
                   Value::Bytes("n" + std::to_string(i))});
  }
  table->Close();
  return path;
}

// A value planted in a stored record that no reader can take sends the
// record to the problems table, never into the repaired table (even when a
// sound record shares its key), the report naming each value; the table,
// the key-violation table and the problems table together hold every record
// the file held, and the table verifies sound.
TEST(Repair, SetsApartRecordsHoldingAValueNoReaderTakes) {
  TempDir dir;
  const std::string path = ValuesTable(dir);
  std::string db = ReadFile(path);
  const Placed placed = PlaceRecords(db);
  const DbHeader h = ParseDbHeader(db, path);
  // The stored bytes of field `field` (from 0) of record `r` (from 0, in table order).
  const auto at = [&](size_t r, size_t field) {
    size_t k = 0;
    while (r >= placed.first[k] + placed.counts[k]) ++k;
    size_t offset = 0;
    for (size_t i = 0; i < field; ++i) offset += RecordBytes(h.info.fields[i]);
    return db.data() + BlockAt(db, placed.chain[k]) + kBlockHeader + (r - placed.first[k]) * placed.rs + offset;
  };
  struct Plant {
    size_t record;  // from 0
    size_t field;
    std::string bytes;
    const char* says;
  };
  const Plant plants[] = {
      {4, 2, std::string("\x85\x5d\x4a\x80", 4), "the time (90000000 ms after midnight) lies outside a day"},
      {16, 4, "\x42", "the logical byte 0x42 is neither false (0x80) nor true (0x81)"},
      {29, 5, std::string("\xc2\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x3f\x02\x50", 17),
       "digit 28 of 32 is no decimal digit (nibble 15)"},
      {40, 1, "\xff\xff\xff\xff", "the date lies outside the years 9999 BC to 9999 AD"},
      {49, 6, "\xff\xf8\x00\x00\x00\x00\x00\x01", "the number is not a number (NaN)"},
      {55, 3, std::string("\x00\x07\xff\xff\xff\xff\xff\xff", 8), "the timestamp is not a number (NaN)"},
  };
  for (const Plant& p : plants) std::memcpy(at(p.record, p.field), p.bytes.data(), p.bytes.size());
  // Record 21 repeats the key of record 20, and record 57, a problem too,
  // that of record 56: only the first goes to the key-violation table.
  std::memcpy(at(20, 0), at(19, 0), 4);
  std::memcpy(at(56, 0), at(55, 0), 4);
  std::memcpy(at(56, 4), "\x01", 1);
  WriteFile(path, db);
  const std::vector<std::string> held = Lines(Dump(path));

  const ProgramResult v = RunTool({"verify", path});
  EXPECT_EQ(v.status, 1) << v.output;
  for (const Plant& p : plants) EXPECT_TRUE(Has(v.output, p.says)) << p.says << "\n" << v.output;

  const ProgramResult r = RunTool({"repair", path});
  ASSERT_EQ(r.status, 0) << r.output;
  const std::string problems = dir / "VALUES.problems.DB", keyviol = dir / "VALUES.keyviol.DB";
  for (const std::string& line :
       {"repaired table: " + path + " (52 records)",
        "key violations: 1 record that repeats a key, set apart in " + keyviol,
        "problems: 7 records holding a value no reader can take, set apart in " + problems,
        std::string("field \"Paid\": the logical byte 0x01 is neither false (0x80) nor true (0x81)")}) {
    EXPECT_TRUE(Has(r.output, line)) << line << "\n" << r.output;
  }
  for (const Plant& p : plants) {
    size_t k = 0;
    while (p.record >= placed.first[k] + placed.counts[k]) ++k;
    const std::string named = "  block " + std::to_string(placed.chain[k]) + ", record " +
                              std::to_string(p.record - placed.first[k] + 1) + ", field \"" +
                              h.info.fields[p.field].name + "\": " + p.says;
    EXPECT_TRUE(Has(r.output, named)) << named << "\n" << r.output;
  }

  std::vector<std::string> got = Lines(Dump(path));
  const std::vector<std::string> in_problems = Lines(Dump(problems));
  EXPECT_EQ(in_problems.size(), 7u);
  EXPECT_EQ(Lines(Dump(keyviol)).size(), 1u);
  for (const std::string& t : {problems, keyviol}) {
    EXPECT_EQ(Table::Open(t, vexo::engine::testing::Opening())->info().file_type, 2) << t;
    for (const std::string& line : Lines(Dump(t))) got.push_back(line);
  }
  std::vector<std::string> want = held;
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want) << r.output;
  for (const std::string& line : in_problems) EXPECT_FALSE(Has(Dump(path), line + "\n")) << line;
  const ProgramResult after = RunTool({"verify", path});
  EXPECT_EQ(after.status, 0) << after.output << r.output;
  EXPECT_TRUE(std::filesystem::exists(dir / "VALUES.PX"));

  // A second repair of the same damage takes the next free names.
  WriteFile(path, db);
  const RepairReport again = RepairTable(path, vexo::engine::testing::Repairing());
  EXPECT_EQ(again.problem_table, dir / "VALUES.problems2.DB");
  EXPECT_EQ(again.key_violation_table, dir / "VALUES.keyviol2.DB");
  EXPECT_EQ(Lines(Dump(problems)), in_problems);
}

// A finished repair keeps the memo it leaves as it was under a second name
// of the same file; opening the table afterwards keeps every copy it kept.
TEST(Repair, TheCopiesAFinishedRepairKeptStayWhenTheTableIsOpened) {
  TempDir dir;
  const std::string path = CopySample("db/CUSTOMER.DB", dir.path());
  std::string db = ReadFile(path);
  EncodeFixed16(db.data() + dbh::kFileBlocks, 1);
  WriteFile(path, db);
  const ProgramResult r = RunTool({"repair", path});
  ASSERT_EQ(r.status, 0) << r.output;
  const auto kept = Snapshot(dir.path());
  ASSERT_EQ(kept.count("CUSTOMER.damaged.MB"), 1u) << r.output;
  Table::Open(path, vexo::engine::testing::Opening())->Close();
  EXPECT_EQ(Snapshot(dir.path()), kept);
}

// The memo of each record of CUSTOMER.DB ("Comments", 100 bytes of it in the
// record), and where its pointer leads in the .MB (0: nowhere).
struct Memo {
  std::string text;
  uint32_t at = 0;
};

std::vector<Memo> CustomerMemos(const std::string& path) {
  auto table = Table::Open(path, vexo::engine::testing::Opening());
  const std::string db = ReadFile(path);
  const DbHeader h = ParseDbHeader(db, path);
  const DbBlocks b = ReadDbBlocks(db, h, 0, path);
  const FieldDef& f = h.info.fields[8];
  size_t offset = 0;
  for (size_t i = 0; i < 8; ++i) offset += RecordBytes(h.info.fields[i]);
  std::vector<Memo> out;
  for (uint32_t r = 0; r < table->RecordCount(); ++r) {
    const Value v = table->ReadRecord(r)[8];
    out.push_back({v.is_null() ? std::string() : v.s, ReadBlobRef(f, b.records.data() + r * h.info.record_size + offset).block_offset});
  }
  return out;
}

// A memo the .MB no longer gives (a pointer past its end, a block that is
// not the memo's, a header that cannot be read): the record stays with the
// memo's first bytes that it holds itself, the report names the record, its
// key and the field, and verify is sound afterwards. A missing .MB is beyond
// repair: named, every record kept as it was.
TEST(Repair, KeepsWhatTheRecordHoldsOfAMemoItCannotRead) {
  struct MemoDamage {
    const char* what;
    // Damages the .MB; says which memos (by where they lie) it takes.
    std::function<std::function<bool(uint32_t at)>(const std::string& mb, const std::vector<Memo>& memos)> apply;
    bool fresh;  // an empty .MB written in its place
  };
  const MemoDamage damages[] = {
      {"the .MB cut to 10 KB",
       [](const std::string& mb, const std::vector<Memo>&) -> std::function<bool(uint32_t)> {
         std::filesystem::resize_file(mb, 10 * 1024);
         return [](uint32_t at) { return at >= 8 * 1024; };
       },
       false},
      {"a memo block's type overwritten",
       [](const std::string& mb, const std::vector<Memo>& memos) -> std::function<bool(uint32_t)> {
         uint32_t at = 0;
         for (const Memo& m : memos) at = std::max(at, m.at);
         std::string bytes = ReadFile(mb);
         bytes[at] = 7;
         WriteFile(mb, bytes);
         return [at](uint32_t a) { return a == at; };
       },
       false},
      {"the .MB's header overwritten",
       [](const std::string& mb, const std::vector<Memo>&) -> std::function<bool(uint32_t)> {
         std::string bytes = ReadFile(mb);
         bytes[0] = 9;
         WriteFile(mb, bytes);
         return [](uint32_t at) { return at != 0; };
       },
       true},
  };
  for (const MemoDamage& d : damages) {
    SCOPED_TRACE(d.what);
    TempDir dir;
    const std::string path = CopySample("db/CUSTOMER.DB", dir.path());
    const std::vector<Memo> memos = CustomerMemos(path);
    const std::string rest = Dump(path);
    const auto lost = d.apply(dir / "CUSTOMER.MB", memos);
    const ProgramResult r = RunTool({"repair", path});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(Has(r.output, "lost records: none")) << r.output;
    EXPECT_EQ(Has(r.output, "memo file written anew, empty: " + (dir / "CUSTOMER.MB")), d.fresh) << r.output;
    const std::vector<Memo> after = CustomerMemos(path);
    ASSERT_EQ(after.size(), memos.size());
    size_t cut = 0;
    for (size_t i = 0; i < memos.size(); ++i) {
      SCOPED_TRACE("record " + std::to_string(i + 1));
      const std::string named = "blob not readable: " + path + " record " + std::to_string(i + 1) + " (key " +
                                std::to_string(i + 1) + "), field \"Comments\": ";
      if (memos[i].at != 0 && lost(memos[i].at)) {
        ++cut;
        EXPECT_EQ(after[i].text, memos[i].text.substr(0, 100));
        EXPECT_TRUE(Has(r.output, named)) << r.output;
        EXPECT_TRUE(Has(r.output, "kept the first 100 bytes, which the record holds")) << r.output;
      } else {
        EXPECT_EQ(after[i].text, memos[i].text);
        EXPECT_FALSE(Has(r.output, named)) << r.output;
      }
    }
    EXPECT_GT(cut, 0u);
    EXPECT_LT(cut, memos.size());
    // Every other field as it was.
    auto table = Table::Open(path, vexo::engine::testing::Opening());
    const std::vector<std::string> before_lines = Lines(rest);
    for (uint32_t i = 0; i < table->RecordCount(); ++i) {
      Record got = table->ReadRecord(i);
      got[8] = Value::Null();
      std::string want = before_lines[i];
      const size_t memo_from = [&] {
        size_t at = 0;
        for (int k = 0; k < 8; ++k) at = want.find('\t', at) + 1;
        return at;
      }();
      const size_t memo_to = want.find('\t', memo_from);
      want.replace(memo_from, memo_to - memo_from, "\\N");
      EXPECT_EQ(FormatRecord(table->info().fields, got), want);
    }
    const ProgramResult v = RunTool({"verify", path});
    EXPECT_EQ(v.status, 0) << v.output << r.output;
  }

  // The .MB gone: nothing to read the memos from, nor to cut them to.
  TempDir dir;
  const std::string path = CopySample("db/CUSTOMER.DB", dir.path());
  const uint32_t records = Table::Open(path, vexo::engine::testing::Opening())->RecordCount();
  std::filesystem::remove(dir / "CUSTOMER.MB");
  const ProgramResult r = RunTool({"repair", path});
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_TRUE(Has(r.output, "found: " + (dir / "CUSTOMER.MB"))) << r.output;
  EXPECT_TRUE(Has(r.output, "beyond repair: " + (dir / "CUSTOMER.MB") + ": record ")) << r.output;
  EXPECT_TRUE(Has(r.output, "the blob's memo file is missing")) << r.output;
  EXPECT_TRUE(Has(r.output, "lost records: none")) << r.output;
  EXPECT_FALSE(Has(r.output, "blob not readable")) << r.output;
  EXPECT_FALSE(std::filesystem::exists(dir / "CUSTOMER.MB"));
  EXPECT_EQ(Table::Open(path, vexo::engine::testing::Opening())->RecordCount(), records);
}

TEST(Repair, EncryptedTableNeedsItsPasswordAndStaysEncrypted) {
  TempDir dir;
  const std::string path = CopySample("encrypt/encryptedmemo.db", dir.path());
  OpenOptions key = vexo::engine::testing::Opening();
  key.ignore_password = true;
  const std::string want = Dump(path, key);
  // The header counts a record more than its one block holds.
  std::string db = ReadFile(path);
  EncodeFixed32(db.data() + dbh::kRecordCount, 3);
  WriteFile(path, db);
  const auto before = Snapshot(dir.path());

  const ProgramResult refused = RunTool({"repair", path});
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(Has(refused.output, path) && Has(refused.output, "no password")) << refused.output;
  EXPECT_EQ(Snapshot(dir.path()), before);

  // The sample's password is not known here: the engine repairs it with
  // the key in its header, which the shipped tool never does.
  RepairOptions options = vexo::engine::testing::Repairing();
  options.ignore_password = true;
  const RepairReport r = RepairTable(path, options);
  EXPECT_TRUE(Has(r.fault, "the header counts 3 records but the block chain from block 1 holds 2")) << r.fault;
  EXPECT_EQ(r.header_records, 3u);
  EXPECT_EQ(r.recovered_records, 2u);
  EXPECT_EQ(Dump(path, key), want);
  EXPECT_TRUE(Table::Open(path, key)->info().encrypted);
  EXPECT_EQ(ReadFile(dir / "encryptedmemo.mb"), before.at("encryptedmemo.mb"));
  EXPECT_EQ(ReadFile(dir / "encryptedmemo.damaged.db"), db);
}

TEST(Repair, KeepsTheDamagedFileUnderANameNoFileHad) {
  TempDir dir;
  const std::string path = DamagedOrders(dir, kDamages[0]);
  const std::string damaged = ReadFile(path);
  WriteFile(dir / "ORDERS.damaged.DB", "an earlier one");
  RepairOptions options = vexo::engine::testing::Repairing();
  const RepairReport report = RepairTable(path, options);
  EXPECT_EQ(report.kept_as, dir / "ORDERS.damaged2.DB");
  EXPECT_EQ(ReadFile(dir / "ORDERS.damaged.DB"), "an earlier one");
  EXPECT_EQ(ReadFile(dir / "ORDERS.damaged2.DB"), damaged);
  EXPECT_EQ(report.recovered_records, 224u);
  EXPECT_EQ(report.unchained_blocks, (std::vector<uint16_t>{4, 5, 6, 7, 8}));
}

// Fails the n-th file creation, sync or rename; a file system that gives no
// file a second name when asked.
class FailingEnv : public platform::EnvWrapper {
 public:
  FailingEnv(int fail_at, bool links) : fail_at_(fail_at), links_(links) {}

  std::unique_ptr<platform::WritableFile> Create(const std::string& path, platform::FileMode mode) override {
    Step(path);
    return std::make_unique<File>(this, EnvWrapper::Create(path, mode));
  }
  void Rename(const std::string& from, const std::string& to) override {
    Step(from);
    EnvWrapper::Rename(from, to);
  }
  bool Link(const std::string& existing, const std::string& link_path) override {
    return links_ && EnvWrapper::Link(existing, link_path);
  }

 private:
  class File : public platform::testing::ForwardingFile {
   public:
    File(FailingEnv* env, std::unique_ptr<platform::WritableFile> f) : ForwardingFile(std::move(f)), env_(env) {}
    void Sync() override {
      env_->Step(path());
      ForwardingFile::Sync();
    }

   private:
    FailingEnv* env_;
  };

  void Step(const std::string& path) {
    if (++calls_ == fail_at_) throw platform::IoError(path, EIO);
  }

  int fail_at_;
  bool links_;
  int calls_ = 0;
};

TEST(Repair, AFailurePartWayChangesNothing) {
  TempDir dir;
  const std::string path = DamagedOrders(dir, kDamages[0]);
  const auto before = Snapshot(dir.path());
  RepairOptions options = vexo::engine::testing::Repairing();
  {
    FailingEnv no_links(0, false);
    options.engine.env = &no_links;
    try {
      RepairTable(path, options);
      ADD_FAILURE() << "repaired without keeping the damaged file";
    } catch (const EngineError& e) {
      EXPECT_EQ(e.status(), Status::Io) << e.what();
      EXPECT_TRUE(Has(e.what(), "ORDERS.damaged.DB") && Has(e.what(), "nothing was changed")) << e.what();
    }
    EXPECT_EQ(Snapshot(dir.path()), before);
  }
  // The .DB and .PX written, synced and moved in: fail each step in turn
  // until none is left to fail.
  int failures = 0;
  for (int n = 1;; ++n) {
    FailingEnv env(n, true);
    options.engine.env = &env;
    try {
      RepairTable(path, options);
    } catch (const EngineError& e) {
      ++failures;
      EXPECT_EQ(e.status(), Status::Io) << e.what();
      ASSERT_EQ(Snapshot(dir.path()), before) << "after failing step " << n;
      continue;
    }
    break;
  }
  EXPECT_GE(failures, 4);
  EXPECT_EQ(ReadFile(dir / "ORDERS.damaged.DB"), before.at("ORDERS.DB"));
  EXPECT_EQ(VerifyTableFiles(path, vexo::engine::testing::RealOptions()), std::vector<std::string>{});
}

#ifndef _WIN32  // fork
// Ends the process, as a kill does, at the n-th step of a write: a file
// given a second name, created or renamed.
class KillingEnv : public platform::EnvWrapper {
 public:
  explicit KillingEnv(int kill_at) : kill_at_(kill_at) {}
  std::unique_ptr<platform::WritableFile> Create(const std::string& path, platform::FileMode mode) override {
    Step();
    return EnvWrapper::Create(path, mode);
  }
  void Rename(const std::string& from, const std::string& to) override {
    Step();
    EnvWrapper::Rename(from, to);
  }
  bool Link(const std::string& existing, const std::string& link_path) override {
    const bool linked = EnvWrapper::Link(existing, link_path);
    Step();
    return linked;
  }

 private:
  void Step() {
    if (++calls_ == kill_at_) _exit(9);
  }
  int kill_at_;
  int calls_ = 0;
};

// A repair killed at any step leaves, once the table is next opened, either
// the table as it was with no second name of it, or the repaired table with
// the damaged file kept for the user; nothing else. ORDERS.DB with a link
// of its chain cut; CUSTOMER.DB, with a memo file and a secondary index,
// with a header that counts 1 block in the file.
TEST(Repair, ARepairKilledAtAnyStepLeavesNoSecondNameOfTheTableOnceItIsOpened) {
  const struct {
    const char* name;
    std::function<std::string(const TempDir& dir)> make;
  } damaged[] = {
      {"ORDERS.DB", [](const TempDir& dir) { return DamagedOrders(dir, kDamages[0]); }},
      {"CUSTOMER.DB",
       [](const TempDir& dir) {
         const std::string path = CopySample("db/CUSTOMER.DB", dir.path());
         std::string db = ReadFile(path);
         EncodeFixed16(db.data() + dbh::kFileBlocks, 1);
         WriteFile(path, db);
         return path;
       }},
  };
  for (const auto& table : damaged) {
    SCOPED_TRACE(table.name);
    int kills = 0;
    for (int n = 1;; ++n) {
      SCOPED_TRACE("killed at step " + std::to_string(n));
      TempDir dir;
      const std::string path = table.make(dir);
      const auto before = Snapshot(dir.path());
      const int rc = platform::testing::InChild([&] {
        KillingEnv env(n);
        RepairOptions options;
        options.engine = vexo::engine::testing::OptionsWith(&env);
        RepairTable(path, options);
        return 0;
      });
      ASSERT_TRUE(rc == 0 || rc == 9) << rc;
      OpenOptions open = vexo::engine::testing::Opening();
      open.accept_chain_disagreement = true;
      Table::Open(path, open)->Close();
      auto after = Snapshot(dir.path());
      if (after.at(table.name) == before.at(table.name)) {
        EXPECT_EQ(after, before);
      } else {
        // Each file of the table is kept as it was, under its damaged name.
        for (const auto& [name, bytes] : before) {
          const std::string kept = platform::DamagedCopyPath(name, 1);
          ASSERT_EQ(after.count(kept), 1u) << kept;
          EXPECT_EQ(after.at(kept), bytes) << kept;
          after.erase(kept);
        }
        // Every file it had, its memo and its index files among them.
        std::set<std::string> names, want;
        for (const auto& [name, bytes] : after) names.insert(name);
        for (const auto& [name, bytes] : before) want.insert(name);
        EXPECT_EQ(names, want);
        EXPECT_EQ(VerifyTableFiles(path, vexo::engine::testing::RealOptions()), std::vector<std::string>{});
      }
      if (rc == 0) break;
      ++kills;
    }
    EXPECT_GE(kills, 4);
  }
}
#endif

// A header whose field descriptions are garbled: without a structure the
// repair refuses; with a sound copy's it takes every record back and writes
// the index files anew. A copy of another table, whose record or block size
// the blocks do not fit, is refused with every file as it was.
TEST(Repair, BorrowsTheStructureOfASoundCopyWhenTheBlocksFitIt) {
  const auto garble = [](const std::string& path) {
    std::string db = ReadFile(path);
    const size_t at = DecodeHeaderFields(db).extended ? dbh::kFixedV4 : dbh::kFixedV3;
    db[at] = static_cast<char>(0xEE);  // the first field's type
    WriteFile(path, db);
  };
  for (const char* sample : {"db/ORDERS.DB", "db/CUSTOMER.DB"}) {
    SCOPED_TRACE(sample);
    TempDir dir;
    const std::string path = CopySample(sample, dir.path());
    std::filesystem::create_directory(dir / "backup");
    const std::string sound = CopySample(sample, dir / "backup");
    const std::string lines = Dump(path);
    const std::vector<std::string> index_files = IndexFileNames(dir);
    ASSERT_FALSE(index_files.empty());
    garble(path);

    const ProgramResult refused = RunTool({"repair", path});
    EXPECT_EQ(refused.status, 1) << refused.output;
    EXPECT_TRUE(Has(refused.output, "field 1 has unknown type")) << refused.output;

    const ProgramResult r = RunTool({"repair", "--structure-from", sound, path});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(Has(r.output, "found: " + path + ": field 1 has unknown type")) << r.output;
    EXPECT_TRUE(Has(r.output, "lost records: none")) << r.output;
    EXPECT_EQ(Dump(path), lines) << r.output;
    const ProgramResult after = RunTool({"verify", path});
    EXPECT_EQ(after.status, 0) << after.output << r.output;
    for (const std::string& f : index_files) {
      EXPECT_TRUE(Has(r.output, "rebuilt: " + (dir / f))) << f << r.output;
      EXPECT_TRUE(std::filesystem::exists(dir / f)) << f;
    }
  }

  // ORDERS's fields and key in 4 KB blocks: only the block size differs.
  const auto orders_in_4k = [](const std::string& dir) {
    TempDir from;
    const TableInfo info = Table::Open(CopySample("db/ORDERS.DB", from.path()), vexo::engine::testing::Opening())->info();
    TableSpec design;
    design.fields = info.fields;
    design.key_field_count = info.key_field_count;
    design.level = info.level;
    design.code_page = info.code_page;
    design.block_size_kb = 4;
    const std::string path = dir + "/ORDERS.DB";
    Table::Create(path, design, vexo::engine::testing::Opening());
    return path;
  };
  struct Misfit {
    const char* what;
    std::function<std::string(const std::string& backup)> structure;  // another table's sound copy
    bool zero_sizes;  // the damaged header lost its sizes too: the blocks alone show the misfit
    size_t cut;       // bytes the damaged file lost at its end
    const char* says;
  };
  const Misfit misfits[] = {
      {"another record size", [](const std::string& b) { return CopySample("db/CUSTOMER.DB", b); }, false, 0,
       "its header gives 71 as the record size, the structure 394"},
      {"another record size, no sizes in the header",
       [](const std::string& b) { return CopySample("db/CUSTOMER.DB", b); }, true, 0,
       "block 1: its size field (1917) is not a whole number of 394-byte records"},
      {"another block size", orders_in_4k, false, 0, "its header gives 2048 as the block size, the structure 4096"},
      {"a file cut short", [](const std::string& b) { return CopySample("db/ORDERS.DB", b); }, false, 100,
       "the file's 18332 bytes are not a 2048-byte header and whole blocks of 2048 bytes"},
  };
  for (const Misfit& m : misfits) {
    SCOPED_TRACE(m.what);
    TempDir dir;
    const std::string path = CopySample("db/ORDERS.DB", dir.path());
    std::filesystem::create_directory(dir / "backup");
    const std::string other = m.structure(dir / "backup");
    garble(path);
    if (m.zero_sizes) {
      std::string db = ReadFile(path);
      HeaderFields f = DecodeHeaderFields(db);
      f.record_size = f.header_size = 0;
      f.block_size_kb = 0;
      EncodeHeaderFields(f, &db);
      WriteFile(path, db);
    }
    if (m.cut) std::filesystem::resize_file(path, std::filesystem::file_size(path) - m.cut);
    const auto before = Snapshot(dir.path());
    const ProgramResult r = RunTool({"repair", "--structure-from", other, path});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(Has(r.output, path + ": its blocks do not fit the structure of " + other)) << r.output;
    EXPECT_TRUE(Has(r.output, m.says)) << r.output;
    EXPECT_TRUE(Has(r.output, "nothing was changed")) << r.output;
    EXPECT_EQ(Snapshot(dir.path()), before);
  }
}

TEST(Repair, SoundTablesAndFailuresChangeNothing) {
  TempDir dir;
  const std::string sound = CopySample("db/ORDERS.DB", dir.path());
  const auto before = Snapshot(dir.path());
  const ProgramResult r = RunTool({"repair", sound});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(Has(r.output, "sound (224 records, every data block in the chain); nothing to repair")) << r.output;
  EXPECT_EQ(Snapshot(dir.path()), before);

  TempDir held_dir;
  const std::string held = DamagedOrders(held_dir, kDamages[0]);
  CopySample("db/CUSTOMER.DB", held_dir.path());
  const std::string x = held_dir / "CUSTOMER.X06";
  const auto held_before = Snapshot(held_dir.path());
  std::unique_ptr<Table> reader;
  {
    OpenOptions o = vexo::engine::testing::Opening();
    o.accept_chain_disagreement = true;
    reader = Table::Open(held, o);  // this process reads it; the tool is another
  }
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string says;
  };
  const Case cases[] = {
      {{"repair", held}, 1, "in use"},
      {{"repair", dir / "NONE.DB"}, 1, "does not exist"},
      {{"repair", x}, 1, "secondary index"},
      {{"repair"}, 2, "Usage"},
      {{"repair", "a.db", "b.db"}, 2, "Usage"},
      {{"repair", "--sideways", "a.db"}, 2, "Usage"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    const ProgramResult run = RunTool(c.args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_TRUE(Has(run.output, c.says)) << run.output;
  }
  EXPECT_EQ(Snapshot(held_dir.path()), held_before);
  EXPECT_EQ(Snapshot(dir.path()), before);
}

}  // namespace
}  // namespace vexo::engine
