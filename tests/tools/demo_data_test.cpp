// vexo-demo-data: the tables the rebuild pass expects, the same files for
// the same seed, and the faults and old structure it is asked for.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/wait.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "engine/table/table.h"
#include "platform/env.h"
#include "platform/path.h"
#include "platform/settings.h"
#include "tests/support/engine_test_util.h"
#include "tests/support/child_process.h"
#include "units/IndexCatalogue.h"
#include "tests/support/engine_options.h"

namespace vexo {
namespace {

using engine::testing::TempDir;

// Runs the generator with VEXO_CONFIG_DIR set to `config`; its exit status.
int Generate(const std::string& config, const std::vector<std::string>& args) {
#ifdef _WIN32
  return platform::testing::RunProgramWith({{"VEXO_CONFIG_DIR", config}}, VEXO_DEMO_DATA, args, false).status;
#else
  std::string command = "VEXO_CONFIG_DIR='" + config + "' '" VEXO_DEMO_DATA "'";
  for (const auto& a : args) command += " '" + a + "'";
  command += " 2>/dev/null";
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
}

std::unique_ptr<engine::Table> OpenDemo(const std::string& dir, const std::string& name) {
  engine::OpenOptions options = vexo::engine::testing::Opening();
  options.password = "9573";
  return engine::Table::Open(platform::HostPath(dir + "/" + name), options);
}

std::set<std::string> FieldNames(const engine::Table& table) {
  std::set<std::string> names;
  for (const auto& f : table.info().fields) names.insert(platform::AsciiUpper(f.name));
  return names;
}

TEST(DemoData, HoldsEveryCatalogueTableWithItsKeyFields) {
  TempDir dir;
  ASSERT_EQ(Generate(dir / "config", {dir / "data", "--records", "40"}), 0);
  for (const auto& design : units::IndexCatalogue()) {
    SCOPED_TRACE(design.FileName);
    auto table = OpenDemo(dir / "data", design.FileName);
    EXPECT_TRUE(table->info().encrypted);
    EXPECT_GT(table->RecordCount(), 0u);
    const auto names = FieldNames(*table);
    for (const auto& index : design.IndexList())
      for (const auto& field : units::SplitKeyFields(index.Fields))
        EXPECT_TRUE(names.count(platform::AsciiUpper(field))) << index.Name << ": " << field;
  }
  EXPECT_EQ(OpenDemo(dir / "data", "Stock.DB")->RecordCount(), 40u);
  // The alias points at the directory.
  auto cfg = platform::IniFile::Load(dir / "config/engine.cfg");
  EXPECT_EQ(cfg.Get("Tamber4db", "PATH"), dir / "data");
}

TEST(DemoData, TheSameSeedGivesTheSameFiles) {
  TempDir dir;
  ASSERT_EQ(Generate(dir / "config", {dir / "a", "--records", "30", "--seed", "5"}), 0);
  ASSERT_EQ(Generate(dir / "config", {dir / "b", "--records", "30", "--seed", "5"}), 0);
  ASSERT_EQ(Generate(dir / "config", {dir / "c", "--records", "30", "--seed", "6"}), 0);
  auto read = [](const std::string& p) { return platform::ReadFileToString(platform::Env::Default(), p); };
  for (const char* name : {"Stock.DB", "Stock.MB", "Customer.DB", "System.DB"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(read(dir / "a" + "/" + name), read(dir / "b" + "/" + name));
  }
  EXPECT_NE(read(dir / "a/Stock.DB"), read(dir / "c/Stock.DB"));
}

TEST(DemoData, OldStructureLeavesOutTheUpgradesFieldsAndFaultsAreThere) {
  TempDir dir;
  ASSERT_EQ(Generate(dir / "config", {dir / "old", "--records", "20", "--old-structure"}), 0);
  const std::pair<const char*, const char*> upgraded[] = {{"System.DB", "WEBDEFRETAIL"}, {"System.DB", "ONEOFF"},
                                                         {"Notes.DB", "PURCHASE"},     {"Customer.DB", "COUNTRY"},
                                                         {"Orders.DB", "ORDERNUM"}};
  for (const auto& [table, field] : upgraded)
    EXPECT_EQ(FieldNames(*OpenDemo(dir / "old", table)).count(field), 0u) << table << " " << field;
  EXPECT_EQ(FieldNames(*OpenDemo(dir / "old", "Allmakes.DB")).count("SWITCHSUPPLIER"), 1u);

  ASSERT_EQ(Generate(dir / "config", {dir / "faults", "--records", "20", "--with-faults"}), 0);
  EXPECT_EQ(FieldNames(*OpenDemo(dir / "faults", "Tuned.DB")).count("FROMPRICE"), 0u);
  // Vat.DB is keyed, and two of its records share the key.
  auto vat = OpenDemo(dir / "faults", "Vat.DB");
  ASSERT_GE(vat->RecordCount(), 2u);
  EXPECT_EQ(vat->info().file_type, 0);
  EXPECT_GT(vat->info().key_field_count, 0);
  EXPECT_EQ(vat->ReadRecord(0)[0], vat->ReadRecord(1)[0]);
}

TEST(DemoData, ABadCommandLineIsRefused) {
  TempDir dir;
  EXPECT_NE(Generate(dir / "config", {}), 0);
  EXPECT_NE(Generate(dir / "config", {dir / "x", "--records"}), 0);
  EXPECT_NE(Generate(dir / "config", {dir / "x", "--no-such-option"}), 0);
}

TEST(DemoData, VersionIsPrintedAndNothingIsWritten) {
  TempDir dir;
#ifdef _WIN32
  const auto r = platform::testing::RunProgramWith({{"VEXO_CONFIG_DIR", dir / "config"}}, VEXO_DEMO_DATA,
                                                   {"--version"}, false);
  const std::string out = r.output;
  EXPECT_EQ(r.status, 0);
#else
  const std::string command = "VEXO_CONFIG_DIR='" + (dir / "config") + "' '" VEXO_DEMO_DATA "' --version";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buf[256];
  while (size_t n = fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  const int status = pclose(pipe);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
#endif
  EXPECT_EQ(out, std::string("vexo-demo-data ") + VEXO_VERSION + "\n");
  EXPECT_FALSE(platform::Env::Default()->Exists(dir / "config"));
}

}  // namespace
}  // namespace vexo
