// Helpers of the call-surface and data-access tests: a private config
// directory with engine.cfg, tables made for a test, and a second process
// that holds a table open.
#pragma once

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/session.h"
#include "engine/table.h"
#include "test_util.h"

namespace vexo::engine::testing {

// A data directory and a config directory whose engine.cfg has the alias
// "Tamber4db" on it; the default session starts and ends empty.
class AliasDir {
 public:
  explicit AliasDir(const std::string& extra_cfg = "") {
    data_ = config_.path() + "/data";
    std::filesystem::create_directories(data_);
    old_config_ = getenv("VEXO_CONFIG_DIR") ? getenv("VEXO_CONFIG_DIR") : "";
    setenv("VEXO_CONFIG_DIR", config_.path().c_str(), 1);
    WriteFile(config_.path() + "/engine.cfg",
              "[Tamber4db]\nPATH=" + data_ + "\nDEFAULT DRIVER=PARADOX\nENABLE BCD=FALSE\n" + extra_cfg);
    Session::Default().Reset();
  }
  ~AliasDir() {
    Session::Default().Reset();
    if (old_config_.empty()) {
      unsetenv("VEXO_CONFIG_DIR");
    } else {
      setenv("VEXO_CONFIG_DIR", old_config_.c_str(), 1);
    }
  }
  const std::string& data() const { return data_; }
  std::string config() const { return config_.path(); }
  std::string operator/(const std::string& name) const { return data_ + "/" + name; }

 private:
  TempDir config_;
  std::string data_;
  std::string old_config_;
};

inline FieldDef Fld(const std::string& name, FieldType type, uint16_t size) { return FieldDef{name, type, size}; }

// Writes a table with these fields and records.
inline void MakeTable(const std::string& path, const std::vector<FieldDef>& fields,
                      const std::vector<Record>& records = {}, int keys = 0, uint16_t code_page = 1252,
                      const std::string& password = "") {
  TableSpec spec;
  spec.fields = fields;
  spec.key_field_count = keys;
  spec.code_page = code_page;
  spec.password = password;
  OpenOptions open;
  open.password = password;
  open.lock_mode = platform::FileLock::Mode::Exclusive;
  std::unique_ptr<Table> table = Table::Create(path, spec, open);
  for (const Record& r : records) table->Append(r);
  table->Flush();
}

// Another process that opens the table (shared or exclusive) and keeps it
// open until Release or the end of the object.
class Holder {
 public:
  Holder(const std::string& path, platform::FileLock::Mode mode, const std::string& password = "") {
    int ready[2], release[2];
    if (pipe(ready) != 0 || pipe(release) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      close(ready[0]);
      close(release[1]);
      char ok = '0';
      try {
        OpenOptions options;
        options.lock_mode = mode;
        options.password = password;
        auto table = Table::Open(path, options);
        ok = '1';
        (void)!write(ready[1], &ok, 1);
        char c;
        (void)!read(release[0], &c, 1);  // returns when the parent closes its end
      } catch (...) {
        (void)!write(ready[1], &ok, 1);
      }
      _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    release_ = release[1];
    char c = '0';
    (void)!read(ready[0], &c, 1);
    close(ready[0]);
    holding_ = c == '1';
  }
  ~Holder() { Release(); }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  bool holding() const { return holding_; }
  void Release() {
    if (pid_ <= 0) return;
    close(release_);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool holding_ = false;
};

}  // namespace vexo::engine::testing
