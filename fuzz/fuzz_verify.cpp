// libFuzzer target: a table and its primary index on disk, checked and
// searched as `vexo-table verify` and the lookups do. The input is the .DB,
// then, after the marker "VEXOFUZZ", the .PX.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "engine/format/status.h"
#include "engine/index/index.h"
#include "tests/support/engine_options.h"

namespace {

const std::string& Dir() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/vexo-fuzz-verify-XXXXXX";
    const char* made = mkdtemp(tmpl);
    if (made == nullptr) std::abort();
    return std::string(made);
  }();
  return dir;
}

void Write(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t mark = input.find("VEXOFUZZ");
  const std::string db = Dir() + "/T.DB", px = Dir() + "/T.PX";
  Write(db, input.substr(0, mark));
  if (mark == std::string_view::npos) {
    unlink(px.c_str());
  } else {
    Write(px, input.substr(mark + 8));
  }
  (void)vexo::engine::VerifyTableFiles(db, vexo::engine::testing::RealOptions());
  try {
    (void)vexo::engine::ReadIndexDefs(db, vexo::engine::testing::RealEnv());
    (void)vexo::engine::FindByPrimaryKey(db, {vexo::engine::Value::Int(2)}, vexo::engine::testing::RealEnv());
  } catch (const vexo::engine::EngineError&) {
    // Bad input is expected to be refused this way; anything else escapes.
  }
  return 0;
}
