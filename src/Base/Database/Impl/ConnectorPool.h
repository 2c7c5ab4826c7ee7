#ifndef VORNA_BASE_DATABASE_IMPL_CONNECTOR_POOL_H
#define VORNA_BASE_DATABASE_IMPL_CONNECTOR_POOL_H

#include <Vorna/Base/Database.h>
#include <Vorna/Base/System.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <random>
#include <string>

#include "Impl/Connector.h"
#include "Impl/Options.h"
#include "Impl/PointerMap.h"
#include "Impl/ScopedLock.h"

namespace Vorna::Base::Database::Impl {

// Connectors to one data source, made and connected by the pool, lent one caller at a time.
// The pool owns every connector it made, lent ones included. The idle list is a stack: the
// connector given back last is lent first, so the list runs from the most recently idle to the
// longest idle. Lock order: the pool's lock, then a connector's.
//
// A slot is "pending" while its connector is being connected or validated without the pool's
// lock: it is in poolSize_ and counts as lent, but is in neither list.
class ConnectorPool {
 public:
  // Connects up to min(capacity, maximum) connectors; a failed connect ends the prefill. Both
  // sizes are taken as unsigned, so a negative one acts as a very large count. The first string
  // and the last integer are accepted for callers that pass them and have no effect.
  // With `prefill` false it connects nothing until Prefill, so that options can be set first.
  ConnectorPool(const std::string& name, const std::string& dsn, const std::string& user,
                const std::string& password, int capacity, int maximum, int reserved,
                bool prefill = true);
  // Destroys every connector, lent ones too.
  // NOLINTNEXTLINE(bugprone-exception-escape): its one ScopedLock cannot be misused, so no throw.
  virtual ~ConnectorPool();

  ConnectorPool(const ConnectorPool&) = delete;
  ConnectorPool& operator=(const ConnectorPool&) = delete;

  // Drops dead idle connectors, makes one if none is idle and the maximum allows, and lends the
  // front idle connector. Null when there is none to lend. Connects under the lock.
  Connector* Get();
  // Like Get, but queues for up to `timeoutMilliseconds` when nothing can be lent, and connects
  // without the lock. 0 or less is Get.
  Connector* GetWait(int timeoutMilliseconds);
  // Takes back a lent connector (destroyed when it is no longer alive or has outlived its
  // lifetime). Records kNotInPoolError for a connector this pool has not lent.
  void PutBack(Connector* connector);
  void Maintain();
  // Connects up to min(capacity, maximum) connectors; a failed connect ends it.
  void Prefill();

  unsigned int GetCapacitySize() const { return capacity_; }
  unsigned int GetUsingSize();
  unsigned int GetIdleSize();
  unsigned int GetDeadSize();
  unsigned int GetPoolSize();
  unsigned int GetAvailableSize();
  unsigned int GetMaxUsedSize() const;
  unsigned long long GetStatistic(Statistic::Type statistic) const;

  bool SetOption(Option::Type option, long long value) {
    return Impl::SetOption(options_, kPoolOption, option, value);
  }
  bool GetOption(Option::Type option, long long& value) const {
    return Impl::GetOption(options_, kPoolOption, option, value);
  }

 private:
  // The bookkeeping clock: monotonic at the kernel's tick (a few milliseconds), and read in a
  // few nanoseconds, so that lending pays next to nothing for the time-based options.
  struct Clock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<Clock>;
    static constexpr bool is_steady = true;
    static time_point now() noexcept;
  };
  // For the time a GetWait may take and the wait times it reports.
  using WaitClock = std::chrono::steady_clock;

  // A connector and what the pool knows of it.
  struct Pooled {
    std::unique_ptr<Connector> connector;
    Clock::time_point connectedAt;
    // The share of the lifetime after which it retires: 1 minus a random jitter, so that
    // connectors made together do not all retire together.
    double lifetimeShare = 1.0;
    Clock::time_point idleSince;  // when it last became idle
    Clock::time_point aliveAt;    // when its session was last known to work
    Clock::time_point lentSince;
    bool leakCounted = false;
    bool lent = false;  // in usingList_, so that PutBack may take it back
  };
  using List = std::list<Pooled>;

  // A GetWait queued for its turn, on its own stack. ServeWaiters hands it, under lock_, a
  // connector already moved to usingList_, a reserved pending slot to connect, or (while
  // running borrowers may still go ahead) only the news that something came free, to try for
  // again; then it marks it kServed. From that store on it may return, unless it had gone to
  // sleep, in which case it waits for `woken` and the server touches it until that is set.
  struct Waiter {
    enum State : int { kSpinning, kSleeping, kServed };
    enum class Grant { kConnector, kSlot, kRetry };
    Grant grant = Grant::kSlot;
    List::iterator entry;  // the connector, for kConnector
    // For kConnector: lent already and needing no check, so the waiter takes it without the
    // pool's lock (every other outcome takes the lock again).
    Connector* ready = nullptr;
    std::atomic<int> state{kSpinning};
    Waiter* nextToWake = nullptr;
    std::mutex mutex;  // guards `woken`
    std::condition_variable wake;
    bool woken = false;
    // Woken to try for what came free and not yet back at the lock; it stays in the queue
    // meanwhile. Guarded by lock_.
    bool trying = false;
    // Lost a try after its turn had come: what comes free next is handed to it, running or not.
    // Guarded by lock_.
    bool lostAtItsTurn = false;
    WaitClock::time_point queuedAt;
    // Set by the waiter itself once its turn has come (a share of kFairAfterMicroseconds, see
    // AwaitTurn); read under lock_.
    std::atomic<bool> owed{false};
    // When the waiter last came back from a yield, in WaitClock ticks: whether it runs.
    std::atomic<long long> ranAt{0};
  };
  // The sleeping waiters served under lock_, woken after it is released (by Flush, or when this
  // goes out of scope, so declare it before the lock's guard): the wake-up is a system call,
  // and the woken thread needs nothing of the lock.
  class Wakes {
   public:
    Wakes() = default;
    Wakes(const Wakes&) = delete;
    Wakes& operator=(const Wakes&) = delete;
    ~Wakes() {
      if (first_ != nullptr) {
        Flush();
      }
    }
    void Serve(Waiter& waiter);
    void Flush();

   private:
    Waiter* first_ = nullptr;
  };

  // Makes and connects a connector and pushes it on the idle list. Called under lock_.
  bool Grow();
  // A connected connector's bookkeeping from `now`; under lock_ (draws the jitter).
  Pooled Adopt(std::unique_ptr<Connector> connector, Clock::time_point now);
  // Drops every dead idle connector, when any of the pool's connectors died since it last did.
  void PruneDeadIdle(List& doomed);
  // Drops the front idle connector when it is dead or has outlived its lifetime; true when it
  // did (look at the new front then). The idle list must not be empty.
  bool DropUnfitFront(Clock::time_point now, List& doomed);
  // Lends the front idle connector that is alive, has not outlived its lifetime and passes
  // validation, dropping those that do not; null when none is left. Called under `guard`, which it
  // releases while it validates.
  Connector* LendIdle(ScopedLock& guard, List& doomed);
  // LendIdle's loop, for a front connector that must be dropped or checked first.
  [[gnu::noinline]] Connector* LendIdleChecked(ScopedLock& guard, List& doomed);
  // Checks the session of `entry` of `from` without the lock, counting it as pending meanwhile;
  // `entry` ends in `probed`. Under `guard`, which it releases for the check.
  bool Validate(ScopedLock& guard, List& from, List::iterator entry, List& probed);
  // Moves `entry` of `from` to the lent list and returns its connector. Here, so that every
  // loan's path has it inline.
  Connector* Lend(List& from, List::iterator entry, Clock::time_point now) {
    entry->lentSince = now;
    entry->leakCounted = false;
    // What the previous borrower's last call left is not the new borrower's to read.
    entry->connector->ForgetLastOperation();
    entry->lent = true;
    usingList_.splice(usingList_.begin(), from, entry);
    NoteUsed();
    return usingList_.front().connector.get();
  }
  // Moves `entry` of `from` to `doomed`, which the caller destroys after unlocking, and counts
  // it as `reason`.
  void Drop(List& from, List::iterator entry, List& doomed, Statistic::Type reason);
  // Hands what is free, idle connectors first, then room to connect, to the queued waiters, in
  // the order they queued: to each whose turn came and that runs (see HandedOver) the connector or
  // room itself, to any other only a wake-up to come and try for it, so that a running borrower
  // may take it first. One free connector or room is left for each waiter on its way to try. Every
  // section of lock_ that may free something ends with it, so while anyone waits nothing is
  // free when lock_ is released but what a woken waiter is on its way to try for.
  void ServeWaiters(List& doomed, Wakes& wakes) {
    if (!waiters_.empty()) {
      ServeQueue(doomed, wakes);
    }
  }
  void ServeQueue(List& doomed, Wakes& wakes);
  // Whether ServeQueue hands what comes free to `waiter` itself: its turn has come (see
  // Waiter::owed) and it runs (awake in AwaitTurn and back from a yield moments ago), or it lost
  // a try after its turn, or the option is 0. Any other waiter is only woken to try, and running
  // borrowers may go ahead meanwhile: one before its turn, or one past it once, while it wakes up
  // or waits for a processor.
  bool HandedOver(const Waiter& waiter) const;
  // Whether a newcomer must leave what is free to the queue: some waiter that is not already on
  // its way to try would be handed it (HandedOver).
  bool WaitersGoFirst() const;
  // Lends an idle connector or reserves room to connect (`connect`); neither when nothing is
  // free. Under `guard`, which it releases while it validates.
  Connector* TakeFree(ScopedLock& guard, List& doomed, bool& connect);
  // Waits, without the lock, until `waiter` (in the queue) is served or `deadline` passes; true
  // when served. Wakes what `wakes` holds once the lock is released. Under `guard`, held again on
  // return unless the waiter was handed a connector ready to use (`ready`).
  bool AwaitTurn(ScopedLock& guard, Waiter& waiter, WaitClock::time_point deadline, Wakes& wakes);
  // Queues the calling GetWait and waits, for up to `timeoutMilliseconds`, until it is handed a
  // connector (returned) or room (`connect`), or takes one when woken to try; null and no room
  // when the time runs out. Under `guard`, held again on return unless the connector came ready
  // to use (see AwaitTurn).
  Connector* WaitInQueue(ScopedLock& guard, int timeoutMilliseconds, List& doomed, Wakes& wakes,
                         bool& connect);
  // The connector ServeWaiters handed to a waiter, validated on the waiter's thread when its
  // window asks; one that fails is dropped and its room reserved for the waiter (`connect`).
  Connector* CheckHanded(ScopedLock& guard, List::iterator entry, List& doomed, bool& connect);
  // Connects the connector of a reserved slot without the lock and lends it; null, the slot
  // freed, when the connect fails. Under `guard`, which it releases for the connect.
  Connector* ConnectReserved(ScopedLock& guard);
  // A new connector of the pool, connected; null when the connect fails. Grow calls it under
  // lock_, GetWait and Maintain without it for a pending slot.
  std::unique_ptr<Connector> MakeConnected();
  // Whether this pool's connects must wait for the other connects of the same kind of driver
  // in the process; learned from the data source on first use.
  bool ConnectsOneAtATime();

  bool Outlived(const Pooled& entry, Clock::time_point now) const;
  bool NeedsValidation(const Pooled& entry, Clock::time_point now) const;
  void CountLeak(Pooled& entry, Clock::time_point now);
  // Raises the most lent at once to what is lent now. Under lock_.
  void NoteUsed() {
    const auto used = static_cast<unsigned int>(usingList_.size()) + pending_;
    if (used > maxUsedSize_.load(std::memory_order_relaxed)) {
      maxUsedSize_.store(used, std::memory_order_relaxed);
    }
  }
  void Count(Statistic::Type statistic, unsigned long long amount = 1) {
    statistics_[static_cast<std::size_t>(statistic) - 1].fetch_add(amount,
                                                                   std::memory_order_relaxed);
  }
  void CountWait(WaitClock::duration waited);
  // Counts a Get or GetWait call; under lock_, the only place kGets is written.
  void CountGet() {
    gets_.store(gets_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }

  // Guarded by lock_. Moving a connector between the lists splices its node, so lending and
  // taking back allocate nothing.
  List idleList_;
  List usingList_;
  unsigned int poolSize_ = 0;  // idle, lent and pending
  unsigned int pending_ = 0;
  std::deque<Waiter*> waiters_;
  // Bumped by the pool's connectors as they stop being alive (see Connector::ReportDeathsTo),
  // lent or idle, and cleared by the walk for dead idle ones, which it spares while it is 0.
  std::atomic<unsigned int> deaths_{0};
  // Every connector the pool holds, to its entry: PutBack finds the one given back without
  // walking the lent list, whose entries other threads are writing to.
  PointerMap<Connector, List::iterator> entries_;
  std::minstd_rand random_;

  const std::string dataSource_;
  const std::string user_;
  const std::string password_;  // kept only to connect the pool's connectors
  const unsigned int capacity_;
  const unsigned int maxSize_;
  // Written under lock_, read without it.
  std::atomic<unsigned int> maxUsedSize_{0};
  // Read and written without lock_: each value is atomic, and connectors take them on their
  // borrowers' threads.
  OptionValues options_{DefaultOptions()};
  enum ConnectRule : int { kRuleUnknown, kRuleFree, kRuleOneAtATime };
  std::atomic<int> connectRule_{kRuleUnknown};
  // Each on cache lines of their own, apart from the lock's: a statistic counted without the
  // lock must not take the lock's line from the thread that holds it. kGets is not among them.
  alignas(64) std::array<std::atomic<unsigned long long>, Statistic::kLeaksSuspected> statistics_{};
  alignas(64) System::Threading::CriticalSection lock_{4000};
  // kGets, on the lock's cache line, which every call holds when it counts: a counter bumped
  // only under lock_ needs no atomic increment, and one of its own line would be one more line
  // that each call takes from the last caller.
  std::atomic<unsigned long long> gets_{0};
};
static_assert(sizeof(System::Threading::CriticalSection) +
                      sizeof(std::atomic<unsigned long long>) <=
                  64,
              "kGets shares the lock's cache line");

}  // namespace Vorna::Base::Database::Impl

#endif  // VORNA_BASE_DATABASE_IMPL_CONNECTOR_POOL_H
