// The waiters' hand-off: GetWait's queue, and what comes free handed to those in it.
#include <algorithm>
#include <mutex>
#include <thread>

#include "Impl/ConnectorPool.h"

namespace Vorna::Base::Database::Impl {

namespace {

using std::chrono::milliseconds;

// How many times a queued GetWait gives up the processor, checking whether it was served,
// before it sleeps. A waiter that is awake when served takes the connector at once; one that
// must be woken leaves it unused for the length of a wake-up, which under contention is most
// of a cycle. Yielding rather than spinning in place keeps the holders running when threads
// outnumber processors (spinning in place measured 13 to 22 times slower at 16 threads on 15
// processors); keeping only the first few waiters awake measured slower too, since their
// wake-ups fell behind.
constexpr int kSpinsBeforeSleeping = 100;

}  // namespace

ConnectorPool::Wakes::~Wakes() {
  while (first_ != nullptr) {
    Waiter& waiter = *first_;
    first_ = waiter.nextToWake;
    // Under the waiter's mutex: it cannot see `woken` and free itself before this is done.
    const std::lock_guard<std::mutex> sleeping(waiter.mutex);
    waiter.woken = true;
    waiter.wake.notify_one();
  }
}

void ConnectorPool::Wakes::Serve(Waiter& waiter) {
  // A waiter still spinning sees kServed and is gone: it must not be touched after the store.
  if (waiter.state.exchange(Waiter::kServed, std::memory_order_acq_rel) == Waiter::kSleeping) {
    waiter.nextToWake = first_;
    first_ = &waiter;
  }
}

void ConnectorPool::ServeWaiters(List& doomed, Wakes& wakes) {
  while (!waiters_.empty() && (!idleList_.empty() || poolSize_ < maxSize_)) {
    Waiter& waiter = *waiters_.front();
    if (!idleList_.empty()) {
      const auto now = Clock::now();
      if (DropUnfitFront(now, doomed)) {
        continue;
      }
      const auto front = idleList_.begin();
      const bool checked = NeedsValidation(*front, now);
      Connector* lent = Lend(idleList_, front, now);
      waiter.entry = front;
      waiter.grant = Waiter::Grant::kConnector;
      waiter.ready = checked ? nullptr : lent;
    } else {
      ++poolSize_;
      ++pending_;
      waiter.grant = Waiter::Grant::kSlot;
    }
    waiters_.pop_front();
    wakes.Serve(waiter);
  }
}

bool ConnectorPool::AwaitTurn(ScopedLock& guard, Waiter& waiter, WaitClock::time_point deadline) {
  waiters_.push_back(&waiter);
  guard.Unlock();
  const auto served = [&waiter] {
    return waiter.state.load(std::memory_order_acquire) == Waiter::kServed;
  };
  for (int spin = 0; spin < kSpinsBeforeSleeping && !served(); ++spin) {
    std::this_thread::yield();
  }
  std::unique_lock<std::mutex> sleeping(waiter.mutex);
  int spinning = Waiter::kSpinning;
  if (!waiter.state.compare_exchange_strong(spinning, Waiter::kSleeping,
                                            std::memory_order_acq_rel)) {
    sleeping.unlock();  // served while spinning: no wake-up comes
    if (waiter.ready == nullptr) {
      guard.Lock();
    }
    return true;
  }
  const bool woken = waiter.wake.wait_until(sleeping, deadline, [&waiter] { return waiter.woken; });
  sleeping.unlock();
  if (woken && waiter.ready != nullptr) {
    return true;
  }
  guard.Lock();
  if (woken) {
    return true;
  }
  if (!served()) {
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &waiter));
    return false;
  }
  // Served between the timeout and taking the lock: the grant stands, and its wake-up is on
  // the way and must find the waiter still there.
  guard.Unlock();
  sleeping.lock();
  waiter.wake.wait(sleeping, [&waiter] { return waiter.woken; });
  sleeping.unlock();
  guard.Lock();
  return true;
}

Connector* ConnectorPool::CheckHanded(ScopedLock& guard, List::iterator entry, List& doomed,
                                      bool& connect) {
  if (!NeedsValidation(*entry, Clock::now())) {
    return entry->connector.get();
  }
  List probed;
  if (Validate(guard, usingList_, entry, probed)) {
    entry->lent = true;
    usingList_.splice(usingList_.begin(), probed, entry);
    return entry->connector.get();
  }
  Drop(probed, entry, doomed, Statistic::kDropped);
  // The room it leaves is this waiter's: it was first in the queue.
  ++poolSize_;
  ++pending_;
  connect = true;
  return nullptr;
}

Connector* ConnectorPool::ConnectReserved(ScopedLock& guard) {
  guard.Unlock();
  std::unique_ptr<Connector> connector = MakeConnected();
  guard.Lock();
  --pending_;
  if (!connector) {
    Count(Statistic::kConnectFailures);
    --poolSize_;
    return nullptr;
  }
  Count(Statistic::kConnects);
  const auto now = Clock::now();
  usingList_.push_front(Adopt(std::move(connector), now));
  entries_.Insert(usingList_.front().connector.get(), usingList_.begin());
  return Lend(usingList_, usingList_.begin(), now);
}

Connector* ConnectorPool::GetWait(int timeoutMilliseconds) {
  if (timeoutMilliseconds <= 0) {
    return Get();
  }
  Count(Statistic::kGets);
  List doomed;
  Wakes wakes;
  ScopedLock guard(&lock_);
  Connector* lent = nullptr;
  bool connect = false;
  // While anyone waits nothing is free (ServeWaiters hands it out at once), and a caller that
  // comes later queues behind them. Dead idle connectors are dropped as they come to the front,
  // not all on every call as Get does: walking the idle list under the lock is what costs most
  // when many threads share a large pool.
  if (waiters_.empty()) {
    lent = LendIdle(guard, doomed);
    if (lent == nullptr && poolSize_ < maxSize_) {
      ++poolSize_;
      ++pending_;
      connect = true;
    }
  }
  if (lent == nullptr && !connect) {
    Waiter waiter;
    Count(Statistic::kWaits);
    const auto queued = WaitClock::now();
    const bool served = AwaitTurn(guard, waiter, queued + milliseconds(timeoutMilliseconds));
    CountWait(WaitClock::now() - queued);
    if (!served) {
      Count(Statistic::kWaitTimeouts);
    } else if (waiter.grant == Waiter::Grant::kSlot) {
      connect = true;
    } else if (waiter.ready != nullptr) {
      lent = waiter.ready;
    } else {
      lent = CheckHanded(guard, waiter.entry, doomed, connect);
    }
  }
  // A connector handed over ready comes without the lock: the hand-off then costs the waiter no
  // second turn at the lock, for which every other borrower queues when the pool is saturated.
  if (!guard.IsLocked()) {
    return lent;
  }
  if (connect) {
    lent = ConnectReserved(guard);
  }
  if (lent == nullptr) {
    Count(Statistic::kEmptyGets);
  }
  ServeWaiters(doomed, wakes);
  guard.Unlock();
  return lent;
}

}  // namespace Vorna::Base::Database::Impl
