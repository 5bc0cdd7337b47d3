// A Paradox table file (.DB with its .MB): open, read, create and change.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/status.h"
#include "engine/value.h"
#include "platform/env.h"
#include "platform/file_lock.h"

namespace vexo::engine {

// What a .DB header says.
struct TableInfo {
  int level = 7;              // 3 (3.0/3.5), 4, 5 or 7
  uint8_t file_version = 0;   // the header's version byte
  uint8_t file_type = 2;      // 0 keyed, 2 unkeyed; 3, 5 a .Xnn, 6, 8 a .XGn (read only)
  int block_size_kb = 2;      // 1, 2, 4, 8, 16 or 32
  uint16_t record_size = 0;
  uint16_t header_size = 0;
  uint32_t record_count = 0;
  uint16_t code_page = 437;   // DOS/Windows code page of the text
  uint8_t sort_order_id = 0;  // the header's sort-order byte
  std::string sort_order;     // the sort order's name ("ascii", "intl", ...)
  std::string table_name;     // name recorded in the header
  bool encrypted = false;
  uint32_t auto_increment = 0;
  int key_field_count = 0;    // a secondary index's: every field but the last
  std::vector<FieldDef> fields;
};

// What a new table looks like.
struct TableSpec {
  std::vector<FieldDef> fields;
  int key_field_count = 0;      // the first n fields form the primary key
  int level = 7;
  int block_size_kb = 2;
  uint16_t code_page = 1252;
  std::string sort_order = "ascii";
  int sort_order_id = -1;       // the header's sort-order byte; -1: from sort_order
  std::string password;         // empty: not encrypted
};

struct OpenOptions {
  std::string password;         // master password of an encrypted table
  // Decode an encrypted table with the key kept in its header, without a
  // password (checks and repairs; the tables stay as encrypted as they were).
  bool ignore_password = false;
  bool lock = true;             // take a lock on the .DB file
  platform::FileLock::Mode lock_mode = platform::FileLock::Mode::Shared;
  platform::Env* env = nullptr; // nullptr: the real file system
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
  static std::unique_ptr<Table> Create(const std::string& path, const TableSpec& spec,
                                       const OpenOptions& options = {});

  virtual const TableInfo& info() const = 0;
  virtual const std::string& path() const = 0;
  virtual uint32_t RecordCount() const = 0;
  // The n-th record in storage order (0-based), blobs read in full.
  virtual Record ReadRecord(uint32_t n) const = 0;

  // Changes are kept until Flush (or destruction), which rewrites the .DB
  // and .MB atomically. They need the exclusive lock (ReadOnly otherwise).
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

  // Replaces the .DB by `image`, a whole table file of this table (as the
  // index module writes it), together with `companions` (path, contents:
  // its index files), all or nothing; the table then holds what the image
  // holds. Its lock moves to the new .DB, taken there before the file is
  // renamed into place. Needs the exclusive lock (ReadOnly) and no pending
  // changes (InvalidParameter); Corrupt when the image is not a table.
  virtual void Rewrite(std::string image, const std::vector<std::pair<std::string, std::string>>& companions) = 0;

  // Index (.PX, .Xnn, .Ynn, .XGn, .YGn) and check (.VAL) files that belong
  // to the table, as host paths.
  virtual std::vector<std::string> CompanionFiles() const = 0;
};

}  // namespace vexo::engine
