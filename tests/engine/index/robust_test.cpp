// Damaged index files: every reader answers with an error naming the file,
// or a list of problems, and never reads outside what it was given.
#include <gtest/gtest.h>

#include <random>

#include "engine/index/index.h"
#include "engine/format/status.h"
#include "platform/text.h"
#include "tests/engine/index/index_test_util.h"
#include "tests/support/engine_options.h"

namespace vexo::engine {
namespace {

using namespace testing;

bool Mentions(const std::vector<std::string>& problems, const std::string& what) {
  for (const auto& p : problems) {
    if (p.find(what) != std::string::npos) return true;
  }
  return false;
}

bool MentionsIndexFile(const std::vector<std::string>& problems) {
  for (const char* ext : {".PX", ".X", ".Y", ".px", ".x", ".y"})
    if (Mentions(problems, ext)) return true;
  return false;
}

// Every way in: each either works or fails with an EngineError that names
// a file of the table; a rebuild that goes through leaves index files that
// agree with the table, whatever else is wrong with it.
void UseEveryWay(const std::string& db) {
  std::string stem = db.substr(db.find_last_of("/\\") + 1);
  stem = platform::AsciiUpper(stem.substr(0, stem.find('.')));
  auto named = [&](const char* way, auto&& f) {
    try {
      f();
      return true;
    } catch (const EngineError& e) {
      EXPECT_NE(platform::AsciiUpper(e.what()).find(stem), std::string::npos) << way << ": " << e.what();
      return false;
    }
  };
  named("verify", [&] { (void)VerifyTableFiles(db, vexo::engine::testing::RealOptions()); });
  named("index definitions", [&] { (void)ReadIndexDefs(db, vexo::engine::testing::RealEnv()); });
  named("primary key lookup", [&] { (void)FindByPrimaryKey(db, {Value::Int(2)}, vexo::engine::testing::RealEnv()); });
  named("index A lookup", [&] { (void)FindByIndex(db, "A", {Value::Int(2)}, vexo::engine::testing::RealEnv()); });
  named("index B lookup", [&] { (void)FindByIndex(db, "B", {Value::Int(5)}, vexo::engine::testing::RealEnv()); });
  if (named("rebuild", [&] { RebuildIndexFiles(db, vexo::engine::testing::RealOptions()); })) {
    std::vector<std::string> problems;
    if (named("verify after the rebuild",
              [&] { problems = VerifyTableFiles(db, vexo::engine::testing::RealOptions()); })) {
      EXPECT_FALSE(MentionsIndexFile(problems)) << problems.front();
    }
  }
}

struct Damage {
  const char* file;
  const char* what;
  size_t offset;   // byte to change, or the length to cut the file to
  int value;       // new byte; -1: cut the file
};

TEST(IndexRobustTest, DamagedFilesAreNamed) {
  const Damage cases[] = {
      {"C.PX", "empty", 0, -1},
      {"C.PX", "cut inside the header", 0x50, -1},
      {"C.PX", "cut inside the name", 0x60, -1},
      {"C.PX", "file type", 0x04, 9},
      {"C.PX", "block size code", 0x05, 7},
      {"C.PX", "header size", 0x03, 0x40},
      {"C.PX", "key field count", 0x21, 0},
      {"C.PX", "key field type", 0x58, 0x0C},
      {"C.PX", "record size", 0x00, 0x20},
      {"C.PX", "root block", 0x1E, 7},
      {"C.PX", "levels", 0x20, 3},
      {"C.PX", "blocks in the file", 0x0C, 9},
      {"C.PX", "entry's block number", 2048 + 6 + 5, 0x05},
      {"C.PX", "entry's count", 2048 + 6 + 7, 0x09},
      {"C.PX", "last entry offset", 2048 + 4, 0x07},
      {"C.PX", "next block link", 2048, 0x01},
      {"C.Y02", "cut in the block", 2048 + 3, -1},
      {"C.Y02", "file type", 0x04, 7},
      {"C.Y02", "root", 0x1F, 0x80},
      {"C.X02", "cut in the header", 0x100, -1},
      {"C.X02", "file type", 0x04, 2},
      {"C.X02", "field count", 0x21, 0x60},
      {"C.X02", "a record's key", 2048 + 6 + 3, 0x07},
      {"C.X02", "the records' block", 2048 + 4, 0x7F},
      {"C.X03", "field number", 0xE9, 0x09},
  };
  for (const Damage& d : cases) {
    SCOPED_TRACE(std::string(d.file) + ": " + d.what);
    TempDir dir;
    const std::string db = CopySample("joins/C.DB", dir.path());
    std::string bytes = ReadFile(dir / d.file);
    if (d.value < 0) {
      bytes.resize(d.offset);
    } else {
      ASSERT_LT(d.offset, bytes.size());
      bytes[d.offset] = static_cast<char>(d.value);
    }
    WriteFile(dir / d.file, bytes);
    const auto problems = VerifyTableFiles(db, vexo::engine::testing::RealOptions());
    EXPECT_TRUE(Mentions(problems, d.file)) << (problems.empty() ? "no problem found" : problems.front());
    UseEveryWay(db);
  }
}

TEST(IndexRobustTest, LoopingLinksAreFound) {
  TempDir dir;
  const std::string db = CopySample("areas/ZIPCODES.DB", dir.path());
  std::string px = ReadFile(dir / "ZIPCODES.PX");
  // The root (block 3 of Paradox's file) names block 1 twice.
  const size_t root = 2048 + 2 * 2048;
  const size_t entry = 11;
  px[root + 6 + entry + 5] = px[root + 6 + 5];
  px[root + 6 + entry + 6] = px[root + 6 + 6];
  WriteFile(dir / "ZIPCODES.PX", px);
  const auto problems = VerifyTableFiles(db, vexo::engine::testing::RealOptions());
  EXPECT_TRUE(Mentions(problems, "ZIPCODES.PX")) << (problems.empty() ? "" : problems.front());
  UseEveryWay(db);
}

// A table cut short inside its last block, or claiming larger blocks than
// the file holds: the checks stay inside what was read.
TEST(IndexRobustTest, TablesCutShortAreCheckedWithinTheirBytes) {
  struct Cut {
    const char* table;
    size_t size;     // 0: keep the size
    int block_code;  // -1: keep the block size code
  };
  const Cut cases[] = {
      {"areas/AREACODE.DB", 9710, -1},
      {"areas/AREACODE.DB", 0, 32},
      {"encrypt/encrypted.db", 0, 32},
      {"db/CUSTOMER.DB", 0, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.table) + " " + std::to_string(c.size) + " " + std::to_string(c.block_code));
    TempDir dir;
    const std::string db = CopySample(c.table, dir.path());
    std::string bytes = ReadFile(db);
    if (c.size) bytes.resize(c.size);
    if (c.block_code >= 0) bytes[0x05] = static_cast<char>(c.block_code);
    WriteFile(db, bytes);
    UseEveryWay(db);
  }
}

TEST(IndexRobustTest, RandomDamageNeverGoesAstray) {
  std::mt19937 rng(20261215);
  for (const char* table : {"joins/C.DB", "db/CUSTOMER.DB", "db/AREACODES.DB"}) {
    TempDir dir;
    const std::string db = CopySample(table, dir.path());
    const IndexFileSet set = FindIndexFiles(db, vexo::engine::testing::RealEnv());
    std::vector<std::string> files{set.primary};
    std::map<std::string, std::string> pristine{{db, ReadFile(db)}};
    for (const auto& s : set.secondary) {
      files.push_back(s.x);
      files.push_back(s.y);
    }
    for (const auto& f : files) pristine[f] = ReadFile(f);
    for (int round = 0; round < 60; ++round) {
      const std::string& f = files[rng() % files.size()];
      std::string bytes = pristine[f];
      const int hits = 1 + static_cast<int>(rng() % 6);
      for (int h = 0; h < hits; ++h) {
        // Mostly the header and the first block, where the structure is.
        const size_t limit = std::min<size_t>(bytes.size(), rng() % 2 ? 0x120 : 2048 + 256);
        bytes[rng() % limit] = static_cast<char>(rng());
      }
      if (rng() % 5 == 0) bytes.resize(rng() % bytes.size());
      WriteFile(f, bytes);
      UseEveryWay(db);
      for (const auto& [p, b] : pristine) WriteFile(p, b);
    }
  }
}

}  // namespace
}  // namespace vexo::engine
