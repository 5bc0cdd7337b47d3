// Shared by the files of the call surface: turning exceptions into statuses,
// finding the objects behind handles, filling fixed-size text fields.
#pragma once

#include <cstring>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/dbi/cursor.h"
#include "engine/dbi/dbi.h"
#include "engine/dbi/session.h"
#include "engine/format/val_file.h"
#include "engine/index/index.h"

namespace vexo::dbi::internal {

// Records the failure as the last error and returns its status.
DbiResult Fail(DbiResult status, const std::string& message);

// Runs `body`; an exception becomes the matching status and message.
DbiResult GuardImpl(void (*call)(void*), void* body);
template <class F>
DbiResult Guard(F&& body) {
  return GuardImpl([](void* f) { (*static_cast<F*>(f))(); }, &body);
}

}  // namespace vexo::dbi::internal

namespace vexo::dbi {

// A call's long part, run apart from its first and last steps.
struct DbiWork {
  std::function<void()> run;                // the table's own work
  std::function<void(std::exception_ptr)> end;  // the last steps, given what `run` threw
  std::exception_ptr fault;
};

}  // namespace vexo::dbi

namespace vexo::dbi::internal {

// Throw EngineError with kDbiInvalidHandle (or kDbiInvalidParameter for a
// null result pointer) so that Guard reports them.
[[noreturn]] void Throw(DbiResult status, const std::string& message);
void CheckPointer(const void* p, const char* what);
engine::Database* DatabaseOf(hDBIDb handle);
engine::Cursor* CursorOf(hDBICur handle);
engine::TableCursor* TableOf(hDBICur handle);

// Copies text into a zero-terminated field of `size` bytes, cutting it to fit.
void CopyText(char* field, size_t size, std::string_view text);
template <size_t N>
void CopyText(char (&field)[N], std::string_view text) {
  CopyText(field, N, text);
}
// The text of a zero-terminated field (up to its first zero within size).
std::string FieldText(const char* field, size_t size);

// Windows-1252 text of a table's native text, and back (same length).
std::string NativeToAnsiText(uint16_t code_page, std::string_view text);
std::string AnsiToNativeText(uint16_t code_page, std::string_view text);

// The order of an index's key fields from a descriptor: bDescending with
// no per-field flag set is descending throughout; per-field flags
// (abDescending) that are all alike are the same as bDescending; flags that
// differ give each field its own order (level 7 tables only; the index
// layer refuses them below).
void SetDescending(const IDXDesc& desc, engine::IndexDef* def);

// The checks and links of a .VAL as the engine's records (dbi_checks.cpp);
// values in the engine's binary forms, texts as stored.
void ChecksToRecords(const engine::val::ValFile& file, const engine::TableInfo& info, std::vector<VCHKDesc>* checks,
                     std::vector<RINTDesc>* links);
// A validity check record as the .VAL's check of field `def` (its field
// index left to the caller). Throws: InvalidParameter for a value or
// lookup the check cannot hold, NotImplemented for today or now.
engine::val::FieldCheck CheckFromRecord(const VCHKDesc& d, const engine::FieldDef& def, const std::string& table);

// Field descriptors of an open table in the cursor's translate mode.
void BuildFieldDescs(const engine::TableCursor& cursor, FLDDesc* out);

}  // namespace vexo::dbi::internal
