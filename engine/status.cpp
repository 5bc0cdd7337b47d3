#include "engine/status.h"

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
  }
  return "Unknown engine error";
}

EngineError::EngineError(Status status, const std::string& file, const std::string& detail)
    : std::runtime_error(file.empty() ? detail : file + ": " + detail), status_(status), file_(file) {}

}  // namespace vexo::engine
