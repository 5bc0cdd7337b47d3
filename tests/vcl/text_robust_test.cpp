// Every byte value through the text helpers.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "vcl/charset.h"
#include "vcl/classes.h"
#include "vcl/sysutils.h"

namespace vexo::vcl {
namespace {

TEST(CharsetRobustTest, EveryByteHasACodePointAndComesBack) {
  std::u32string points;
  std::string all;
  for (int b = 0; b < 256; ++b) {
    all += static_cast<char>(b);
    points += AnsiToCodePoint(static_cast<unsigned char>(b));
  }
  EXPECT_EQ(CodePointsToAnsi(points), all);
  EXPECT_EQ(AnsiToCodePoint(0x80), U'\u20AC');  // euro, not a C1 control
  EXPECT_EQ(AnsiToCodePoint(0xE1), U'\u00E1');
  EXPECT_EQ(AnsiToCodePoint(0x81), U'\u0081');  // undefined in the code page
  EXPECT_EQ(AnsiToUtf8("est\xE1 \x80"), "est\xC3\xA1 \xE2\x82\xAC");
  EXPECT_EQ(CodePointsToAnsi(U"\u4E2D x \U0001F600"), "? x ?");
}

// A text of the system may hold a host's file name as the host spells it
// (UTF-8): each is converted once, the name as it is, the rest as Windows-1252.
TEST(CharsetRobustTest, AHostsFileNameInATextIsConvertedOnce) {
  const struct {
    const char* text;
    const char* utf8;
  } cases[] = {
      {"Caf\xE9.DB", "Caf\xC3\xA9.DB"},                       // Windows-1252
      {"Caf\xC3\xA9.DB", "Caf\xC3\xA9.DB"},                   // the host's spelling
      {"Tabela Caf\xC3\xA9.DB est\xE1 com problemas!", "Tabela Caf\xC3\xA9.DB est\xC3\xA1 com problemas!"},
      {"\xE2\x82\xAC \xF0\x9F\x98\x80 \xE4\xB8\xAD", "\xE2\x82\xAC \xF0\x9F\x98\x80 \xE4\xB8\xAD"},
      // Not well-formed UTF-8: an overlong form, a surrogate, a lone lead
      // byte at the end, beyond U+10FFFF; each byte Windows-1252.
      {"\xC0\xAF", "\xC3\x80\xC2\xAF"},
      {"\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xE2\x82\xAC"},
      {"Caf\xC3", "Caf\xC3\x83"},
      {"\xF4\x90\x80\x80", "\xC3\xB4\xC2\x90\xE2\x82\xAC\xE2\x82\xAC"},
  };
  for (const auto& c : cases) EXPECT_EQ(AnsiToUtf8(c.text), c.utf8) << c.text;
}

TEST(TextRobustTest, RandomBytesCompareConsistentlyAndSplitWithoutLoss) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> byte(0, 255), len(0, 40);
  for (int round = 0; round < 500; ++round) {
    std::string a, b;
    for (int i = len(rng); i > 0; --i) a += static_cast<char>(byte(rng) | 1);  // no NUL
    for (int i = len(rng); i > 0; --i) b += static_cast<char>(byte(rng) | 1);
    int ab = AnsiCompareText(a, b), ba = AnsiCompareText(b, a);
    EXPECT_EQ(ab, -ba);
    EXPECT_EQ(ab == 0, AnsiSameText(a, b));
    EXPECT_EQ(AnsiCompareText(a, AnsiUpperCase(a)), 0);

    TStringList list;
    list.SetText(a);
    std::string joined;
    for (int i = 0; i < list.Count(); ++i) {
      EXPECT_EQ(list[i].find_first_of("\r\n"), std::string::npos);
      joined += list[i];
    }
    std::string without_breaks;
    for (char c : a) {
      if (c != '\r' && c != '\n') without_breaks += c;
    }
    EXPECT_EQ(joined, without_breaks);
  }
}

}  // namespace
}  // namespace vexo::vcl
