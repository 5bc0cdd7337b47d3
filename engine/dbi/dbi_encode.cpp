// Values in the engine's binary forms: packed decimals, dates, times.
#include <cmath>
#include <cstdio>

#include "engine/dbi/dbi_internal.h"
#include "engine/format/value.h"
#include "platform/dates.h"

namespace vexo::dbi {

namespace {

using platform::kMsPerDay;
// Converts between plain C++ values and the engine's stored numbers: packed decimals, day numbers,
// milliseconds since midnight, and timestamps that join a day and a time in one double. Each
// function runs its body under internal::Guard, so a failed check is thrown inside and comes back
// as a status. Results are stored after the checks have passed, which leaves the caller's
// variables untouched when one fails. The last day of kMaxYear is the upper limit for decoding
// both dates and timestamps.
constexpr int kMaxYear = 9999;

}  // namespace

// Goes through decimal text, so the rounding is done by snprintf and the digits can be packed one
// by one. With precision 6 and 2 places, 12.5 prints as "12.50", is padded to "001250" and fills
// the bytes 00 12 50.
DbiResult DbiBcdFromFloat(const double* piVal, uint16_t iPrecision, uint16_t iPlaces, FMTBcd* pBcd) {
  return internal::Guard([&] {
    internal::CheckPointer(piVal, "the value");
    internal::CheckPointer(pBcd, "the BCD");
    if (iPrecision < 1 || iPrecision > 32 || iPlaces > iPrecision) {
      internal::Throw(kDbiInvalidParameter, "BCD precision " + std::to_string(iPrecision) + " with " +
                                                std::to_string(iPlaces) + " places is not possible");
    }
    double v = *piVal;
    if (!std::isfinite(v)) internal::Throw(kDbiInvalidParameter, "The value is not a number");
    // The decimal text of the value rounded to the places; "%f" of a finite
    // double is at most 309 digits before the point.
    char text[400];
    std::snprintf(text, sizeof text, "%.*f", static_cast<int>(iPlaces), std::fabs(v));
    std::string s(text);
    size_t point = s.find('.');
    std::string whole = s.substr(0, point);
    std::string frac = point == std::string::npos ? "" : s.substr(point + 1);
    // Leading zeros do not count as digits: 0.5 leaves an empty whole part, which fits even when
    // the places use up the whole precision.
    whole.erase(0, whole.find_first_not_of('0'));
    size_t int_digits = iPrecision - iPlaces;
    // Tested after rounding: with precision 4 and 2 places, 99.996 has become "100.00" and is
    // refused.
    if (whole.size() > int_digits) {
      internal::Throw(kDbiOutOfRange, "The value " + s + " has more than " + std::to_string(int_digits) +
                                          " digits before the point");
    }
    std::string digits = std::string(int_digits - whole.size(), '0') + whole + frac;
    FMTBcd bcd{};
    bcd.iPrecision = static_cast<uint8_t>(iPrecision);
    bool zero = digits.find_first_not_of('0') == std::string::npos;
    // The top bit is the sign, the low six bits the places. A value that rounds to zero gets no
    // sign: -0.001 with 2 places is stored as plain zero.
    bcd.iSignSpecialPlaces = static_cast<uint8_t>((v < 0 && !zero ? 0x80 : 0) | (iPlaces & 0x3F));
    for (size_t i = 0; i < digits.size(); ++i) {
      uint8_t d = static_cast<uint8_t>(digits[i] - '0');
      // Even positions fill the high half of a byte, odd ones the low half; the OR relies on bcd
      // starting out zeroed.
      bcd.iFraction[i / 2] |= static_cast<uint8_t>(i % 2 == 0 ? d << 4 : d);
    }
    *pBcd = bcd;
  });
}

DbiResult DbiBcdToFloat(const FMTBcd* pBcd, double* piVal) {
  return internal::Guard([&] {
    internal::CheckPointer(pBcd, "the BCD");
    internal::CheckPointer(piVal, "the value");
    int precision = pBcd->iPrecision;
    int places = pBcd->iSignSpecialPlaces & 0x3F;
    if (precision < 1 || precision > 32 || places > precision) {
      internal::Throw(kDbiInvalidParameter, "Not a valid BCD value");
    }
    std::string text = pBcd->iSignSpecialPlaces & 0x80 ? "-" : "";
    for (int i = 0; i < precision; ++i) {
      int d = (pBcd->iFraction[i / 2] >> (i % 2 == 0 ? 4 : 0)) & 0x0F;
      if (d > 9) internal::Throw(kDbiInvalidParameter, "Not a valid BCD value");
      // The point goes in before the first decimal digit; with no places this index is never
      // reached and the text stays whole.
      if (i == precision - places) text += '.';
      text += static_cast<char>('0' + d);
    }
    *piVal = std::strtod(text.c_str(), nullptr);
  });
}

DbiResult DbiDateEncode(uint16_t iMon, uint16_t iDay, int16_t iYear, DBIDATE* pdateD) {
  return internal::Guard([&] {
    internal::CheckPointer(pdateD, "the date");
    if (!platform::IsCivilDate(iYear, iMon, iDay)) {
      internal::Throw(kDbiInvalidDate, "Invalid date " + std::to_string(iMon) + "/" + std::to_string(iDay) +
                                           "/" + std::to_string(iYear));
    }
    *pdateD = static_cast<DBIDATE>(engine::DaysFromCivil(iYear, iMon, iDay));
  });
}

DbiResult DbiDateDecode(DBIDATE dateD, uint16_t* piMon, uint16_t* piDay, int16_t* piYear) {
  return internal::Guard([&] {
    internal::CheckPointer(piMon, "the month");
    internal::CheckPointer(piDay, "the day");
    internal::CheckPointer(piYear, "the year");
    // Day numbers start at 1. The upper limit keeps the year at 9999 or below, so it fits the
    // int16_t it is cast to.
    if (dateD < 1 || dateD > engine::DaysFromCivil(kMaxYear, 12, 31)) {
      internal::Throw(kDbiInvalidDate, "Invalid date " + std::to_string(dateD));
    }
    int y, m, d;
    engine::CivilFromDays(dateD, &y, &m, &d);
    *piYear = static_cast<int16_t>(y);
    *piMon = static_cast<uint16_t>(m);
    *piDay = static_cast<uint16_t>(d);
  });
}

DbiResult DbiTimeEncode(uint16_t iHour, uint16_t iMin, uint16_t iMilSec, TIME* ptimeT) {
  return internal::Guard([&] {
    internal::CheckPointer(ptimeT, "the time");
    // iMilSec carries seconds and milliseconds together, hence the limit of 59999. 13:05 with
    // 30250 gives 46800000 + 300000 + 30250 = 47130250; the largest input gives 86399999, just
    // under the bound in DbiTimeDecode.
    if (iHour > 23 || iMin > 59 || iMilSec > 59999) {
      internal::Throw(kDbiInvalidTime, "Invalid time " + std::to_string(iHour) + ":" + std::to_string(iMin) +
                                           " and " + std::to_string(iMilSec) + " ms");
    }
    *ptimeT = static_cast<TIME>(iHour) * 3600000u + static_cast<TIME>(iMin) * 60000u + iMilSec;
  });
}

DbiResult DbiTimeDecode(TIME timeT, uint16_t* piHour, uint16_t* piMin, uint16_t* piMilSec) {
  return internal::Guard([&] {
    internal::CheckPointer(piHour, "the hour");
    internal::CheckPointer(piMin, "the minute");
    internal::CheckPointer(piMilSec, "the milliseconds");
    if (timeT >= 86400000u) internal::Throw(kDbiInvalidTime, "Invalid time " + std::to_string(timeT));
    *piHour = static_cast<uint16_t>(timeT / 3600000u);
    *piMin = static_cast<uint16_t>(timeT / 60000u % 60u);
    *piMilSec = static_cast<uint16_t>(timeT % 60000u);
  });
}

DbiResult DbiTimeStampEncode(DBIDATE dateD, TIME timeT, TIMESTAMP* ptsTS) {
  return internal::Guard([&] {
    internal::CheckPointer(ptsTS, "the timestamp");
    if (dateD < 1) internal::Throw(kDbiInvalidDate, "Invalid date " + std::to_string(dateD));
    if (timeT >= 86400000u) internal::Throw(kDbiInvalidTime, "Invalid time " + std::to_string(timeT));
    *ptsTS = static_cast<double>(dateD) * kMsPerDay + timeT;
  });
}

DbiResult DbiTimeStampDecode(TIMESTAMP tsTS, DBIDATE* pdateD, TIME* ptimeT) {
  return internal::Guard([&] {
    internal::CheckPointer(pdateD, "the date");
    internal::CheckPointer(ptimeT, "the time");
    double last_day = static_cast<double>(engine::DaysFromCivil(kMaxYear, 12, 31));
    // NaN would slip through both comparisons, so finiteness is tested separately. The range runs
    // from the start of day 1 up to, but not including, the end of the last day.
    if (!std::isfinite(tsTS) || tsTS < kMsPerDay || tsTS >= (last_day + 1) * kMsPerDay) {
      internal::Throw(kDbiInvalidParameter, "Invalid timestamp");
    }
    double days = std::floor(tsTS / kMsPerDay);
    *pdateD = static_cast<DBIDATE>(days);
    *ptimeT = static_cast<TIME>(tsTS - days * kMsPerDay);
  });
}

}  // namespace vexo::dbi
