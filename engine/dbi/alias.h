// Engine aliases: named databases, read from "<config dir>/engine.cfg".
//
//   [Tamber4db]
//   PATH=/srv/tamber/data
//   DEFAULT DRIVER=PARADOX
//
// One section per alias (names matched without regard to letter case); its
// parameter lines keep the order of the file. PATH names the directory that
// holds the alias's tables, as a host path or a Windows-style name.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace vexo::engine {

struct Alias {
  std::string name;  // as the file spells it
  std::vector<std::pair<std::string, std::string>> params;  // in file order

  // The PATH parameter, empty when there is none.
  std::string Path() const;
};

// "<ConfigDir>/engine.cfg".
std::string AliasFilePath();

// The alias of that name, read anew from the file. Throws EngineError
// (unknown alias, naming it) when the file has no such section, and
// EngineError (Io) when the file cannot be read.
Alias LookupAlias(const std::string& name);

// Every alias of the file, in file order.
std::vector<std::string> AliasNames();
// The same with their parameters, from one reading of the file.
std::vector<Alias> Aliases();

}  // namespace vexo::engine
