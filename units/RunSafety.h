// What keeps a run from leaving the data worse than it found it when it
// stops early: System.db's primary index kept under a second name until the
// run is past its last stop, the room checked before anything changes, and
// a backup directory of the run's own, made no more open than the data and
// taken away again when the backup cannot be made whole.
#pragma once

#include <cstdint>
#include <string>

#include "platform/room.h"
#include "units/SHFileOp.h"

namespace vexo::units {

// The ending of the second name System.db's primary index keeps while a run
// may still stop: "System.PX.vexo-kept".
inline constexpr const char* kKeptIndexSuffix = ".vexo-kept";

// System.db's primary index, which the run deletes at its start,
// before it knows whether it will go on.
class SystemIndexKeeper {
 public:
  // Deletes "system.px" of `data_directory` (which ends in a separator)
  // through `file_op`, as the run always has, after giving it a second name
  // of its own. What an earlier run that ended abruptly kept is settled
  // first: put back when the index is missing, dropped otherwise. When no
  // second name can be made, the index is not deleted.
  void DeleteKeeping(TShellFileOp& file_op, const std::string& data_directory);
  // A stop before the run changed anything else: the index back under its
  // own name. Empty when it is back (or nothing was kept); otherwise a
  // sentence for the user saying what could not be put back.
  std::string PutBack();
  // The run goes on to change the data: the second name goes. From here on
  // the index is made again by the rebuild.
  void Drop();
  // Whether an index is kept aside now.
  bool Holding() const { return !kept_.empty(); }

 private:
  std::string index_;  // host path of the index under its own name
  std::string kept_;   // host path of its second name; empty when none
};

// Room on a file system, in bytes.
struct Room {
  uint64_t needed = 0;
  uint64_t free = 0;
  bool enough() const { return free >= needed; }
};

// The free bytes where `host_path` would be: on the file system of its
// nearest existing ancestor (itself when it exists). Throws IoError.
uint64_t FreeBytesFor(const std::string& host_path);

// The run's check, made before its backup: that the backup drive has room
// for every table, memo and check file of `data_directory` (which ends in a
// separator) copied into `backup_directory` (a Windows name), and that the
// data's file system has room for the largest rewrite that follows (the
// largest table with its memo, index and check files among those the data
// level upgrade may write and, with `pack`, among those packed; the largest
// set of index files of a catalogued table otherwise), each with its
// margin, and both together when they share a file system. Empty when
// there is room; otherwise the text that says where, the room needed and
// the room free, in megabytes. Throws IoError when the room cannot be
// told.
std::string CheckRunRoom(const std::string& data_directory, const std::string& backup_directory, bool pack);

// What makes the tables' files in `data_directory` (which ends in a
// separator) ambiguous to a run, which must then change nothing: two files
// whose names differ only in letter case (which the application takes for
// one) among those the backup copies (.DB, .MB, .VAL) and those of the
// tables the run rewrites; and, under a name of those tables' files,
// anything but a regular file (a directory, a device, a pipe, a socket).
// Empty when there is none; otherwise one line for each, naming the
// entries. A directory that cannot be read gives empty: the run's steps
// report it.
std::string AmbiguousTableFiles(const std::string& data_directory);

// Makes the backup directory for `stamp`: FreeBackupDirectory's name (a
// taken one is passed over), created exclusively below the backup drive's
// root, never through a link, with its missing parents; each no more open
// than the data directory (`data_host`, a host path). Returns its Windows
// name. Throws IoError naming what could not be made and why.
std::string MakeBackupDirectory(const std::string& stamp, const std::string& data_host);

// Removes a backup directory MakeBackupDirectory made and everything the
// run copied into it. Empty when it is gone; otherwise why it is not.
std::string RemoveBackupDirectory(const std::string& name);

}  // namespace vexo::units
