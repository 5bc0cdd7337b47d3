#include "platform/env.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/buffered_file.h"
#include "platform/error.h"
#include "platform/posix_file.h"

namespace vexo::platform {

namespace {

// The one loop over a directory's entries: `each(name, d_type)` for every
// name but "." and "..". Closes `d`; a failed read throws naming `path`.
template <typename Each>
void ForEachEntry(DIR* d, const std::string& path, Each each) {
  int err = 0;
  try {
    for (;;) {
      errno = 0;
      struct dirent* e = ::readdir(d);
      if (e == nullptr) break;
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      each(std::string(name), e->d_type);
    }
    err = errno;
  } catch (...) {
    ::closedir(d);
    throw;
  }
  ::closedir(d);
  if (err != 0) throw IoError(path, err);
}

EntryKind KindOfMode(mode_t mode) {
  if (S_ISLNK(mode)) return EntryKind::kLink;
  if (S_ISREG(mode)) return EntryKind::kFile;
  if (S_ISDIR(mode)) return EntryKind::kDirectory;
  return EntryKind::kOther;
}

FileInfo InfoOfStat(const struct stat& st) {
  FileInfo info;
  info.kind = KindOfMode(st.st_mode);
  info.size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
  info.permissions = static_cast<uint32_t>(st.st_mode & 07777);
  info.file_system = static_cast<uint64_t>(st.st_dev);
  info.file_id = static_cast<uint64_t>(st.st_ino);
  return info;
}

std::string JoinName(const std::string& dir, const std::string& name) {
  return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

class PosixDirectory : public Directory {
 public:
  PosixDirectory(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixDirectory() override { ::close(fd_); }

  const std::string& path() const override { return path_; }

  std::vector<std::string> Names() override {
    // A descriptor of its own: reading moves it, and ours stays for the
    // calls relative to it.
    const int fd = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw IoError(path_, errno);
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
      const int err = errno;
      ::close(fd);
      throw IoError(path_, err);
    }
    std::vector<std::string> names;
    ForEachEntry(d, path_, [&names](std::string name, unsigned char) { names.push_back(std::move(name)); });
    return names;
  }

  FileInfo Info(const std::string& name) override {
    struct stat st;
    if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return FileInfo{};
      throw IoError(JoinName(path_, name), errno);
    }
    return InfoOfStat(st);
  }

  std::unique_ptr<Directory> OpenChild(const std::string& name) override {
    const std::string path = JoinName(path_, name);
    const int fd = ::openat(fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw IoError(path, errno);
    return std::make_unique<PosixDirectory>(fd, path);
  }

  void RemoveFile(const std::string& name) override {
    if (::unlinkat(fd_, name.c_str(), 0) != 0) throw IoError(JoinName(path_, name), errno);
  }

  void RemoveDirectory(const std::string& name) override {
    if (::unlinkat(fd_, name.c_str(), AT_REMOVEDIR) != 0) throw IoError(JoinName(path_, name), errno);
  }

 private:
  int fd_;
  std::string path_;
};

class PosixLockedAppendFile : public LockedAppendFile {
 public:
  PosixLockedAppendFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixLockedAppendFile() override { ::close(fd_); }

  const std::string& path() const override { return path_; }

  uint64_t Size() override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) throw IoError(path_, errno);
    return static_cast<uint64_t>(st.st_size);
  }

  size_t Write(std::string_view data) override {
    for (;;) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) throw IoError(path_, errno);
    }
  }

  void Sync() override {
    if (::fsync(fd_) != 0) throw IoError(path_, errno);
  }

  void Truncate(uint64_t size) override {
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) throw IoError(path_, errno);
  }

 private:
  int fd_;
  std::string path_;
};


class PosixRandomAccessFile : public RandomAccessFile {
 public:
  PosixRandomAccessFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixRandomAccessFile() override { ::close(fd_); }

  size_t Read(uint64_t offset, size_t n, char* buf) override {
    size_t done = 0;
    while (done < n) {
      ssize_t r = ::pread(fd_, buf + done, n - done, static_cast<off_t>(offset + done));
      if (r < 0) {
        if (errno == EINTR) continue;
        throw IoError(path_, errno);
      }
      if (r == 0) break;  // end of file
      done += static_cast<size_t>(r);
    }
    return done;
  }

  uint64_t Size() override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) throw IoError(path_, errno);
    return static_cast<uint64_t>(st.st_size);
  }

  FileInfo Info() override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) throw IoError(path_, errno);
    return InfoOfStat(st);
  }

  const std::string& path() const override { return path_; }
  int fd() const { return fd_; }

 private:
  int fd_;
  std::string path_;
};

// A new file's bytes go to the disk past the system's cache once the file
// has grown large: a table or a backup written once is not read back soon,
// and each page the cache takes for it must first be found and cleared,
// which costs more than the write itself. Small files, the ends of files
// and file systems that refuse it go through the cache as ever.
class PosixWritableFile : public BufferedWritableFile {
 public:
  PosixWritableFile(int fd, std::string path, bool fresh)
      : BufferedWritableFile(std::move(path)), fd_(fd), uncached_allowed_(fresh && UncachedWritesWanted()) {}
  ~PosixWritableFile() override {
    StopWriting();
    if (fd_ >= 0) ::close(fd_);  // an unclosed file is abandoned, errors and all
    std::free(stage_);
  }

  void AppendFrom(RandomAccessFile& source, uint64_t offset, uint64_t length) override {
    CheckOpen();
    auto* posix_source = dynamic_cast<PosixRandomAccessFile*>(&source);
    if (posix_source == nullptr) return WritableFile::AppendFrom(source, offset, length);
    HandOverAll();
    if (uncached_allowed_ && written_ + staged_ + length >= kUncachedFrom) {
      return StageFrom(*posix_source, offset, length);
    }
    FlushSystemFile();
    // The kernel moves the bytes (or shares them, where the file system
    // can) without a pass through this process.
    while (length > 0) {
      loff_t in_offset = static_cast<loff_t>(offset);
      const size_t want = static_cast<size_t>(std::min<uint64_t>(length, kKernelCopyChunk));
      const ssize_t n = ::copy_file_range(posix_source->fd(), &in_offset, fd_, nullptr, want, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        // Not between these files or on this system: the bytes go the usual way.
        if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP || errno == EBADF ||
            errno == EPERM || errno == ETXTBSY) {
          return WritableFile::AppendFrom(source, offset, length);
        }
        throw IoError(path_, errno);
      }
      if (n == 0) throw IoError(source.path(), EIO, "it became shorter while it was copied");
      written_ += static_cast<uint64_t>(n);
      offset += static_cast<uint64_t>(n);
      length -= static_cast<uint64_t>(n);
    }
  }

  void KeepCached() override { uncached_allowed_ = false; }

  void StartSync() override {
    if (fd_ >= 0) (void)::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
  }

  void Sync() override {
    CheckOpen();
    Flush();
    if (::fsync(fd_) != 0) throw IoError(path_, errno);
  }

 private:
  // Bounds one kernel copy call, so that a signal or a stop waits little.
  static constexpr uint64_t kKernelCopyChunk = 64 * 1024 * 1024;
  // Files from this size on are written past the cache, in writes of
  // kStageSize from a buffer aligned (as are the file offsets) to kAlign,
  // which every disk's sectors divide.
  static constexpr uint64_t kUncachedFrom = 4 * 1024 * 1024;
  static constexpr size_t kAlign = 4096;
  static constexpr size_t kStageSize = 1024 * 1024;
  // A copy's writes: larger, one on its way while the next is read.
  static constexpr size_t kCopyChunk = 4 * 1024 * 1024;

  // VEXO_CACHED_WRITES=1 keeps every write in the cache (to compare).
  static bool UncachedWritesWanted() {
    static const bool wanted = [] {
      const char* v = std::getenv("VEXO_CACHED_WRITES");
      return v == nullptr || *v == '\0' || std::strcmp(v, "0") == 0;
    }();
    return wanted;
  }

  bool IsOpen() const override { return fd_ >= 0; }

  void CloseSystemFile(bool report) override {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && report) throw IoError(path_, errno);
  }

  void WriteAll(std::string_view data) override {
    if (staged_ == 0 && !BeginUncached(&data, data.size())) return WriteCached(data);
    while (!data.empty()) {
      const size_t take = std::min(data.size(), kStageSize - staged_);
      std::memcpy(stage_ + staged_, data.data(), take);
      staged_ += take;
      data.remove_prefix(take);
      if (staged_ == kStageSize) WriteStage();
    }
  }

  // The copy of a file past the cache: its bytes are read straight into
  // one of two aligned buffers while the other is written.
  void StageFrom(PosixRandomAccessFile& source, uint64_t offset, uint64_t length) {
    // To the next aligned offset through the cache, then past it.
    if (staged_ == 0) {
      char lead[kAlign];
      const size_t want = static_cast<size_t>(std::min<uint64_t>(length, (kAlign - written_ % kAlign) % kAlign));
      if (want > 0) {
        const size_t n = source.Read(offset, want, lead);
        if (n == 0) throw IoError(source.path(), EIO, "it became shorter while it was copied");
        WriteCached(std::string_view(lead, n));
        offset += n;
        length -= n;
      }
      std::string_view none;
      if (length == 0) return;
      if (!BeginUncached(&none, length)) return WritableFile::AppendFrom(source, offset, length);
    }
    struct Aligned {
      void operator()(char* p) const { std::free(p); }
    };
    std::unique_ptr<char, Aligned> buffers[2];
    for (auto& b : buffers) {
      void* p = nullptr;
      if (::posix_memalign(&p, kAlign, kCopyChunk) != 0) throw IoError(path_, ENOMEM, "no room to copy into");
      b.reset(static_cast<char*>(p));
    }
    char* fill = buffers[0].get();
    char* other = buffers[1].get();
    std::memcpy(fill, stage_, staged_);
    size_t filled = staged_;
    staged_ = 0;
    // The write of the last full buffer, on a thread of its own.
    std::thread writing;
    std::exception_ptr fault;
    auto wait = [&] {
      if (writing.joinable()) writing.join();
      if (fault) std::rethrow_exception(std::exchange(fault, nullptr));
    };
    try {
      while (length > 0) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(length, kCopyChunk - filled));
        const size_t n = source.Read(offset, want, fill + filled);
        if (n == 0) throw IoError(source.path(), EIO, "it became shorter while it was copied");
        filled += n;
        offset += n;
        length -= n;
        if (filled < kCopyChunk) continue;
        wait();
        std::swap(fill, other);
        filled = 0;
        try {
          writing = std::thread([this, other, &fault] {
            try {
              WriteBlocks(other, kCopyChunk);
            } catch (...) {
              fault = std::current_exception();
            }
          });
        } catch (const std::system_error&) {
          WriteBlocks(other, kCopyChunk);  // no thread to be had: written here
        }
      }
      wait();
    } catch (...) {
      if (writing.joinable()) writing.join();
      throw;
    }
    // Whole blocks now, what is left of one staged for the end.
    const size_t whole = filled - filled % kAlign;
    WriteBlocks(fill, whole);
    std::memcpy(stage_, fill + whole, filled - whole);
    staged_ = filled - whole;
  }

  // Whether the bytes from here on go past the cache: only in a new file
  // about to hold kUncachedFrom with the `coming` bytes, once the first of
  // `data`, written through the cache and taken off it, have brought the
  // file to an aligned offset.
  bool BeginUncached(std::string_view* data, uint64_t coming) {
    if (!uncached_allowed_ || written_ + coming < kUncachedFrom) return false;
    const size_t lead = static_cast<size_t>((kAlign - written_ % kAlign) % kAlign);
    if (lead >= data->size() && lead != 0) return false;
    if (stage_ == nullptr) {
      void* p = nullptr;
      if (::posix_memalign(&p, kAlign, kStageSize) != 0) {
        uncached_allowed_ = false;
        return false;
      }
      stage_ = static_cast<char*>(p);
    }
    if (lead) {
      WriteCached(data->substr(0, lead));
      data->remove_prefix(lead);
    }
    if (!SetUncached(true)) {
      uncached_allowed_ = false;
      return false;
    }
    return true;
  }

  bool SetUncached(bool on) {
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0) return false;
    const int wanted = on ? (flags | O_DIRECT) : (flags & ~O_DIRECT);
    return wanted == flags || ::fcntl(fd_, F_SETFL, wanted) == 0;
  }

  // Writes the whole aligned blocks staged past the cache; what is left of
  // a block (only at the end) stays staged.
  void WriteStage() {
    const size_t whole = staged_ - staged_ % kAlign;
    WriteBlocks(stage_, whole);
    std::memmove(stage_, stage_ + whole, staged_ - whole);
    staged_ -= whole;
  }

  // Writes the `n` bytes at `p` (whole blocks, aligned) past the cache, or
  // through it once past it was refused.
  void WriteBlocks(const char* p, size_t n) {
    size_t done = 0;
    while (done < n && uncached_allowed_) {
      const ssize_t r = ::write(fd_, p + done, n - done);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && errno != EINVAL) throw IoError(path_, errno);
      if (r > 0) done += static_cast<size_t>(r), written_ += static_cast<uint64_t>(r);
      if (r <= 0 || static_cast<size_t>(r) % kAlign != 0) {
        // Refused past the cache (or cut short): the rest goes through it.
        uncached_allowed_ = false;
        if (!SetUncached(false)) throw IoError(path_, errno, "cannot be written through the cache");
      }
    }
    WriteCached(std::string_view(p + done, n - done));
  }

  // The end of the file goes through the cache, as the disk takes only
  // whole blocks past it.
  void FlushSystemFile() override {
    if (staged_ == 0) return;
    WriteStage();
    if (staged_ == 0) return;
    if (!SetUncached(false)) throw IoError(path_, errno, "cannot be written through the cache");
    const std::string_view rest(stage_, staged_);
    staged_ = 0;
    WriteCached(rest);
  }

  void WriteCached(std::string_view data) {
    while (!data.empty()) {
      ssize_t r = ::write(fd_, data.data(), data.size());
      if (r < 0) {
        if (errno == EINTR) continue;
        throw IoError(path_, errno);
      }
      data.remove_prefix(static_cast<size_t>(r));
      written_ += static_cast<uint64_t>(r);
    }
  }

  int fd_;
  bool uncached_allowed_;
  uint64_t written_ = 0;  // bytes in the file
  char* stage_ = nullptr;  // bytes bound for written_ on, past the cache
  size_t staged_ = 0;
};

// An open-file-description lock on a descriptor of its own; closing the
// last descriptor of the open file description drops the lock.
class PosixFileLock : public FileLock {
 public:
  PosixFileLock(int fd, std::string path, Mode mode) : FileLock(std::move(path), mode), fd_(fd) {}
  ~PosixFileLock() override { ::close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Takes the lock on a descriptor just opened, or closes it: nullptr when
// another holder conflicts.
std::unique_ptr<PosixFileLock> LockOpened(int fd, const std::string& path, FileLock::Mode mode) {
  try {
    if (!posix::TryLockWholeFile(fd, mode == FileLock::Mode::Exclusive ? F_WRLCK : F_RDLCK, path)) {
      ::close(fd);
      return nullptr;
    }
  } catch (...) {
    ::close(fd);
    throw;
  }
  return std::make_unique<PosixFileLock>(fd, path, mode);
}

// Whether `path` still names the file open at `fd`.
bool StillNamed(int fd, const std::string& path) {
  struct stat held, named;
  if (::fstat(fd, &held) != 0 || ::stat(path.c_str(), &named) != 0) return false;
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

class PosixEnv : public Env {
 public:
  std::unique_ptr<RandomAccessFile> OpenForRead(const std::string& path) override {
    return std::make_unique<PosixRandomAccessFile>(posix::OpenRegularFile(path, O_RDONLY), path);
  }

  std::unique_ptr<RandomAccessFile> OpenForReadNoFollow(const std::string& path) override {
    return std::make_unique<PosixRandomAccessFile>(posix::OpenRegularFile(path, O_RDONLY | O_NOFOLLOW), path);
  }

  std::unique_ptr<WritableFile> Create(const std::string& path, FileMode mode) override {
    // Only a new file: never through a file or link already there. It is
    // made no more open than asked, the umask taking more away.
    const mode_t bits = static_cast<mode_t>(mode.permissions & 0666);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, bits);
    if (fd < 0) throw IoError(path, errno);
    // Exact bits: what the umask took goes back (and a directory's default
    // ACL, which the umask does not bound, is brought down to them).
    if (mode.exact && ::fchmod(fd, bits) != 0) {
      int err = errno;
      ::close(fd);
      ::unlink(path.c_str());
      throw IoError(path, err);
    }
    return std::make_unique<PosixWritableFile>(fd, path, /*fresh=*/true);
  }

  std::unique_ptr<WritableFile> OpenForAppend(const std::string& path) override {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) throw IoError(path, errno);
    return std::make_unique<PosixWritableFile>(fd, path, /*fresh=*/false);
  }

  void Rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) {
      int err = errno;
      throw IoError(from, err, "cannot rename to " + to + ": " + std::strerror(err));
    }
  }

  void Remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) throw IoError(path, errno);
  }

  bool Exists(const std::string& path) override {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
  }

  void CreateDirs(const std::string& path) override {
    if (path.empty()) return;
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return;
      throw IoError(path, ENOTDIR);
    }
    std::string parent = HostDirOf(path);
    if (parent != path && parent != "." && parent != "/") CreateDirs(parent);
    if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) throw IoError(path, errno);
  }

  void SyncDir(const std::string& dir) override {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw IoError(dir, errno);
    int rc = ::fsync(fd);
    int err = errno;
    ::close(fd);
    if (rc != 0) throw IoError(dir, err);
  }

  void CopyPermissions(const std::string& from, const std::string& to) override {
    struct stat st;
    if (::stat(from.c_str(), &st) == 0) (void)::chmod(to.c_str(), st.st_mode & 07777);
  }

  bool Link(const std::string& existing, const std::string& link_path) override {
    return ::link(existing.c_str(), link_path.c_str()) == 0;
  }

  std::vector<DirectoryEntry> ListDirectory(const std::string& dir) override;
  uint64_t FreeBytes(const std::string& path) override;
  uint64_t FileSystemOf(const std::string& path) override;
  void CreateDirLike(const std::string& path, const std::string& like) override;
  std::unique_ptr<FileLock> LockFile(const std::string& path, FileLock::Mode mode) override;
  std::unique_ptr<FileLock> LockOwnFile(const std::string& path, FileLock::Mode mode) override;
  FileInfo Info(const std::string& path, bool follow_links) override;
  void SetPermissions(const std::string& path, uint32_t permissions) override;
  std::string CurrentDirectory() override;
  std::string CanonicalPath(const std::string& path) override;
  std::unique_ptr<Directory> OpenDirectory(const std::string& path) override;
  std::unique_ptr<LockedAppendFile> TryOpenLockedAppend(const std::string& path, FileMode mode) override;
  // Such files carry no open locks here.
  bool HeldOpenElsewhere(const std::string&) override { return false; }
};

}  // namespace

Env* NewSystemEnv() { return new PosixEnv; }

uint64_t PosixEnv::FreeBytes(const std::string& path) {
  struct statvfs st;
  if (::statvfs(path.c_str(), &st) != 0) throw IoError(path, errno);
  return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

std::vector<DirectoryEntry> PosixEnv::ListDirectory(const std::string& dir) {
  std::vector<DirectoryEntry> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return out;
    throw IoError(dir, errno);
  }
  ForEachEntry(d, dir, [&out, &dir](std::string name, unsigned char type) {
    DirectoryEntry entry;
    // The directory says what most entries are; only links and file systems
    // that do not say cost a look at the file (a stat of every entry made
    // each table's companion search as slow as the directory is large).
    if (type == DT_REG) {
      entry.regular = true;
    } else if (type == DT_LNK || type == DT_UNKNOWN) {
      struct stat st;
      entry.regular = ::stat(JoinName(dir, name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
    }
    entry.name = std::move(name);
    out.push_back(std::move(entry));
  });
  return out;
}

FileInfo PosixEnv::Info(const std::string& path, bool follow_links) {
  struct stat st;
  const int rc = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc == 0) return InfoOfStat(st);
  if (errno == ENOENT || errno == ENOTDIR) return FileInfo{};
  throw IoError(path, errno);
}

void PosixEnv::SetPermissions(const std::string& path, uint32_t permissions) {
  if (::chmod(path.c_str(), static_cast<mode_t>(permissions & 07777)) != 0) throw IoError(path, errno);
}

std::string PosixEnv::CurrentDirectory() {
  std::vector<char> buf(4096);
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) throw IoError(".", errno);
    buf.resize(buf.size() * 2);
  }
  return buf.data();
}

std::string PosixEnv::CanonicalPath(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return "";
  std::string out = resolved;
  ::free(resolved);
  return out;
}

std::unique_ptr<Directory> PosixEnv::OpenDirectory(const std::string& path) {
  const int fd = ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw IoError(path, errno);
  return std::make_unique<PosixDirectory>(fd, path);
}

std::unique_ptr<LockedAppendFile> PosixEnv::TryOpenLockedAppend(const std::string& path, FileMode mode) {
  // O_NOFOLLOW with O_CREAT: a symbolic link planted at the name, dangling
  // or not, fails here, before anything is made where it points;
  // O_NONBLOCK: a FIFO there cannot hang the caller.
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                static_cast<mode_t>(mode.permissions & 0666));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int err = errno;
    // What the name holds, rather than what the call made of it.
    if (err == ELOOP) throw IoError(path, err, "a symbolic link: not followed");
    if (err == EISDIR) throw IoError(path, err, "a directory, not a file");
    if (err == ENXIO) throw IoError(path, err, "not a regular file (a pipe, socket or device)");
    if (err == EACCES || err == EPERM || err == EROFS) {
      throw IoError(path, err, std::string("this program may not write it (") + std::strerror(err) + ")");
    }
    throw IoError(path, err);
  }
  const struct stat st = posix::KeepIfRegular(fd, path, "not a regular file (a pipe, socket or device)");
  // A second name of a file that has another elsewhere would have the
  // text written into that other file.
  if (st.st_nlink != 1) {
    ::close(fd);
    throw IoError(path, ELOOP, "a hard link to a file named elsewhere too: not written through");
  }
  try {
    if (!posix::TryLockWholeFile(fd, F_WRLCK, path)) {
      ::close(fd);
      return nullptr;
    }
  } catch (...) {
    ::close(fd);
    throw;
  }
  return std::make_unique<PosixLockedAppendFile>(fd, path);
}

uint64_t PosixEnv::FileSystemOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) throw IoError(path, errno);
  return static_cast<uint64_t>(st.st_dev);
}

void PosixEnv::CreateDirLike(const std::string& path, const std::string& like) {
  struct stat st;
  if (::stat(like.c_str(), &st) != 0) throw IoError(like, errno);
  // mkdir never follows a link at the last component: a planted one is EEXIST.
  if (::mkdir(path.c_str(), (st.st_mode & 0077) | 0700) != 0) throw IoError(path, errno);
}

std::unique_ptr<FileLock> PosixEnv::LockFile(const std::string& path, FileLock::Mode mode) {
  // A holder that rewrites the file renames a new one over it: a lock taken
  // on the old file after that would keep nobody out, so it is taken again
  // on the file the name holds now. A name replaced at every try is busy.
  constexpr int kTries = 16;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    // A write lock needs a descriptor open for writing: a file we may not
    // write (read-only file or file system) cannot be locked exclusively,
    // and is never quietly locked shared instead.
    // O_NONBLOCK: opening a FIFO must not wait for a writer either.
    const bool exclusive = mode == FileLock::Mode::Exclusive;
    const int fd = ::open(path.c_str(), (exclusive ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      const int err = errno;
      if (exclusive && (err == EACCES || err == EROFS || err == EPERM)) {
        throw IoError(path, err, "read-only: it cannot be locked for changes");
      }
      throw IoError(path, err);
    }
    std::unique_ptr<PosixFileLock> lock = LockOpened(fd, path, mode);
    if (!lock || StillNamed(lock->fd(), path)) return lock;
  }
  return nullptr;
}

std::unique_ptr<FileLock> PosixEnv::LockOwnFile(const std::string& path, FileLock::Mode mode) {
  // O_NOFOLLOW with O_CREAT: a link planted under the name, dangling or not,
  // fails here, before anything is made where it points.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP) throw IoError(path, ELOOP, "a symbolic link: not followed");
    throw IoError(path, err);
  }
  // A device or FIFO is no lock file, and a second name would lock someone
  // else's file.
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
    ::close(fd);
    throw IoError(path, ELOOP, "not a regular file of its own (another name or kind of file): not used");
  }
  return LockOpened(fd, path, mode);
}

}  // namespace vexo::platform
