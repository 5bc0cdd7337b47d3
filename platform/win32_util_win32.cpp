#include <errno.h>

#include <cstring>
#include <vector>

#include "platform/env.h"
#include "platform/error.h"
#include "platform/win32.h"

namespace vexo::platform::win32 {

std::wstring Widen(const std::string& text) {
  if (text.empty()) return std::wstring();
  const int n = static_cast<int>(text.size());
  for (UINT code_page : {static_cast<UINT>(CP_UTF8), static_cast<UINT>(1252)}) {
    const DWORD flags = code_page == CP_UTF8 ? MB_ERR_INVALID_CHARS : 0;
    const int size = MultiByteToWideChar(code_page, flags, text.data(), n, nullptr, 0);
    if (size <= 0) continue;
    std::wstring out(static_cast<size_t>(size), L'\0');
    MultiByteToWideChar(code_page, flags, text.data(), n, out.data(), size);
    return out;
  }
  // No Windows-1252 table: each byte its own code point (ISO 8859-1).
  return std::wstring(text.begin(), text.end());
}

std::string Narrow(const wchar_t* text, size_t length) {
  if (length == 0) return std::string();
  const int n = static_cast<int>(length);
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, n, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return std::string();
  std::string out(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, n, out.data(), size, nullptr, nullptr);
  return out;
}

std::string Narrow(const std::wstring& text) { return Narrow(text.data(), text.size()); }

namespace {

// Below this the plain form serves; CreateDirectoryW stops at 248.
constexpr size_t kLongPath = 240;

std::wstring FullPath(const std::wstring& path) {
  const DWORD size = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (size == 0) return path;
  std::wstring out(size, L'\0');
  const DWORD got = GetFullPathNameW(path.c_str(), size, out.data(), nullptr);
  if (got == 0 || got >= size) return path;
  out.resize(got);
  return out;
}

bool HasLongPrefix(const std::wstring& p) { return p.rfind(L"\\\\?\\", 0) == 0; }

}  // namespace

std::wstring WidePath(const std::string& path) {
  std::wstring w = Widen(path);
  if (HasLongPrefix(w)) return w;
  for (wchar_t& c : w) {
    if (c == L'/') c = L'\\';
  }
  if (w.size() < kLongPath) return w;
  w = FullPath(w);
  if (w.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + w.substr(2);
  return L"\\\\?\\" + w;
}

std::wstring PathKey(const std::string& path) {
  std::wstring w = Widen(path);
  for (wchar_t& c : w) {
    if (c == L'/') c = L'\\';
  }
  if (!HasLongPrefix(w)) w = FullPath(w);
  if (w.rfind(L"\\\\?\\UNC\\", 0) == 0) {
    w = L"\\\\" + w.substr(8);
  } else if (HasLongPrefix(w)) {
    w = w.substr(4);
  }
  if (!w.empty()) CharUpperBuffW(w.data(), static_cast<DWORD>(w.size()));
  return w;
}

int ErrnoOf(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_NO_MORE_FILES:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_CANNOT_MAKE:
    case ERROR_NETWORK_ACCESS_DENIED:
      return EACCES;
    case ERROR_WRITE_PROTECT:
      return EROFS;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EWOULDBLOCK;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER:
    case ERROR_BAD_PATHNAME:
      return EINVAL;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION:
      return ENOSYS;
    case ERROR_CANT_RESOLVE_FILENAME:
      return ELOOP;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    default:
      return EIO;
  }
}

void ThrowLastError(const std::string& path, DWORD error) {
  const int err = ErrnoOf(error);
  if (err == EWOULDBLOCK) throw IoError(path, err, kSharingCause);
  if (err == EIO) throw IoError(path, err, std::string(std::strerror(EIO)) + " (Windows error " + std::to_string(error) + ")");
  throw IoError(path, err);
}

}  // namespace vexo::platform::win32
