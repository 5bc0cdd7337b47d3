// libFuzzer target: an index file (.PX, .Ynn/.YGn, or a .Xnn/.XGn header)
// through the parsers that lookup and verification use.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/format/index_file.h"
#include "engine/format/status.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    (void)vexo::engine::px::ParseIndexFile(bytes, "fuzz.PX");
  } catch (const vexo::engine::EngineError&) {
    // Bad input is expected to be refused this way; anything else escapes.
  }
  try {
    (void)vexo::engine::px::ParseSecondaryHeader(bytes, "fuzz.X02");
  } catch (const vexo::engine::EngineError&) {
  }
  return 0;
}
