#include "engine/index/record_sort.h"

#include <errno.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <queue>
#include <vector>

#include "engine/files/file_io.h"
#include "engine/format/status.h"
#include "platform/file_names.h"
#include "platform/settings.h"
#include "platform/system.h"

namespace vexo::engine {

RunFiles::~RunFiles() {
  for (const auto& p : paths_) {
    try {
      env_->Remove(p);
    } catch (...) {
    }
  }
}

std::unique_ptr<platform::WritableFile> RunFiles::Create(std::string* path) {
  for (int attempt = 0;; ++attempt) {
    const std::string p = platform::SortRunPath(near_, platform::ProcessId(), NextSerial());
    try {
      auto file = env_->Create(p, platform::FileMode::Private());
      file->KeepCached();  // read back in a moment
      paths_.push_back(p);
      *path = p;
      return file;
    } catch (const platform::IoError& e) {
      if (e.errnum() != EEXIST || attempt >= 100) throw;
    }
  }
}

void RunFiles::Remove(const std::string& path) {
  for (size_t i = 0; i < paths_.size(); ++i) {
    if (paths_[i] != path) continue;
    paths_.erase(paths_.begin() + static_cast<long>(i));
    env_->Remove(path);
    return;
  }
}

uint64_t RunFiles::NextSerial() {
  // One count for the process: the sorts of several indexes of a table
  // make their runs beside it at once, and must not queue for names.
  static std::atomic<uint64_t> serial{0};
  return serial++;
}

namespace {

// One run read back a piece at a time.
struct RunReader {
  std::unique_ptr<platform::RandomAccessFile> file;
  std::string path;
  uint64_t at = 0;        // next byte of the file to read
  uint64_t size = 0;      // bytes the run holds
  std::string piece;
  size_t pos = 0;
  size_t rs = 0;

  const char* head() const { return piece.data() + pos; }
  // Moves to the next record; false at the end of the run.
  bool Next(size_t piece_bytes) {
    pos += rs;
    if (pos < piece.size()) return true;
    return Fill(piece_bytes);
  }
  bool Fill(size_t piece_bytes) {
    pos = 0;
    if (at >= size) {
      piece.clear();
      return false;
    }
    const size_t want = static_cast<size_t>(std::min<uint64_t>(size - at, piece_bytes / rs * rs));
    piece.resize(want);
    const size_t got = file->Read(at, want, piece.data());
    if (got != want) throw EngineError(Status::Io, path, "a sort run file was cut short while it was read back");
    at += want;
    return true;
  }
};

// Sorts the records held in `chunk` (count of them) and hands them on.
void SortChunk(const KeySpec& order_by, size_t rs, const std::string& chunk, size_t count,
               const std::function<void(const char*)>& take) {
  const std::vector<uint32_t> order =
      SortedByKey(order_by, static_cast<uint32_t>(count), [&](uint32_t i) { return chunk.data() + size_t{i} * rs; });
  for (uint32_t i : order) take(chunk.data() + size_t{i} * rs);
}

}  // namespace

SortBuffer SortBufferFor(const std::string& near, const Options& options, size_t need) {
  MemoryBudget& budget = BudgetOf(options);
  SortBuffer b;
  b.lease = std::make_shared<MemoryBudget::Lease>(budget.Reserve(need, budget.usable() / 8));
  // A sort given nothing still sorts, two records at a time.
  b.bytes = std::max<size_t>(1, b.lease->bytes());
  b.near = near;
  b.env = options.env;
  return b;
}

size_t SortNeed(size_t rs, size_t n) {
  // As RecordSorter counts a record: its bytes and its share of the sort.
  return (rs + rs + 64) * std::max<size_t>(n, 2);
}

struct RecordSorter::State {
  KeySpec order_by;
  size_t rs;
  uint32_t n;
  SortBuffer buffer;
  platform::Env* env;
  size_t fit;
  std::string chunk;
  size_t held = 0;
  uint32_t made = 0;
  std::unique_ptr<RunFiles> files;
  std::vector<RunReader> runs;

  // The records held sorted into a run file of their own.
  void Spill() {
    if (!files) files = std::make_unique<RunFiles>(env, buffer.near);
    RunReader run;
    auto out = files->Create(&run.path);
    std::string pending;
    pending.reserve(std::min<size_t>(held * rs, size_t{1} << 20));
    SortChunk(order_by, rs, chunk, held, [&](const char* r) {
      pending.append(r, rs);
      if (pending.size() >= (size_t{1} << 20)) {
        out->Append(pending);
        pending.clear();
      }
    });
    if (!pending.empty()) out->Append(pending);
    out->Close();
    run.size = uint64_t{held} * rs;
    run.rs = rs;
    runs.push_back(std::move(run));
    held = 0;
  }
};

RecordSorter::RecordSorter(KeySpec order_by, size_t rs, uint32_t n, SortBuffer buffer, size_t of, size_t at_once)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.order_by = std::move(order_by);
  s.rs = rs;
  s.n = n;
  s.buffer = std::move(buffer);
  s.env = RequireEnv(s.buffer.env, s.buffer.near);
  // A record held costs its bytes; while its run is sorted, about as many
  // again for its key and its place in the order (two entries of 24 bytes
  // for the radix sort, its key's start and its number). Of `of` sorters
  // sharing a buffer only `at_once` sort at a time, so each counts that
  // share of the sort's room beside its records.
  of = std::max<size_t>(1, of);
  at_once = std::clamp<size_t>(at_once, 1, of);
  const size_t per_record = rs + (rs + 64) * at_once / of;
  s.fit = std::max<size_t>(2, s.buffer.bytes / per_record);
  if (n > 0 && rs > 0) s.chunk.resize(std::min<size_t>(n, s.fit) * rs);
}

RecordSorter::RecordSorter(RecordSorter&&) noexcept = default;
RecordSorter::~RecordSorter() = default;

char* RecordSorter::Next() {
  State& s = *state_;
  if (s.held == s.fit) s.Spill();
  ++s.made;
  return s.chunk.data() + s.held++ * s.rs;
}

void RecordSorter::Finish(const std::function<void(const char*)>& take) {
  State& s = *state_;
  if (s.n == 0 || s.rs == 0) return;
  if (s.runs.empty()) {
    SortChunk(s.order_by, s.rs, s.chunk, s.held, take);
    return;
  }
  if (s.held > 0) s.Spill();
  s.chunk.clear();
  s.chunk.shrink_to_fit();
  std::vector<RunReader>& runs = s.runs;
  const size_t rs = s.rs;
  // The merge reads each run a piece at a time, the pieces sharing the buffer.
  const size_t piece_bytes = std::max(rs, s.buffer.bytes / (runs.size() + 1) / rs * rs);
  for (auto& run : runs) {
    run.file = s.env->OpenForRead(run.path);
    run.Fill(piece_bytes);
  }
  // Equal keys keep the order made: the earlier run first.
  auto later = [&](size_t a, size_t b) {
    const int c = s.order_by.Compare(runs[a].head(), runs[b].head());
    return c != 0 ? c > 0 : a > b;
  };
  std::priority_queue<size_t, std::vector<size_t>, decltype(later)> heads(later);
  for (size_t k = 0; k < runs.size(); ++k) heads.push(k);
  while (!heads.empty()) {
    const size_t k = heads.top();
    heads.pop();
    take(runs[k].head());
    if (runs[k].Next(piece_bytes)) heads.push(k);
  }
}

void SortRecords(const KeySpec& order_by, size_t rs, uint32_t n, const std::function<void(uint32_t, char*)>& make,
                 const SortBuffer& buffer, const std::function<void(const char*)>& take) {
  if (n == 0 || rs == 0) return;
  RecordSorter sorter(order_by, rs, n, buffer);
  for (uint32_t i = 0; i < n; ++i) make(i, sorter.Next());
  sorter.Finish(take);
}

}  // namespace vexo::engine
