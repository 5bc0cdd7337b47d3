// The file system through the Win32 API (wide-character calls).
//
// Locks are opens with a share mode (file_lock.h): an exclusive lock keeps
// every other open out, this process's own included, and Windows neither
// replaces nor deletes a file that is open. So every handle this process
// opens on a file is kept in one table by the file's full path:
//  - a read of a file this process holds exclusively goes through a
//    duplicate of the lock's handle;
//  - taking an exclusive lock closes this process's own reads of the file
//    first (they open again, through the lock, when next read);
//  - a rename or removal closes every handle of ours on the names it
//    touches, makes the change, then takes the locks again: a lock on the
//    file renamed follows it to its new name, a lock on a file replaced or
//    removed is gone with the file, and so are reads of it, which then fail
//    rather than read the new file in its place.
#include <errno.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "platform/env.h"
#include "platform/buffered_file.h"
#include "platform/error.h"
#include "platform/file_lock.h"
#include "platform/win32.h"

namespace vexo::platform {

using win32::Handle;
using win32::PathKey;
using win32::ThrowLastError;
using win32::WidePath;

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// One of this process's handles on a file, which a rename or a lock may
// have to close for a while.
class Parkable {
 public:
  virtual ~Parkable() = default;
  // Closes the handle.
  virtual void Park() = 0;
  // Opens it again where it was (`path` its name now), or, with `gone`,
  // leaves it closed for good: the file is no longer there.
  virtual void Unpark(const std::string& path, bool gone) = 0;
};

// What a file is whatever its name: two names of it (hard links) have one.
struct FileId {
  DWORD volume = 0;
  uint64_t index = 0;
  bool valid = false;
  bool operator==(const FileId& o) const { return valid && o.valid && volume == o.volume && index == o.index; }
};

FileId IdOfHandle(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION i;
  FileId id;
  if (h == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(h, &i)) return id;
  id.volume = i.dwVolumeSerialNumber;
  id.index = (static_cast<uint64_t>(i.nFileIndexHigh) << 32) | i.nFileIndexLow;
  id.valid = true;
  return id;
}

// Attribute-only opens take no part in share modes: any file can be asked.
FileId IdOfPath(const std::string& path) {
  HANDLE h = CreateFileW(WidePath(path).c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  const FileId id = IdOfHandle(h);
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  return id;
}

// The held locks' entries, with what they hold.
struct HeldLock {
  HANDLE handle = INVALID_HANDLE_VALUE;
  std::string path;
  FileLock::Mode mode = FileLock::Mode::Shared;
  std::wstring key;
  FileId id;
  bool lost = false;  // the file went, or another program took it meanwhile
};

// A handle of ours closed for a change to the names of its file.
struct ParkedHandle {
  Parkable* open = nullptr;
  HeldLock* lock = nullptr;
  std::string path;  // its own name, which may be another name of the file changed
  std::wstring key;
};

DWORD LockShare(FileLock::Mode mode) {
  return mode == FileLock::Mode::Exclusive ? 0 : FILE_SHARE_READ | FILE_SHARE_WRITE;
}
DWORD LockAccess(FileLock::Mode mode) {
  return mode == FileLock::Mode::Exclusive ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ;
}

// Every handle of ours by its file's path key.
class HandleTable {
 public:
  static HandleTable& Get() {
    static auto* table = new HandleTable;  // never destroyed: used until exit
    return *table;
  }

  std::recursive_mutex& mu() { return mu_; }

  void AddOpen(const std::wstring& key, Parkable* p, FileId id, const std::string& path) {
    opens_.emplace(key, p);
    open_info_[p] = OpenInfo{id, path};
  }
  void RemoveOpen(const std::wstring& key, Parkable* p) {
    open_info_.erase(p);
    for (auto [it, end] = opens_.equal_range(key); it != end; ++it) {
      if (it->second == p) {
        opens_.erase(it);
        return;
      }
    }
  }
  void AddLock(HeldLock* l) { locks_.emplace(l->key, l); }
  void RemoveLock(HeldLock* l) {
    for (auto [it, end] = locks_.equal_range(l->key); it != end; ++it) {
      if (it->second == l) {
        locks_.erase(it);
        return;
      }
    }
  }

  // The exclusive lock of ours on `key`, if any.
  HeldLock* ExclusiveLock(const std::wstring& key) {
    for (auto [it, end] = locks_.equal_range(key); it != end; ++it) {
      if (it->second->mode == FileLock::Mode::Exclusive && !it->second->lost) return it->second;
    }
    return nullptr;
  }

  bool HasOpens(const std::wstring& key) const { return opens_.count(key) != 0; }

  // Closes every read of ours on `key`; the list of them.
  std::vector<Parkable*> ParkOpens(const std::wstring& key) {
    std::vector<Parkable*> parked;
    for (auto [it, end] = opens_.equal_range(key); it != end; ++it) {
      it->second->Park();
      parked.push_back(it->second);
    }
    return parked;
  }
  // Takes a parked lock again at `path`; lost when that fails.
  void Retake(HeldLock* l, const std::string& path) {
    RemoveLock(l);
    l->path = path;
    l->key = PathKey(path);
    AddLock(l);
    l->handle = CreateFileW(WidePath(path).c_str(), LockAccess(l->mode), LockShare(l->mode), nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
    l->lost = l->handle == INVALID_HANDLE_VALUE;
    l->id = IdOfHandle(l->handle);
  }
  void Lose(HeldLock* l) {
    l->lost = true;
    l->handle = INVALID_HANDLE_VALUE;
  }
  void MoveOpen(Parkable* p, const std::wstring& from, const std::wstring& to, const std::string& path) {
    const FileId id = open_info_[p].id;
    RemoveOpen(from, p);
    AddOpen(to, p, id, path);
  }

  // Closes every handle of ours on the file `path` names, under that name or
  // another of the same file; `seen` keeps one entry per handle.
  void ParkFile(const std::string& path, std::set<const void*>* seen, std::vector<ParkedHandle>* parked) {
    const std::wstring key = PathKey(path);
    const FileId id = IdOfPath(path);
    for (auto& [open_key, p] : opens_) {
      if ((open_key != key && !(open_info_[p].id == id)) || !seen->insert(p).second) continue;
      p->Park();
      parked->push_back(ParkedHandle{p, nullptr, open_info_[p].path, open_key});
    }
    for (auto& [lock_key, l] : locks_) {
      if ((lock_key != key && !(l->id == id)) || !seen->insert(l).second) continue;
      if (l->handle != INVALID_HANDLE_VALUE) CloseHandle(l->handle);
      l->handle = INVALID_HANDLE_VALUE;
      parked->push_back(ParkedHandle{nullptr, l, l->path, lock_key});
    }
  }

 private:
  struct OpenInfo {
    FileId id;
    std::string path;
  };
  std::map<Parkable*, OpenInfo> open_info_;
  std::recursive_mutex mu_;
  std::multimap<std::wstring, Parkable*> opens_;
  std::multimap<std::wstring, HeldLock*> locks_;
};

std::string JoinName(const std::string& dir, const std::string& name) { return JoinHostPath(dir, name); }

uint64_t FileIndexOf(const BY_HANDLE_FILE_INFORMATION& i) {
  return (static_cast<uint64_t>(i.nFileIndexHigh) << 32) | i.nFileIndexLow;
}

uint32_t PermissionsOf(DWORD attributes) {
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return 0700;
  return (attributes & FILE_ATTRIBUTE_READONLY) ? 0400 : 0600;
}

EntryKind KindOf(DWORD attributes) {
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return EntryKind::kLink;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return EntryKind::kDirectory;
  if (attributes & FILE_ATTRIBUTE_DEVICE) return EntryKind::kOther;
  return EntryKind::kFile;
}

FileInfo InfoOfHandleData(const BY_HANDLE_FILE_INFORMATION& i, bool link) {
  FileInfo info;
  info.kind = link ? EntryKind::kLink : KindOf(i.dwFileAttributes & ~FILE_ATTRIBUTE_REPARSE_POINT);
  if (info.kind == EntryKind::kFile) info.size = (static_cast<uint64_t>(i.nFileSizeHigh) << 32) | i.nFileSizeLow;
  info.permissions = PermissionsOf(i.dwFileAttributes);
  info.file_system = i.dwVolumeSerialNumber;
  info.file_id = FileIndexOf(i);
  return info;
}

// What `path` is: its attributes alone when that says enough, the open file
// for its id. Attribute-only opens take no part in share modes, so a file
// locked by anyone can still be looked at.
FileInfo InfoOfPath(const std::string& path, bool follow_links) {
  const std::wstring w = WidePath(path);
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(w.c_str(), GetFileExInfoStandard, &data)) {
    const DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND || err == ERROR_INVALID_NAME ||
        err == ERROR_BAD_NETPATH || err == ERROR_BAD_NET_NAME || err == ERROR_INVALID_DRIVE ||
        err == ERROR_DIRECTORY) {
      return FileInfo{};
    }
    ThrowLastError(path, err);
  }
  const bool link = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && !follow_links;
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow_links ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  Handle h(CreateFileW(w.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING, flags, nullptr));
  BY_HANDLE_FILE_INFORMATION i;
  if (h.valid() && GetFileInformationByHandle(h.get(), &i)) return InfoOfHandleData(i, link);
  if (follow_links && (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    const DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return FileInfo{};  // dangling
  }
  // Without an id: the attributes alone.
  FileInfo info;
  info.kind = link ? EntryKind::kLink : KindOf(data.dwFileAttributes & ~FILE_ATTRIBUTE_REPARSE_POINT);
  if (info.kind == EntryKind::kFile) info.size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  info.permissions = PermissionsOf(data.dwFileAttributes);
  return info;
}

// Opens a regular file to read. A file this process holds exclusively is
// read through the lock's handle.
HANDLE OpenReadHandle(const std::string& path, bool no_follow) {
  const std::wstring w = WidePath(path);
  const DWORD flags = FILE_ATTRIBUTE_NORMAL | (no_follow ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  HANDLE h = CreateFileW(w.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    if (err == ERROR_SHARING_VIOLATION) {
      HandleTable& table = HandleTable::Get();
      std::lock_guard<std::recursive_mutex> guard(table.mu());
      HeldLock* held = table.ExclusiveLock(PathKey(path));
      if (held != nullptr && held->handle != INVALID_HANDLE_VALUE &&
          DuplicateHandle(GetCurrentProcess(), held->handle, GetCurrentProcess(), &h, GENERIC_READ, FALSE, 0)) {
        return h;
      }
    }
    if (err == ERROR_ACCESS_DENIED) {
      const DWORD a = GetFileAttributesW(w.c_str());
      if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY)) {
        throw IoError(path, EINVAL, "not a regular file");
      }
    }
    ThrowLastError(path, err);
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    CloseHandle(h);
    throw IoError(path, EINVAL, "not a regular file");
  }
  if (no_follow && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    CloseHandle(h);
    throw IoError(path, ELOOP, "a symbolic link: not followed");
  }
  return h;
}

class Win32RandomAccessFile : public RandomAccessFile, public Parkable {
 public:
  Win32RandomAccessFile(HANDLE h, std::string path, bool no_follow)
      : h_(h), path_(std::move(path)), key_(PathKey(path_)), no_follow_(no_follow) {
    HandleTable& table = HandleTable::Get();
    std::lock_guard<std::recursive_mutex> guard(table.mu());
    table.AddOpen(key_, this, IdOfHandle(h_), path_);
  }
  ~Win32RandomAccessFile() override {
    HandleTable& table = HandleTable::Get();
    std::lock_guard<std::recursive_mutex> guard(table.mu());
    table.RemoveOpen(key_, this);
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }

  size_t Read(uint64_t offset, size_t n, char* buf) override {
    std::lock_guard<std::recursive_mutex> guard(HandleTable::Get().mu());
    HANDLE h = Current();
    size_t done = 0;
    while (done < n) {
      const uint64_t at = offset + done;
      OVERLAPPED o = {};
      o.Offset = static_cast<DWORD>(at);
      o.OffsetHigh = static_cast<DWORD>(at >> 32);
      DWORD got = 0;
      const DWORD want = static_cast<DWORD>(std::min<size_t>(n - done, 1u << 30));
      if (!ReadFile(h, buf + done, want, &got, &o)) {
        const DWORD err = GetLastError();
        if (err == ERROR_HANDLE_EOF) break;
        ThrowLastError(path_, err);
      }
      if (got == 0) break;
      done += got;
    }
    return done;
  }

  uint64_t Size() override {
    std::lock_guard<std::recursive_mutex> guard(HandleTable::Get().mu());
    LARGE_INTEGER size;
    if (!GetFileSizeEx(Current(), &size)) ThrowLastError(path_);
    return static_cast<uint64_t>(size.QuadPart);
  }

  FileInfo Info() override {
    std::lock_guard<std::recursive_mutex> guard(HandleTable::Get().mu());
    BY_HANDLE_FILE_INFORMATION i;
    if (!GetFileInformationByHandle(Current(), &i)) ThrowLastError(path_);
    return InfoOfHandleData(i, false);
  }

  const std::string& path() const override { return path_; }

  void Park() override {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
  }
  void Unpark(const std::string& path, bool gone) override {
    if (gone) {
      gone_ = true;
      return;
    }
    HandleTable& table = HandleTable::Get();
    const std::wstring key = PathKey(path);
    table.MoveOpen(this, key_, key, path);
    key_ = key;
    path_ = path;
  }

 private:
  // The handle, opened again after a park.
  HANDLE Current() {
    if (gone_) throw IoError(path_, EIO, "the file was replaced or removed while it was open");
    if (h_ == INVALID_HANDLE_VALUE) h_ = OpenReadHandle(path_, no_follow_);
    return h_;
  }

  HANDLE h_;
  std::string path_;
  std::wstring key_;
  bool no_follow_;
  bool gone_ = false;
};

class Win32WritableFile : public BufferedWritableFile {
 public:
  Win32WritableFile(HANDLE h, std::string path) : BufferedWritableFile(std::move(path)), h_(h) {}
  ~Win32WritableFile() override {
    StopWriting();
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);  // an unclosed file is abandoned, errors and all
  }

  void Sync() override {
    CheckOpen();
    Flush();
    if (!FlushFileBuffers(h_)) ThrowLastError(path_);
  }

 private:
  bool IsOpen() const override { return h_ != INVALID_HANDLE_VALUE; }

  void CloseSystemFile(bool report) override {
    HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    if (!CloseHandle(h) && report) ThrowLastError(path_);
  }

  void WriteAll(std::string_view data) override {
    while (!data.empty()) {
      DWORD wrote = 0;
      const DWORD want = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
      if (!WriteFile(h_, data.data(), want, &wrote, nullptr)) ThrowLastError(path_);
      if (wrote == 0) throw IoError(path_, ENOSPC);
      data.remove_prefix(wrote);
    }
  }

  HANDLE h_;
};

// Removes a file, as unlink would: a read-only one too.
bool DeleteFileAnyway(const std::wstring& w) {
  if (DeleteFileW(w.c_str())) return true;
  if (GetLastError() != ERROR_ACCESS_DENIED) return false;
  const DWORD a = GetFileAttributesW(w.c_str());
  if (a == INVALID_FILE_ATTRIBUTES || !(a & FILE_ATTRIBUTE_READONLY)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  SetFileAttributesW(w.c_str(), a & ~FILE_ATTRIBUTE_READONLY);
  if (DeleteFileW(w.c_str())) return true;
  const DWORD err = GetLastError();
  SetFileAttributesW(w.c_str(), a);
  SetLastError(err);
  return false;
}

// Runs `change` (a rename or removal touching the names `keys`) with every
// handle of ours on them closed; afterwards the handles on `moved_from`
// follow to `moved_to`, those on `gone` are gone, the others open again.
template <typename Change>
void WithHandlesClosed(const std::vector<std::string>& paths, const std::string& moved_from,
                       const std::string& moved_to, const std::string& gone, Change change) {
  HandleTable& table = HandleTable::Get();
  std::lock_guard<std::recursive_mutex> guard(table.mu());
  std::set<const void*> seen;
  std::vector<ParkedHandle> parked;
  for (const std::string& p : paths) table.ParkFile(p, &seen, &parked);
  const bool done = change();
  const DWORD err = GetLastError();
  const std::wstring from_key = moved_from.empty() ? L"" : PathKey(moved_from);
  const std::wstring gone_key = gone.empty() ? L"" : PathKey(gone);
  bool lost = false;
  // Each handle by its own name: the name moved follows, the name replaced
  // or removed is gone, any other name of the file opens again as it was.
  for (ParkedHandle& h : parked) {
    const bool is_moved = done && !moved_from.empty() && h.key == from_key;
    const bool is_gone = done && !gone.empty() && h.key == gone_key && !is_moved;
    const std::string now = is_moved ? moved_to : h.path;
    if (h.open != nullptr) {
      h.open->Unpark(now, is_gone);
    } else if (is_gone) {
      table.Lose(h.lock);
    } else if (!h.lock->lost) {
      table.Retake(h.lock, now);
      lost = lost || h.lock->lost;
    }
  }
  SetLastError(err);
  if (!done) return;
  if (lost) throw IoError(moved_to.empty() ? gone : moved_to, EWOULDBLOCK, "another program took the file");
}

class Win32Directory : public Directory {
 public:
  explicit Win32Directory(std::string path) : path_(std::move(path)) {}
  const std::string& path() const override { return path_; }

  std::vector<std::string> Names() override {
    std::vector<std::string> names;
    for (DirectoryEntry& e : Env::System()->ListDirectory(path_)) names.push_back(std::move(e.name));
    return names;
  }

  FileInfo Info(const std::string& name) override { return InfoOfPath(JoinName(path_, name), false); }

  std::unique_ptr<Directory> OpenChild(const std::string& name) override {
    const std::string path = JoinName(path_, name);
    const FileInfo info = InfoOfPath(path, false);
    if (info.kind == EntryKind::kMissing) throw IoError(path, ENOENT);
    if (info.kind == EntryKind::kLink) throw IoError(path, ELOOP, "a symbolic link: not followed");
    if (info.kind != EntryKind::kDirectory) throw IoError(path, ENOTDIR);
    return std::make_unique<Win32Directory>(path);
  }

  void RemoveFile(const std::string& name) override {
    const std::string path = JoinName(path_, name);
    const std::wstring w = WidePath(path);
    const DWORD a = GetFileAttributesW(w.c_str());
    // A link to a directory is removed as a directory, the link alone.
    if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT) && (a & FILE_ATTRIBUTE_DIRECTORY)) {
      if (!RemoveDirectoryW(w.c_str())) ThrowLastError(path);
      return;
    }
    Env::System()->Remove(path);
  }

  void RemoveDirectory(const std::string& name) override {
    const std::string path = JoinName(path_, name);
    if (!RemoveDirectoryW(WidePath(path).c_str())) ThrowLastError(path);
  }

 private:
  std::string path_;
};

class Win32LockedAppendFile : public LockedAppendFile {
 public:
  Win32LockedAppendFile(HANDLE h, std::string path) : h_(h), path_(std::move(path)) {}
  ~Win32LockedAppendFile() override { CloseHandle(h_); }
  const std::string& path() const override { return path_; }

  uint64_t Size() override {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(h_, &size)) ThrowLastError(path_);
    return static_cast<uint64_t>(size.QuadPart);
  }

  size_t Write(std::string_view data) override {
    // The only writer: its end is where the text goes.
    LARGE_INTEGER zero = {};
    if (!SetFilePointerEx(h_, zero, nullptr, FILE_END)) ThrowLastError(path_);
    DWORD wrote = 0;
    if (!WriteFile(h_, data.data(), static_cast<DWORD>(data.size()), &wrote, nullptr)) {
      const DWORD err = GetLastError();
      if (err == ERROR_DISK_FULL || err == ERROR_HANDLE_DISK_FULL) {
        if (wrote > 0) return wrote;
      }
      ThrowLastError(path_, err);
    }
    return wrote;
  }

  void Sync() override {
    if (!FlushFileBuffers(h_)) ThrowLastError(path_);
  }

  void Truncate(uint64_t size) override {
    FILE_END_OF_FILE_INFO end;
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    if (!SetFileInformationByHandle(h_, FileEndOfFileInfo, &end, sizeof end)) ThrowLastError(path_);
  }

 private:
  HANDLE h_;
  std::string path_;
};

class Win32Env : public Env {
 public:
  std::unique_ptr<RandomAccessFile> OpenForRead(const std::string& path) override {
    return std::make_unique<Win32RandomAccessFile>(OpenReadHandle(path, false), path, false);
  }

  std::unique_ptr<RandomAccessFile> OpenForReadNoFollow(const std::string& path) override {
    return std::make_unique<Win32RandomAccessFile>(OpenReadHandle(path, true), path, true);
  }

  std::unique_ptr<WritableFile> Create(const std::string& path, FileMode /*mode*/) override {
    // CREATE_NEW: never through a file or link already there. Windows has
    // no permission bits: a new file inherits its directory's permissions.
    HANDLE h = CreateFileW(WidePath(path).c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) ThrowLastError(path);
    return std::make_unique<Win32WritableFile>(h, path);
  }

  std::unique_ptr<WritableFile> OpenForAppend(const std::string& path) override {
    HANDLE h = CreateFileW(WidePath(path).c_str(), FILE_APPEND_DATA, kShareAll, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) ThrowLastError(path);
    return std::make_unique<Win32WritableFile>(h, path);
  }

  void Rename(const std::string& from, const std::string& to) override {
    const std::wstring wf = WidePath(from), wt = WidePath(to);
    bool failed = false;
    DWORD err = 0;
    WithHandlesClosed({from, to}, from, to, to, [&] {
      if (MoveFileExW(wf.c_str(), wt.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
      err = GetLastError();
      failed = true;
      return false;
    });
    if (failed) {
      const int e = win32::ErrnoOf(err);
      throw IoError(from, e, "cannot rename to " + to + ": " +
                                 (e == EWOULDBLOCK ? std::string(win32::kSharingCause) : std::strerror(e)));
    }
  }

  void Remove(const std::string& path) override {
    const std::wstring w = WidePath(path);
    DWORD err = 0;
    bool failed = false;
    WithHandlesClosed({path}, "", "", path, [&] {
      if (DeleteFileAnyway(w)) return true;
      err = GetLastError();
      failed = true;
      return false;
    });
    if (failed) ThrowLastError(path, err);
  }

  bool Exists(const std::string& path) override {
    return GetFileAttributesW(WidePath(path).c_str()) != INVALID_FILE_ATTRIBUTES;
  }

  void CreateDirs(const std::string& path) override {
    if (path.empty() || IsHostRoot(path)) return;
    const DWORD a = GetFileAttributesW(WidePath(path).c_str());
    if (a != INVALID_FILE_ATTRIBUTES) {
      if (a & FILE_ATTRIBUTE_DIRECTORY) return;
      throw IoError(path, ENOTDIR);
    }
    const std::string parent = HostDirOf(path);
    if (parent != path && parent != ".") CreateDirs(parent);
    if (!CreateDirectoryW(WidePath(path).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
      ThrowLastError(path);
    }
  }

  void SyncDir(const std::string& dir) override {
    // A rename with MOVEFILE_WRITE_THROUGH is on the disk when it returns;
    // a directory has nothing more to flush.
    const DWORD a = GetFileAttributesW(WidePath(dir.empty() ? "." : dir).c_str());
    if (a == INVALID_FILE_ATTRIBUTES) ThrowLastError(dir);
    if (!(a & FILE_ATTRIBUTE_DIRECTORY)) throw IoError(dir, ENOTDIR);
  }

  void CopyPermissions(const std::string& from, const std::string& to) override {
    const DWORD a = GetFileAttributesW(WidePath(from).c_str());
    if (a == INVALID_FILE_ATTRIBUTES) return;
    const std::wstring wt = WidePath(to);
    const DWORD b = GetFileAttributesW(wt.c_str());
    if (b == INVALID_FILE_ATTRIBUTES) return;
    SetFileAttributesW(wt.c_str(), (b & ~FILE_ATTRIBUTE_READONLY) | (a & FILE_ATTRIBUTE_READONLY));
  }

  bool Link(const std::string& existing, const std::string& link_path) override {
    return CreateHardLinkW(WidePath(link_path).c_str(), WidePath(existing).c_str(), nullptr) != 0;
  }

  std::vector<DirectoryEntry> ListDirectory(const std::string& dir) override;
  uint64_t FreeBytes(const std::string& path) override;
  uint64_t FileSystemOf(const std::string& path) override;
  void CreateDirLike(const std::string& path, const std::string& like) override;
  std::unique_ptr<FileLock> LockFile(const std::string& path, FileLock::Mode mode) override;
  std::unique_ptr<FileLock> LockOwnFile(const std::string& path, FileLock::Mode mode) override;
  FileInfo Info(const std::string& path, bool follow_links) override { return InfoOfPath(path, follow_links); }
  void SetPermissions(const std::string& path, uint32_t permissions) override;
  std::string CurrentDirectory() override;
  std::string CanonicalPath(const std::string& path) override;
  std::unique_ptr<Directory> OpenDirectory(const std::string& path) override;
  std::unique_ptr<LockedAppendFile> TryOpenLockedAppend(const std::string& path, FileMode mode) override;
  bool HeldOpenElsewhere(const std::string& path) override;
};

}  // namespace

Env* NewSystemEnv() { return new Win32Env; }

uint64_t Win32Env::FreeBytes(const std::string& path) {
  std::string dir = path;
  const DWORD a = GetFileAttributesW(WidePath(path).c_str());
  if (a == INVALID_FILE_ATTRIBUTES) ThrowLastError(path);
  if (!(a & FILE_ATTRIBUTE_DIRECTORY)) dir = HostDirOf(path);
  std::wstring w = WidePath(dir);
  if (!w.empty() && w.back() != L'\\') w += L'\\';
  ULARGE_INTEGER free_to_caller;
  if (!GetDiskFreeSpaceExW(w.c_str(), &free_to_caller, nullptr, nullptr)) ThrowLastError(path);
  return free_to_caller.QuadPart;
}

std::vector<DirectoryEntry> Win32Env::ListDirectory(const std::string& dir) {
  std::vector<DirectoryEntry> out;
  const std::string pattern = JoinName(dir.empty() ? "." : dir, "*");
  WIN32_FIND_DATAW found;
  HANDLE h = FindFirstFileExW(WidePath(pattern).c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr,
                              FIND_FIRST_EX_LARGE_FETCH);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return out;
    if (err == ERROR_DIRECTORY || err == ERROR_INVALID_NAME) {
      const DWORD a = GetFileAttributesW(WidePath(dir).c_str());
      if (a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY)) throw IoError(dir, ENOTDIR);
    }
    ThrowLastError(dir, err);
  }
  do {
    const std::string name = win32::Narrow(found.cFileName, wcslen(found.cFileName));
    if (name == "." || name == "..") continue;
    DirectoryEntry entry;
    const DWORD a = found.dwFileAttributes;
    if (a & FILE_ATTRIBUTE_REPARSE_POINT) {
      // Links followed: what they name counts.
      entry.regular = InfoOfPath(JoinName(dir, name), true).kind == EntryKind::kFile;
    } else {
      entry.regular = !(a & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE));
    }
    entry.name = name;
    out.push_back(std::move(entry));
  } while (FindNextFileW(h, &found));
  const DWORD err = GetLastError();
  FindClose(h);
  if (err != ERROR_NO_MORE_FILES) ThrowLastError(dir, err);
  return out;
}

void Win32Env::SetPermissions(const std::string& path, uint32_t permissions) {
  const std::wstring w = WidePath(path);
  const DWORD a = GetFileAttributesW(w.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) ThrowLastError(path);
  if (a & FILE_ATTRIBUTE_DIRECTORY) return;  // a directory's read-only flag means nothing to Windows
  const DWORD b = (permissions & 0200) ? (a & ~FILE_ATTRIBUTE_READONLY) : (a | FILE_ATTRIBUTE_READONLY);
  if (b != a && !SetFileAttributesW(w.c_str(), b)) ThrowLastError(path);
}

std::string Win32Env::CurrentDirectory() {
  const DWORD size = GetCurrentDirectoryW(0, nullptr);
  std::wstring buf(size, L'\0');
  const DWORD got = GetCurrentDirectoryW(size, buf.data());
  if (got == 0 || got >= size) ThrowLastError(".");
  buf.resize(got);
  return win32::Narrow(buf);
}

std::string Win32Env::CanonicalPath(const std::string& path) {
  Handle h(CreateFileW(WidePath(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return "";
  std::wstring buf(512, L'\0');
  DWORD got = GetFinalPathNameByHandleW(h.get(), buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
  if (got >= buf.size()) {
    buf.resize(got + 1);
    got = GetFinalPathNameByHandleW(h.get(), buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
  }
  if (got == 0 || got >= buf.size()) return "";
  buf.resize(got);
  if (buf.rfind(L"\\\\?\\UNC\\", 0) == 0) {
    buf = L"\\\\" + buf.substr(8);
  } else if (buf.rfind(L"\\\\?\\", 0) == 0) {
    buf = buf.substr(4);
  }
  return win32::Narrow(buf);
}

std::unique_ptr<Directory> Win32Env::OpenDirectory(const std::string& path) {
  const std::string dir = path.empty() ? "." : path;
  const DWORD a = GetFileAttributesW(WidePath(dir).c_str());
  if (a == INVALID_FILE_ATTRIBUTES) ThrowLastError(path);
  if (!(a & FILE_ATTRIBUTE_DIRECTORY)) throw IoError(path, ENOTDIR);
  return std::make_unique<Win32Directory>(path);
}

std::unique_ptr<LockedAppendFile> Win32Env::TryOpenLockedAppend(const std::string& path, FileMode /*mode*/) {
  // Readers may share it; a second writer may not. Never through a link:
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link planted under the name as
  // itself, refused below. Windows has no permission bits for `mode`.
  const std::wstring w = WidePath(path);
  HANDLE h = CreateFileW(w.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    if (err == ERROR_SHARING_VIOLATION) return nullptr;
    // A directory refuses a write open as access denied: said as what it is.
    const DWORD a = GetFileAttributesW(w.c_str());
    if (err == ERROR_ACCESS_DENIED && a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY)) {
      if (a & FILE_ATTRIBUTE_REPARSE_POINT) throw IoError(path, ELOOP, "a symbolic link: not followed");
      throw IoError(path, EISDIR, "a directory, not a file");
    }
    if (err == ERROR_ACCESS_DENIED || err == ERROR_WRITE_PROTECT) {
      const int e = win32::ErrnoOf(err);
      throw IoError(path, e, std::string("this program may not write it (") + std::strerror(e) + ")");
    }
    ThrowLastError(path, err);
  }
  BY_HANDLE_FILE_INFORMATION i;
  const bool known = GetFileType(h) == FILE_TYPE_DISK && GetFileInformationByHandle(h, &i);
  const char* refused = nullptr;
  if (!known) {
    refused = "not a regular file (a pipe or device)";
  } else if (i.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    refused = "a symbolic link: not followed";
  } else if (i.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    refused = "a directory, not a file";
  } else if (i.nNumberOfLinks != 1) {
    // Its text would go into the file of that other name.
    refused = "a hard link to a file named elsewhere too: not written through";
  }
  if (refused != nullptr) {
    CloseHandle(h);
    throw IoError(path, ELOOP, refused);
  }
  return std::make_unique<Win32LockedAppendFile>(h, path);
}

bool Win32Env::HeldOpenElsewhere(const std::string& path) {
  // Data access is what share modes judge; the handle is closed at once.
  HANDLE h = CreateFileW(WidePath(path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    CloseHandle(h);
    return false;
  }
  const DWORD err = GetLastError();
  return err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION;
}

uint64_t Win32Env::FileSystemOf(const std::string& path) {
  Handle h(CreateFileW(WidePath(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  BY_HANDLE_FILE_INFORMATION i;
  if (!h.valid() || !GetFileInformationByHandle(h.get(), &i)) ThrowLastError(path);
  return i.dwVolumeSerialNumber;
}

void Win32Env::CreateDirLike(const std::string& path, const std::string& like) {
  const DWORD a = GetFileAttributesW(WidePath(like).c_str());
  if (a == INVALID_FILE_ATTRIBUTES) ThrowLastError(like);
  // CreateDirectoryW never goes through a name that is taken, a link included.
  if (!CreateDirectoryW(WidePath(path).c_str(), nullptr)) ThrowLastError(path);
}

// Locks: opens with a share mode, kept in the handle table.

namespace {

// A lock held: its entry in the handle table, which a rename may move.
class Win32FileLock : public FileLock {
 public:
  // Registers a lock just opened.
  Win32FileLock(HANDLE h, const std::string& path, Mode mode) : FileLock(path, mode), held_(new HeldLock) {
    held_->handle = h;
    held_->path = path;
    held_->mode = mode;
    held_->key = PathKey(path);
    held_->id = IdOfHandle(h);
    HandleTable::Get().AddLock(held_);
  }
  ~Win32FileLock() override {
    HandleTable& table = HandleTable::Get();
    std::lock_guard<std::recursive_mutex> guard(table.mu());
    table.RemoveLock(held_);
    if (held_->handle != INVALID_HANDLE_VALUE) CloseHandle(held_->handle);
    delete held_;
  }

 private:
  HeldLock* held_;
};

}  // namespace

std::unique_ptr<FileLock> Win32Env::LockFile(const std::string& path, FileLock::Mode mode) {
  const std::wstring w = WidePath(path);
  HandleTable& table = HandleTable::Get();
  std::lock_guard<std::recursive_mutex> guard(table.mu());
  auto open = [&] {
    return CreateFileW(w.c_str(), LockAccess(mode), LockShare(mode), nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
  };
  HANDLE h = open();
  DWORD err = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
  const std::wstring key = PathKey(path);
  if (h == INVALID_HANDLE_VALUE && err == ERROR_SHARING_VIOLATION && table.HasOpens(key) &&
      table.ExclusiveLock(key) == nullptr) {
    // Our own reads of the file keep out a lock that keeps out every open:
    // they are closed, and open again through the lock when next read.
    std::vector<Parkable*> parked = table.ParkOpens(key);
    h = open();
    err = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    for (Parkable* p : parked) p->Unpark(path, false);
  }
  if (h == INVALID_HANDLE_VALUE) {
    if (err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION) return nullptr;
    if (mode == FileLock::Mode::Exclusive && (err == ERROR_ACCESS_DENIED || err == ERROR_WRITE_PROTECT)) {
      const DWORD a = GetFileAttributesW(w.c_str());
      if (a == INVALID_FILE_ATTRIBUTES || !(a & FILE_ATTRIBUTE_DIRECTORY)) {
        throw IoError(path, err == ERROR_WRITE_PROTECT ? EROFS : EACCES, "read-only: it cannot be locked for changes");
      }
    }
    ThrowLastError(path, err);
  }
  if (GetFileType(h) != FILE_TYPE_DISK) {
    CloseHandle(h);
    throw IoError(path, EINVAL, "not a regular file");
  }
  return std::make_unique<Win32FileLock>(h, path, mode);
}

std::unique_ptr<FileLock> Win32Env::LockOwnFile(const std::string& path, FileLock::Mode mode) {
  HandleTable& table = HandleTable::Get();
  std::lock_guard<std::recursive_mutex> guard(table.mu());
  // FILE_FLAG_OPEN_REPARSE_POINT: a link planted under the name is opened
  // as itself and refused below, never followed.
  HANDLE h = CreateFileW(WidePath(path).c_str(), GENERIC_READ | GENERIC_WRITE, LockShare(mode), nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    if (err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION) return nullptr;
    ThrowLastError(path, err);
  }
  BY_HANDLE_FILE_INFORMATION i;
  if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &i) ||
      (i.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    CloseHandle(h);
    throw IoError(path, ELOOP, "a symbolic link: not followed");
  }
  if ((i.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || i.nNumberOfLinks != 1) {
    CloseHandle(h);
    throw IoError(path, ELOOP, "not a regular file of its own (another name or kind of file): not used");
  }
  return std::make_unique<Win32FileLock>(h, path, mode);
}

}  // namespace vexo::platform
