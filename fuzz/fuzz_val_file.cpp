// libFuzzer target: a validity-check file (.VAL) through the reader; what
// it accepts must be written back as the very same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/format/status.h"
#include "engine/format/val_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  vexo::engine::val::ValFile model;
  try {
    model = vexo::engine::val::ParseValFile(bytes, "fuzz.VAL");
  } catch (const vexo::engine::EngineError&) {
    // Bad input is expected to be refused this way; anything else escapes.
    return 0;
  }
  // The model keeps everything it was read from, so the writer gives the
  // input back; a difference is a fault of the reader or the writer.
  if (vexo::engine::val::BuildValFile(model, "fuzz.VAL") != bytes) std::abort();
  return 0;
}
