#include "engine/dbi/alias.h"

#include "engine/dbi/dbi.h"
#include "engine/format/status.h"
#include "platform/env.h"
#include "platform/error.h"
#include "platform/path.h"
#include "platform/settings.h"

namespace vexo::engine {

namespace {

platform::IniFile LoadAliasFile() {
  std::string path = AliasFilePath();
  try {
    return platform::IniFile::Load(path);
  } catch (const platform::IoError& e) {
    throw EngineError(Status::Io, path, e.cause());
  }
}

}  // namespace

std::string Alias::Path() const {
  for (const auto& [key, value] : params) {
    if (platform::EqualsIgnoreCase(key, "PATH")) return value;
  }
  return "";
}

std::string AliasFilePath() { return platform::JoinHostPath(platform::ConfigDir(), "engine.cfg"); }

Alias LookupAlias(const std::string& name) {
  platform::IniFile file = LoadAliasFile();
  for (const std::string& section : file.Sections()) {
    if (platform::EqualsIgnoreCase(section, name)) return Alias{section, file.Entries(section)};
  }
  throw EngineError(static_cast<Status>(dbi::kDbiUnknownDatabase), file.path(),
                    "Unknown database alias \"" + name + "\"");
}

std::vector<std::string> AliasNames() { return LoadAliasFile().Sections(); }

std::vector<Alias> Aliases() {
  platform::IniFile file = LoadAliasFile();
  std::vector<Alias> aliases;
  for (const std::string& section : file.Sections()) aliases.push_back(Alias{section, file.Entries(section)});
  return aliases;
}

}  // namespace vexo::engine
