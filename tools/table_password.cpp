#include "tools/table_password.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>

#include "engine/format/status.h"
#include "platform/env.h"
#include "platform/error.h"
#include "platform/posix_file.h"

namespace vexo::tools {

namespace {

// A password is a short line; a file whose first line runs on past this is
// not a password file.
constexpr size_t kMaxPasswordLine = 4096;

using vexo::platform::posix::Fd;

// Clears a buffer that held a secret before its memory is given back.
void Wipe(std::string& s) {
  if (!s.empty()) ::explicit_bzero(s.data(), s.size());
  s.clear();
}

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

// The password typed at the terminal, or nullopt when nobody is there to type
// one: the standard input is not a terminal (a script, a pipe) or there is no
// controlling terminal.
std::optional<std::string> AskPassword() {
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
    WriteAll(tty.get(), "Password: ");
    std::string line;
    char c;
    for (;;) {
      const ssize_t n = ::read(tty.get(), &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || c == '\n') break;
      if (line.size() < kMaxPasswordLine) line.push_back(c);
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    typed = line;
    Wipe(line);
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

std::string ReadPasswordFile(const std::string& path) {
  // Only a regular file: a FIFO given by mistake is refused rather than waited on.
  std::unique_ptr<vexo::platform::RandomAccessFile> file;
  vexo::platform::FileInfo info;
  try {
    file = vexo::platform::Env::Default()->OpenForRead(path);
  } catch (const vexo::platform::IoError& e) {
    if (e.errnum() == EINVAL) throw PasswordFileError(path + ": the password file is not a regular file");
    throw PasswordFileError(path + ": cannot open the password file: " + e.cause());
  }
  // Judged on the file opened, not on its name, which could change meanwhile.
  try {
    info = file->Info();
  } catch (const vexo::platform::IoError& e) {
    throw PasswordFileError(path + ": cannot read the password file: " + e.cause());
  }
  if ((info.permissions & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(info.permissions & 07777));
    throw PasswordFileError(path + ": others than its owner may use this password file (mode " + mode +
                            "), so it is not used; make it private with \"chmod 600 " + path + "\"");
  }
  std::string text;
  char buf[512];
  for (;;) {
    size_t n = 0;
    try {
      n = file->Read(text.size(), sizeof(buf), buf);
    } catch (const vexo::platform::IoError& e) {
      ::explicit_bzero(buf, sizeof(buf));
      Wipe(text);
      throw PasswordFileError(path + ": cannot read the password file: " + e.cause());
    }
    if (n == 0) break;
    text.append(buf, n);
    if (text.find('\n') != std::string::npos || text.size() > kMaxPasswordLine) break;
  }
  ::explicit_bzero(buf, sizeof(buf));
  const size_t eol = text.find('\n');
  if ((eol == std::string::npos ? text.size() : eol) > kMaxPasswordLine) {
    Wipe(text);
    throw PasswordFileError(path + ": the first line of the password file is too long for a password");
  }
  std::string password = text.substr(0, eol);
  Wipe(text);
  while (!password.empty() && (password.back() == '\r' || password.back() == '\n')) password.pop_back();
  if (password.empty()) throw PasswordFileError(path + ": the first line of the password file is empty");
  return password;
}

int TakePassword(const PasswordArgs& args, engine::OpenOptions* options) {
  if (!args.file) return 0;
  if (args.have_password) {
    std::fputs("vexo-table: give --password or --password-file, not both\n", stderr);
    return 2;
  }
  try {
    options->password = ReadPasswordFile(*args.file);
  } catch (const PasswordFileError& e) {
    std::fprintf(stderr, "vexo-table: %s\n", e.what());
    return 1;
  }
  return 0;
}

std::unique_ptr<engine::Table> OpenAskingForPassword(const std::string& path, engine::OpenOptions options,
                                                     std::string* used) {
  try {
    auto table = engine::Table::Open(path, options);
    if (used != nullptr) *used = options.password;
    return table;
  } catch (const engine::EngineError& e) {
    if (e.status() != engine::Status::BadPassword || !options.password.empty() || options.ignore_password) throw;
    std::optional<std::string> typed = AskPassword();
    if (!typed || typed->empty()) throw;
    options.password = std::move(*typed);
  }
  auto table = engine::Table::Open(path, options);
  if (used != nullptr) *used = options.password;
  return table;
}

}  // namespace vexo::tools
