// A damaged .MB: verify names what does not agree, dump and pack refuse the
// blob they cannot read, and the files stay as they were.
#include <gtest/gtest.h>

#include <functional>

#include "engine/format/db_file.h"
#include "engine/index/index.h"
#include "engine/table/table.h"
#include "platform/coding.h"
#include "tests/support/engine_test_util.h"
#include "tests/support/child_process.h"
#include "tests/support/tables.h"
#include "tests/support/engine_options.h"

namespace vexo::engine {

using platform::EncodeFixed16;
namespace {

using platform::testing::ProgramResult;
using testing::CopySample;
using testing::ReadFile;
using testing::Snapshot;
using testing::TempDir;
using testing::WriteFile;

ProgramResult RunTool(const std::vector<std::string>& args, bool with_stderr = true) {
  return platform::testing::RunProgram(VEXO_TABLE_TOOL, args, with_stderr);
}

bool Has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

struct MemoDamage {
  const char* what;
  std::function<void(std::string* mb)> apply;
  const char* says;  // what verify, dump and pack say of it
};

// CUSTOMER.MB: the header block, a shared block (type 3) at 4096 that the
// comments of records 2, 3 and 5 point into, a single-blob block (type 2) at
// 8192 for record 4's; every pointer and block carry modification number 1.
const MemoDamage kMemoDamages[] = {
    {"the header overwritten", [](std::string* mb) { mb->replace(0, 16, "GARBAGE GARBAGE!"); },
     "its header block has type 71, not 0"},
    {"the header zeroed", [](std::string* mb) { mb->replace(0, 16, std::string(16, '\0')); },
     "its header block claims a length of 0 blocks"},
    {"the single block's head overwritten", [](std::string* mb) { mb->replace(8192, 9, "XXXXXXXXX"); },
     "record 4, field \"Comments\": blob pointer 8192 leads to a block of type 88, not to blob data"},
    {"the single block's modification number", [](std::string* mb) { EncodeFixed16(mb->data() + 8192 + 7, 7); },
     "record 4, field \"Comments\": the block at 8192 has modification number 7, the record says 1"},
    {"the shared block's head overwritten", [](std::string* mb) { mb->replace(4096, 12, "XXXXXXXXXXXX"); },
     "record 2, field \"Comments\": blob pointer 4096 leads to a block of type 88, not to blob data"},
    {"the shared block's length", [](std::string* mb) { EncodeFixed16(mb->data() + 4096 + 1, 3); },
     "record 2, field \"Comments\": the shared block at 4096 claims a length of 3 blocks, not 1"},
    {"the shared block's modification numbers",
     [](std::string* mb) {
       for (size_t slot = 0; slot < 64; ++slot) EncodeFixed16(mb->data() + 4096 + 12 + 5 * slot + 2, 9);
     },
     "of the block at 4096 has modification number 9, the record says 1"},
};

TEST(DamagedMemo, VerifyNamesItDumpAndPackRefuseIt) {
  for (const MemoDamage& d : kMemoDamages) {
    SCOPED_TRACE(d.what);
    TempDir dir;
    const std::string path = CopySample("db/CUSTOMER.DB", dir.path());
    const std::string mb_path = dir / "CUSTOMER.MB";
    std::string mb = ReadFile(mb_path);
    d.apply(&mb);
    WriteFile(mb_path, mb);
    const auto before = Snapshot(dir.path());

    const std::vector<std::string> problems = VerifyTableFiles(path, vexo::engine::testing::RealOptions());
    ASSERT_FALSE(problems.empty());
    EXPECT_TRUE(Has(problems.front(), mb_path + ": ") && Has(problems.front(), d.says)) << problems.front();

    const ProgramResult verify = RunTool({"verify", path});
    EXPECT_EQ(verify.status, 1);
    EXPECT_TRUE(Has(verify.output, d.says)) << verify.output;
    EXPECT_FALSE(Has(verify.output, "sound")) << verify.output;
    for (const char* command : {"dump", "pack"}) {
      SCOPED_TRACE(command);
      const ProgramResult r = RunTool({command, path});
      EXPECT_EQ(r.status, 1);
      // The dump names the record it could not read; the pack refuses a
      // damaged header before it reads any.
      EXPECT_TRUE(Has(r.output, mb_path + (command == std::string("dump") || !Has(d.says, "header") ? ": record " : ": ")))
          << r.output;
      EXPECT_TRUE(Has(r.output, d.says)) << r.output;
    }
    // The engine's pack, as the run's pack pass calls it, on the table held
    // and on it read from its file (its index files made meanwhile).
    for (const bool held : {true, false}) {
      SCOPED_TRACE(held ? "held" : "read from its file");
      OpenOptions options = testing::Exclusive();
      if (!held) options.resident_limit = 0;
      auto table = Table::Open(path, options);
      try {
        table->Pack();
        ADD_FAILURE() << "packed";
      } catch (const EngineError& e) {
        EXPECT_EQ(e.status(), Status::Corrupt);
        EXPECT_TRUE(Has(e.what(), d.says)) << e.what();
      }
      table.reset();
      EXPECT_EQ(Snapshot(dir.path()), before);
    }
  }
}

// Values the record holds whole need no .MB: a table whose memos all fit in
// their fields dumps with a damaged or missing memo file.
TEST(DamagedMemo, ValuesHeldInTheRecordNeedNoMemoFile) {
  TempDir dir;
  const std::string path = dir / "SHORT.DB";
  TableSpec design;
  design.fields = {{"Id", FieldType::Long, 4}, {"Note", FieldType::Memo, 40}};
  {
    auto table = Table::Create(path, design, vexo::engine::testing::Opening());
    table->Append({Value::Int(1), Value::Bytes("short enough")});
    table->Append({Value::Int(2), Value::Null()});
    table->Close();
  }
  const std::string want = RunTool({"dump", path}, false).output;
  ASSERT_TRUE(Has(want, "short enough")) << want;
  WriteFile(dir / "SHORT.MB", std::string(4096, 'X'));
  const ProgramResult dump = RunTool({"dump", path}, false);
  EXPECT_EQ(dump.status, 0);
  EXPECT_EQ(dump.output, want);
  // verify names the header all the same.
  const std::vector<std::string> problems = VerifyTableFiles(path, vexo::engine::testing::RealOptions());
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_TRUE(Has(problems[0], "SHORT.MB: its header block has type 88, not 0")) << problems[0];
}

TEST(DamagedMemo, NoNewBlobGoesIntoAMemoFileThatCannotBeRead) {
  TempDir dir;
  const std::string path = dir / "NOTES.DB";
  TableSpec design;
  design.fields = {{"Id", FieldType::Long, 4}, {"Note", FieldType::Memo, 20}};
  Table::Create(path, design, vexo::engine::testing::Opening())->Close();
  std::string mb = ReadFile(dir / "NOTES.MB");
  mb.replace(0, 16, "GARBAGE GARBAGE!");
  WriteFile(dir / "NOTES.MB", mb);
  const auto before = Snapshot(dir.path());
  auto table = Table::Open(path, testing::Exclusive());
  // The table opens for reading; the change is refused before it is taken.
  EXPECT_EQ(table->RecordCount(), 0u);
  try {
    table->Append({Value::Int(1), Value::Bytes(std::string(500, 'n'))});
    table->Flush();
    ADD_FAILURE() << "written";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.status(), Status::Corrupt);
    EXPECT_TRUE(Has(e.what(), "NOTES.MB: its header block has type 71, not 0; the table needs a repair")) << e.what();
  }
  table.reset();
  EXPECT_EQ(Snapshot(dir.path()), before);
}

}  // namespace
}  // namespace vexo::engine
