#include "platform/system.h"

#include <pwd.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <sstream>

#include "test_util.h"
#include "tests/support/child_process.h"

namespace vexo::platform {
namespace {

TEST(SystemTest, TickCountCountsMilliseconds) {
  uint32_t start = TickCount();
  struct timespec pause = {0, 50 * 1000 * 1000};
  nanosleep(&pause, nullptr);
  uint32_t elapsed = TickCount() - start;  // unsigned: right across a wrap too
  EXPECT_GE(elapsed, 50u);
  EXPECT_LT(elapsed, 50u * 1000);  // milliseconds, not microseconds
}

TEST(SystemTest, Names) {
  struct utsname u;
  ASSERT_EQ(uname(&u), 0);
  EXPECT_EQ(ComputerName(), u.nodename);

  testing::ScopedEnv env;
  env.Set("USER", "someone-else");
  struct passwd* pw = getpwuid(geteuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(UserName(), pw->pw_name);  // the account wins over $USER
}

// Sets the process's LC_TIME locale until destroyed; ok() is false where
// the machine lacks it.
class ScopedTimeLocale {
 public:
  explicit ScopedTimeLocale(const std::string& name) : saved_(std::setlocale(LC_TIME, nullptr)) {
    ok_ = std::setlocale(LC_TIME, name.c_str()) != nullptr;
  }
  ~ScopedTimeLocale() { std::setlocale(LC_TIME, saved_.c_str()); }
  bool ok() const { return ok_; }

 private:
  std::string saved_;
  bool ok_ = false;
};

// What date(1) writes for `t` under `locale`: the short date and, but at
// midnight, the long time.
std::string DateProgramText(const std::string& locale, const LocalTime& t) {
  char when[32];
  std::snprintf(when, sizeof when, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                t.second);
  const bool midnight = t.hour == 0 && t.minute == 0 && t.second == 0;
  const testing::ProgramResult r =
      testing::RunProgram("env", {"LC_ALL=" + locale, "date", "-d", when, midnight ? "+%x" : "+%x %X"}, false);
  EXPECT_EQ(r.status, 0) << locale;
  std::string text = r.output;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

TEST(SystemTest, ShortDateLongTimeTextIsTheLocalesOwnInCodePage1252) {
  struct Case {
    std::string locale;
    LocalTime when;
    std::string expected;
  };
  const Case cases[] = {
      {"C", {2027, 2, 1, 18, 53, 35}, "02/01/27 18:53:35"},
      {"C", {2027, 2, 1, 0, 0, 0}, "02/01/27"},  // midnight: the date alone
      {"POSIX", {1999, 12, 31, 23, 59, 59}, "12/31/99 23:59:59"},
      {"C.UTF-8", {2025, 1, 1, 0, 0, 1}, "01/01/25 00:00:01"},
      {"en_US.UTF-8", {2027, 2, 1, 18, 53, 35}, "02/01/2027 06:53:35 PM"},
      {"en_US.UTF-8", {2027, 2, 1, 0, 0, 0}, "02/01/2027"},
      {"de_DE.UTF-8", {2024, 2, 29, 9, 5, 3}, "29.02.2024 09:05:03"},
      // Its names for morning and afternoon: é is in the code page, ē and
      // the combining dot above right are not, one '?' each.
      {"nan_TW.UTF-8@latin", {2027, 2, 1, 6, 53, 35}, "2027-02-01 06:53:35 t\xE9ng-po?"},
      {"nan_TW.UTF-8@latin", {2027, 2, 1, 18, 53, 35}, "2027-02-01 06:53:35 ?-po?"},
  };
  std::string missing;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locale + " " + c.expected);
    ScopedTimeLocale locale(c.locale);
    if (!locale.ok()) {
      // scripts/install-deps.sh makes them.
      ASSERT_TRUE(c.locale != "C" && c.locale != "POSIX" && c.locale != "C.UTF-8");
      missing += " " + c.locale;
      continue;
    }
    EXPECT_EQ(ShortDateLongTimeText(c.when), c.expected);
  }
  if (!missing.empty()) GTEST_SKIP() << "locales missing:" << missing;
}

// Every locale of the machine, against what date(1) writes in it (where
// that is ASCII, and so the same bytes in code page 1252).
TEST(SystemTest, ShortDateLongTimeTextIsWhatTheSystemWritesInEveryLocale) {
  const testing::ProgramResult listed = testing::RunProgram("locale", {"-a"}, false);
  ASSERT_EQ(listed.status, 0);
  std::istringstream names(listed.output);
  int compared = 0;
  for (std::string name; std::getline(names, name);) {
    ScopedTimeLocale locale(name);
    if (!locale.ok()) continue;
    for (const LocalTime& when : {LocalTime{2027, 2, 1, 18, 53, 35}, LocalTime{2026, 11, 30, 7, 4, 9},
                                  LocalTime{2024, 2, 29, 0, 0, 0}}) {
      const std::string system = DateProgramText(name, when);
      if (std::any_of(system.begin(), system.end(), [](char ch) { return ch & 0x80; })) continue;
      EXPECT_EQ(ShortDateLongTimeText(when), system) << name;
      ++compared;
    }
  }
  EXPECT_GE(compared, 9);  // C, POSIX and C.UTF-8 at least
}

}  // namespace
}  // namespace vexo::platform
