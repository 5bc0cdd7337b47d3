// libFuzzer target: a .MB file read through the blob reader. The input's
// first 64 bytes give eight blob pointers of 8 bytes each (offset, 4 bytes;
// slot, 1; length, 3; little-endian); the rest is the file.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "engine/format/memo_file.h"
#include "engine/format/status.h"

namespace {

class MemoryFile : public vexo::platform::RandomAccessFile {
 public:
  explicit MemoryFile(std::string bytes) : bytes_(std::move(bytes)) {}
  size_t Read(uint64_t offset, size_t n, char* buf) override {
    if (offset >= bytes_.size()) return 0;
    const size_t got = std::min<size_t>(n, bytes_.size() - offset);
    std::memcpy(buf, bytes_.data() + offset, got);
    return got;
  }
  uint64_t Size() override { return bytes_.size(); }
  vexo::platform::FileInfo Info() override {
    vexo::platform::FileInfo info;
    info.kind = vexo::platform::EntryKind::kFile;
    info.size = bytes_.size();
    return info;
  }
  const std::string& path() const override { return path_; }

 private:
  std::string bytes_;
  std::string path_ = "fuzz.MB";
};

uint32_t Get32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 64) return 0;
  for (uint32_t key : {0u, 0x12345678u}) {
    try {
      vexo::engine::BlobReader reader(
          std::make_unique<MemoryFile>(std::string(reinterpret_cast<const char*>(data) + 64, size - 64)), "fuzz.MB",
          key);
      for (int i = 0; i < 8; ++i) {
        const uint8_t* p = data + 8 * i;
        vexo::engine::BlobRef ref;
        ref.block_offset = Get32(p);
        ref.index = p[4];
        ref.length = p[5] | (p[6] << 8) | (static_cast<uint32_t>(p[7]) << 16);
        try {
          (void)reader.Read(ref, "fuzz");
        } catch (const vexo::engine::EngineError&) {
        }
      }
    } catch (const vexo::engine::EngineError&) {
      // Bad input is expected to be refused this way; anything else escapes.
    }
  }
  return 0;
}
