#include "platform/env.h"
#include "platform/commit.h"

#include <errno.h>
#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/buffered_file.h"
#include "platform/error.h"
#include "platform/system.h"
#include "test_util.h"
#include "tests/support/forwarding_env.h"

namespace vexo::platform {
namespace {

using testing::ModeOf;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

enum class Fault { None, Create, Append, Sync, Close, Rename };

// The real file system, failing at one chosen step like a full disk would.
class FaultyEnv : public EnvWrapper {
 public:
  explicit FaultyEnv(Fault fault) : fault_(fault) {}

  std::unique_ptr<WritableFile> Create(const std::string& path, FileMode mode) override {
    Maybe(Fault::Create, path);
    return std::make_unique<File>(this, EnvWrapper::Create(path, mode));
  }
  std::unique_ptr<WritableFile> OpenForAppend(const std::string& path) override {
    return std::make_unique<File>(this, EnvWrapper::OpenForAppend(path));
  }
  void Rename(const std::string& from, const std::string& to) override {
    Maybe(Fault::Rename, from);
    EnvWrapper::Rename(from, to);
  }

 private:
  class File : public testing::ForwardingFile {
   public:
    File(FaultyEnv* env, std::unique_ptr<WritableFile> base) : ForwardingFile(std::move(base)), env_(env) {}
    void Append(std::string_view data) override {
      ForwardingFile::Append(data.substr(0, data.size() / 2));  // half gets written first
      env_->Maybe(Fault::Append, path());
      ForwardingFile::Append(data.substr(data.size() / 2));
    }
    void Sync() override {
      env_->Maybe(Fault::Sync, path());
      ForwardingFile::Sync();
    }
    void Close() override {
      env_->Maybe(Fault::Close, path());
      ForwardingFile::Close();
    }

   private:
    FaultyEnv* env_;
  };

  void Maybe(Fault at, const std::string& path) {
    if (fault_ == at) throw IoError(path, ENOSPC);
  }

  Fault fault_;
};

// The names in a directory, sorted.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : Env::Default()->ListDirectory(dir)) out.push_back(e.name);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(AtomicWriteTest, ReplacesTheFile) {
  TempDir tmp;
  std::string path = tmp / "Stock.DB";
  WriteFile(path, "old contents that are longer than the new ones");
  chmod(path.c_str(), 0640);
  AtomicWriteFile(Env::Default(), path, "new");
  EXPECT_EQ(ReadFile(path), "new");
  EXPECT_EQ(ModeOf(path), 0640u);  // a rewrite keeps the file's permissions
  EXPECT_EQ(Names(tmp.path()), std::vector<std::string>{"Stock.DB"});

  std::string secret = tmp / "secret.ini";
  AtomicWriteFile(Env::Default(), secret, "x", /*private_file=*/true);
  EXPECT_EQ(ModeOf(secret), 0600u);
  AtomicWriteFile(Env::Default(), secret, "y", /*private_file=*/true);
  EXPECT_EQ(ModeOf(secret), 0600u);
  EXPECT_EQ(ReadFile(secret), "y");
}

// New files are made only where no file or link stands: a link planted at
// the name is never written through.
TEST(EnvTest, CreateNeverWritesThroughWhatIsThere) {
  TempDir tmp;
  const std::string victim = tmp / "victim.txt";
  WriteFile(victim, "precious");
  ASSERT_EQ(symlink(victim.c_str(), (tmp / "planted").c_str()), 0);
  WriteFile(tmp / "taken", "old");
  for (const char* name : {"planted", "taken"}) {
    try {
      Env::Default()->Create(tmp / name);
      ADD_FAILURE() << name << " was opened";
    } catch (const IoError& e) {
      EXPECT_EQ(e.errnum(), EEXIST) << name;
    }
  }
  EXPECT_EQ(ReadFile(victim), "precious");
  EXPECT_EQ(ReadFile(tmp / "taken"), "old");
}

// What a name holds, links followed or not; a name whose directory is
// missing or is a file is missing too.
TEST(EnvTest, InfoTellsEachKindAndTheSizeOfFiles) {
  TempDir tmp;
  WriteFile(tmp / "Stock.DB", "12345");
  ASSERT_EQ(chmod((tmp / "Stock.DB").c_str(), 0640), 0);
  ASSERT_EQ(mkdir((tmp / "Old").c_str(), 0700), 0);
  ASSERT_EQ(symlink("Stock.DB", (tmp / "Link.DB").c_str()), 0);
  ASSERT_EQ(symlink("Gone.DB", (tmp / "Dangling.DB").c_str()), 0);
  ASSERT_EQ(mkfifo((tmp / "Pipe").c_str(), 0600), 0);
  struct Case {
    const char* name;
    bool follow;
    EntryKind kind;
    uint64_t size;
  } cases[] = {
      {"Stock.DB", false, EntryKind::kFile, 5},      {"Old", false, EntryKind::kDirectory, 0},
      {"Link.DB", false, EntryKind::kLink, 0},       {"Link.DB", true, EntryKind::kFile, 5},
      {"Dangling.DB", true, EntryKind::kMissing, 0}, {"Dangling.DB", false, EntryKind::kLink, 0},
      {"Pipe", true, EntryKind::kOther, 0},          {"Missing.DB", false, EntryKind::kMissing, 0},
      {"Stock.DB/x", false, EntryKind::kMissing, 0}, {"No/x", true, EntryKind::kMissing, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.follow ? ", links followed" : ""));
    const FileInfo info = Env::Default()->Info(tmp / c.name, c.follow);
    EXPECT_EQ(info.kind, c.kind);
    EXPECT_EQ(info.size, c.size);
  }
  const FileInfo stock = Env::Default()->Info(tmp / "Stock.DB", false);
  EXPECT_EQ(stock.permissions, 0640u);
  // Two names of one file are one file; the open file says the same.
  const FileInfo link = Env::Default()->Info(tmp / "Link.DB", true);
  EXPECT_EQ(link.file_id, stock.file_id);
  EXPECT_EQ(link.file_system, stock.file_system);
  EXPECT_EQ(Env::Default()->OpenForRead(tmp / "Link.DB")->Info().file_id, stock.file_id);
}

// Removal through a directory held open stays in that directory, even when
// its name is swapped for a link to another one meanwhile.
TEST(EnvTest, ADirectoryHeldOpenRemovesOnlyWhatIsInIt) {
  TempDir tmp;
  ASSERT_EQ(mkdir((tmp / "work").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((tmp / "elsewhere").c_str(), 0700), 0);
  WriteFile(tmp / "work/Stock.PX", "old index");
  WriteFile(tmp / "elsewhere/Stock.PX", "someone else's");
  std::unique_ptr<Directory> dir = Env::Default()->OpenDirectory(tmp / "work");
  ASSERT_EQ(rename((tmp / "work").c_str(), (tmp / "moved").c_str()), 0);
  ASSERT_EQ(symlink("elsewhere", (tmp / "work").c_str()), 0);
  EXPECT_EQ(dir->Names(), std::vector<std::string>{"Stock.PX"});
  dir->RemoveFile("Stock.PX");
  EXPECT_EQ(ReadFile(tmp / "elsewhere/Stock.PX"), "someone else's");
  EXPECT_FALSE(Env::Default()->Exists(tmp / "moved/Stock.PX"));
  // A link is never entered as a directory.
  std::unique_ptr<Directory> top = Env::Default()->OpenDirectory(tmp.path());
  try {
    top->OpenChild("work");
    ADD_FAILURE() << "the link was entered";
  } catch (const IoError& e) {
    EXPECT_TRUE(e.errnum() == ELOOP || e.errnum() == ENOTDIR) << e.what();
  }
}

TEST(EnvTest, NormalHostPathGoesByTheSpellingAlone) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a/./b/../c/", "/a/c"}, {"/", "/"},     {"//a//b", "/a/b"},   {"/..", "/"},  {"/a/../..", "/"},
      {"a/../../b", "../b"},    {"", "."},      {"./", "."},          {"a/b/..", "a"}, {"/a/b", "/a/b"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(NormalHostPath(in), out) << in;
}

// Reading takes regular files only, and no more than they held at the open.
TEST(EnvTest, ReadsOnlyRegularFiles) {
  TempDir tmp;
  ASSERT_EQ(symlink("/dev/zero", (tmp / "Zero.DB").c_str()), 0);
  ASSERT_EQ(mkfifo((tmp / "Pipe.DB").c_str(), 0600), 0);
  for (const char* name : {"Zero.DB", "Pipe.DB", "."}) {
    try {
      ReadFileToString(Env::Default(), tmp / name);
      ADD_FAILURE() << name << " was read";
    } catch (const IoError& e) {
      EXPECT_EQ(e.errnum(), EINVAL) << name;
      EXPECT_NE(std::string(e.what()).find("not a regular file"), std::string::npos) << e.what();
    }
  }
}

TEST(AtomicWriteTest, FailureLeavesTheOldFile) {
  for (Fault fault : {Fault::Create, Fault::Append, Fault::Sync, Fault::Close, Fault::Rename}) {
    SCOPED_TRACE(static_cast<int>(fault));
    TempDir tmp;
    std::string path = tmp / "Stock.DB";
    WriteFile(path, "old");
    FaultyEnv env(fault);
    std::string big(200 * 1024, 'n');  // more than one write buffer
    try {
      AtomicWriteFile(&env, path, big);
      ADD_FAILURE() << "no error";
    } catch (const IoError& e) {
      EXPECT_EQ(e.errnum(), ENOSPC);
      EXPECT_NE(std::string(e.what()).find(tmp.path()), std::string::npos) << e.what();
    }
    EXPECT_EQ(ReadFile(path), "old");
    EXPECT_EQ(Names(tmp.path()), std::vector<std::string>{"Stock.DB"});
  }
}

TEST(AtomicWriteTest, UnwritableDirectoryLeavesTheOldFile) {
  if (geteuid() == 0) GTEST_SKIP() << "root may write any directory";
  TempDir tmp;
  std::string dir = tmp / "ro";
  mkdir(dir.c_str(), 0700);
  std::string path = dir + "/Stock.DB";
  WriteFile(path, "old");
  chmod(dir.c_str(), 0500);
  try {
    AtomicWriteFile(Env::Default(), path, "new");
    ADD_FAILURE() << "no error";
  } catch (const IoError& e) {
    EXPECT_EQ(e.path().rfind(path + ".", 0), 0u) << e.path();
    EXPECT_EQ(e.errnum(), EACCES);
  }
  chmod(dir.c_str(), 0700);
  EXPECT_EQ(ReadFile(path), "old");
}

TEST(EnvTest, WritesAndReadsAcrossBufferBoundaries) {
  TempDir tmp;
  std::string path = tmp / "data.bin";
  std::string expected;
  {
    std::unique_ptr<WritableFile> f = Env::Default()->Create(path);
    // Small pieces, then pieces larger than the write buffer, interleaved.
    for (int i = 0; i < 300; i++) {
      std::string piece(i % 7 == 0 ? 70000 + i : i, static_cast<char>('a' + i % 26));
      f->Append(piece);
      expected += piece;
    }
    f->Close();
  }
  EXPECT_EQ(ReadFileToString(Env::Default(), path), expected);

  std::unique_ptr<RandomAccessFile> r = Env::Default()->OpenForRead(path);
  EXPECT_EQ(r->Size(), expected.size());
  char buf[10];
  EXPECT_EQ(r->Read(expected.size() - 4, sizeof(buf), buf), 4u);  // short at the end
  EXPECT_EQ(std::string(buf, 4), expected.substr(expected.size() - 4));

  {
    std::unique_ptr<WritableFile> f = Env::Default()->OpenForAppend(path);
    f->Append("tail");
    f->Close();
  }
  EXPECT_EQ(ReadFileToString(Env::Default(), path), expected + "tail");
}

// A file whose system writes go into memory, one of them failing as a full
// disk would: what the writes behind a large file do is seen in full.
class MemoryFile : public BufferedWritableFile {
 public:
  // `fail_at`: which write fails, counted among those made on this thread
  // (`behind` false) or among those made on another.
  MemoryFile(int fail_at, bool behind) : BufferedWritableFile("mem.bin"), fail_at_(fail_at), behind_(behind) {}
  ~MemoryFile() override { StopWriting(); }

  void Sync() override { Flush(); }

  std::string written() {
    std::lock_guard<std::mutex> lock(mu_);
    return written_;
  }
  int written_behind() {
    std::lock_guard<std::mutex> lock(mu_);
    return counts_[1];
  }

 private:
  bool IsOpen() const override { return open_; }
  void CloseSystemFile(bool) override { open_ = false; }
  void WriteAll(std::string_view data) override {
    std::lock_guard<std::mutex> lock(mu_);
    const bool behind = std::this_thread::get_id() != owner_;
    if (counts_[behind]++ == fail_at_ && behind == behind_) throw IoError(path_, ENOSPC);
    written_.append(data);
  }

  const int fail_at_;
  const bool behind_;
  const std::thread::id owner_ = std::this_thread::get_id();
  bool open_ = true;
  std::mutex mu_;
  int counts_[2] = {0, 0};
  std::string written_;
};

// Past a few megabytes a file is written from a thread of its own: the
// bytes arrive whole and in order; a write that failed there is thrown by
// the file's next step, Close at the latest, and nothing after it is
// written; a file dropped unclosed stops its writing thread.
TEST(EnvTest, WritesBehindALargeFileArriveInOrderAndTheirFailureIsThrown) {
  std::string data;
  for (size_t i = 0; data.size() < (size_t{20} << 20); ++i) {
    const size_t n = i % 5 == 0 ? (size_t{1} << 20) + i : i % 3 == 0 ? 70000 + i : i % 300;
    data += std::string(n, static_cast<char>('a' + i % 26));
  }
  const struct {
    const char* what;
    int fail_at;  // -1: none
    bool behind;
    bool close;
  } cases[] = {{"no failure", -1, false, true},
               {"a write before the writing thread fails", 1, false, true},
               {"the first write behind fails", 0, true, true},
               {"a late write behind fails", 9, true, true},
               {"dropped unclosed", -1, false, false}};
  for (const auto& c : cases) {
    MemoryFile f(c.fail_at, c.behind);
    bool thrown = false;
    try {
      for (size_t at = 0, i = 0; at < data.size(); ++i) {
        const size_t n = std::min(data.size() - at, i % 4 == 0 ? size_t{3} << 20 : 1 + i * 977 % 200000);
        f.Append(std::string_view(data).substr(at, n));
        at += n;
      }
      if (c.close) f.Close();
    } catch (const IoError& e) {
      thrown = true;
      EXPECT_EQ(e.path(), "mem.bin") << c.what;
      EXPECT_EQ(e.errnum(), ENOSPC) << c.what;
    }
    const std::string got = f.written();
    EXPECT_EQ(thrown, c.fail_at >= 0) << c.what;
    if (c.fail_at < 0 && c.close) {
      EXPECT_EQ(got.size(), data.size()) << c.what;
      EXPECT_TRUE(got == data) << c.what;
      EXPECT_GT(f.written_behind(), 10) << c.what;
    } else {
      EXPECT_LT(got.size(), data.size()) << c.what;
      EXPECT_TRUE(data.compare(0, got.size(), got) == 0) << c.what << ": what was written is the start";
    }
  }
  // A real file too: written behind, synced, read back as it was written.
  TempDir tmp;
  const std::string path = tmp / "big.bin";
  std::unique_ptr<WritableFile> out = Env::Default()->Create(path);
  for (size_t at = 0; at < data.size(); at += 100000) out->Append(std::string_view(data).substr(at, 100000));
  out->Sync();
  out->Close();
  EXPECT_TRUE(ReadFileToString(Env::Default(), path) == data);
  EXPECT_GE(ProcessorCount(), 1u);
}

// A large new file goes to the disk past the system's cache in aligned
// blocks, its start and end through the cache: whatever mix of appends,
// copies from another file, flushes and syncs made it, it reads back as
// written, and a copy from a file shorter than asked names that file.
TEST(EnvTest, ALargeFileReadsBackAsWrittenHoweverItsBytesCame) {
  TempDir tmp;
  std::string source_bytes(size_t{9} << 20, '\0');
  uint32_t x = 12345;
  for (char& c : source_bytes) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 23);
  const std::string source_path = tmp / "source.bin";
  WriteFile(source_path, source_bytes);
  std::unique_ptr<RandomAccessFile> source = Env::Default()->OpenForRead(source_path);

  // Steps: 'a' appends n bytes, 'c' copies n bytes of the source from `from`,
  // 'f' flushes, 's' syncs.
  struct Step {
    char what;
    size_t n = 0;
    uint64_t from = 0;
  };
  const size_t mib = size_t{1} << 20;
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"one copy from the start", {{'c', 9 * mib, 0}}},
      {"a copy behind an odd head, from an odd place", {{'a', 1001}, {'c', 7 * mib + 3, 4095}}},
      {"appends of odd sizes", {{'a', 3 * mib + 17}, {'a', 5}, {'a', 2 * mib - 1}, {'a', 70001}, {'a', 3 * mib}}},
      {"exactly to the size it starts at", {{'a', 4 * mib}, {'a', 4096}}},
      {"flushed and synced half-way, then more",
       {{'a', 5 * mib + 11}, {'f'}, {'a', 123}, {'s'}, {'c', 2 * mib + 7, 99}, {'a', 3 * mib + 1}, {'f'}, {'a', 1}}},
      {"copies and appends in turn", {{'c', 4 * mib + 1, 1}, {'a', 4095}, {'c', 4097, 8 * mib}, {'a', mib}}},
  };
  int made = 0;
  for (const auto& c : cases) {
    const std::string path = tmp / ("out" + std::to_string(made++) + ".bin");
    std::string expected;
    std::unique_ptr<WritableFile> out = Env::Default()->Create(path);
    size_t seed = 0;
    for (const Step& step : c.steps) {
      if (step.what == 'a') {
        std::string piece(step.n, '\0');
        for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>((i * 7 + seed) % 251);
        seed += 3;
        // In pieces of every size, as a table's blocks come.
        for (size_t at = 0; at < piece.size();) {
          const size_t n = std::min(piece.size() - at, 1 + (at * 31 + seed) % 300000);
          out->Append(std::string_view(piece).substr(at, n));
          at += n;
        }
        expected += piece;
      } else if (step.what == 'c') {
        out->AppendFrom(*source, step.from, step.n);
        expected += source_bytes.substr(step.from, step.n);
      } else if (step.what == 'f') {
        out->Flush();
      } else {
        out->Sync();
      }
    }
    out->Sync();
    out->Close();
    const std::string got = ReadFileToString(Env::Default(), path);
    EXPECT_EQ(got.size(), expected.size()) << c.name;
    EXPECT_TRUE(got == expected) << c.name;
  }

  std::unique_ptr<WritableFile> out = Env::Default()->Create(tmp / "short.bin");
  out->Append(std::string(77, 'x'));
  try {
    out->AppendFrom(*source, 4 * mib + 5, 6 * mib);
    ADD_FAILURE() << "a copy past the end of its source";
  } catch (const IoError& e) {
    EXPECT_EQ(e.path(), source_path);
  }
}

TEST(EnvTest, ErrorsNameThePathAndCause) {
  TempDir tmp;
  Env* env = Env::Default();
  std::string missing = tmp / "missing.db";
  try {
    env->OpenForRead(missing);
    FAIL() << "no error";
  } catch (const IoError& e) {
    EXPECT_EQ(e.path(), missing);
    EXPECT_EQ(std::string(e.what()), missing + ": " + strerror(ENOENT));
  }
  EXPECT_THROW(env->Remove(missing), IoError);
  EXPECT_THROW(env->Rename(missing, tmp / "x"), IoError);
  EXPECT_THROW(env->Create(tmp / "no/such/dir/f"), IoError);

  env->CreateDirs(tmp / "a/b/c");
  EXPECT_TRUE(env->Exists(tmp / "a/b/c"));
  env->CreateDirs(tmp / "a/b/c");  // already there
  WriteFile(tmp / "file", "");
  EXPECT_THROW(env->CreateDirs(tmp / "file/sub"), IoError);
}

}  // namespace
}  // namespace vexo::platform
