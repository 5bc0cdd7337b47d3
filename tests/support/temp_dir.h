// A fresh temporary directory per test, removed with everything in it.
#pragma once

#include <limits.h>
#include <stdlib.h>

#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

// Not vexo::testing: tests inside namespace vexo name GoogleTest's
// ::testing unqualified.
namespace vexo::test_support {

// A new directory under $TMPDIR (or /tmp), known by its real path so that
// tests can compare it with paths the system resolved; removed at the end
// even where a test took access away.
class TempDir {
 public:
  TempDir() {
#ifdef _WIN32
    // No mkdtemp: a random name, made only where none is.
    std::random_device random;
    for (;;) {
      const std::filesystem::path p =
          std::filesystem::temp_directory_path() / ("vexo-test-" + std::to_string(random()) + std::to_string(random()));
      std::error_code ec;
      if (std::filesystem::create_directory(p, ec)) {
        path_ = std::filesystem::canonical(p).string();
        return;
      }
      if (ec) throw std::runtime_error("cannot make a temporary directory in " + p.parent_path().string());
    }
#else
    std::string tmpl = (std::filesystem::temp_directory_path() / "vexo-test-XXXXXX").string();
    const char* made = mkdtemp(tmpl.data());
    if (made == nullptr) throw std::runtime_error("cannot make a temporary directory from " + tmpl);
    char real[PATH_MAX];
    path_ = realpath(made, real) ? real : made;
#endif
  }
  ~TempDir() { RemoveTree(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
#ifdef _WIN32
  std::string operator/(const std::string& name) const { return path_ + "\\" + name; }
#else
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
#endif

 private:
  // Links are removed, never followed, so nothing outside the tree changes.
  static void RemoveTree(const std::filesystem::path& p) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(p, ec))) {
      fs::permissions(p, fs::perms::owner_all, fs::perm_options::add, ec);
      std::vector<fs::path> children;
      for (fs::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) children.push_back(it->path());
      for (const auto& child : children) RemoveTree(child);
    }
    fs::remove(p, ec);
  }

  std::string path_;
};

}  // namespace vexo::test_support
