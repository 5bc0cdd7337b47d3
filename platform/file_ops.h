// Copying and deleting files and whole directory trees by host path: the
// work under the shell's file operation (vcl/shellapi.h).
//
// Nothing here follows a symbolic link: a link met in a source is left
// alone and reported, one in a destination is never written through, and
// a deletion removes the link itself. Every copied file is written beside
// its target, synced and renamed into place, so its name never holds half
// a file (the files of one operation are synced together, after all are
// written). A file of a Paradox table that another program holds is in use:
// it is neither deleted nor copied (see TableFileOf).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/env.h"

namespace vexo::platform {

// What a name holds, links not followed (EntryKind is env.h's).
// Throws IoError when the name cannot be looked at (other than missing).
EntryKind KindOf(const std::string& path);

// The cause given for a file of a table another program holds.
inline constexpr const char* kInUseCause = "in use by another program";

// The .DB file of the Paradox table the file at `path` belongs to: the
// regular file beside it with the same stem and the extension ".DB" in any
// letter case ("Stock.X02" -> "Stock.db"); empty when there is none. A
// .DB file belongs to its own table.
std::string TableFileOf(const std::string& path);

// Regular files at `path` and, for a directory, anywhere below it (links
// not followed): what an operation on it will go through, for its progress.
uint64_t CountFiles(const std::string& path);

// One name an operation could not handle: its path below the entry the
// operation was given, components joined by "/" (empty for the entry
// itself), and why. A copy that failed in writing its destination also
// names that, below the target directory (joined by "/"), with the error
// number (ENOSPC: no room left there).
struct FileFailure {
  std::string relative;
  std::string cause;
  std::string written;
  int errnum = 0;
};

struct TreeOutcome {
  std::vector<FileFailure> failures;
  // The step callback asked to stop; what was left was not tried.
  bool stopped = false;
  // A file was left uncopied because its name was taken (OnCollision::kKeep).
  bool kept = false;
};

// Called before each file is copied or deleted, with its path below the
// given entry (as in FileFailure); true stops the operation there.
using FileStep = std::function<bool(const std::string& relative)>;

enum class OnCollision {
  kReplace,  // an existing file of the name is replaced
  kRename,   // the new entry takes a free name ("Copy of X", "Copy (2) of X")
  kKeep,     // the existing file stays and the new one is not copied
};

// Called before each file of a copy of several entries is copied, with the
// index of its entry and its path below that entry; true stops there.
using EntryStep = std::function<bool(size_t entry, const std::string& relative)>;

// Copies the entry at `source` into the existing directory `target_dir`
// under its own name: a regular file, or a directory with everything below
// it (into a directory of the same name when there is one). Names in the
// target directory are matched without regard to letter case, as on
// Windows. While a table's file is copied, the table is locked shared so
// that no writer can change it half-way; a table that cannot be locked so is
// in use. A directory is never copied into itself or below itself.
TreeOutcome CopyIntoDirectory(Env* env, const std::string& source, const std::string& target_dir,
                              OnCollision on_collision, const FileStep& step);

// CopyIntoDirectory for each of `sources` in turn, as one operation: every
// file is written first, then all are synced and renamed into place, each
// directory synced once. One outcome for each source; after a stop, those
// not reached have none. A copy that cannot be put in place is reported
// under its entry and leaves nothing of it behind.
std::vector<TreeOutcome> CopyEntriesIntoDirectory(Env* env, const std::vector<std::string>& sources,
                                                  const std::string& target_dir, OnCollision on_collision,
                                                  const EntryStep& step);

// Replaces (or creates) `target` with a byte-exact copy of the regular file
// `source`, which keeps its permission bits: the copy is written beside the
// target, synced and renamed over it, streamed through a bounded buffer.
// A link at `source` is refused, not followed. Throws IoError.
void CopyFileAtomically(Env* env, const std::string& source, const std::string& target);

// Why RemoveEntry would now leave the regular file at `path` in place for
// its table (kInUseCause when another program holds it); empty when the
// table would not stop it. Nothing is changed.
std::string WhyNotRemovable(Env* env, const std::string& path);

// Deletes the entry at `path` for good: a file, a link (the link itself)
// or a directory with everything below it, never through a link. A file of
// a table another program holds (one whose .DB cannot be locked
// exclusively) is in use and stays, and so do the directories above it.
TreeOutcome RemoveEntry(Env* env, const std::string& path, const FileStep& step);

}  // namespace vexo::platform
