// A Paradox table file (.DB with its .MB): open, read, create and change,
// its index files kept in step with its records.
//
// The folder holds the table (table.h) and indexes added to or rebuilt for
// a table open for writing (indexing.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/files/options.h"
#include "engine/format/db_file.h"
#include "engine/format/status.h"
#include "engine/format/value.h"
#include "engine/index/image.h"
#include "platform/commit.h"
#include "platform/env.h"
#include "platform/file_lock.h"

namespace vexo::engine {

struct OpenOptions {
  std::string password;         // master password of an encrypted table
  // Decode an encrypted table with the key kept in its header, without a
  // password (checks and repairs; the tables stay as encrypted as they were).
  bool ignore_password = false;
  // Open a table whose header counts records its block chain does not hold
  // (Corrupt otherwise), to read what the chain holds; every change to it
  // is refused with Corrupt. Its records are recovered by RepairTable
  // (repair.h).
  bool accept_chain_disagreement = false;
  bool lock = true;             // take a lock on the .DB file
  platform::FileLock::Mode lock_mode = platform::FileLock::Mode::Shared;
  Options engine;               // the Env it is read through (required) and sort memory
  // How much of the .DB is read at a time while its records are taken in:
  // the file is never held whole beside them.
  size_t read_window = size_t{1} << 20;
  // A table whose records take more bytes than this is not held: its
  // records are read from the file a block at a time as they are needed,
  // until a change makes the table take them in. Unset: a quarter of the
  // sort memory of `engine`.
  std::optional<size_t> resident_limit;
};

class Table {
 public:
  virtual ~Table() = default;

  // Opens the table at host path `path`. A secondary index's .Xnn/.XGn
  // opens as the table it is, for reading only. Throws EngineError:
  // NotFound, Busy (a conflicting lock), BadPassword, Corrupt (with what is
  // wrong), Io.
  static std::unique_ptr<Table> Open(const std::string& path, const OpenOptions& options = {});
  // Writes a new empty table (and .MB when it has blob fields) at `path`,
  // atomically, then opens it exclusively.
  static std::unique_ptr<Table> Create(const std::string& path, const TableSpec& design,
                                       const OpenOptions& options = {});

  virtual const TableInfo& info() const = 0;
  virtual const std::string& path() const = 0;
  virtual uint32_t RecordCount() const = 0;
  // The n-th record in storage order (0-based), blobs read in full.
  virtual Record ReadRecord(uint32_t n) const = 0;
  // Appends the n-th record as FormatRecord (text_form.h) writes
  // ReadRecord(n), without its line feed, formatted from the stored bytes.
  virtual void AppendRecordText(uint32_t n, std::string* out) const = 0;

  // Changes are kept until Flush or Close, which rewrite the .DB and .MB
  // (and the index files) as one group: all or nothing. A table destroyed
  // with changes not yet written drops them, since a destructor could not
  // report a failed write: whoever changes a table closes it. They need the exclusive lock (ReadOnly otherwise).
  // Storage order is the order of the block chain (key order for keyed
  // tables as Paradox left them); records are not sorted here. A rewrite
  // keeps each record in the block it came from and appends new ones at the
  // end of the chain, so that indexes pointing at blocks stay right after
  // updates; when a block would be left empty, the blocks are laid out anew
  // from block 1. New blobs go behind the old ones in the .MB, so the old
  // .DB stays valid with the new .MB.
  //
  // A table with index files (.PX, .Xnn/.Ynn, .XGn/.YGn) keeps them in step:
  // Flush puts a keyed table's records back in key order (KeyViolation,
  // with nothing written, when two share a key) and writes every index file
  // anew with the .DB, all or nothing.
  virtual void Append(const Record& record) = 0;
  virtual void Update(uint32_t n, const Record& record) = 0;
  virtual void Delete(uint32_t n) = 0;
  virtual void Flush() = 0;
  // Writes the table anew without the room deleted records left: the
  // records (pending changes included) in their order from block 1 on, a
  // fresh .MB holding only the blobs they point at, and every index file
  // rebuilt, all or nothing. Needs the exclusive lock (ReadOnly otherwise).
  virtual void Pack() = 0;
  // Writes the pending changes (throwing EngineError when that fails, the
  // files as they were) and lets the table's lock go.
  virtual void Close() = 0;

  // Replaces the .DB by `image`, a whole table file of this table (as the
  // index module writes it), together with `companions` (path, contents:
  // its index files), all or nothing; the table then holds what the image
  // holds. Its lock moves to the new .DB, taken there before the file is
  // renamed into place. Needs the exclusive lock (ReadOnly) and no pending
  // changes (InvalidParameter); Corrupt when the image is not a table.
  virtual void Rewrite(std::string image, const std::vector<std::pair<std::string, std::string>>& companions) = 0;

  // Replaces the table by `image`, a whole table file of any structure and
  // encryption (a restructure), with the other files that `others` puts in
  // or removes from the same group, all or nothing. As Rewrite otherwise:
  // the lock moves to the new .DB; ReadOnly, InvalidParameter with pending
  // changes, Corrupt when the image is not a table.
  virtual void Replace(std::string image, const std::function<void(platform::FileGroup*)>& others) = 0;
  // The same for a new .DB too large to hold: `header` is its header,
  // `blocks` its chain and their counts (no records), and `write` writes
  // the whole file. The table then reads its records from the new file as
  // they are needed, as one not held.
  virtual void ReplaceStreamed(std::string header, DbBlocks blocks, platform::FileGroup::Writer write,
                               const std::function<void(platform::FileGroup*)>& others) = 0;

  // The records as the table's file holds them, decrypted, while nothing
  // has changed since the file was read or written; null otherwise. Indexes
  // are built from it without reading and decrypting the file again. For a
  // table too large to hold, the image holds no records but streams them
  // from the file (Image::held() false).
  virtual std::shared_ptr<const Image> Snapshot() const = 0;

  // Throws EngineError(Corrupt), naming the file and what is wrong, when the
  // open found a fault that other readers trip on and a change would build
  // on: the header's counts of blocks (in the file, in use, the last of the
  // chain), a back-link of the chain, a damaged .MB header, a blob pointer
  // that no block of the .MB bears out. Every change of the table (here and
  // in indexing.h) asks it first; reading does not. The chain is checked as
  // the open walks it and the blob pointers of a table held as its records
  // are taken in; those of a table not held as its records stream by for
  // its indexes, which then fail before any file is written.
  virtual void RequireSound() const = 0;

  // Index (.PX, .Xnn, .Ynn, .XGn, .YGn) and check (.VAL) files that belong
  // to the table, as host paths.
  virtual std::vector<std::string> CompanionFiles() const = 0;
};

}  // namespace vexo::engine
