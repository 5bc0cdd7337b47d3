#include "platform/settings.h"

#include <errno.h>
#include <ini.h>
#include <pwd.h>
#include <unistd.h>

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

namespace vexo::platform {

namespace {

constexpr char kDefaultTablePassword[] = "9573";
// Settings files are small; anything larger is not one.
constexpr size_t kMaxIniSize = 16 * 1024 * 1024;

std::string GetEnv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

std::string HomeDir() {
  std::string home = GetEnv("HOME");
  if (!home.empty()) return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
    return found->pw_dir;
  }
  return ".";
}

bool HasLineBreak(const std::string& s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos; }

}  // namespace

std::string ConfigDir() {
  std::string dir = GetEnv("VEXO_CONFIG_DIR");
  if (!dir.empty()) return dir;
  // Relative XDG directories are to be ignored.
  std::string xdg = GetEnv("XDG_CONFIG_HOME");
  if (!xdg.empty() && xdg[0] == '/') return xdg + "/vexo";
  return HomeDir() + "/.config/vexo";
}

std::string DataDir() {
  std::string xdg = GetEnv("XDG_DATA_HOME");
  if (!xdg.empty() && xdg[0] == '/') return xdg + "/vexo";
  return HomeDir() + "/.local/share/vexo";
}

// Reads an INI text through inih. Two things of inih are worked around:
// it keeps only 49 bytes of a section name (registry paths are longer), so
// each header is replaced by its number before parsing; and its options are
// set so that a value keeps any ";" (no inline comments), no line is cut at
// a fixed length, and an indented line is not glued to the one before.
struct IniParser {
  IniFile* ini;
  std::vector<size_t> header_section;                      // header number -> section
  std::vector<std::unordered_set<std::string>> seen_keys;  // per section, upper-cased

  void Parse(const std::string& text) {
    std::unordered_map<std::string, size_t> by_name;  // upper-cased name -> section
    std::string numbered;
    size_t pos = 0;
    while (pos < text.size()) {
      size_t eol = text.find('\n', pos);
      size_t end = eol == std::string::npos ? text.size() : eol + 1;
      std::string_view line(text.data() + pos, end - pos);
      if (pos == 0 && line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);
      std::string_view t = Trim(line, kWhiteSpace);
      size_t close = t.find(']');
      if (!t.empty() && t[0] == '[' && close != std::string_view::npos) {
        std::string name(t.substr(1, close - 1));
        auto [it, added] = by_name.emplace(AsciiUpper(name), ini->sections_.size());
        if (added) {
          ini->sections_.push_back({name, {}});
          seen_keys.emplace_back();
        }
        numbered += "[" + std::to_string(header_section.size()) + "]\n";
        header_section.push_back(it->second);
      } else {
        numbered.append(line);
        if (eol == std::string::npos) numbered += '\n';
      }
      pos = end;
    }

    static std::mutex mu;  // inih's options are process-wide
    std::lock_guard<std::mutex> lock(mu);
    ini_allow_multiline = false;
    ini_allow_inline_comments = false;
    ini_allow_bom = true;
    ini_allow_no_value = false;
    ini_stop_on_first_error = false;
    ini_use_stack = false;
    ini_allow_realloc = true;
    ini_initial_alloc = 256;
    ini_max_line = static_cast<int>(std::max<size_t>(256, numbered.size() + 3));
    // Lines it cannot read are skipped, as Windows does; only memory is fatal.
    if (ini_parse_string(numbered.c_str(), &IniParser::OnEntry, this) == -2) throw std::bad_alloc();
  }

  static int OnEntry(void* user, const char* section, const char* name, const char* value) {
    auto* self = static_cast<IniParser*>(user);
    // Lines before the first header belong to no key that can be asked for.
    if (section[0] == '\0' || value == nullptr) return 1;
    size_t header = std::strtoul(section, nullptr, 10);
    if (header >= self->header_section.size()) return 1;
    size_t s = self->header_section[header];
    // As on Windows, the first of two equal keys is the one that counts.
    if (!self->seen_keys[s].insert(AsciiUpper(name)).second) return 1;
    self->ini->sections_[s].entries.emplace_back(name, value);
    return 1;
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
  IniParser parser{&ini, {}, {}};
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
  // inih splits a line at its first "=" or ":" and trims blanks around both parts.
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
  size_t slash = path_.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    std::string dir = path_.substr(0, slash);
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

IniFile LoadSettings() { return IniFile::Load(ConfigDir() + "/settings.ini"); }

std::string TablePassword(std::string* warning) {
  if (warning != nullptr) warning->clear();
  std::string path = ConfigDir() + "/settings.ini";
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
  return LoadSettings().Get(section_, name);
}

void RegistryKey::WriteString(const std::string& name, const std::string& value) {
  IniFile settings = LoadSettings();
  settings.Set(section_, name, value);
  settings.Save();
  std::lock_guard<std::mutex> lock(created_keys_mu);
  CreatedKeys().erase(CreatedKeyName(settings, section_));
}

}  // namespace vexo::platform
