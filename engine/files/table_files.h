// A table's files on disk: the paths of the files that go with a .DB (their
// names are made in platform/file_names.h), and finding them beside it.
//
// Existing files are found whatever their letter case; new ones take the
// letter case of the table's extension (".px" beside ".db", ".PX" beside
// ".DB") and the table's stem as it is spelt.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/env.h"
#include "platform/file_names.h"

namespace vexo::engine {

// The names of a table's companions are platform's (platform/file_names.h).
using platform::CompanionExt;
using platform::CompanionKind;
using platform::CompositeIndexExt;
using platform::IsCompositeExt;
using platform::kMaxCompositeIndexes;
using platform::ParseCompanionExt;
using platform::SingleFieldIndexExt;
using platform::YExtFor;

class TableFiles {
 public:
  // `db_path`: the host path of the table's .DB.
  explicit TableFiles(std::string db_path) : db_(std::move(db_path)) {}

  const std::string& db() const { return db_; }
  // The table's name without its extension, as spelt ("Orders").
  std::string stem() const;
  // The path of a new companion file ("PX", "X02", "MB"; upper case, no dot).
  std::string PathFor(std::string_view ext_upper) const;
  // The name an index file records in its header ("Orders.PX").
  std::string RecordedName(std::string_view ext_upper) const;

 private:
  std::string db_;
};

// The index files beside a table, whatever their letter case.
struct IndexFileSet {
  std::string primary;                 // the .PX; empty when there is none
  struct Secondary {
    std::string x;                     // .Xnn or .XGn
    std::string y;                     // its .Ynn/.YGn; empty when missing
    std::string x_ext;                 // upper case: "X02", "XG0"
  };
  std::vector<Secondary> secondary;    // in file-name order
  std::vector<std::string> stray_y;    // .Y files without their .X
  bool empty() const { return primary.empty() && secondary.empty(); }
};

// Each throws EngineError(Io) when the directory cannot be read, and when
// something other than a regular file (a directory, a device, a pipe, a
// link to nothing) has the name of one of the table's files, naming it.
IndexFileSet FindIndexFiles(const std::string& db_path, platform::Env* env);
// The table's .MB: an existing one in any letter case, else the name a new one gets.
std::string FindMemoFile(const std::string& db_path, platform::Env* env);
// The table's .VAL: an existing one in any letter case (the one spelt like
// the table first); empty when there is none.
std::string FindChecksFile(const std::string& db_path, platform::Env* env);
// Its index and check files (.PX, .Xnn, .Ynn, .XGn, .YGn, .VAL), sorted.
std::vector<std::string> FindCompanionFiles(const std::string& db_path, platform::Env* env);

}  // namespace vexo::engine
