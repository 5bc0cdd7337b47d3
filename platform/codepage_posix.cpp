#include <errno.h>
#include <iconv.h>

#include <map>
#include <memory>
#include <utility>

#include "platform/codepage.h"
#include "platform/coding.h"

namespace vexo::platform {

namespace {

// One open conversion, reused by the thread that opened it.
class Converter {
 public:
  Converter(const std::string& to, const std::string& from) { cd_ = iconv_open(to.c_str(), from.c_str()); }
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

}  // namespace

std::optional<std::string> ConvertCodePage(std::string_view text, uint16_t from, uint16_t to) {
  thread_local std::map<std::pair<uint16_t, uint16_t>, std::unique_ptr<Converter>> cache;
  auto& slot = cache[{from, to}];
  if (!slot) slot = std::make_unique<Converter>(CodePageCharset(to), CodePageCharset(from));
  if (!slot->ok()) return std::nullopt;
  return slot->Run(text);
}

std::optional<std::array<uint32_t, 256>> CodePageBytes(uint16_t code_page) {
  iconv_t cd = iconv_open("UTF-32LE", CodePageCharset(code_page).c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::array<uint32_t, 256> table;
  for (int b = 0; b < 256; ++b) {
    table[b] = kNoCodePoint;
    char in = static_cast<char>(b);
    char out[8];
    char* ip = &in;
    char* op = out;
    size_t il = 1, ol = sizeof out;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    if (iconv(cd, &ip, &il, &op, &ol) != static_cast<size_t>(-1) && ol == 4) table[b] = DecodeFixed32(out);
  }
  iconv_close(cd);
  return table;
}

}  // namespace vexo::platform
