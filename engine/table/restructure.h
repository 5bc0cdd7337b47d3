// Restructuring a table: carrying it from its structure to a new one in a
// single rewrite of all its files (.DB, .MB, .PX, .Xnn/.Ynn, .XGn/.YGn,
// .VAL), committed as one group, so that a failure at any point leaves
// every file as it was.
//
// What the rewrite does:
//   - every new field takes its data from the old field it names (or is
//     null: a new autoincrement field numbers the records from 1), the
//     values converted when the type or size changed (table below);
//   - the records are laid out from block 1 (the table is always packed)
//     in the order of the new primary key, which is the first
//     key_field_count fields (KeyViolation when two records share a key);
//   - the .MB is written anew with only the blobs the records point at;
//   - every index file is built anew for the new structure; files of
//     indexes that are gone are removed;
//   - the validity checks and referential-integrity links follow their
//     fields, edited as the plan says, and the .VAL is written anew (or
//     kept byte for byte when nothing about it changes);
//   - a link added or dropped changes the other table's .VAL as well (its
//     master or detail side), in the same group: the other table is in the
//     same directory and is locked exclusively while the group is written.
//     A .VAL left with no check and no link is removed: no sample holds an
//     empty one, and those without links have no links section at all.
//
// Conversions of a kept field whose type or size changes. Values are
// judged one by one: null stays null, a value the new field cannot hold
// stops the restructure with DataLoss naming the table, the field and the
// record, and nothing is written. Pairs not listed are refused before any
// record is read (InvalidParameter).
//
//   from                       to                  converted when
//   alpha                      alpha (any size)    the cut tail is blank (spaces)
//   short, long, autoinc,      short, long,        the value is whole and in the
//     number, money, BCD         autoinc             new type's range
//   short, long, autoinc,      number, money       always (BCD by its decimal
//     number, money, BCD                            text, to the nearest double)
//   short, long, autoinc,      BCD                 the integer digits fit and no
//     number, money, BCD                            decimal beyond the scale is cut
//   date                       timestamp           always (at midnight)
//   timestamp                  date                the time of day is midnight
//   any type but binary,       alpha               its text fits: decimal numbers
//     graphic, OLE                                  (shortest exact form), dates
//                                                   YYYY-MM-DD, times HH:MM:SS.mmm,
//                                                   logical True/False, bytes in
//                                                   hex, memo text as it is
//   alpha                      short .. BCD        the text is a number (blank:
//                                                   null) that the field holds
//   alpha                      date, time,         the text has the form above
//                                timestamp
//   alpha                      logical             True/False/T/F/Yes/No, any case
//   alpha, memo                memo, fmt. memo     always
//   bytes                      bytes (any size)    the cut tail is zero bytes
//   a blob                     the same blob type  always (only the part kept in
//                                                   the record changes)
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/format/status.h"
#include "engine/format/val_file.h"
#include "engine/format/value.h"
#include "engine/index/index.h"
#include "engine/table/table.h"
#include "platform/env.h"

namespace vexo::engine {

// A field of the new structure.
struct NewField {
  FieldDef def;
  int source = 0;  // the old field (1-based) whose data it takes; 0: a new field
};

// A change to one field's validity check. Checks not named keep theirs,
// following their fields; a dropped field's check goes with it.
struct CheckEdit {
  enum class Op { Set, Drop };
  Op op = Op::Set;
  int field = 0;          // 1-based, in the new structure
  val::FieldCheck check;  // Set: the whole check (its `field` is ignored); one
                          // that checks nothing drops the field's check
};

// A referential-integrity link added with this table as its detail: its
// `fields` must then hold a value of the master table's primary key (or be
// all blank) in every record.
struct LinkAdd {
  std::string name;
  // The master table, in this table's directory: its file name, letter case
  // not counted, ".DB" added when it has no extension.
  std::string master;
  std::vector<uint16_t> fields;         // this table's, in the new structure
  std::vector<uint16_t> master_fields;  // the master's key fields 1..n; empty: all of them
  uint16_t update_rule = val::kUpdateRestrict;
};

// A link dropped, named `name` (letter case not counted): one in which this
// table is the detail, or with `as_master` one in which it is the master.
// `other` names the table at the other end when several links share the name.
struct LinkDrop {
  std::string name;
  std::string other;
  bool as_master = false;
};

struct RestructurePlan {
  // The new fields in order; empty: the fields as they are.
  std::vector<NewField> fields;
  // The new primary key: the first n fields (0: unkeyed); -1: the old key,
  // whose fields must then stay the first ones, in order.
  int key_field_count = -1;
  // Secondary indexes dropped by name (any letter case; a single-field
  // index is named by its field's old name) and added (field numbers of the
  // new structure). The others are kept, following their fields; one on a
  // dropped field goes with it.
  std::vector<std::string> drop_indexes;
  std::vector<IndexDef> add_indexes;
  std::vector<CheckEdit> check_edits;
  // Referential integrity: each link lives in two .VALs, this table's and
  // the other table's, and both are written in the one group.
  std::vector<LinkAdd> add_links;
  std::vector<LinkDrop> drop_links;
  // Master password: nullopt keeps the table's encryption; empty removes
  // it; otherwise the table is encrypted with this one.
  std::optional<std::string> password;
};

// The outcome of a restructure, for reports.
struct RestructureResult {
  TableInfo info;             // the new table
  uint32_t records = 0;
  std::vector<IndexDef> secondary;  // its secondary indexes
  size_t checks = 0;          // validity checks in its .VAL
  bool checks_kept_as_they_were = false;  // the .VAL was left byte for byte
};

// What the table would become under `plan`, every check of the rewrite
// done (conversions of every record, keys, indexes, .VAL) but nothing
// written. Throws as RestructureTable.
RestructureResult PlanRestructure(Table& table, const RestructurePlan& plan, const Options& options);

// Restructures a table open exclusively. Pending changes are written first.
// `env` reads the table's files (nullptr: the real file system); the group
// is written through the table's own. The table then holds the new file
// and its lock. Throws EngineError naming the table:
//   InvalidParameter  a field list, key or index the table cannot have (a
//                     type the table's level cannot hold, a key field not
//                     among the first ones, a conversion not offered, ...);
//   DataLoss          a value the new field cannot hold;
//   KeyViolation      two records with one key in the primary key or a
//                     unique index;
//   Unsupported       a .VAL of a form not known (a level 7 table's), when
//                     fields move or change; checks on a table whose
//                     level's .VAL is not written; secondary indexes of a
//                     level 3 table;
//   Corrupt           a file of the table that cannot be read whole (a
//                     damaged .VAL only when fields move or change);
//   NotImplemented    a table with auxiliary passwords;
//   NotFound          a link's other table, or a link dropped, is not there;
//   KeyViolation      a link added over records whose master record is missing;
//   ReadOnly, Io, Busy.
RestructureResult RestructureTable(Table& table, const RestructurePlan& plan, const Options& options);

// The value `v` of field `from` as field `to` holds it (the conversions
// above). nullopt with `why` set when it cannot be held.
std::optional<Value> ConvertFieldValue(const Value& v, const FieldDef& from, const FieldDef& to, std::string* why);
// Whether a field of type `from` may become one of type `to` at all.
bool ConversionOffered(FieldType from, FieldType to);

}  // namespace vexo::engine
