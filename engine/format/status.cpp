#include "engine/format/status.h"

#include <errno.h>

#include "platform/env.h"
#include "platform/error.h"

namespace vexo::engine {

const char* StatusMessage(Status status) {
  switch (status) {
    case Status::Ok: return "Operation succeeded";
    case Status::NotFound: return "Table does not exist";
    case Status::Io: return "Input/output error";
    case Status::Corrupt: return "Corrupt table or index file";
    case Status::Unsupported: return "Not supported by this engine";
    case Status::BadPassword: return "Invalid password given";
    case Status::Busy: return "Table is busy";
    case Status::InvalidParameter: return "Invalid parameter";
    case Status::KeyViolation: return "Key violation";
    case Status::FieldNotFound: return "Field not found";
    case Status::ReadOnly: return "Table is read only";
    case Status::DataLoss: return "Restructure would lose data";
    case Status::InvalidHandle: return "Invalid handle to the function";
    case Status::UnknownDatabase: return "Unknown database";
    case Status::Eof: return "At end of table";
    case Status::Bof: return "At beginning of table";
    case Status::NoCurrentRecord: return "No current record";
    case Status::OutOfRange: return "Number is out of range";
    case Status::InvalidDate: return "Invalid date";
    case Status::InvalidTime: return "Invalid time";
    case Status::NotEditing: return "Record is not being edited";
    case Status::NoIndex: return "Index does not exist";
    case Status::UnknownProperty: return "Unknown property";
    case Status::NotImplemented: return "Capability not yet available";
    case Status::UnknownTableType: return "Unknown table type";
    case Status::Internal: return "Internal engine error";
  }
  return "Unknown engine error";
}

EngineError::EngineError(Status status, const std::string& file, const std::string& detail)
    : std::runtime_error(file.empty() ? detail : platform::ShownHostPath(file) + ": " + detail),
      status_(status),
      file_(file),
      detail_(detail) {}

EngineError FromIoError(const platform::IoError& error) {
  switch (error.errnum()) {
    case ENOENT:
      return EngineError(Status::NotFound, error.path(), "the file does not exist");
    case EWOULDBLOCK:
      return EngineError(Status::Busy, error.path(), error.cause());
    default:
      return EngineError(Status::Io, error.path(), error.cause());
  }
}

void ThrowFromIoError(const platform::IoError& error) { throw FromIoError(error); }

void ThrowCorrupt(const std::string& file, const std::string& what) {
  throw EngineError(Status::Corrupt, file, what);
}

}  // namespace vexo::engine
