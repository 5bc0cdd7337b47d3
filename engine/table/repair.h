// Recovering a table whose blocks its header and chain no longer reach:
// every intact data block of the file, in file order, into a new table of
// the same structure beside the damaged one, which is kept under another
// name.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/files/options.h"
#include "platform/env.h"

namespace vexo::engine {

struct RepairOptions {
  std::string password;          // master password of an encrypted table
  bool ignore_password = false;  // decode with the key in the header instead
  Options engine;                // the Env and sort memory to work with
};

// What RepairTable found and did.
struct RepairReport {
  std::string table;          // the .DB
  std::string fault;          // what a reader finds wrong with it; empty when sound
  bool sound = false;         // nothing to recover: nothing was written
  std::string kept_as;        // the damaged .DB's new name
  uint32_t header_records = 0;
  uint32_t recovered_records = 0;
  std::vector<uint16_t> data_blocks;       // blocks whose records were taken, in file order
  std::vector<uint16_t> unchained_blocks;  // those of them the chain did not reach
  std::vector<std::pair<uint16_t, std::string>> damaged_blocks;  // left out, and why
  size_t free_blocks = 0;
  bool keyed = false;         // written in key order with its .PX
  std::string key_dropped;    // why a keyed table was written without its key
  std::vector<std::string> rebuilt;  // index files written anew
  std::vector<std::string> removed;  // index files removed
  std::string removed_why;    // why secondary indexes were removed, not rebuilt
};

// Recovers the table at `db_path`, holding it exclusively. Every data block
// whose size field and records are sound is taken, whether or not the chain
// reaches it (free and never-written blocks are not), in file order; the
// new .DB keeps the header (structure, encryption, the key) with new counts,
// and the records' memo pointers, so the .MB stays as it is. A keyed table
// is written in key order with a new .PX and its secondary indexes rebuilt
// from their definitions (removed when they cannot be); when two records
// share a key, the table is written unkeyed in file order, its index files
// removed, and `key_dropped` names the key. The damaged .DB keeps its bytes
// under a new name ("T.damaged.DB", then "T.damaged2.DB", ...; never an
// existing file), and the new files replace the old ones as one group.
//
// A table whose chain reads soundly and holds every data block is left as
// it is (`sound`). Throws EngineError: NotFound, Busy, BadPassword, Corrupt
// (a header that cannot be read; a secondary index file given as the
// table), Io; nothing is changed then.
RepairReport RepairTable(const std::string& db_path, const RepairOptions& options = {});

}  // namespace vexo::engine
