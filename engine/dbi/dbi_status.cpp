// Status messages, the last error, and the guard that keeps exceptions from
// crossing the call surface.
#include <algorithm>
#include <memory>
#include <new>

#include "engine/dbi/dbi_internal.h"
#include "engine/format/status.h"
#include "platform/error.h"

namespace vexo::dbi {

namespace {

struct LastError {
  DbiResult status = DBIERR_NONE;
  std::string message;
};

LastError& Last() {
  thread_local LastError last;
  return last;
}

}  // namespace

const char* DbiStatusMessage(DbiResult status) {
  return engine::StatusMessage(static_cast<engine::Status>(status));
}

std::string DbiLastErrorMessage(DbiResult status) {
  const LastError& last = Last();
  if (status != DBIERR_NONE && last.status == status && !last.message.empty()) return last.message;
  return DbiStatusMessage(status);
}

namespace internal {

DbiResult Fail(DbiResult status, const std::string& message) {
  Last() = LastError{status, message.empty() ? std::string(DbiStatusMessage(status)) : message};
  return status;
}

[[noreturn]] void Throw(DbiResult status, const std::string& message) {
  throw engine::EngineError(static_cast<engine::Status>(status), "", message);
}

DbiResult GuardImpl(void (*call)(void*), void* body) {
  try {
    call(body);
    return DBIERR_NONE;
  } catch (const engine::EngineError& e) {
    DbiResult status = static_cast<DbiResult>(e.status());
    return Fail(status == DBIERR_NONE ? kDbiInternal : status, e.what());
  } catch (const platform::IoError& e) {
    return Fail(StatusCode(engine::FromIoError(e).status()), engine::FromIoError(e).what());
  } catch (const std::bad_alloc&) {
    return Fail(kDbiInternal, "Out of memory");
  } catch (const std::exception& e) {
    return Fail(kDbiInternal, e.what());
  } catch (...) {
    return Fail(kDbiInternal, "");
  }
}

void CheckPointer(const void* p, const char* what) {
  if (p == nullptr) Throw(kDbiInvalidParameter, std::string("Null pointer given for ") + what);
}

engine::Database* DatabaseOf(hDBIDb handle) {
  engine::Database* db = engine::Session::Default().FindDatabase(engine::IdOf(handle));
  if (db == nullptr) Throw(kDbiInvalidHandle, "Invalid database handle");
  return db;
}

engine::Cursor* CursorOf(hDBICur handle) {
  engine::Cursor* cursor = engine::Session::Default().FindCursor(engine::IdOf(handle));
  if (cursor == nullptr) Throw(kDbiInvalidHandle, "Invalid cursor handle");
  return cursor;
}

engine::TableCursor* TableOf(hDBICur handle) {
  engine::Cursor* cursor = CursorOf(handle);
  if (cursor->kind() != engine::Cursor::Kind::Table) Throw(kDbiInvalidHandle, "Not a table cursor");
  return static_cast<engine::TableCursor*>(cursor);
}

void CopyText(char* field, size_t size, std::string_view text) {
  if (size == 0) return;
  size_t n = std::min(text.size(), size - 1);
  std::memcpy(field, text.data(), n);
  std::memset(field + n, 0, size - n);
}

std::string FieldText(const char* field, size_t size) {
  const void* zero = std::memchr(field, 0, size);
  return std::string(field, zero == nullptr ? size : static_cast<const char*>(zero) - field);
}

}  // namespace internal
}  // namespace vexo::dbi

namespace vexo::dbi {

void DbiRunWork(hDBIWork hWork) {
  if (hWork == nullptr || !hWork->run) return;
  try {
    hWork->run();
  } catch (...) {
    hWork->fault = std::current_exception();
  }
  hWork->run = nullptr;
}

DbiResult DbiEndWork(hDBIWork hWork) {
  std::unique_ptr<DbiWork> work(hWork);
  if (!work) return internal::Fail(kDbiInvalidHandle, "Invalid work handle");
  // A work never run did nothing to its table: its last steps still run.
  return internal::Guard([&] { work->end(work->fault); });
}

}  // namespace vexo::dbi
