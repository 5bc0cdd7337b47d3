// How long building a table's indexes takes, as the rebuild pass does it:
// the table opened once, its primary key and secondary indexes added.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "engine/index/index.h"
#include "engine/table/indexing.h"
#include "engine/table/table.h"
#include "tests/support/engine_options.h"

namespace {

namespace fs = std::filesystem;
using vexo::engine::FieldDef;
using vexo::engine::FieldType;
using vexo::engine::Record;
using vexo::engine::Table;
using vexo::engine::Value;

// A stock table of `n` records, its keys written in a scrambled order so
// that the primary key has to sort them.
std::string MakeStock(const fs::path& dir, int64_t n) {
  vexo::engine::TableSpec layout;
  layout.level = 7;
  layout.block_size_kb = 8;
  layout.fields = {{"Part ID", FieldType::Alpha, 20},     {"Supplier #", FieldType::Alpha, 10},
                 {"Description", FieldType::Alpha, 40}, {"Quantity", FieldType::Long, 4},
                 {"Cost", FieldType::Money, 8},         {"Last Sold", FieldType::Date, 4}};
  const std::string path = (dir / "Stock.DB").string();
  auto table = Table::Create(path, layout, vexo::engine::testing::Opening());
  for (int64_t i = 0; i < n; ++i) {
    const int64_t k = (i * 7919) % n;
    char id[32];
    std::snprintf(id, sizeof id, "P%09lld", static_cast<long long>(k));
    table->Append(Record{Value::Bytes(id), Value::Bytes("S" + std::to_string(k % 97)),
                         Value::Bytes("Part number " + std::to_string(k % 1013)), Value::Int(k % 500),
                         Value::Double(static_cast<double>(k % 10000) / 100.0), Value::DateDays(737000 + k % 900)});
  }
  table->Flush();
  return path;
}

void BM_BuildStockIndexes(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("vexo-bench-" + std::to_string(::getpid()));
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string path = MakeStock(dir, state.range(0));
    state.ResumeTiming();

    vexo::engine::OpenOptions options = vexo::engine::testing::Opening();
    options.lock_mode = vexo::platform::FileLock::Mode::Exclusive;
    auto table = Table::Open(path, options);
    vexo::engine::AddIndex(*table, {"", {1}, true, true, false, false, true, {}}, vexo::engine::testing::RealOptions());
    vexo::engine::AddIndex(*table, {"Supplier #", {2}, false, false, false, false, true, {}},
                           vexo::engine::testing::RealOptions());
    vexo::engine::AddIndex(*table, {"Description", {3}, false, false, false, true, true, {}},
                           vexo::engine::testing::RealOptions());
    vexo::engine::AddIndex(*table, {"SoldDesc", {6}, false, false, true, true, true, {}},
                           vexo::engine::testing::RealOptions());
  }
  fs::remove_all(dir);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BuildStockIndexes)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
