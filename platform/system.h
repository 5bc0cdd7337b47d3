// Facts about the running system.
#pragma once

#include <cstdint>
#include <cstddef>
#include <optional>
#include <string>

namespace vexo::platform {

// Milliseconds since an arbitrary start, wrapping like a 32-bit tick count.
uint32_t TickCount();
// A local date and time of day, to the second.
struct LocalTime {
  int year = 0;    // four digits
  int month = 0;   // 1..12
  int day = 0;     // 1..31
  int hour = 0;    // 0..23
  int minute = 0;  // 0..59
  int second = 0;  // 0..59 (60 for a leap second)
};
// The current local date and time.
LocalTime LocalNow();
// The platform's own text of a local date and time, as other programs of
// the shop write it: the short date, then, unless the time of day is
// 00:00:00, a blank and the long time. The user's regional settings on
// Windows; on Linux the process's LC_TIME locale (D_FMT, T_FMT). In code
// page 1252, a character it lacks becoming one '?'.
std::string ShortDateLongTimeText(const LocalTime& t);

// The host name; empty when it cannot be read.
std::string ComputerName();
// The login name of the user running the process; empty when unknown.
std::string UserName();

// Readies a command-line program's start: on Windows its arguments become
// UTF-8 (from the wide command line) and the standard streams binary, so
// that what it prints is byte for byte what it prints on Linux. Nothing on
// Linux.
void StartProgram(int* argc, char*** argv);

// The id of this process.
uint64_t ProcessId();

// The processors this process may run on (at least 1): work split across
// threads is split no finer than this.
unsigned ProcessorCount();

// Overwrites a buffer that held a secret, in a way the compiler keeps.
void WipeSecret(void* data, size_t size);

// Asks for a secret on the terminal: shows `prompt`, reads one line (at most
// `max_length` bytes kept, a trailing CR dropped) without echoing it, and
// puts the terminal back as it was, also when a signal ends the program at
// the prompt. nullopt when nobody is there to type: the standard input is
// not a terminal (a script, a pipe) or there is no terminal.
std::optional<std::string> ReadSecretLine(const char* prompt, size_t max_length);

}  // namespace vexo::platform
