// Making connectors and lending them: Get, PutBack and the bookkeeping both share with the
// waiters' hand-off.
#include "Impl/ConnectorPool.h"

#include <time.h>

#include <mutex>

#include "Impl/SessionProbe.h"
#include "Odbc/DriverProfile.h"

namespace Vorna::Base::Database::Impl {

namespace {

using std::chrono::milliseconds;

// Connectors retire up to this share of the lifetime early, spread at random.
constexpr double kMaxLifetimeJitter = 0.025;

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
                             int maximum, int /*reserved*/, bool prefill)
    : random_(std::random_device{}()),
      dataSource_(dsn),
      user_(user),
      password_(password),
      capacity_(static_cast<unsigned int>(capacity)),
      maxSize_(static_cast<unsigned int>(maximum)) {
  if (prefill) {
    Prefill();
  }
}

void ConnectorPool::Prefill() {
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
  connector->ReportDeathsTo(&deaths_);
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

void ConnectorPool::Drop(List& from, List::iterator entry, List& doomed, Statistic::Type reason) {
  entries_.Erase(entry->connector.get());
  doomed.splice(doomed.end(), from, entry);
  --poolSize_;
  Count(reason);
}

void ConnectorPool::PruneDeadIdle(List& doomed) {
  // Only a connector that died since the last walk can be dead and idle: the rest were alive
  // when lent or given back. Taken before the walk, so that one dying during it is walked for
  // by the next Get.
  if (deaths_.load(std::memory_order_acquire) == 0 ||
      deaths_.exchange(0, std::memory_order_acq_rel) == 0) {
    return;
  }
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
  const auto deadline = WaitClock::now() + ProbeBound(options_.Get(Option::kQueryTimeoutSeconds));
  guard.Unlock();
  SessionProbe probe(*entry->connector);
  const SessionProbe::Answer answer = probe.Wait(deadline);
  guard.Lock();
  --pending_;
  Count(Statistic::kValidations);
  if (answer == SessionProbe::Answer::kAlive) {
    entry->aliveAt = Clock::now();
    return true;
  }
  Count(Statistic::kValidationFailures);
  if (answer == SessionProbe::Answer::kNoAnswer) {
    // Out of entries_ before the check's thread may destroy it: a connector made later could
    // have its address. The caller's Drop then has no connector to erase.
    entries_.Erase(entry->connector.get());
    entry->connector->ReportDeathsTo(nullptr);  // it may outlive the pool
    entry->connector = probe.Abandon(std::move(entry->connector));
  }
  return false;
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
  // What nearly every loan finds: a front connector that is alive, young enough and needs no
  // check. Apart from the loop below, which holds the validation's state, so that a loan like
  // that pays for none of it.
  if (!idleList_.empty()) {
    const auto now = Clock::now();
    const auto front = idleList_.begin();
    if (front->connector->IsAlive() && !Outlived(*front, now) && !NeedsValidation(*front, now)) {
      return Lend(idleList_, front, now);
    }
  }
  return LendIdleChecked(guard, doomed);
}

Connector* ConnectorPool::LendIdleChecked(ScopedLock& guard, List& doomed) {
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

Connector* ConnectorPool::Get() {
  List doomed;
  Wakes wakes;
  ScopedLock guard(&lock_);
  CountGet();
  PruneDeadIdle(doomed);
  Connector* lent = nullptr;
  // What is free is owed to a running waiter whose turn came; ServeWaiters below hands it over.
  if (!WaitersGoFirst()) {
    lent = LendIdle(guard, doomed);
    if (lent == nullptr && poolSize_ < maxSize_ && Grow()) {
      lent = Lend(idleList_, idleList_.begin(), Clock::now());
    }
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
  if (found != usingList_.end() &&
      (connector->InTransaction() || connector->HasPendingBatch() ||
       connector->HoldsStreamedResult() || connector->KeepsValueBuffers())) {
    // The borrower's thread closes a streamed result, ends the transaction and frees a batch and
    // the buffers of long values it left, outside the pool's lock: a close or a rollback is a
    // round trip. Only this borrower can give the connector back, so `found` stays valid. A
    // rollback that succeeds does not prove a connection whose loss the borrower saw, nor, on
    // psqlODBC, one whose loss only the driver saw.
    guard.Unlock();
    connector->DropPendingBatch();
    connector->FreeValueBuffers();
    if (!connector->CloseStreamedResult()) {
      connector->Disconnect();  // its server may still hold the result: destroyed below
    } else if (connector->InTransaction()) {
      const bool lost = connector->IsConnectionLost();
      if (!connector->Rollback() || lost || !connector->ConnectionStands()) {
        connector->Disconnect();  // no longer alive: destroyed below
      }
    }
    guard.Lock();
  }
  if (found == usingList_.end()) {
    System::Runtime::SetLastError(kNotInPoolError);
  } else {
    const auto now = Clock::now();
    CountLeak(*found, now);
    // A borrower that did not notice its connection was lost must not hand it to the next.
    // Nor one whose driver knows it lost the connection although its last call succeeded (a
    // rollback that psqlODBC ends without the server, the borrower's or a transaction
    // object's); a loan without a failure makes no call for it here.
    if (!found->connector->FitToLendAgain()) {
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

}  // namespace Vorna::Base::Database::Impl
