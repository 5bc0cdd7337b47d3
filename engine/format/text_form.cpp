#include "engine/format/text_form.h"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "engine/format/field_codec.h"
#include "platform/dates.h"

namespace vexo::engine {

namespace {

// Both the general path (values) and the one from stored bytes append with
// these, so that the two cannot write a value differently.

// A high bit set in each byte of the 8 of `v` that may be TAB, LF, CR or
// backslash. Marks above the first true one can be false (a borrow runs on),
// so only the lowest tells where one is.
uint64_t EscapeMarks(uint64_t v) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  const auto zero_byte = [](uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  return zero_byte(v ^ (kOnes * '\t')) | zero_byte(v ^ (kOnes * '\n')) | zero_byte(v ^ (kOnes * '\r')) |
         zero_byte(v ^ (kOnes * '\\'));
}

// Writes byte c at w, escaped when it is one of the four; returns the end.
inline char* PutEscaped(char* w, char c) {
  static constexpr auto kLetter = [] {
    std::array<char, 256> t{};
    t['\t'] = 't';
    t['\n'] = 'n';
    t['\r'] = 'r';
    t['\\'] = '\\';
    return t;
  }();
  const char letter = kLetter[static_cast<unsigned char>(c)];
  if (letter == 0) {
    *w = c;
    return w + 1;
  }
  w[0] = '\\';
  w[1] = letter;
  return w + 2;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define VEXO_ESCAPE_WIDE 1
// With AVX-512 the plain bytes go 64 at a time, up to the next byte to
// escape; returns how far into `s` it got, `*w` moved on as far.
__attribute__((target("avx512f,avx512bw"))) size_t CopyPlainWide(const char* s, size_t n, char** w) {
  const __m512i tab = _mm512_set1_epi8('\t'), lf = _mm512_set1_epi8('\n'), cr = _mm512_set1_epi8('\r'),
                slash = _mm512_set1_epi8('\\');
  size_t i = 0;
  char* to = *w;
  while (i + 64 <= n) {
    const __m512i v = _mm512_loadu_si512(s + i);
    _mm512_storeu_si512(to, v);
    const uint64_t marks = _mm512_cmpeq_epi8_mask(v, tab) | _mm512_cmpeq_epi8_mask(v, lf) |
                           _mm512_cmpeq_epi8_mask(v, cr) | _mm512_cmpeq_epi8_mask(v, slash);
    if (marks == 0) {
      to += 64;
      i += 64;
      continue;
    }
    const size_t plain = static_cast<size_t>(std::countr_zero(marks));
    to = PutEscaped(to + plain, s[i + plain]);
    i += plain + 1;
  }
  *w = to;
  return i;
}

bool WideAvailable() {
  static const bool yes = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
  return yes;
}
#endif

void AppendEscaped(std::string* out, const char* s, size_t n) {
  // Written in place into room for the worst case, given back after. On
  // little-endian machines 8 bytes are copied at a time up to the next byte
  // to escape; there is room for the whole word, since w <= i + (what was
  // escaped so far) <= 2i and i + 8 <= n.
  const size_t at = out->size();
  out->resize(at + 2 * n);
  char* const start = out->data();
  char* w = start + at;
  size_t i = 0;
#ifdef VEXO_ESCAPE_WIDE
  // As below: w <= i + (what was escaped so far) <= 2i, and i + 64 <= n.
  if (n >= 64 && WideAvailable()) i = CopyPlainWide(s, n, &w);
#endif
  if constexpr (std::endian::native == std::endian::little) {
    while (i + 8 <= n) {
      uint64_t v;
      std::memcpy(&v, s + i, 8);
      std::memcpy(w, &v, 8);
      const uint64_t marks = EscapeMarks(v);
      if (marks == 0) {
        w += 8;
        i += 8;
        continue;
      }
      const size_t plain = static_cast<size_t>(std::countr_zero(marks)) / 8;
      w = PutEscaped(w + plain, s[i + plain]);
      i += plain + 1;
    }
  }
  for (; i < n; ++i) w = PutEscaped(w, s[i]);
  out->resize(static_cast<size_t>(w - start));
}

void AppendHex(std::string* out, const char* s, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  const size_t at = out->size();
  out->resize(at + 2 * n);
  char* w = out->data() + at;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    *w++ = kDigits[c >> 4];
    *w++ = kDigits[c & 15];
  }
}

void AppendInt(std::string* out, int64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out->append(buf, static_cast<size_t>(r.ptr - buf));
}

// printf's %.17g: to_chars with a precision is defined to write what
// printf writes, and is several times faster.
void AppendDouble(std::string* out, double d) {
  char buf[48];
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::general, 17);
  out->append(buf, static_cast<size_t>(r.ptr - buf));
}

// printf's %0<width>u.
void AppendPadded(std::string* out, uint64_t v, size_t width) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  const size_t len = static_cast<size_t>(r.ptr - buf);
  if (len < width) out->append(width - len, '0');
  out->append(buf, len);
}

void AppendDate(std::string* out, int64_t days) {
  int y, m, d;
  CivilFromDays(days, &y, &m, &d);
  if (y < 0) {
    out->push_back('-');
    AppendPadded(out, static_cast<uint64_t>(-static_cast<int64_t>(y)), 4);
  } else {
    AppendPadded(out, static_cast<uint64_t>(y), 4);
  }
  out->push_back('-');
  AppendPadded(out, static_cast<uint64_t>(m), 2);
  out->push_back('-');
  AppendPadded(out, static_cast<uint64_t>(d), 2);
}

void AppendTime(std::string* out, int64_t ms) {
  if (ms < 0) out->push_back('-');
  const uint64_t u = ms < 0 ? static_cast<uint64_t>(-(ms + 1)) + 1 : static_cast<uint64_t>(ms);
  AppendPadded(out, u / 3600000, 2);
  out->push_back(':');
  AppendPadded(out, u / 60000 % 60, 2);
  out->push_back(':');
  AppendPadded(out, u / 1000 % 60, 2);
  out->push_back('.');
  AppendPadded(out, u % 1000, 3);
}

using platform::kMsPerDay;

void AppendTimestamp(std::string* out, double ms) {
  // Far outside any calendar the text would be meaningless; show the number.
  if (!std::isfinite(ms) || std::fabs(ms) > 9.0e17) {
    AppendDouble(out, ms);
    return;
  }
  const int64_t total = std::llround(ms);
  int64_t days = total / kMsPerDay;
  int64_t rest = total % kMsPerDay;
  if (rest < 0) {
    rest += kMsPerDay;
    --days;
  }
  AppendDate(out, days);
  out->push_back(' ');
  AppendTime(out, rest);
}

void AppendNull(std::string* out) { out->append("\\N", 2); }

void AppendValue(std::string* out, const FieldDef& field, const Value& value) {
  switch (value.kind) {
    case Value::Kind::Null:
      AppendNull(out);
      return;
    case Value::Kind::Int:
      AppendInt(out, value.i);
      return;
    case Value::Kind::Double:
      AppendDouble(out, value.d);
      return;
    case Value::Kind::Bool:
      *out += value.b ? "true" : "false";
      return;
    case Value::Kind::Date:
      AppendDate(out, value.i);
      return;
    case Value::Kind::Time:
      AppendTime(out, value.i);
      return;
    case Value::Kind::Timestamp:
      AppendTimestamp(out, value.d);
      return;
    case Value::Kind::Bcd:
      *out += value.s;
      return;
    case Value::Kind::Bytes:
      switch (field.type) {
        case FieldType::Alpha:
        case FieldType::Memo:
        case FieldType::FmtMemo:
          AppendEscaped(out, value.s.data(), value.s.size());
          break;
        default:
          AppendHex(out, value.s.data(), value.s.size());
      }
      return;
  }
  AppendNull(out);
}

bool AllZero(const char* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

// What AppendValue(out, field, DecodeField(field, p)) writes, for a field
// that is not a blob, without the Value between: the null tests here are
// DecodeField's.
void AppendStoredField(std::string* out, const FieldDef& field, const char* p) {
  const size_t n = RecordBytes(field);
  switch (field.type) {
    case FieldType::Alpha: {
      if (p[0] == 0) break;
      const void* end = std::memchr(p, 0, n);
      AppendEscaped(out, p, end ? static_cast<size_t>(static_cast<const char*>(end) - p) : n);
      return;
    }
    case FieldType::Bytes:
      if (AllZero(p, n)) break;
      AppendHex(out, p, n);
      return;
    case FieldType::Short:
    case FieldType::Long:
    case FieldType::AutoInc:
      if (AllZero(p, n)) break;
      if (n > 8) {
        AppendValue(out, field, DecodeField(field, p));
        return;
      }
      AppendInt(out, DecodeStoredInt(p, n));
      return;
    case FieldType::Date:
      if (AllZero(p, 4)) break;
      AppendDate(out, DecodeStoredInt(p, 4));
      return;
    case FieldType::Time:
      if (AllZero(p, 4)) break;
      AppendTime(out, DecodeStoredInt(p, 4));
      return;
    case FieldType::Money:
    case FieldType::Number:
      if (AllZero(p, 8)) break;
      AppendDouble(out, DecodeStoredDouble(p));
      return;
    case FieldType::Timestamp:
      if (AllZero(p, 8)) break;
      AppendTimestamp(out, DecodeStoredDouble(p));
      return;
    case FieldType::Logical:
      if (p[0] == 0) break;
      *out += static_cast<uint8_t>(p[0]) != 0x80 ? "true" : "false";
      return;
    case FieldType::Bcd:
      if (p[0] == 0) break;
      AppendBcd(out, reinterpret_cast<const unsigned char*>(p), field.size);
      return;
    default:
      break;
  }
  AppendNull(out);
}

}  // namespace

std::string FormatDate(int64_t days) {
  std::string out;
  AppendDate(&out, days);
  return out;
}

std::string FormatTime(int64_t ms) {
  std::string out;
  AppendTime(&out, ms);
  return out;
}

std::string FormatTimestamp(double ms) {
  std::string out;
  AppendTimestamp(&out, ms);
  return out;
}

std::string FormatValue(const FieldDef& field, const Value& value) {
  std::string out;
  AppendValue(&out, field, value);
  return out;
}

std::string FormatRecord(const std::vector<FieldDef>& fields, const Record& record) {
  std::string line;
  static const FieldDef kAnon;
  for (size_t i = 0; i < record.size(); ++i) {
    if (i) line.push_back('\t');
    AppendValue(&line, i < fields.size() ? fields[i] : kAnon, record[i]);
  }
  return line;
}

void AppendRecordText(const std::vector<FieldDef>& fields, const char* record, const BlobSource& blobs,
                      std::string* out) {
  size_t offset = 0;
  for (size_t i = 0; i < fields.size(); ++i) {
    const FieldDef& f = fields[i];
    const char* p = record + offset;
    offset += RecordBytes(f);
    if (i) out->push_back('\t');
    if (IsBlob(f.type)) {
      AppendValue(out, f, blobs(i));
    } else {
      AppendStoredField(out, f, p);
    }
  }
}

}  // namespace vexo::engine
