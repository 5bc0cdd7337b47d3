#include "platform/path.h"

#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "platform/error.h"
#include "platform/settings.h"

namespace vexo::platform {

namespace {

bool IsSep(char c) { return c == '\\' || c == '/'; }
char Upper(char c) { return AsciiUpperChar(c); }
bool IsDriveLetter(char c) { return Upper(c) >= 'A' && Upper(c) <= 'Z'; }
bool HasDrive(std::string_view name) {
  return name.size() >= 2 && name[1] == ':' && IsDriveLetter(name[0]);
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

std::string Join(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

}  // namespace

std::string MatchDirEntry(const std::string& dir, const std::string& name) {
  struct stat st;
  if (::lstat(Join(dir, name).c_str(), &st) == 0) return name;
  DirPtr d(::opendir(dir.empty() ? "." : dir.c_str()));
  if (!d) return name;
  std::string best;
  while (struct dirent* e = ::readdir(d.get())) {
    std::string_view entry = e->d_name;
    if (EqualsIgnoreCase(entry, name) && (best.empty() || entry < best)) best = entry;
  }
  return best.empty() ? name : best;
}

namespace {

// Wildcard tokens after the rules of the Windows file search: "?" becomes a
// DOS "?" and "." before a wildcard or at the end a DOS ".", "*" before a "."
// a DOS "*" (see WildcardMatch).
// Values above any byte, so that no character of a name is taken for one.
enum Token : int { kStar = 256, kDosStar, kDosQm, kDosDot };

}  // namespace

std::string DriveRoot(char letter) {
  if (!IsDriveLetter(letter)) {
    throw IoError(std::string(1, letter) + ":", EINVAL, "not a drive letter");
  }
  char drive = Upper(letter);
  IniFile settings = LoadSettings();
  std::optional<std::string> root = settings.Get("Drives", std::string(1, drive));
  if (root && !root->empty()) return *root;
  if (drive == 'C') return DataDir() + "/c";
  throw IoError(std::string(1, drive) + ":", ENOENT,
                std::string("drive ") + drive + ": is not mapped to a directory; add \"" + drive +
                    "=<directory>\" to the [Drives] section of " + settings.path());
}

namespace {

// The part of `name` that ".." never climbs above, as a host directory (the
// drive's directory, "/", or the current directory for a relative name);
// `name` keeps what follows it.
std::string TakeRoot(std::string_view& name) {
  std::string root;
  if (HasDrive(name)) {
    root = DriveRoot(name[0]);
    name.remove_prefix(2);
  } else if (IsSep(name[0])) {
    root = "/";
  } else {
    char cwd[4096];
    if (::getcwd(cwd, sizeof(cwd)) == nullptr) throw IoError(".", errno);
    root = cwd;
  }
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

// Walks the components of `name` below `root`, "." and ".." taken out, each
// resolved by `match(directory so far, component)`; false from `match`
// stops the walk. The host path reached.
template <typename Match>
std::string WalkComponents(const std::string& root, std::string_view name, Match match) {
  std::vector<std::string> parts;  // components below `root`, as resolved
  size_t pos = 0;
  while (pos < name.size()) {
    size_t end = pos;
    while (end < name.size() && !IsSep(name[end])) end++;
    std::string part(name.substr(pos, end - pos));
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    std::string dir = root;
    for (const std::string& p : parts) dir = Join(dir, p);
    std::string resolved;
    if (!match(dir, part, resolved)) return "";
    parts.push_back(std::move(resolved));
  }
  std::string result = root;
  for (const std::string& p : parts) result = Join(result, p);
  return result;
}

}  // namespace

std::string HostPath(std::string_view name) {
  if (name.empty()) return "";
  const std::string root = TakeRoot(name);
  return WalkComponents(root, name, [](const std::string& dir, const std::string& part, std::string& resolved) {
    resolved = MatchDirEntry(dir, part);
    return true;
  });
}

DirLookup LookUpDirectory(std::string_view name) {
  DirLookup lookup;
  if (name.empty()) return lookup;
  const std::string root = TakeRoot(name);
  lookup.host_path =
      WalkComponents(root, name, [&lookup](const std::string& dir, const std::string& part, std::string& resolved) {
        struct Found {
          std::string name;
          dev_t dev;
          ino_t ino;
        };
        std::vector<Found> found;
        if (DirPtr d{::opendir(dir.empty() ? "." : dir.c_str())}) {
          while (struct dirent* e = ::readdir(d.get())) {
            const std::string entry = e->d_name;
            if (entry == "." || entry == ".." || !EqualsIgnoreCase(entry, part)) continue;
            struct stat st;
            if (::stat(Join(dir, entry).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
            // A link beside the directory it names is the same directory,
            // taken under the first of its names in byte order.
            auto seen = std::find_if(found.begin(), found.end(), [&st](const Found& f) {
              return f.dev == st.st_dev && f.ino == st.st_ino;
            });
            if (seen == found.end()) {
              found.push_back({entry, st.st_dev, st.st_ino});
            } else if (entry < seen->name) {
              seen->name = entry;
            }
          }
        }
        if (found.size() > 1) {
          for (const Found& f : found) lookup.rivals.push_back(Join(dir, f.name));
          std::sort(lookup.rivals.begin(), lookup.rivals.end());
          return false;
        }
        resolved = found.empty() ? MatchDirEntry(dir, part) : found.front().name;
        return true;
      });
  return lookup;
}

// Windows rules, as its file search applies them (and unlike a shell glob):
//  - "*" matches any run of characters, "." included;
//  - a "*" followed by "." cannot run past the last "." of the name, so "*."
//    matches only names without an extension;
//  - "?" matches one character, but none at a "." or at the end of the name:
//    "*.x??" matches "a.x01", "a.x1" and "a.x"; "a?.db" matches "a.db";
//  - a "." before a wildcard or at the end of the pattern also matches the
//    end of the name: "*.*" matches "readme", "stock.*" matches "stock";
//  - letter case is not counted (ASCII letters).
// 8.3 short names take no part.
bool WildcardMatch(std::string_view pattern, std::string_view name) {
  std::vector<int> p;
  for (size_t i = 0; i < pattern.size(); i++) {
    char c = pattern[i];
    char next = i + 1 < pattern.size() ? pattern[i + 1] : '\0';
    if (c == '*') {
      p.push_back(next == '.' ? kDosStar : kStar);
    } else if (c == '?') {
      p.push_back(kDosQm);
    } else if (c == '.' && (next == '?' || next == '*' || next == '\0')) {
      p.push_back(kDosDot);
    } else {
      p.push_back(static_cast<unsigned char>(Upper(c)));
    }
  }
  size_t last_dot = name.rfind('.');

  // The set of pattern positions reached after each prefix of the name, with
  // the moves that consume nothing followed; linear in pattern size per
  // character, so no pattern can make it blow up.
  std::vector<char> cur(p.size() + 1, 0), next(p.size() + 1, 0);
  auto follow = [&](std::vector<char>& s, size_t i) {
    bool at_end = i == name.size();
    bool at_dot = !at_end && name[i] == '.';
    for (size_t j = 0; j < p.size(); j++) {
      if (!s[j]) continue;
      int t = p[j];
      if (t == kStar || t == kDosStar || (t == kDosQm && (at_end || at_dot)) ||
          (t == kDosDot && at_end)) {
        s[j + 1] = 1;
      }
    }
  };
  cur[0] = 1;
  follow(cur, 0);
  for (size_t i = 0; i < name.size(); i++) {
    int c = static_cast<unsigned char>(Upper(name[i]));
    std::fill(next.begin(), next.end(), 0);
    for (size_t j = 0; j < p.size(); j++) {
      if (!cur[j]) continue;
      int t = p[j];
      if (t == kStar) {
        next[j] = 1;
      } else if (t == kDosStar) {
        if (!(c == '.' && i == last_dot)) next[j] = 1;
      } else if (t == kDosQm) {
        if (c != '.') next[j + 1] = 1;
      } else if (t == kDosDot) {
        if (c == '.') next[j + 1] = 1;
      } else if (t == c) {
        next[j + 1] = 1;
      }
    }
    follow(next, i + 1);
    cur.swap(next);
  }
  return cur[p.size()] != 0;
}

std::vector<DirEntry> FindFiles(std::string_view pattern) {
  std::string mask = ExtractFileName(pattern);
  std::string dir_name = ExtractFileDir(pattern);
  std::string dir = dir_name.empty() ? HostPath(".") : HostPath(dir_name);
  if (dir.empty()) dir = ".";

  std::vector<DirEntry> result;
  DirPtr d(::opendir(dir.c_str()));
  if (!d) {
    if (errno == ENOENT || errno == ENOTDIR) return result;
    throw IoError(dir, errno);
  }
  while (struct dirent* e = ::readdir(d.get())) {
    std::string name = e->d_name;
    if (name == "." || name == ".." || !WildcardMatch(mask, name)) continue;
    DirEntry entry;
    entry.name = name;
    entry.host_path = Join(dir, name);
    entry.hidden = name[0] == '.';
    struct stat st;
    // Links are followed; a dangling one counts as a system entry.
    if (::stat(entry.host_path.c_str(), &st) != 0 && ::lstat(entry.host_path.c_str(), &st) != 0) {
      continue;  // gone since readdir
    }
    entry.is_dir = S_ISDIR(st.st_mode);
    entry.system = !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
    entry.read_only = (st.st_mode & S_IWUSR) == 0;
    entry.size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
    result.push_back(std::move(entry));
  }
  // Windows lists without regard to case; bytes break ties so the order is total.
  std::sort(result.begin(), result.end(), [](const DirEntry& a, const DirEntry& b) {
    std::string ua = AsciiUpper(a.name), ub = AsciiUpper(b.name);
    return ua != ub ? ua < ub : a.name < b.name;
  });
  return result;
}

namespace {

// Index just past the last separator or drive colon, 0 when none.
size_t NameStart(std::string_view name) {
  size_t i = name.size();
  while (i > 0 && !IsSep(name[i - 1]) && name[i - 1] != ':') i--;
  return i;
}

// Index of the extension's ".", npos when the file name has none.
size_t ExtStart(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot < NameStart(name)) return std::string_view::npos;
  return dot;
}

}  // namespace

std::string ExtractFileName(std::string_view name) { return std::string(name.substr(NameStart(name))); }

std::string ExtractFileDir(std::string_view name) {
  size_t i = NameStart(name);
  // Drop the separator before the name unless it is the root's ("C:\", "\").
  if (i > 1 && IsSep(name[i - 1]) && !IsSep(name[i - 2]) && name[i - 2] != ':') i--;
  return std::string(name.substr(0, i));
}

std::string ExtractFileExt(std::string_view name) {
  size_t dot = ExtStart(name);
  return dot == std::string_view::npos ? "" : std::string(name.substr(dot));
}

std::string ChangeFileExt(std::string_view name, std::string_view ext) {
  size_t dot = ExtStart(name);
  std::string r(name.substr(0, dot == std::string_view::npos ? name.size() : dot));
  r += ext;
  return r;
}

}  // namespace vexo::platform
