// vexo-table as a whole: options before or after the command, --version,
// the help listing every option, and the room that pack and restructure
// check before they write a table anew (on a small tmpfs of the test's own).
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/mount.h>
#endif
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "engine/index/index.h"
#include "engine/table/table.h"
#include "platform/version.h"
#include "tests/support/engine_test_util.h"
#include "tests/support/child_process.h"
#include "tests/support/engine_options.h"

namespace vexo {
namespace {

using engine::FieldType;
using engine::Value;
using engine::testing::Snapshot;
using engine::testing::TempDir;
namespace fs = std::filesystem;

constexpr const char* kPassword = "s3cret";

class TableToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_ / "config");
    fs::create_directories(tmp_ / "data");
    command_ = "VEXO_CONFIG_DIR='" + (tmp_ / "config") + "' '" VEXO_TABLE "'";
    engine::testing::WriteFile(password_file_, std::string(kPassword) + "\n");
    fs::permissions(password_file_, fs::perms::owner_read | fs::perms::owner_write);
  }
  platform::testing::ProgramResult Run(const std::vector<std::string>& args) {
#ifdef _WIN32
    return platform::testing::RunProgramWith({{"VEXO_CONFIG_DIR", tmp_ / "config"}}, VEXO_TABLE, args);
#else
    std::string line = command_;
    for (const auto& a : args) line += " " + platform::testing::ShellQuote(a);
    return platform::testing::RunProgram("/bin/sh", {"-c", line});
#endif
  }
  // A keyed table of `records` records of about 200 bytes each, encrypted
  // when `password` is given.
  void MakeTable(const std::string& path, int records, const std::string& password = "") {
    engine::TableSpec design;
    design.level = 4;
    design.key_field_count = 1;
    design.fields = {{"Code", FieldType::Number, 8}, {"Name", FieldType::Alpha, 200}};
    design.password = password;
    engine::OpenOptions o = vexo::engine::testing::Opening();
    o.password = password;
    o.lock_mode = platform::FileLock::Mode::Exclusive;
    auto table = engine::Table::Create(path, design, o);
    for (int i = 0; i < records; ++i) table->Append({Value::Double(i), Value::Bytes("name " + std::to_string(i))});
    table->Close();
  }

  TempDir tmp_;
  const std::string table_ = tmp_ / "data/STOCK.DB";
  const std::string password_file_ = tmp_ / "password";
  std::string command_;
};

TEST_F(TableToolTest, OptionsStandBeforeOrAfterTheCommand) {
  MakeTable(table_, 3, kPassword);
  const std::string& pf = password_file_;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string says;
  } cases[] = {
      {"a password file before verify", {"--password-file", pf, "verify", table_}, 0, "sound (3 records"},
      {"a password file after verify", {"verify", "--password-file", pf, table_}, 0, "sound (3 records"},
      {"a password file after the file", {"verify", table_, "--password-file", pf}, 0, "sound (3 records"},
      {"a password before info", {"-p", kPassword, "info", table_}, 0, "encrypted: yes"},
      {"a password as --password=P before dump", {std::string("--password=") + kPassword, "dump", table_}, 0,
       "0\tname 0\n1\tname 1\n2\tname 2\n"},
      {"a password file before repair", {"--password-file", pf, "repair", table_}, 0, "nothing to repair"},
      {"restructure's own options before it",
       {"--dry-run", "--add", "Extra:A:2", "--password-file", pf, "restructure", table_}, 0,
       "would be restructured (nothing written)"},
      {"add-index's own options before it", {"--fields", "Name", "--password-file", pf, "add-index", table_}, 0, ""},
      {"a password file before pack", {"--password-file", pf, "pack", table_}, 0, "packed"},
      {"both password options", {"--password-file", pf, "-p", kPassword, "verify", table_}, 2, "not both"},
      {"an unknown command", {"--password-file", pf, "frobnicate", table_}, 2, "unknown command \"frobnicate\""},
      {"an option no command has", {"--frobnicate", "verify", table_}, 2, "frobnicate"},
      {"an option of another command", {"verify", "--dry-run", table_}, 2, "dry-run"},
      {"no command", {"--password-file", pf}, 2, "Usage: vexo-table"},
      {"the version", {"--version"}, 0, std::string("vexo-table ") + platform::kVersion + "\n"},
      {"the version before a command", {"--version", "verify", table_}, 0,
       std::string("vexo-table ") + platform::kVersion + "\n"},
      {"a command's help from before it", {"--help", "pack"}, 0, "Usage: vexo-table pack"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = Run(c.args);
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
  }
  // The index added from options before the command is there and sound.
  const auto verify = Run({"verify", "--password-file", pf, table_});
  EXPECT_EQ(verify.status, 0) << verify.output;
  EXPECT_NE(verify.output.find("3 index files"), std::string::npos) << verify.output;
}

TEST_F(TableToolTest, TheHelpListsEveryOptionOfEveryCommand) {
  const auto help = Run({"--help"});
  ASSERT_EQ(help.status, 0) << help.output;
  for (const char* option :
       {"--password P", "--password-file F", "--help", "--version", "--fields", "--name NAME", "--primary", "--unique",
        "--descending", "--case-insensitive", "--add NAME:TYPE", "--drop NAME", "--insert NAME:TYPE[:SIZE]@POS",
        "--move FROM:TO", "--modify NAME:TYPE", "--rename OLD:NEW", "--add-link NAME:MASTER", "--drop-link NAME",
        "--pack", "--dry-run", "info FILE", "dump FILE", "verify FILE", "add-index FILE", "repair FILE", "pack FILE",
        "restructure FILE"}) {
    EXPECT_NE(help.output.find(option), std::string::npos) << option;
  }
}

// Every command is run the same way: its help, the password options, a
// table that cannot be opened (the cause on standard error, after the tool's
// name, nothing on standard output), and a report that cannot be written.
TEST_F(TableToolTest, EveryCommandTakesItsLineAndFailsTheSameWay) {
  MakeTable(table_, 3);
  const std::string missing = tmp_ / "data/NONE.DB";
  struct Command {
    const char* name;
    std::vector<std::string> options;
    const char* unwritten;  // what is said when its report cannot be written
  } commands[] = {
      {"info", {}, "cannot write the output"},
      {"dump", {}, "cannot write the output"},
      {"verify", {}, "cannot write the output"},
      {"add-index", {"--fields", "Name"}, nullptr},  // it reports nothing
      {"repair", {}, "cannot write the output"},     // a sound table is not changed
      {"pack", {}, "the table was packed, but the report could not be written"},
      {"restructure", {"--add", "Extra:A:2"}, "the table was restructured, but the report could not be written"},
  };
  // The command line, the shell's redirections after it.
  auto run = [&](const Command& c, const std::string& file, std::vector<std::string> more, const char* redirect) {
#ifdef _WIN32
    // Standard error dropped, or kept with standard output.
    std::vector<std::string> args = {c.name};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), more.begin(), more.end());
    args.push_back(file);
    return platform::testing::RunProgramWith({{"VEXO_CONFIG_DIR", tmp_ / "config"}}, VEXO_TABLE, args,
                                             std::string(redirect).empty());
#else
    std::string line = command_ + " " + c.name;
    for (const auto& a : c.options) line += " " + platform::testing::ShellQuote(a);
    for (const auto& a : more) line += " " + platform::testing::ShellQuote(a);
    return platform::testing::RunProgram("/bin/sh", {"-c", line + " " + platform::testing::ShellQuote(file) + redirect});
#endif
  };
  for (const Command& c : commands) {
    SCOPED_TRACE(c.name);
    const auto help = run(c, table_, {"--help"}, " 2>/dev/null");
    EXPECT_EQ(help.status, 0) << help.output;
    EXPECT_NE(help.output.find(std::string("vexo-table ") + c.name + " [OPTIONS]"), std::string::npos) << help.output;

    const auto both = run(c, table_, {"-p", kPassword, "--password-file", password_file_}, "");
    EXPECT_EQ(both.status, 2) << both.output;
    EXPECT_NE(both.output.find("not both"), std::string::npos) << both.output;

    const auto out = run(c, missing, {}, " 2>/dev/null");
    EXPECT_EQ(out.status, 1);
    EXPECT_EQ(out.output, "");
#ifndef _WIN32  // standard error alone, and a full disk behind standard output, are the shell's
    const auto err = run(c, missing, {}, " 2>&1 >/dev/null");
    EXPECT_EQ(err.status, 1);
    EXPECT_EQ(err.output.rfind("vexo-table: ", 0), 0u) << err.output;
    EXPECT_NE(err.output.find("does not exist"), std::string::npos) << err.output;

    if (c.unwritten == nullptr) continue;
    const auto full = run(c, table_, {}, " 2>&1 >/dev/full");
    EXPECT_EQ(full.status, 1) << full.output;
    EXPECT_NE(full.output.find(c.unwritten), std::string::npos) << full.output;
#endif
  }
}

#ifndef _WIN32  // tmpfs mounts
// A file system of `size` of its own (tmpfs) at `dir` while the object
// lives; mounted() is false where the test may not mount one.
class SmallDisk {
 public:
  SmallDisk(const std::string& dir, const std::string& size) : dir_(dir) {
    fs::create_directories(dir);
    mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, ("size=" + size + ",mode=0700").c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return mounted_; }

 private:
  std::string dir_;
  bool mounted_ = false;
};

TEST_F(TableToolTest, PackAndRestructureFirstCheckTheRoomForTheRewrite) {
  const std::string dir = tmp_ / "small";
  SmallDisk disk(dir, "8m");
  if (!disk.mounted()) GTEST_SKIP() << "a tmpfs cannot be mounted here";
  // About 2.6 MB of table and primary index on 8 MB: the rewrite would fit
  // beside it, but not with its margin, and is not begun.
  const std::string table = dir + "/STOCK.DB";
  MakeTable(table, 12000);
  const auto before = Snapshot(dir);
  double megabytes = 0;
  for (const auto& [name, bytes] : before) megabytes += static_cast<double>(bytes.size()) / (1 << 20);
  ASSERT_GT(megabytes, 2.4);
  const std::vector<std::string> commands[] = {
      {"pack", table},
      {"restructure", table, "--pack"},
      {"restructure", table, "--add", "Extra:A:20"},
      {"restructure", table, "--rename", "Name:Title"},
  };
  const std::regex sizes("not enough room in " + dir + " to write STOCK.DB anew: ([0-9.]+) MB needed, ([0-9.]+) MB free");
  for (const auto& args : commands) {
    SCOPED_TRACE(args[0] + " " + args.back());
    const auto r = Run(args);
    EXPECT_EQ(r.status, 1) << r.output;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.output, m, sizes)) << r.output;
    EXPECT_GT(std::stod(m[1].str()), std::stod(m[2].str())) << r.output;
    EXPECT_GE(std::stod(m[1].str()), megabytes * 1.05 + 4) << r.output;
    EXPECT_EQ(Snapshot(dir), before);
  }
  // Records that grow need room in proportion: these nearly twice as much.
  const auto grown = Run({"restructure", table, "--add", "More:A:200"});
  std::smatch m;
  ASSERT_TRUE(std::regex_search(grown.output, m, sizes)) << grown.output;
  EXPECT_GE(std::stod(m[1].str()), megabytes * 1.9 + 4) << grown.output;

  // With the room, the same is done.
  const std::string roomy = tmp_ / "roomy";
  SmallDisk large(roomy, "64m");
  ASSERT_TRUE(large.mounted());
  for (const auto& e : fs::directory_iterator(dir)) fs::copy_file(e.path(), roomy + "/" + e.path().filename().string());
  const auto packed = Run({"pack", roomy + "/STOCK.DB"});
  EXPECT_EQ(packed.status, 0) << packed.output;
  const auto renamed = Run({"restructure", roomy + "/STOCK.DB", "--rename", "Name:Title"});
  EXPECT_EQ(renamed.status, 0) << renamed.output;
  EXPECT_EQ(engine::VerifyTableFiles(roomy + "/STOCK.DB", vexo::engine::testing::RealOptions()),
            std::vector<std::string>{});
}

// A repair writes the table anew and, beside it, the tables it sets records
// apart in, each with a copy of the memo file: room for one memo copy is not
// enough for it, though it is for a pack.
TEST_F(TableToolTest, RepairChecksTheRoomForEveryMemoFileItWrites) {
  const std::string dir = tmp_ / "small";
  SmallDisk disk(dir, "16m");
  if (!disk.mounted()) GTEST_SKIP() << "a tmpfs cannot be mounted here";
  const std::string table = dir + "/NOTES.DB";
  {
    engine::TableSpec design;
    design.level = 4;
    design.key_field_count = 1;
    design.fields = {{"Code", FieldType::Number, 8}, {"Notes", FieldType::Memo, 10}};
    engine::OpenOptions o = vexo::engine::testing::Opening();
    o.lock_mode = platform::FileLock::Mode::Exclusive;
    auto t = engine::Table::Create(table, design, o);
    for (int i = 0; i < 400; ++i) t->Append({Value::Double(i), Value::Bytes(std::string(10000, static_cast<char>('a' + i % 26)))});
    t->Close();
  }
  ASSERT_GT(fs::file_size(dir + "/NOTES.MB"), 4u << 20);
  const auto before = Snapshot(dir);
  const auto refused = Run({"repair", table});
  EXPECT_EQ(refused.status, 1) << refused.output;
  EXPECT_NE(refused.output.find("not enough room in " + dir + " to write NOTES.DB anew"), std::string::npos)
      << refused.output;
  EXPECT_EQ(Snapshot(dir), before);
  const auto packed = Run({"pack", table});
  EXPECT_EQ(packed.status, 0) << packed.output;
}

#endif

}  // namespace
}  // namespace vexo
