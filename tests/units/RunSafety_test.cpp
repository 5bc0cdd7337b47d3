// What a run that stops early leaves behind, over real data directories:
// System.db keeps its primary index, a backup that could not be made whole
// is gone, the room is checked before anything changes, the run's lock is
// never taken through a link, and the backup is no more open than the data.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "engine/files/table_files.h"
#include "tests/support/child_process.h"
#include "units/RunSafety.h"
#include "units_fixture.h"
#include "tests/support/engine_options.h"

namespace vexo::units {
namespace {

using platform::testing::ReadFile;
using platform::testing::WriteFile;

// Every file of `dir` by name with its bytes, but the log and the run's
// lock, which every run writes.
std::map<std::string, std::string> DataFiles(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name == "Log.txt" || name == kRunLockName) continue;
    files[name] = e.is_regular_file() ? ReadFile(e.path().string()) : "(not a file)";
  }
  return files;
}

unsigned PermissionBits(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A mount of its own at `dir` for as long as the object lives; mounted() is
// false where the test may not mount.
class Mount {
 public:
  // A tmpfs of `size` bytes.
  static Mount SmallDisk(const std::string& dir, const std::string& size) {
    fs::create_directories(dir);
    return Mount(dir, ::mount("tmpfs", dir.c_str(), "tmpfs", 0, ("size=" + size + ",mode=0700").c_str()) == 0);
  }
  // `dir` itself again, read-only: root's permission bits cannot stop a
  // writer, a read-only mount does.
  static Mount ReadOnly(const std::string& dir) {
    fs::create_directories(dir);
    if (::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) return Mount(dir, false);
    Mount m(dir, true);
    m.mounted_ = ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
    if (!m.mounted_) ::umount2(dir.c_str(), MNT_DETACH);
    return m;
  }
  Mount(Mount&& other) noexcept : dir_(other.dir_), mounted_(other.mounted_) { other.mounted_ = false; }
  ~Mount() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  // Fills the disk until `left` bytes are free.
  void FillLeaving(uint64_t left) const {
    struct statvfs st;
    ASSERT_EQ(::statvfs(dir_.c_str(), &st), 0);
    const uint64_t free = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
    std::ofstream out(dir_ + "/filler.bin", std::ios::binary);
    const std::string block(4096, 'f');
    for (uint64_t n = 0; n + left < free; n += block.size()) out.write(block.data(), block.size());
  }

 private:
  Mount(std::string dir, bool mounted) : dir_(std::move(dir)), mounted_(mounted) {}
  std::string dir_;
  bool mounted_;
};

class RunSafetyTest : public DataTest {
 protected:
  std::string DriveC() const { return tmp_ / "xdg-data/vexo/c"; }
  std::string BackupDir() const { return DriveC() + "/backup/PreIndex" + BackupStampOf(platform::LocalNow()); }
  static std::string AllBoxes(const PassWindow& w) {
    std::string text;
    for (const std::string& box : w.BoxTexts()) text += box + "\n";
    return text;
  }
  void ExpectSystemTableSound() {
    std::vector<std::string> problems;
    ASSERT_NO_THROW(problems = engine::VerifyTableFiles(data_ + "/System.DB", vexo::engine::testing::RealOptions()));
    EXPECT_EQ(problems, std::vector<std::string>{});
    for (const auto& e : fs::directory_iterator(data_)) {
      EXPECT_FALSE(e.path().filename().string().ends_with(kKeptIndexSuffix)) << e.path();
    }
  }
};

TEST_F(RunSafetyTest, AStopBeforeTheRebuildLeavesEverythingButTheLogAsItWas) {
  struct Case {
    const char* name;
    // Sets the stop up; false when it cannot be set up here.
    std::function<bool()> arrange;
    // Found in the last box.
    const char* says;
  };
  std::unique_ptr<Mount> read_only;
  const Case cases[] = {
      {"c:\\backup is a file",
       [this] {
         fs::create_directories(DriveC());
         WriteFile(DriveC() + "/backup", "not a directory");
         return true;
       },
       "backup directory cannot be made"},
      {"the backup drive is read-only",
       [this, &read_only] {
         read_only = std::make_unique<Mount>(Mount::ReadOnly(DriveC()));
         return read_only->mounted();
       },
       "Read-only file system"},
      {"the table password does not open System.db",
       [this] {
         WriteFile(tmp_ / "config/settings.ini", "[Settings]\nTablePassword=1234\n");
         fs::permissions(tmp_ / "config/settings.ini", fs::perms::owner_read | fs::perms::owner_write);
         return true;
       },
       "System.db cannot be opened with the table password"},
  };
  ASSERT_NO_FATAL_FAILURE(MakeDemoData());
  const auto pristine = DataFiles(data_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.arrange()) {
      std::printf("skipped \"%s\": mounting is not permitted here\n", c.name);
      continue;
    }
    vcl::Session->RemovePassword(kPassword);
    {
      PassWindow w;
      EXPECT_EQ(w.Proceed(), "abort");
      ASSERT_FALSE(w.app.boxes.empty());
      EXPECT_NE(AllBoxes(w).find(c.says), std::string::npos) << AllBoxes(w);
      EXPECT_TRUE(w.app.Terminated());
    }
    vcl::Session->Close();
    vcl::Session->AddPassword(kPassword);
    // System.PX is back, nothing else changed, no part of a backup left.
    EXPECT_EQ(DataFiles(data_), pristine);
    ExpectSystemTableSound();
    EXPECT_FALSE(Exists(BackupDir()));
    read_only.reset();
    fs::remove_all(DriveC());
    fs::remove(tmp_ / "config/settings.ini");
  }
}

TEST_F(RunSafetyTest, ABackupThatFailsPartWayIsRemovedAndItsBoxSaysWhatChanged) {
  ASSERT_NO_FATAL_FAILURE(MakeDemoData());
  const auto pristine = DataFiles(data_);
  // A writer elsewhere holds one table: the others are copied, that one not.
  platform::testing::LockHolder stock(data_ + "/Stock.DB", platform::FileLock::Mode::Exclusive);
  ASSERT_EQ(stock.Report(), "locked");
  {
    PassWindow w;
    EXPECT_EQ(w.Proceed(), "abort");
    ASSERT_GE(w.app.boxes.size(), 2u);
    EXPECT_NE(w.app.boxes.back().text.find("is not complete, so nothing has been changed but the run's lines in the "
                                           "activity log"),
              std::string::npos)
        << w.app.boxes.back().text;
  }
  vcl::Session->Close();
  stock.Kill();
  EXPECT_FALSE(Exists(BackupDir()));
  EXPECT_TRUE(Exists(DriveC() + "/backup"));  // made by the run, empty, harmless
  EXPECT_EQ(DataFiles(data_), pristine);
  ExpectSystemTableSound();
}

// What runs and tools killed part-way leave in the data directory goes at
// the next run: a sort's runs, a write's new files and second names, an
// earlier version's kept index, a repair's second name of the table itself.
// A damaged file an earlier repair kept is the user's and stays.
TEST_F(RunSafetyTest, WhatKilledRunsLeftGoesAtTheNextRunButTheCopiesKeptForTheUser) {
  ASSERT_NO_FATAL_FAILURE(MakeDemoData());
  const std::vector<std::string> leftovers = {
      "Archhead.DB.sort13129-0.tmp", "Archhead.DB.sort13129-1637.tmp", "Stock.DB.sort7-2.tmp",
      "Orders.X02.0123456789ab.vexo-tmp", "Customer.PX.0123456789ab.vexo-old",
      std::string("System.PX") + kKeptIndexSuffix};
  for (const std::string& name : leftovers) WriteFile(data_ + "/" + name, "left by a killed run");
  fs::create_hard_link(data_ + "/Stock.DB", data_ + "/Stock.damaged.DB");
  const std::string kept = ReadFile(data_ + "/Stock.DB");
  WriteFile(data_ + "/Stock.damaged2.DB", kept);
  {
    PassWindow w;
    EXPECT_EQ(w.Proceed(), "");
    EXPECT_TRUE(w.BoxTexts().empty()) << AllBoxes(w);
  }
  for (const std::string& name : leftovers) EXPECT_FALSE(fs::exists(data_ + "/" + name)) << name;
  EXPECT_FALSE(fs::exists(data_ + "/Stock.damaged.DB"));
  EXPECT_EQ(ReadFile(data_ + "/Stock.damaged2.DB"), kept);
  ExpectTablesVerify(data_, {"Stock.damaged2.DB"});
  ExpectSystemTableSound();
}

TEST_F(RunSafetyTest, AnIndexKeptByARunThatEndedAbruptlyIsPutBack) {
  ASSERT_NO_FATAL_FAILURE(MakeDemoData());
  const std::string index = ReadFile(data_ + "/System.PX");
  // A run ended (a power cut) after it set the index aside.
  fs::rename(data_ + "/System.PX", data_ + "/System.PX" + kKeptIndexSuffix);
  WriteFile(tmp_ / "config/settings.ini", "[Settings]\nTablePassword=1234\n");
  fs::permissions(tmp_ / "config/settings.ini", fs::perms::owner_read | fs::perms::owner_write);
  vcl::Session->RemovePassword(kPassword);
  {
    PassWindow w;
    EXPECT_EQ(w.Proceed(), "abort");
  }
  vcl::Session->Close();
  vcl::Session->AddPassword(kPassword);
  EXPECT_EQ(ReadFile(data_ + "/System.PX"), index);
  ExpectSystemTableSound();
  // A clean run after it drops every second name and rebuilds.
  fs::remove(tmp_ / "config/settings.ini");
  WriteFile(data_ + "/System.PX" + kKeptIndexSuffix, "a stale second name");
  {
    PassWindow w;
    EXPECT_EQ(w.Proceed(), "");
    EXPECT_TRUE(w.BoxTexts().empty()) << AllBoxes(w);
  }
  ExpectTablesVerify(data_);
  ExpectSystemTableSound();
}

// "12.3 MB needed, 4.0 MB free" in `text`: the two sizes in megabytes.
bool RoomFigures(const std::string& text, double& needed, double& free) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(R"(([0-9]+\.[0-9]) MB needed, ([0-9]+\.[0-9]) MB free)"))) return false;
  needed = std::stod(m[1]);
  free = std::stod(m[2]);
  return true;
}

double FreeMegabytes(const std::string& dir) {
  struct statvfs st;
  EXPECT_EQ(::statvfs(dir.c_str(), &st), 0);
  return static_cast<double>(st.f_bavail) * st.f_frsize / (1024.0 * 1024.0);
}

TEST_F(RunSafetyTest, WithoutRoomForTheBackupOrTheRewriteTheRunStopsBeforeAnyChange) {
  struct Case {
    const char* name;
    bool data_on_small_disk;  // otherwise the backup drive C: is the small one
    const char* names;        // what the box names
  } cases[] = {
      {"the backup drive", false, "room for the backup on drive C: ("},
      {"the data's disk", true, "room in the data directory "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string disk = tmp_ / (c.data_on_small_disk ? "small-data" : "xdg-data");
    Mount small = Mount::SmallDisk(disk, c.data_on_small_disk ? "8m" : "3m");
    if (!small.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here";
    const std::string data = c.data_on_small_disk ? disk + "/data" : std::string(tmp_ / "other-data");
    ASSERT_EQ(RunProgram({VEXO_DEMO_DATA, data, "--records", "200"}), 0);
    WriteAliases("[Tamber4db]\nPATH=" + data + "\n");
    // Room for the data's own files, not for a rewrite with its margin.
    if (c.data_on_small_disk) {
      ASSERT_NO_FATAL_FAILURE(small.FillLeaving(1 << 20));
    }
    const auto pristine = DataFiles(data);
    {
      PassWindow w;
      w.form->cb1->SetChecked(true);
      EXPECT_EQ(w.Proceed(), "abort");
      ASSERT_EQ(w.app.boxes.size(), 1u) << AllBoxes(w);
      const std::string& text = w.app.boxes[0].text;
      EXPECT_NE(text.find(c.names), std::string::npos) << text;
      EXPECT_NE(text.find("nothing has been changed but the run's lines in the activity log"), std::string::npos)
          << text;
      double needed = 0, free = 0;
      ASSERT_TRUE(RoomFigures(text, needed, free)) << text;
      EXPECT_GT(needed, free);
      EXPECT_NEAR(free, FreeMegabytes(disk), 0.2);
    }
    vcl::Session->Close();
    EXPECT_EQ(DataFiles(data), pristine);
    EXPECT_FALSE(Exists(tmp_ / "xdg-data/vexo/c/backup"));
    std::vector<std::string> problems;
    ASSERT_NO_THROW(problems = engine::VerifyTableFiles(data + "/System.DB", vexo::engine::testing::RealOptions()));
    EXPECT_EQ(problems, std::vector<std::string>{});
  }
}

TEST_F(RunSafetyTest, ALinkPlantedAsTheRunLockIsNeverFollowed) {
  ASSERT_NO_FATAL_FAILURE(MakeDemoData());
  const std::string elsewhere = tmp_ / "elsewhere";
  fs::create_directories(elsewhere);
  const std::string lock = data_ + "/" + kRunLockName;
  struct Case {
    const char* name;
    std::function<void()> plant;
  } cases[] = {
      {"a link to no file", [&] { fs::create_symlink(elsewhere + "/made.lck", lock); }},
      {"a link to a file", [&] {
         WriteFile(elsewhere + "/made.lck", "someone's file");
         fs::create_symlink(elsewhere + "/made.lck", lock);
       }},
      {"a second name of a file", [&] {
         WriteFile(elsewhere + "/made.lck", "someone's file");
         fs::create_hard_link(elsewhere + "/made.lck", lock);
       }},
  };
  const auto pristine = DataFiles(data_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(lock);
    fs::remove(elsewhere + "/made.lck");
    c.plant();
    const bool target_was_there = Exists(elsewhere + "/made.lck");
    {
      PassWindow w;
      EXPECT_EQ(w.Proceed(), "abort");
      ASSERT_EQ(w.app.boxes.size(), 1u) << AllBoxes(w);
      EXPECT_NE(w.app.boxes[0].text.find(kRunLockName), std::string::npos) << w.app.boxes[0].text;
      EXPECT_TRUE(w.app.Terminated());
    }
    vcl::Session->Close();
    EXPECT_EQ(Exists(elsewhere + "/made.lck"), target_was_there);
    if (target_was_there) {
      EXPECT_EQ(ReadFile(elsewhere + "/made.lck"), "someone's file");
    }
    EXPECT_EQ(DataFiles(data_), pristine);
    EXPECT_FALSE(Exists(data_ + "/Log.txt"));
  }
  // With the planted name gone the run makes its own lock file, private.
  fs::remove(lock);
  PassWindow w;
  EXPECT_EQ(w.Proceed(), "");
  EXPECT_EQ(PermissionBits(lock) & 077, 0u);
}

TEST_F(RunSafetyTest, TheBackupIsNoMoreOpenThanTheData) {
  ASSERT_NO_FATAL_FAILURE(MakeDemoData());
  const mode_t old_umask = ::umask(022);
  fs::permissions(data_, static_cast<fs::perms>(0700));
  fs::permissions(data_ + "/Stock.DB", static_cast<fs::perms>(0600));
  fs::permissions(data_ + "/brand.DB", static_cast<fs::perms>(0640));
  {
    PassWindow w;
    EXPECT_EQ(w.Proceed(), "");
    EXPECT_TRUE(w.BoxTexts().empty()) << AllBoxes(w);
  }
  ::umask(old_umask);
  EXPECT_EQ(PermissionBits(BackupDir()), 0700u);
  EXPECT_EQ(PermissionBits(DriveC() + "/backup"), 0700u);
  EXPECT_EQ(PermissionBits(BackupDir() + "/Stock.DB"), 0600u);
  EXPECT_EQ(PermissionBits(BackupDir() + "/brand.DB"), 0640u);
}

// The files a run makes in the data directory are no more open than the
// tables: each index file has its table's bits, the log no more than the
// data directory and System.db give, whatever the umask leaves.
TEST_F(RunSafetyTest, TheFilesTheRunMakesAreNoMoreOpenThanTheTables) {
  ASSERT_NO_FATAL_FAILURE(MakeDemoData());
  const mode_t old_umask = ::umask(022);
  fs::permissions(data_, static_cast<fs::perms>(0755));
  for (const auto& e : fs::directory_iterator(data_)) {
    const bool brand = platform::EqualsIgnoreCase(e.path().stem().string(), "brand");
    fs::permissions(e.path(), static_cast<fs::perms>(brand ? 0640 : 0600));
  }
  {
    PassWindow w;
    EXPECT_EQ(w.Proceed(), "");
    EXPECT_TRUE(w.BoxTexts().empty()) << AllBoxes(w);
  }
  ::umask(old_umask);
  int index_files = 0;
  for (const auto& e : fs::directory_iterator(data_)) {
    const std::string name = e.path().filename().string();
    const bool brand = platform::EqualsIgnoreCase(e.path().stem().string(), "brand");
    const std::string ext = e.path().extension().string();
    const engine::CompanionKind kind = engine::ParseCompanionExt(ext.empty() ? ext : ext.substr(1)).kind;
    index_files += kind == engine::CompanionKind::PrimaryIndex || kind == engine::CompanionKind::SecondaryX ||
                   kind == engine::CompanionKind::SecondaryY;
    EXPECT_EQ(PermissionBits(e.path().string()), brand ? 0640u : 0600u) << name;
  }
  EXPECT_GT(index_files, 100);
  EXPECT_TRUE(Exists(data_ + "/Log.txt"));
}

}  // namespace
}  // namespace vexo::units
