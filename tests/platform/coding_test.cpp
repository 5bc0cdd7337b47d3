#include "platform/coding.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace vexo::platform {
namespace {

// Bytes with the high bit set catch a char sign-extended into the value;
// an odd offset catches a read that assumes alignment.
struct Case {
  const char* name;
  std::string bytes;
  uint64_t little;  // the bytes read little-endian
  uint64_t big;     // and big-endian
};

const Case kCases[] = {
    {"two bytes", std::string("\x34\x12", 2), 0x1234, 0x3412},
    {"two high bytes", std::string("\xFE\xFF", 2), 0xFFFE, 0xFEFF},
    {"four bytes", std::string("\x78\x56\x34\x12", 4), 0x12345678, 0x78563412},
    {"four high bytes", std::string("\x80\x00\xFF\x90", 4), 0x90FF0080, 0x8000FF90},
    {"eight bytes", std::string("\x01\x02\x03\x04\x05\x06\x07\x88", 8), 0x8807060504030201, 0x0102030405060788},
};

uint64_t DecodeLittle(const char* p, size_t n) {
  switch (n) {
    case 2: return DecodeFixed16(p);
    case 4: return DecodeFixed32(p);
    default: return DecodeFixed64(p);
  }
}

uint64_t DecodeBig(const char* p, size_t n) {
  switch (n) {
    case 2: return DecodeBigEndian16(p);
    case 4: return DecodeBigEndian32(p);
    default: return DecodeBigEndian64(p);
  }
}

void EncodeLittle(char* p, uint64_t v, size_t n) {
  switch (n) {
    case 2: EncodeFixed16(p, static_cast<uint16_t>(v)); break;
    case 4: EncodeFixed32(p, static_cast<uint32_t>(v)); break;
    default: EncodeFixed64(p, v);
  }
}

void EncodeBig(char* p, uint64_t v, size_t n) {
  switch (n) {
    case 2: EncodeBigEndian16(p, static_cast<uint16_t>(v)); break;
    case 4: EncodeBigEndian32(p, static_cast<uint32_t>(v)); break;
    default: EncodeBigEndian64(p, v);
  }
}

TEST(CodingTest, FixedWidthsReadAndWriteTheirBytesInEitherOrder) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const size_t n = c.bytes.size();
    const std::string stored = "x" + c.bytes;  // at an odd address
    EXPECT_EQ(DecodeLittle(stored.data() + 1, n), c.little);
    EXPECT_EQ(DecodeBig(stored.data() + 1, n), c.big);
    EXPECT_EQ(DecodeBigEndian(stored.data() + 1, n), c.big);

    // Writing touches its own bytes and no others.
    std::string out(n + 2, '\xAA');
    EncodeLittle(out.data() + 1, c.little, n);
    EXPECT_EQ(out, "\xAA" + c.bytes + "\xAA");
    out.assign(n + 2, '\xAA');
    EncodeBig(out.data() + 1, c.big, n);
    EXPECT_EQ(out, "\xAA" + c.bytes + "\xAA");
    out.assign(n + 2, '\xAA');
    EncodeBigEndian(out.data() + 1, c.big, n);
    EXPECT_EQ(out, "\xAA" + c.bytes + "\xAA");
  }
}

TEST(CodingTest, AnyWidthBigEndianKeepsTheLowBytes) {
  char three[3];
  EncodeBigEndian(three, 0xFFABCDEF, 3);
  EXPECT_EQ(std::string(three, 3), "\xAB\xCD\xEF");
  EXPECT_EQ(DecodeBigEndian(three, 3), 0xABCDEFu);
}

TEST(CodingTest, PutAppendsTheBytes) {
  std::string out = "head";
  PutFixed16(&out, 0x0102);
  PutFixed32(&out, 0x03040506);
  PutBigEndian16(&out, 0x0708);
  EXPECT_EQ(out, std::string("head\x02\x01\x06\x05\x04\x03\x07\x08", 12));
}

TEST(CodingTest, DoublesAreTheirBitsLittleEndian) {
  char b[8];
  EncodeFixedDouble(b, -2.5);  // 0xC004000000000000
  EXPECT_EQ(std::string(b, 8), std::string("\0\0\0\0\0\0\x04\xC0", 8));
  EXPECT_EQ(DecodeFixedDouble(b), -2.5);
}

}  // namespace
}  // namespace vexo::platform
