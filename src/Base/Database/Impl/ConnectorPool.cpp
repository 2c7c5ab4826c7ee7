#include "Impl/ConnectorPool.h"

#include <time.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "Odbc/DriverProfile.h"

namespace Vorna::Base::Database::Impl {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Connectors retire up to this share of the lifetime early, spread at random.
constexpr double kMaxLifetimeJitter = 0.025;
// How many times a queued GetWait gives up the processor, checking whether it was served,
// before it sleeps. A waiter that is awake when served takes the connector at once; one that
// must be woken leaves it unused for the length of a wake-up, which under contention is most
// of a cycle. Yielding rather than spinning in place keeps the holders running when threads
// outnumber processors (spinning in place measured 13 to 22 times slower at 16 threads on 15
// processors); keeping only the first few waiters awake measured slower too, since their
// wake-ups fell behind.
constexpr int kSpinsBeforeSleeping = 100;

// Held around the connects of drivers that must not connect twice at once, across every pool
// in the process: the state they change is the process's.
std::mutex& OneAtATimeConnects() {
  static std::mutex connects;
  return connects;
}

}  // namespace

ConnectorPool::Clock::time_point ConnectorPool::Clock::now() noexcept {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return time_point(std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec));
}

ConnectorPool::ConnectorPool(const std::string& /*name*/, const std::string& dsn,
                             const std::string& user, const std::string& password, int capacity,
                             int maximum, int /*reserved*/)
    : random_(std::random_device{}()),
      dataSource_(dsn),
      user_(user),
      password_(password),
      capacity_(static_cast<unsigned int>(capacity)),
      maxSize_(static_cast<unsigned int>(maximum)) {
  ScopedLock guard(&lock_);
  while (poolSize_ < capacity_ && poolSize_ < maxSize_ && Grow()) {
  }
  guard.Unlock();
}

// NOLINTNEXTLINE(bugprone-exception-escape): its one ScopedLock cannot be misused, so no throw.
ConnectorPool::~ConnectorPool() {
  ScopedLock guard(&lock_);
  while (!idleList_.empty()) {
    idleList_.pop_front();
  }
  while (!usingList_.empty()) {
    usingList_.pop_front();
  }
  entries_.Clear();
  poolSize_ = 0;
  guard.Unlock();
}

ConnectorPool::Pooled ConnectorPool::Adopt(std::unique_ptr<Connector> connector,
                                           Clock::time_point now) {
  std::uniform_real_distribution<double> jitter(0.0, kMaxLifetimeJitter);
  Pooled entry;
  entry.connector = std::move(connector);
  entry.connectedAt = now;
  entry.lifetimeShare = 1.0 - jitter(random_);
  entry.idleSince = now;
  entry.aliveAt = now;
  return entry;
}

// The lookup reads the driver manager's lists only; no driver sees it.
bool ConnectorPool::ConnectsOneAtATime() {
  int rule = connectRule_.load(std::memory_order_relaxed);
  if (rule == kRuleUnknown) {
    Odbc::EnvHandle env;
    Odbc::Driver driver = Odbc::Driver::kUnknown;
    if (env.Allocate(SQL_NULL_HANDLE)) {
      SQLSetEnvAttr(env.get(), SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3),
                    0);
      driver = Odbc::DriverOfDataSource(env.get(), dataSource_);
    }
    rule = Odbc::ConnectsOneAtATime(driver) ? kRuleOneAtATime : kRuleFree;
    connectRule_.store(rule, std::memory_order_relaxed);
  }
  return rule == kRuleOneAtATime;
}

bool ConnectorPool::Grow() {
  std::unique_ptr<Connector> connector = MakeConnected();
  if (!connector) {
    Count(Statistic::kConnectFailures);
    return false;
  }
  Count(Statistic::kConnects);
  idleList_.push_front(Adopt(std::move(connector), Clock::now()));
  entries_.Insert(idleList_.front().connector.get(), idleList_.begin());
  ++poolSize_;
  return true;
}

std::unique_ptr<Connector> ConnectorPool::MakeConnected() {
  auto connector = std::make_unique<Connector>();
  connector->FollowPool(&options_);
  std::unique_lock<std::mutex> oneAtATime(OneAtATimeConnects(), std::defer_lock);
  if (ConnectsOneAtATime()) {
    oneAtATime.lock();
  }
  if (!connector->Connect(dataSource_, user_, password_)) {
    return nullptr;
  }
  return connector;
}

bool ConnectorPool::Outlived(const Pooled& entry, Clock::time_point now) const {
  const long long lifetime = options_.Get(Option::kMaxLifetimeSeconds);
  return lifetime > 0 &&
         now - entry.connectedAt >=
             std::chrono::duration<double>(static_cast<double>(lifetime) * entry.lifetimeShare);
}

bool ConnectorPool::NeedsValidation(const Pooled& entry, Clock::time_point now) const {
  const long long window = options_.Get(Option::kValidateAfterIdleMilliseconds);
  return window == 0 || (window > 0 && now - entry.aliveAt > milliseconds(window));
}

void ConnectorPool::CountLeak(Pooled& entry, Clock::time_point now) {
  const long long threshold = options_.Get(Option::kLeakThresholdMilliseconds);
  if (threshold > 0 && !entry.leakCounted && now - entry.lentSince > milliseconds(threshold)) {
    entry.leakCounted = true;
    Count(Statistic::kLeaksSuspected);
  }
}

void ConnectorPool::NoteUsed() {
  const auto used = static_cast<unsigned int>(usingList_.size()) + pending_;
  if (used > maxUsedSize_.load(std::memory_order_relaxed)) {
    maxUsedSize_.store(used, std::memory_order_relaxed);
  }
}

void ConnectorPool::CountWait(WaitClock::duration waited) {
  const auto micros = static_cast<unsigned long long>(
      std::chrono::duration_cast<std::chrono::microseconds>(waited).count());
  Count(Statistic::kWaitMicrosecondsTotal, micros);
  auto& longest = statistics_[Statistic::kWaitMicrosecondsMax - 1];
  unsigned long long seen = longest.load(std::memory_order_relaxed);
  while (micros > seen && !longest.compare_exchange_weak(seen, micros, std::memory_order_relaxed)) {
  }
}

Connector* ConnectorPool::Lend(List& from, List::iterator entry, Clock::time_point now) {
  entry->lentSince = now;
  entry->leakCounted = false;
  // What the previous borrower's last call left is not the new borrower's to read.
  entry->connector->ForgetLastOperation();
  entry->lent = true;
  usingList_.splice(usingList_.begin(), from, entry);
  NoteUsed();
  return usingList_.front().connector.get();
}

void ConnectorPool::Drop(List& from, List::iterator entry, List& doomed, Statistic::Type reason) {
  entries_.Erase(entry->connector.get());
  doomed.splice(doomed.end(), from, entry);
  --poolSize_;
  Count(reason);
}

void ConnectorPool::PruneDeadIdle(List& doomed) {
  for (auto it = idleList_.begin(); it != idleList_.end();) {
    const auto next = std::next(it);
    if (!it->connector->IsAlive()) {
      Drop(idleList_, it, doomed, Statistic::kDropped);
    }
    it = next;
  }
}

bool ConnectorPool::Validate(ScopedLock& guard, List& from, List::iterator entry, List& probed) {
  entry->lent = false;
  probed.splice(probed.begin(), from, entry);
  ++pending_;
  guard.Unlock();
  const bool alive = entry->connector->CheckSession();
  guard.Lock();
  --pending_;
  Count(Statistic::kValidations);
  if (alive) {
    entry->aliveAt = Clock::now();
  } else {
    Count(Statistic::kValidationFailures);
  }
  return alive;
}

bool ConnectorPool::DropUnfitFront(Clock::time_point now, List& doomed) {
  const auto front = idleList_.begin();
  if (!front->connector->IsAlive()) {
    Drop(idleList_, front, doomed, Statistic::kDropped);
    return true;
  }
  if (Outlived(*front, now)) {
    Drop(idleList_, front, doomed, Statistic::kRetired);
    return true;
  }
  return false;
}

Connector* ConnectorPool::LendIdle(ScopedLock& guard, List& doomed) {
  while (!idleList_.empty()) {
    const auto now = Clock::now();
    if (DropUnfitFront(now, doomed)) {
      continue;
    }
    const auto front = idleList_.begin();
    if (!NeedsValidation(*front, now)) {
      return Lend(idleList_, front, now);
    }
    List probed;
    if (Validate(guard, idleList_, front, probed)) {
      return Lend(probed, front, front->aliveAt);
    }
    Drop(probed, front, doomed, Statistic::kDropped);
  }
  return nullptr;
}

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

Connector* ConnectorPool::Get() {
  Count(Statistic::kGets);
  List doomed;
  Wakes wakes;
  ScopedLock guard(&lock_);
  PruneDeadIdle(doomed);
  Connector* lent = LendIdle(guard, doomed);
  if (lent == nullptr && poolSize_ < maxSize_ && Grow()) {
    lent = Lend(idleList_, idleList_.begin(), Clock::now());
  }
  if (lent == nullptr) {
    Count(Statistic::kEmptyGets);
  }
  ServeWaiters(doomed, wakes);
  guard.Unlock();
  return lent;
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

void ConnectorPool::PutBack(Connector* connector) {
  List doomed;
  Wakes wakes;
  ScopedLock guard(&lock_);
  const List::iterator* known = entries_.Find(connector);
  const auto found = known != nullptr && (*known)->lent ? *known : usingList_.end();
  if (found != usingList_.end() && connector->InTransaction()) {
    // The borrower's thread ends the transaction, outside the pool's lock: a rollback is a
    // round trip. Only this borrower can give the connector back, so `found` stays valid.
    guard.Unlock();
    if (!connector->Rollback()) {
      connector->Disconnect();  // no longer alive: destroyed below
    }
    guard.Lock();
  }
  if (found == usingList_.end()) {
    System::Runtime::SetLastError(kNotInPoolError);
  } else {
    const auto now = Clock::now();
    CountLeak(*found, now);
    // A borrower that did not notice its connection was lost must not hand it to the next.
    if (!found->connector->IsAlive() || found->connector->IsConnectionLost()) {
      Drop(usingList_, found, doomed, Statistic::kDropped);
    } else if (Outlived(*found, now)) {
      Drop(usingList_, found, doomed, Statistic::kRetired);
    } else {
      // What the borrower set on the connector goes with it; the next borrower gets the pool's.
      connector->FollowPool(&options_);
      found->idleSince = now;
      found->aliveAt = now;
      found->lent = false;
      idleList_.splice(idleList_.begin(), usingList_, found);
    }
    ServeWaiters(doomed, wakes);
  }
  guard.Unlock();
}

void ConnectorPool::Maintain() {
  List doomed;
  List probing;
  Wakes wakes;
  ScopedLock guard(&lock_);
  const auto now = Clock::now();
  for (Pooled& entry : usingList_) {
    CountLeak(entry, now);
  }
  PruneDeadIdle(doomed);
  for (auto it = idleList_.begin(); it != idleList_.end();) {
    const auto next = std::next(it);
    if (Outlived(*it, now)) {
      Drop(idleList_, it, doomed, Statistic::kRetired);
    }
    it = next;
  }
  // The surplus goes longest idle first: from the back of the stack.
  const long long idleTimeout = options_.Get(Option::kIdleTimeoutSeconds);
  for (auto it = idleList_.end();
       idleTimeout > 0 && it != idleList_.begin() && poolSize_ > capacity_;) {
    --it;
    if (now - it->idleSince > seconds(idleTimeout)) {
      const auto closing = it;
      it = std::next(it);
      Drop(idleList_, closing, doomed, Statistic::kClosedIdle);
    }
  }
  for (auto it = idleList_.begin(); it != idleList_.end();) {
    const auto next = std::next(it);
    if (NeedsValidation(*it, now)) {
      probing.splice(probing.end(), idleList_, it);
    }
    it = next;
  }
  const unsigned int target = std::min(capacity_, maxSize_);
  const unsigned int refill = poolSize_ < target ? target - poolSize_ : 0;
  const auto probed = static_cast<unsigned int>(probing.size());
  poolSize_ += refill;
  pending_ += refill + probed;
  guard.Unlock();

  doomed.clear();
  // Destroyed only once they are out of entries_, under the lock: a connector made meanwhile
  // could have the address of one destroyed earlier.
  List failed;
  for (auto it = probing.begin(); it != probing.end();) {
    const auto next = std::next(it);
    if (!it->connector->CheckSession()) {
      failed.splice(failed.end(), probing, it);
    } else {
      it->aliveAt = Clock::now();
    }
    it = next;
  }
  const auto failedChecks = static_cast<unsigned int>(failed.size());
  std::list<std::unique_ptr<Connector>> made;
  bool refused = false;
  for (unsigned int i = 0; i < refill && !refused; ++i) {
    std::unique_ptr<Connector> connector = MakeConnected();
    refused = connector == nullptr;
    if (connector) {
      made.push_back(std::move(connector));
    }
  }

  guard.Lock();
  pending_ -= refill + probed;
  poolSize_ -= failedChecks + (refill - static_cast<unsigned int>(made.size()));
  Count(Statistic::kValidations, probed);
  Count(Statistic::kValidationFailures, failedChecks);
  Count(Statistic::kDropped, failedChecks);
  Count(Statistic::kConnects, made.size());
  Count(Statistic::kConnectFailures, refused ? 1 : 0);
  for (const Pooled& entry : failed) {
    entries_.Erase(entry.connector.get());
  }
  doomed.splice(doomed.end(), failed);
  idleList_.splice(idleList_.end(), probing);
  const auto refilled = Clock::now();
  for (std::unique_ptr<Connector>& connector : made) {
    idleList_.push_front(Adopt(std::move(connector), refilled));
    entries_.Insert(idleList_.front().connector.get(), idleList_.begin());
  }
  ServeWaiters(doomed, wakes);
  guard.Unlock();
}

unsigned int ConnectorPool::GetUsingSize() {
  ScopedLock guard(&lock_);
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

unsigned int ConnectorPool::GetAvailableSize() { return maxSize_ - GetUsingSize(); }

unsigned int ConnectorPool::GetMaxUsedSize() const {
  return maxUsedSize_.load(std::memory_order_relaxed);
}

unsigned long long ConnectorPool::GetStatistic(Statistic::Type statistic) const {
  switch (statistic) {
    case Statistic::kGets:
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
