// Shared by the platform's Windows files: text and paths at the Win32
// boundary, and Win32 errors as the errno values IoError carries.
#pragma once

#ifdef _WIN32

#include <windows.h>
// Directory::RemoveDirectory is ours; the wide call is named in full.
#undef RemoveDirectory

#include <string>

namespace vexo::platform::win32 {

// UTF-16 for the wide-character calls. Our strings are UTF-8; one that is
// not (a name in Windows-1252, as the engine's text is) is taken byte for
// byte as Windows-1252.
std::wstring Widen(const std::string& text);
// UTF-8 of what a wide-character call gave.
std::string Narrow(const std::wstring& text);
std::string Narrow(const wchar_t* text, size_t length);

// A host path for CreateFileW and friends: "/" turned to "\", and a long
// one made absolute under "\\?\" ("\\?\UNC\server\share" for a share).
std::wstring WidePath(const std::string& path);
// What two names of one file have in common: the full path, upper-cased,
// without a "\\?\" prefix.
std::wstring PathKey(const std::string& path);

// The errno value for a Win32 error code.
int ErrnoOf(DWORD error);
// An IoError for GetLastError() (or `error`), naming `path`.
[[noreturn]] void ThrowLastError(const std::string& path, DWORD error = GetLastError());
// The cause given when another program has the file open.
inline constexpr const char* kSharingCause = "in use by another program";

// A handle closed when it goes out of scope.
class Handle {
 public:
  explicit Handle(HANDLE h = INVALID_HANDLE_VALUE) : h_(h) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    return h;
  }
  void reset(HANDLE h = INVALID_HANDLE_VALUE) {
    if (valid()) CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_;
};

}  // namespace vexo::platform::win32

#endif
