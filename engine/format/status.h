// The engine's status codes and its error type. A status is a 16-bit code,
// 0 for success, each with a message. The storage codes are 0x21xx; the
// call interface adds its own in 0x22xx.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "platform/error.h"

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
  DataLoss = 0x210B,        // a restructure would lose data the new field cannot hold

  InvalidHandle = 0x2201,   // a closed or unknown handle
  UnknownDatabase = 0x2202,
  Eof = 0x2203,
  Bof = 0x2204,
  NoCurrentRecord = 0x2205,
  OutOfRange = 0x2206,
  InvalidDate = 0x2207,
  InvalidTime = 0x2208,
  NotEditing = 0x2209,
  NoIndex = 0x220A,
  UnknownProperty = 0x220B,
  NotImplemented = 0x220C,
  UnknownTableType = 0x220D,
  Internal = 0x22FF,
};

// The fixed message of a status ("Table is busy", ...); every status has one.
const char* StatusMessage(Status status);

// An engine failure: what() names the file (as messages show a host path,
// platform::ShownHostPath) and the cause; file() is as given.
class EngineError : public std::runtime_error {
 public:
  EngineError(Status status, const std::string& file, const std::string& detail);
  Status status() const { return status_; }
  const std::string& file() const { return file_; }
  // what() without the file in front.
  const std::string& detail() const { return detail_; }

 private:
  Status status_;
  std::string file_;
  std::string detail_;
};

// The one place where the operating system's failures become the engine's:
// a missing file is NotFound ("does not exist"), a lock another program
// holds is Busy, the rest is Io; the path is named once.
EngineError FromIoError(const platform::IoError& error);

[[noreturn]] void ThrowFromIoError(const platform::IoError& error);

// EngineError(Corrupt): the file is not what its header or contents claim.
[[noreturn]] void ThrowCorrupt(const std::string& file, const std::string& what);

// Runs `body`; an IoError it throws comes out as FromIoError's EngineError.
// The engine's entry points run their work through it (a table's methods,
// Table::Open and Create, the index module's functions of index.h, the
// repair, the restructure, the checks' reader); the code below them lets
// IoError travel. The call interface (engine/dbi) converts it at its guard.
template <class F>
auto WithIoErrors(F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const EngineError&) {
    throw;
  } catch (const platform::IoError& e) {
    ThrowFromIoError(e);
  }
}

}  // namespace vexo::engine
