#include "platform/env.h"
#include "platform/commit.h"

#include <errno.h>
#include <algorithm>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/error.h"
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
class FaultyEnv : public testing::ForwardingEnv {
 public:
  explicit FaultyEnv(Fault fault) : fault_(fault) {}

  std::unique_ptr<WritableFile> Create(const std::string& path, bool private_file) override {
    Maybe(Fault::Create, path);
    return std::make_unique<File>(this, ForwardingEnv::Create(path, private_file));
  }
  std::unique_ptr<WritableFile> OpenForAppend(const std::string& path) override {
    return std::make_unique<File>(this, ForwardingEnv::OpenForAppend(path));
  }
  void Rename(const std::string& from, const std::string& to) override {
    Maybe(Fault::Rename, from);
    ForwardingEnv::Rename(from, to);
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
