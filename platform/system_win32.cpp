#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <vector>
#include <string>

#include "platform/system.h"
#include "platform/win32.h"

#include <shellapi.h>  // after windows.h, which it needs

namespace vexo::platform {

uint32_t TickCount() { return GetTickCount(); }

LocalTime LocalNow() {
  SYSTEMTIME t;
  GetLocalTime(&t);
  return LocalTime{t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond};
}

std::string ComputerName() {
  wchar_t buf[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  if (!GetComputerNameW(buf, &size)) return "";
  return win32::Narrow(buf, size);
}

std::string UserName() {
  wchar_t buf[257];
  DWORD size = 257;
  if (GetUserNameW(buf, &size) && size > 1) return win32::Narrow(buf, size - 1);
  const char* v = std::getenv("USERNAME");
  return v != nullptr ? v : "";
}

void StartProgram(int* argc, char*** argv) {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  int n = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
  if (wide == nullptr) return;
  // Kept for the whole run, as argv is.
  static auto* args = new std::vector<std::string>;
  static auto* pointers = new std::vector<char*>;
  for (int i = 0; i < n; ++i) args->push_back(win32::Narrow(wide[i], wcslen(wide[i])));
  LocalFree(wide);
  for (std::string& a : *args) pointers->push_back(a.data());
  pointers->push_back(nullptr);
  *argc = n;
  *argv = pointers->data();
}

uint64_t ProcessId() { return GetCurrentProcessId(); }

unsigned ProcessorCount() {
  DWORD_PTR process = 0, system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
    unsigned n = 0;
    for (; process != 0; process &= process - 1) ++n;
    return n;
  }
  return 1;
}

void WipeSecret(void* data, size_t size) { SecureZeroMemory(data, size); }

namespace {

// The console's mode as it was before echo was turned off, put back when
// Ctrl+C or the console's closing ends the program at the prompt.
HANDLE prompt_input = INVALID_HANDLE_VALUE;
DWORD prompt_saved = 0;

BOOL WINAPI RestoreConsole(DWORD) {
  SetConsoleMode(prompt_input, prompt_saved);
  return FALSE;  // the default handler ends the program
}

void WriteConsoleText(HANDLE out, const char* text) {
  const std::wstring w = win32::Widen(text);
  DWORD wrote = 0;
  WriteConsoleW(out, w.data(), static_cast<DWORD>(w.size()), &wrote, nullptr);
}

}  // namespace

std::optional<std::string> ReadSecretLine(const char* prompt, size_t max_length) {
  HANDLE in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, 0, nullptr);
  if (in == INVALID_HANDLE_VALUE) return std::nullopt;
  win32::Handle in_handle(in);
  // Only when the standard input is the console: a pipe or a file means a script.
  HANDLE std_in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (std_in == INVALID_HANDLE_VALUE || std_in == nullptr || GetFileType(std_in) != FILE_TYPE_CHAR ||
      !GetConsoleMode(std_in, &mode) || !GetConsoleMode(in, &mode)) {
    return std::nullopt;
  }
  HANDLE out = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  win32::Handle out_handle(out);
  prompt_input = in;
  prompt_saved = mode;
  SetConsoleCtrlHandler(RestoreConsole, TRUE);
  // Echo goes off before the prompt shows; what was typed before it is dropped.
  const bool quiet = SetConsoleMode(in, (mode & ~ENABLE_ECHO_INPUT) | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT) != 0;
  std::optional<std::string> typed;
  if (quiet) {
    FlushConsoleInputBuffer(in);
    if (out_handle.valid()) WriteConsoleText(out, prompt);
    std::wstring line;
    for (;;) {
      wchar_t c;
      DWORD got = 0;
      if (!ReadConsoleW(in, &c, 1, &got, nullptr) || got == 0 || c == L'\n') break;
      if (line.size() < max_length) line.push_back(c);
    }
    if (!line.empty() && line.back() == L'\r') line.pop_back();
    typed = win32::Narrow(line);
    if (typed->size() > max_length) typed->resize(max_length);
    WipeSecret(line.data(), line.size() * sizeof(wchar_t));
    SetConsoleMode(in, mode);
    if (out_handle.valid()) WriteConsoleText(out, "\r\n");  // the Enter that was not echoed
  }
  SetConsoleCtrlHandler(RestoreConsole, FALSE);
  prompt_input = INVALID_HANDLE_VALUE;
  return typed;
}

}  // namespace vexo::platform
