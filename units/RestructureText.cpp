// Texts of the description: its fixed-size text fields, and their
// conversion between the table's character set and ANSI.

#include "units/Restructure.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "units/RestructureInternal.h"

namespace vexo::units {

using namespace vexo::vcl;
using namespace vexo::units::internal;

namespace internal {

// The text of a zero-terminated field of `size` bytes.
std::string FieldText(const char* field, size_t size) {
  return std::string(field, strnlen(field, size));
}

// Copies text into a zero-terminated field; the caller has checked its length.
void PutText(char* field, size_t size, const std::string& text) {
  std::memset(field, 0, size);
  std::memcpy(field, text.data(), std::min(text.size(), size - 1));
}

void CheckLength(const std::string& text, size_t limit, const std::string& what) {
  if (text.size() > limit) {
    DatabaseError(what + " \"" + text + "\" is too long: at most " + std::to_string(limit) + " characters");
  }
}

}  // namespace internal

std::string TRestructure::NativeToAnsiText(const std::string& Text) {
  if (Text.empty()) return Text;
  void* ld = nullptr;
  Check(dbi::DbiGetLdObj(table_->Handle(), &ld));
  std::string out(Text.size(), '\0');
  dbi::BOOL16 loss = 0;
  Check(dbi::DbiNativeToAnsi(ld, out.data(), Text.data(), static_cast<uint32_t>(Text.size()), &loss));
  return out;
}

std::string TRestructure::AnsiToNativeText(const std::string& Text) {
  if (Text.empty()) return Text;
  void* ld = nullptr;
  Check(dbi::DbiGetLdObj(table_->Handle(), &ld));
  std::string out(Text.size(), '\0');
  dbi::BOOL16 loss = 0;
  Check(dbi::DbiAnsiToNative(ld, out.data(), Text.data(), static_cast<uint32_t>(Text.size()), &loss));
  return out;
}

void TRestructure::ConvertInPlace(char* field, size_t size, bool to_ansi) {
  const std::string text = FieldText(field, size);
  if (text.empty()) return;
  PutText(field, size, to_ansi ? NativeToAnsiText(text) : AnsiToNativeText(text));
}

}  // namespace vexo::units
