// The engine's status codes and its error type. A status is a 16-bit code,
// 0 for success, each with a message.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace vexo::engine {

enum class Status : uint16_t {
  Ok = 0,
  NotFound = 0x2101,        // table or file not found
  Io = 0x2102,              // operating-system input/output failure
  Corrupt = 0x2103,         // the file is not a sound Paradox file
  Unsupported = 0x2104,     // a valid file using something we do not handle
  BadPassword = 0x2105,     // encrypted: no password or a wrong one
  Busy = 0x2106,            // another user holds the table
  InvalidParameter = 0x2107,
  KeyViolation = 0x2108,
  FieldNotFound = 0x2109,
  ReadOnly = 0x210A,        // a change on a table opened for reading
};

// The fixed message of a status ("Table is busy", ...).
const char* StatusMessage(Status status);

// An engine failure: what() names the file and the cause.
class EngineError : public std::runtime_error {
 public:
  EngineError(Status status, const std::string& file, const std::string& detail);
  Status status() const { return status_; }
  const std::string& file() const { return file_; }

 private:
  Status status_;
  std::string file_;
};

}  // namespace vexo::engine
