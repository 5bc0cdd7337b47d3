// The Windows build's own checks, run under Wine: share-mode locks against
// real second processes, the lock files of the original engine, Windows
// paths, the registry and the code pages.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "engine/files/file_io.h"
#include "engine/format/status.h"
#include "engine/table/indexing.h"
#include "engine/table/table.h"
#include "platform/codepage.h"
#include "platform/env.h"
#include "platform/error.h"
#include "platform/file_names.h"
#include "platform/path.h"
#include "platform/settings.h"
#include "platform/system.h"
#include "tests/support/temp_dir.h"
#include "tests/support/engine_options.h"

namespace vexo {
namespace {

namespace fs = std::filesystem;
using platform::Env;
using platform::FileLock;
using test_support::TempDir;

std::wstring Wide(const std::string& s) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
  std::wstring w(n > 0 ? n - 1 : 0, L'\0');
  if (n > 1) MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, w.data(), n);
  return w;
}

// A second process holding `path` open with share mode none or shared,
// ended when this goes.
class Holder {
 public:
  Holder(const std::string& mode, const std::string& path, const std::string& ready) {
    std::wstring command = L"\"" + Wide(VEXO_SHARE_HOLDER) + L"\" " + Wide(mode) + L" \"" + Wide(path) + L"\" \"" +
                           Wide(ready) + L"\"";
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi_)) {
      throw std::runtime_error("cannot start the share holder");
    }
    for (int i = 0; i < 3000 && !fs::exists(ready); ++i) {
      if (WaitForSingleObject(pi_.hProcess, 0) == WAIT_OBJECT_0) throw std::runtime_error("the share holder ended");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!fs::exists(ready)) throw std::runtime_error("the share holder never held " + path);
  }
  ~Holder() {
    TerminateProcess(pi_.hProcess, 0);
    WaitForSingleObject(pi_.hProcess, 10000);
    CloseHandle(pi_.hThread);
    CloseHandle(pi_.hProcess);
  }

 private:
  PROCESS_INFORMATION pi_ = {};
};

std::string Bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A copy of a sample table with its companions.
std::string CopySample(const TempDir& dir, const std::string& stem) {
  for (const char* ext : {".DB", ".PX", ".MB"}) {
    const fs::path from = fs::path(VEXO_SAMPLES_DIR) / "db" / (stem + ext);
    if (fs::exists(from)) fs::copy_file(from, fs::path(dir.path()) / (stem + ext));
  }
  return dir / (stem + ".DB");
}

engine::Status OpenStatus(const std::string& path, FileLock::Mode mode) {
  engine::OpenOptions options = vexo::engine::testing::Opening();
  options.lock_mode = mode;
  try {
    auto table = engine::Table::Open(path, options);
    table->Close();
    return engine::Status::Ok;
  } catch (const engine::EngineError& e) {
    return e.status();
  }
}

TEST(WindowsLocks, ATableAnotherProgramHoldsWithShareModeNoneIsInUseForEveryOpen) {
  TempDir dir;
  const std::string db = CopySample(dir, "CUSTOMER");
  const std::string before = Bytes(db);
  {
    Holder holder("none", db, dir / "ready");
    EXPECT_EQ(OpenStatus(db, FileLock::Mode::Exclusive), engine::Status::Busy);
    EXPECT_EQ(OpenStatus(db, FileLock::Mode::Shared), engine::Status::Busy);
    EXPECT_EQ(Env::Default()->LockFile(db, FileLock::Mode::Exclusive), nullptr);
  }
  // Once it lets go, the table is ours again, and was never changed.
  EXPECT_EQ(OpenStatus(db, FileLock::Mode::Exclusive), engine::Status::Ok);
  EXPECT_EQ(Bytes(db), before);
}

TEST(WindowsLocks, ASharedOpenElsewhereLetsUsReadButNotChange) {
  TempDir dir;
  const std::string db = CopySample(dir, "CUSTOMER");
  Holder holder("shared", db, dir / "ready");
  engine::OpenOptions shared = vexo::engine::testing::Opening();
  auto table = engine::Table::Open(db, shared);
  EXPECT_GT(table->RecordCount(), 0u);
  table->Close();
  EXPECT_EQ(OpenStatus(db, FileLock::Mode::Exclusive), engine::Status::Busy);
}

// Runs a killed sort left beside a table stay while another program holds
// the table (they may be a live sort's) and go at its next open after.
TEST(WindowsLocks, ADeadSortsRunsGoOnlyOnceNobodyElseHoldsTheTable) {
  TempDir dir;
  const std::string db = CopySample(dir, "CUSTOMER");
  const std::vector<std::string> runs = {platform::SortRunPath(db, 4242, 0), platform::SortRunPath(db, 4242, 1)};
  for (const std::string& run : runs) std::ofstream(run, std::ios::binary) << "a run";
  {
    Holder holder("shared", db, dir / "ready");
    EXPECT_EQ(OpenStatus(db, FileLock::Mode::Shared), engine::Status::Ok);
    for (const std::string& run : runs) EXPECT_TRUE(fs::exists(run)) << run;
  }
  EXPECT_EQ(OpenStatus(db, FileLock::Mode::Shared), engine::Status::Ok);
  for (const std::string& run : runs) EXPECT_FALSE(fs::exists(run)) << run;
}

TEST(WindowsLocks, OurOwnReadsAndRewritesGoThroughTheLockWeHold) {
  TempDir dir;
  const std::string db = CopySample(dir, "CUSTOMER");
  engine::OpenOptions exclusive = vexo::engine::testing::Opening();
  exclusive.lock_mode = FileLock::Mode::Exclusive;
  auto table = engine::Table::Open(db, exclusive);
  const uint32_t records = table->RecordCount();
  // Another reader of ours reads the file we hold with share mode none.
  EXPECT_EQ(platform::ReadFileToString(Env::Default(), db).size(), fs::file_size(db));
  // The rewrite renames new files over the ones we hold, and keeps the
  // table locked: another program cannot take it meanwhile or after.
  table->Pack();
  EXPECT_EQ(table->RecordCount(), records);
  EXPECT_EQ(Env::Default()->LockFile(db, FileLock::Mode::Shared), nullptr);
  table->Close();
  table.reset();
  for (const auto& e : fs::directory_iterator(dir.path())) {
    EXPECT_EQ(e.path().string().find(".vexo-"), std::string::npos) << e.path();
  }
  auto again = engine::Table::Open(db, vexo::engine::testing::Opening());
  EXPECT_EQ(again->RecordCount(), records);
}

TEST(WindowsLocks, ATableReadFromItsFileAsNeededIsPackedAndReadAgain) {
  TempDir dir;
  const std::string db = CopySample(dir, "CUSTOMER");
  engine::OpenOptions options = vexo::engine::testing::Opening();
  options.lock_mode = FileLock::Mode::Exclusive;
  options.resident_limit = 1;  // its records stay in the file we hold
  auto table = engine::Table::Open(db, options);
  std::string before;
  for (uint32_t n = 0; n < table->RecordCount(); ++n) table->AppendRecordText(n, &before);
  table->Pack();
  std::string after;
  for (uint32_t n = 0; n < table->RecordCount(); ++n) table->AppendRecordText(n, &after);
  EXPECT_EQ(after, before);
  table->Close();
}

// A table's indexes added together, their sorts on threads of their own and
// the table read from the file we hold, are the files added one by one
// make; a file large enough to be written behind reads back as written.
TEST(WindowsThreads, IndexesAddedTogetherAndFilesWrittenBehindAreAsOnOneThread) {
  auto def = [](const std::string& name, std::vector<int> fields, bool ci, bool desc) {
    engine::IndexDef d;
    d.name = name;
    d.fields = std::move(fields);
    d.case_insensitive = ci;
    d.descending = desc;
    return d;
  };
  const std::vector<engine::IndexDef> defs = {def("", {3}, false, false), def("City", {6}, true, false),
                                              def("StateDown", {7}, false, true),
                                              def("ByCityName", {6, 3}, true, false)};
  std::map<std::string, std::string> files[2];
  for (int together = 0; together < 2; ++together) {
    TempDir dir;
    const std::string db = CopySample(dir, "CUSTOMER");
    engine::OpenOptions options = vexo::engine::testing::Opening();
    options.lock_mode = FileLock::Mode::Exclusive;
    options.resident_limit = 1;
    auto table = engine::Table::Open(db, options);
    if (together) {
      engine::AddIndexes(*table, defs, vexo::engine::testing::RealOptions());
    } else {
      for (const auto& d : defs) engine::AddIndex(*table, d, vexo::engine::testing::RealOptions());
    }
    table->Close();
    for (const auto& e : fs::directory_iterator(dir.path())) {
      files[together][e.path().filename().string()] = Bytes(e.path().string());
    }
  }
  EXPECT_EQ(files[0].size(), 3u + 2 * defs.size());
  EXPECT_TRUE(files[1] == files[0]);

  TempDir dir;
  std::string data;
  for (size_t i = 0; data.size() < (size_t{20} << 20); ++i) data += std::string(1 + i * 7919 % 300000, 'a' + i % 26);
  const std::string path = dir / "big.bin";
  auto out = Env::Default()->Create(path);
  for (size_t at = 0; at < data.size(); at += 100000) out->Append(std::string_view(data).substr(at, 100000));
  out->Sync();
  out->Close();
  EXPECT_TRUE(Bytes(path) == data);
}

TEST(WindowsLocks, ALockFileHeldByAnotherProgramIsInUseAndAStaleOneIsNot) {
  TempDir dir;
  const std::string lck = dir / "PARADOX.LCK";
  {
    std::ofstream out(lck, std::ios::binary);
    out << std::string("lock file bytes\0\1\2", 18);
  }
  const auto written = fs::last_write_time(lck);
  const std::string before = Bytes(lck);
  EXPECT_FALSE(Env::Default()->HeldOpenElsewhere(lck));  // stale
  {
    Holder holder("none", lck, dir / "ready");
    EXPECT_TRUE(Env::Default()->HeldOpenElsewhere(lck));
  }
  {
    Holder holder("shared", lck, dir / "ready2");
    EXPECT_TRUE(Env::Default()->HeldOpenElsewhere(lck));
  }
  EXPECT_FALSE(Env::Default()->HeldOpenElsewhere(lck));
  // Looked at, never changed.
  EXPECT_EQ(Bytes(lck), before);
  EXPECT_EQ(fs::last_write_time(lck), written);
}

TEST(WindowsPaths, DrivesSharesAndLongNamesAreHostPaths) {
  struct Case {
    const char* path;
    size_t root;
    bool absolute;
    const char* normal;
  };
  const Case cases[] = {
      {"C:\\backup\\PreIndex20270101", 3, true, "C:\\backup\\PreIndex20270101"},
      {"c:/LocalLog.txt", 3, true, "c:\\LocalLog.txt"},
      {"\\\\server\\share\\data\\..\\data", 15, true, "\\\\server\\share\\data"},
      {"\\\\server\\share", 14, true, "\\\\server\\share"},
      {"\\top\\x", 1, false, "\\top\\x"},
      {"C:rel", 2, false, "C:rel"},
      {"rel\\.\\x", 0, false, "rel\\x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::HostRootLength(c.path), c.root) << c.path;
    EXPECT_EQ(platform::IsAbsoluteHostPath(c.path), c.absolute) << c.path;
    EXPECT_EQ(platform::NormalHostPath(c.path), c.normal) << c.path;
  }
  EXPECT_TRUE(platform::IsHostRoot("C:\\"));
  EXPECT_TRUE(platform::IsHostRoot("\\\\server\\share\\"));
  EXPECT_FALSE(platform::IsHostRoot("C:\\data"));
  EXPECT_EQ(platform::HostDirOf("C:\\a.db"), "C:\\");
  EXPECT_EQ(platform::HostDirOf("\\\\srv\\sh\\data\\a.db"), "\\\\srv\\sh\\data");
  EXPECT_EQ(platform::HostFileNameOf("C:\\data/a.db"), "a.db");
  // Windows names are the host's own: a share and a drive stay as they are.
  EXPECT_EQ(platform::HostPath("\\\\server\\share\\data"), "\\\\server\\share\\data");
  EXPECT_EQ(platform::HostPath("//server/share/data"), "\\\\server\\share\\data");
  EXPECT_EQ(platform::DriveRoot('c'), "C:\\");

  // A path past MAX_PATH, written, read, renamed and listed.
  TempDir dir;
  std::string deep = dir.path();
  while (deep.size() < 300) deep += "\\a directory with a long name";
  Env* env = Env::Default();
  env->CreateDirs(deep);
  const std::string file = deep + "\\T\xC3\xA4" "ble.DB";  // UTF-8
  {
    auto out = env->Create(file);
    out->Append("data");
    out->Sync();
    out->Close();
  }
  env->Rename(file, deep + "\\renamed.DB");
  EXPECT_EQ(platform::ReadFileToString(env, deep + "\\renamed.DB"), "data");
  EXPECT_EQ(env->ListDirectory(deep).size(), 1u);
  // A Windows-1252 name reaches the same file as its UTF-8 spelling.
  {
    auto out = env->Create(deep + "\\caf\xE9.DB");
    out->Close();
  }
  EXPECT_TRUE(env->Exists(deep + "\\caf\xC3\xA9.DB"));
}

// "/" separates on Windows too; a message names a path with "\" alone,
// however the name was spelt.
TEST(WindowsPaths, MessagesNameAPathWithOneSeparator) {
  TempDir dir;
  const std::string mixed = dir.path() + "/sub/Missing.DB";
  const std::string shown = dir.path() + "\\sub\\Missing.DB";
  EXPECT_EQ(platform::ShownHostPath(mixed), shown);
  EXPECT_EQ(platform::ShownHostPath("\\\\?\\C:\\a/b"), "\\\\?\\C:\\a/b");  // "/" is a name's there
  try {
    Env::Default()->OpenForRead(mixed);
    ADD_FAILURE() << "opened";
  } catch (const platform::IoError& e) {
    EXPECT_EQ(std::string(e.what()).rfind(shown + ": ", 0), 0u) << e.what();
    EXPECT_EQ(e.path(), mixed);
  }
  try {
    engine::Table::Open(mixed, vexo::engine::testing::Opening());
    ADD_FAILURE() << "opened";
  } catch (const engine::EngineError& e) {
    EXPECT_EQ(std::string(e.what()).rfind(shown + ": ", 0), 0u) << e.what();
  }
}

TEST(WindowsSettings, WithoutAConfigDirectoryTheRegistryHoldsTheKeys) {
  // A fresh Wine prefix per run: nothing of the real machine's registry.
  const std::string saved = std::getenv("VEXO_CONFIG_DIR") ? std::getenv("VEXO_CONFIG_DIR") : "";
  SetEnvironmentVariableW(L"VEXO_CONFIG_DIR", nullptr);
  _putenv("VEXO_CONFIG_DIR=");
  const std::string path = "Software\\Tamber Software\\Tamber4\\ThisComputer";
  auto key = platform::RegistryKey::Open(platform::RegistryRoot::CurrentUser, path, true);
  ASSERT_TRUE(key);
  key->WriteString("ProgramVersion", "722");
  auto again = platform::RegistryKey::Open(platform::RegistryRoot::CurrentUser, path, false);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ReadString("ProgramVersion"), "722");
  wchar_t value[16];
  DWORD size = sizeof value;
  ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, Wide(path).c_str(), L"ProgramVersion", RRF_RT_REG_SZ, nullptr, value,
                         &size),
            ERROR_SUCCESS);
  EXPECT_EQ(std::wstring(value), L"722");
  ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, L"Software\\Vexo\\Indexer\\Settings", L"TablePassword", REG_SZ,
                            L"4242", 10),
            ERROR_SUCCESS);
  EXPECT_EQ(platform::TablePassword(), "4242");
  EXPECT_FALSE(platform::RegistryKey::Open(platform::RegistryRoot::CurrentUser, "Software\\No Such Key", false));
  if (!saved.empty()) SetEnvironmentVariableW(L"VEXO_CONFIG_DIR", Wide(saved).c_str());
  _putenv(("VEXO_CONFIG_DIR=" + saved).c_str());
}

TEST(WindowsCodePages, TheWin32TablesConvertAsTheLinuxBuildDoes) {
  struct Case {
    uint16_t from, to;
    std::string in, out;
  };
  const Case cases[] = {
      {437, 1252, "\x81\x84\xE1 ok", "\xFC\xE4\xDF ok"},  // ü ä ß
      {1252, 437, "\x81\xFC\x80", "?\x81?"},             // a hole, ü, € (not in 437)
      {850, 1252, "\x9B\xD1", "\xF8\xD0"},                // ø Ð
      {platform::kCodePageRoman8, 1252, "\xC5\xFF", "\xE9?"},  // é, none
      {1252, 1252, "\x80", "\x80"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::ConvertCodePage(c.in, c.from, c.to), c.out) << c.from << "->" << c.to;
  }
  auto bytes = platform::CodePageBytes(1252);
  ASSERT_TRUE(bytes);
  EXPECT_EQ((*bytes)[0x80], 0x20ACu);
  EXPECT_EQ((*bytes)[0x81], platform::kNoCodePoint);
}

// The user's regional settings for the short date and the long time, as
// Control Panel sets them, until destroyed.
class ScopedUserFormats {
 public:
  ScopedUserFormats(const std::wstring& short_date, const std::wstring& long_time)
      : short_date_(Get(LOCALE_SSHORTDATE)), long_time_(Get(LOCALE_STIMEFORMAT)) {
    EXPECT_TRUE(SetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_SSHORTDATE, short_date.c_str()));
    EXPECT_TRUE(SetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_STIMEFORMAT, long_time.c_str()));
  }
  ~ScopedUserFormats() {
    SetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_SSHORTDATE, short_date_.c_str());
    SetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_STIMEFORMAT, long_time_.c_str());
  }
  ScopedUserFormats(const ScopedUserFormats&) = delete;
  ScopedUserFormats& operator=(const ScopedUserFormats&) = delete;

 private:
  static std::wstring Get(LCTYPE type) {
    wchar_t text[128] = {};
    GetLocaleInfoW(LOCALE_USER_DEFAULT, type, text, 128);
    return text;
  }
  std::wstring short_date_, long_time_;
};

TEST(WindowsDateText, TheLogsDateAndTimeAreTheUsersRegionalFormatsInCodePage1252) {
  struct Case {
    std::wstring short_date, long_time;
    platform::LocalTime when;
    std::string expected;
  };
  const Case cases[] = {
      {L"dd/MM/yyyy", L"HH:mm:ss", {2027, 2, 1, 18, 53, 35}, "01/02/2027 18:53:35"},
      {L"dd/MM/yyyy", L"HH:mm:ss", {2027, 2, 1, 0, 0, 0}, "01/02/2027"},  // midnight: the date alone
      {L"dd/MM/yyyy", L"HH:mm:ss", {2027, 2, 1, 0, 0, 1}, "01/02/2027 00:00:01"},
      {L"M/d/yy", L"hh:mm:ss", {1999, 12, 31, 18, 5, 9}, "12/31/99 06:05:09"},
      {L"yyyy-MM-dd", L"H.mm.ss", {2024, 2, 29, 9, 5, 3}, "2024-02-29 9.05.03"},
      // Text of the user's own: é is in the code page, ē is not.
      {L"d' de 'MMMM' de 'yyyy", L"HH'h'mm'\u0113'ss'\u00e9'", {2027, 2, 1, 18, 53, 35}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    ScopedUserFormats formats(c.short_date, c.long_time);
    const std::string text = platform::ShortDateLongTimeText(c.when);
    if (c.expected.empty()) {
      // The month's name is the user locale's; the time's own text is fixed.
      const std::string time = " 18h53?35\xE9";
      ASSERT_GT(text.size(), time.size());
      EXPECT_EQ(text.substr(text.size() - time.size()), time) << text;
      EXPECT_EQ(text.substr(0, 5), "1 de ") << text;
    } else {
      EXPECT_EQ(text, c.expected);
    }
  }
}

}  // namespace
}  // namespace vexo
