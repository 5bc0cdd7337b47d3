#include "engine/index/image.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <numeric>
#include <system_error>
#include <thread>

#include "engine/files/file_io.h"
#include "engine/format/status.h"

namespace vexo::engine {

namespace {

// Needs the parsed header and must run once per image, since it appends. Fields of 4, 10 and 2
// bytes get offsets 0, 4 and 14.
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


DbFileReader WindowedReader(std::shared_ptr<platform::RandomAccessFile> file, uint64_t size, const std::string& path,
                            size_t window_size) {
  struct State {
    std::string window;
    uint64_t at = 0;
  };
  auto state = std::make_shared<State>();
  window_size = std::max<size_t>(window_size, 1);
  auto read_exactly = [file, path](uint64_t offset, size_t n, char* out) {
    size_t got = 0;
    while (got < n) {
      const size_t r = file->Read(offset + got, n - got, out + got);
      if (r == 0) throw EngineError(Status::Io, path, "the file became shorter while it was read");
      got += r;
    }
  };
  return [state, read_exactly, size, path, window_size](uint64_t offset, size_t n, char* out) {
    if (offset + n > size) throw EngineError(Status::Io, path, "a read beyond the end of the file");
    std::string& window = state->window;
    if (offset < state->at || offset + n > state->at + window.size()) {
      if (n > window_size) {
        read_exactly(offset, n, out);
        return n;
      }
      window.resize(static_cast<size_t>(std::min<uint64_t>(window_size, size - offset)));
      read_exactly(offset, window.size(), window.data());
      state->at = offset;
    }
    std::memcpy(out, window.data() + (offset - state->at), n);
    return n;
  };
}

namespace {

class ChainStream final : public RecordStream {
 public:
  ChainStream(platform::Env* env, std::shared_ptr<const Image> img)
      : img_(std::move(img)), header_(img_->header), chain_(img_->blocks.chain), counts_(img_->blocks.counts),
        path_(img_->path), rs_(img_->rs) {
    std::shared_ptr<platform::RandomAccessFile> file = env->OpenForRead(path_);
    size_ = file->Size();
    read_ = WindowedReader(std::move(file), size_, path_);
  }

  const char* Next() override {
    // A loop rather than a single test, so that blocks without records are passed over instead of
    // ending the stream early.
    while (left_ == 0) {
      if (k_ >= chain_.size()) return nullptr;
      at_ = ReadChainBlock(read_, size_, header_, header_.key, chain_[k_], counts_[k_], path_, &block_);
      left_ = counts_[k_];
      ++k_;
    }
    const char* r = at_;
    at_ += rs_;
    --left_;
    return r;
  }

  uint64_t file_size() const { return size_; }

  // The records of the next blocks, whole blocks up to about `bytes` of
  // them, appended to `out`; false at the end of the chain.
  bool NextBlocks(size_t bytes, std::string* out) {
    if (k_ >= chain_.size()) return false;
    while (k_ < chain_.size() && out->size() < bytes) {
      const char* at = ReadChainBlock(read_, size_, header_, header_.key, chain_[k_], counts_[k_], path_, &block_);
      out->append(at, size_t{counts_[k_]} * rs_);
      ++k_;
    }
    return true;
  }

 private:
  // Must stay the first member: the references below point into this image, so it has to be set
  // before them and live as long as they do.
  std::shared_ptr<const Image> img_;
  const DbHeader& header_;
  const std::vector<uint16_t>& chain_;
  const std::vector<uint16_t>& counts_;
  std::string path_;
  size_t rs_;
  uint64_t size_ = 0;
  DbFileReader read_;
  std::string block_;
  size_t k_ = 0;
  size_t left_ = 0;
  const char* at_ = nullptr;
};

// A large table's chain read (and unscrambled) on a thread of its own, a
// few pieces ahead of the reader, who meets its records and its faults in
// the same order as on one thread.
class ReadAheadStream final : public RecordStream {
 public:
  // Pieces of about this many bytes of records, at most kAhead of them
  // waiting.
  static constexpr size_t kPiece = size_t{1} << 20;
  static constexpr size_t kAhead = 2;

  ReadAheadStream(std::unique_ptr<ChainStream> chain, size_t rs)
      : chain_(std::move(chain)), rs_(rs), thread_([this] { Run(); }) {}

  ~ReadAheadStream() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  const char* Next() override {
    while (at_ == current_.bytes.size()) {
      if (current_.fault) std::rethrow_exception(current_.fault);
      if (current_.last) return nullptr;
      std::unique_lock<std::mutex> lock(mu_);
      spare_.push_back(std::move(current_.bytes));
      changed_.wait(lock, [&] { return !ready_.empty(); });
      current_ = std::move(ready_.front());
      ready_.pop_front();
      lock.unlock();
      changed_.notify_all();
      at_ = 0;
    }
    const char* r = current_.bytes.data() + at_;
    at_ += rs_;
    return r;
  }

 private:
  struct Piece {
    std::string bytes;  // whole records
    bool last = false;  // nothing comes after it
    std::exception_ptr fault;  // thrown once its records are taken
  };

  void Run() {
    for (;;) {
      Piece piece;
      {
        std::unique_lock<std::mutex> lock(mu_);
        changed_.wait(lock, [&] { return stop_ || ready_.size() < kAhead; });
        if (stop_) return;
        if (!spare_.empty()) {
          piece.bytes = std::move(spare_.back());
          spare_.pop_back();
        }
      }
      piece.bytes.clear();
      try {
        piece.last = !chain_->NextBlocks(kPiece, &piece.bytes);
      } catch (...) {
        piece.fault = std::current_exception();
      }
      const bool done = piece.last || piece.fault;
      {
        std::lock_guard<std::mutex> lock(mu_);
        ready_.push_back(std::move(piece));
      }
      changed_.notify_all();
      if (done) return;
    }
  }

  std::unique_ptr<ChainStream> chain_;  // read on the thread alone
  size_t rs_;
  Piece current_;
  size_t at_ = 0;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Piece> ready_;
  std::vector<std::string> spare_;
  bool stop_ = false;
  std::thread thread_;  // last: it starts once the rest is ready
};

// Tables from this size on are read ahead.
constexpr uint64_t kReadAheadFrom = uint64_t{16} << 20;

std::unique_ptr<RecordStream> OpenChain(platform::Env* env, std::shared_ptr<const Image> img) {
  auto chain = std::make_unique<ChainStream>(env, img);
  if (chain->file_size() < kReadAheadFrom || img->rs == 0) return chain;
  try {
    return std::make_unique<ReadAheadStream>(std::move(chain), img->rs);
  } catch (const std::system_error&) {
    // No thread to be had: the chain is read as it is taken.
    return std::make_unique<ChainStream>(env, img);
  }
}

}  // namespace

Image StreamImage(platform::Env* env, const std::string& path, DbHeader header, DbBlocks blocks) {
  auto img = std::make_shared<Image>();
  img->path = path;
  img->header = std::move(header);
  img->blocks = std::move(blocks);
  img->blocks.records.clear();
  FillOffsets(img.get());
  uint64_t n = 0;
  for (uint16_t c : img->blocks.counts) n += c;
  Image out = *img;
  out.streamed = static_cast<uint32_t>(n);
  // The stream reads the chain of the image it was made from; the copy
  // handed out may be moved, so the stream keeps its own.
  out.open_records = [env, img]() -> std::unique_ptr<RecordStream> { return OpenChain(env, img); };
  return out;
}

namespace {

// A table file opened to be read a window at a time, its header parsed.
struct OpenedTable {
  DbFileReader read;
  uint64_t size = 0;
  DbHeader header;
};

OpenedTable OpenTableFile(platform::Env* env, const std::string& path) {
  OpenedTable t;
  std::shared_ptr<platform::RandomAccessFile> file = env->OpenForRead(path);
  t.size = file->Size();
  t.read = WindowedReader(std::move(file), t.size, path);
  // A header is at most 64 KB: this holds it whole, or the whole file.
  std::string head(static_cast<size_t>(std::min<uint64_t>(t.size, 65536)), '\0');
  t.read(0, head.size(), head.data());
  t.header = ParseDbHeader(head, path);
  return t;
}

}  // namespace

Image StreamTable(platform::Env* env, const std::string& path) {
  OpenedTable t = OpenTableFile(env, path);
  // Goes through the blocks once now, so that a damaged chain is reported here rather than in a
  // later pass. The header is still needed for this and is moved away only afterwards.
  DbBlocks blocks =
      ReadDbBlocks(t.read, t.size, t.header, t.header.key, path, ChainCount::Refuse, /*keep_records=*/false);
  return StreamImage(env, path, std::move(t.header), std::move(blocks));
}

Image LoadTable(platform::Env* env, const std::string& path) {
  // Read a window at a time: the records are held, never the file as well.
  OpenedTable t = OpenTableFile(env, path);
  Image img;
  img.path = path;
  img.header = std::move(t.header);
  img.blocks = ReadDbBlocks(t.read, t.size, img.header, img.header.key, path);
  FillOffsets(&img);
  return img;
}

void ForEachRecord(const Image& img, const std::function<void(uint32_t, const char*)>& visit) {
  if (img.held()) {
    for (uint32_t i = 0; i < img.count(); ++i) visit(i, img.rec(i));
    return;
  }
  auto stream = img.open_records();
  uint32_t i = 0;
  for (const char* r = stream->Next(); r; r = stream->Next()) visit(i++, r);
  // The count is known only after the last visit, so a caller must discard what its visitor
  // gathered when this throws.
  if (i != img.count()) {
    throw EngineError(Status::Corrupt, img.path, "the table changed while it was read");
  }
}

Image LoadSecondary(platform::Env* env, const std::string& path, px::SecondaryHeader* sh) {
  Image img;
  img.path = path;
  img.bytes = ReadWholeFile(env, path);
  *sh = px::ParseSecondaryHeader(img.bytes, path);
  const size_t hs = std::min<size_t>(DecodeHeaderFields(img.bytes).header_size, img.bytes.size());
  img.header = ParseDbHeader(px::AsTableHeader(std::string_view(img.bytes).substr(0, hs)), path);
  img.blocks = ReadDbBlocks(img.bytes, img.header, img.header.key, path);
  FillOffsets(&img);
  return img;
}

Image LoadSecondaryHeader(platform::Env* env, const std::string& path, px::SecondaryHeader* sh) {
  Image img;
  img.path = path;
  auto file = env->OpenForRead(path);
  img.bytes.resize(HeaderFields::kBytes);
  img.bytes.resize(file->Read(0, img.bytes.size(), img.bytes.data()));
  if (img.bytes.size() >= HeaderFields::kBytes) {
    const size_t hs = DecodeHeaderFields(img.bytes).header_size;
    img.bytes.resize(std::max<size_t>(hs, HeaderFields::kBytes));
    img.bytes.resize(file->Read(0, img.bytes.size(), img.bytes.data()));
  }
  *sh = px::ParseSecondaryHeader(img.bytes, path);
  img.header = ParseDbHeader(px::AsTableHeader(img.bytes), path);
  FillOffsets(&img);
  return img;
}

// Image records are already in chain order, so `order` is simply 0, 1, 2 and so on. A chain {3, 1}
// with counts {2, 1} gives block {3, 3, 1}, slot {0, 1, 0} and first {0, 2}. Only counts are used,
// so a streamed image works too.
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

// `capacity` is a divisor and must be above zero. Five records at two to a block get blocks 1, 1,
// 2, 2, 3 and slots 0, 1, 0, 1, 0, with first {0, 2, 4}.
Layout PackedLayout(std::vector<uint32_t> order, size_t capacity, const std::string& file) {
  Layout l;
  // Taken before `order` is moved into the layout, after which its size could no longer be relied
  // on.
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
