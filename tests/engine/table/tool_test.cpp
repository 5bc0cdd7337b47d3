// The vexo-table program, run as a user would run it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "engine/format/text_form.h"
#include "engine/table/table.h"
#include "tests/support/engine_test_util.h"
#include "tests/support/engine_options.h"

namespace vexo::engine {
namespace {

using testing::kSamples;
using testing::ReadFile;
using testing::TempDir;

struct ToolRun {
  int status = -1;
  std::string out, err;
};

// `output`: where the standard output goes instead of being kept.
ToolRun RunTool(const std::vector<std::string>& args, const std::string& output = "") {
  TempDir dir;
  const std::string out = output.empty() ? dir / "out" : output, err = dir / "err";
  const pid_t pid = fork();
  if (pid == 0) {
    const int i = open("/dev/null", O_RDONLY);  // no one to type a password
    const int o = output.empty() ? open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600) : open(out.c_str(), O_WRONLY);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(i, 0);
    dup2(o, 1);
    dup2(e, 2);
    std::vector<char*> argv{const_cast<char*>(VEXO_TABLE_TOOL)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(VEXO_TABLE_TOOL, argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ToolRun run;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (output.empty()) run.out = ReadFile(out);
  run.err = ReadFile(err);
  return run;
}

TEST(VexoTable, DumpPrintsEveryRecordInCanonicalForm) {
  for (const char* sample : {"db/CUSTOMER.DB", "fields/bcd.db", "fields/graphic.db", "areas/ZIPCODES.DB"}) {
    SCOPED_TRACE(sample);
    const std::string path = kSamples + "/" + sample;
    const ToolRun run = RunTool({"dump", path});
    ASSERT_EQ(run.status, 0) << run.err;
    auto table = Table::Open(path, vexo::engine::testing::Opening());
    std::string want;
    for (uint32_t i = 0; i < table->RecordCount(); ++i) {
      want += FormatRecord(table->info().fields, table->ReadRecord(i)) + "\n";
    }
    EXPECT_EQ(run.out, want);
  }
  const ToolRun memo = RunTool({"dump", kSamples + "/fields/memo.db"});
  EXPECT_EQ(memo.out.substr(memo.out.find('\n') + 1), "2\t01234567890\\n\n");
  // Output that cannot be written fails the run, whether it is refused in
  // one of the large pieces or in the last small one.
  if (access("/dev/full", W_OK) == 0) {
    TempDir dir;
    const std::string large = dir / "LARGE.DB";
    {
      TableSpec design;
      design.fields = {{"Id", FieldType::Long, 4}, {"Notes", FieldType::Memo, 20}};
      auto table = Table::Create(large, design, vexo::engine::testing::Opening());
      for (int i = 0; i < 50; ++i) table->Append({Value::Int(i), Value::Bytes(std::string(40000, 'm'))});
      table->Close();
    }
    for (const std::string& path : {large, kSamples + "/db/ROMAN8.db"}) {
      SCOPED_TRACE(path);
      const ToolRun full = RunTool({"dump", path}, "/dev/full");
      EXPECT_EQ(full.status, 1);
      EXPECT_NE(full.err.find("cannot write the output"), std::string::npos) << full.err;
    }
  }
}

// A table of many pieces is dumped as it is read on one thread: every line
// in its place (an encrypted table, its memos read by each reader). A memo
// that cannot be read stops the dump there with the table named, the lines
// written before it being those of the records before it.
TEST(VexoTable, ALargeTableDumpsItsLinesInOrderAndStopsAtAFault) {
  TempDir dir;
  const std::string path = dir / "WIDE.DB";
  TableSpec design;
  design.block_size_kb = 4;
  design.password = "pieces";
  design.fields = {{"Id", FieldType::Long, 4}, {"Notes", FieldType::Memo, 10}};
  for (int f = 0; f < 15; ++f) design.fields.push_back({"Name" + std::to_string(f), FieldType::Alpha, 255});
  OpenOptions options = vexo::engine::testing::Opening();
  options.password = design.password;
  {
    auto table = Table::Create(path, design, options);
    for (int i = 0; i < 1400; ++i) {
      Record r{Value::Int(i), Value::Bytes("note " + std::to_string(i) + std::string(300 + i % 97, 'n') + "\r\n")};
      for (int f = 0; f < 15; ++f) r.push_back(Value::Bytes("name\t" + std::to_string(i * 15 + f)));
      table->Append(r);
    }
    table->Close();
  }
  std::vector<std::string> lines;
  {
    auto table = Table::Open(path, options);
    for (uint32_t i = 0; i < table->RecordCount(); ++i) {
      lines.push_back(FormatRecord(table->info().fields, table->ReadRecord(i)) + "\n");
    }
  }
  std::string want;
  for (const auto& line : lines) want += line;
  const ToolRun whole = RunTool({"dump", "--password", "pieces", path});
  ASSERT_EQ(whole.status, 0) << whole.err;
  EXPECT_TRUE(whole.out == want) << whole.out.size() << " bytes, not " << want.size();

  // The memo file cut short: the later records' notes are gone.
  const std::string mb = dir / "WIDE.MB";
  testing::WriteFile(mb, ReadFile(mb).substr(0, ReadFile(mb).size() / 2));
  const ToolRun cut = RunTool({"dump", "--password", "pieces", path});
  EXPECT_EQ(cut.status, 1);
  EXPECT_NE(cut.err.find("WIDE.MB"), std::string::npos) << cut.err;
  EXPECT_LT(cut.out.size(), want.size());
  EXPECT_EQ(want.compare(0, cut.out.size(), cut.out), 0) << "not the first lines";
  EXPECT_TRUE(cut.out.empty() || cut.out.back() == '\n');
}

TEST(VexoTable, InfoDescribesTheTable) {
  const ToolRun run = RunTool({"info", kSamples + "/db/CUSTOMER.DB"});
  ASSERT_EQ(run.status, 0) << run.err;
  for (const char* line : {"level: 7", "block size: 2 KB", "records: 20", "code page: 1252", "sort order: ANSII850",
                           "encrypted: no", "key fields: 1", "CustNo\tAutoInc\t4 *", "Comments\tMemo\t110",
                           "CUSTOMER.PX", "CUSTOMER.X06", "CUSTOMER.Y06"}) {
    EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
  }
}

// The checks and links of the table's .VAL follow the file list; a table
// without one shows no such section, and neither does a secondary index,
// whose stem is its table's.
TEST(VexoTable, InfoListsTheChecksAndLinksOfTheVal) {
  struct Case {
    const char* table;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"joins/multiple.db",
       {"validity checks: 2\n", "  FK\trequired\n", "  A\tpicture \"[(*3{#}) ]*3{#}-*4{#}\"\n",
        "referential integrity: 3\n", "  fk2\tdetail of primary.db\tFK2 -> field 1\tupdate cascade\n",
        "  to_multiple\tmaster of to_multiple.db\tfield 2 -> ID\tupdate cascade\n"}},
      {"joins/two.db", {"  reference\tmaster of fk4.DB\tfields 2, 4 -> ID1, ID2\tupdate restrict\n"}},
      {"fields/logical.db", {"  BOOL\trequired, default true\n", "referential integrity: 0\n"}},
      {"joins/joinb.db", {"  Id\tlookup joina.db (this field only, help and fill)\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    const ToolRun run = RunTool({"info", kSamples + "/" + c.table});
    ASSERT_EQ(run.status, 0) << run.err;
    const size_t files = run.out.find("index and check files:");
    for (const auto& line : c.lines) {
      EXPECT_GT(run.out.find(line), files) << line << "\n" << run.out;
      EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
    }
  }
  for (const char* file : {"db/CUSTOMER.DB", "joins/C.X02"}) {
    const ToolRun run = RunTool({"info", kSamples + "/" + file});
    EXPECT_EQ(run.out.find("validity checks"), std::string::npos) << run.out;
  }
  // A damaged .VAL is reported in its place; the table is still described.
  TempDir dir;
  const std::string fk1 = testing::CopySample("joins/fk1.db", dir.path());
  testing::WriteFile(dir / "fk1.val", ReadFile(dir / "fk1.val").substr(0, 100));
  const ToolRun damaged = RunTool({"info", fk1});
  EXPECT_EQ(damaged.status, 0) << damaged.err;
  EXPECT_NE(damaged.out.find("fields: 2\n"), std::string::npos) << damaged.out;
  EXPECT_NE(damaged.out.find("validity checks: cannot be read: " + dir / "fk1.val"), std::string::npos)
      << damaged.out;
}

TEST(VexoTable, SecondaryIndexFilesShowAsTables) {
  for (const char* file : {"db/CUSTOMER.X06", "joins/C.X02", "joins/fk4.XG0", "db/AREACODES.XG0", "joins/case.x01"}) {
    SCOPED_TRACE(file);
    const std::string path = kSamples + "/" + file;
    const ToolRun info = RunTool({"info", path});
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("Blk Num\tShort\t2"), std::string::npos) << info.out;
    const ToolRun dump = RunTool({"dump", path});
    ASSERT_EQ(dump.status, 0) << dump.err;
    auto x = Table::Open(path, vexo::engine::testing::Opening());
    std::string want;
    for (uint32_t i = 0; i < x->RecordCount(); ++i) want += FormatRecord(x->info().fields, x->ReadRecord(i)) + "\n";
    EXPECT_EQ(dump.out, want);
  }
  const ToolRun customer = RunTool({"info", kSamples + "/db/CUSTOMER.X06"});
  for (const char* line : {"records: 20", "key fields: 2", "City\tAlpha\t15 *", "CustNo\tAutoInc\t4 *"}) {
    EXPECT_NE(customer.out.find(line), std::string::npos) << line << "\n" << customer.out;
  }
}

TEST(VexoTable, FailuresNameTheFileAndExitWithOne) {
  const std::string encrypted = kSamples + "/encrypt/encrypted.db";
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  TempDir dir;
  testing::WriteFile(dir / "junk.db", "not a table at all");
  const Case cases[] = {
      {{"dump", encrypted}, "no password"},
      {{"--password", "guess", "dump", encrypted}, "wrong"},
      {{"info", dir / "missing.db"}, "missing.db"},
      {{"dump", dir / "junk.db"}, "junk.db"},
  };
  for (const auto& c : cases) {
    const ToolRun run = RunTool(c.args);
    EXPECT_EQ(run.status, 1) << c.says;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    EXPECT_TRUE(run.out.empty());
  }
  // A missing table is named once, as missing.
  for (const char* command : {"info", "dump"}) {
    const std::string missing = dir / "missing.db";
    const ToolRun run = RunTool({command, missing});
    ASSERT_NE(run.err.find(missing), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find(missing, run.err.find(missing) + 1), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("does not exist"), std::string::npos) << run.err;
  }
  // The key in the header is for the system's own checks, not for the tool.
  const ToolRun decoded = RunTool({"--ignore-password", "dump", encrypted});
  EXPECT_EQ(decoded.status, 2);
  EXPECT_TRUE(decoded.out.empty());
  OpenOptions below = vexo::engine::testing::Opening();
  below.ignore_password = true;
  auto table = Table::Open(encrypted, below);
  std::string records;
  for (uint32_t i = 0; i < table->RecordCount(); ++i) {
    records += FormatRecord(table->info().fields, table->ReadRecord(i)) + "\n";
  }
  EXPECT_EQ(records, "1\tValue 1\n2\tValue 2\n3\tValue 3\n4\tLast one\n");
}

// An encrypted table of three records with password kPassword; returns the
// records in the tool's dump form.
constexpr char kPassword[] = "Tamber9";

std::string MakeEncrypted(const std::string& path) {
  TableSpec design;
  design.password = kPassword;
  design.fields = {{"Id", FieldType::Long, 4}, {"Name", FieldType::Alpha, 20}};
  auto table = Table::Create(path, design, vexo::engine::testing::Opening());
  std::string dump;
  for (int i = 1; i <= 3; ++i) {
    Record r = {Value::Int(i), Value::Bytes("Name " + std::to_string(i))};
    table->Append(r);
    dump += FormatRecord(design.fields, r) + "\n";
  }
  table->Close();
  return dump;
}

void WritePasswordFile(const std::string& path, const std::string& text, mode_t mode) {
  testing::WriteFile(path, text);
  chmod(path.c_str(), mode);
}

TEST(VexoTable, PasswordComesFromTheCommandLineOrAPrivateFile) {
  TempDir dir;
  const std::string table = dir / "secret.db";
  const std::string dump = MakeEncrypted(table);
  const std::string right = dir / "right", crlf = dir / "crlf", wrong = dir / "wrong", empty = dir / "empty";
  WritePasswordFile(right, std::string(kPassword) + "\nsecond line\n", 0600);
  WritePasswordFile(crlf, std::string(kPassword) + "\r\n", 0400);
  WritePasswordFile(wrong, "Guess1\n", 0600);
  WritePasswordFile(empty, "\nTamber9\n", 0600);
  const std::string group = dir / "group", others = dir / "others", missing = dir / "missing";
  WritePasswordFile(group, kPassword, 0640);
  WritePasswordFile(others, kPassword, 0602);
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* says;  // on standard error; the dump on success
  };
  const Case cases[] = {
      {{"dump", table}, 1, "no password"},
      {{"-p", kPassword, "dump", table}, 0, ""},
      {{"--password-file", right, "dump", table}, 0, ""},
      {{"dump", table, "--password-file", crlf}, 0, ""},
      {{"--password-file", right, "info", table}, 0, ""},
      {{"--password-file", wrong, "dump", table}, 1, "wrong"},
      {{"--password-file", empty, "dump", table}, 1, "empty"},
      {{"--password-file", group, "dump", table}, 1, "chmod 600"},
      {{"--password-file", others, "dump", table}, 1, "chmod 600"},
      {{"--password-file", dir.path(), "dump", table}, 1, "not a regular file"},
      {{"--password-file", missing, "dump", table}, 1, "No such file"},
      {{"-p", kPassword, "--password-file", right, "dump", table}, 2, "not both"},
      {{"--ignore-password", "dump", table}, 2, "ignore-password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const ToolRun run = RunTool(c.args);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find(kPassword), std::string::npos) << run.err;  // never shown
    if (c.status != 0) {
      EXPECT_TRUE(run.out.empty()) << run.out;
    } else if (std::find(c.args.begin(), c.args.end(), "dump") != c.args.end()) {
      EXPECT_EQ(run.out, dump);
    }
    // A file the tool refuses is named, so that the user knows which to fix.
    for (const std::string& refused : {group, others, missing}) {
      if (std::find(c.args.begin(), c.args.end(), refused) != c.args.end()) {
        EXPECT_NE(run.err.find(refused), std::string::npos) << run.err;
      }
    }
  }
}

// The tool on a terminal of its own (a pseudo-terminal), as a user at it.
TEST(VexoTable, AsksForAMissingPasswordOnTheTerminalWithoutEcho) {
  TempDir dir;
  const std::string table = dir / "secret.db";
  const std::string dump = MakeEncrypted(table);
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execl(VEXO_TABLE_TOOL, VEXO_TABLE_TOOL, "dump", table.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // All the child writes, up to its end (EIO once the terminal's last user is gone).
  std::string seen;
  auto read_until = [&](const std::string& wanted) {
    char buf[256];
    while (wanted.empty() || seen.find(wanted) == std::string::npos) {
      const ssize_t n = read(master, buf, sizeof(buf));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      seen.append(buf, static_cast<size_t>(n));
    }
  };
  read_until("Password: ");
  const size_t prompt = seen.find("Password: ");
  if (prompt != std::string::npos) {
    const std::string typed = std::string(kPassword) + "\n";
    EXPECT_EQ(write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    read_until("");
  }
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_NE(prompt, std::string::npos) << seen;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << seen;
  EXPECT_EQ(seen.find(kPassword), std::string::npos) << seen;  // not echoed
  std::string output;  // the terminal ends lines with CR LF
  for (char ch : seen.substr(prompt + 10)) {
    if (ch != '\r') output += ch;
  }
  EXPECT_EQ(output, "\n" + dump);
}

TEST(VexoTable, BusyTableIsReported) {
  TempDir dir;
  const std::string path = testing::CopySample("fields/long.db", dir.path());
  OpenOptions o = vexo::engine::testing::Opening();
  o.lock_mode = platform::FileLock::Mode::Exclusive;
  auto held = Table::Open(path, o);  // this process holds it; the tool is another
  const ToolRun run = RunTool({"dump", path});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find(path), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("in use"), std::string::npos) << run.err;
}

TEST(VexoTable, HelpAndUsage) {
  const ToolRun help = RunTool({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("dump"), std::string::npos);
  EXPECT_EQ(RunTool({"frobnicate", kSamples + "/fields/long.db"}).status, 2);
  EXPECT_EQ(RunTool({"dump"}).status, 2);
}

}  // namespace
}  // namespace vexo::engine
