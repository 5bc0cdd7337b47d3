// Exceptions of the class library and the text helpers that go with them.
// Messages are Windows-1252 bytes, as every text inside the system.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "engine/format/status.h"
#include "platform/system.h"

namespace vexo::vcl {

// Root of the library's exceptions. Catch it (or std::exception) to get the
// message; the type says what kind of failure it is.
class Exception : public std::exception {
 public:
  explicit Exception(std::string message) : message_(std::move(message)) {}
  const std::string& Message() const { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// A failure of the data-access classes ("Table could not be opened").
class EDatabaseError : public Exception {
 public:
  using Exception::Exception;
};

// A failed engine call: the engine's 16-bit status and its message.
class EDBEngineError : public EDatabaseError {
 public:
  EDBEngineError(engine::Status status, std::string message)
      : EDatabaseError(std::move(message)), status_(status) {}
  // Carries an engine failure over as it is, its text naming file and cause.
  explicit EDBEngineError(const engine::EngineError& error)
      : EDatabaseError(error.what()), status_(error.status()) {}
  engine::Status Status() const { return status_; }
  uint16_t ErrorCode() const { return static_cast<uint16_t>(status_); }

 private:
  engine::Status status_;
};

// The silent abort: it unwinds like any exception, but no default handler
// reports it.
class EAbort : public Exception {
 public:
  EAbort() : Exception("Operation aborted") {}
  using Exception::Exception;
};

// A value that cannot be converted or assigned.
class EConvertError : public Exception {
 public:
  using Exception::Exception;
};

// Misuse of a string list (index out of bounds, duplicate in a list that
// forbids them, insertion into a sorted list).
class EStringListError : public Exception {
 public:
  using Exception::Exception;
};

// Misuse of a component (a name taken twice under one owner).
class EComponentError : public Exception {
 public:
  using Exception::Exception;
};

// Raises the silent abort.
[[noreturn]] void Abort();

// True for the silent abort, which default handlers pass over.
bool IsSilent(const std::exception& e);

// Letter case of Windows-1252 text: ASCII letters and the accented letters
// of the code page (À..Þ, Š, Œ, Ž, Ÿ and their small forms).
std::string AnsiUpperCase(std::string_view s);
std::string AnsiLowerCase(std::string_view s);

// Compares Windows-1252 texts without regard to letter case in the user's
// collation order (LC_COLLATE); texts that collate equal but differ are
// ordered by their case-folded bytes, so the result is 0 only for texts
// equal but for letter case. <0, 0, >0 as strcmp.
int AnsiCompareText(std::string_view a, std::string_view b);
bool AnsiSameText(std::string_view a, std::string_view b);

// The default date-time text: the short date format ("dd/mm/yyyy"), then,
// unless the time of day is exactly 00:00:00, a blank and the long time
// format ("hh:nn:ss", 24-hour). The system's formats are fixed at these, the
// shop's own regional settings, whatever the host's locale says.
std::string DateTimeToStr(const platform::LocalTime& t);

// Days since 30 December 1899, the time of day as the fraction.
using TDateTime = double;

// The text without blanks and control characters at either end.
std::string Trim(std::string_view s);

// Text to value in the system's fixed formats (those of DateTimeToStr, and
// "." before decimals). Blanks around the text are allowed; anything else
// that does not fit raises EConvertError ("'x' is not a valid integer
// value", "... floating point value", "... date", "... time", "... date and
// time").
//   StrToInt       optional sign and decimal digits, 32-bit range
//   StrToFloat     a decimal number, optionally with an exponent; finite
//   StrToDate      d/m/y: day and month of one or two digits, a year of
//                  four (or two: 00-49 is 2000-2049, 50-99 is 1950-1999)
//   StrToTime      h:n, h:n:s or h:n:s.z (milliseconds, up to 3 digits),
//                  24-hour
//   StrToDateTime  a date, optionally followed by blanks and a time
int32_t StrToInt(std::string_view s);
double StrToFloat(std::string_view s);
TDateTime StrToDate(std::string_view s);
TDateTime StrToTime(std::string_view s);
TDateTime StrToDateTime(std::string_view s);

// The parts of a TDateTime: the day (year 1 to 9999), and the time of day to
// the nearest millisecond.
void DecodeDate(TDateTime value, uint16_t* year, uint16_t* month, uint16_t* day);
void DecodeTime(TDateTime value, uint16_t* hour, uint16_t* minute, uint16_t* second, uint16_t* msec);

}  // namespace vexo::vcl
