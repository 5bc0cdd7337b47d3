// The temporary directory every test stands on: made fresh, and removed
// with its contents without reaching outside it.
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>

namespace vexo::test_support {
namespace {

namespace fs = std::filesystem;

// The stream is a temporary, so the file is written and closed before Touch returns.
void Touch(const std::string& path) { std::ofstream(path) << "x"; }

TEST(TempDirTest, EachIsANewEmptyDirectoryKnownByItsRealPath) {
  TempDir a, b;
  EXPECT_NE(a.path(), b.path());
  for (const TempDir* dir : {&a, &b}) {
    EXPECT_TRUE(fs::is_directory(dir->path()));
    EXPECT_TRUE(fs::is_empty(dir->path()));
    // canonical resolves every link, so a path() spelled through a linked temporary directory
    // would differ. FollowsTmpdir compares parent paths as text and needs this.
    EXPECT_EQ(fs::canonical(dir->path()).string(), dir->path());
  }
  EXPECT_EQ(a / "x.DB", a.path() + "/x.DB");
}

TEST(TempDirTest, GoesWithEverythingInItEvenWhereAccessWasTakenAway) {
  // Declared outside the block because the directory goes when dir is destroyed, and its name is
  // needed after that.
  std::string path;
  {
    TempDir dir;
    path = dir.path();
    fs::create_directories(dir / "a/b");
    Touch(dir / "a/b/data.DB");
    Touch(dir / "a/locked.DB");
    // Modes are taken away from the inside out: once "a" has mode 0, an ordinary user can no
    // longer reach "a/b".
    chmod((dir / "a/locked.DB").c_str(), 0);
    chmod((dir / "a/b").c_str(), 0500);
    chmod((dir / "a").c_str(), 0);
  }
  // symlink_status does not follow links, so even a dangling link left at path would count as
  // existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
}

TEST(TempDirTest, LinksGoButWhatTheyPointAtStays) {
  TempDir outside;
  fs::create_directory(outside / "kept");
  Touch(outside / "kept/table.DB");
  chmod((outside / "kept").c_str(), 0750);
  {
    TempDir dir;
    fs::create_directory_symlink(outside / "kept", dir / "to-dir");
    fs::create_symlink(outside / "kept/table.DB", dir / "to-file");
  }
  EXPECT_TRUE(fs::exists(outside / "kept/table.DB"));
  // Removal that changed modes through the link would show here.
  EXPECT_EQ(fs::status(outside / "kept").permissions(), static_cast<fs::perms>(0750));
}

TEST(TempDirTest, FollowsTmpdir) {
  TempDir base;
  const char* old = getenv("TMPDIR");
  // Copied before setenv, which may invalidate getenv's pointer; nullopt keeps unset apart from
  // empty.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  setenv("TMPDIR", base.path().c_str(), 1);
  {
    TempDir dir;
    EXPECT_EQ(fs::path(dir.path()).parent_path().string(), base.path());
  }
  if (saved) setenv("TMPDIR", saved->c_str(), 1);
  else unsetenv("TMPDIR");
  EXPECT_TRUE(fs::is_empty(base.path()));
}

}  // namespace
}  // namespace vexo::test_support
