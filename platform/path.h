// Windows file-name semantics on the host: names are matched without regard
// to letter case, "\" and "/" both separate components, and a drive letter
// "X:" stands for a host directory named in the settings ([Drives]).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text.h"

namespace vexo::platform {

// Maps a Windows-style name to a host path. Each component that exists on
// disk is matched ignoring letter case (an exact match wins when entries
// differ only in case); components that do not exist keep the given
// spelling, so new files keep the name as given. Relative names are taken
// from the current directory. An empty name gives an empty path.
std::string HostPath(std::string_view name);

// The host directory a Windows-style directory name stands for, each
// component taken among the directories there whose names equal it
// ignoring letter case (links followed; one reached under two names counts
// once). Where a component matches no directory, the name goes on as
// HostPath takes it. Where it matches two or more that differ only in case
// ("DATA" beside "data", the exact spelling among them or not), the name
// stands for none of them: `rivals` holds their host paths, in byte order,
// and `host_path` is empty.
struct DirLookup {
  std::string host_path;
  std::vector<std::string> rivals;
};
DirLookup LookUpDirectory(std::string_view name);

// The spelling under which `name` exists in host directory `dir`: the exact
// name when present (links not followed), else the first entry, in byte
// order, equal to it ignoring letter case, else `name` itself.
std::string MatchDirEntry(const std::string& dir, const std::string& name);

// Of `names`, the one spelt `name` exactly, else the first in byte order
// equal to it ignoring letter case; empty when none is.
std::string FindNameIgnoringCase(const std::vector<std::string>& names, std::string_view name);

// The host directory that drive `letter` ('A'..'Z', any case) maps to.
std::string DriveRoot(char letter);

// "*" matches any run, "?" exactly one character; letter case is not counted.
// The finer points follow the Windows file search: "*.*" also matches names
// without a dot, "*." only those, and a "?" may match nothing at the end of
// the name or before a "." (see path.cpp).
bool WildcardMatch(std::string_view pattern, std::string_view name);

struct DirEntry {
  std::string name;       // as stored on disk
  std::string host_path;  // full host path
  bool is_dir = false;
  bool hidden = false;     // a name beginning with "."
  bool read_only = false;  // the owner may not write it
  bool system = false;     // not a regular file or directory (device, socket, fifo)
  uint64_t size = 0;
};

// Entries of the directory named by the pattern's directory part whose names
// match its last component ("C:\DATA\*.px"). "." and ".." never match. A
// missing directory gives an empty list. Sorted by name.
std::vector<DirEntry> FindFiles(std::string_view pattern);

// Windows-style name helpers (either separator).
std::string ExtractFileName(std::string_view name);  // "C:\a\b.db" -> "b.db"
std::string ExtractFileDir(std::string_view name);   // "C:\a\b.db" -> "C:\a"
std::string ExtractFileExt(std::string_view name);   // "b.db" -> ".db"; none -> ""
std::string ChangeFileExt(std::string_view name, std::string_view ext);

}  // namespace vexo::platform
