// Helpers shared by the engine tests: temporary directories, whole-file
// reads and writes, sample tables.
#pragma once

#include <stdlib.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <map>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace vexo::engine::testing {

inline const std::string kSamples = VEXO_SAMPLES_DIR;

// The temporary directory every test uses, under the name these tests know.
using test_support::TempDir;

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

// Copies a sample table ("db/CUSTOMER.DB") and the files that share its
// stem into `dir`; returns the copy's path.
// Every file of `dir` and its bytes, by name.
inline std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  // A directory stands by its name alone: its bytes are not a file's.
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out[e.path().filename().string()] = e.is_directory() ? std::string("<directory>") : ReadFile(e.path().string());
  }
  return out;
}

inline std::string CopySample(const std::string& relative, const std::string& dir) {
  const std::filesystem::path src = std::filesystem::path(kSamples) / relative;
  const std::string stem = src.stem().string();
  for (const auto& e : std::filesystem::directory_iterator(src.parent_path())) {
    if (e.path().stem().string() == stem) {
      std::filesystem::copy_file(e.path(), std::filesystem::path(dir) / e.path().filename(),
                                 std::filesystem::copy_options::overwrite_existing);
    }
  }
  return (std::filesystem::path(dir) / src.filename()).string();
}

// Every .DB file of the samples, as paths relative to the samples directory.
inline std::vector<std::string> SampleTables() {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(kSamples)) {
    std::string ext = e.path().extension().string();
    for (char& c : ext) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    if (ext == ".DB") out.push_back(std::filesystem::relative(e.path(), kSamples).generic_string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace vexo::engine::testing
