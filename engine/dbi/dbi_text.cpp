// Language drivers: one object per code page, converting byte for byte
// between a table's code page and Windows-1252.
#include <array>
#include <map>
#include <memory>
#include <mutex>

#include "engine/format/codepage.h"
#include "engine/dbi/dbi_internal.h"

namespace vexo::dbi {

namespace {

struct ByteMap {
  std::array<unsigned char, 256> to{};
  std::array<bool, 256> lost{};
};

// A language driver. Its address is the handle callers hold; drivers are
// never freed, so a handle stays good for the life of the process.
struct LanguageDriver {
  uint16_t code_page = 0;
  ByteMap native_to_ansi;
  ByteMap ansi_to_native;
};

// One byte through a whole-text conversion; a byte that does not come back
// the same way it went is reported as lost.
ByteMap BuildMap(uint16_t code_page, bool to_ansi) {
  ByteMap map;
  for (int b = 0; b < 256; ++b) {
    std::string in(1, static_cast<char>(b));
    std::string out = b == 0 ? in : to_ansi ? engine::NativeToAnsi(in, code_page) : engine::AnsiToNative(in, code_page);
    std::string back = b == 0 ? in : to_ansi ? engine::AnsiToNative(out, code_page) : engine::NativeToAnsi(out, code_page);
    bool ok = out.size() == 1 && back == in;
    // A close character (a transliteration) is kept, but counts as a loss.
    map.to[b] = out.size() == 1 ? static_cast<unsigned char>(out[0]) : static_cast<unsigned char>('?');
    map.lost[b] = !ok;
  }
  return map;
}

std::mutex& DriversMutex() {
  static std::mutex mu;
  return mu;
}

std::map<uint16_t, LanguageDriver*>& Drivers() {
  static auto* drivers = new std::map<uint16_t, LanguageDriver*>();
  return *drivers;
}

LanguageDriver* DriverFor(uint16_t code_page) {
  std::lock_guard<std::mutex> lock(DriversMutex());
  LanguageDriver*& driver = Drivers()[code_page];
  if (driver == nullptr) {
    auto d = std::make_unique<LanguageDriver>();
    d->code_page = code_page;
    d->native_to_ansi = BuildMap(code_page, true);
    d->ansi_to_native = BuildMap(code_page, false);
    driver = d.release();
  }
  return driver;
}

// The driver behind a handle, checked against the ones handed out.
LanguageDriver* DriverOf(void* handle) {
  std::lock_guard<std::mutex> lock(DriversMutex());
  for (const auto& [cp, d] : Drivers()) {
    if (d == handle) return d;
  }
  internal::Throw(kDbiInvalidHandle, "Invalid language driver handle");
}

std::string Convert(const ByteMap& map, std::string_view text, bool* lost) {
  std::string out(text.size(), '\0');
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    out[i] = static_cast<char>(map.to[b]);
    if (map.lost[b] && lost != nullptr) *lost = true;
  }
  return out;
}

DbiResult ConvertCall(void* ld, char* dest, const char* src, uint32_t len, BOOL16* loss, bool to_ansi) {
  return internal::Guard([&] {
    internal::CheckPointer(dest, "the destination");
    internal::CheckPointer(src, "the source");
    LanguageDriver* driver = DriverOf(ld);
    // Length 0: the text up to its zero, which goes along.
    size_t n = len != 0 ? len : std::strlen(src) + 1;
    bool lost = false;
    std::string out = Convert(to_ansi ? driver->native_to_ansi : driver->ansi_to_native, std::string_view(src, n), &lost);
    std::memmove(dest, out.data(), n);
    if (loss != nullptr) *loss = lost ? kTrue16 : kFalse16;
  });
}

}  // namespace

namespace internal {

std::string NativeToAnsiText(uint16_t code_page, std::string_view text) {
  return Convert(DriverFor(code_page)->native_to_ansi, text, nullptr);
}

std::string AnsiToNativeText(uint16_t code_page, std::string_view text) {
  return Convert(DriverFor(code_page)->ansi_to_native, text, nullptr);
}

}  // namespace internal

DbiResult DbiGetLdObj(hDBICur hCursor, void** ppLdObj) {
  return internal::Guard([&] {
    internal::CheckPointer(ppLdObj, "the language driver handle");
    *ppLdObj = nullptr;
    engine::TableCursor* cursor = internal::TableOf(hCursor);
    *ppLdObj = DriverFor(engine::TextCodePage(cursor->info()));
  });
}

DbiResult DbiNativeToAnsi(void* pLdObj, char* pAnsiStr, const char* pNativeStr, uint32_t iLen,
                          BOOL16* pbDataLoss) {
  return ConvertCall(pLdObj, pAnsiStr, pNativeStr, iLen, pbDataLoss, true);
}

DbiResult DbiAnsiToNative(void* pLdObj, char* pNativeStr, const char* pAnsiStr, uint32_t iLen,
                          BOOL16* pbDataLoss) {
  return ConvertCall(pLdObj, pNativeStr, pAnsiStr, iLen, pbDataLoss, false);
}

}  // namespace vexo::dbi
