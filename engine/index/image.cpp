#include "engine/index/image.h"

#include <algorithm>
#include <numeric>

#include "engine/files/file_io.h"
#include "engine/format/status.h"

namespace vexo::engine {

namespace {

void FillOffsets(Image* img) {
  img->rs = img->info().record_size;
  size_t off = 0;
  for (const auto& f : img->info().fields) {
    img->offsets.push_back(off);
    off += RecordBytes(f);
  }
}

}  // namespace

Image TableImage(const std::string& path, std::string bytes) {
  Image img;
  img.path = path;
  img.bytes = std::move(bytes);
  img.header = ParseDbHeader(img.bytes, path);
  img.blocks = ReadDbBlocks(img.bytes, img.header, img.header.key, path);
  FillOffsets(&img);
  return img;
}

Image TableImageView(const std::string& path, std::string_view bytes) {
  Image img;
  img.path = path;
  img.header = ParseDbHeader(bytes, path);
  img.blocks = ReadDbBlocks(bytes, img.header, img.header.key, path);
  FillOffsets(&img);
  return img;
}

Image LoadTable(platform::Env* env, const std::string& path) {
  const std::string bytes = ReadWholeFile(env, path);
  return TableImageView(path, bytes);
}

Image LoadSecondary(platform::Env* env, const std::string& path, px::SecondaryHeader* sh) {
  Image img;
  img.path = path;
  img.bytes = ReadWholeFile(env, path);
  *sh = px::ParseSecondaryHeader(img.bytes, path);
  const size_t hs = std::min<size_t>(GetLE16(img.bytes.data() + dbh::kHeaderSize), img.bytes.size());
  img.header = ParseDbHeader(px::AsTableHeader(std::string_view(img.bytes).substr(0, hs)), path);
  img.blocks = ReadDbBlocks(img.bytes, img.header, img.header.key, path);
  FillOffsets(&img);
  return img;
}

Image LoadSecondaryHeader(platform::Env* env, const std::string& path, px::SecondaryHeader* sh) {
  Image img;
  img.path = path;
  img.bytes = WithIoErrors([&] {
    auto file = env->OpenForRead(path);
    std::string head(dbh::kFixedV4, '\0');
    head.resize(file->Read(0, head.size(), head.data()));
    if (head.size() >= dbh::kFixedV4) {
      const size_t hs = GetLE16(head.data() + dbh::kHeaderSize);
      head.resize(std::max<size_t>(hs, dbh::kFixedV4));
      head.resize(file->Read(0, head.size(), head.data()));
    }
    return head;
  });
  *sh = px::ParseSecondaryHeader(img.bytes, path);
  img.header = ParseDbHeader(px::AsTableHeader(img.bytes), path);
  FillOffsets(&img);
  return img;
}

Layout CurrentLayout(const Image& img) {
  Layout l;
  const uint32_t n = img.count();
  l.order.resize(n);
  std::iota(l.order.begin(), l.order.end(), 0u);
  l.block.reserve(n);
  l.slot.reserve(n);
  uint32_t at = 0;
  for (size_t k = 0; k < img.blocks.chain.size(); ++k) {
    l.chain.push_back(img.blocks.chain[k]);
    l.first.push_back(at);
    l.counts.push_back(img.blocks.counts[k]);
    for (uint16_t i = 0; i < img.blocks.counts[k]; ++i, ++at) {
      l.block.push_back(img.blocks.chain[k]);
      l.slot.push_back(i);
    }
  }
  return l;
}

Layout PackedLayout(std::vector<uint32_t> order, size_t capacity, const std::string& file) {
  Layout l;
  const size_t n = order.size();
  l.counts = FullBlockCounts(n, capacity, file);
  l.order = std::move(order);
  l.block.resize(n);
  l.slot.resize(n);
  for (size_t p = 0; p < n; ++p) {
    l.block[p] = static_cast<uint16_t>(p / capacity + 1);
    l.slot[p] = static_cast<uint16_t>(p % capacity);
  }
  for (size_t b = 0; b < l.counts.size(); ++b) {
    l.chain.push_back(static_cast<uint16_t>(b + 1));
    l.first.push_back(static_cast<uint32_t>(b * capacity));
  }
  return l;
}

}  // namespace vexo::engine
