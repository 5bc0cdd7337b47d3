#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

// Calendar arithmetic and date and time text, shared by the engine (day
// numbers, milliseconds) and vcl (TDateTime).

namespace vexo::platform {

inline constexpr int64_t kMsPerDay = 86'400'000;

// Proleptic Gregorian calendar, day 1 = 0001-01-01 (the day count of
// Paradox dates).
int64_t DaysFromCivil(int year, int month, int day);
void CivilFromDays(int64_t days, int* year, int* month, int* day);
// Whether the three name a real day of the years 1 to 9999.
bool IsCivilDate(int year, int month, int day);

// A TDateTime counts days from 30 December 1899; before that day the time of
// day still counts forward from midnight (-1.25 is 29 December 1899, 06:00).
// Days here are day numbers as above, the time of day in milliseconds.
int64_t TDateTimeEpochDays();
double JoinTDateTime(int64_t days, int64_t ms);
// The time of day is rounded to the nearest millisecond.
void SplitTDateTime(double value, int64_t* days, int64_t* ms);

// Text readers: each reads from `*pos` and, only when it succeeds, moves
// `*pos` past what it read; what follows is the caller's to check.

// `min` to `max` decimal digits (max at most 9).
bool ReadDigits(std::string_view s, size_t* pos, size_t min, size_t max, int* value, size_t* count = nullptr);

enum class DateText {
  // "YYYY-MM-DD" (a year of one to four digits) or "M/D/YYYY"
  kIsoOrMonthFirst,
  // "D/M/YYYY" or "D/M/YY" (00-49 is 2000-2049, 50-99 is 1950-1999)
  kDayFirst,
};
// A date as a day number.
std::optional<int64_t> ParseDate(std::string_view s, size_t* pos, DateText form);

enum class TimeText {
  // "H:MM", "H:MM:SS" or "H:MM:SS.mmm"
  kTwoDigitFields,
  // the same with minutes and seconds of one digit allowed as well
  kOneOrTwoDigitFields,
};
// A 24-hour time of day, as milliseconds after midnight; up to three
// digits of milliseconds, fewer counting as tenths or hundredths.
std::optional<int64_t> ParseTimeOfDay(std::string_view s, size_t* pos, TimeText form);

}  // namespace vexo::platform
