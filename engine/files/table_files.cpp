#include "engine/files/table_files.h"

#include <algorithm>

#include "engine/files/options.h"
#include "engine/format/status.h"
#include "platform/path.h"

namespace vexo::engine {

namespace {

// "name.db" -> ("name", "db"); no dot: (name, "").
std::pair<std::string, std::string> SplitName(const std::string& file_name) {
  const size_t dot = file_name.find_last_of('.');
  if (dot == std::string::npos) return {file_name, ""};
  return {file_name.substr(0, dot), file_name.substr(dot + 1)};
}

bool LowerCaseExt(const std::string& db_path) {
  const std::string ext = SplitName(platform::HostFileNameOf(db_path)).second;
  return !ext.empty() && ext[0] >= 'a' && ext[0] <= 'z';
}

struct Found {
  std::string path;
  std::string ext_upper;
  CompanionExt what;
};

// Regular files beside the table whose stem is the table's, letter case
// not counted, sorted by name. Anything else under the name of one of its
// files (a directory, a pipe, a link to nothing) is EngineError(Io) naming
// it: passed over, it would be taken for a missing file and written over.
std::vector<Found> ListBeside(const std::string& db_path, platform::Env* env) {
  env = RequireEnv(env, db_path);
  const std::string dir = platform::HostDirOf(db_path);
  const std::string stem = platform::AsciiUpper(SplitName(platform::HostFileNameOf(db_path)).first);
  const std::string base = platform::HostFileNameOf(db_path) == db_path ? std::string() : platform::JoinHostPath(dir, "");
  std::vector<platform::DirectoryEntry> entries = WithIoErrors([&] { return env->ListDirectory(dir); });
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  std::vector<Found> out;
  for (const auto& e : entries) {
    const auto [name_stem, ext] = SplitName(e.name);
    if (e.name.find('.') == std::string::npos || platform::AsciiUpper(name_stem) != stem) continue;
    const CompanionExt what = ParseCompanionExt(ext);
    if (!e.regular) {
      if (what.kind == CompanionKind::None) continue;
      const std::string path = base + e.name;
      const std::string what_it_is = WithIoErrors([&]() -> std::string {
        switch (env->Info(path, /*follow_links=*/true).kind) {
          case platform::EntryKind::kDirectory: return "a directory";
          case platform::EntryKind::kMissing:
            return env->Info(path, /*follow_links=*/false).kind == platform::EntryKind::kMissing ? ""
                                                                                                 : "a link to nothing";
          default: return "not a regular file";
        }
      });
      if (what_it_is.empty()) continue;  // gone since it was listed
      throw EngineError(Status::Io, path,
                        what_it_is + " under the name of one of the table's files; move it out of the table's "
                                     "directory");
    }
    out.push_back(Found{base + e.name, platform::AsciiUpper(ext), what});
  }
  return out;
}

}  // namespace

std::string TableFiles::stem() const { return SplitName(platform::HostFileNameOf(db_)).first; }

std::string TableFiles::PathFor(std::string_view ext_upper) const {
  const std::string ext = LowerCaseExt(db_) ? platform::AsciiLower(ext_upper) : std::string(ext_upper);
  const std::string base =
      platform::HostFileNameOf(db_) == db_ ? std::string() : platform::JoinHostPath(platform::HostDirOf(db_), "");
  return base + stem() + "." + ext;
}

std::string TableFiles::RecordedName(std::string_view ext_upper) const {
  return stem() + "." + std::string(ext_upper);
}

IndexFileSet FindIndexFiles(const std::string& db_path, platform::Env* env) {
  IndexFileSet set;
  std::vector<Found> xs, ys;
  for (Found& f : ListBeside(db_path, env)) {
    switch (f.what.kind) {
      case CompanionKind::PrimaryIndex:
        if (set.primary.empty()) set.primary = f.path;
        break;
      case CompanionKind::SecondaryX: xs.push_back(std::move(f)); break;
      case CompanionKind::SecondaryY: ys.push_back(std::move(f)); break;
      default: break;
    }
  }
  for (const Found& x : xs) {
    IndexFileSet::Secondary s;
    s.x = x.path;
    s.x_ext = x.ext_upper;
    for (const Found& y : ys) {
      if (y.what.suffix == x.what.suffix) s.y = y.path;
    }
    set.secondary.push_back(std::move(s));
  }
  for (const Found& y : ys) {
    bool matched = false;
    for (const Found& x : xs) matched = matched || x.what.suffix == y.what.suffix;
    if (!matched) set.stray_y.push_back(y.path);
  }
  return set;
}

namespace {

// The existing companion of `kind` beside the table; empty when none.
std::string FindOne(const std::string& db_path, platform::Env* env, CompanionKind kind) {
  const std::string stem = TableFiles(db_path).stem();
  std::string any;
  for (const Found& f : ListBeside(db_path, env)) {
    if (f.what.kind != kind) continue;
    // The one spelt like the table wins over others that differ in case.
    if (SplitName(platform::HostFileNameOf(f.path)).first == stem) return f.path;
    if (any.empty()) any = f.path;
  }
  return any;
}

}  // namespace

std::string FindMemoFile(const std::string& db_path, platform::Env* env) {
  const std::string found = FindOne(db_path, env, CompanionKind::Memo);
  return found.empty() ? TableFiles(db_path).PathFor("MB") : found;
}

std::string FindChecksFile(const std::string& db_path, platform::Env* env) {
  return FindOne(db_path, env, CompanionKind::Checks);
}

std::vector<std::string> FindCompanionFiles(const std::string& db_path, platform::Env* env) {
  std::vector<std::string> out;
  for (const Found& f : ListBeside(db_path, env)) {
    const CompanionKind k = f.what.kind;
    if (k != CompanionKind::None && k != CompanionKind::Memo) out.push_back(f.path);
  }
  return out;
}

}  // namespace vexo::engine
