#include "engine/files/memory_budget.h"

#include <algorithm>
#include <map>
#include <memory>
#include <utility>

namespace vexo::engine {

MemoryBudget::Lease::Lease(Lease&& other) noexcept
    : from_(std::exchange(other.from_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

MemoryBudget::Lease& MemoryBudget::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    Release();
    from_ = std::exchange(other.from_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

void MemoryBudget::Lease::Release() {
  if (from_ && bytes_ > 0) from_->Give(bytes_);
  from_ = nullptr;
  bytes_ = 0;
}

MemoryBudget::MemoryBudget(size_t bytes)
    : total_(bytes), usable_(std::max<size_t>(1, bytes - std::min<size_t>(bytes / 2, size_t{128} << 20))) {}

MemoryBudget::MemoryBudget(MemoryBudget* parent, size_t want, size_t least)
    : share_(parent->Reserve(want, least)), total_(share_.bytes()), usable_(std::max<size_t>(1, share_.bytes())) {}

size_t MemoryBudget::available() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return usable_ - held_;
}

MemoryBudget::Lease MemoryBudget::Reserve(size_t want, size_t least) {
  want = std::min(want, usable_);
  least = std::min(least, want);
  if (want == 0) return Lease();
  std::unique_lock<std::mutex> hold(mutex_);
  freed_.wait(hold, [&] { return usable_ - held_ >= std::max<size_t>(least, 1); });
  const size_t got = std::min(want, usable_ - held_);
  held_ += got;
  return Lease(this, got);
}

MemoryBudget::Lease MemoryBudget::TryReserve(size_t bytes, size_t keep_free) {
  if (bytes == 0) return Lease();
  std::lock_guard<std::mutex> hold(mutex_);
  if (bytes > usable_ - held_ || keep_free > usable_ - held_ - bytes) return Lease();
  held_ += bytes;
  return Lease(this, bytes);
}

void MemoryBudget::Give(size_t bytes) {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    held_ -= std::min(bytes, held_);
  }
  freed_.notify_all();
}

MemoryBudget* MemoryBudget::ForProcess(size_t bytes) {
  static std::mutex mutex;
  // Never destroyed: leases may still be given back as the process ends.
  static auto* budgets = new std::map<size_t, std::unique_ptr<MemoryBudget>>();
  std::lock_guard<std::mutex> hold(mutex);
  auto& b = (*budgets)[bytes];
  if (!b) b = std::make_unique<MemoryBudget>(bytes);
  return b.get();
}

}  // namespace vexo::engine
