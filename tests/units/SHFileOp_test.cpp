// TShellFileOp over real files on a drive C: of its own: the requests the
// run makes (backup copy, index deletion), with tables held by a second
// process, planted links, a full disk and a cancelled progress window.
#include "units/SHFileOp.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/error.h"
#include "test_util.h"
#include "tests/support/child_process.h"
#include "tests/support/forwarding_env.h"
#include "vcl/forms.h"
#include "vcl/shellapi.h"

namespace vexo::units {
namespace {

using platform::testing::LockHolder;
using platform::testing::ReadFile;
using platform::testing::ScopedEnv;
using platform::testing::TempDir;
using platform::testing::WriteFile;
using vcl::TMsgDlgType;
using vcl::TRecordingApplication;
using Mode = platform::FileLock::Mode;
using Names = std::vector<std::string>;
using Files = std::map<std::string, std::string>;
namespace fs = std::filesystem;

// The component's inner steps, open to the tests.
class ProbeFileOp : public TShellFileOp {
 public:
  using TShellFileOp::BuildFlags;
  using TShellFileOp::BuildNameList;
  using TShellFileOp::Execute;
  using TShellFileOp::Request;
  using TShellFileOp::TShellFileOp;
};

// The files of a directory (not below it) with their contents.
Files FilesIn(const std::string& dir) {
  Files out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (e.is_symlink()) out[name] = "-> " + fs::read_symlink(e.path()).string();
    else if (e.is_directory()) out[name] = "<dir>";
    else out[name] = ReadFile(e.path().string());
  }
  return out;
}

// The bytes of a literal, zero bytes and all (not its terminating one).
template <size_t N>
std::string Bytes(const char (&literal)[N]) {
  return std::string(literal, N - 1);
}

// A file system whose writes fail with "no space" (or `errnum`) once `room`
// bytes of copies have been written.
class FullDiskEnv : public platform::EnvWrapper {
 public:
  explicit FullDiskEnv(size_t room, int errnum = ENOSPC) : room_(room), errnum_(errnum) {}
  std::unique_ptr<platform::WritableFile> Create(const std::string& path, platform::FileMode mode) override {
    return std::make_unique<File>(this, EnvWrapper::Create(path, mode));
  }

 private:
  class File : public platform::testing::ForwardingFile {
   public:
    File(FullDiskEnv* env, std::unique_ptr<platform::WritableFile> base)
        : ForwardingFile(std::move(base)), env_(env) {}
    void Append(std::string_view data) override {
      if (data.size() > env_->room_) throw platform::IoError(path(), env_->errnum_);
      env_->room_ -= data.size();
      ForwardingFile::Append(data);
    }

   private:
    FullDiskEnv* env_;
  };
  size_t room_;
  int errnum_;
};

// Drive C: in a temporary directory with the data directory C:\DATA, the
// component as the main window sets it, and a recording application.
class ShellFileOpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(data());
    WriteFile(config_ / "settings.ini", "[Drives]\nC=" + drive_.path() + "\n");
    env_.Set("VEXO_CONFIG_DIR", config_.path());
    vcl::SetApplication(&app_);
    op_.SetFilesOnly(false);
    op_.SetNoConfirmation(true);
    op_.SetAutoMakeDir(true);
    op_.SetRenameOnCollision(false);
    op_.SetAnimate(true);
    op_.SetProgressTitle("");
  }
  void TearDown() override {
    vcl::SetShellFileEnv(nullptr);
    vcl::SetApplication(nullptr);
  }

  std::string data() const { return drive_ / "DATA"; }
  std::string backup() const { return drive_ / "backup/PreIndex20240305"; }
  void Put(const Files& files) {
    for (const auto& [name, contents] : files) WriteFile(data() + "/" + name, contents);
  }
  void AddAll(const Names& names) {
    for (const auto& n : names) op_.AddFile(n);
  }
  Names BoxTexts() const {
    Names out;
    for (const auto& b : app_.boxes) out.push_back(b.text);
    return out;
  }

  TempDir drive_, config_;
  ScopedEnv env_;
  TRecordingApplication app_;
  ProbeFileOp op_{nullptr};
};

const Files kTables = {{"Stock.DB", "stock records"},  {"Stock.MB", "stock memos"}, {"Stock.PX", "stock key"},
                       {"Orders.db", "order records"}, {"Orders.X02", "orders idx"}, {"Notes.txt", "notes"}};

TEST_F(ShellFileOpTest, APatternAddedInAnyLetterCaseIsOneEntryAndEachFileIsHandledOnce) {
  Put(kTables);
  AddAll({"C:\\DATA\\*.db", "c:\\data\\*.DB", "C:\\DATA\\*.Db", "C:\\DATA\\Stock.DB", "C:\\DATA\\*.mb"});
  EXPECT_EQ(op_.FileList()->Text(), "C:\\DATA\\*.db\r\nC:\\DATA\\*.mb\r\nC:\\DATA\\Stock.DB\r\n");

  EXPECT_FALSE(op_.CopyFiles("C:\\backup\\PreIndex20240305"));
  EXPECT_EQ(op_.Destination(), "C:\\backup\\PreIndex20240305");
  ASSERT_EQ(app_.file_progress.size(), 1u);
  const auto& window = app_.file_progress[0];
  EXPECT_EQ(window.title, "Copying...");
  EXPECT_EQ(window.total, 3);
  EXPECT_EQ(window.steps, (std::vector<std::pair<int, std::string>>{
                              {0, "C:\\DATA\\Orders.db"}, {1, "C:\\DATA\\Stock.DB"}, {2, "C:\\DATA\\Stock.MB"}}));
  EXPECT_TRUE(window.ended);
  EXPECT_TRUE(app_.boxes.empty());
  EXPECT_TRUE(op_.FailedNames().empty());
  EXPECT_EQ(op_.FileList()->Count(), 0);
}

TEST_F(ShellFileOpTest, TheNameBlockHoldsEachEntryThenAZeroAndOneZeroMore) {
  struct Case {
    Names entries;
    std::string block;
  };
  const Case cases[] = {
      {{}, Bytes("\0")},
      {{"C:\\DATA\\*.px"}, Bytes("C:\\DATA\\*.px\0\0")},
      {{"b", "A", "C:\\Caf\xE9\\*.x*"}, Bytes("A\0b\0C:\\Caf\xE9\\*.x*\0\0")},
  };
  for (const Case& c : cases) {
    vcl::TStringList list;
    list.SetSorted(true);
    for (const auto& e : c.entries) list.Add(e);
    const std::string block = ProbeFileOp::BuildNameList(list);
    EXPECT_EQ(block, c.block);
    size_t length = 1;
    for (const auto& e : c.entries) length += e.size() + 1;
    EXPECT_EQ(block.size(), length);
  }
}

TEST_F(ShellFileOpTest, TheFlagsFollowThePropertiesAndTheFunction) {
  struct Case {
    bool files_only, no_confirmation, auto_make_dir, rename_on_collision, animate;
    const char* title;
    unsigned function;
    uint16_t flags;
  };
  const Case cases[] = {
      // The main window's settings.
      {false, true, true, false, true, "", vcl::FO_COPY, 0x0210},
      {false, true, true, false, true, "", vcl::FO_DELETE, 0x0010},
      {false, false, false, false, true, "", vcl::FO_COPY, 0x0000},
      {false, false, false, false, false, "", vcl::FO_DELETE, 0x0004},
      {true, false, false, false, true, "", vcl::FO_DELETE, 0x0080},
      {false, false, false, true, true, "", vcl::FO_COPY, 0x0008},
      {false, false, true, true, true, "", vcl::FO_DELETE, 0x0000},
      {false, false, false, false, true, "Backing up", vcl::FO_COPY, 0x0100},
      {true, true, true, true, false, "Backing up", vcl::FO_COPY, 0x039C},
      {true, true, true, true, false, "Backing up", vcl::FO_DELETE, 0x0194},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "flags " << std::hex << c.flags);
    ProbeFileOp op(nullptr);
    op.SetFilesOnly(c.files_only);
    op.SetNoConfirmation(c.no_confirmation);
    op.SetAutoMakeDir(c.auto_make_dir);
    op.SetRenameOnCollision(c.rename_on_collision);
    op.SetAnimate(c.animate);
    op.SetProgressTitle(c.title);
    op.Request().function = c.function;
    op.BuildFlags();
    EXPECT_EQ(op.Request().flags, c.flags);
    EXPECT_EQ(op.Request().progress_title, c.title);
    EXPECT_EQ(op.Request().owner_window, nullptr);
    EXPECT_EQ(op.Request().name_mappings, nullptr);
  }
}

TEST_F(ShellFileOpTest, TheFirstBackupMakesItsDirectoriesAndASecondOneReplacesItsFiles) {
  Put(kTables);
  // Every byte value, and more than one copy buffer.
  std::string big;
  for (int i = 0; i < 300000; ++i) big += static_cast<char>(i * 31 % 256);
  Put({{"Big.DB", big}});
  Files expected = {{"Big.DB", big}, {"Orders.db", "order records"}, {"Stock.DB", "stock records"},
                    {"Stock.MB", "stock memos"}};

  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    AddAll({"C:\\DATA\\*.db", "C:\\DATA\\*.mb"});
    EXPECT_FALSE(op_.CopyFiles("C:\\backup\\PreIndex20240305"));
    EXPECT_EQ(FilesIn(backup()), expected);
    // The same day again, after the data changed and a copy was spoilt.
    Put({{"Stock.DB", "stock records, later"}});
    expected["Stock.DB"] = "stock records, later";
    WriteFile(backup() + "/Stock.MB", "a spoilt copy");
  }
  EXPECT_TRUE(app_.boxes.empty());
  EXPECT_TRUE(op_.FailedNames().empty());
}

TEST_F(ShellFileOpTest, RenameOnCollisionKeepsTheEarlierCopyAndGivesTheNewOneAFreeName) {
  Put({{"Stock.DB", "today"}});
  fs::create_directories(backup());
  WriteFile(backup() + "/Stock.DB", "yesterday");
  op_.SetRenameOnCollision(true);
  for (const char* expected_name : {"Copy of Stock.DB", "Copy (2) of Stock.DB"}) {
    op_.AddFile("C:\\DATA\\Stock.DB");
    EXPECT_FALSE(op_.CopyFiles("C:\\backup\\PreIndex20240305"));
    EXPECT_EQ(ReadFile(backup() + "/" + expected_name), "today");
  }
  EXPECT_EQ(FilesIn(backup()).size(), 3u);
  EXPECT_EQ(ReadFile(backup() + "/Stock.DB"), "yesterday");
}

// The run's index deletion while another program holds Stock: its index
// files stay and are reported in one box, every other match goes, a
// directory whose name matches with all it holds.
TEST_F(ShellFileOpTest, DeletingLeavesAHeldTablesFilesReportsThemInOneBoxAndDeletesTheRest) {
  Put(kTables);
  Put({{"Stock.X02", "stock idx"}, {"Stock.YG2", "stock idx"}, {"Orders.PX", "orders key"}, {"readme.xyz", "x"}});
  fs::create_directories(data() + "/Old.Ydir/deeper");
  WriteFile(data() + "/Old.Ydir/deeper/a.db", "a");
  for (Mode mode : {Mode::Shared, Mode::Exclusive}) {
    SCOPED_TRACE(mode == Mode::Shared ? "shared" : "exclusive");
    app_.boxes.clear();
    LockHolder holder(data() + "/Stock.DB", mode);
    ASSERT_EQ(holder.Report(), "locked");
    AddAll({"C:\\DATA\\*.px", "C:\\DATA\\*.x*", "C:\\DATA\\*.y*"});
    EXPECT_FALSE(op_.DeleteFiles());

    const Names failed = {"C:\\DATA\\Stock.PX", "C:\\DATA\\Stock.X02", "C:\\DATA\\Stock.YG2"};
    EXPECT_EQ(op_.FailedNames(), failed);
    ASSERT_EQ(app_.boxes.size(), 1u);
    EXPECT_EQ(app_.boxes[0].text,
              "C:\\DATA\\Stock.PX: in use by another program\r\n"
              "C:\\DATA\\Stock.X02: in use by another program\r\n"
              "C:\\DATA\\Stock.YG2: in use by another program");
    EXPECT_EQ(app_.boxes[0].type, TMsgDlgType::mtError);
    EXPECT_EQ(app_.boxes[0].caption, "Error Deleting Files");
    EXPECT_EQ(FilesIn(data()), (Files{{"Notes.txt", "notes"},
                                      {"Orders.db", "order records"},
                                      {"Stock.DB", "stock records"},
                                      {"Stock.MB", "stock memos"},
                                      {"Stock.PX", "stock key"},
                                      {"Stock.X02", "stock idx"},
                                      {"Stock.YG2", "stock idx"}}));
    EXPECT_EQ(op_.FileList()->Count(), 0);
  }
}

TEST_F(ShellFileOpTest, APatternMatchingNothingIsReportedAndTheOthersAreStillCopied) {
  Put({{"Stock.DB", "stock"}});
  AddAll({"C:\\DATA\\*.db", "C:\\DATA\\*.mb", "C:\\NOWHERE\\*.db", "Q:\\DATA\\*.db"});
  EXPECT_FALSE(op_.CopyFiles("C:\\backup\\PreIndex20240305"));
  EXPECT_EQ(FilesIn(backup()), (Files{{"Stock.DB", "stock"}}));
  EXPECT_EQ(op_.FailedNames(), (Names{"C:\\DATA\\*.mb", "C:\\NOWHERE\\*.db", "Q:\\DATA\\*.db"}));
  ASSERT_EQ(app_.boxes.size(), 1u);
  EXPECT_EQ(app_.boxes[0].caption, "Error Copying Files");
  const std::string text = app_.boxes[0].text;
  EXPECT_EQ(text.substr(0, text.find("Q:")),
            "C:\\DATA\\*.mb: cannot find the file\r\nC:\\NOWHERE\\*.db: cannot find the file\r\n");
  EXPECT_NE(text.find("Q:\\DATA\\*.db: drive Q: is not mapped"), std::string::npos) << text;

  // An empty data directory: nothing to copy, and no backup directory made.
  fs::remove_all(drive_ / "backup");
  fs::remove(data() + "/Stock.DB");
  AddAll({"C:\\DATA\\*.db", "C:\\DATA\\*.mb"});
  EXPECT_FALSE(op_.CopyFiles("C:\\backup\\PreIndex20240305"));
  EXPECT_EQ(op_.FailedNames(), (Names{"C:\\DATA\\*.db", "C:\\DATA\\*.mb"}));
  EXPECT_FALSE(fs::exists(drive_ / "backup"));
}

TEST_F(ShellFileOpTest, AFullDiskFailsTheFileItHitsAndTheCopyGoesOnWithTheRest) {
  // A full disk is the destination's lack of room, said first; any other
  // failure to write names the file written, spelt as in the destination.
  const std::string dest = "C:\\backup\\PreIndex20240305";
  const std::string io = std::strerror(EIO);
  const Files earlier = {{"b.db", "an earlier copy"}};
  const Files others = {{"A.DB", std::string(100, 'a')}, {"C.DB", std::string(100, 'c')}};
  const struct {
    const char* from;
    int errnum;
    const char* failed;
    std::string says;
    const char* below;  // where in the backup the copies go
  } cases[] = {
      {"C:\\DATA\\*.DB", ENOSPC, "C:\\DATA\\B.DB", "no room left on " + dest + " (copying C:\\DATA\\B.DB)", ""},
      {"C:\\DATA\\*.DB", EIO, "C:\\DATA\\B.DB", "C:\\DATA\\B.DB: " + io + " (writing " + dest + "\\b.db)", ""},
      {"C:\\DATA\\Sub", ENOSPC, "C:\\DATA\\Sub\\B.DB", "no room left on " + dest + " (copying C:\\DATA\\Sub\\B.DB)",
       "/Sub"},
      {"C:\\DATA\\Sub", EIO, "C:\\DATA\\Sub\\B.DB",
       "C:\\DATA\\Sub\\B.DB: " + io + " (writing " + dest + "\\Sub\\b.db)", "/Sub"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    fs::remove_all(drive_ / "backup");
    for (const std::string& dir : {data(), data() + "/Sub"}) {
      fs::create_directories(dir);
      for (const auto& [name, contents] : others) WriteFile(dir + "/" + name, contents);
      WriteFile(dir + "/B.DB", std::string(5000, 'b'));
    }
    // The destination has the file already, spelt otherwise.
    fs::create_directories(backup() + c.below);
    WriteFile(backup() + c.below + "/b.db", "an earlier copy");
    FullDiskEnv full(300, c.errnum);
    vcl::SetShellFileEnv(&full);
    op_.AddFile(c.from);
    EXPECT_FALSE(op_.CopyFiles(dest));
    vcl::SetShellFileEnv(nullptr);
    EXPECT_EQ(op_.FailedNames(), (Names{c.failed}));
    EXPECT_EQ(BoxTexts(), (Names{c.says}));
    app_.boxes.clear();
    // No half file under any name; the earlier copy as it was.
    Files left = others;
    left.insert(earlier.begin(), earlier.end());
    EXPECT_EQ(FilesIn(backup() + c.below), left);
  }
}

TEST_F(ShellFileOpTest, LinksAreNeitherCopiedNorWrittenThroughNorFollowedByADeletion) {
  TempDir elsewhere;
  WriteFile(elsewhere / "secret", "secret");
  Put({{"Stock.DB", "stock"}});
  fs::create_symlink(elsewhere / "secret", data() + "/Evil.DB");
  fs::create_symlink(elsewhere.path(), data() + "/Evil.PX");

  AddAll({"C:\\DATA\\*.db"});
  op_.CopyFiles("C:\\backup\\PreIndex20240305");
  EXPECT_EQ(BoxTexts(), (Names{"C:\\DATA\\Evil.DB: a symbolic link: not followed"}));
  EXPECT_EQ(FilesIn(backup()), (Files{{"Stock.DB", "stock"}}));

  // A backup directory that is a link to somewhere else.
  app_.boxes.clear();
  fs::create_symlink(elsewhere.path(), drive_ / "backup/PreIndex20240306");
  AddAll({"C:\\DATA\\Stock.DB"});
  op_.CopyFiles("C:\\backup\\PreIndex20240306\\sub");
  EXPECT_EQ(BoxTexts(), (Names{"C:\\DATA\\Stock.DB: the destination C:\\backup\\PreIndex20240306 is a symbolic "
                               "link: not followed"}));
  EXPECT_EQ(FilesIn(elsewhere.path()), (Files{{"secret", "secret"}}));

  app_.boxes.clear();
  AddAll({"C:\\DATA\\*.db", "C:\\DATA\\*.px"});
  EXPECT_FALSE(op_.DeleteFiles());
  EXPECT_TRUE(app_.boxes.empty());
  EXPECT_TRUE(FilesIn(data()).empty());
  EXPECT_EQ(FilesIn(elsewhere.path()), (Files{{"secret", "secret"}}));
}

TEST_F(ShellFileOpTest, ADirectoryMatchingAPatternIsCopiedWithItsContentsUnlessFilesOnly) {
  Put({{"Stock.DB", "stock"}});
  fs::create_directories(data() + "/Archive.DB/deeper");
  WriteFile(data() + "/Archive.DB/deeper/old.db", "old");
  struct Case {
    bool files_only;
    std::string pattern;
    Files expected;
  };
  const Case cases[] = {
      {false, "C:\\DATA\\*.db", {{"Archive.DB", "<dir>"}, {"Stock.DB", "stock"}}},
      {true, "C:\\DATA\\*.db", {{"Stock.DB", "stock"}}},
      {true, "C:\\DATA\\Archive.DB", {{"Archive.DB", "<dir>"}}},  // named outright
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern + (c.files_only ? " files only" : ""));
    fs::remove_all(drive_ / "backup");
    op_.SetFilesOnly(c.files_only);
    op_.AddFile(c.pattern);
    EXPECT_FALSE(op_.CopyFiles("C:\\backup\\PreIndex20240305"));
    EXPECT_TRUE(app_.boxes.empty());
    EXPECT_EQ(FilesIn(backup()), c.expected);
    if (c.expected.count("Archive.DB")) {
      EXPECT_EQ(ReadFile(backup() + "/Archive.DB/deeper/old.db"), "old");
    }
  }
}

TEST_F(ShellFileOpTest, TheProgressWindowFollowsAnimateAndTheTitleAndItsCancelAbortsTheRequest) {
  Put({{"A.DB", "a"}, {"B.DB", "b"}, {"C.DB", "c"}});

  op_.SetProgressTitle("Backing up");
  op_.AddFile("C:\\DATA\\*.db");
  op_.CopyFiles("C:\\backup\\PreIndex20240305");
  ASSERT_EQ(app_.file_progress.size(), 1u);
  EXPECT_EQ(app_.file_progress[0].title, "Backing up");
  EXPECT_EQ(app_.file_progress[0].steps,
            (std::vector<std::pair<int, std::string>>{{0, ""}, {1, ""}, {2, ""}}));

  op_.SetAnimate(false);
  op_.AddFile("C:\\DATA\\*.db");
  op_.CopyFiles("C:\\backup\\PreIndex20240305");
  EXPECT_EQ(app_.file_progress.size(), 1u);

  op_.SetAnimate(true);
  op_.SetProgressTitle("");
  app_.on_file_progress = [](int done, const std::string&) { return done == 1; };
  op_.AddFile("C:\\DATA\\*.db");
  EXPECT_TRUE(op_.DeleteFiles());
  ASSERT_EQ(app_.file_progress.size(), 2u);
  EXPECT_EQ(app_.file_progress[1].title, "Deleting...");
  EXPECT_TRUE(app_.file_progress[1].ended);
  EXPECT_EQ(FilesIn(data()), (Files{{"B.DB", "b"}, {"C.DB", "c"}}));
  EXPECT_TRUE(app_.boxes.empty());
  EXPECT_TRUE(op_.FailedNames().empty());
  EXPECT_EQ(op_.FileList()->Count(), 0);
}

// Without NoConfirmation a question would be asked; with nobody to ask it
// is answered No, which aborts that operation.
TEST_F(ShellFileOpTest, WithoutNoConfirmationNothingIsReplacedOrDeleted) {
  Put({{"Stock.DB", "today"}, {"Orders.DB", "orders"}});
  fs::create_directories(backup());
  WriteFile(backup() + "/Stock.DB", "yesterday");
  op_.SetNoConfirmation(false);

  op_.AddFile("C:\\DATA\\*.db");
  EXPECT_TRUE(op_.CopyFiles("C:\\backup\\PreIndex20240305"));
  EXPECT_EQ(FilesIn(backup()), (Files{{"Orders.DB", "orders"}, {"Stock.DB", "yesterday"}}));

  op_.SetAutoMakeDir(false);
  op_.AddFile("C:\\DATA\\*.db");
  EXPECT_TRUE(op_.CopyFiles("C:\\backup\\Elsewhere"));
  EXPECT_FALSE(fs::exists(drive_ / "backup/Elsewhere"));

  op_.AddFile("C:\\DATA\\*.db");
  EXPECT_TRUE(op_.DeleteFiles());
  EXPECT_EQ(FilesIn(data()).size(), 2u);
  EXPECT_TRUE(app_.boxes.empty());
}

// FailedNames and FileList speak of the last request alone, whatever it was.
TEST_F(ShellFileOpTest, EveryRequestEmptiesTheListAndFailedNamesTellsOfTheLastOneOnly) {
  Put({{"Stock.DB", "stock"}});
  struct Step {
    Names added;
    bool copy;
    Names failed;
  };
  const Step steps[] = {
      {{"C:\\DATA\\*.mb"}, true, {"C:\\DATA\\*.mb"}},
      {{}, true, {}},  // nothing pending: no request at all
      {{"C:\\DATA\\*.mb"}, false, {"C:\\DATA\\*.mb"}},
      {{"C:\\DATA\\Stock.DB"}, true, {}},
      {{"C:\\DATA\\*.db", "C:\\DATA\\*.px"}, false, {"C:\\DATA\\*.px"}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::PrintToString(s.added));
    app_.boxes.clear();
    app_.file_progress.clear();
    AddAll(s.added);
    EXPECT_FALSE(s.copy ? op_.CopyFiles("C:\\backup\\PreIndex20240305") : op_.DeleteFiles());
    EXPECT_EQ(op_.FailedNames(), s.failed);
    EXPECT_EQ(app_.boxes.size(), s.failed.empty() ? 0u : 1u);
    EXPECT_EQ(op_.FileList()->Count(), 0);
    if (s.added.empty()) {
      EXPECT_TRUE(app_.file_progress.empty());
    }
  }
  EXPECT_FALSE(fs::exists(data() + "/Stock.DB"));
  EXPECT_EQ(ReadFile(backup() + "/Stock.DB"), "stock");
}

TEST_F(ShellFileOpTest, TheComponentBelongsToItsOwnerAndStartsWithTheSettingsThisSystemUses) {
  vcl::TComponent owner(nullptr);
  auto* op = new TShellFileOp(&owner);
  op->SetName("FileOp");
  EXPECT_EQ(owner.FindComponent("fileop"), op);
  EXPECT_EQ(op->ClassName(), "TShellFileOp");
  EXPECT_FALSE(op->FilesOnly());
  EXPECT_TRUE(op->NoConfirmation());
  EXPECT_TRUE(op->AutoMakeDir());
  EXPECT_FALSE(op->RenameOnCollision());
  EXPECT_TRUE(op->Animate());
  EXPECT_EQ(op->ProgressTitle(), "");
  EXPECT_TRUE(op->FileList()->Sorted());
  EXPECT_EQ(op->FileList()->Duplicates(), vcl::TDuplicates::dupIgnore);
}

}  // namespace
}  // namespace vexo::units
