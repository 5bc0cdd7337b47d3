// Field encodings, calendar arithmetic, the canonical text form, the
// scrambling of encrypted tables and code page conversion.
#include <cstdio>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "engine/format/codepage.h"
#include "engine/format/crypt.h"
#include "engine/format/text_form.h"
#include "engine/format/field_codec.h"
#include "engine/format/status.h"

namespace vexo::engine {
namespace {

std::string Hex(const std::string& s) {
  static const char d[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

std::string Encode(const FieldDef& f, const Value& v) {
  std::string out(RecordBytes(f), '\x55');
  EncodeField(f, v, out.data(), "t.db");
  return out;
}

struct EncodingCase {
  FieldDef field;
  Value value;
  const char* hex;
};

TEST(FieldCodec, KnownEncodings) {
  const FieldDef shrt{"S", FieldType::Short, 2};
  const FieldDef lng{"L", FieldType::Long, 4};
  const FieldDef num{"N", FieldType::Number, 8};
  const FieldDef bcd2{"B", FieldType::Bcd, 2};
  const FieldDef bcd0{"B0", FieldType::Bcd, 0};
  const EncodingCase cases[] = {
      {shrt, Value::Int(1), "8001"},
      {shrt, Value::Int(256), "8100"},
      {shrt, Value::Int(-1), "7fff"},
      {shrt, Value::Int(-2), "7ffe"},
      {shrt, Value::Int(0), "8000"},
      {lng, Value::Int(-2), "7ffffffe"},
      {lng, Value::Int(2147483647), "ffffffff"},
      {num, Value::Double(100.5), "c059200000000000"},
      {num, Value::Double(0.0), "8000000000000000"},
      {num, Value::Double(-1.0), "400fffffffffffff"},
      {{"M", FieldType::Money, 8}, Value::Double(-100.5), "3fa6dfffffffffff"},
      {{"D", FieldType::Date, 4}, Value::DateDays(728783), "800b1ecf"},  // 1996-05-04
      {{"T", FieldType::Time, 4}, Value::TimeMs(36000000), "82255100"},  // 10:00:00
      {{"@", FieldType::Timestamp, 8}, Value::TimestampMs(63716202001000.0), "c2ccf98acb193400"},
      {{"L", FieldType::Logical, 1}, Value::Bool(true), "81"},
      {{"L", FieldType::Logical, 1}, Value::Bool(false), "80"},
      {{"+", FieldType::AutoInc, 4}, Value::Int(3), "80000003"},
      {bcd2, Value::Bcd("1.23"), "c2" "0000000000000000000000000000" "0123"},
      {bcd2, Value::Bcd("-1.23"), "42" "ffffffffffffffffffffffffffff" "fedc"},
      {bcd2, Value::Double(-1.23), "42" "ffffffffffffffffffffffffffff" "fedc"},
      {bcd0, Value::Int(1), "c0" "0000000000000000000000000000" "0001"},
      {{"A", FieldType::Alpha, 4}, Value::Bytes("ab"), "61620000"},
      {{"Y", FieldType::Bytes, 3}, Value::Bytes(std::string("\0\1", 2)), "000100"},
      {shrt, Value::Null(), "0000"},
      {bcd2, Value::Null(), "0000000000000000000000000000000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field.name + " " + c.hex);
    const std::string bytes = Encode(c.field, c.value);
    EXPECT_EQ(Hex(bytes), c.hex);
    const Value back = DecodeField(c.field, bytes.data());
    if (c.field.type == FieldType::Bcd && c.value.kind != Value::Kind::Bcd) continue;
    if (c.field.type == FieldType::Bytes) {
      EXPECT_EQ(back, Value::Bytes(std::string("\0\1\0", 3)));  // the whole field
    } else {
      EXPECT_EQ(back, c.value);
    }
  }
}

TEST(FieldCodec, DoublesKeepEveryBit) {
  const FieldDef num{"N", FieldType::Number, 8};
  for (double d : {1e-300, -1e-300, 1e300, -1e300, 0.1, -0.1, 123456789.125, std::numeric_limits<double>::denorm_min(),
                   std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(), -0.0}) {
    const Value back = DecodeField(num, Encode(num, Value::Double(d)).data());
    ASSERT_EQ(back.kind, Value::Kind::Double);
    EXPECT_EQ(std::signbit(back.d), std::signbit(d));
    EXPECT_EQ(back.d, d);
  }
}

TEST(FieldCodec, ValuesThatDoNotFitAreRefusedNamingTheField) {
  struct Case {
    FieldDef field;
    Value value;
  };
  const Case cases[] = {
      {{"Qty", FieldType::Short, 2}, Value::Int(32768)},
      {{"Qty", FieldType::Short, 2}, Value::Int(-32768)},  // its bytes would read as null
      {{"Qty", FieldType::Long, 4}, Value::Int(int64_t{1} << 31)},
      {{"Qty", FieldType::Alpha, 3}, Value::Bytes("abcd")},
      {{"Qty", FieldType::Short, 2}, Value::Bytes("12")},
      {{"Qty", FieldType::Logical, 1}, Value::Int(2)},
      {{"Qty", FieldType::Bcd, 2}, Value::Bcd("12x")},
      {{"Qty", FieldType::Bcd, 30}, Value::Bcd("123")},  // 3 integer digits, room for 2
      {{"Qty", FieldType::Number, 8}, Value::Bool(true)},
  };
  for (const auto& c : cases) {
    std::string out(RecordBytes(c.field), '\0');
    try {
      EncodeField(c.field, c.value, out.data(), "stock.db");
      ADD_FAILURE() << "accepted " << FieldTypeName(c.field.type);
    } catch (const EngineError& e) {
      EXPECT_EQ(e.status(), Status::InvalidParameter);
      EXPECT_NE(std::string(e.what()).find("stock.db"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("Qty"), std::string::npos) << e.what();
    }
  }
}

TEST(FieldCodec, BcdRoundsHalfAwayFromZero) {
  struct Case {
    const char* in;
    int scale;
    const char* out;
  };
  const Case cases[] = {
      {"1.235", 2, "1.24"},       {"-1.235", 2, "-1.24"},  {"1.234", 2, "1.23"},
      {"-0.004", 2, "0.00"},      {"12.5", 0, "13"},       {"9.999", 2, "10.00"},
      {"007", 1, "7.0"},          {".5", 1, "0.5"},        {"99999999999999999999999999999999", 0, "99999999999999999999999999999999"},
      {"0.12345678901234567890123456789012", 32, "0.12345678901234567890123456789012"},
  };
  for (const auto& c : cases) {
    unsigned char bytes[17];
    ASSERT_TRUE(EncodeBcd(c.in, c.scale, bytes)) << c.in;
    EXPECT_EQ(DecodeBcd(bytes, c.scale), c.out) << c.in;
  }
  unsigned char bytes[17];
  EXPECT_FALSE(EncodeBcd("999999999999999999999999999999999", 0, bytes));  // 33 digits
  EXPECT_FALSE(EncodeBcd("99.995", 31, bytes));                            // rounds to 100
  EXPECT_FALSE(EncodeBcd("", 2, bytes));
  EXPECT_FALSE(EncodeBcd("-", 2, bytes));
}

std::string Unhex(const char* hex) {
  std::string out;
  for (const char* p = hex; p[0] && p[1]; p += 2) out.push_back(static_cast<char>(std::stoi(std::string(p, 2), nullptr, 16)));
  return out;
}

// Values Paradox writes, up to the ends of their ranges, are never faults;
// stored forms no reader takes are, each named.
TEST(FieldCodec, ValueFaultNamesOnlyFormsNoReaderTakes) {
  const FieldDef date{"D", FieldType::Date, 4}, time{"T", FieldType::Time, 4}, stamp{"S", FieldType::Timestamp, 8};
  const FieldDef num{"N", FieldType::Number, 8}, logical{"L", FieldType::Logical, 1};
  const FieldDef bcd2{"B", FieldType::Bcd, 2}, bcd32{"C", FieldType::Bcd, 32};
  const int64_t last_day = DaysFromCivil(9999, 12, 31), first_day = DaysFromCivil(-9998, 1, 1);
  struct Case {
    FieldDef field;
    std::string stored;
    const char* fault;  // a piece of the fault; empty: none
  };
  const Case cases[] = {
      {date, Encode(date, Value::DateDays(last_day)), ""},
      {date, Encode(date, Value::DateDays(first_day)), ""},  // 1 January 9999 BC
      {date, Encode(date, Value::DateDays(last_day + 1)), "outside the years 9999 BC to 9999 AD"},
      {date, Encode(date, Value::DateDays(first_day - 1)), "outside the years 9999 BC to 9999 AD"},
      {time, Encode(time, Value::TimeMs(0)), ""},
      {time, Encode(time, Value::TimeMs(86'399'999)), ""},
      {time, Encode(time, Value::TimeMs(86'400'000)), "lies outside a day"},
      {time, Encode(time, Value::TimeMs(-1)), "lies outside a day"},
      {stamp, Encode(stamp, Value::TimestampMs(static_cast<double>(last_day) * 86'400'000 + 86'399'999)), ""},
      {stamp, Encode(stamp, Value::TimestampMs(static_cast<double>(first_day) * 86'400'000)), ""},
      {stamp, Encode(stamp, Value::TimestampMs(static_cast<double>(last_day + 1) * 86'400'000)), "outside the years"},
      {stamp, Encode(stamp, Value::TimestampMs(std::numeric_limits<double>::infinity())), "outside the years"},
      {stamp, Unhex("fff8000000000000"), "not a number (NaN)"},
      {num, Encode(num, Value::Double(-0.0)), ""},
      {num, Encode(num, Value::Double(1e308)), ""},
      {num, Encode(num, Value::Double(std::numeric_limits<double>::infinity())), ""},
      {num, Unhex("fff8000000000000"), "not a number (NaN)"},
      {num, Unhex("0007ffffffffffff"), "not a number (NaN)"},  // a negative NaN
      {num, Unhex("ffffffffffffffff"), "not a number (NaN)"},
      {logical, Unhex("80"), ""},
      {logical, Unhex("81"), ""},
      {logical, Unhex("01"), "the logical byte 0x01 is neither false (0x80) nor true (0x81)"},
      {logical, Unhex("ff"), "the logical byte 0xFF"},
      {bcd2, Encode(bcd2, Value::Bcd("-1234567890123456789012345678.99")), ""},
      {bcd2, Encode(bcd2, Value::Bcd("0.00")), ""},
      // Paradox's own, from a double: non-digit nibbles past 19 digits.
      {bcd32, Unhex("e01229999999999999980b00e00000bf4a"), ""},
      {bcd2, Unhex("c200000000000000000000000000123f45"), "digit 30 of 32 is no decimal digit (nibble 15)"},
      {bcd2, Unhex("8200000000000000000000000000000100"), "its sign byte 0x82 is not a BCD sign byte"},
      {bcd2, Unhex("c300000000000000000000000000000100"), "gives 3 digits after the point, the field 2"},
      {{"A", FieldType::Alpha, 4}, Unhex("ff00ff7f"), ""},
      {{"L", FieldType::Long, 4}, Unhex("00000001"), ""},
      {{"I", FieldType::AutoInc, 4}, Unhex("7fffffff"), ""},
      {{"S", FieldType::Short, 2}, Unhex("0001"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(FieldTypeName(c.field.type)) + " " + Hex(c.stored));
    ASSERT_EQ(c.stored.size(), RecordBytes(c.field));
    const std::string fault = ValueFault(c.field, c.stored.data());
    if (*c.fault == '\0') {
      EXPECT_EQ(fault, "");
    } else {
      EXPECT_NE(fault.find(c.fault), std::string::npos) << fault;
    }
    // Blank is a value of every type.
    EXPECT_EQ(ValueFault(c.field, std::string(c.stored.size(), '\0').data()), "");
  }
}

TEST(Calendar, DayNumbersMatchTheDocumentedOnes) {
  EXPECT_EQ(DaysFromCivil(1, 1, 1), 1);
  EXPECT_EQ(DaysFromCivil(100, 1, 1), 36160);
  EXPECT_EQ(DaysFromCivil(1996, 5, 4), 728783);
  for (int64_t d = -800000; d < 4000000; d += 997) {
    int y, m, day;
    CivilFromDays(d, &y, &m, &day);
    ASSERT_EQ(DaysFromCivil(y, m, day), d);
  }
}

TEST(CanonicalText, FormsOfEachKind) {
  const FieldDef memo{"M", FieldType::Memo, 20};
  const FieldDef blob{"B", FieldType::Binary, 10};
  EXPECT_EQ(FormatValue(memo, Value::Bytes("a\tb\nc\rd\\e")), "a\\tb\\nc\\rd\\\\e");
  EXPECT_EQ(FormatValue(blob, Value::Bytes(std::string("\0\xff\x10", 3))), "00ff10");
  EXPECT_EQ(FormatValue(memo, Value::Null()), "\\N");
  EXPECT_EQ(FormatValue({"N", FieldType::Number, 8}, Value::Double(0.1)), "0.10000000000000001");
  EXPECT_EQ(FormatValue({"D", FieldType::Date, 4}, Value::DateDays(36160)), "0100-01-01");
  EXPECT_EQ(FormatValue({"T", FieldType::Time, 4}, Value::TimeMs(3723004)), "01:02:03.004");
  EXPECT_EQ(FormatTimestamp(63716202001000.0), "2020-02-01 01:00:01.000");
  EXPECT_EQ(FormatTimestamp(86400000.0 * 36160 + 999), "0100-01-01 00:00:00.999");
  EXPECT_EQ(FormatRecord({memo, {"I", FieldType::Long, 4}}, {Value::Bytes("x"), Value::Int(-5)}), "x\t-5");
}

TEST(Crypt, PasswordKeyAgreesWithOtherImplementations) {
  // The key pxlib stores for the password "test".
  EXPECT_EQ(PasswordKey("test"), 0x20E26198u);
  EXPECT_EQ(PasswordKey(""), 0u);
  EXPECT_NE(PasswordKey("Test"), PasswordKey("test"));  // passwords are case-sensitive
}

TEST(Crypt, ScramblingIsUndoneAndDependsOnTheBlock) {
  std::string plain(4096, '\0');
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(i * 7);
  std::string a = plain, b = plain;
  EncryptDbBlock(a.data(), a.size(), 0x20E26198, 1);
  EncryptDbBlock(b.data(), b.size(), 0x20E26198, 2);
  EXPECT_NE(a, plain);
  EXPECT_NE(a, b);
  DecryptDbBlock(a.data(), a.size(), 0x20E26198, 1);
  EXPECT_EQ(a, plain);
  std::string m = plain;
  EncryptMbBytes(m.data(), m.size(), 0x20E26198);
  EXPECT_NE(m.substr(0, 256), plain.substr(0, 256));
  DecryptMbBytes(m.data(), m.size(), 0x20E26198);
  EXPECT_EQ(m, plain);
}

// The mixing bytes are kept per key between calls: blocks scrambled under
// keys taken in turn, of every size up to beyond the largest block, read
// back as they were; blocks whose numbers agree in the low byte scramble
// alike, as the format has it.
TEST(Crypt, KeysTakenInTurnAndEveryBlockSizeRoundTrip) {
  const uint32_t keys[] = {0x20E26198, 0x12345678, 0x20E26198, PasswordKey("9573")};
  for (size_t size : {256u, 2048u, 4096u, 32768u, 40960u}) {
    std::string plain(size, '\0');
    for (size_t i = 0; i < size; ++i) plain[i] = static_cast<char>(i * 131 + size);
    std::vector<std::string> sealed;
    for (uint32_t key : keys) {
      std::string b = plain;
      EncryptDbBlock(b.data(), b.size(), key, 3);
      sealed.push_back(b);
    }
    EXPECT_EQ(sealed[0], sealed[2]) << size;
    EXPECT_NE(sealed[0], sealed[1]) << size;
    for (size_t k = 0; k < sealed.size(); ++k) {
      DecryptDbBlock(sealed[k].data(), sealed[k].size(), keys[k], 3);
      EXPECT_EQ(sealed[k], plain) << size << " key " << k;
    }
    std::string low = plain, high = plain;
    EncryptDbBlock(low.data(), low.size(), keys[1], 5);
    EncryptDbBlock(high.data(), high.size(), keys[1], 261);
    EXPECT_EQ(low, high) << size;
    std::string m1 = plain, m2 = plain;
    EncryptMbBytes(m1.data(), m1.size(), keys[0]);
    EncryptMbBytes(m2.data(), m2.size(), keys[1]);
    DecryptMbBytes(m1.data(), m1.size(), keys[0]);
    DecryptMbBytes(m2.data(), m2.size(), keys[1]);
    EXPECT_EQ(m1, plain) << size;
    EXPECT_EQ(m2, plain) << size;
  }
}

// The vector path, where this processor has it, scrambles every block
// number and chunk position exactly as the plain loops do.
TEST(Crypt, TheVectorPathAgreesWithThePlainLoops) {
  std::string plain(32768, '\0');
  uint32_t x = 12345;
  for (char& c : plain) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  for (uint32_t key : {0x20E26198u, PasswordKey("9573")}) {
    for (uint32_t block = 0; block < 256; ++block) {
      std::string by[2];
      std::string back[2];
      for (int vector = 0; vector < 2; ++vector) {
        UseVectorScrambling(vector == 1);
        by[vector] = plain;
        EncryptDbBlock(by[vector].data(), by[vector].size(), key, block);
        back[vector] = by[vector];
        DecryptDbBlock(back[vector].data(), back[vector].size(), key, block);
      }
      ASSERT_EQ(by[0], by[1]) << "block " << block;
      ASSERT_EQ(back[1], plain) << "block " << block;
    }
    std::string mb[2];
    for (int vector = 0; vector < 2; ++vector) {
      UseVectorScrambling(vector == 1);
      mb[vector] = plain;
      EncryptMbBytes(mb[vector].data(), mb[vector].size(), key);
    }
    EXPECT_EQ(mb[0], mb[1]);
    DecryptMbBytes(mb[1].data(), mb[1].size(), key);
    EXPECT_EQ(mb[1], plain);
  }
  const bool has_it = UseVectorScrambling(true);
  std::printf("vector scrambling: %s\n", has_it ? "used" : "not available here");
}

TEST(CodePage, ConvertsBothWays) {
  EXPECT_EQ(NativeToAnsi("caf\x82", 437), "caf\xE9");           // é
  EXPECT_EQ(NativeToAnsi("\x90", 850), "\xC9");                 // É
  EXPECT_EQ(AnsiToNative("A\xE7\xE3o", 850), "A\x87\xC6o");     // Ação
  EXPECT_EQ(AnsiToNative("caf\xE9", 437), "caf\x82");
  EXPECT_EQ(NativeToAnsi("plain", 437), "plain");
  EXPECT_EQ(AnsiToNative("\xE9", 1252), "\xE9");
}

TEST(CodePage, UnmappableCharactersBecomeQuestionMarks) {
  EXPECT_EQ(AnsiToNative("1\x80", 437), "1?");  // the euro sign has no DOS 437 form
  EXPECT_EQ(NativeToAnsi("x\x81y", 1250), "x?y");  // 0x81 is unassigned in 1250
  EXPECT_EQ(NativeToAnsi("\xDB\xC4", 437), "??");  // block and line drawing
}

}  // namespace
}  // namespace vexo::engine
