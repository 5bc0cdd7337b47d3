// Where the settings live on this system, for settings.cpp: settings.ini
// everywhere VEXO_CONFIG_DIR is set and on Linux; the registry on Windows
// otherwise.
#pragma once

#include <optional>
#include <string>

#include "platform/settings.h"

namespace vexo::platform::store {

// Whether registry keys are the system's own (Windows, VEXO_CONFIG_DIR unset).
bool UsesSystemRegistry();
// Fills `ini` with the settings kept in the system's registry, one section
// per subkey of HKCU\Software\Vexo\Indexer; false where they come from
// settings.ini instead.
bool LoadSystemSettings(IniFile* ini);
// The key root\path of the registry, created with `create`: false when it
// is missing.
bool OpenSystemKey(bool local_machine, const std::string& path, bool create);
std::optional<std::string> ReadSystemString(bool local_machine, const std::string& path, const std::string& name);
// Throws IoError when the value cannot be written.
void WriteSystemString(bool local_machine, const std::string& path, const std::string& name,
                       const std::string& value);

}  // namespace vexo::platform::store
