// The settings store that stands for the registry: "$VEXO_CONFIG_DIR/settings.ini".
// On Windows, when VEXO_CONFIG_DIR is not set, the real registry instead:
// registry keys as they are named, the other sections under
// HKCU\Software\Vexo\Indexer\<Section>.
//
//   [HKCU\Software\Tamber Software\Tamber4\ThisComputer]   registry keys
//   ProgramVersion=722
//   [Drives]                                               drive letters
//   C=/var/lib/vexo/c
//   [Settings]                                             the system's own
//   TablePassword=9573
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vexo::platform {

// $VEXO_CONFIG_DIR, else $XDG_CONFIG_HOME/vexo, else ~/.config/vexo;
// on Windows $VEXO_CONFIG_DIR, else %APPDATA%\Vexo\Indexer.
std::string ConfigDir();
// $XDG_DATA_HOME/vexo, else ~/.local/share/vexo; drive C: defaults to
// "<DataDir>/c". On Windows %LOCALAPPDATA%\Vexo\Indexer (drive letters are
// the real ones there).
std::string DataDir();

// One INI file: sections and keys matched without regard to letter case,
// their order and spelling kept when it is written back.
class IniFile {
 public:
  // Reads `path`; a missing file gives an empty store. Throws IoError when
  // the file exists but cannot be read.
  static IniFile Load(const std::string& path);

  const std::string& path() const { return path_; }
  bool HasSection(const std::string& section) const;
  void AddSection(const std::string& section);
  std::vector<std::string> Sections() const;
  // Lines of a section as (key, value) pairs, in file order.
  std::vector<std::pair<std::string, std::string>> Entries(const std::string& section) const;
  std::optional<std::string> Get(const std::string& section, const std::string& key) const;
  // Throws std::invalid_argument for a name or value the file could not
  // hold (a line break, a "]" in a section name, "=" or ":" in a key).
  void Set(const std::string& section, const std::string& key, const std::string& value);
  // Writes the file atomically. A new file is private to its owner; an
  // existing one keeps its permissions.
  void Save() const;
  // Takes these sections in place of what it held (the settings read from
  // the registry); `path` names where they came from.
  void Fill(std::string path,
            const std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>>& sections);

 private:
  struct Section {
    std::string name;
    std::vector<std::pair<std::string, std::string>> entries;
  };
  friend struct IniParser;
  Section* Find(const std::string& name);
  const Section* Find(const std::string& name) const;
  std::string path_;
  std::vector<Section> sections_;
};

// "<ConfigDir>/settings.ini", loaded anew on each call.
IniFile LoadSettings();

// The table password: [Settings] TablePassword, default "9573". A settings
// file that others than its owner can read is not trusted for it: a warning
// goes to `warning` (when given) and the default is used.
std::string TablePassword(std::string* warning = nullptr);
// Where the table password is set, for a message: "TablePassword in the
// [Settings] section of <ConfigDir>/settings.ini" with when the default is
// used instead, or its registry value.
std::string TablePasswordPlace();

// The memory a sort may hold before it spills sorted runs to disk:
// [Settings] SortBuffer, a number of bytes with an optional K, M or G
// (default 256M). A value that cannot be read gives the default; the least
// taken is 4K.
size_t SortBufferBytes();

// How many tables the index rebuild and the pack work on at once:
// [Settings] TablesAtOnce, a number from 1 (at most 64); by default, and
// when it cannot be read, the processors the process may use, at most
// kMostTablesAtOnce. The sort buffer is shared among them.
constexpr size_t kMostTablesAtOnce = 8;
size_t TablesAtOnce();

// Registry keys on top of the settings store.
enum class RegistryRoot { CurrentUser, LocalMachine };

class RegistryKey {
 public:
  // Opens root\path; with `create`, a missing key is created. A created key
  // stays in memory (for this process) until a value is written to it: the
  // file is not rewritten for an empty key. Returns nullopt when the key is
  // missing and not created.
  static std::optional<RegistryKey> Open(RegistryRoot root, const std::string& path, bool create);
  std::optional<std::string> ReadString(const std::string& name) const;
  void WriteString(const std::string& name, const std::string& value);
  const std::string& section() const { return section_; }

 private:
  explicit RegistryKey(std::string section) : section_(std::move(section)) {}
  std::string section_;  // "HKCU\..." or "HKLM\..."
  // The real registry (Windows without VEXO_CONFIG_DIR): its root and path.
  bool system_ = false;
  bool root_local_machine_ = false;
  std::string path_;
};

}  // namespace vexo::platform
