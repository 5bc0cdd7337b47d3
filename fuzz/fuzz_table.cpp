// libFuzzer target: a .DB image through the parser that Open uses, header,
// block chain and every field of every record; and its chain walked as a
// table too large to hold walks it (block heads only, then each block read
// again on its own), which must give the same records or the same refusal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "engine/format/db_file.h"
#include "engine/format/status.h"

namespace {

using vexo::engine::EngineError;

void ChainReadBothWays(std::string_view bytes) {
  const std::string file = "FUZZ.DB";
  vexo::engine::DbHeader header;
  try {
    header = vexo::engine::ParseDbHeader(bytes, file);
  } catch (const EngineError&) {
    return;
  }
  const vexo::engine::DbFileReader read = [bytes, &file](uint64_t offset, size_t n, char* out) {
    if (offset > bytes.size() || n > bytes.size() - offset) {
      throw EngineError(vexo::engine::Status::Io, file, "a read beyond the end of the file");
    }
    std::memcpy(out, bytes.data() + offset, n);
    return n;
  };
  vexo::engine::DbBlocks whole, heads;
  bool whole_read = true, heads_read = true;
  try {
    whole = vexo::engine::ReadDbBlocks(read, bytes.size(), header, header.key, file);
  } catch (const EngineError&) {
    whole_read = false;
  }
  try {
    heads = vexo::engine::ReadDbBlocks(read, bytes.size(), header, header.key, file,
                                       vexo::engine::ChainCount::Refuse, /*keep_records=*/false);
  } catch (const EngineError&) {
    heads_read = false;
  }
  if (whole_read != heads_read) std::abort();
  if (!whole_read) return;
  if (heads.chain != whole.chain || heads.counts != whole.counts || !heads.records.empty()) std::abort();
  std::string again, block;
  for (size_t k = 0; k < heads.chain.size(); ++k) {
    const char* records = vexo::engine::ReadChainBlock(read, bytes.size(), header, header.key, heads.chain[k],
                                                       heads.counts[k], file, &block);
    again.append(records, size_t{heads.counts[k]} * header.info.record_size);
  }
  if (again != whole.records) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    vexo::engine::ParseTableImage(bytes);
  } catch (const vexo::engine::EngineError&) {
    // Bad input is expected to be refused this way; anything else escapes.
  }
  ChainReadBothWays(bytes);
  return 0;
}
