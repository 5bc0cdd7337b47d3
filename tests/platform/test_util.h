// Temporary directories and environment for the platform tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "tests/support/env_vars.h"
#include "tests/support/temp_dir.h"

namespace vexo::platform::testing {

// The temporary directory every test uses, under the name these tests know.
using test_support::TempDir;

// Sets (or, with nullopt, unsets) environment variables until destroyed.
class ScopedEnv {
 public:
  ~ScopedEnv() {
    for (auto& [name, old] : saved_) {
      if (old) setenv(name.c_str(), old->c_str(), 1);
      else unsetenv(name.c_str());
    }
  }
  void Set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.count(name)) {
      const char* old = getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) setenv(name.c_str(), value->c_str(), 1);
    else unsetenv(name.c_str());
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// A program started from a test finds its configuration, its drive C: and
// its home under `dir` and no display: it runs as on a fresh machine.
inline void IsolateProgram(ScopedEnv& env, const std::string& dir) {
  env.Set("VEXO_CONFIG_DIR", dir + "/config");
  env.Set("XDG_DATA_HOME", dir + "/xdg-data");
  env.Set("HOME", dir + "/home");
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) env.Set(name, std::nullopt);
}

inline void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  if (!out) throw std::runtime_error("cannot write " + path);
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline unsigned ModeOf(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return ~0u;
  return st.st_mode & 07777;
}

// Points every configuration and data directory of the system at a fresh
// temporary directory: config in "<tmp>/config", drive C: in "<tmp>/data/vexo/c".
class ConfigFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("VEXO_CONFIG_DIR", config_dir());
    env_.Set("XDG_CONFIG_HOME", tmp_ / "xdg-config");
    env_.Set("XDG_DATA_HOME", tmp_ / "data");
    env_.Set("HOME", tmp_ / "home");
  }
  std::string config_dir() const { return tmp_ / "config"; }
  std::string settings_path() const { return config_dir() + "/settings.ini"; }
  void WriteSettings(const std::string& text, unsigned mode = 0600) {
#ifdef _WIN32
    std::filesystem::create_directory(config_dir());
#else
    mkdir(config_dir().c_str(), 0700);
#endif
    WriteFile(settings_path(), text);
    chmod(settings_path().c_str(), mode);
  }

  TempDir tmp_;
  ScopedEnv env_;
};

}  // namespace vexo::platform::testing
