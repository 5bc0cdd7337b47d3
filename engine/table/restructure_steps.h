// The steps of a restructure (restructure.h), shared by its files: the
// conversion of values (convert.cpp), the new table's fields and header
// (restructure_fields.cpp), the planning of the rewrite from the
// restructure's plan and the rewrite itself (restructure.cpp), the links to
// other tables (restructure_links.cpp) and the validity checks
// (restructure_checks.cpp).
//
// Names: the plan is the RestructurePlan asked for; the Conversion is the
// old table and the new one it becomes; the Rewrite is what PlanRewrite
// makes of the two (the new .DB, index and check files), which a real run
// commits and a dry run only reports.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/files/storage.h"
#include "engine/format/memo_file.h"
#include "engine/format/val_file.h"
#include "engine/index/build.h"
#include "engine/index/image.h"
#include "engine/table/restructure.h"
#include "platform/env.h"
#include "platform/file_lock.h"

namespace vexo::engine::restructuring {

inline std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

// Whether a value of one field is stored alike in the other (a rename only).
inline bool SameShape(const FieldDef& a, const FieldDef& b) { return a.type == b.type && a.size == b.size; }

// `record N, field "NAME"`, as errors name a value.
inline std::string Where(uint32_t record, const FieldDef& field) { return RecordFieldPlace(record, field); }

// What a restructure converts from and to: the old table as read and the
// new one's fields, key and header.
struct Conversion {
  std::string path;
  Options options;
  Image old;
  std::unique_ptr<BlobReader> blobs;  // the old .MB; null when the table has none
  std::vector<NewField> fields;
  std::vector<int> new_of_old;        // 1-based new position of each old field (index: old 1-based); 0 dropped
  int nk = 0;
  bool fields_unchanged = false;      // the same fields, in place, nothing converted
  bool fields_in_place = false;       // the old fields unchanged and first; new ones only after them
  uint32_t key = 0;
  std::string header;                 // the new .DB header
  TableInfo info;                     // what it says
  std::vector<size_t> offsets;        // of each new field in a record
  bool has_blobs = false;
  uint16_t mod = 1;
  bool lock_others = false;           // lock the other tables of links edited (a real run)
};

[[noreturn]] void Refuse(const Conversion& p, Status status, const std::string& why);

// The new fields and key of `p` from the plan, checked against the old
// table's (restructure_fields.cpp).
void ResolveFields(Conversion* p, const RestructurePlan& plan);
// The new header: the table as TableSpec describes it, with what the old
// header carries over (name, sort order, change counts, the stamp its .VAL
// repeats); the new fields' offsets with it.
void BuildHeader(Conversion* p);

// Another table's .VAL as a link edit leaves it.
struct OtherChecks {
  std::string db;    // the other table's .DB
  std::string path;  // its .VAL (existing, or the name a new one gets)
  val::ValFile file;
  Image image;       // its .DB, read once
  std::unique_ptr<platform::FileLock> lock;  // held until the group is written
  bool existed = false;
  bool changed = false;
};

// The other tables whose .VALs link edits change, by their .DB's path in upper case.
using OtherTables = std::map<std::string, OtherChecks>;

// The .VALs the rewrite writes, keeps or removes: the table's own and the
// other tables' that link edits change.
struct ChecksOutcome {
  enum class Action { Leave, Write, Remove } action = Action::Leave;
  std::string path;
  std::string bytes;
  size_t checks = 0;
  // The other tables' .VALs that link edits change, with their locks.
  struct Other {
    Action action = Action::Leave;
    std::string path;
    std::string bytes;
    std::unique_ptr<platform::FileLock> lock;
  };
  std::vector<Other> others;
};

// Link edits on the table's .VAL `m` and on the other tables' (restructure_links.cpp).
void DropLink(const Conversion& p, const LinkDrop& drop, val::ValFile* m, OtherTables* others);
void FollowOnMasterSides(const Conversion& p, const val::ValFile& m, OtherTables* others);
void AddLink(const Conversion& p, const LinkAdd& add, const Image& img, const std::vector<Secondary>& secondary,
             val::ValFile* m, OtherTables* others);

// The .VALs of the new table as the plan leaves them (restructure_checks.cpp).
ChecksOutcome PlanChecks(const Conversion& p, const RestructurePlan& plan, const Image& img,
                         const std::vector<Secondary>& secondary);

}  // namespace vexo::engine::restructuring
