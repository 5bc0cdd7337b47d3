#include "platform/settings.h"

#include <errno.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/commit.h"
#include "platform/env.h"
#include "platform/error.h"
#include "platform/path.h"
#include "platform/settings_store.h"
#include "platform/system.h"

namespace vexo::platform {

namespace {

constexpr char kDefaultTablePassword[] = "9573";
// Settings files are small; anything larger is not one.
constexpr size_t kMaxIniSize = 16 * 1024 * 1024;

bool HasLineBreak(const std::string& s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos; }

}  // namespace

// Reads an INI text as the Windows profile functions do: "[section]"
// headers, "key=value" lines split at the first "=" or ":" with blanks
// trimmed around both parts, ";" and "#" lines as comments, a value keeping
// any ";" of its own, lines that are none of these skipped. The text ends
// at a NUL byte, as a C string would.
struct IniParser {
  IniFile* ini;

  static bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }
  static std::string_view Strip(std::string_view s) {
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    return s;
  }

  void Parse(std::string_view text) {
    text = text.substr(0, text.find('\0'));
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    std::unordered_map<std::string, size_t> by_name;         // upper-cased name -> section
    std::vector<std::unordered_set<std::string>> seen_keys;  // per section, upper-cased
    size_t current = SIZE_MAX;  // lines before the first header belong to no key that can be asked for
    size_t pos = 0;
    while (pos < text.size()) {
      size_t eol = text.find('\n', pos);
      if (eol == std::string_view::npos) eol = text.size();
      const std::string_view line = Strip(text.substr(pos, eol - pos));
      pos = eol + 1;
      if (line.empty() || line[0] == ';' || line[0] == '#') continue;
      if (line[0] == '[') {
        const size_t close = line.find(']');
        if (close == std::string_view::npos) continue;
        std::string name(line.substr(1, close - 1));
        auto [it, added] = by_name.emplace(AsciiUpper(name), ini->sections_.size());
        if (added) {
          ini->sections_.push_back({name, {}});
          seen_keys.emplace_back();
        }
        current = it->second;
        continue;
      }
      const size_t split = line.find_first_of("=:");
      if (split == std::string_view::npos || current == SIZE_MAX) continue;
      std::string key(Strip(line.substr(0, split)));
      // As on Windows, the first of two equal keys is the one that counts.
      if (!seen_keys[current].insert(AsciiUpper(key)).second) continue;
      ini->sections_[current].entries.emplace_back(std::move(key), std::string(Strip(line.substr(split + 1))));
    }
  }
};

IniFile IniFile::Load(const std::string& path) {
  IniFile ini;
  ini.path_ = path;
  std::string text;
  try {
    std::unique_ptr<RandomAccessFile> file = Env::Default()->OpenForRead(path);
    uint64_t size = file->Size();
    if (size > kMaxIniSize) throw IoError(path, EFBIG, "too large for a settings file");
    text.resize(size);
    text.resize(file->Read(0, text.size(), text.data()));
  } catch (const IoError& e) {
    if (e.errnum() == ENOENT) return ini;
    throw;
  }
  IniParser parser{&ini};
  parser.Parse(text);
  return ini;
}

IniFile::Section* IniFile::Find(const std::string& name) {
  for (Section& s : sections_) {
    if (EqualsIgnoreCase(s.name, name)) return &s;
  }
  return nullptr;
}

const IniFile::Section* IniFile::Find(const std::string& name) const {
  return const_cast<IniFile*>(this)->Find(name);
}

bool IniFile::HasSection(const std::string& section) const { return Find(section) != nullptr; }

void IniFile::AddSection(const std::string& section) {
  if (HasLineBreak(section) || section.find(']') != std::string::npos || Trim(section, kWhiteSpace) != section) {
    throw std::invalid_argument("not a usable section name: " + section);
  }
  if (!HasSection(section)) sections_.push_back({section, {}});
}

std::vector<std::string> IniFile::Sections() const {
  std::vector<std::string> names;
  for (const Section& s : sections_) names.push_back(s.name);
  return names;
}

std::vector<std::pair<std::string, std::string>> IniFile::Entries(const std::string& section) const {
  const Section* s = Find(section);
  return s == nullptr ? std::vector<std::pair<std::string, std::string>>{} : s->entries;
}

std::optional<std::string> IniFile::Get(const std::string& section, const std::string& key) const {
  const Section* s = Find(section);
  if (s == nullptr) return std::nullopt;
  for (const auto& [k, v] : s->entries) {
    if (EqualsIgnoreCase(k, key)) return v;
  }
  return std::nullopt;
}

void IniFile::Set(const std::string& section, const std::string& key, const std::string& value) {
  // A line is split at its first "=" or ":" and blanks are trimmed around both parts.
  if (key.empty() || HasLineBreak(key) || key.find_first_of("=:") != std::string::npos ||
      Trim(key, kWhiteSpace) != key || key[0] == ';' || key[0] == '#' || key[0] == '[') {
    throw std::invalid_argument("not a usable key name: " + key);
  }
  if (HasLineBreak(value) || Trim(value, kWhiteSpace) != value) {
    throw std::invalid_argument("not a usable value for " + key + ": " + value);
  }
  AddSection(section);
  Section* s = Find(section);
  for (auto& [k, v] : s->entries) {
    if (EqualsIgnoreCase(k, key)) {
      v = value;
      return;
    }
  }
  s->entries.emplace_back(key, value);
}

namespace {

// What `path` is, links followed; missing too when it cannot be looked at,
// for the reading or writing after it says why.
FileInfo InfoOrMissing(const std::string& path) {
  try {
    return Env::Default()->Info(path, /*follow_links=*/true);
  } catch (const IoError&) {
    return FileInfo{};
  }
}

}  // namespace

void IniFile::Save() const {
  std::string text;
  for (const Section& s : sections_) {
    if (!text.empty()) text += '\n';
    text += "[" + s.name + "]\n";
    for (const auto& [k, v] : s.entries) text += k + "=" + v + "\n";
  }
  const std::string dir = HostDirOf(path_);
  if (dir != "." && !IsHostRoot(dir)) {
    Env* env = Env::Default();
    if (!env->Exists(dir)) {
      env->CreateDirs(dir);
      env->SetPermissions(dir, 0700);
    }
  }
  // A new file may come to hold the table password, so it starts private; an
  // existing one keeps the mode its owner gave it, which TablePassword judges.
  const bool exists = InfoOrMissing(path_).kind != EntryKind::kMissing;
  AtomicWriteFile(Env::Default(), path_, text, /*private_file=*/!exists);
}

IniFile LoadSettings() {
  IniFile ini;
  if (store::LoadSystemSettings(&ini)) return ini;
  return IniFile::Load(JoinHostPath(ConfigDir(), "settings.ini"));
}

void IniFile::Fill(std::string path, const std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>>& sections) {
  path_ = std::move(path);
  sections_.clear();
  for (const auto& [name, entries] : sections) sections_.push_back({name, entries});
}

std::string TablePassword(std::string* warning) {
  if (warning != nullptr) warning->clear();
  std::string path = JoinHostPath(ConfigDir(), "settings.ini");
  auto fallback = [&](const std::string& why) {
    if (warning != nullptr) *warning = why + "; the default table password is used";
    return std::string(kDefaultTablePassword);
  };
  const FileInfo info = InfoOrMissing(path);
  if (info.kind != EntryKind::kMissing && (info.permissions & 044) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(info.permissions & 07777));
    return fallback(path + ": other users may read this file (mode " + mode +
                    "), so its TablePassword is not trusted; make it private with \"chmod 600 " +
                    path + "\"");
  }
  try {
    std::optional<std::string> password = LoadSettings().Get("Settings", "TablePassword");
    if (password && !password->empty()) return *password;
  } catch (const IoError& e) {
    return fallback(e.what());
  }
  return kDefaultTablePassword;
}

std::string TablePasswordPlace() {
  if (store::UsesSystemRegistry()) return "the value \"TablePassword\" of HKCU\\Software\\Vexo\\Indexer\\Settings";
  return "TablePassword in the [Settings] section of " + JoinHostPath(ConfigDir(), "settings.ini") +
         " (the default when it is not set there, or when others than the file's owner may read the file)";
}

size_t SortBufferBytes() {
  constexpr size_t kDefault = size_t{256} << 20;
  std::optional<std::string> text;
  try {
    text = LoadSettings().Get("Settings", "SortBuffer");
  } catch (const IoError&) {
    return kDefault;
  }
  if (!text) return kDefault;
  const std::string_view v = Trim(*text, kWhiteSpace);
  size_t digits = 0;
  uint64_t n = 0;
  while (digits < v.size() && v[digits] >= '0' && v[digits] <= '9' && n < (uint64_t{1} << 40)) {
    n = n * 10 + static_cast<uint64_t>(v[digits++] - '0');
  }
  if (digits == 0) return kDefault;
  const std::string_view unit = Trim(v.substr(digits), kWhiteSpace);
  int shift = 0;
  if (unit == "K" || unit == "k") shift = 10;
  else if (unit == "M" || unit == "m") shift = 20;
  else if (unit == "G" || unit == "g") shift = 30;
  else if (!unit.empty()) return kDefault;
  // Larger than the address space would hold is no limit at all.
  if (n > (uint64_t{1} << 40) >> shift) return kDefault;
  return static_cast<size_t>(std::max<uint64_t>(n << shift, 4096));
}

size_t TablesAtOnce() {
  const size_t fallback = std::min<size_t>(ProcessorCount(), kMostTablesAtOnce);
  std::optional<std::string> text;
  try {
    text = LoadSettings().Get("Settings", "TablesAtOnce");
  } catch (const IoError&) {
    return fallback;
  }
  if (!text) return fallback;
  const std::string_view v = Trim(*text, kWhiteSpace);
  size_t n = 0;
  for (const char c : v) {
    if (c < '0' || c > '9') return fallback;
    n = std::min<size_t>(n * 10 + static_cast<size_t>(c - '0'), 1000);
  }
  return n == 0 ? fallback : std::min<size_t>(n, 64);
}

namespace {

// Keys created but not yet given a value, per settings file: they live in
// memory only, so that opening a key never rewrites the file.
std::mutex created_keys_mu;
std::set<std::string>& CreatedKeys() {
  static auto* keys = new std::set<std::string>;  // never destroyed: used until exit
  return *keys;
}

std::string CreatedKeyName(const IniFile& settings, const std::string& section) {
  return settings.path() + '\n' + AsciiUpper(section);
}

}  // namespace

std::optional<RegistryKey> RegistryKey::Open(RegistryRoot root, const std::string& path, bool create) {
  std::string section = (root == RegistryRoot::CurrentUser ? "HKCU\\" : "HKLM\\") + path;
  if (store::UsesSystemRegistry()) {
    if (!store::OpenSystemKey(root == RegistryRoot::LocalMachine, path, create)) return std::nullopt;
    RegistryKey key(section);
    key.system_ = true;
    key.root_local_machine_ = root == RegistryRoot::LocalMachine;
    key.path_ = path;
    return key;
  }
  IniFile settings = LoadSettings();
  if (settings.HasSection(section)) return RegistryKey(section);
  std::lock_guard<std::mutex> lock(created_keys_mu);
  std::set<std::string>& created = CreatedKeys();
  if (created.count(CreatedKeyName(settings, section)) != 0) return RegistryKey(section);
  if (!create) return std::nullopt;
  settings.AddSection(section);  // refuses a name the file could not hold
  created.insert(CreatedKeyName(settings, section));
  return RegistryKey(section);
}

std::optional<std::string> RegistryKey::ReadString(const std::string& name) const {
  if (system_) return store::ReadSystemString(root_local_machine_, path_, name);
  return LoadSettings().Get(section_, name);
}

void RegistryKey::WriteString(const std::string& name, const std::string& value) {
  if (system_) return store::WriteSystemString(root_local_machine_, path_, name, value);
  IniFile settings = LoadSettings();
  settings.Set(section_, name, value);
  settings.Save();
  std::lock_guard<std::mutex> lock(created_keys_mu);
  CreatedKeys().erase(CreatedKeyName(settings, section_));
}

}  // namespace vexo::platform
