// How vexo-table's commands come by an encrypted table's password: from
// --password, from a private file (--password-file), or typed at the
// terminal when neither was given.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "engine/table/table.h"

// The lines of the commands' help texts that tell the password options.
#define PASSWORD_OPTIONS_HELP                                                        \
  "  -p, --password P       master password of an encrypted table (other users\n" \
  "                         can see it in the process list)\n"                     \
  "      --password-file F  read the password from the first line of F, a\n"      \
  "                         regular file private to its owner (chmod 600)\n"       \
  "  -h, --help             show this text\n"

namespace vexo::tools {

// Exit statuses of vexo-table's commands: done, failed, a wrong command line.
inline constexpr int kOk = 0;
inline constexpr int kFailed = 1;
inline constexpr int kUsage = 2;

// A password file that cannot be used; what() names the file and why.
class PasswordFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The first line of `path`, without its line end. The file must be a regular
// file that neither its group nor others may read or write: a password in a
// file others can read is no secret. Throws PasswordFileError.
std::string ReadPasswordFile(const std::string& path);

// The password options of a command line: --password P, --password-file F.
struct PasswordArgs {
  bool have_password = false;
  std::optional<std::string> file;
};

// Puts the password of the password file, when one was given, into
// `options`. Returns 0, or the exit status with the cause on standard error:
// 2 when both options were given, 1 when the file cannot be used.
int TakePassword(const PasswordArgs& args, engine::OpenOptions* options);

// Table::Open, except that a table that turns out to be encrypted when no
// password was given makes it ask for one on the terminal (without echo)
// and try again. Without a terminal the engine's "no password" error stands.
// `used`, when given, receives the password the table opened with.
std::unique_ptr<engine::Table> OpenAskingForPassword(const std::string& path, engine::OpenOptions options,
                                                     std::string* used = nullptr);

}  // namespace vexo::tools
