// One figure for the memory a process's large buffers may hold at once,
// shared by every table and thread working in it: sorts, tables held in
// memory, index files carried over, a pack's blob fields.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace vexo::engine {

class MemoryBudget {
 public:
  // Bytes taken from a budget, given back when the lease goes (or on
  // Release). A lease of 0 bytes holds nothing.
  class Lease {
   public:
    Lease() = default;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    ~Lease() { Release(); }
    size_t bytes() const { return bytes_; }
    explicit operator bool() const { return bytes_ > 0; }
    void Release();

   private:
    friend class MemoryBudget;
    Lease(MemoryBudget* from, size_t bytes) : from_(from), bytes_(bytes) {}
    MemoryBudget* from_ = nullptr;
    size_t bytes_ = 0;
  };

  // A budget of `bytes` in all. What it hands out is `bytes` less the
  // program's own share (a half, at most 128 MiB): the code, the small
  // buffers, the index file laid out at a time and the heap's slack that
  // no lease counts, about 110 MiB in a run with the pack of large tables.
  explicit MemoryBudget(size_t bytes);
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;
  // Every lease must have gone first.
  ~MemoryBudget() = default;

  size_t total() const { return total_; }
  // What leases may hold at once.
  size_t usable() const { return usable_; }
  // What no lease holds now.
  size_t available() const;

  // Takes as much of `want` as is free, waiting until at least
  // min(least, want, usable()) is. Never hands out more than usable() in
  // all. A thread must not wait here while it, or work it waits for,
  // holds a lease that only its own progress gives back: take large,
  // long-held leases with TryReserve and wait only for short ones.
  Lease Reserve(size_t want, size_t least);
  // All of `bytes` now, leaving at least `keep_free` free beside it, or an
  // empty lease.
  Lease TryReserve(size_t bytes, size_t keep_free = 0);

  // The process's budget of `bytes` in all: every caller that gives the
  // same figure draws on the same budget, which lives as long as the
  // process.
  static MemoryBudget* ForProcess(size_t bytes);

  // A budget of its own for one piece of work run beside others (a table
  // worked on while others are): its whole is a lease of `parent`
  // (Reserve(want, least)), given back when it goes; what is drawn from it
  // stays within that share.
  MemoryBudget(MemoryBudget* parent, size_t want, size_t least);

 private:
  void Give(size_t bytes);

  Lease share_;
  const size_t total_;
  const size_t usable_;
  mutable std::mutex mutex_;
  std::condition_variable freed_;
  size_t held_ = 0;
};

}  // namespace vexo::engine
