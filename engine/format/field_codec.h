// How each field type is kept in a record.
//
// Numbers are big-endian with the sign bit flipped, so that records sort as
// bytes and an all-zero field is blank (null): integers flip the top bit;
// doubles flip it when positive and invert every bit when negative. Alpha
// and bytes fields are padded with zero bytes. BCD takes 17 bytes: a sign
// and scale byte, then 32 digits as nibbles (inverted when negative). A blob
// field keeps a leader (the first size-10 bytes of the data) and 10 bytes
// saying where the data lies in the .MB file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/format/value.h"

namespace vexo::engine {

// Decodes a field that is not a blob; all-zero bytes give Null.
Value DecodeField(const FieldDef& field, const char* p);

// Why no reader can take the stored value of a field that is not a blob
// ("the time 25:00:00.000 is past the end of a day"); empty when the value is
// one Paradox writes. Only values that this decoder or other readers would
// refuse or misread count: a time outside a day, a date or timestamp outside
// the years 9999 BC to 9999 AD, a number that is not a number (NaN), a
// logical byte that is neither blank, false nor true, a BCD value whose sign
// byte is none Paradox writes or whose digits break off before a double's
// precision is reached.
std::string ValueFault(const FieldDef& field, const char* p);

// The stored forms of numbers, for readers that format straight from a
// record's bytes: an n-byte integer (1 <= n <= 8) and an 8-byte double.
int64_t DecodeStoredInt(const char* p, size_t n);
double DecodeStoredDouble(const char* p);

// Encodes a field that is not a blob into RecordBytes(field) bytes at p.
// Throws EngineError(InvalidParameter) naming `file` and the field when the
// value does not suit the field.
void EncodeField(const FieldDef& field, const Value& value, char* p, const std::string& file);

// The 10 bytes that end a blob field.
struct BlobRef {
  uint32_t block_offset = 0;  // offset of the .MB block; 0: the data is in the leader
  uint8_t index = 0;          // 0xFF: a single-blob block; else the slot in a shared block
  uint32_t length = 0;        // bytes of data (graphics count their 8-byte prefix)
  uint16_t mod = 0;           // modification number
};

inline size_t LeaderSize(const FieldDef& field) { return field.size >= 10 ? field.size - 10u : 0u; }
BlobRef ReadBlobRef(const FieldDef& field, const char* p);
void WriteBlobRef(const FieldDef& field, char* p, const BlobRef& ref);

// Graphics are stored in the .MB file behind an 8-byte prefix (a type word
// and the picture's length); the value is the picture alone.
constexpr size_t kGraphicPrefix = 8;
std::string GraphicPrefix(size_t picture_size);

// BCD text: optional '-', digits, and exactly `scale` digits after a point
// (no point when the scale is 0). A stored nibble above 9 is shown as the
// character '0' + nibble, so that odd bytes are not hidden.
std::string DecodeBcd(const unsigned char* p, int scale);
// The same text appended to `out`.
void AppendBcd(std::string* out, const unsigned char* p, int scale);
// Parses decimal text, rounding half away from zero to `scale` digits.
// False when the text is not a number or has too many integer digits.
bool EncodeBcd(std::string_view text, int scale, unsigned char out[17]);

}  // namespace vexo::engine
