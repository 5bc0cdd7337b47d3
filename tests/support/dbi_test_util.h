// Helpers of the call-surface and data-access tests: a private config
// directory with engine.cfg and tables made for a test (a second process
// that holds a table open comes with tests/support/tables.h).
#pragma once

#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/dbi/session.h"
#include "engine/table/table.h"
#include "tests/support/engine_test_util.h"
#include "tests/support/tables.h"

#ifdef _WIN32
// The C runtime's own names; the environment of the process changes too.
inline int setenv(const char* name, const char* value, int) { return _putenv_s(name, value); }
inline int unsetenv(const char* name) { return _putenv_s(name, ""); }
#endif

namespace vexo::engine::testing {

// A data directory and a config directory whose engine.cfg has the alias
// "Tamber4db" on it; the default session starts and ends empty, given the
// real file system and the settings' sort memory as the class library gives them.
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
    dbi::DbiInit(RealEnv(), platform::SortBufferBytes());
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
  TableSpec design;
  design.fields = fields;
  design.key_field_count = keys;
  design.code_page = code_page;
  design.password = password;
  std::unique_ptr<Table> table = Table::Create(path, design, Exclusive(password));
  for (const Record& r : records) table->Append(r);
  table->Flush();
}

}  // namespace vexo::engine::testing
