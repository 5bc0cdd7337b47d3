// The activity log over real files, with other writers in real processes.
#include <gtest/gtest.h>
#include <stdlib.h>
#ifndef _WIN32
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "platform/system.h"
#include "tests/support/child_process.h"
#include "tests/support/env_vars.h"
#include "tests/support/temp_dir.h"
#include "units/Main.h"
#include "vcl/sysutils.h"

namespace vexo::units {
namespace {

using namespace vexo::vcl;
using platform::LocalTime;
using platform::testing::LockHolder;
namespace fs = std::filesystem;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteAll(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Permission bits as they are written ("0640").
[[maybe_unused]] std::string Octal(unsigned bits) {
  char text[16];
  std::snprintf(text, sizeof text, "%04o", bits & 07777);
  return text;
}

// Whether `text` names `path`, with either separator.
bool Names(std::string text, std::string path) {
  std::replace(text.begin(), text.end(), '\\', '/');
  std::replace(path.begin(), path.end(), '\\', '/');
  return text.find(path) != std::string::npos;
}

// Makes the file `path` read-only; false where this process may write it
// all the same. Root's permission bits cannot stop a writer on Linux: a
// read-only bind mount of the file does, where root may mount.
bool MakeReadOnly(const std::string& path) {
  fs::permissions(path, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
#ifndef _WIN32
  if (std::ofstream(path, std::ios::app) && ::mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
      ::mount(nullptr, path.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
    ::umount2(path.c_str(), MNT_DETACH);
  }
#endif
  return !std::ofstream(path, std::ios::app);
}

// Undoes MakeReadOnly.
void MakeWritable(const std::string& path) {
#ifndef _WIN32
  while (::umount2(path.c_str(), MNT_DETACH) == 0) {
  }
#endif
  std::error_code ec;
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, ec);
}

[[maybe_unused]] std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
    lines.push_back(text.substr(start, end - start));
  }
  if (start != text.size()) lines.push_back(text.substr(start));  // a torn last line
  return lines;
}

const LocalTime kNoon{2024, 3, 7, 12, 5, 9};

// A data directory on a drive D: and a drive C: of their own (so that on
// Windows too the data is not under the C: the settings move), the machine
// key naming the computer, a fixed clock and a wait that only counts.
class WriteLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(drive_c_.path() + "/c");
    fs::create_directories(DataPath());
    setenv("VEXO_CONFIG_DIR", config_.path().c_str(), 1);
    WriteAll(config_ / "settings.ini",
             "[Drives]\nC=" + drive_c_.path() + "/c\nD=" + data_.path() + "\n"
             "[HKLM\\System\\CurrentControlSet\\Control\\ComputerName\\Computername]\nComputerName=SHOP-PC\n");
    SetApplication(&app_);
    DataDirectory = "D:\\data\\";
    LogClock = [this] { return now_; };
    LogWait = [this](float seconds) {
      EXPECT_EQ(seconds, 1.0f);
      ++waits_;
      if (on_wait_) on_wait_(waits_);
    };
  }
  void TearDown() override {
    LogClock = nullptr;
    LogWait = nullptr;
    DataDirectory.clear();
    SetApplication(nullptr);
  }
  std::string DataPath() const { return data_ / "data"; }
  std::string LogPath() const { return DataPath() + "/Log.txt"; }
  std::string LocalLogPath() const { return drive_c_.path() + "/c/LocalLog.txt"; }
  // The text of each box shown so far; they are forgotten.
  std::vector<std::string> TakeBoxes() {
    std::vector<std::string> texts;
    for (const auto& b : app_.boxes) {
      EXPECT_EQ(b.type, TMsgDlgType::mtWarning) << b.text;
      texts.push_back(b.text);
    }
    app_.boxes.clear();
    return texts;
  }
  // The line for `when`, its date and time the platform's own text.
  std::string Entry(const LocalTime& when, const std::string& message) const {
    return platform::ShortDateLongTimeText(when) + ", SHOP-PC," + ReadNetUserName() + ", " + message + "\r\n";
  }

  test_support::TempDir config_, data_, drive_c_;
  TRecordingApplication app_;
  LocalTime now_ = kNoon;
  int waits_ = 0;
  std::function<void(int)> on_wait_;
};

TEST_F(WriteLogTest, AMissingLogIsCreatedWithOneLineAndAnExistingOneGainsOneAtItsEnd) {
  WriteLog("MADEINDEX");
  EXPECT_EQ(ReadAll(LogPath()), Entry(kNoon, "MADEINDEX"));

  const std::string earlier = "01/03/2024 08:00:00, TILL-2,maria, OPENED\r\nno line end here";
  WriteAll(LogPath(), earlier);
  WriteLog("MADEINDEX");
  EXPECT_EQ(ReadAll(LogPath()), earlier + Entry(kNoon, "MADEINDEX"));
  EXPECT_EQ(waits_, 0);
  EXPECT_FALSE(fs::exists(LocalLogPath()));
}

TEST_F(WriteLogTest, TheEntryNamesDateTimeComputerUserAndMessage) {
  struct Case {
    LocalTime when;
    std::string message;
    std::string in_c_locale;  // the date and time, as Linux writes them in the C locale
  };
  const Case cases[] = {
      {{2024, 3, 7, 9, 5, 3}, "MADEINDEX", "03/07/24 09:05:03"},
      {{2025, 1, 1, 0, 0, 0}, "MADEINDEX", "01/01/25"},  // midnight: the date alone
      {{2025, 1, 1, 0, 0, 1}, "x", "01/01/25 00:00:01"},
      {{1999, 12, 31, 23, 59, 59}, "a, b,\"c\"", "12/31/99 23:59:59"},  // nothing quoted
      {{2024, 2, 29, 12, 0, 0}, "", "02/29/24 12:00:00"},
  };
#ifndef _WIN32
  const std::string saved_locale = setlocale(LC_TIME, nullptr);
  ASSERT_NE(setlocale(LC_TIME, "C"), nullptr);
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in_c_locale);
    fs::remove(LogPath());
    now_ = c.when;
    WriteLog(c.message);
    EXPECT_EQ(ReadAll(LogPath()), Entry(c.when, c.message));
#ifndef _WIN32
    EXPECT_EQ(ReadAll(LogPath()), c.in_c_locale + ", SHOP-PC," + ReadNetUserName() + ", " + c.message + "\r\n");
#endif
  }
#ifndef _WIN32
  setlocale(LC_TIME, saved_locale.c_str());
#endif
}

TEST_F(WriteLogTest, TheNamesComeFromTheMachineKeyOrTheHostAndFromTheEngine) {
  EXPECT_EQ(ReadComputerName(), "SHOP-PC");
  WriteAll(config_ / "settings.ini", "[Drives]\nC=" + drive_c_.path() + "/c\n");
  EXPECT_EQ(ReadComputerName(), platform::ComputerName());
  EXPECT_EQ(ReadNetUserName(), platform::UserName().substr(0, 15));
}

TEST_F(WriteLogTest, ABusyLogIsTriedAgainEachSecondThenTheEntryGoesToTheLocalLog) {
  struct Case {
    int held_for_waits;  // the holder goes after this many waits; -1: never
    int expected_waits;
    bool in_log;
  };
  const Case cases[] = {{1, 1, true}, {5, 5, true}, {29, 29, true}, {-1, 30, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.held_for_waits);
    const std::string before = "01/03/2024, TILL-2,maria, OPENED\r\n";
    WriteAll(LogPath(), before);
    fs::remove(LocalLogPath());
    waits_ = 0;
    LockHolder holder(LogPath(), platform::FileLock::Mode::Exclusive);
    ASSERT_EQ(holder.Report(), "locked");
    on_wait_ = [&](int waits) {
      now_.second = waits % 60;  // the clock moves on while the log is busy
      if (waits == c.held_for_waits) holder.Kill();
    };
    now_ = kNoon;
    WriteLog("MADEINDEX");
    EXPECT_EQ(waits_, c.expected_waits);
    holder.Kill();  // a holder with share mode none keeps readers out too
    const std::vector<std::string> boxes = TakeBoxes();
    if (c.in_log) {
      const LocalTime when{2024, 3, 7, 12, 5, c.held_for_waits};
      EXPECT_EQ(ReadAll(LogPath()), before + Entry(when, "MADEINDEX"));
      EXPECT_FALSE(fs::exists(LocalLogPath()));
      EXPECT_EQ(boxes, std::vector<std::string>{});
    } else {
      EXPECT_EQ(ReadAll(LogPath()), before);
      EXPECT_EQ(ReadAll(LocalLogPath()), Entry({2024, 3, 7, 12, 5, 30}, "MADEINDEX"));
      // Said, with why and where the line went.
      ASSERT_EQ(boxes.size(), 1u);
      EXPECT_NE(boxes[0].find("in use for 30 seconds"), std::string::npos) << boxes[0];
      EXPECT_TRUE(Names(boxes[0], LocalLogPath())) << boxes[0];
    }
    on_wait_ = nullptr;
  }
}

TEST_F(WriteLogTest, TheLocalLogKeepsItsEntriesAndADirectoryThatIsNoneSendsThemThereAtOnce) {
  const std::string earlier = Entry({2024, 3, 1, 10, 0, 0}, "MADEINDEX");
  WriteAll(LocalLogPath(), earlier);
  std::string expected = earlier;
  // No such directory, a relative name, the root: no log is written there
  // and nothing waits for one.
  for (const std::string& directory : {std::string(data_ / "missing/"), std::string("data\\"), std::string("/./")}) {
    SCOPED_TRACE(directory);
    DataDirectory = directory;
    waits_ = 0;
    WriteLog("MADEINDEX");
    EXPECT_EQ(waits_, 0);
    expected += Entry(kNoon, "MADEINDEX");
    EXPECT_EQ(ReadAll(LocalLogPath()), expected);
  }
  EXPECT_FALSE(fs::exists("/Log.txt"));
}

TEST_F(WriteLogTest, ALocalLogHeldForAMomentByAnotherRunStillGetsTheEntry) {
  DataDirectory = data_ / "missing/";
  WriteAll(LocalLogPath(), "");
  LockHolder holder(LocalLogPath(), platform::FileLock::Mode::Exclusive);
  ASSERT_EQ(holder.Report(), "locked");
  std::thread let_go([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    holder.Kill();
  });
  WriteLog("MADEINDEX");
  let_go.join();
  EXPECT_EQ(ReadAll(LocalLogPath()), Entry(kNoon, "MADEINDEX"));
}

// What no wait can mend is not waited for: a link of either kind (the file
// it names stays as it was), a directory, a FIFO or a file this program may
// not write. The entry goes to the local log at once, and the user is told
// once why and where it went.
TEST_F(WriteLogTest, ALogThatCanNeverTakeTheLineSendsItToTheLocalLogAtOnceAndSaysSo) {
  const std::string outside = drive_c_ / "outside.txt";
  struct Case {
    const char* name;
    std::function<bool()> plant;  // false: not to be had here
    const char* cause;
  };
  const Case cases[] = {
      {"a hard link to a file elsewhere",
       [&] {
         fs::create_hard_link(outside, LogPath());
         return true;
       },
       "hard link"},
#ifndef _WIN32  // symbolic links and FIFOs
      {"a symbolic link",
       [&] {
         fs::create_symlink(outside, LogPath());
         return true;
       },
       "symbolic link"},
      {"a FIFO", [&] { return mkfifo(LogPath().c_str(), 0600) == 0; }, "not a regular file"},
#endif
      {"a directory",
       [&] {
         fs::create_directory(LogPath());
         return true;
       },
       "a directory"},
      {"a read-only file",
       [&] {
         WriteAll(LogPath(), "");
         return MakeReadOnly(LogPath());
       },
       "may not write it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteAll(outside, "keep\n");
    fs::remove(LocalLogPath());
    if (!c.plant()) {
      std::printf("skipped: %s (this process may write it)\n", c.name);
    } else {
      waits_ = 0;
      WriteLog("MADEINDEX");
      EXPECT_EQ(waits_, 0);
      EXPECT_EQ(ReadAll(LocalLogPath()), Entry(kNoon, "MADEINDEX"));
      EXPECT_EQ(ReadAll(outside), "keep\n");
      const std::vector<std::string> boxes = TakeBoxes();
      ASSERT_EQ(boxes.size(), 1u);
      EXPECT_TRUE(Names(boxes[0], LogPath())) << boxes[0];
      EXPECT_NE(boxes[0].find(c.cause), std::string::npos) << boxes[0];
      EXPECT_TRUE(Names(boxes[0], LocalLogPath())) << boxes[0];
      // A second line goes the same way, and is not told again.
      WriteLog("MADEINDEX");
      EXPECT_EQ(ReadAll(LocalLogPath()), Entry(kNoon, "MADEINDEX") + Entry(kNoon, "MADEINDEX"));
      EXPECT_EQ(TakeBoxes(), std::vector<std::string>{});
      EXPECT_EQ(ReadAll(outside), "keep\n");
    }
    if (fs::is_regular_file(fs::symlink_status(LogPath()))) MakeWritable(LogPath());
    fs::remove_all(LogPath());
  }
}

// When the local log cannot take the line either, nothing is written
// through its link and the line is shown whole instead of being lost.
TEST_F(WriteLogTest, WhenNeitherLogCanTakeTheLineItIsShownInstead) {
  const std::string outside = drive_c_ / "outside.txt";
  const std::string line = platform::ShortDateLongTimeText(kNoon) + ", SHOP-PC," + ReadNetUserName() + ", MADEINDEX";
  struct Case {
    const char* name;
    bool data_directory;  // there is one, its Log.txt a directory
  } cases[] = {{"the log a directory", true}, {"no data directory", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteAll(outside, "keep\n");
    fs::create_hard_link(outside, LocalLogPath());
    if (c.data_directory) {
      fs::create_directory(LogPath());
    } else {
      DataDirectory = data_ / "missing/";
    }
    waits_ = 0;
    WriteLog("MADEINDEX");
    EXPECT_EQ(waits_, 0);
    EXPECT_EQ(ReadAll(outside), "keep\n");
    const std::vector<std::string> boxes = TakeBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_NE(boxes[0].find(line), std::string::npos) << boxes[0];
    EXPECT_TRUE(Names(boxes[0], LocalLogPath())) << boxes[0];
    EXPECT_NE(boxes[0].find("hard link"), std::string::npos) << boxes[0];
    EXPECT_EQ(Names(boxes[0], LogPath()), c.data_directory) << boxes[0];
    EXPECT_EQ(boxes[0].find("a directory") != std::string::npos, c.data_directory) << boxes[0];
    fs::remove(LocalLogPath());
    fs::remove_all(LogPath());
  }
}
#ifndef _WIN32  // permission bits
// A log made anew is read and written by its owner, and by group and others
// no more than the data directory and System.db let them (the local log no
// more than its own directory either): never more open than the data.
TEST_F(WriteLogTest, ALogMadeAnewIsNoMoreOpenThanTheData) {
  struct Case {
    mode_t directory;
    mode_t system;  // 0: no System.db
    mode_t local_directory;
    bool local;  // the log a directory: the line goes to the local log
    mode_t expected;
  } cases[] = {
      {0755, 0600, 0755, false, 0600}, {0770, 0660, 0755, false, 0660}, {0750, 0, 0755, false, 0640},
      {0777, 0644, 0755, false, 0644}, {0777, 0666, 0750, true, 0640},  {0700, 0666, 0777, true, 0600},
  };
  const mode_t old_umask = ::umask(0);
  for (const Case& c : cases) {
    SCOPED_TRACE("data " + Octal(c.directory) + ", System.DB " + Octal(c.system) + ", local " +
                 Octal(c.local_directory));
    fs::remove_all(LogPath());
    fs::remove(LocalLogPath());
    fs::remove(DataPath() + "/System.DB");
    if (c.system != 0) {
      WriteAll(DataPath() + "/System.DB", "");
      fs::permissions(DataPath() + "/System.DB", static_cast<fs::perms>(c.system));
    }
    if (c.local) fs::create_directory(LogPath());
    fs::permissions(DataPath(), static_cast<fs::perms>(c.directory));
    fs::permissions(drive_c_.path() + "/c", static_cast<fs::perms>(c.local_directory));
    WriteLog("MADEINDEX");
    const std::string made = c.local ? LocalLogPath() : LogPath();
    EXPECT_EQ(ReadAll(made), Entry(kNoon, "MADEINDEX"));
    EXPECT_EQ(Octal(static_cast<unsigned>(fs::status(made).permissions())), Octal(c.expected));
    TakeBoxes();
  }
  ::umask(old_umask);
}
#endif

#ifndef _WIN32  // fork
TEST_F(WriteLogTest, SeveralProcessesWritingAtOnceLoseAndTearNoLine) {
  constexpr int kChildren = 4, kEntries = 50;
  std::vector<pid_t> children;
  for (int child = 0; child < kChildren; ++child) {
    const pid_t pid = fork();
    if (pid == 0) {
      // A real, short wait: the others hold the log only for one write.
      LogWait = [](float) { std::this_thread::sleep_for(std::chrono::milliseconds(10)); };
      for (int i = 0; i < kEntries; ++i) WriteLog("child " + std::to_string(child) + " entry " + std::to_string(i));
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const std::string text = ReadAll(LogPath());
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
  // An entry that outlasted its attempts is in the local log: counted too.
  const std::string local = ReadAll(LocalLogPath());
  std::map<std::string, int> seen;
  for (const std::string& line : Lines(text + local)) ++seen[line];
  for (int child = 0; child < kChildren; ++child) {
    for (int i = 0; i < kEntries; ++i) {
      const std::string entry =
          Entry(kNoon, "child " + std::to_string(child) + " entry " + std::to_string(i));
      EXPECT_EQ(seen[entry.substr(0, entry.size() - 2)], 1) << entry;
    }
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kChildren * kEntries));
}
#endif

TEST_F(WriteLogTest, WaitSecondsLetsWindowMessagesRun) {
  WaitSeconds(0);
  EXPECT_GE(app_.process_messages_calls, 1);
}

}  // namespace
}  // namespace vexo::units
