// Second processes for the lock tests: a forked child that runs a body, and
// platform_lock_holder holding a lock the way another program would.
#pragma once

#ifdef _WIN32
#include <windows.h>
#undef RemoveDirectory  // Directory::RemoveDirectory is ours
#else
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/file_lock.h"

namespace vexo::platform::testing {

#ifndef _WIN32  // fork and signals; tests/windows holds files through share_holder.exe
// Runs `body` in a forked child; its exit status (99 when it threw, -1 when
// it did not exit).
inline int InChild(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    int rc = 99;
    try {
      rc = body();
    } catch (...) {
    }
    _exit(rc);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

#ifdef VEXO_LOCK_HOLDER  // the path of platform_lock_holder, set by the test target
// platform_lock_holder in its own process, locking `path`; killed with
// SIGKILL when destroyed, the way a crashed program goes.
class LockHolder {
 public:
  LockHolder(const std::string& path, FileLock::Mode mode) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], STDOUT_FILENO);
      close(fds[0]);
      close(fds[1]);
      execl(VEXO_LOCK_HOLDER, VEXO_LOCK_HOLDER, path.c_str(), mode == FileLock::Mode::Shared ? "shared" : "exclusive",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    out_ = fds[0];
  }
  ~LockHolder() {
    Kill();
    close(out_);
  }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  // The holder's report, read once: "locked", "busy" or "error: ..."; ""
  // when it died without one.
  std::string Report() {
    std::string line;
    char c;
    while (read(out_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }

  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};
#endif

#elif defined(VEXO_LOCK_HOLDER)
// platform_lock_holder.exe in its own process, locking `path`; ended with
// TerminateProcess when destroyed, the way a crashed program goes.
class LockHolder {
 public:
  LockHolder(const std::string& path, FileLock::Mode mode) {
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE write_end;
    if (!CreatePipe(&out_, &write_end, &inherit, 0)) throw std::runtime_error("CreatePipe failed");
    SetHandleInformation(out_, HANDLE_FLAG_INHERIT, 0);
    std::wstring cmd = Quote(VEXO_LOCK_HOLDER) + L" " + Quote(path) + L" " +
                       (mode == FileLock::Mode::Shared ? L"shared" : L"exclusive");
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = write_end;
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    const BOOL started = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi_);
    ::CloseHandle(write_end);
    if (!started) {
      ::CloseHandle(out_);
      throw std::runtime_error("cannot start " VEXO_LOCK_HOLDER);
    }
  }
  ~LockHolder() {
    Kill();
    ::CloseHandle(out_);
  }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  // The holder's report, read once: "locked", "busy" or "error: ..."; ""
  // when it died without one.
  std::string Report() {
    std::string line;
    char c;
    DWORD n = 0;
    while (::ReadFile(out_, &c, 1, &n, nullptr) && n == 1 && c != '\n') line += c;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }

  void Kill() {
    if (pi_.hProcess == nullptr) return;
    TerminateProcess(pi_.hProcess, 1);
    WaitForSingleObject(pi_.hProcess, INFINITE);
    ::CloseHandle(pi_.hThread);
    ::CloseHandle(pi_.hProcess);
    pi_ = {};
  }

 private:
  static std::wstring Quote(const std::string& s) {
    std::wstring w(s.begin(), s.end());
    return L"\"" + w + L"\"";
  }
  PROCESS_INFORMATION pi_ = {};
  HANDLE out_ = nullptr;
};
#endif

// What a program run to its end printed (standard output, and standard
// error unless dropped) and its exit status (-1 when it did not exit). Its
// standard input is empty: a program that would ask the user finds nobody.
struct ProgramResult {
  int status;
  std::string output;
};

#ifdef _WIN32
// The program's command line, quoted as the C runtime splits it.
inline std::wstring QuoteArgument(const std::string& arg) {
  std::wstring w;
  const int n = MultiByteToWideChar(CP_UTF8, 0, arg.data(), static_cast<int>(arg.size()), nullptr, 0);
  w.resize(static_cast<size_t>(n));
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, arg.data(), static_cast<int>(arg.size()), w.data(), n);
  std::wstring out = L"\"";
  size_t slashes = 0;
  for (wchar_t c : w) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, L'\\');
  return out + L"\"";
}

inline ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                                bool with_stderr = true) {
  std::wstring cmd = QuoteArgument(program);
  for (const auto& a : args) cmd += L" " + QuoteArgument(a);
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE read_end, write_end;
  if (!CreatePipe(&read_end, &write_end, &inherit, 0)) throw std::runtime_error("CreatePipe failed");
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  HANDLE nul_in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                              nullptr);
  HANDLE nul_err = with_stderr ? write_end
                               : CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                             OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nul_in;
  si.hStdOutput = write_end;
  si.hStdError = nul_err;
  PROCESS_INFORMATION pi = {};
  // Wine once failed a start under load, for no reason it gave: tried again.
  BOOL started = FALSE;
  DWORD start_error = 0;
  for (int attempt = 0; attempt < 3 && !started; ++attempt) {
    if (attempt > 0) Sleep(200);
    started = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    start_error = GetLastError();
  }
  ::CloseHandle(write_end);
  ::CloseHandle(nul_in);
  if (!with_stderr) ::CloseHandle(nul_err);
  if (!started) {
    ::CloseHandle(read_end);
    throw std::runtime_error("cannot start " + program + ": Windows error " + std::to_string(start_error));
  }
  ProgramResult r;
  char buf[4096];
  DWORD n = 0;
  while (::ReadFile(read_end, buf, sizeof buf, &n, nullptr) && n > 0) r.output.append(buf, n);
  ::CloseHandle(read_end);
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  r.status = GetExitCodeProcess(pi.hProcess, &code) ? static_cast<int>(code) : -1;
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return r;
}

// The program run with `vars` set in the environment it inherits, as the
// shell's "NAME=value program" runs it; this process's own put back after.
inline ProgramResult RunProgramWith(const std::vector<std::pair<std::string, std::string>>& vars,
                                    const std::string& program, const std::vector<std::string>& args,
                                    bool with_stderr = true) {
  auto wide = [](const std::string& s) {
    std::wstring w(static_cast<size_t>(MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0)),
                   L'\0');
    if (!w.empty()) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), static_cast<int>(w.size()));
    return w;
  };
  std::vector<std::pair<std::wstring, std::wstring>> saved;
  std::vector<bool> had;
  for (const auto& [name, value] : vars) {
    const std::wstring n = wide(name);
    std::wstring old(32768, L'\0');
    const DWORD got = GetEnvironmentVariableW(n.c_str(), old.data(), static_cast<DWORD>(old.size()));
    had.push_back(got > 0 || GetLastError() != ERROR_ENVVAR_NOT_FOUND);
    old.resize(got);
    saved.emplace_back(n, old);
    SetEnvironmentVariableW(n.c_str(), wide(value).c_str());
  }
  struct Restore {
    std::vector<std::pair<std::wstring, std::wstring>>& saved;
    std::vector<bool>& had;
    ~Restore() {
      for (size_t i = 0; i < saved.size(); ++i)
        SetEnvironmentVariableW(saved[i].first.c_str(), had[i] ? saved[i].second.c_str() : nullptr);
    }
  } restore{saved, had};
  return RunProgram(program, args, with_stderr);
}
#else
inline std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

inline ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                                bool with_stderr = true) {
  std::string cmd = ShellQuote(program);
  for (const auto& a : args) cmd += " " + ShellQuote(a);
  cmd += with_stderr ? " 2>&1" : " 2>/dev/null";
  cmd += " </dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) throw std::runtime_error("popen failed");
  ProgramResult r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  const int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

#endif

}  // namespace vexo::platform::testing
