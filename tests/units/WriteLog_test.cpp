// The activity log over real files, with other writers in real processes.
#include <gtest/gtest.h>
#include <stdlib.h>
#ifndef _WIN32
#include <sys/wait.h>
#endif
#include <unistd.h>

#include <chrono>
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

// A data directory and a drive C: of its own, the machine key naming the
// computer, a fixed clock and a wait that only counts.
class WriteLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(drive_c_.path() + "/c");
    setenv("VEXO_CONFIG_DIR", config_.path().c_str(), 1);
    WriteAll(config_ / "settings.ini",
             "[Drives]\nC=" + drive_c_.path() + "/c\n"
             "[HKLM\\System\\CurrentControlSet\\Control\\ComputerName\\Computername]\nComputerName=SHOP-PC\n");
    SetApplication(&app_);
    DataDirectory = data_.path() + "/";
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
  std::string LogPath() const { return data_ / "Log.txt"; }
  std::string LocalLogPath() const { return drive_c_.path() + "/c/LocalLog.txt"; }
  std::string Entry(const std::string& date_time, const std::string& message) const {
    return date_time + ", SHOP-PC," + ReadNetUserName() + ", " + message + "\r\n";
  }

  test_support::TempDir config_, data_, drive_c_;
  TRecordingApplication app_;
  LocalTime now_ = kNoon;
  int waits_ = 0;
  std::function<void(int)> on_wait_;
};

TEST_F(WriteLogTest, AMissingLogIsCreatedWithOneLineAndAnExistingOneGainsOneAtItsEnd) {
  WriteLog("MADEINDEX");
  EXPECT_EQ(ReadAll(LogPath()), Entry("07/03/2024 12:05:09", "MADEINDEX"));

  const std::string earlier = "01/03/2024 08:00:00, TILL-2,maria, OPENED\r\nno line end here";
  WriteAll(LogPath(), earlier);
  WriteLog("MADEINDEX");
  EXPECT_EQ(ReadAll(LogPath()), earlier + Entry("07/03/2024 12:05:09", "MADEINDEX"));
  EXPECT_EQ(waits_, 0);
  EXPECT_FALSE(fs::exists(LocalLogPath()));
}

TEST_F(WriteLogTest, TheEntryNamesDateTimeComputerUserAndMessage) {
  struct Case {
    LocalTime when;
    std::string message;
    std::string expected_date_time;
  };
  const Case cases[] = {
      {{2024, 3, 7, 9, 5, 3}, "MADEINDEX", "07/03/2024 09:05:03"},
      {{2025, 1, 1, 0, 0, 0}, "MADEINDEX", "01/01/2025"},  // midnight: the date alone
      {{2025, 1, 1, 0, 0, 1}, "x", "01/01/2025 00:00:01"},
      {{1999, 12, 31, 23, 59, 59}, "a, b,\"c\"", "31/12/1999 23:59:59"},  // nothing quoted
      {{2024, 2, 29, 12, 0, 0}, "", "29/02/2024 12:00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected_date_time);
    fs::remove(LogPath());
    now_ = c.when;
    WriteLog(c.message);
    EXPECT_EQ(ReadAll(LogPath()), Entry(c.expected_date_time, c.message));
  }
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
    if (c.in_log) {
      char when[32];
      std::snprintf(when, sizeof when, "07/03/2024 12:05:%02d", c.held_for_waits);
      EXPECT_EQ(ReadAll(LogPath()), before + Entry(when, "MADEINDEX"));
      EXPECT_FALSE(fs::exists(LocalLogPath()));
    } else {
      EXPECT_EQ(ReadAll(LogPath()), before);
      EXPECT_EQ(ReadAll(LocalLogPath()), Entry("07/03/2024 12:05:30", "MADEINDEX"));
    }
    on_wait_ = nullptr;
  }
}

TEST_F(WriteLogTest, TheLocalLogKeepsItsEntriesAndADirectoryThatIsNoneSendsThemThereAtOnce) {
  const std::string earlier = Entry("01/03/2024 10:00:00", "MADEINDEX");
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
    expected += Entry("07/03/2024 12:05:09", "MADEINDEX");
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
  EXPECT_EQ(ReadAll(LocalLogPath()), Entry("07/03/2024 12:05:09", "MADEINDEX"));
}

TEST_F(WriteLogTest, ALinkPlantedAtTheLogIsNeverWrittenThrough) {
  const std::string target = data_ / "elsewhere.txt";
  WriteAll(target, "keep\n");
  fs::create_symlink(target, LogPath());
  WriteLog("MADEINDEX");
  EXPECT_EQ(ReadAll(target), "keep\n");
  EXPECT_EQ(ReadAll(LocalLogPath()), Entry("07/03/2024 12:05:09", "MADEINDEX"));
}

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
          Entry("07/03/2024 12:05:09", "child " + std::to_string(child) + " entry " + std::to_string(i));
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
