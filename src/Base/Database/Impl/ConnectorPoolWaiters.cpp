// The waiters' hand-off: GetWait's queue, and what comes free handed to those in it.
#include <algorithm>
#include <mutex>
#include <thread>

#include "Impl/ConnectorPool.h"

namespace Vorna::Base::Database::Impl {

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// How long a queued GetWait whose turn has come (or any, with kFairAfterMicroseconds 0) gives up
// the processor, checking whether it was served, before it sleeps. A waiter that is awake when
// served takes the connector at once; one that must be woken leaves it unused for the length of
// a wake-up, which under contention is most of a cycle. In time rather than in yields: on an
// idle processor a yield returns at once, and 100 of them (the count before) took less than a
// 20 us loan, so that a waiter could keep missing its hand-off and be woken to try, and lose,
// over and over. Yielding rather than spinning in place keeps the holders running when threads
// outnumber processors (spinning in place measured 13 to 22 times slower at 16 threads on 15
// processors).
constexpr auto kYieldAtItsTurn = std::chrono::microseconds(200);
// A waiter's turn comes at this share of kFairAfterMicroseconds (a twentieth: 50 us of the
// default 1 ms); from then on, while it runs, what comes free is handed to it in the order the
// waiters queued. With the whole bound as the turn, 10 us loans at 8 threads on 4 connectors
// left about 3 % of loans waiting the full millisecond (p99.9 1 ms, SOCI's 0.15 ms).
constexpr long long kTurnsPerBound = 20;
// Before its turn a waiter yields until the turn when it comes within this long of its queueing,
// so that it runs when it comes, and otherwise sleeps until then, so that a long bound burns no
// processor. Sleeping until a 50 us turn measured p99.9 0.3-1 ms instead of 0.1 ms: the kernel's
// timer slack and the wake-up are most of the turn again.
constexpr auto kLongestYieldBeforeTurn = std::chrono::microseconds(200);
// A waiter counts as running when it last came back from a yield this recently: one handed a
// connector while the scheduler has it off its processor, for a few milliseconds on a busy
// machine, would leave the connector unused that long, so it is only woken to try instead.
constexpr auto kRanWithin = std::chrono::microseconds(20);

}  // namespace

void ConnectorPool::Wakes::Flush() {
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

bool ConnectorPool::HandedOver(const Waiter& waiter) const {
  if (options_.Get(Option::kFairAfterMicroseconds) <= 0 || waiter.lostAtItsTurn) {
    return true;
  }
  // The clock is read only for a waiter whose turn came and that is awake: under contention.
  return waiter.owed.load(std::memory_order_acquire) &&
         waiter.state.load(std::memory_order_acquire) == Waiter::kSpinning &&
         WaitClock::now().time_since_epoch() -
                 WaitClock::duration(waiter.ranAt.load(std::memory_order_relaxed)) <
             kRanWithin;
}

bool ConnectorPool::WaitersGoFirst() const {
  if (waiters_.empty()) {
    return false;
  }
  if (options_.Get(Option::kFairAfterMicroseconds) <= 0) {
    return true;
  }
  for (const Waiter* waiter : waiters_) {
    if (!waiter->owed.load(std::memory_order_acquire)) {
      return false;  // those behind it queued later, and are owed no sooner
    }
    if (!waiter->trying && HandedOver(*waiter)) {
      return true;
    }
  }
  return false;
}

void ConnectorPool::ServeQueue(List& doomed, Wakes& wakes) {
  if (idleList_.empty() && poolSize_ >= maxSize_) {
    return;
  }
  // One free connector or room is left for each waiter already woken to try: more wake-ups
  // would only find it taken.
  unsigned long long kept = 0;
  for (auto it = waiters_.begin(); it != waiters_.end();) {
    const unsigned long long free =
        idleList_.size() + static_cast<unsigned long long>(maxSize_ - poolSize_);
    if (free <= kept) {
      return;
    }
    Waiter& waiter = **it;
    // A waiter before its turn, or past it but asleep or off its processor, is only woken to
    // try: handing it the connector would leave it unused until that thread runs, which a
    // running borrower need not wait for. Once it runs again it is handed what comes free next.
    if (waiter.trying || !HandedOver(waiter)) {
      if (!waiter.trying) {
        waiter.trying = true;
        waiter.grant = Waiter::Grant::kRetry;
        wakes.Serve(waiter);
      }
      ++kept;
      ++it;
      continue;
    }
    if (!idleList_.empty()) {
      const auto clock = Clock::now();
      if (DropUnfitFront(clock, doomed)) {
        continue;
      }
      const auto front = idleList_.begin();
      const bool checked = NeedsValidation(*front, clock);
      Connector* lent = Lend(idleList_, front, clock);
      waiter.entry = front;
      waiter.grant = Waiter::Grant::kConnector;
      waiter.ready = checked ? nullptr : lent;
    } else {
      ++poolSize_;
      ++pending_;
      waiter.grant = Waiter::Grant::kSlot;
    }
    it = waiters_.erase(it);
    wakes.Serve(waiter);
  }
}

Connector* ConnectorPool::TakeFree(ScopedLock& guard, List& doomed, bool& connect) {
  Connector* lent = LendIdle(guard, doomed);
  if (lent == nullptr && poolSize_ < maxSize_) {
    ++poolSize_;
    ++pending_;
    connect = true;
  }
  return lent;
}

bool ConnectorPool::AwaitTurn(ScopedLock& guard, Waiter& waiter, WaitClock::time_point deadline,
                              Wakes& wakes) {
  guard.Unlock();
  wakes.Flush();
  const auto served = [&waiter] {
    return waiter.state.load(std::memory_order_acquire) == Waiter::kServed;
  };
  // Served while awake, or woken: the lock is taken again unless the grant needs none.
  const auto take = [&] {
    if (waiter.ready == nullptr) {
      guard.Lock();
    }
    return true;
  };
  // Its turn comes at a share of the bound (kTurnsPerBound). Until then it yields, or sleeps
  // when the turn is far (kLongestYieldBeforeTurn) and wakes by itself when it comes, so that what
  // comes free after that is handed to a thread that runs (see HandedOver). Each round reads the
  // clock once: for the pool, that the waiter runs (ranAt), and for itself, whether its turn
  // came, which it marks so that the pool reads no clock for it until then.
  const long long fairAfter = options_.Get(Option::kFairAfterMicroseconds);
  const WaitClock::time_point turnAt =
      fairAfter > 0
          ? std::min(deadline, waiter.queuedAt + nanoseconds(fairAfter * 1000 / kTurnsPerBound))
          : deadline;
  const WaitClock::time_point yieldUntil =
      std::min(turnAt, waiter.queuedAt + kLongestYieldBeforeTurn);
  bool owed = waiter.owed.load(std::memory_order_relaxed);
  // Notes that the waiter runs, at `now`; true when its turn came with this beat.
  const auto beat = [&](WaitClock::time_point& now) {
    now = WaitClock::now();
    waiter.ranAt.store(now.time_since_epoch().count(), std::memory_order_relaxed);
    if (owed || now < turnAt) {
      return false;
    }
    owed = true;
    waiter.owed.store(true, std::memory_order_release);
    return true;
  };
  for (;;) {
    WaitClock::time_point now;
    beat(now);
    // Reset when its turn comes during the round.
    WaitClock::time_point sleepAt = owed || fairAfter <= 0 ? now + kYieldAtItsTurn : yieldUntil;
    while (!served() && now < sleepAt) {
      std::this_thread::yield();
      if (beat(now)) {
        sleepAt = now + kYieldAtItsTurn;
      }
    }
    std::unique_lock<std::mutex> sleeping(waiter.mutex);
    int spinning = Waiter::kSpinning;
    if (!waiter.state.compare_exchange_strong(spinning, Waiter::kSleeping,
                                              std::memory_order_acq_rel)) {
      sleeping.unlock();  // served while spinning: no wake-up comes
      return take();
    }
    const WaitClock::time_point until = owed ? deadline : turnAt;
    if (waiter.wake.wait_until(sleeping, until, [&waiter] { return waiter.woken; })) {
      sleeping.unlock();
      return take();
    }
    int asleep = Waiter::kSleeping;
    if (!waiter.state.compare_exchange_strong(asleep, Waiter::kSpinning,
                                              std::memory_order_acq_rel)) {
      // Served as the time ran out: the grant stands, and its wake-up is on the way and must
      // find the waiter still there.
      waiter.wake.wait(sleeping, [&waiter] { return waiter.woken; });
      sleeping.unlock();
      return take();
    }
    sleeping.unlock();
    if (WaitClock::now() >= deadline) {
      break;
    }
  }
  guard.Lock();
  if (served()) {
    return true;  // served awake after its time ran out: no wake-up comes, and the grant stands
  }
  waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &waiter));
  return false;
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

Connector* ConnectorPool::WaitInQueue(ScopedLock& guard, int timeoutMilliseconds, List& doomed,
                                      Wakes& wakes, bool& connect) {
  Waiter waiter;
  // Stamped before it is counted: whoever sees the count sees a wait that began already.
  waiter.queuedAt = WaitClock::now();
  Count(Statistic::kWaits);
  const WaitClock::time_point deadline = waiter.queuedAt + milliseconds(timeoutMilliseconds);
  waiters_.push_back(&waiter);
  Connector* lent = nullptr;
  // The waiter keeps its place until it is served, is handed something, or times out; woken
  // to try, it tries and, when a running borrower took it first, waits again where it was.
  // Dead idle connectors are dropped as they come to the front, not all at once as Get does
  // after a connector died.
  for (;;) {
    ServeWaiters(doomed, wakes);
    if (!AwaitTurn(guard, waiter, deadline, wakes)) {
      Count(Statistic::kWaitTimeouts);
      break;
    }
    if (waiter.grant == Waiter::Grant::kRetry) {
      // Woken to try: nothing is its own yet, and a running borrower may be first.
      lent = TakeFree(guard, doomed, connect);
      const bool got = lent != nullptr || connect;
      if (got || WaitClock::now() >= deadline) {
        waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &waiter));
        if (!got) {
          Count(Statistic::kWaitTimeouts);
        }
        break;
      }
      // Lost the try. Until now `trying` kept ServeWaiters off it, also while its try released
      // the lock to validate; from here it may be served again. Lost after its turn, it is not
      // overtaken again: a borrower whose loans outlast the waiter's yields would otherwise find
      // it asleep at every PutBack and take the connector again each time, past the bound.
      waiter.trying = false;
      waiter.lostAtItsTurn = waiter.owed.load(std::memory_order_relaxed);
      waiter.woken = false;
      waiter.nextToWake = nullptr;
      waiter.state.store(Waiter::kSpinning, std::memory_order_relaxed);
      continue;
    }
    if (waiter.grant == Waiter::Grant::kSlot) {
      connect = true;
    } else if (waiter.ready != nullptr) {
      lent = waiter.ready;
    } else {
      lent = CheckHanded(guard, waiter.entry, doomed, connect);
    }
    break;
  }
  CountWait(WaitClock::now() - waiter.queuedAt);
  return lent;
}

Connector* ConnectorPool::GetWait(int timeoutMilliseconds) {
  if (timeoutMilliseconds <= 0) {
    return Get();
  }
  List doomed;
  Wakes wakes;
  ScopedLock guard(&lock_);
  CountGet();
  Connector* lent = nullptr;
  bool connect = false;
  // A newcomer takes what is free unless a running waiter whose turn came is to be handed it
  // (WaitersGoFirst); else it queues. Its Waiter, whose mutex and condition variable are not
  // free to make, exists only then.
  if (!WaitersGoFirst()) {
    lent = TakeFree(guard, doomed, connect);
  }
  if (lent == nullptr && !connect) {
    lent = WaitInQueue(guard, timeoutMilliseconds, doomed, wakes, connect);
    // A connector handed over ready comes without the lock: the hand-off then costs the waiter
    // no second turn at the lock, for which every other borrower queues when the pool is
    // saturated.
    if (!guard.IsLocked()) {
      return lent;
    }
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
