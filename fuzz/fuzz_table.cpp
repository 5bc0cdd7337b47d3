// libFuzzer target: a .DB image through the parser that Open uses, header,
// block chain and every field of every record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/format/db_file.h"
#include "engine/format/status.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    vexo::engine::ParseTableImage(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const vexo::engine::EngineError&) {
    // Bad input is expected to be refused this way; anything else escapes.
  }
  return 0;
}
