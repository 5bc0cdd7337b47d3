#include "platform/system.h"

#include <pwd.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include "test_util.h"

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

}  // namespace
}  // namespace vexo::platform
