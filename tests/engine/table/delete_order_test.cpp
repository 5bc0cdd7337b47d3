// Deleting records in any order, with reads, updates and appends between:
// the table answers as a list of its records would, before and after the
// changes are written.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine/format/status.h"
#include "engine/table/table.h"
#include "tests/support/tables.h"
#include "tests/support/temp_dir.h"
#include "tests/support/engine_options.h"

namespace vexo::engine {
namespace {

using namespace testing;

TableSpec Design() {
  TableSpec s;
  s.level = 7;
  s.block_size_kb = 2;
  s.fields = {{"Code", FieldType::Alpha, 12}, {"Qty", FieldType::Long, 4}};
  return s;
}

Record Row(int i) { return {Value::Bytes("R" + std::to_string(i)), Value::Int(i)}; }

std::vector<std::string> Codes(const Table& t) {
  std::vector<std::string> out;
  for (uint32_t i = 0; i < t.RecordCount(); ++i) out.push_back(t.ReadRecord(i)[0].s);
  return out;
}

TEST(DeleteOrderTest, AnyOrderOfDeletesLeavesTheRecordsAListWould) {
  enum Step { kSweepFromEnd, kSweepFromStart, kRandom, kInterleaved };
  for (Step step : {kSweepFromEnd, kSweepFromStart, kRandom, kInterleaved}) {
    test_support::TempDir dir;
    const std::string path = dir / "T.DB";
    {
      auto t = Table::Create(path, Design(), vexo::engine::testing::Opening());
      for (int i = 0; i < 300; ++i) t->Append(Row(i));
      t->Close();
    }
    std::vector<std::string> model;
    for (int i = 0; i < 300; ++i) model.push_back("R" + std::to_string(i));
    auto t = Table::Open(path, Exclusive());
    std::mt19937 rng(static_cast<unsigned>(step));
    auto del = [&](uint32_t n) {
      t->Delete(n);
      model.erase(model.begin() + n);
    };
    switch (step) {
      case kSweepFromEnd:
        for (uint32_t n = t->RecordCount(); n-- > 0;)
          if (n % 3 == 1) del(n);
        break;
      case kSweepFromStart:
        for (uint32_t n = 0; n < t->RecordCount(); ++n)
          if (n % 2 == 0) del(n);
        break;
      case kRandom:
        for (int k = 0; k < 150; ++k) del(static_cast<uint32_t>(rng() % model.size()));
        break;
      case kInterleaved:
        for (int k = 0; k < 100; ++k) {
          del(static_cast<uint32_t>(model.size() - 1 - rng() % 5));
          if (k % 7 == 0) { EXPECT_EQ(t->ReadRecord(static_cast<uint32_t>(model.size() - 1))[0].s, model.back()); }
          if (k % 11 == 0) {
            t->Update(0, Row(1000 + k));
            model[0] = "R" + std::to_string(1000 + k);
          }
          if (k % 13 == 0) {
            t->Append(Row(2000 + k));
            model.push_back("R" + std::to_string(2000 + k));
          }
        }
        break;
    }
    EXPECT_EQ(t->RecordCount(), model.size()) << step;
    EXPECT_EQ(Codes(*t), model) << step;
    EXPECT_THROW(t->Delete(static_cast<uint32_t>(model.size())), EngineError) << step;
    t->Close();
    EXPECT_EQ(Codes(*Table::Open(path, vexo::engine::testing::Opening())), model) << step;
  }
}

}  // namespace
}  // namespace vexo::engine
