// The canonical text form of records, so that any other reader of the same
// table can be compared with ours line by line:
//   fields separated by TAB, a null value is \N;
//   alpha, memo and formatted memo: their bytes, with TAB, LF, CR and
//     backslash written \t, \n, \r, \\;
//   short, long integer, autoincrement: decimal; logical: true/false;
//   date YYYY-MM-DD; time HH:MM:SS.mmm; timestamp YYYY-MM-DD HH:MM:SS.mmm;
//   number and money: printf %.17g; BCD: decimal text with the scale's digits;
//   graphic, OLE, binary and bytes: lowercase hex.
#pragma once

#include <string>
#include <vector>

#include "engine/format/value.h"

namespace vexo::engine {

std::string FormatValue(const FieldDef& field, const Value& value);
// One line without its line feed.
std::string FormatRecord(const std::vector<FieldDef>& fields, const Record& record);

std::string FormatDate(int64_t days);
std::string FormatTime(int64_t ms);
std::string FormatTimestamp(double ms);

// The value of blob field `field` of the record being written: Null or
// Bytes, as the table reads it. Refers to a callable that outlives it.
class BlobSource {
 public:
  template <class F>
  BlobSource(const F& f)  // NOLINT: made from lambdas in place
      : callable_(&f), call_([](const void* c, size_t field) { return (*static_cast<const F*>(c))(field); }) {}
  Value operator()(size_t field) const { return call_(callable_, field); }

 private:
  const void* callable_;
  Value (*call_)(const void*, size_t);
};

// Appends to `out` the line FormatRecord gives for the record whose stored
// (decrypted) bytes start at `record`, without its line feed: the fields
// are formatted straight from those bytes, and only blobs are asked for.
void AppendRecordText(const std::vector<FieldDef>& fields, const char* record, const BlobSource& blobs,
                      std::string* out);

}  // namespace vexo::engine
