#include "engine/format/field_codec.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "engine/format/status.h"
#include "platform/coding.h"

namespace vexo::engine {

using platform::DecodeFixed16;
using platform::DecodeFixed32;
using platform::EncodeFixed16;
using platform::EncodeFixed32;

namespace {

bool AllZero(const char* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

// Whole numbers are stored big-endian with the sign bit flipped, so that
// their bytes sort as the numbers do.
int64_t DecodeInt(const char* p, size_t n) {
  const uint64_t u = platform::DecodeBigEndian(p, n) ^ (uint64_t{0x80} << (8 * (n - 1)));
  // Sign-extend from n bytes.
  const int shift = static_cast<int>(64 - 8 * n);
  return static_cast<int64_t>(u << shift) >> shift;
}

void EncodeInt(int64_t v, char* p, size_t n) {
  platform::EncodeBigEndian(p, static_cast<uint64_t>(v) ^ (uint64_t{0x80} << (8 * (n - 1))), n);
}

// Doubles likewise: big-endian, the sign bit flipped for a positive number
// and every bit for a negative one.
double DecodeDouble(const char* p) {
  uint64_t bits = platform::DecodeBigEndian64(p);
  constexpr uint64_t kSign = uint64_t{1} << 63;
  bits = (bits & kSign) ? bits & ~kSign : ~bits;
  double d;
  std::memcpy(&d, &bits, 8);
  return d;
}

void EncodeDouble(double d, char* p) {
  uint64_t bits;
  std::memcpy(&bits, &d, 8);
  constexpr uint64_t kSign = uint64_t{1} << 63;
  platform::EncodeBigEndian64(p, (bits & kSign) ? ~bits : bits | kSign);
}

[[noreturn]] void Bad(const std::string& file, const FieldDef& field, const std::string& why) {
  throw EngineError(Status::InvalidParameter, file,
                    "field \"" + field.name + "\" (" + FieldTypeName(field.type) + "): " + why);
}

// The value as an integer, for the integer-like types.
int64_t AsInteger(const FieldDef& field, const Value& v, Value::Kind natural,
                  const std::string& file) {
  if (v.kind == Value::Kind::Int || v.kind == natural) return v.i;
  if (v.kind == Value::Kind::Double && std::isfinite(v.d) && v.d == std::floor(v.d) &&
      std::fabs(v.d) < 9.2e18) {
    return static_cast<int64_t>(v.d);
  }
  if (v.kind == Value::Kind::Bool) return v.b ? 1 : 0;
  Bad(file, field, "expects a whole number");
}

double AsDouble(const FieldDef& field, const Value& v, const std::string& file) {
  switch (v.kind) {
    case Value::Kind::Double:
    case Value::Kind::Timestamp:
      return v.d;
    case Value::Kind::Int:
      return static_cast<double>(v.i);
    default:
      Bad(file, field, "expects a number");
  }
}

}  // namespace

int64_t DecodeStoredInt(const char* p, size_t n) { return DecodeInt(p, n); }
double DecodeStoredDouble(const char* p) { return DecodeDouble(p); }

Value DecodeField(const FieldDef& field, const char* p) {
  const size_t n = RecordBytes(field);
  switch (field.type) {
    case FieldType::Alpha: {
      if (p[0] == 0) return Value::Null();
      size_t len = 0;
      while (len < n && p[len] != 0) ++len;
      return Value::Bytes(std::string(p, len));
    }
    case FieldType::Bytes:
      if (AllZero(p, n)) return Value::Null();
      return Value::Bytes(std::string(p, n));
    case FieldType::Short:
    case FieldType::Long:
    case FieldType::AutoInc:
      if (AllZero(p, n)) return Value::Null();
      return Value::Int(DecodeInt(p, n));
    case FieldType::Date:
      if (AllZero(p, 4)) return Value::Null();
      return Value::DateDays(DecodeInt(p, 4));
    case FieldType::Time:
      if (AllZero(p, 4)) return Value::Null();
      return Value::TimeMs(DecodeInt(p, 4));
    case FieldType::Money:
    case FieldType::Number:
      if (AllZero(p, 8)) return Value::Null();
      return Value::Double(DecodeDouble(p));
    case FieldType::Timestamp:
      if (AllZero(p, 8)) return Value::Null();
      return Value::TimestampMs(DecodeDouble(p));
    case FieldType::Logical:
      if (p[0] == 0) return Value::Null();
      return Value::Bool(static_cast<uint8_t>(p[0]) != 0x80);
    case FieldType::Bcd:
      if (p[0] == 0) return Value::Null();
      return Value::Bcd(DecodeBcd(reinterpret_cast<const unsigned char*>(p), field.size));
    default:
      return Value::Null();  // blobs are read by the table
  }
}

namespace {

// The days of 1 January 9999 BC and 31 December 9999 AD, Paradox's range.
const int64_t kFirstDay = DaysFromCivil(-9998, 1, 1);
const int64_t kLastDay = DaysFromCivil(9999, 12, 31);

std::string DayFault(int64_t days, const char* what) {
  if (days >= kFirstDay && days <= kLastDay) return "";
  return std::string(what) + " lies outside the years 9999 BC to 9999 AD (day " + std::to_string(days) + ")";
}

// A double holds 15 significant digits whatever it came from; a BCD value
// converted from one breaks off into non-digit nibbles only after them.
constexpr int kBcdSureDigits = 15;

std::string BcdFault(const FieldDef& field, const unsigned char* p) {
  char byte[8];
  std::snprintf(byte, sizeof byte, "0x%02X", p[0]);
  if ((p[0] & 0x40) == 0) return std::string("its sign byte ") + byte + " is not a BCD sign byte";
  if ((p[0] & 0x3F) != field.size) {
    return std::string("its sign byte ") + byte + " gives " + std::to_string(p[0] & 0x3F) +
           " digits after the point, the field " + std::to_string(field.size);
  }
  const unsigned flip = (p[0] & 0x80) ? 0x00 : 0x0F;
  int significant = 0;
  for (int i = 2; i < 34; ++i) {
    const unsigned byte_value = p[i / 2];
    const unsigned d = ((i % 2) ? (byte_value & 0x0F) : (byte_value >> 4)) ^ flip;
    if (d > 9) {
      if (significant >= kBcdSureDigits) return "";
      return "digit " + std::to_string(i - 1) + " of 32 is no decimal digit (nibble " + std::to_string(d) + ")";
    }
    if (significant > 0 || d != 0) ++significant;
  }
  return "";
}

}  // namespace

std::string ValueFault(const FieldDef& field, const char* p) {
  const size_t n = RecordBytes(field);
  if (IsBlob(field.type) || AllZero(p, n)) return "";
  switch (field.type) {
    case FieldType::Date:
      return DayFault(DecodeInt(p, 4), "the date");
    case FieldType::Time: {
      const int64_t ms = DecodeInt(p, 4);
      if (ms >= 0 && ms < platform::kMsPerDay) return "";
      return "the time (" + std::to_string(ms) + " ms after midnight) lies outside a day";
    }
    case FieldType::Timestamp: {
      const double ms = DecodeDouble(p);
      if (std::isnan(ms)) return "the timestamp is not a number (NaN)";
      if (!std::isfinite(ms) || std::fabs(ms) > 1e15) return "the timestamp lies outside the years 9999 BC to 9999 AD";
      return DayFault(static_cast<int64_t>(std::floor(ms / platform::kMsPerDay)), "the timestamp");
    }
    case FieldType::Money:
    case FieldType::Number:
      if (std::isnan(DecodeDouble(p))) return "the number is not a number (NaN)";
      return "";
    case FieldType::Logical: {
      const uint8_t b = static_cast<uint8_t>(p[0]);
      if (b == 0x80 || b == 0x81) return "";
      char text[80];
      std::snprintf(text, sizeof text, "the logical byte 0x%02X is neither false (0x80) nor true (0x81)", b);
      return text;
    }
    case FieldType::Bcd:
      if (p[0] == 0) return "";  // blank, whatever follows, as every reader takes it
      return BcdFault(field, reinterpret_cast<const unsigned char*>(p));
    default:
      return "";  // alpha, bytes and whole numbers: every stored form is a value
  }
}

void EncodeField(const FieldDef& field, const Value& value, char* p, const std::string& file) {
  const size_t n = RecordBytes(field);
  std::memset(p, 0, n);
  if (value.is_null()) return;
  switch (field.type) {
    case FieldType::Alpha:
    case FieldType::Bytes: {
      if (value.kind != Value::Kind::Bytes) Bad(file, field, "expects text or bytes");
      if (value.s.size() > n) {
        Bad(file, field, std::to_string(value.s.size()) + " bytes do not fit in " +
                             std::to_string(n));
      }
      std::memcpy(p, value.s.data(), value.s.size());
      return;
    }
    case FieldType::Short: {
      const int64_t v = AsInteger(field, value, Value::Kind::Int, file);
      if (v < -32767 || v > 32767) Bad(file, field, std::to_string(v) + " is out of range");
      EncodeInt(v, p, 2);
      return;
    }
    case FieldType::Long:
    case FieldType::AutoInc:
    case FieldType::Date:
    case FieldType::Time: {
      const Value::Kind natural = field.type == FieldType::Date   ? Value::Kind::Date
                                  : field.type == FieldType::Time ? Value::Kind::Time
                                                                  : Value::Kind::Int;
      const int64_t v = AsInteger(field, value, natural, file);
      if (v < -2147483647 || v > 2147483647) {
        Bad(file, field, std::to_string(v) + " is out of range");
      }
      EncodeInt(v, p, 4);
      return;
    }
    case FieldType::Money:
    case FieldType::Number:
    case FieldType::Timestamp:
      EncodeDouble(AsDouble(field, value, file), p);
      return;
    case FieldType::Logical:
      if (value.kind == Value::Kind::Bool) {
        p[0] = static_cast<char>(value.b ? 0x81 : 0x80);
      } else if (value.kind == Value::Kind::Int && (value.i == 0 || value.i == 1)) {
        p[0] = static_cast<char>(value.i ? 0x81 : 0x80);
      } else {
        Bad(file, field, "expects true or false");
      }
      return;
    case FieldType::Bcd: {
      std::string text;
      if (value.kind == Value::Kind::Bcd || value.kind == Value::Kind::Bytes) {
        text = value.s;
      } else if (value.kind == Value::Kind::Int) {
        text = std::to_string(value.i);
      } else if (value.kind == Value::Kind::Double && std::isfinite(value.d)) {
        char buf[512];
        const int len = std::snprintf(buf, sizeof buf, "%.*f", field.size > 32 ? 32 : field.size, value.d);
        if (len < 0 || len > 40) Bad(file, field, "the number is too large");
        text = buf;
      } else {
        Bad(file, field, "expects a decimal number");
      }
      unsigned char out[17];
      if (!EncodeBcd(text, field.size, out)) {
        Bad(file, field, "\"" + text + "\" is not a number that fits");
      }
      std::memcpy(p, out, 17);
      return;
    }
    default:
      Bad(file, field, "a blob field is not encoded here");
  }
}

BlobRef ReadBlobRef(const FieldDef& field, const char* p) {
  const char* q = p + LeaderSize(field);
  BlobRef ref;
  const uint32_t where = DecodeFixed32(q);
  ref.block_offset = where & 0xFFFFFF00u;
  ref.index = static_cast<uint8_t>(where & 0xFF);
  ref.length = DecodeFixed32(q + 4);
  ref.mod = DecodeFixed16(q + 8);
  return ref;
}

void WriteBlobRef(const FieldDef& field, char* p, const BlobRef& ref) {
  char* q = p + LeaderSize(field);
  EncodeFixed32(q, ref.block_offset == 0 ? 0 : (ref.block_offset | ref.index));
  EncodeFixed32(q + 4, ref.length);
  EncodeFixed16(q + 8, ref.mod);
}

std::string GraphicPrefix(size_t picture_size) {
  std::string prefix(kGraphicPrefix, '\0');
  EncodeFixed32(prefix.data(), 1);
  EncodeFixed32(prefix.data() + 4, static_cast<uint32_t>(picture_size));
  return prefix;
}

void AppendBcd(std::string* out, const unsigned char* p, int scale) {
  if (scale < 0) scale = 0;
  if (scale > 32) scale = 32;
  const bool negative = (p[0] & 0x80) == 0;
  const unsigned flip = negative ? 0x0F : 0x00;
  // Nibbles 2..33 hold the digits. Some tables written through a float
  // conversion hold nibbles above 9 past the last digit; the value ends there.
  unsigned digits[34] = {};
  for (int i = 2; i < 34; ++i) {
    const unsigned byte = p[i / 2];
    const unsigned d = ((i % 2) ? (byte & 0x0F) : (byte >> 4)) ^ flip;
    if (d > 9) break;
    digits[i] = d;
  }
  const int point = 34 - scale;  // first nibble after the point
  int first = 2;
  while (first < point && digits[first] == 0) ++first;
  bool zero = first == point;
  for (int i = point; i < 34; ++i) {
    if (digits[i] != 0) zero = false;
  }
  char buf[72];  // sign, 32 digits, point, 32 digits
  char* w = buf;
  if (negative && !zero) *w++ = '-';
  if (first == point) *w++ = '0';
  for (int i = first; i < point; ++i) *w++ = static_cast<char>('0' + digits[i]);
  if (scale > 0) {
    *w++ = '.';
    for (int i = point; i < 34; ++i) *w++ = static_cast<char>('0' + digits[i]);
  }
  out->append(buf, static_cast<size_t>(w - buf));
}

std::string DecodeBcd(const unsigned char* p, int scale) {
  std::string out;
  AppendBcd(&out, p, scale);
  return out;
}

bool EncodeBcd(std::string_view text, int scale, unsigned char out[17]) {
  if (scale < 0 || scale > 32) return false;
  size_t i = 0;
  bool negative = false;
  while (i < text.size() && text[i] == ' ') ++i;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  std::string whole, fraction;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') whole.push_back(text[i++]);
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') fraction.push_back(text[i++]);
  }
  while (i < text.size() && text[i] == ' ') ++i;
  if (i != text.size() || (whole.empty() && fraction.empty())) return false;

  // All the digits kept, rounded half away from zero at `scale`.
  std::string digits = whole + fraction.substr(0, std::min<size_t>(fraction.size(), scale));
  digits.append(scale - std::min<size_t>(fraction.size(), scale), '0');
  if (fraction.size() > static_cast<size_t>(scale) && fraction[scale] >= '5') {
    int k = static_cast<int>(digits.size()) - 1;
    while (k >= 0 && digits[k] == '9') digits[k--] = '0';
    if (k >= 0) {
      ++digits[k];
    } else {
      digits.insert(digits.begin(), '1');
    }
  }
  size_t lead = 0;
  while (lead + 1 < digits.size() && digits[lead] == '0' && digits.size() - lead > static_cast<size_t>(scale)) ++lead;
  digits.erase(0, lead);
  if (digits.size() > 32) return false;
  bool zero = true;
  for (char c : digits) {
    if (c != '0') zero = false;
  }
  if (zero) negative = false;

  unsigned char nibbles[34] = {};
  const size_t start = 34 - digits.size();
  for (size_t k = 0; k < digits.size(); ++k) nibbles[start + k] = static_cast<unsigned char>(digits[k] - '0');
  const unsigned char flip = negative ? 0x0F : 0x00;
  out[0] = static_cast<unsigned char>((negative ? 0x40 : 0xC0) | scale);
  for (int b = 1; b < 17; ++b) {
    out[b] = static_cast<unsigned char>(((nibbles[2 * b] ^ flip) << 4) | (nibbles[2 * b + 1] ^ flip));
  }
  return true;
}

}  // namespace vexo::engine
