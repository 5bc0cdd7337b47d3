#include "units/RunSafety.h"

#include <errno.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>
#include <span>
#include <vector>

#include "engine/files/table_files.h"
#include "platform/commit.h"
#include "platform/env.h"
#include "platform/error.h"
#include "platform/file_ops.h"
#include "platform/path.h"
#include "units/IndexCatalogue.h"
#include "units/Indexar.h"
#include "units/Main.h"

namespace vexo::units {

namespace {

using platform::Env;
using platform::IoError;
using platform::Megabytes;
using platform::WithRoomMargin;

// Names to try for a backup directory before giving up: one a day is the
// rule, a few more when runs are repeated.
constexpr int kMaxBackupNames = 1000;

// The tables the data level upgrade may write anew (fields added, or the
// record it sets on every run).
constexpr const char* kUpgradedTables[] = {"System.db", "Notes.db", "Customer.db", "Orders.db", "Allmakes.db"};

std::string Join(const std::string& dir, const std::string& name) { return platform::JoinHostPath(dir, name); }

// The path itself when it exists, else its nearest existing ancestor.
std::string NearestExisting(Env* env, std::string path) {
  while (!path.empty() && !env->Exists(path)) {
    const std::string parent = platform::HostDirOf(path);
    if (parent == path) break;
    path = parent;
  }
  return path;
}

// The bytes a rewrite of one table takes: its index files, and with
// `whole` its .DB, .MB and .VAL too.
uint64_t TableBytes(const std::string& data_directory, const std::string& file_name, bool whole) {
  const size_t dot = file_name.find_last_of('.');
  const std::string stem = dot == std::string::npos ? file_name : file_name.substr(0, dot);
  uint64_t bytes = 0;
  for (const platform::DirEntry& e : platform::FindFiles(data_directory + stem + ".*")) {
    if (e.is_dir) continue;
    const size_t at = e.name.find_last_of('.');
    if (at == std::string::npos || !platform::EqualsIgnoreCase(e.name.substr(0, at), stem)) continue;
    const std::string ext = e.name.substr(at + 1);
    const engine::CompanionKind kind = engine::ParseCompanionExt(ext).kind;
    const bool index = kind == engine::CompanionKind::PrimaryIndex || kind == engine::CompanionKind::SecondaryX ||
                       kind == engine::CompanionKind::SecondaryY;
    const bool table = platform::EqualsIgnoreCase(ext, "DB") || kind == engine::CompanionKind::Memo ||
                       kind == engine::CompanionKind::Checks;
    if (index || (whole && table)) bytes += e.size;
  }
  return bytes;
}

// The largest rewrite that follows the backup, and what it is.
struct Rewrite {
  uint64_t bytes = 0;
  std::string what;
};

Rewrite LargestRewrite(const std::string& data_directory, bool pack) {
  Rewrite largest;
  const auto consider = [&](const std::string& file_name, bool whole) {
    const uint64_t bytes = TableBytes(data_directory, file_name, whole);
    if (bytes <= largest.bytes) return;
    largest.bytes = bytes;
    largest.what = whole ? "writing " + file_name + " anew with its memo and index files"
                         : "making the index files of " + file_name + " again";
  };
  for (const TTableSpec& design : IndexCatalogue()) consider(design.FileName, false);
  for (const char* name : kUpgradedTables) consider(name, true);
  if (pack) {
    for (const TPackEntry& entry : PackList()) consider(entry.FileName, true);
  }
  return largest;
}

std::string RoomText(const Room& room) {
  return Megabytes(room.needed, true) + " needed, " + Megabytes(room.free, false) + " free";
}

}  // namespace

std::string CheckSystemIndex(const std::string& data_directory) {
  Env* env = Env::Default();
  const std::string index = platform::HostPath(data_directory + "system.px");
  const std::string earlier = platform::HostPath(data_directory + "system.px" + kKeptIndexSuffix);
  // A run of an earlier version that ended abruptly before its rebuild
  // kept the index of a System.db it had not changed: it is that table's index.
  try {
    if (env->Exists(earlier)) {
      if (env->Exists(index)) {
        env->Remove(earlier);
      } else {
        env->Rename(earlier, earlier.substr(0, earlier.size() - std::string(kKeptIndexSuffix).size()));
      }
    }
  } catch (const IoError&) {
    // Left as it is: the next run settles it.
  }
  // Nothing is done to the index itself, so that no stop, a kill included,
  // can leave System.db without it. A System.PX that is no regular file is
  // left to the sweep, which reports it.
  std::string cause;
  try {
    if (platform::KindOf(index) != platform::EntryKind::kFile) return "";
    cause = platform::WhyNotRemovable(env, index);
  } catch (const IoError& e) {
    cause = e.cause();
  }
  if (cause.empty()) return "";
  return "System.db's old primary index " + index + " cannot be deleted: " + cause + ". It has been left as it was.";
}

uint64_t FreeBytesFor(const std::string& host_path) {
  Env* env = Env::Default();
  return env->FreeBytes(NearestExisting(env, host_path));
}

std::string CheckRunRoom(const std::string& data_directory, const std::string& backup_directory, bool pack) {
  Env* env = Env::Default();
  uint64_t backup_bytes = 0;
  for (const char* pattern : {"*.db", "*.mb", "*.val"}) {
    for (const platform::DirEntry& e : platform::FindFiles(data_directory + pattern)) {
      if (!e.is_dir) backup_bytes += e.size;
    }
  }
  const Rewrite rewrite = LargestRewrite(data_directory, pack);

  const std::string data_host = NearestExisting(env, platform::HostPath(data_directory));
  const std::string backup_host = NearestExisting(env, platform::HostPath(backup_directory));
  std::string drive = "the backup directory " + backup_directory;
  if (backup_directory.size() >= 2 && backup_directory[1] == ':') {
    drive = std::string("drive ") + static_cast<char>(std::toupper(static_cast<unsigned char>(backup_directory[0]))) +
            ": (" + platform::DriveRoot(backup_directory[0]) + ")";
  }
  const std::string data_name = "the data directory " + data_directory;

  std::vector<std::string> lines;
  if (env->FileSystemOf(data_host) == env->FileSystemOf(backup_host)) {
    const Room room{WithRoomMargin(backup_bytes + rewrite.bytes), env->FreeBytes(data_host)};
    if (!room.enough()) {
      lines.push_back("There is not enough room on the disk that holds both " + drive + " and " + data_name +
                      " for the backup and for " + rewrite.what + ": " + RoomText(room) + ".");
    }
  } else {
    const Room backup{WithRoomMargin(backup_bytes), env->FreeBytes(backup_host)};
    if (!backup.enough()) {
      lines.push_back("There is not enough room for the backup on " + drive + ": " + RoomText(backup) + ".");
    }
    const Room data{WithRoomMargin(rewrite.bytes), env->FreeBytes(data_host)};
    if (!data.enough()) {
      lines.push_back("There is not enough room in " + data_name + " for " + rewrite.what + ": " + RoomText(data) +
                      ".");
    }
  }
  std::string text;
  for (const std::string& line : lines) text += (text.empty() ? "" : "\r\n") + line;
  return text;
}

std::string AmbiguousTableFiles(const std::string& data_directory) {
  std::set<std::string> rewritten;  // the stems, upper case
  const auto add = [&rewritten](const std::string& file_name) {
    const size_t dot = file_name.find_last_of('.');
    rewritten.insert(platform::AsciiUpper(file_name.substr(0, dot)));
  };
  for (const TTableSpec& design : IndexCatalogue()) add(design.FileName);
  for (const TPackEntry& entry : PackList()) add(entry.FileName);
  for (const char* name : kUpgradedTables) add(name);

  std::vector<platform::DirEntry> entries;
  try {
    entries = platform::FindFiles(data_directory + "*");
  } catch (const IoError&) {
    return "";
  }
  struct Entry {
    const platform::DirEntry* entry;
    bool rewritten;
  };
  std::vector<Entry> ours;  // in FindFiles' order: names alike but for case side by side
  for (const platform::DirEntry& e : entries) {
    const size_t dot = e.name.find_last_of('.');
    if (dot == std::string::npos) continue;
    const std::string ext = platform::AsciiUpper(e.name.substr(dot + 1));
    const engine::CompanionKind kind = engine::ParseCompanionExt(ext).kind;
    if (ext != "DB" && kind == engine::CompanionKind::None) continue;
    const bool copied = ext == "DB" || kind == engine::CompanionKind::Memo || kind == engine::CompanionKind::Checks;
    const bool table_rewritten = rewritten.count(platform::AsciiUpper(e.name.substr(0, dot))) != 0;
    if (copied || table_rewritten) ours.push_back({&e, table_rewritten});
  }

  std::vector<std::string> lines;
  for (size_t i = 0; i < ours.size();) {
    size_t end = i + 1;
    while (end < ours.size() && platform::EqualsIgnoreCase(ours[end].entry->name, ours[i].entry->name)) ++end;
    if (end - i > 1) {
      std::string names;
      for (size_t k = i; k < end; ++k) {
        names += (k == i ? "" : k + 1 == end ? " and " : ", ") + ours[k].entry->host_path;
      }
      lines.push_back(names +
                      " differ only in letter case: the application takes them for one file, so which is the data "
                      "cannot be told.");
    }
    i = end;
  }
  for (const Entry& e : ours) {
    if (!e.rewritten || !(e.entry->is_dir || e.entry->system)) continue;
    lines.push_back(e.entry->host_path +
                    (e.entry->is_dir ? " is a directory, not a file"
                                     : " is not a regular file (a device, a pipe, a socket or a link to nothing)") +
                    ": only a table's file may have that name.");
  }
  std::string text;
  for (const std::string& line : lines) text += (text.empty() ? "" : "\r\n") + line;
  return text;
}

std::string MakeBackupDirectory(const std::string& stamp, const std::string& data_host, platform::BackupKind kind) {
  Env* env = Env::Default();
  const std::string base = platform::BackupDirectoryName(stamp, 1, kind);
  // The drive's root is the user's setting; below it every component is
  // looked at, so that nothing is made or written through a planted link.
  const std::string root = platform::DriveRoot(base[0]);
  if (!env->Exists(root)) {
    env->CreateDirs(platform::HostDirOf(root));
    try {
      env->CreateDirLike(root, data_host);
    } catch (const IoError& e) {
      if (e.errnum() != EEXIST) throw;
    }
  }
  std::vector<std::string> components;
  for (size_t at = 3; at < base.size();) {
    const size_t end = std::min(base.find_first_of("\\/", at), base.size());
    if (end > at) components.push_back(base.substr(at, end - at));
    at = end + 1;
  }
  std::string dir = root;
  for (size_t i = 0; i + 1 < components.size(); ++i) {
    const std::string path = Join(dir, platform::MatchDirEntry(dir, components[i]));
    platform::EntryKind kind = platform::KindOf(path);
    if (kind == platform::EntryKind::kMissing) {
      try {
        env->CreateDirLike(path, data_host);
        kind = platform::EntryKind::kDirectory;
      } catch (const IoError& e) {
        if (e.errnum() != EEXIST) throw;
        kind = platform::KindOf(path);
      }
    }
    if (kind == platform::EntryKind::kLink) throw IoError(path, ELOOP, "a symbolic link: not followed");
    if (kind != platform::EntryKind::kDirectory) throw IoError(path, ENOTDIR, "not a directory");
    dir = path;
  }
  // A name taken in any letter case, by anything, is passed over: an earlier
  // backup is never written into.
  const std::string last = components.back();
  const std::string windows_dir = base.substr(0, base.size() - last.size());
  for (int n = 1; n <= kMaxBackupNames; ++n) {
    const std::string name = platform::BackupDirectoryName(stamp, n, kind).substr(windows_dir.size());
    const std::string path = Join(dir, platform::MatchDirEntry(dir, name));
    if (platform::KindOf(path) != platform::EntryKind::kMissing) continue;
    try {
      env->CreateDirLike(path, data_host);
    } catch (const IoError& e) {
      if (e.errnum() == EEXIST) continue;
      throw;
    }
    return windows_dir + name;
  }
  throw IoError(Join(dir, last), EEXIST, "no free name for the backup directory");
}

std::string RemoveBackupDirectory(const std::string& name) {
  const platform::TreeOutcome outcome =
      platform::RemoveEntry(Env::Default(), platform::HostPath(name), platform::FileStep());
  if (outcome.failures.empty()) return "";
  const platform::FileFailure& f = outcome.failures.front();
  return "The incomplete backup " + name + " could not be removed (" + (f.relative.empty() ? "" : f.relative + ": ") +
         f.cause + ").";
}

}  // namespace vexo::units
