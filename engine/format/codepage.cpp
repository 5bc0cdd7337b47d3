#include "engine/format/codepage.h"

#include <errno.h>
#include <iconv.h>

#include <map>
#include <memory>
#include <utility>

#include "engine/format/db_file.h"
#include "engine/format/status.h"

namespace vexo::engine {

namespace {

constexpr uint16_t kAnsi = 1252;

// One open conversion, reused by the thread that opened it.
class Converter {
 public:
  Converter(const std::string& to, const std::string& from) {
    cd_ = iconv_open(to.c_str(), from.c_str());
  }
  ~Converter() {
    if (ok()) iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

  std::string Run(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 16);
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    char* in = const_cast<char*>(text.data());
    size_t in_left = text.size();
    char buf[1024];
    while (in_left > 0) {
      char* o = buf;
      size_t o_left = sizeof buf;
      const size_t r = iconv(cd_, &in, &in_left, &o, &o_left);
      out.append(buf, static_cast<size_t>(o - buf));
      if (r != static_cast<size_t>(-1)) continue;
      if (errno == E2BIG) continue;
      // EILSEQ: no equivalent or an invalid byte; EINVAL: a truncated
      // multibyte sequence at the end. Either way one '?' for one byte.
      out.push_back('?');
      ++in;
      --in_left;
      iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    }
    char* o = buf;
    size_t o_left = sizeof buf;
    iconv(cd_, nullptr, nullptr, &o, &o_left);
    out.append(buf, static_cast<size_t>(o - buf));
    return out;
  }

 private:
  iconv_t cd_;
};

std::string Convert(std::string_view text, uint16_t from, uint16_t to) {
  if (from == to || text.empty()) return std::string(text);
  bool ascii = true;
  for (unsigned char c : text) {
    if (c >= 0x80) {
      ascii = false;
      break;
    }
  }
  // Every code page we meet keeps 7-bit ASCII where it is.
  if (ascii) return std::string(text);
  thread_local std::map<std::pair<uint16_t, uint16_t>, std::unique_ptr<Converter>> cache;
  auto& slot = cache[{from, to}];
  if (!slot) slot = std::make_unique<Converter>(IconvCharset(to), IconvCharset(from));
  if (!slot->ok()) {
    throw EngineError(Status::Unsupported, "",
                      "no conversion from code page " + std::to_string(from) + " to " +
                          std::to_string(to));
  }
  return slot->Run(text);
}

}  // namespace

uint16_t TextCodePage(const TableInfo& info) {
  if (info.code_page != 0) return info.code_page;
  std::string sort = info.sort_order;
  for (char& c : sort) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (sort.rfind("BLROM8", 0) == 0) return kCodePageRoman8;
  if (sort.rfind("ANSI", 0) == 0 || sort.rfind("DBWIN", 0) == 0) return 1252;
  if (sort == "CHINA") return 936;
  return 437;  // DOS tables of level 3 say nothing; the US DOS page is theirs
}

std::string IconvCharset(uint16_t code_page) {
  if (code_page == kCodePageRoman8) return "HP-ROMAN8";
  return "CP" + std::to_string(code_page);
}

std::string NativeToAnsi(std::string_view text, uint16_t code_page) {
  return Convert(text, code_page == 0 ? 437 : code_page, kAnsi);
}

std::string AnsiToNative(std::string_view text, uint16_t code_page) {
  return Convert(text, kAnsi, code_page == 0 ? 437 : code_page);
}

}  // namespace vexo::engine
