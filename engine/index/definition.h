// Index definitions: reading them from a table's index files, checking new
// ones, and where each kind of index is kept.
#pragma once

#include <string>
#include <vector>

#include "engine/files/table_files.h"
#include "engine/format/index_file.h"
#include "engine/index/image.h"
#include "engine/index/index.h"
#include "platform/env.h"

namespace vexo::engine {

constexpr int kMaxKeyFields = 16;
// The fields behind the index fields in a secondary index of an unkeyed
// table; a keyed table's has the primary key fields and "Blk Num".
inline constexpr const char* kTupNo = "Tup No";
inline constexpr const char* kBlkNum = "Blk Num";
inline constexpr const char* kTupOffset = "Tup Offset";

struct Secondary {
  IndexDef def;
  std::string x_path;
  std::string y_path;
  std::string x_ext;  // upper case: "X02", "XG0"
  std::string y_ext;
  bool composite = false;
};

// The name of field `f` (1-based); empty outside the table.
std::string FieldName(const TableInfo& info, int f);
// Whether the table is keyed: a keyed .DB with key fields in its header.
// The key is the header's, .PX or not: a .PX that is gone is made again
// before the table or its indexes are written.
bool Keyed(const Image& img);
// Whether an index table ends in the fields of an unkeyed table's index.
bool UnkeyedShape(const TableInfo& x);


// The definition a secondary index's .X header gives.
IndexDef DefFromSecondary(const Image& table, const Image& x, const px::SecondaryHeader& sh);
// The secondary indexes of `set`, as their headers define them.
std::vector<Secondary> ReadSecondaries(platform::Env* env, const Image& img, const IndexFileSet& set);

// Checks of a new index: its fields (FieldNotFound, InvalidParameter), a
// primary key's form, a secondary index's table level (Unsupported).
void CheckFields(const Image& img, const IndexDef& def);
void CheckPrimary(const Image& img, const IndexDef& def);
void CheckSecondaryLevel(const Image& img);
// A new secondary index beside `existing` ones, checked as CheckFields does
// and further (InvalidParameter): each field once; a name it keeps (a .XGn
// index's) without control characters or \ / : * ? " < > |, and a field's
// name only when the index is on that field alone; a name no other index of
// the table has, those named after their field included. Indexes already in
// the files are not held to these: Paradox or another program wrote them.
void CheckNewSecondary(const Image& img, const IndexDef& def, const std::vector<Secondary>& existing);
// The files a new secondary index gets beside `existing` ones.
Secondary PlaceSecondary(const Image& img, const IndexDef& def, const std::vector<Secondary>& existing);

}  // namespace vexo::engine
