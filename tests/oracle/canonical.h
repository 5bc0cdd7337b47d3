// The canonical text form of table records that both pxdump (pxlib's view)
// and `vexo-table dump` (our engine's view) print, so that the two can be
// compared value for value: one line per record, fields separated by TAB.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vexo::oracle {

inline constexpr std::string_view kNull = "\\N";
// Printed by pxdump where pxlib reports an error for a value that is not
// null; never a value, so it always shows up in a comparison.
inline constexpr std::string_view kUnreadable = "\\?";

// Text bytes as stored, with TAB, LF, CR and backslash written as escapes.
std::string EscapeText(std::string_view bytes);
// Lowercase hex of every byte.
std::string Hex(std::string_view bytes);
// YYYY-MM-DD.
std::string FormatDate(int year, int month, int day);
// HH:MM:SS.mmm from milliseconds after midnight.
std::string FormatTime(int64_t ms);
// C printf %.17g.
std::string FormatDouble(double value);

// Proleptic Gregorian calendar, day 1 = 0001-01-01 (the day count of
// Paradox dates and of the day part of timestamps).
void CivilFromDayNumber(int64_t days, int* year, int* month, int* day);
int64_t DayNumberFromCivil(int year, int month, int day);
std::string FormatDayNumber(int64_t days);
// YYYY-MM-DD HH:MM:SS.mmm from the stored milliseconds (day 1 = 0001-01-01).
std::string FormatTimestampMs(double ms);

// One dump split into records and fields.
using Dump = std::vector<std::vector<std::string>>;
Dump ParseDump(std::string_view text);
std::string JoinRecord(const std::vector<std::string>& fields);

}  // namespace vexo::oracle
