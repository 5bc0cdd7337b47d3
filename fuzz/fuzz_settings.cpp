// libFuzzer target: settings.ini as the system reads it, the store itself,
// the table password, the drive map and the registry keys on top of it.
// What it reads must come back the same once written out and read again.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>

#include "platform/commit.h"
#include "platform/env.h"
#include "platform/error.h"
#include "platform/path.h"
#include "platform/settings.h"

namespace {

std::string config_dir;

void WriteInput(const std::string& path, const uint8_t* data, size_t size) {
  ::unlink(path.c_str());
  vexo::platform::AtomicWriteFile(vexo::platform::Env::Default(), path,
                                  std::string_view(reinterpret_cast<const char*>(data), size),
                                  /*private_file=*/true);
}

// Sections and their lines, as a value to compare.
std::string Contents(const vexo::platform::IniFile& ini) {
  std::string out;
  for (const std::string& s : ini.Sections()) {
    out += "[" + s + "]\n";
    for (const auto& [k, v] : ini.Entries(s)) out += k + "\x01" + v + "\n";
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // In memory where there is such a file system: each input is written
  // and synced, which a disk makes slow.
  std::string tmpl = std::string(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + "/vexo-fuzz-settings-XXXXXX";
  if (!mkdtemp(tmpl.data())) std::abort();
  config_dir = tmpl;
  setenv("VEXO_CONFIG_DIR", tmpl.c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = config_dir + "/settings.ini";
  WriteInput(path, data, size);
  vexo::platform::IniFile ini = vexo::platform::LoadSettings();
  for (const std::string& s : ini.Sections()) {
    if (s.find(']') != std::string::npos || s.find('\n') != std::string::npos) std::abort();
    for (const auto& [k, v] : ini.Entries(s)) {
      if (k.find_first_of("=:\n") != std::string::npos || v.find('\n') != std::string::npos) std::abort();
      if (!ini.Get(s, k)) std::abort();
    }
  }
  std::string warning;
  (void)vexo::platform::TablePassword(&warning);
  for (const char* name : {"C:\\DATA\\Stock.DB", "q:x", "d:"}) {
    try {
      (void)vexo::platform::HostPath(name);
    } catch (const vexo::platform::IoError&) {
      // A drive the file does not map is refused this way.
    }
  }
  try {
    if (auto key = vexo::platform::RegistryKey::Open(vexo::platform::RegistryRoot::CurrentUser,
                                                     "Software\\Tamber Software\\Tamber4\\ThisComputer", false)) {
      (void)key->ReadString("ProgramVersion");
    }
  } catch (const std::exception&) {
  }
  // Written out and read back, the store is the same.
  const std::string contents = Contents(ini);
  ini.Save();
  if (Contents(vexo::platform::IniFile::Load(path)) != contents) std::abort();
  return 0;
}
