#include "tools/table_command.h"

#include <cerrno>
#include <cstring>
#include <exception>

#include "engine/format/codepage.h"
#include "engine/format/status.h"
#include "platform/text.h"
#include "vcl/charset.h"

namespace vexo::tools {

namespace {

// The options every command takes.
enum { kPasswordFileOption = 0x1000 };
const option kCommonOptions[] = {{"password", required_argument, nullptr, 'p'},
                                 {"password-file", required_argument, nullptr, kPasswordFileOption},
                                 {"help", no_argument, nullptr, 'h'}};
constexpr char kCommonShort[] = "p:h";

// Whether the getopt letters `letters` hold `c`, and with a value.
bool HasLetter(const char* letters, char c, bool* with_value) {
  for (const char* p = letters; *p != '\0'; ++p) {
    if (*p == ':' || *p != c) continue;
    *with_value = p[1] == ':';
    return true;
  }
  return false;
}

// The status after the work, once standard output has been flushed: a report
// that did not reach it is a failure, saying whether the table was changed.
int Flushed(int status, const CommandLine& line) {
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return status;
  const char* why = std::strerror(errno);
  if (line.changed != nullptr) {
    std::fprintf(stderr, "vexo-table: the table was %s, but the report could not be written: %s\n", line.changed,
                 why);
  } else {
    std::fprintf(stderr, "vexo-table: cannot write the output: %s\n", why);
  }
  return kFailed;
}

}  // namespace

int RunTableCommand(TableCommand& command, int argc, char** argv) {
  std::vector<option> options(std::begin(kCommonOptions), std::end(kCommonOptions));
  for (const option& o : command.LongOptions()) options.push_back(o);
  options.push_back({nullptr, 0, nullptr, 0});
  const std::string letters = std::string(kCommonShort) + command.ShortOptions();

  CommandLine line;
  PasswordArgs password;
  optind = 0;
  int c;
  while ((c = getopt_long(argc, argv, letters.c_str(), options.data(), nullptr)) != -1) {
    switch (c) {
      case 'p':
        line.open.password = optarg;
        password.have_password = true;
        break;
      case kPasswordFileOption: password.file = optarg; break;
      case 'h': command.Usage(stdout); return kOk;
      case '?': command.Usage(stderr); return kUsage;
      default:
        if (const int rc = command.TakeOption(c, optarg); rc != kOk) return rc;
    }
  }
  if (optind + 1 != argc) {
    command.Usage(stderr);
    return kUsage;
  }
  if (const int rc = command.CheckOptions(); rc != kOk) return rc;
  if (const int rc = TakePassword(password, &line.open); rc != kOk) return rc;
  line.path = argv[optind];
  int status = kFailed;
  try {
    status = command.Run(line);
  } catch (const engine::EngineError& e) {
    std::fprintf(stderr, "vexo-table: %s\n", e.what());
  } catch (const PasswordFileError& e) {
    std::fprintf(stderr, "vexo-table: %s\n", e.what());
  } catch (const std::exception& e) {
    // Not the engine's: its message may not name the table.
    std::fprintf(stderr, "vexo-table: %s: %s\n", line.path.c_str(), e.what());
  }
  return Flushed(status, line);
}

bool TakesValue(const std::vector<const TableCommand*>& commands, const std::string& arg) {
  if (arg.size() < 2 || arg[0] != '-') return false;
  if (arg[1] == '-') {
    if (arg.find('=') != std::string::npos) return false;
    const std::string name = arg.substr(2);
    for (const option& o : kCommonOptions) {
      if (name == o.name) return o.has_arg == required_argument;
    }
    for (const TableCommand* command : commands) {
      for (const option& o : command->LongOptions()) {
        if (name == o.name && o.has_arg == required_argument) return true;
      }
    }
    return false;
  }
  if (arg.size() != 2) return false;  // -xVALUE carries its value
  bool with_value = false;
  if (HasLetter(kCommonShort, arg[1], &with_value)) return with_value;
  bool any = false;
  for (const TableCommand* command : commands) {
    if (!HasLetter(command->ShortOptions(), arg[1], &with_value)) continue;
    if (!with_value) return false;
    any = true;
  }
  return any;
}

std::string ToTerminal(const std::string& native, uint16_t code_page) {
  return vcl::AnsiToUtf8(engine::NativeToAnsi(native, code_page));
}

int FieldNumber(const engine::TableInfo& info, const std::string& name) {
  const uint16_t cp = engine::TextCodePage(info);
  for (size_t i = 0; i < info.fields.size(); ++i) {
    const std::string& native = info.fields[i].name;
    if (platform::EqualsIgnoreCase(native, name) || platform::EqualsIgnoreCase(engine::NativeToAnsi(native, cp), name)) {
      return static_cast<int>(i + 1);
    }
  }
  return 0;
}

}  // namespace vexo::tools
