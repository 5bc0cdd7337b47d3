// The engine's file operations: each reaches the disk through
// platform::Env and reports failures as EngineError (see FromIoError).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/commit.h"
#include "platform/env.h"
#include "platform/file_lock.h"

namespace vexo::engine {

// A whole file. NotFound when it does not exist, Io otherwise.
std::string ReadWholeFile(platform::Env* env, const std::string& path);
// The same for a file that cannot be larger than `limit` bytes when sound:
// a larger one is Corrupt, and nothing is read from it.
std::string ReadWholeFile(platform::Env* env, const std::string& path, uint64_t limit);

// A lock on a table's file; Busy when another program or open holds it,
// ReadOnly when an exclusive lock is asked of a file we may not write.
std::unique_ptr<platform::FileLock> LockTableFile(platform::Env* env, const std::string& path,
                                                  platform::FileLock::Mode mode);

// Commits a group of a table's files (platform::FileGroup), all or nothing;
// returns the lock the group took on its first file, if it took one. Busy
// when another program took that file first.
std::unique_ptr<platform::FileLock> CommitGroup(platform::FileGroup& group);

// Puts right what an interrupted write of the table's files left beside it
// (platform/commit.h): a group cut short is rolled back, so that the table
// is as it was before it, and stray new files go. Done under a short
// exclusive lock on the .DB; when another program holds the table, stray
// files wait for a later open and a group cut short is Busy.
void FinishInterruptedWrites(platform::Env* env, const std::string& db_path);

// Files to write as one group: (path, contents).
using FileContents = std::vector<std::pair<std::string, std::string>>;
// Where files go as soon as each is made, rather than held together until
// they are written: (path, contents).
using FileSink = std::function<void(std::string path, std::string data)>;
// A sink that puts each file into `group` and writes it ahead there at
// once (platform::FileGroup::WriteAhead), its bytes then let go; the group
// commits them later or, dropped, removes them.
FileSink WriteAheadInto(platform::FileGroup* group);
// Writes them, files of the table `db_path`, as one group (nothing when
// there are none); those made anew get the table's permission bits.
void CommitFiles(platform::Env* env, const std::string& db_path, FileContents files);

}  // namespace vexo::engine
