// A second program that holds a file open with a share mode, as another PC's
// program holds a table: "share_holder none|shared PATH READY" opens PATH
// (share mode 0, or reading and writing shared), creates READY once it
// holds it, and keeps it until it is ended.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::wstring Wide(const char* s) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, s, -1, nullptr, 0);
  std::wstring w(n > 0 ? n - 1 : 0, L'\0');
  if (n > 1) MultiByteToWideChar(CP_UTF8, 0, s, -1, w.data(), n);
  return w;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: share_holder none|shared PATH READY\n", stderr);
    return 2;
  }
  const bool none = std::strcmp(argv[1], "none") == 0;
  HANDLE h = CreateFileW(Wide(argv[2]).c_str(), none ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ,
                         none ? 0 : FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "share_holder: cannot open %s: error %lu\n", argv[2], GetLastError());
    return 1;
  }
  HANDLE ready = CreateFileW(Wide(argv[3]).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                             nullptr);
  if (ready == INVALID_HANDLE_VALUE) return 1;
  CloseHandle(ready);
  Sleep(INFINITE);
  return 0;
}
