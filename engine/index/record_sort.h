// Sorting fixed-size records by a key within a bounded buffer. Records that
// do not fit the buffer are sorted in runs that go to temporary files beside
// the table and are merged back; the files are removed whatever happens.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/files/options.h"
#include "engine/index/key_order.h"
#include "platform/env.h"

namespace vexo::engine {

struct SortBuffer {
  size_t bytes = size_t{256} << 20;  // records, keys and positions held at once
  std::string near;                  // run files go beside this file
  platform::Env* env = nullptr;      // the file system the runs go through: required
  // The part of the memory budget `bytes` stands for, held while any copy
  // of the buffer lives (the sorters sharing it hold it together).
  std::shared_ptr<MemoryBudget::Lease> lease = nullptr;
};

// Work files beside a table, named as its sort runs (so that those a killed
// process leaves are swept as they are), removed when this goes, whether
// the work ends well or not.
class RunFiles {
 public:
  RunFiles(platform::Env* env, std::string near) : env_(env), near_(std::move(near)) {}
  RunFiles(const RunFiles&) = delete;
  RunFiles& operator=(const RunFiles&) = delete;
  ~RunFiles();
  // A new file, created only where no file is (a name taken by anyone else
  // is passed over); the name is kept for removal before it is written.
  std::unique_ptr<platform::WritableFile> Create(std::string* path);
  // Removes `path`, one of the files made, now.
  void Remove(const std::string& path);

 private:
  static uint64_t NextSerial();

  platform::Env* env_;
  std::string near_;
  std::vector<std::string> paths_;
};

// A buffer drawn from the budget of the caller's options, runs beside
// `near` through their Env: as much of `need` (the most the sort can use)
// as is free, waiting while less than an eighth of the budget is.
SortBuffer SortBufferFor(const std::string& near, const Options& options, size_t need = SIZE_MAX);

// The bytes a sort of `n` records of `rs` bytes can use at most (all held,
// with the room to sort them).
size_t SortNeed(size_t rs, size_t n);

// Sorts `n` records of `rs` bytes, each written by `make(i, out)`, in the
// order of `order_by` (records with equal keys in the order made) and hands
// them to `take` in that order, each valid only during the call. Throws
// EngineError(Io) naming a run file that cannot be written or read back.
void SortRecords(const KeySpec& order_by, size_t rs, uint32_t n, const std::function<void(uint32_t, char*)>& make,
                 const SortBuffer& buffer, const std::function<void(const char*)>& take);

// The same sort fed one record at a time, so that one read of a table can
// feed several sorts, its records handed on by Finish. What it hands on is
// what SortRecords would. One of `of` sorters sharing `buffer`, of which at
// most `at_once` sort at a time, holds its share of the records and of the
// sorts' room.
class RecordSorter {
 public:
  RecordSorter(KeySpec order_by, size_t rs, uint32_t n, SortBuffer buffer, size_t of = 1, size_t at_once = 1);
  RecordSorter(const RecordSorter&) = delete;
  RecordSorter& operator=(const RecordSorter&) = delete;
  RecordSorter(RecordSorter&&) noexcept;
  ~RecordSorter();
  // Room for the next record, to be written before the next call.
  char* Next();
  // Hands every record on in order; once only, after the n-th Next.
  void Finish(const std::function<void(const char*)>& take);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vexo::engine
