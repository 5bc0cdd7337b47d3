// Building index files: a table's .PX and its secondary indexes' .X/.Y
// pairs made from its records, and the .DB itself rewritten in key order
// when a primary key is added.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "engine/files/file_io.h"
#include "engine/files/options.h"
#include "engine/index/definition.h"
#include "engine/index/image.h"
#include "engine/index/key_order.h"

namespace vexo::engine {

// The shape of a secondary index table for a table keyed on `nk` fields
// (0: unkeyed).
struct XShape {
  std::vector<FieldDef> fields;
  std::vector<uint16_t> numbers;
  std::vector<size_t> offsets;
  size_t rs = 0;
  KeySpec key_order;      // its key: every field but the last
  size_t index_parts = 0; // the index's own fields, at the front
  size_t key_size = 0;    // bytes of the key
};

// The shape of the secondary index `def` of the table in `img`, keyed on
// `nk` fields (0: unkeyed).
XShape ShapeFor(const Image& img, const IndexDef& def, int nk);
// The records of a secondary index over `layout`, sorted.
std::string SecondaryRecords(const Options& options, const Image& img, const Layout& layout, const IndexDef& def,
                             int nk, const XShape& s);
// The same handed to `take` one at a time, in order, never held together.
void SortSecondaryRecords(const Options& options, const Image& img, const Layout& layout, const IndexDef& def, int nk,
                          const XShape& s, const std::function<void(const char*)>& take);

// The .X and .Y files of the secondary index `sec` over the records of
// `img` where `layout` has them (`nk`: the table's key fields, 0 unkeyed),
// added to `files`. KeyViolation when a unique index finds two records with
// one key.
void BuildSecondaryFiles(const Options& options, const Image& img, const Layout& layout, int nk, const Secondary& sec,
                         std::vector<std::pair<std::string, std::string>>* files);

// What building one secondary index gave: its .X and .Y, or the error
// that stopped it.
struct SecondaryOutcome {
  FileContents files;
  std::exception_ptr error;
};

// What a caller of BuildSecondaryFilesApart is told as the work goes on.
struct SecondaryBuildHooks {
  // Each record as it is read, in layout order.
  std::function<void(uint32_t, const char*)> each;
  // Once every record is read, while the indexes are sorted: false when
  // none of them is wanted after all.
  std::function<bool()> read;
  // Each index's outcome, in order, as soon as it and those before it are
  // made, on the calling thread: false when no more are wanted.
  std::function<bool(size_t, SecondaryOutcome&)> built;
};

// BuildSecondaryFiles for each of `secs`, the table read once for all of
// them: each index's sort fed from the same records, the sort buffer
// shared among them, the sorts run on as many threads as there are
// processors. Each index's files are those BuildSecondaryFiles makes, or
// its own error; a fault in reading the table is thrown, and so is what a
// hook throws.
std::vector<SecondaryOutcome> BuildSecondaryFilesApart(const Options& options, const Image& img, const Layout& layout,
                                                       int nk, const std::vector<Secondary>& secs,
                                                       const SecondaryBuildHooks& hooks = {});
// The same, all the files together; the first index's error is thrown.
// With `ahead`, each index's files go to it, in index order, as soon as
// they and those before them are made, rather than into `files`.
void BuildSecondaryFilesTogether(const Options& options, const Image& img, const Layout& layout, int nk,
                                 const std::vector<Secondary>& secs,
                                 std::vector<std::pair<std::string, std::string>>* files,
                                 const FileSink& ahead = {});

// Adds several indexes in turn from one read of the table: `commit` is
// handed, in order, what adding each writes, as soon as it is made (those
// after it still being made). `added` of `defs` were handed on; `error`,
// when set, is what adding `defs[added]` throws (those after it are not
// made). Without one, `defs[added]` (if any) is to be added alone, as
// AddIndex does: a primary key, or any index of a keyed table without its
// .PX. A primary key first goes with those after it when it writes only the
// .PX, the records already in its order; else it is left to go alone. What
// `commit` throws is thrown, those before it standing.
struct SecondaryPlan {
  size_t added = 0;
  std::exception_ptr error;
};
SecondaryPlan AddSecondariesInTurn(const Options& options, const Image& img, const std::vector<IndexDef>& defs,
                                   const std::function<void(FileContents)>& commit);

// The .PX of the keyed table in `img`, whose records lie in key order.
std::string PrimaryIndexFile(const Image& img);

// What adding `def` to the table at `db_path` writes: its index files, and
// the .DB when a primary key puts its records in a new order. Throws as
// AddIndex.
FileContents FilesForAddIndex(const Options& options, const std::string& db_path, const IndexDef& def);
// What rebuilding every index of the table writes (empty: none to build).
FileContents FilesForRebuild(const Options& options, const std::string& db_path);
// The same for the table already read into `img` (an open table's
// snapshot), so that a pass over its indexes reads it once.
FileContents FilesForAddIndex(const Options& options, const Image& img, const IndexDef& def);
FileContents FilesForRebuild(const Options& options, const Image& img);
// What a table whose indexes are `defs` alone (a primary key only first)
// writes: their files made as if the table had no index, the .DB too when
// a primary key puts its records in a new order. The index files beside it
// are not read. Throws the first error AddIndex would give for one of them.
// With `ahead`, the index files go to it as each is made; what is returned
// is then the .DB alone, if it is rewritten.
FileContents FilesForIndexesAnew(const Options& options, const Image& img, const std::vector<IndexDef>& defs,
                                 const FileSink& ahead = {});

}  // namespace vexo::engine
