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
  // A sound copy of the table (the backup's): its header (fields, key, block
  // size, code page, sort order, encryption) stands for the damaged file's.
  std::string structure_from;
  Options engine;                // the Env and sort memory to work with
};

// What RepairTable found and did.
struct RepairReport {
  std::string table;          // the .DB
  std::vector<std::string> found;  // what verify finds wrong with the table and its files
  std::string fault;          // how the block chain and the header disagree; empty when they agree
  bool sound = false;         // verify found nothing: nothing was written
  std::string kept_as;        // the damaged .DB's new name
  std::vector<std::string> kept_too;  // the new names of its .MB and index files
  uint32_t header_records = 0;
  uint32_t recovered_records = 0;          // records taken from the damaged file
  std::vector<uint16_t> data_blocks;       // blocks whose records were taken, in the order taken
  std::vector<uint16_t> unchained_blocks;  // those of them the chain did not reach
  std::vector<std::pair<uint16_t, std::string>> damaged_blocks;  // left out, and why
  std::vector<std::pair<uint16_t, uint16_t>> zero_records;  // all-zero records left out at a block's end
  std::vector<uint16_t> free_blocks;  // passed over: free, or outside a chain that reads soundly
  bool keyed = false;         // written in key order with its .PX
  uint32_t table_records = 0;       // records the repaired table holds
  std::string key_violation_table;  // the records that repeat a key, unkeyed; empty when none
  uint32_t key_violations = 0;
  // A value of a record taken that no reader can take: the record goes to
  // the problems table.
  struct Problem {
    uint16_t block = 0;   // where the damaged file held the record
    uint16_t record = 0;  // its place in that block, from 1
    std::string field;
    std::string why;
  };
  std::string problem_table;  // those records, unkeyed; empty when none
  uint32_t problem_records = 0;
  std::vector<Problem> problems;
  // A blob whose data cannot be read from the .MB: the record keeps what
  // the record itself holds of it (a memo's first bytes), else it is blank.
  struct LostBlob {
    std::string table;   // the table the record went to
    uint32_t record = 0; // its number there, from 1
    std::string key;     // its key values as text ("1221"; "A, 3"); empty for an unkeyed table
    std::string field;
    std::string why;
    uint32_t kept = 0;   // bytes of it kept
  };
  std::vector<LostBlob> lost_blobs;
  std::string fresh_memo_file;  // the .MB whose header could not be read, an empty one written in its place
  std::vector<std::string> rebuilt;  // index files written anew
  std::vector<std::string> removed;  // index files removed
  std::string removed_why;    // why secondary indexes were removed, not rebuilt
  std::vector<std::string> unmended;  // what verify still finds afterwards: beyond this repair
};

// Repairs the table at `db_path`, holding it exclusively, when verify finds
// anything wrong with it or its files (else it is left as it is: `sound`).
// The records the damage left whole are taken: the chain's blocks when the
// chain reads soundly, else every data block of the file in file order;
// never-written blocks and the all-zero records a torn write leaves at the
// end of a keyed table's block are not. The new .DB keeps the header
// (structure, encryption, the key) with new counts, and the records' memo
// pointers, so the .MB stays as it is. A keyed table is written in key order
// with a new .PX and its secondary indexes rebuilt from their definitions
// (removed when they cannot be); a record that repeats a key already taken
// goes to "T.keyviol.DB" beside it (the same fields, unkeyed, with a copy of
// the .MB); a record holding a value that no reader can take (ValueFault)
// goes to "T.problems.DB" likewise, never into the table. A blob whose data
// the .MB no longer gives (a pointer past its end, a block that disagrees
// with it) is cut to what the record holds itself (a memo's first bytes; any
// other blob is left blank); a .MB whose header cannot be read gives no blob
// and is replaced by an empty one. The damaged .DB, .MB and index files keep their bytes under new
// names ("T.damaged.DB", "T.damaged.PX", ...; then "T.damaged2.DB", ...;
// never an existing file), and the new files replace the old ones as one
// group. `unmended` lists what verify still finds afterwards.
//
// With `structure_from`, the damaged file's header is replaced by that
// copy's (the counts taken from the damaged header where they read, and
// written anew from the blocks in any case), once the damaged file's blocks
// are seen to fit it: the length past the header a whole number of blocks,
// every block's size field a whole number of records that fit a block.
// Otherwise it throws InvalidParameter naming what does not fit.
//
// Throws EngineError: NotFound, Busy, BadPassword, Corrupt (a header that
// cannot be read; a secondary index file given as the table), Io; nothing
// is changed then.
RepairReport RepairTable(const std::string& db_path, const RepairOptions& options = {});

}  // namespace vexo::engine
