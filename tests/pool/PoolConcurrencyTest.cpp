// Many borrowers on one small pool at once. Run under ThreadSanitizer as well (scripts/tsan).
//
// The test's own bookkeeping uses relaxed atomics only: any synchronisation it added between the
// threads would order the pool's memory accesses for ThreadSanitizer and could hide a race in it.

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "pool/PoolTest.h"

namespace vorna_test {
namespace {

// Which borrower holds which connector, keyed by the handle's address. A claim of a connector
// that someone else holds is a conflict: the pool lent it twice.
class OwnerMap {
 public:
  // Claims `connector` for `owner` (> 0); false when another owner holds it or the map is full.
  bool Claim(const void* connector, int owner) {
    Slot* slot = Find(connector);
    int none = 0;
    return slot != nullptr &&
           slot->owner.compare_exchange_strong(none, owner, std::memory_order_relaxed);
  }
  // Releases `connector`; false when `owner` did not hold it.
  bool Release(const void* connector, int owner) {
    Slot* slot = Find(connector);
    int expected = owner;
    return slot != nullptr &&
           slot->owner.compare_exchange_strong(expected, 0, std::memory_order_relaxed);
  }

 private:
  // Addresses are never removed: a destroyed connector's address may come back for a new one,
  // which then reuses the slot.
  struct Slot {
    std::atomic<std::uintptr_t> key{0};
    std::atomic<int> owner{0};
  };
  static constexpr std::size_t kSlots = 4096;

  Slot* Find(const void* connector) {
    const auto key = reinterpret_cast<std::uintptr_t>(connector);
    std::size_t index = std::hash<std::uintptr_t>{}(key) % kSlots;
    for (std::size_t probe = 0; probe < kSlots; ++probe, index = (index + 1) % kSlots) {
      std::uintptr_t found = slots_[index].key.load(std::memory_order_relaxed);
      if (found == 0 &&
          slots_[index].key.compare_exchange_strong(found, key, std::memory_order_relaxed)) {
        return &slots_[index];
      }
      if (found == key) {
        return &slots_[index];
      }
    }
    return nullptr;
  }

  std::vector<Slot> slots_ = std::vector<Slot>(kSlots);
};

struct Load {
  const char* name;
  int threads;
  int capacity;
  int maximum;
  int cycles;           // completed Get/use/PutBack cycles per thread
  int disconnectEvery;  // a borrower disconnects its connector on every n-th cycle
  bool nullPossible;    // false when there are at least as many connectors as threads
};

const Load kLoads[] = {
    {"16 borrowers on at most 4 connectors", 16, 2, 4, 150, 10, true},
    {"16 borrowers on at most 16 connectors, every Get served", 16, 0, 16, 60, 8, false},
};

// Every fault the borrowers see, counted; checked after the threads have joined.
struct Faults {
  std::atomic<int> lentTwice{0};
  std::atomic<int> overMaximum{0};  // more borrowers holding a connector than the maximum
  std::atomic<int> unjustifiedNull{0};
  std::atomic<int> brokenConnector{0};
  std::atomic<int> refusedPutBack{0};
  std::atomic<int> badSize{0};
  std::atomic<int> gaveUp{0};
};

using PoolConcurrencyTest = PoolTest;

TEST_P(PoolConcurrencyTest, BorrowersNeverShareAConnectorAndTheCountsAddUp) {
  for (const Load& load : kLoads) {
    SCOPED_TRACE(load.name);
    PoolPtr pool = NewPool(load.capacity, load.maximum);
    const auto maximum = static_cast<unsigned int>(load.maximum);
    OwnerMap owners;
    Faults faults;
    std::atomic<int> holding{0};
    std::atomic<int> ready{0};
    std::atomic<int> nulls{0};
    std::atomic<int> disconnects{0};

    auto borrower = [&](int owner) {
      runtime::SetLastError(kUntouchedError);
      ready.fetch_add(1, std::memory_order_relaxed);
      while (ready.load(std::memory_order_relaxed) < load.threads) {
        std::this_thread::yield();  // start together, for as much overlap as possible
      }
      // Bounds the retries of a null Get in time, so that a pool that never lends again fails
      // the test instead of hanging it. Not in attempts: on a loaded machine, with reconnects
      // that hold the pool's lock, a thread may yield through many empty Gets in a row.
      const auto giveUpAt = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      for (int cycle = 0; cycle < load.cycles;) {
        db::Connector::_Handle* connector = pool::Get(pool.get());
        if (connector == nullptr) {
          if (std::chrono::steady_clock::now() > giveUpAt) {
            faults.gaveUp.fetch_add(1, std::memory_order_relaxed);
            return;
          }
          nulls.fetch_add(1, std::memory_order_relaxed);
          if (!load.nullPossible) {
            faults.unjustifiedNull.fetch_add(1, std::memory_order_relaxed);
          }
          std::this_thread::yield();
          continue;
        }
        if (holding.fetch_add(1, std::memory_order_relaxed) >= load.maximum) {
          faults.overMaximum.fetch_add(1, std::memory_order_relaxed);
        }
        if (!owners.Claim(connector, owner)) {
          faults.lentTwice.fetch_add(1, std::memory_order_relaxed);
        }
        if (!Answers(connector)) {
          faults.brokenConnector.fetch_add(1, std::memory_order_relaxed);
        }
        if (cycle % 8 == owner % 8) {
          const unsigned int sizes[] = {
              pool::GetPoolSize(pool.get()),      pool::GetIdleSize(pool.get()),
              pool::GetUsingSize(pool.get()),     pool::GetDeadSize(pool.get()),
              pool::GetAvailableSize(pool.get()), pool::GetMaxUsedSize(pool.get())};
          for (unsigned int size : sizes) {
            if (size > maximum) {
              faults.badSize.fetch_add(1, std::memory_order_relaxed);
            }
          }
        }
        if ((cycle + owner) % load.disconnectEvery == 0) {
          db::Connector::Disconnect(connector);
          disconnects.fetch_add(1, std::memory_order_relaxed);
        }
        if (!owners.Release(connector, owner)) {
          faults.lentTwice.fetch_add(1, std::memory_order_relaxed);
        }
        holding.fetch_sub(1, std::memory_order_relaxed);
        pool::PutBack(pool.get(), connector);
        if (runtime::GetLastError() != kUntouchedError) {
          faults.refusedPutBack.fetch_add(1, std::memory_order_relaxed);
          runtime::SetLastError(kUntouchedError);
        }
        ++cycle;
      }
    };

    std::vector<std::thread> threads;
    for (int i = 1; i <= load.threads; ++i) {
      threads.emplace_back(borrower, i);
    }
    for (std::thread& thread : threads) {
      thread.join();
    }

    EXPECT_EQ(faults.lentTwice.load(), 0);
    EXPECT_EQ(faults.overMaximum.load(), 0);
    EXPECT_EQ(faults.unjustifiedNull.load(), 0);
    EXPECT_EQ(faults.brokenConnector.load(), 0);
    EXPECT_EQ(faults.refusedPutBack.load(), 0);
    EXPECT_EQ(faults.badSize.load(), 0);
    EXPECT_EQ(faults.gaveUp.load(), 0);
    EXPECT_GT(disconnects.load(), 0);

    const Counts after = CountsOf(pool.get());
    EXPECT_EQ(after.pool, after.idle + after.lent) << after;
    EXPECT_LE(after.pool, maximum) << after;
    EXPECT_EQ(after.lent, 0U) << after;
    EXPECT_EQ(after.dead, 0U) << after;
    EXPECT_GE(after.maxUsed, 1U) << after;
    EXPECT_LE(after.maxUsed, maximum) << after;
    RecordProperty(std::string("nulls_") + std::to_string(load.maximum), nulls.load());
  }
}

// Waiters queued one after another on a pool of one are served in the order they queued, each
// by the PutBack of the one before, while other threads keep trying to get ahead of them with
// Get and with short GetWaits. It may take the connector ahead of the front waiter while that
// one has waited less than kFairAfterMicroseconds, and past that only while the front waiter
// wakes up: from when it was owed the connector (its bound ran out while it was at the front,
// or it came to the front past its bound) a wake-up later, it is served before anyone else.
// Each loan ahead is checked against the earliest time the front waiter can have queued and
// come to the front, which only undercounts how long it was owed, so a pool that keeps the
// bound cannot fail the check. With 0 no one goes ahead at all.
TEST_P(PoolConcurrencyTest, NoWaiterIsOvertakenPastTheBound) {
  using Clock = std::chrono::steady_clock;
  constexpr int kWaiters = 8;
  constexpr int kRounds = 3;
  // A thread's wake-up, generously: on a loaded machine a woken thread may wait several of the
  // scheduler's time slices before it runs, and lose its try more than once. Measured on 15
  // processors at load 14, the latest loan ahead came 1-4 ms after the front waiter was owed;
  // at load 37, 25 ms was passed now and then. With the bound removed the loans ahead came up
  // to 40-100 ms late, so this catches a pool that overtakes its waiters for good (the
  // borrowers' time limit), not every loss of the bound.
  constexpr auto kWakeUp = std::chrono::milliseconds(100);
  constexpr auto kBargerLoan = std::chrono::microseconds(50);
  constexpr int kBargers = 3;
  struct Case {
    const char* what;
    long long fairAfterMicroseconds;
  };
  for (const Case c : {Case{"always in order", 0}, Case{"the default bound", 1000},
                       Case{"a 20 ms bound", 20000}}) {
    SCOPED_TRACE(c.what);
    PoolPtr pool = NewPool(1, 1);
    ASSERT_EQ(pool::GetPoolSize(pool.get()), 1U);
    ASSERT_TRUE(
        pool::SetOption(pool.get(), db::Option::kFairAfterMicroseconds, c.fairAfterMicroseconds));
    const auto bound = std::chrono::microseconds(c.fairAfterMicroseconds);
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      db::Connector::_Handle* held = pool::Get(pool.get());
      ASSERT_NE(held, nullptr);
      const unsigned long long waitsBefore = pool::GetStatistic(pool.get(), db::Statistic::kWaits);
      std::atomic<int> served{0};
      std::vector<std::atomic<int>> order(kWaiters);
      std::vector<std::atomic<bool>> got(kWaiters);
      // When each waiter had its connector, in steady-clock ticks: the next came to the front
      // no earlier.
      std::vector<std::atomic<Clock::rep>> gotAt(kWaiters);
      // When each waiter was seen queued: no earlier than it queued.
      std::vector<Clock::time_point> queuedBy(kWaiters);
      std::vector<std::thread> waiters;
      for (int i = 0; i < kWaiters; ++i) {
        waiters.emplace_back([&, i] {
          db::Connector::_Handle* connector = pool::GetWait(pool.get(), 60000);
          if (connector != nullptr) {
            order[static_cast<std::size_t>(served.fetch_add(1, std::memory_order_relaxed))].store(
                i, std::memory_order_relaxed);
            gotAt[static_cast<std::size_t>(i)].store(Clock::now().time_since_epoch().count(),
                                                     std::memory_order_relaxed);
            got[static_cast<std::size_t>(i)].store(true, std::memory_order_relaxed);
            pool::PutBack(pool.get(), connector);
          }
        });
        // The next one starts only once this one is queued, so the queue's order is known.
        const auto giveUpAt = Clock::now() + std::chrono::seconds(30);
        while (pool::GetStatistic(pool.get(), db::Statistic::kWaits) < waitsBefore + i + 1U &&
               Clock::now() < giveUpAt) {
          std::this_thread::yield();
        }
        queuedBy[static_cast<std::size_t>(i)] = Clock::now();
      }
      std::atomic<bool> done{false};
      std::atomic<Clock::rep> releasedAt{0};  // when the first waiter came to the front
      std::atomic<int> wentAhead{0};
      std::atomic<int> pastTheBound{0};
      std::atomic<long long> longestLate{0};  // the latest loan ahead past owed, in us
      // Several, so that when one gives the connector back another is already asking for it:
      // without the bound a waiter woken to try would nearly always find it taken.
      const auto barge = [&] {
        // Bounded, so that a pool that lets them go ahead for good fails rather than hangs.
        const auto stopAt = Clock::now() + std::chrono::seconds(5);
        for (int n = 0; !done.load(std::memory_order_relaxed) && Clock::now() < stopAt; ++n) {
          const auto asked = Clock::now();
          db::Connector::_Handle* connector =
              n % 2 == 0 ? pool::Get(pool.get()) : pool::GetWait(pool.get(), 1);
          if (connector == nullptr) {
            std::this_thread::yield();
            continue;
          }
          // While it holds the pool's one connector no waiter can be served: who is still
          // waiting is settled.
          for (int i = 0; i < kWaiters; ++i) {
            if (!got[static_cast<std::size_t>(i)].load(std::memory_order_relaxed)) {
              wentAhead.fetch_add(1, std::memory_order_relaxed);
              const Clock::time_point front(Clock::duration(
                  i == 0 ? releasedAt.load(std::memory_order_relaxed)
                         : gotAt[static_cast<std::size_t>(i - 1)].load(std::memory_order_relaxed)));
              const Clock::time_point owed =
                  std::max(queuedBy[static_cast<std::size_t>(i)] + bound, front);
              const long long late =
                  std::chrono::duration_cast<std::chrono::microseconds>(asked - owed).count();
              if (late > longestLate.load(std::memory_order_relaxed)) {
                longestLate.store(late, std::memory_order_relaxed);
              }
              if (asked >= owed + (c.fairAfterMicroseconds == 0 ? Clock::duration(0) : kWakeUp)) {
                pastTheBound.fetch_add(1, std::memory_order_relaxed);
              }
              break;
            }
          }
          // Held about as long as a woken waiter takes to run, so that without the bound the
          // waiters would find it taken again whenever they try.
          for (const auto until = Clock::now() + kBargerLoan; Clock::now() < until;) {
          }
          pool::PutBack(pool.get(), connector);
        }
      };
      std::vector<std::thread> bargers;
      bargers.reserve(kBargers);
      for (int b = 0; b < kBargers; ++b) {
        bargers.emplace_back(barge);
      }
      releasedAt.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
      pool::PutBack(pool.get(), held);
      for (std::thread& waiter : waiters) {
        waiter.join();
      }
      done.store(true, std::memory_order_relaxed);
      for (std::thread& barger : bargers) {
        barger.join();
      }
      ASSERT_EQ(served.load(), kWaiters);
      for (int i = 0; i < kWaiters; ++i) {
        EXPECT_EQ(order[static_cast<std::size_t>(i)].load(), i) << "served " << i << "th";
      }
      EXPECT_EQ(pastTheBound.load(), 0) << wentAhead.load() << " loans went ahead";
      if (c.fairAfterMicroseconds == 0) {
        EXPECT_EQ(wentAhead.load(), 0);
      }
      RecordProperty(std::string("went_ahead_") + std::to_string(c.fairAfterMicroseconds) + "_" +
                         std::to_string(round),
                     wentAhead.load());
      RecordProperty(std::string("latest_ahead_us_") + std::to_string(c.fairAfterMicroseconds) +
                         "_" + std::to_string(round),
                     std::to_string(longestLate.load()));
    }
    EXPECT_EQ(pool::GetUsingSize(pool.get()), 0U);
  }
}

// Threads that never stop borrowing from a pool of one, each taking the connector again the
// moment it gave it back, and one waiter on a thread the system schedules last (nice 19): the
// waiter is still served, long before its timeout and while they go on borrowing.
TEST_P(PoolConcurrencyTest, ASlowWaiterAmongBusyBorrowersIsStillServed) {
  using Clock = std::chrono::steady_clock;
  constexpr int kBorrowers = 3;
  constexpr auto kBorrowFor = std::chrono::seconds(5);
  for (const long long fairAfter : {0LL, 1000LL}) {
    SCOPED_TRACE("kFairAfterMicroseconds " + std::to_string(fairAfter));
    PoolPtr pool = NewPool(1, 1);
    ASSERT_EQ(pool::GetPoolSize(pool.get()), 1U);
    ASSERT_TRUE(pool::SetOption(pool.get(), db::Option::kFairAfterMicroseconds, fairAfter));
    std::atomic<bool> waiterDone{false};
    std::atomic<int> started{0};
    std::atomic<long long> loans{0};
    const auto stopAt = Clock::now() + kBorrowFor;
    std::vector<std::thread> borrowers;
    borrowers.reserve(kBorrowers);
    for (int b = 0; b < kBorrowers; ++b) {
      borrowers.emplace_back([&] {
        started.fetch_add(1, std::memory_order_relaxed);
        while (!waiterDone.load(std::memory_order_relaxed) && Clock::now() < stopAt) {
          db::Connector::_Handle* connector = pool::Get(pool.get());
          while (connector != nullptr && !waiterDone.load(std::memory_order_relaxed) &&
                 Clock::now() < stopAt) {
            loans.fetch_add(1, std::memory_order_relaxed);
            // A few microseconds of work per loan.
            for (const auto until = Clock::now() + std::chrono::microseconds(5);
                 Clock::now() < until;) {
            }
            pool::PutBack(pool.get(), connector);
            connector = pool::Get(pool.get());
          }
          if (connector != nullptr) {
            pool::PutBack(pool.get(), connector);
          }
        }
      });
    }
    Clock::duration waited{};
    bool servedInTime = false;
    std::thread slow([&] {
      setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 19);
      while (started.load(std::memory_order_relaxed) < kBorrowers ||
             loans.load(std::memory_order_relaxed) < 100) {
        std::this_thread::yield();
      }
      const auto began = Clock::now();
      db::Connector::_Handle* connector = pool::GetWait(pool.get(), 60000);
      waited = Clock::now() - began;
      servedInTime = connector != nullptr && Clock::now() < stopAt;
      waiterDone.store(true, std::memory_order_relaxed);
      if (connector != nullptr) {
        pool::PutBack(pool.get(), connector);
      }
    });
    slow.join();
    for (std::thread& borrower : borrowers) {
      borrower.join();
    }
    EXPECT_TRUE(servedInTime) << "waited " << std::chrono::duration<double>(waited).count() << " s";
    EXPECT_EQ(pool::GetUsingSize(pool.get()), 0U);
    RecordProperty(
        "slow_waiter_us_" + std::to_string(fairAfter),
        std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(waited).count()));
  }
}

VORNA_INSTANTIATE_BACKENDS(PoolConcurrencyTest);

}  // namespace
}  // namespace vorna_test
