#include "platform/path.h"

#include <errno.h>

#include <algorithm>
#include <memory>

#include "platform/env.h"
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

std::string Join(const std::string& dir, const std::string& name) { return JoinHostPath(dir, name); }

}  // namespace

std::string FindNameIgnoringCase(const std::vector<std::string>& names, std::string_view name) {
  std::string best;
  for (const std::string& entry : names) {
    if (entry == name) return entry;
    if (EqualsIgnoreCase(entry, name) && (best.empty() || entry < best)) best = entry;
  }
  return best;
}

std::string MatchDirEntry(const std::string& dir, const std::string& name) {
  Env* env = Env::Default();
#ifndef _WIN32
  // Windows finds any spelling by this name: there the listing tells the
  // one on disk.
  try {
    if (env->Info(Join(dir, name), /*follow_links=*/false).kind != EntryKind::kMissing) return name;
  } catch (const IoError&) {
    // Not to be looked at by that name: perhaps under another spelling.
  }
#endif
  try {
    std::vector<std::string> names;
    for (DirectoryEntry& e : env->ListDirectory(dir.empty() ? "." : dir)) names.push_back(std::move(e.name));
    const std::string found = FindNameIgnoringCase(names, name);
    return found.empty() ? name : found;
  } catch (const IoError&) {
    return name;  // what cannot be looked at keeps the name as given
  }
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
#ifdef _WIN32
  // The real drive, unless the settings map the letter elsewhere.
  return std::string(1, drive) + ":\\";
#else
  if (drive == 'C') return DataDir() + "/c";
  throw IoError(std::string(1, drive) + ":", ENOENT,
                std::string("drive ") + drive + ": is not mapped to a directory; add \"" + drive +
                    "=<directory>\" to the [Drives] section of " + settings.path());
#endif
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
#ifdef _WIN32
  } else if (name.size() >= 2 && IsSep(name[0]) && IsSep(name[1])) {
    // A share: "\\server\share" is the root, as a drive's is.
    const size_t length = HostRootLength(name);
    root = std::string(name.substr(0, length));
    for (char& c : root) {
      if (c == '/') c = '\\';
    }
    name.remove_prefix(length);
  } else if (IsSep(name[0])) {
    const std::string cwd = Env::Default()->CurrentDirectory();
    root = cwd.substr(0, HostRootLength(cwd));
#endif
  } else if (IsSep(name[0])) {
    root = "/";
  } else {
    root = Env::Default()->CurrentDirectory();
  }
  while (root.size() > HostRootLength(root) && root.size() > 1 && IsSep(root.back())) root.pop_back();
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
          FileInfo info;
        };
        std::vector<Found> found;
        Env* env = Env::Default();
        std::vector<DirectoryEntry> entries;
        try {
          entries = env->ListDirectory(dir.empty() ? "." : dir);
        } catch (const IoError&) {
          // An unreadable directory has no names to match: the name goes on as given.
        }
        for (const DirectoryEntry& e : entries) {
          if (!EqualsIgnoreCase(e.name, part)) continue;
          FileInfo info;
          try {
            info = env->Info(Join(dir, e.name), /*follow_links=*/true);
          } catch (const IoError&) {
            continue;
          }
          if (info.kind != EntryKind::kDirectory) continue;
          // A link beside the directory it names is the same directory,
          // taken under the first of its names in byte order.
          auto seen = std::find_if(found.begin(), found.end(), [&info](const Found& f) {
            return f.info.file_system == info.file_system && f.info.file_id == info.file_id;
          });
          if (seen == found.end()) {
            found.push_back({e.name, info});
          } else if (e.name < seen->name) {
            seen->name = e.name;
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
  Env* env = Env::Default();
  std::vector<DirectoryEntry> entries;
  try {
    entries = env->ListDirectory(dir);
  } catch (const IoError& e) {
    if (e.errnum() == ENOTDIR) return result;
    throw;
  }
  for (const DirectoryEntry& e : entries) {
    if (!WildcardMatch(mask, e.name)) continue;
    DirEntry entry;
    entry.name = e.name;
    entry.host_path = Join(dir, e.name);
    entry.hidden = e.name[0] == '.';
    // Links are followed; a dangling one counts as a system entry.
    FileInfo info;
    for (const bool follow : {true, false}) {
      try {
        info = env->Info(entry.host_path, follow);
      } catch (const IoError&) {
        info = FileInfo{};
      }
      if (info.kind != EntryKind::kMissing) break;
    }
    if (info.kind == EntryKind::kMissing) continue;  // gone since it was listed
    entry.is_dir = info.kind == EntryKind::kDirectory;
    entry.system = info.kind != EntryKind::kFile && !entry.is_dir;
    entry.read_only = !info.owner_may_write();
    entry.size = info.size;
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
