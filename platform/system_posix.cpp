#include "platform/system.h"

#include <errno.h>
#include <malloc.h>
#include <sched.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "platform/posix_file.h"

namespace vexo::platform {

uint32_t TickCount() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
  return static_cast<uint32_t>(ms);  // wraps after 49.7 days, as on Windows
}

LocalTime LocalNow() {
  const time_t now = ::time(nullptr);
  struct tm tm = {};
  ::localtime_r(&now, &tm);
  return LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

std::string ComputerName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof(buf) - 1) != 0) return "";
  return buf;
}

std::string UserName() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_name != nullptr && found->pw_name[0] != '\0') {
    return found->pw_name;
  }
  for (const char* var : {"USER", "LOGNAME"}) {
    const char* v = std::getenv(var);
    if (v != nullptr && v[0] != '\0') return v;
  }
  return "";
}

void StartProgram(int*, char***) {}

uint64_t ProcessId() { return static_cast<uint64_t>(::getpid()); }

namespace {

// The engine's worker threads allocate from the main thread's heap: an
// arena of their own each would keep what their sorts freed for them alone,
// and the program's peak would grow with every thread.
const int kOneHeap = [] { return ::mallopt(M_ARENA_MAX, 1); }();
// Buffers of 1 MiB and more (sort chunks, record batches, index images, a
// pack's blob fields) are mapped and given back whole when freed: kept in
// the one heap, what they left between smaller blocks could not go back,
// and the process's peak was a third above what it held at any time.
const int kMappedBuffers = [] {
  return ::mallopt(M_MMAP_THRESHOLD, 1 << 20) + ::mallopt(M_TRIM_THRESHOLD, 32 << 20);
}();

}  // namespace

unsigned ProcessorCount() {
  (void)kOneHeap;
  (void)kMappedBuffers;
  // The affinity mask, not the machine's count: a process pinned to two
  // processors of many gains nothing from more threads.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 1u;
}

void WipeSecret(void* data, size_t size) { ::explicit_bzero(data, size); }

namespace {

using posix::Fd;

void WriteAll(int fd, const char* text) {
  size_t left = ::strlen(text);
  while (left > 0) {
    const ssize_t n = ::write(fd, text, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a prompt that cannot be shown still lets the user type
    text += n;
    left -= static_cast<size_t>(n);
  }
}

// The terminal as it was before echo was turned off, put back when a signal
// ends the program at the prompt: otherwise the shell is left typing blind.
int prompt_tty = -1;
struct termios prompt_saved;
constexpr int kPromptSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};

void RestoreTerminalAndDie(int sig) {
  ::tcsetattr(prompt_tty, TCSANOW, &prompt_saved);
  ::signal(sig, SIG_DFL);
  ::raise(sig);  // delivered with its default action once this handler returns
}

std::optional<std::string> ReadSecretLineOnTty(const char* prompt, size_t max_length) {
  if (!::isatty(STDIN_FILENO)) return std::nullopt;
  Fd tty(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (tty.get() < 0) return std::nullopt;
  struct termios saved;
  if (::tcgetattr(tty.get(), &saved) != 0) return std::nullopt;
  struct termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
  quiet.c_lflag |= ICANON;

  prompt_tty = tty.get();
  prompt_saved = saved;
  struct sigaction restore = {};
  restore.sa_handler = RestoreTerminalAndDie;
  sigemptyset(&restore.sa_mask);
  struct sigaction before[sizeof(kPromptSignals) / sizeof(kPromptSignals[0])];
  for (size_t i = 0; i < sizeof(kPromptSignals) / sizeof(kPromptSignals[0]); ++i) {
    ::sigaction(kPromptSignals[i], &restore, &before[i]);
  }
  // Echo goes off before the prompt shows, so that nothing typed after it is
  // ever echoed; the flush drops what was typed before it.
  const bool quiet_set = ::tcsetattr(tty.get(), TCSAFLUSH, &quiet) == 0;
  std::optional<std::string> typed;
  if (quiet_set) {
    WriteAll(tty.get(), prompt);
    std::string line;
    char c;
    for (;;) {
      const ssize_t n = ::read(tty.get(), &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || c == '\n') break;
      if (line.size() < max_length) line.push_back(c);
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    typed = line;
    WipeSecret(line.data(), line.size());
    ::tcsetattr(tty.get(), TCSANOW, &saved);
    WriteAll(tty.get(), "\n");  // the Enter that was not echoed
  }
  for (size_t i = 0; i < sizeof(kPromptSignals) / sizeof(kPromptSignals[0]); ++i) {
    ::sigaction(kPromptSignals[i], &before[i], nullptr);
  }
  prompt_tty = -1;
  return typed;
}

}  // namespace

std::optional<std::string> ReadSecretLine(const char* prompt, size_t max_length) {
  return ReadSecretLineOnTty(prompt, max_length);
}

}  // namespace vexo::platform
