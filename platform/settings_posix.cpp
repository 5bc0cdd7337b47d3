// Settings on Linux: settings.ini under the XDG directories, no registry.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "platform/settings.h"
#include "platform/settings_store.h"

namespace vexo::platform {

namespace {

std::string GetEnv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

std::string HomeDir() {
  std::string home = GetEnv("HOME");
  if (!home.empty()) return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
    return found->pw_dir;
  }
  return ".";
}

}  // namespace

std::string ConfigDir() {
  std::string dir = GetEnv("VEXO_CONFIG_DIR");
  if (!dir.empty()) return dir;
  // Relative XDG directories are to be ignored.
  std::string xdg = GetEnv("XDG_CONFIG_HOME");
  if (!xdg.empty() && xdg[0] == '/') return xdg + "/vexo";
  return HomeDir() + "/.config/vexo";
}

std::string DataDir() {
  std::string xdg = GetEnv("XDG_DATA_HOME");
  if (!xdg.empty() && xdg[0] == '/') return xdg + "/vexo";
  return HomeDir() + "/.local/share/vexo";
}

namespace store {

bool UsesSystemRegistry() { return false; }
bool LoadSystemSettings(IniFile*) { return false; }
bool OpenSystemKey(bool, const std::string&, bool) { return false; }
std::optional<std::string> ReadSystemString(bool, const std::string&, const std::string&) { return std::nullopt; }
void WriteSystemString(bool, const std::string&, const std::string&, const std::string&) {}

}  // namespace store

}  // namespace vexo::platform
