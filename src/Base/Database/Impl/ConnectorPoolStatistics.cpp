// Statistics and the size queries.
#include <algorithm>

#include "Impl/ConnectorPool.h"

namespace Vorna::Base::Database::Impl {

void ConnectorPool::CountWait(WaitClock::duration waited) {
  // The cast drops fractions of a microsecond, so a wait of 900 ns adds 0 to the total.
  const auto micros = static_cast<unsigned long long>(
      std::chrono::duration_cast<std::chrono::microseconds>(waited).count());
  Count(Statistic::kWaitMicrosecondsTotal, micros);
  auto& longest = statistics_[Statistic::kWaitMicrosecondsMax - 1];
  unsigned long long seen = longest.load(std::memory_order_relaxed);
  // A failed exchange reloads `seen`, so a longer wait stored by another thread ends the loop and
  // is kept. With `micros` 500 and `seen` 300, a concurrent 700 fails the exchange, and 500 > 700
  // then stops it.
  while (micros > seen && !longest.compare_exchange_weak(seen, micros, std::memory_order_relaxed)) {
  }
}

unsigned int ConnectorPool::GetUsingSize() {
  ScopedLock guard(&lock_);
  // Pending slots are in neither list, so without them a connector being connected or validated
  // would seem free.
  const auto size = static_cast<unsigned int>(usingList_.size()) + pending_;
  guard.Unlock();
  return size;
}

unsigned int ConnectorPool::GetIdleSize() {
  ScopedLock guard(&lock_);
  const auto size = static_cast<unsigned int>(idleList_.size());
  guard.Unlock();
  return size;
}

unsigned int ConnectorPool::GetDeadSize() {
  ScopedLock guard(&lock_);
  // Walks the lent list alone: dead idle connectors are not counted and stay in GetIdleSize until
  // dropped.
  const auto dead = static_cast<unsigned int>(
      std::count_if(usingList_.begin(), usingList_.end(),
                    [](const Pooled& entry) { return !entry.connector->IsAlive(); }));
  guard.Unlock();
  return dead;
}

unsigned int ConnectorPool::GetPoolSize() {
  ScopedLock guard(&lock_);
  const unsigned int size = poolSize_;
  guard.Unlock();
  return size;
}

// Counts idle connectors and room not yet connected alike: a maximum of 10 with 3 lent gives 7,
// however many are idle.
unsigned int ConnectorPool::GetAvailableSize() { return maxSize_ - GetUsingSize(); }

unsigned int ConnectorPool::GetMaxUsedSize() const {
  return maxUsedSize_.load(std::memory_order_relaxed);
}

unsigned long long ConnectorPool::GetStatistic(Statistic::Type statistic) const {
  // Listing the enumerators keeps any other value from indexing outside `statistics_`; it gets 0
  // instead.
  switch (statistic) {
    case Statistic::kGets:
      return gets_.load(std::memory_order_relaxed);
    case Statistic::kEmptyGets:
    case Statistic::kWaits:
    case Statistic::kWaitTimeouts:
    case Statistic::kWaitMicrosecondsTotal:
    case Statistic::kWaitMicrosecondsMax:
    case Statistic::kConnects:
    case Statistic::kConnectFailures:
    case Statistic::kValidations:
    case Statistic::kValidationFailures:
    case Statistic::kDropped:
    case Statistic::kRetired:
    case Statistic::kClosedIdle:
    case Statistic::kLeaksSuspected:
      return statistics_[static_cast<std::size_t>(statistic) - 1].load(std::memory_order_relaxed);
  }
  return 0;
}

}  // namespace Vorna::Base::Database::Impl
