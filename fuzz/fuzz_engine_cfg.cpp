// libFuzzer target: engine.cfg as the engine reads its aliases, through the
// alias lookup and the call surface's list of databases.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/dbi/alias.h"
#include "engine/dbi/dbi.h"
#include "engine/format/status.h"
#include "platform/commit.h"
#include "platform/env.h"
#include "platform/error.h"
#include "platform/path.h"

namespace {
std::string config_dir;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // In memory where there is such a file system: each input is written
  // and synced, which a disk makes slow.
  std::string tmpl = std::string(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + "/vexo-fuzz-engine-cfg-XXXXXX";
  if (!mkdtemp(tmpl.data())) std::abort();
  config_dir = tmpl;
  setenv("VEXO_CONFIG_DIR", tmpl.c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = config_dir + "/engine.cfg";
  ::unlink(path.c_str());
  vexo::platform::AtomicWriteFile(vexo::platform::Env::Default(), path,
                                  std::string_view(reinterpret_cast<const char*>(data), size));
  try {
    for (const vexo::engine::Alias& alias : vexo::engine::Aliases()) {
      // Every alias listed is found again by its name.
      if (!vexo::platform::EqualsIgnoreCase(vexo::engine::LookupAlias(alias.name).name, alias.name)) std::abort();
      const std::string dir = alias.Path();
      if (!dir.empty()) (void)vexo::platform::HostPath(dir);
    }
  } catch (const vexo::engine::EngineError&) {
    // Refused as the engine refuses bad input.
  } catch (const vexo::platform::IoError&) {
    // A PATH on a drive that settings.ini does not map.
  }
  vexo::dbi::hDBICur list = nullptr;
  if (vexo::dbi::DbiOpenDatabaseList(&list) == vexo::dbi::DBIERR_NONE) vexo::dbi::DbiCloseCursor(&list);
  return 0;
}
