// Opening and reading engine tables in tests, and a second process that
// holds a table open.
#pragma once

#ifdef _WIN32
#include <windows.h>
#undef RemoveDirectory  // Directory::RemoveDirectory is ours
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <stdexcept>
#include <string>
#include <vector>

#include "engine/format/status.h"
#include "engine/table/table.h"
#include "tests/support/engine_options.h"

namespace vexo::engine::testing {

// Options that open a table exclusively, with `password`.
inline OpenOptions Exclusive(const std::string& password = "") {
  OpenOptions o = Opening();
  o.lock_mode = platform::FileLock::Mode::Exclusive;
  o.password = password;
  return o;
}

// Options that open a table exclusively through `env`.
inline OpenOptions Exclusive(platform::Env* env) {
  OpenOptions o = Opening();
  o.lock_mode = platform::FileLock::Mode::Exclusive;
  o.engine.env = env;
  return o;
}

// Every record of the table, in record order.
inline std::vector<Record> ReadAll(const Table& table) {
  std::vector<Record> out;
  for (uint32_t i = 0; i < table.RecordCount(); ++i) out.push_back(table.ReadRecord(i));
  return out;
}

// Opens and closes the table: 0 when it opened, 1 when busy, 2 on another failure.
inline int TryOpen(const std::string& path, platform::FileLock::Mode mode = platform::FileLock::Mode::Shared) {
  try {
    OpenOptions options = vexo::engine::testing::Opening();
    options.lock_mode = mode;
    Table::Open(path, options);
    return 0;
  } catch (const EngineError& e) {
    return e.status() == Status::Busy ? 1 : 2;
  }
}

#ifdef _WIN32
#ifdef VEXO_SHARE_HOLDER  // the path of share_holder.exe, set by the test target
// Another process that holds the table's file open as another program's
// open of the table would (share mode none for an exclusive open, reading
// and writing shared for a shared one) until Release or the end of the
// object. The password is not needed to hold a file.
class TableHolder {
 public:
  TableHolder(const std::string& path, platform::FileLock::Mode mode, const std::string& /*password*/ = "") {
    const std::string ready = path + ".held-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(serial_++);
    std::string command = std::string("\"") + VEXO_SHARE_HOLDER + "\" " +
                          (mode == platform::FileLock::Mode::Exclusive ? "none" : "shared") + " \"" + path + "\" \"" +
                          ready + "\"";
    std::wstring wide(command.begin(), command.end());
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    if (!CreateProcessW(nullptr, wide.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi_)) {
      throw std::runtime_error("cannot start " VEXO_SHARE_HOLDER);
    }
    for (int i = 0; i < 3000; ++i) {
      if (GetFileAttributesA(ready.c_str()) != INVALID_FILE_ATTRIBUTES) {
        holding_ = true;
        DeleteFileA(ready.c_str());
        break;
      }
      if (WaitForSingleObject(pi_.hProcess, 10) == WAIT_OBJECT_0) break;  // it could not open the file
    }
  }
  ~TableHolder() { Release(); }
  TableHolder(const TableHolder&) = delete;
  TableHolder& operator=(const TableHolder&) = delete;
  bool holding() const { return holding_; }
  void Release() {
    if (pi_.hProcess == nullptr) return;
    TerminateProcess(pi_.hProcess, 0);
    WaitForSingleObject(pi_.hProcess, 10000);
    CloseHandle(pi_.hThread);
    CloseHandle(pi_.hProcess);
    pi_ = {};
  }

 private:
  static inline int serial_ = 0;
  PROCESS_INFORMATION pi_ = {};
  bool holding_ = false;
};
#endif
#else  // fork

// Another process that opens the table (shared or exclusive) and keeps it
// open until Release or the end of the object.
class TableHolder {
 public:
  TableHolder(const std::string& path, platform::FileLock::Mode mode, const std::string& password = "") {
    int ready[2], release[2];
    if (pipe(ready) != 0 || pipe(release) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      close(ready[0]);
      close(release[1]);
      char ok = '0';
      try {
        OpenOptions options = vexo::engine::testing::Opening();
        options.lock_mode = mode;
        options.password = password;
        auto table = Table::Open(path, options);
        ok = '1';
        (void)!write(ready[1], &ok, 1);
        char c;
        (void)!read(release[0], &c, 1);  // returns when the parent closes its end
      } catch (...) {
        (void)!write(ready[1], &ok, 1);
      }
      _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    release_ = release[1];
    char c = '0';
    (void)!read(ready[0], &c, 1);
    close(ready[0]);
    holding_ = c == '1';
  }
  ~TableHolder() { Release(); }
  TableHolder(const TableHolder&) = delete;
  TableHolder& operator=(const TableHolder&) = delete;
  // Whether the other process has the table open.
  bool holding() const { return holding_; }
  void Release() {
    if (pid_ <= 0) return;
    close(release_);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool holding_ = false;
};
#endif

}  // namespace vexo::engine::testing
