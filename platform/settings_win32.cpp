// Settings on Windows: the registry, or settings.ini in VEXO_CONFIG_DIR when
// that is set (tests and scripted runs).
#include <errno.h>

#include <cstdlib>
#include <vector>

#include "platform/env.h"
#include "platform/error.h"
#include "platform/settings.h"
#include "platform/settings_store.h"
#include "platform/win32.h"

namespace vexo::platform {

namespace {

std::string GetEnv(const wchar_t* name) {
  const DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return "";
  std::wstring buf(size, L'\0');
  const DWORD got = GetEnvironmentVariableW(name, buf.data(), size);
  if (got == 0 || got >= size) return "";
  buf.resize(got);
  return win32::Narrow(buf);
}

std::string KnownDir(const wchar_t* var) {
  std::string dir = GetEnv(var);
  if (dir.empty()) dir = GetEnv(L"USERPROFILE");
  if (dir.empty()) dir = ".";
  return JoinHostPath(JoinHostPath(dir, "Vexo"), "Indexer");
}

// Our own settings, one subkey per section.
constexpr wchar_t kOwnKey[] = L"Software\\Vexo\\Indexer";

HKEY Root(bool local_machine) { return local_machine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER; }

}  // namespace

std::string ConfigDir() {
  std::string dir = GetEnv(L"VEXO_CONFIG_DIR");
  if (!dir.empty()) return dir;
  return KnownDir(L"APPDATA");
}

std::string DataDir() { return KnownDir(L"LOCALAPPDATA"); }

namespace store {

bool UsesSystemRegistry() { return GetEnv(L"VEXO_CONFIG_DIR").empty(); }

bool LoadSystemSettings(IniFile* ini) {
  if (!UsesSystemRegistry()) return false;
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> sections;
  HKEY own;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kOwnKey, 0, KEY_READ, &own) == ERROR_SUCCESS) {
    for (DWORD k = 0;; ++k) {
      wchar_t name[256];
      DWORD name_size = 256;
      if (RegEnumKeyExW(own, k, name, &name_size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
      HKEY section;
      if (RegOpenKeyExW(own, name, 0, KEY_READ, &section) != ERROR_SUCCESS) continue;
      std::vector<std::pair<std::string, std::string>> entries;
      for (DWORD v = 0;; ++v) {
        wchar_t value_name[256];
        DWORD value_name_size = 256;
        DWORD type = 0;
        BYTE data[4096];
        DWORD data_size = sizeof data - sizeof(wchar_t);
        if (RegEnumValueW(section, v, value_name, &value_name_size, nullptr, &type, data, &data_size) !=
            ERROR_SUCCESS) {
          break;
        }
        if (type != REG_SZ && type != REG_EXPAND_SZ) continue;
        std::wstring text(reinterpret_cast<const wchar_t*>(data), data_size / sizeof(wchar_t));
        while (!text.empty() && text.back() == L'\0') text.pop_back();
        entries.emplace_back(win32::Narrow(value_name, value_name_size), win32::Narrow(text));
      }
      RegCloseKey(section);
      sections.emplace_back(win32::Narrow(name, name_size), std::move(entries));
    }
    RegCloseKey(own);
  }
  ini->Fill("HKCU\\Software\\Vexo\\Indexer", sections);
  return true;
}

bool OpenSystemKey(bool local_machine, const std::string& path, bool create) {
  HKEY key;
  const std::wstring w = win32::Widen(path);
  LSTATUS rc = create ? RegCreateKeyExW(Root(local_machine), w.c_str(), 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr,
                                        &key, nullptr)
                      : RegOpenKeyExW(Root(local_machine), w.c_str(), 0, KEY_READ, &key);
  if (rc != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

std::optional<std::string> ReadSystemString(bool local_machine, const std::string& path, const std::string& name) {
  const std::wstring wp = win32::Widen(path), wn = win32::Widen(name);
  DWORD size = 0;
  if (RegGetValueW(Root(local_machine), wp.c_str(), wn.c_str(), RRF_RT_REG_SZ, nullptr, nullptr, &size) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
  size = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
  if (RegGetValueW(Root(local_machine), wp.c_str(), wn.c_str(), RRF_RT_REG_SZ, nullptr, buf.data(), &size) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  buf.resize(size / sizeof(wchar_t));
  while (!buf.empty() && buf.back() == L'\0') buf.pop_back();
  return win32::Narrow(buf);
}

void WriteSystemString(bool local_machine, const std::string& path, const std::string& name,
                       const std::string& value) {
  const std::wstring wp = win32::Widen(path), wn = win32::Widen(name), wv = win32::Widen(value);
  const LSTATUS rc = RegSetKeyValueW(Root(local_machine), wp.c_str(), wn.c_str(), REG_SZ, wv.c_str(),
                                     static_cast<DWORD>((wv.size() + 1) * sizeof(wchar_t)));
  if (rc != ERROR_SUCCESS) {
    throw IoError((local_machine ? "HKLM\\" : "HKCU\\") + path, win32::ErrnoOf(static_cast<DWORD>(rc)),
                  "cannot write the registry value " + name);
  }
}

}  // namespace store

}  // namespace vexo::platform
