// Takes a lock and holds it until killed, for the lock tests:
//   platform_lock_holder PATH shared|exclusive
// Prints "locked" once it holds the lock, "busy" when another holder
// conflicts, "error: ..." when the file cannot be locked.
#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <cstdio>
#include <cstring>

#include "platform/env.h"
#include "platform/error.h"
#include "platform/file_lock.h"

int main(int argc, char** argv) {
  using vexo::platform::FileLock;
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s PATH shared|exclusive\n", argv[0]);
    return 2;
  }
  FileLock::Mode mode = std::strcmp(argv[2], "shared") == 0 ? FileLock::Mode::Shared : FileLock::Mode::Exclusive;
  try {
    std::unique_ptr<FileLock> lock = vexo::platform::Env::System()->LockFile(argv[1], mode);
    std::printf("%s\n", lock ? "locked" : "busy");
    std::fflush(stdout);
    if (!lock) return 1;
#ifdef _WIN32
    for (;;) Sleep(INFINITE);
#else
    for (;;) pause();
#endif
  } catch (const vexo::platform::IoError& e) {
    std::printf("error: %s\n", e.what());
    return 1;
  }
}
