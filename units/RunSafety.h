// What keeps a run from leaving the data worse than it found it when it
// stops early: System.db's primary index left in place until the run is
// past its last stop, the room checked before anything changes, and
// a backup directory of the run's own, made no more open than the data and
// taken away again when the backup cannot be made whole.
#pragma once

#include <cstdint>
#include <string>

#include "platform/file_names.h"
#include "platform/room.h"

namespace vexo::units {

// The ending of the second name under which earlier versions set System.db's
// primary index aside while a run could still stop.
using platform::kKeptIndexSuffix;

// System.db's primary index ("system.px" of `data_directory`, which ends in
// a separator) at the start of a run. It stays under its own name, whatever
// stops the run, until the old index files are deleted after the backup:
// here it is only looked at, whether it could be deleted now. What a run of
// an earlier version that ended abruptly left under the second name is
// settled first: put back when the index is missing, dropped otherwise.
// Empty when the index could be deleted (or there is none); otherwise the
// text for the user.
std::string CheckSystemIndex(const std::string& data_directory);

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
// name. Throws IoError naming what could not be made and why. A restore
// makes its PreRestore directory the same way (`kind`).
std::string MakeBackupDirectory(const std::string& stamp, const std::string& data_host,
                                platform::BackupKind kind = platform::BackupKind::kRun);

// Removes a backup directory MakeBackupDirectory made and everything the
// run copied into it. Empty when it is gone; otherwise why it is not.
std::string RemoveBackupDirectory(const std::string& name);

}  // namespace vexo::units
