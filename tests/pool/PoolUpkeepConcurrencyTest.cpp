// Many borrowers mixing Get, GetWait, PutBack and Maintain on one pool whose connectors are
// validated at every loan, retire after a second and close after a second idle beyond the
// capacity, while they work. Run under ThreadSanitizer as well
// (scripts/tsan). The bookkeeping uses relaxed atomics only, as in PoolConcurrencyTest.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <set>
#include <thread>
#include <vector>

#include "pool/PoolTest.h"

namespace vorna_test {
namespace {

namespace statistic = db::Statistic;
using Clock = std::chrono::steady_clock;

constexpr int kThreads = 16;
constexpr int kMaximum = 8;
constexpr int kCapacity = 4;
constexpr int kCyclesPerThread = 6250;  // 100 000 in all
// The disconnects stay among the first cycles, or no connector would live long enough to
// retire; after those each thread goes on for longer than the connectors' lifetime.
constexpr int kDisconnectingCycles = kCyclesPerThread / 4;
constexpr auto kRunAfterDisconnects = std::chrono::milliseconds(1500);
constexpr int kMostCyclesPerThread = 10 * kCyclesPerThread;
// Bounds the run on a slow machine; the cycles done by then are checked just the same.
constexpr auto kTimeLimit = std::chrono::seconds(40);

unsigned long long Stat(pool::_Handle* p, statistic::Type s) { return pool::GetStatistic(p, s); }

// The pool times loans by the kernel's coarse clock, which on a busy virtual machine can stand
// still for longer than a 5 ms sleep. A slow loan lasts 5 ms and until that clock has moved past
// the 1 ms leak threshold, so that every slow loan is one the pool must count.
void HoldPastTheLeakThreshold() {
  auto coarseMilliseconds = [] {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
  };
  const long long lentAt = coarseMilliseconds();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  for (int round = 0; round < 1000 && coarseMilliseconds() - lentAt <= 2; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

using PoolUpkeepConcurrencyTest = PoolTest;

TEST_P(PoolUpkeepConcurrencyTest, MixedCyclesLendNothingTwiceAndTheCountsStayExact) {
  PoolPtr p = NewPool(kCapacity, kMaximum);
  ASSERT_EQ(pool::GetPoolSize(p.get()), static_cast<unsigned int>(kCapacity));
  ASSERT_TRUE(pool::SetOption(p.get(), db::Option::kValidateAfterIdleMilliseconds, 0));
  ASSERT_TRUE(pool::SetOption(p.get(), db::Option::kMaxLifetimeSeconds, 1));
  ASSERT_TRUE(pool::SetOption(p.get(), db::Option::kIdleTimeoutSeconds, 1));
  ASSERT_TRUE(pool::SetOption(p.get(), db::Option::kLeakThresholdMilliseconds, 1));
  std::atomic<int> holding{0};
  std::atomic<int> overMaximum{0};
  std::atomic<int> lentTwice{0};
  std::atomic<int> broken{0};
  std::atomic<long long> loans{0};
  std::atomic<long long> nulls{0};
  std::atomic<long long> disconnects{0};
  std::atomic<long long> cycles{0};
  std::atomic<long long> slowLoans{0};
  std::atomic<int> ready{0};
  // Who holds which connector; a claim of a held one means it was lent twice.
  std::vector<std::atomic<const void*>> held(kThreads + 1);
  const auto stopAt = Clock::now() + kTimeLimit;

  auto borrower = [&](int owner) {
    ready.fetch_add(1, std::memory_order_relaxed);
    while (ready.load(std::memory_order_relaxed) < kThreads) {
      std::this_thread::yield();
    }
    auto runsUntil = Clock::time_point::min();
    for (int cycle = 0; (cycle < kCyclesPerThread || Clock::now() < runsUntil) &&
                        cycle < kMostCyclesPerThread && Clock::now() < stopAt;
         ++cycle) {
      if (cycle == kDisconnectingCycles) {
        runsUntil = Clock::now() + kRunAfterDisconnects;
      }
      cycles.fetch_add(1, std::memory_order_relaxed);
      const int kind = (cycle + owner) % 16;
      if (kind == 0) {
        pool::Maintain(p.get());
        continue;
      }
      db::Connector::_Handle* c = kind % 4 == 1 ? pool::Get(p.get()) : pool::GetWait(p.get(), 2000);
      if (c == nullptr) {
        nulls.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      loans.fetch_add(1, std::memory_order_relaxed);
      if (holding.fetch_add(1, std::memory_order_relaxed) >= kMaximum) {
        overMaximum.fetch_add(1, std::memory_order_relaxed);
      }
      for (int other = 1; other <= kThreads; ++other) {
        if (held[static_cast<std::size_t>(other)].load(std::memory_order_relaxed) == c) {
          lentTwice.fetch_add(1, std::memory_order_relaxed);
        }
      }
      held[static_cast<std::size_t>(owner)].store(c, std::memory_order_relaxed);
      if (kind == 5) {
        // A slow request: it makes others wait, counts as a leak, and stretches the run past
        // the connectors' lifetime.
        slowLoans.fetch_add(1, std::memory_order_relaxed);
        HoldPastTheLeakThreshold();
      }
      if (kind == 3 && !Answers(c)) {
        broken.fetch_add(1, std::memory_order_relaxed);
      }
      // Rare: a reconnect costs more than a thousand cycles, and psqlODBC connects one at a time.
      if (kind == 7 && cycle % 97 == 0 && cycle < kDisconnectingCycles) {
        db::Connector::Disconnect(c);
        disconnects.fetch_add(1, std::memory_order_relaxed);
      }
      held[static_cast<std::size_t>(owner)].store(nullptr, std::memory_order_relaxed);
      holding.fetch_sub(1, std::memory_order_relaxed);
      pool::PutBack(p.get(), c);
    }
  };
  const auto began = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 1; i <= kThreads; ++i) {
    threads.emplace_back(borrower, i);
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();

  EXPECT_EQ(lentTwice.load(), 0);
  EXPECT_EQ(overMaximum.load(), 0);
  EXPECT_EQ(broken.load(), 0);
  EXPECT_GT(disconnects.load(), 0);

  pool::_Handle* h = p.get();
  const Counts after = CountsOf(h);
  EXPECT_EQ(after.lent, 0U) << after;
  EXPECT_EQ(after.pool, after.idle) << after;
  EXPECT_LE(after.maxUsed, static_cast<unsigned int>(kMaximum)) << after;
  // The pool's own counts against the borrowers' and against its sizes.
  EXPECT_EQ(Stat(h, statistic::kGets) - Stat(h, statistic::kEmptyGets),
            static_cast<unsigned long long>(loans.load()));
  EXPECT_EQ(Stat(h, statistic::kEmptyGets), static_cast<unsigned long long>(nulls.load()));
  EXPECT_EQ(Stat(h, statistic::kDropped), static_cast<unsigned long long>(disconnects.load()) +
                                              Stat(h, statistic::kValidationFailures));
  EXPECT_EQ(Stat(h, statistic::kConnects) - Stat(h, statistic::kDropped) -
                Stat(h, statistic::kRetired) - Stat(h, statistic::kClosedIdle),
            after.pool);
  EXPECT_LE(Stat(h, statistic::kWaitTimeouts), Stat(h, statistic::kWaits));
  EXPECT_LE(Stat(h, statistic::kWaitMicrosecondsMax), Stat(h, statistic::kWaitMicrosecondsTotal));
  EXPECT_LE(Stat(h, statistic::kValidationFailures), Stat(h, statistic::kValidations));
  EXPECT_GT(Stat(h, statistic::kValidations), 0U);
  EXPECT_GE(Stat(h, statistic::kLeaksSuspected), static_cast<unsigned long long>(slowLoans.load()));
  EXPECT_LE(Stat(h, statistic::kLeaksSuspected), static_cast<unsigned long long>(loans.load()));
  EXPECT_GT(Stat(h, statistic::kRetired), 0U) << "the run outlasts the lifetime";
  std::printf(
      "[ figure   ] %s: %lld cycles in %.1f s, %lld loans, %lld empty, waits %llu (%llu timed "
      "out), connects %llu, validations %llu, dropped %llu, retired %llu, closed idle %llu, "
      "leaks suspected %llu\n",
      GetParam().c_str(), cycles.load(), seconds, loans.load(), nulls.load(),
      Stat(h, statistic::kWaits), Stat(h, statistic::kWaitTimeouts), Stat(h, statistic::kConnects),
      Stat(h, statistic::kValidations), Stat(h, statistic::kDropped), Stat(h, statistic::kRetired),
      Stat(h, statistic::kClosedIdle), Stat(h, statistic::kLeaksSuspected));
}

VORNA_INSTANTIATE_BACKENDS(PoolUpkeepConcurrencyTest);

}  // namespace
}  // namespace vorna_test
