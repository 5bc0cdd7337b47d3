#include "platform/env.h"

#include <errno.h>

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "platform/error.h"
#include "platform/text.h"

namespace vexo::platform {

// Large enough to stream at disk speed, small enough for any table.
constexpr size_t kCopyBuffer = 64 * 1024;

namespace {

#ifdef _WIN32
constexpr char kSep = '\\';
bool IsHostSep(char c) { return c == '\\' || c == '/'; }
#else
constexpr char kSep = '/';
bool IsHostSep(char c) { return c == '/'; }
#endif

size_t LastSep(const std::string& path) {
  for (size_t i = path.size(); i > 0; --i) {
    if (IsHostSep(path[i - 1])) return i - 1;
  }
  return std::string::npos;
}

}  // namespace

size_t HostRootLength(std::string_view path) {
#ifdef _WIN32
  // "\\?\C:\", "\\?\UNC\server\share\", "\\server\share\", "C:\", "C:", "\".
  auto component_end = [&](size_t from) {
    while (from < path.size() && !IsHostSep(path[from])) ++from;
    return from;
  };
  auto with_sep = [&](size_t n) { return n < path.size() && IsHostSep(path[n]) ? n + 1 : n; };
  if (path.size() >= 4 && path.substr(0, 4) == "\\\\?\\") {
    std::string_view rest = path.substr(4);
    if (rest.size() >= 4 && AsciiUpper(rest.substr(0, 4)) == "UNC\\") {
      return with_sep(component_end(component_end(8) + 1));
    }
    return with_sep(component_end(4));
  }
  if (path.size() >= 2 && IsHostSep(path[0]) && IsHostSep(path[1])) {
    const size_t server = component_end(2);
    if (server >= path.size()) return path.size();
    return with_sep(component_end(server + 1));
  }
  if (path.size() >= 2 && path[1] == ':' && AsciiUpperChar(path[0]) >= 'A' && AsciiUpperChar(path[0]) <= 'Z') {
    return with_sep(2);
  }
  return !path.empty() && IsHostSep(path[0]) ? 1 : 0;
#else
  return !path.empty() && path[0] == '/' ? 1 : 0;
#endif
}

bool IsAbsoluteHostPath(std::string_view path) {
  const size_t root = HostRootLength(path);
#ifdef _WIN32
  // "C:" alone and "\" alone depend on the current drive or directory.
  if (root >= 2 && IsHostSep(path[0]) && IsHostSep(path[1])) return true;
  return root == 3 && path[1] == ':';
#else
  return root > 0;
#endif
}

bool IsHostRoot(std::string_view path) {
  const size_t root = HostRootLength(path);
  if (root == 0) return false;
  for (size_t i = root; i < path.size(); ++i) {
    if (!IsHostSep(path[i])) return false;
  }
  return true;
}

std::string AbsoluteHostPath(const std::string& path) {
  if (IsAbsoluteHostPath(path)) return NormalHostPath(path);
  const std::string cwd = Env::Default()->CurrentDirectory();
  const size_t root = HostRootLength(path);
  if (root == 0) return NormalHostPath(JoinHostPath(cwd, path));
  // Windows only: "\x" on the current drive, "C:x" from that drive's root.
  if (IsHostSep(path[0])) return NormalHostPath(cwd.substr(0, HostRootLength(cwd)) + path);
  return NormalHostPath(path.substr(0, 2) + std::string(1, kSep) + path.substr(2));
}

std::string JoinHostPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return IsHostSep(dir.back()) ? dir + name : dir + kSep + name;
}

std::string ShownHostPath(std::string_view path) {
  std::string out(path);
  // Below "\\?\" a name is taken as it is, "/" and all.
  if (out.rfind("\\\\?\\", 0) == 0) return out;
  for (char& c : out) {
    if (IsHostSep(c)) c = kSep;
  }
  return out;
}

std::string HostDirOf(const std::string& path) {
  const size_t root = HostRootLength(path);
  const size_t slash = LastSep(path);
  if (slash == std::string::npos || slash + 1 < root) return root > 0 ? path.substr(0, root) : ".";
  if (slash + 1 <= root) return path.substr(0, root);
  return path.substr(0, slash);
}

std::string HostFileNameOf(const std::string& path) {
  const size_t slash = LastSep(path);
  const size_t root = HostRootLength(path);
  if (slash == std::string::npos) return path.substr(std::min(root, path.size()));
  return path.substr(std::max(slash + 1, root));
}

std::string NormalHostPath(const std::string& path) {
  const size_t root_len = HostRootLength(path);
  std::string root = path.substr(0, root_len);
  for (char& c : root) {
    if (IsHostSep(c)) c = kSep;
  }
  const bool absolute = root_len > 0;
  std::vector<std::string> parts;
  for (size_t pos = root_len; pos <= path.size();) {
    size_t end = pos;
    while (end < path.size() && !IsHostSep(path[end])) ++end;
    std::string part = path.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == ".." && !parts.empty() && parts.back() != "..") {
      parts.pop_back();
    } else if (part != ".." || !absolute) {
      parts.push_back(std::move(part));
    }
  }
  std::string out = root;
  for (size_t i = 0; i < parts.size(); ++i) out += (i == 0 ? "" : std::string(1, kSep)) + parts[i];
  return out.empty() ? "." : out;
}

// The operating system's own Env (env_posix.cpp or env_win32.cpp).
Env* NewSystemEnv();

namespace {
std::atomic<Env*> default_env{nullptr};
}  // namespace

Env* Env::System() {
  static Env* env = NewSystemEnv();  // never destroyed: used until exit
  return env;
}

Env* Env::Default() {
  Env* env = default_env.load(std::memory_order_acquire);
  return env ? env : System();
}

void Env::SetDefault(Env* env) { default_env.store(env, std::memory_order_release); }

void WritableFile::AppendFrom(RandomAccessFile& source, uint64_t offset, uint64_t length) {
  std::vector<char> buf(static_cast<size_t>(std::min<uint64_t>(length, kCopyBuffer)));
  while (length > 0) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), length));
    const size_t n = source.Read(offset, want, buf.data());
    if (n == 0) throw IoError(source.path(), EIO, "it became shorter while it was copied");
    Append(std::string_view(buf.data(), n));
    offset += n;
    length -= n;
  }
}

std::string ReadFileToString(Env* env, const std::string& path) {
  std::unique_ptr<RandomAccessFile> file = env->OpenForRead(path);
  // No more than the file held when it was opened, whatever is added since.
  const uint64_t size = file->Size();
  if (size > SIZE_MAX / 2) throw IoError(path, EFBIG, "too large to read");
  std::string data(static_cast<size_t>(size), '\0');
  data.resize(file->Read(0, data.size(), data.data()));
  return data;
}

}  // namespace vexo::platform
