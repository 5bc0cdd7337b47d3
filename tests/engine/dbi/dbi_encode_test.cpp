// The engine's binary forms of values, checked against tables written by
// Paradox and against the calendar.
#include <gtest/gtest.h>

#include <cmath>

#include "tests/support/dbi_test_util.h"
#include "engine/dbi/dbi.h"

namespace vexo::dbi {
namespace {

using engine::testing::kSamples;

// The values Paradox stored in fields/date7.db (2018-01-01 10:00:00) and
// fields/timestamp.db (2020-02-01 01:00:01) are what the encoders make.
TEST(DbiEncode, MatchesWhatParadoxStored) {
  auto date7 = engine::Table::Open(kSamples + "/fields/date7.db", vexo::engine::testing::Opening());
  engine::Record r = date7->ReadRecord(0);
  DBIDATE d = 0;
  ASSERT_EQ(DbiDateEncode(1, 1, 2018, &d), DBIERR_NONE);
  EXPECT_EQ(d, r[0].i);
  TIME t = 0;
  ASSERT_EQ(DbiTimeEncode(10, 0, 0, &t), DBIERR_NONE);
  EXPECT_EQ(static_cast<int64_t>(t), r[1].i);

  auto stamps = engine::Table::Open(kSamples + "/fields/timestamp.db", vexo::engine::testing::Opening());
  engine::Record s = stamps->ReadRecord(1);
  ASSERT_EQ(s[0].kind, engine::Value::Kind::Timestamp);
  ASSERT_EQ(DbiDateEncode(2, 1, 2020, &d), DBIERR_NONE);
  ASSERT_EQ(DbiTimeEncode(1, 0, 1000, &t), DBIERR_NONE);
  TIMESTAMP ts = 0;
  ASSERT_EQ(DbiTimeStampEncode(d, t, &ts), DBIERR_NONE);
  EXPECT_EQ(ts, s[0].d);
}

TEST(DbiEncode, DatesAreCheckedAndComeBack) {
  struct Case {
    uint16_t m, d;
    int16_t y;
    bool ok;
  } cases[] = {
      {1, 1, 1, true},      {12, 31, 9999, true}, {2, 29, 2000, true}, {2, 29, 1900, false},
      {2, 29, 1999, false}, {4, 31, 2020, false}, {13, 1, 2020, false}, {0, 1, 2020, false},
      {1, 0, 2020, false},  {1, 1, 0, false},     {1, 1, -5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.m << "/" << c.d << "/" << c.y);
    DBIDATE date = -1;
    DbiResult r = DbiDateEncode(c.m, c.d, c.y, &date);
    EXPECT_EQ(r, c.ok ? DBIERR_NONE : kDbiInvalidDate);
    if (!c.ok) continue;
    uint16_t m, d;
    int16_t y;
    ASSERT_EQ(DbiDateDecode(date, &m, &d, &y), DBIERR_NONE);
    EXPECT_EQ(m, c.m);
    EXPECT_EQ(d, c.d);
    EXPECT_EQ(y, c.y);
  }
  DBIDATE first = 0;
  ASSERT_EQ(DbiDateEncode(1, 1, 1, &first), DBIERR_NONE);
  EXPECT_EQ(first, 1);  // day 1 is 1 January of year 1
  DBIDATE a = 0, b = 0;
  ASSERT_EQ(DbiDateEncode(2, 28, 2000, &a), DBIERR_NONE);
  ASSERT_EQ(DbiDateEncode(3, 1, 2000, &b), DBIERR_NONE);
  EXPECT_EQ(b - a, 2);
}

TEST(DbiEncode, TimesAndTimestamps) {
  TIME t = 0;
  ASSERT_EQ(DbiTimeEncode(23, 59, 59999, &t), DBIERR_NONE);
  EXPECT_EQ(t, 86399999u);
  EXPECT_EQ(DbiTimeEncode(24, 0, 0, &t), kDbiInvalidTime);
  EXPECT_EQ(DbiTimeEncode(0, 60, 0, &t), kDbiInvalidTime);
  EXPECT_EQ(DbiTimeEncode(0, 0, 60000, &t), kDbiInvalidTime);
  uint16_t h, m, ms;
  ASSERT_EQ(DbiTimeDecode(45296789, &h, &m, &ms), DBIERR_NONE);  // 12:34:56.789
  EXPECT_EQ(h, 12);
  EXPECT_EQ(m, 34);
  EXPECT_EQ(ms, 56789);

  DBIDATE d = 0;
  ASSERT_EQ(DbiDateEncode(6, 15, 1990, &d), DBIERR_NONE);
  TIMESTAMP ts = 0;
  ASSERT_EQ(DbiTimeStampEncode(d, 45296789, &ts), DBIERR_NONE);
  DBIDATE d2 = 0;
  TIME t2 = 0;
  ASSERT_EQ(DbiTimeStampDecode(ts, &d2, &t2), DBIERR_NONE);
  EXPECT_EQ(d2, d);
  EXPECT_EQ(t2, 45296789u);
  EXPECT_EQ(DbiTimeStampEncode(d, 86400000, &ts), kDbiInvalidTime);
  EXPECT_EQ(DbiTimeStampDecode(NAN, &d2, &t2), kDbiInvalidParameter);
}

// Digits two to a byte, the first in the high nibble; sign and places in
// the second byte.
std::string Digits(const FMTBcd& b) {
  std::string s;
  for (int i = 0; i < b.iPrecision; ++i) s += static_cast<char>('0' + ((b.iFraction[i / 2] >> (i % 2 ? 0 : 4)) & 0xF));
  return s;
}

TEST(DbiEncode, PackedDecimals) {
  struct Case {
    double value;
    uint16_t precision, places;
    DbiResult status;
    const char* digits;
    bool negative;
  } cases[] = {
      {1.23, 32, 2, DBIERR_NONE, "00000000000000000000000000000123", false},
      {-1.23, 32, 2, DBIERR_NONE, "00000000000000000000000000000123", true},
      {12.5, 4, 1, DBIERR_NONE, "0125", false},
      {0.126, 3, 2, DBIERR_NONE, "013", false},   // rounded to the places
      {-0.001, 4, 2, DBIERR_NONE, "0000", false},  // rounds to zero: no sign
      {123.4, 4, 2, kDbiOutOfRange, "", false},
      {1, 33, 0, kDbiInvalidParameter, "", false},
      {1, 4, 5, kDbiInvalidParameter, "", false},
      {INFINITY, 32, 2, kDbiInvalidParameter, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.value << " " << c.precision << "," << c.places);
    FMTBcd bcd{};
    ASSERT_EQ(DbiBcdFromFloat(&c.value, c.precision, c.places, &bcd), c.status);
    if (c.status != DBIERR_NONE) continue;
    EXPECT_EQ(bcd.iPrecision, c.precision);
    EXPECT_EQ(bcd.iSignSpecialPlaces & 0x3F, c.places);
    EXPECT_EQ((bcd.iSignSpecialPlaces & 0x80) != 0, c.negative);
    EXPECT_EQ(Digits(bcd), c.digits);
    double back = 0;
    ASSERT_EQ(DbiBcdToFloat(&bcd, &back), DBIERR_NONE);
    EXPECT_NEAR(back, std::round(c.value * std::pow(10, c.places)) / std::pow(10, c.places), 1e-12);
  }
}

}  // namespace
}  // namespace vexo::dbi
