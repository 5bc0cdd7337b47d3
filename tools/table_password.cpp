#include "tools/table_password.h"

#include <errno.h>

#include <cstdio>
#include <memory>
#include <optional>

#include "engine/format/status.h"
#include "platform/env.h"
#include "platform/error.h"
#include "platform/system.h"

namespace vexo::tools {

namespace {

// A password is a short line; a file whose first line runs on past this is
// not a password file.
constexpr size_t kMaxPasswordLine = 4096;

// Clears a buffer that held a secret before its memory is given back.
void Wipe(std::string& s) {
  if (!s.empty()) vexo::platform::WipeSecret(s.data(), s.size());
  s.clear();
}

// The password typed at the terminal, or nullopt when nobody is there to type
// one.
std::optional<std::string> AskPassword() { return vexo::platform::ReadSecretLine("Password: ", kMaxPasswordLine); }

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
      vexo::platform::WipeSecret(buf, sizeof(buf));
      Wipe(text);
      throw PasswordFileError(path + ": cannot read the password file: " + e.cause());
    }
    if (n == 0) break;
    text.append(buf, n);
    if (text.find('\n') != std::string::npos || text.size() > kMaxPasswordLine) break;
  }
  vexo::platform::WipeSecret(buf, sizeof(buf));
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
