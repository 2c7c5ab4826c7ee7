// GetWait: the bounded wait, its hand-off to waiters and its bound, its connects outside the pool's
// lock, and the counts it leaves; and the calls that lending makes when no pool option is set.
#include <Vorna/Base/Database.h>
#include <Vorna/Base/System.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "PoolSupport.h"

namespace Vorna::Test {
namespace {

namespace Connector = Base::Database::Connector;
namespace Pool = Base::Database::ConnectorPool;
namespace Statistic = Base::Database::Statistic;
using Clock = std::chrono::steady_clock;

constexpr unsigned int kUntouchedError = 0x5EED0016U;

unsigned long long Stat(Pool::_Handle* pool, Statistic::Type statistic) {
  return Pool::GetStatistic(pool, statistic);
}

using PoolWaitTest = ScriptedDriverTest;

// Lending from idle and taking back cost no ODBC call; growing costs exactly a plain Connect;
// dropping a disconnected connector costs exactly destroying one. Both ways of getting agree.
TEST_F(PoolWaitTest, WithNoOptionSetLendingMakesOnlyThePlainConnectorsCalls) {
  ConnectorPtr plain = MakeConnector();
  driver_.Reset();
  ASSERT_TRUE(Connector::Connect(plain.get(), kScriptedDsn, "", ""));
  const std::vector<std::string> connectCalls = driver_.Names();
  Connector::Disconnect(plain.get());
  driver_.Reset();
  plain.reset();
  const std::vector<std::string> destroyCalls = driver_.Names();
  ASSERT_FALSE(connectCalls.empty());

  const struct {
    const char* name;
    std::function<Connector::_Handle*(Pool::_Handle*)> get;
  } ways[] = {
      {"Get", [](Pool::_Handle* p) { return Pool::Get(p); }},
      {"GetWait", [](Pool::_Handle* p) { return Pool::GetWait(p, 1000); }},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    PoolPtr pool = MakePool(0, 2);
    driver_.Reset();
    Connector::_Handle* grown = way.get(pool.get());
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(driver_.Names(), connectCalls) << "growing";
    driver_.Reset();
    Pool::PutBack(pool.get(), grown);
    EXPECT_EQ(way.get(pool.get()), grown);
    EXPECT_EQ(driver_.Names(), std::vector<std::string>{}) << "lending from idle";
    Connector::Disconnect(grown);
    driver_.Reset();
    Pool::PutBack(pool.get(), grown);
    EXPECT_EQ(driver_.Names(), destroyCalls) << "dropping a disconnected connector";
  }
}

TEST_F(PoolWaitTest, AWaitThatTimesOutReturnsNullRecordsNothingAndIsCounted) {
  PoolPtr pool = MakePool(1, 1);
  Connector::_Handle* held = Pool::Get(pool.get());
  ASSERT_NE(held, nullptr);
  struct Case {
    int timeout;
    bool waits;  // 0 and below behave as Get
  };
  for (const Case c : {Case{150, true}, Case{0, false}, Case{-5, false}}) {
    SCOPED_TRACE("timeout " + std::to_string(c.timeout));
    const auto waitsBefore = Stat(pool.get(), Statistic::kWaits);
    const auto emptyBefore = Stat(pool.get(), Statistic::kEmptyGets);
    const auto timeoutsBefore = Stat(pool.get(), Statistic::kWaitTimeouts);
    const auto totalBefore = Stat(pool.get(), Statistic::kWaitMicrosecondsTotal);
    Base::System::Runtime::SetLastError(kUntouchedError);
    const auto began = Clock::now();
    EXPECT_EQ(Pool::GetWait(pool.get(), c.timeout), nullptr);
    const auto waited = Clock::now() - began;
    EXPECT_EQ(Base::System::Runtime::GetLastError(), kUntouchedError);
    EXPECT_EQ(Stat(pool.get(), Statistic::kEmptyGets), emptyBefore + 1);
    EXPECT_EQ(Stat(pool.get(), Statistic::kWaits), waitsBefore + (c.waits ? 1 : 0));
    EXPECT_EQ(Stat(pool.get(), Statistic::kWaitTimeouts), timeoutsBefore + (c.waits ? 1 : 0));
    const auto counted = Stat(pool.get(), Statistic::kWaitMicrosecondsTotal) - totalBefore;
    if (c.waits) {
      EXPECT_GE(waited, std::chrono::milliseconds(c.timeout));
      EXPECT_LT(waited, std::chrono::seconds(10)) << "bounded, not hung";
      EXPECT_GE(counted, 1000ULL * static_cast<unsigned long long>(c.timeout));
      EXPECT_GE(Stat(pool.get(), Statistic::kWaitMicrosecondsMax), counted);
    } else {
      EXPECT_EQ(counted, 0U);
    }
  }
  EXPECT_EQ(Stat(pool.get(), Statistic::kGets), 4U);
  EXPECT_EQ(Pool::GetUsingSize(pool.get()), 1U);
  for (const int unknown : {0, 15, -1}) {
    EXPECT_EQ(Stat(pool.get(), static_cast<Statistic::Type>(unknown)), 0U) << unknown;
  }
  Pool::PutBack(pool.get(), held);
}

// Waiters queued one after another get the one connector in the order they came. A borrower
// that calls just after a PutBack (a Get, or a later GetWait) takes the connector ahead of them
// while the longest waiter has waited less than kFairAfterMicroseconds, and past it while the
// front waiter, asleep by then, wakes up to take it (the bound itself is tested under load in
// PoolConcurrencyTest); with 0 the connector goes straight to the front waiter and the borrower
// finds nothing.
TEST_F(PoolWaitTest, ABorrowerGoesAheadOfTheWaitersOnlyWithinTheirBound) {
  enum class Ahead { kNever, kMay, kUsually };
  struct Case {
    const char* what;
    long long fairAfterMicroseconds;
    std::chrono::milliseconds queuedFor;  // how long the waiters wait before the first PutBack
    Ahead goesAhead;
  };
  const Case cases[] = {
      {"always in order", 0, std::chrono::milliseconds(0), Ahead::kNever},
      {"past the default bound", 1000, std::chrono::milliseconds(5), Ahead::kMay},
      {"within the bound", 600000000, std::chrono::milliseconds(0), Ahead::kUsually},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PoolPtr pool = MakePool(1, 1);
    ASSERT_TRUE(Pool::SetOption(pool.get(), Base::Database::Option::kFairAfterMicroseconds,
                                c.fairAfterMicroseconds));
    Connector::_Handle* held = Pool::Get(pool.get());
    ASSERT_NE(held, nullptr);
    constexpr int kWaiters = 4;
    std::vector<std::future<Connector::_Handle*>> waiters;
    for (int i = 0; i < kWaiters; ++i) {
      waiters.push_back(
          std::async(std::launch::async, [&] { return Pool::GetWait(pool.get(), 20000); }));
      ASSERT_TRUE(Eventually([&] { return Stat(pool.get(), Statistic::kWaits) == i + 1U; }))
          << "waiter " << i << " never queued";
    }
    std::this_thread::sleep_for(c.queuedFor);
    int wentAhead = 0;
    unsigned int timedOut = 0;
    for (int i = 0; i < kWaiters; ++i) {
      SCOPED_TRACE("waiter " + std::to_string(i));
      Pool::PutBack(pool.get(), held);
      const bool waits = i % 2 == 1;
      Connector::_Handle* ahead = waits ? Pool::GetWait(pool.get(), 30) : Pool::Get(pool.get());
      if (ahead != nullptr) {
        ++wentAhead;
        Pool::PutBack(pool.get(), ahead);
      } else if (waits) {
        ++timedOut;  // it queued behind the waiters
      }
      held = Await(waiters[static_cast<std::size_t>(i)], "a served waiter");
      ASSERT_NE(held, nullptr);
      for (int later = i + 1; later < kWaiters; ++later) {
        EXPECT_EQ(waiters[static_cast<std::size_t>(later)].wait_for(std::chrono::milliseconds(0)),
                  std::future_status::timeout)
            << "waiter " << later << " was served out of turn";
      }
    }
    if (c.goesAhead == Ahead::kUsually) {
      // The woken front waiter may still win a race for the lock now and then; the borrower
      // that calls straight after the PutBack usually comes first.
      EXPECT_GT(wentAhead, 0);
    } else if (c.goesAhead == Ahead::kNever) {
      EXPECT_EQ(wentAhead, 0);
      EXPECT_EQ(timedOut, 2U);
    }
    EXPECT_EQ(Stat(pool.get(), Statistic::kConnects), 1U);
    EXPECT_EQ(Stat(pool.get(), Statistic::kWaits), kWaiters + timedOut);
    EXPECT_EQ(Stat(pool.get(), Statistic::kWaitTimeouts), timedOut);
    Pool::PutBack(pool.get(), held);
    EXPECT_EQ(Pool::GetIdleSize(pool.get()), 1U);
  }
}

// A borrower with loans far longer than a waiter stays awake, taking the pool's one connector
// again the moment it gave it back: the waiter, asleep by then, is woken to try at each PutBack
// and finds the connector taken again. Once it has lost a try past its turn, the next PutBack
// hands the connector to it, asleep or not, so that it waits its turn plus a loan or two and
// never past the bound.
TEST_F(PoolWaitTest, AWaiterThatLostPastItsTurnGetsTheNextConnectorEvenAsleep) {
  constexpr long long kBoundMicroseconds = 40000;  // its turn: 2 ms
  constexpr auto kLoan = std::chrono::milliseconds(1);
  // Rounds, since a woken waiter now and then wins its try by luck (the borrower loses its
  // processor between PutBack and Get): a pool that lets it be overtaken for good fails one.
  constexpr int kRounds = 5;
  // A wake-up on a loaded machine, generously (the waiter needs one after its turn).
  constexpr auto kWakeUp = std::chrono::milliseconds(50);
  PoolPtr pool = MakePool(1, 1);
  ASSERT_TRUE(Pool::SetOption(pool.get(), Base::Database::Option::kFairAfterMicroseconds,
                              kBoundMicroseconds));
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Connector::_Handle* held = Pool::Get(pool.get());
    ASSERT_NE(held, nullptr);
    const unsigned long long waitsBefore = Stat(pool.get(), Statistic::kWaits);
    auto waiter = std::async(std::launch::async, [&] {
      const auto asked = Clock::now();
      Connector::_Handle* connector = Pool::GetWait(pool.get(), 5000);
      const auto waited = Clock::now() - asked;
      if (connector != nullptr) {
        Pool::PutBack(pool.get(), connector);
      }
      return waited;
    });
    ASSERT_TRUE(Eventually([&] { return Stat(pool.get(), Statistic::kWaits) > waitsBefore; }));
    int ahead = 0;
    // Bounded, so that a pool that never serves the waiter fails rather than hangs.
    const auto stopAt = Clock::now() + std::chrono::seconds(3);
    while (waiter.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
           Clock::now() < stopAt) {
      if (held == nullptr) {
        held = Pool::Get(pool.get());  // the waiter holds it
        std::this_thread::yield();
        continue;
      }
      for (const auto until = Clock::now() + kLoan; Clock::now() < until;) {
      }
      Pool::PutBack(pool.get(), held);
      held = Pool::Get(pool.get());
      ahead += held != nullptr ? 1 : 0;
    }
    if (held != nullptr) {
      Pool::PutBack(pool.get(), held);
    }
    const auto waited =
        std::chrono::duration_cast<std::chrono::microseconds>(Await(waiter, "the waiter"));
    // Its turn, a loan or two and a wake-up: within the bound and a wake-up.
    EXPECT_LT(waited, std::chrono::microseconds(kBoundMicroseconds) + kWakeUp)
        << "waited " << waited.count() << " us while " << ahead << " loans went ahead";
    RecordProperty("waited_us_" + std::to_string(round), std::to_string(waited.count()));
  }
}

// With validation on every loan, a connector handed to a waiter is checked on the waiter's
// thread like any other; one that fails is dropped and the waiter connects a new one in its
// place, ahead of the waiters behind it.
TEST_F(PoolWaitTest, AHandedConnectorIsValidatedAndOneThatFailsIsReplacedForTheWaiter) {
  PoolPtr pool = MakePool(1, 1);
  ASSERT_TRUE(
      Pool::SetOption(pool.get(), Base::Database::Option::kValidateAfterIdleMilliseconds, 0));
  Connector::_Handle* held = Pool::Get(pool.get());
  ASSERT_NE(held, nullptr);
  auto first = std::async(std::launch::async, [&] { return Pool::GetWait(pool.get(), 20000); });
  ASSERT_TRUE(Eventually([&] { return Stat(pool.get(), Statistic::kWaits) == 1U; }));
  auto second = std::async(std::launch::async, [&] { return Pool::GetWait(pool.get(), 20000); });
  ASSERT_TRUE(Eventually([&] { return Stat(pool.get(), Statistic::kWaits) == 2U; }));
  driver_.Reset();
  driver_.Fail("SQLGetConnectAttr", 1, "08S01", "Communication link failure");
  Pool::PutBack(pool.get(), held);
  held = Await(first, "the first waiter");
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
      << "the second waiter was served before the first";
  EXPECT_EQ(driver_.Calls("SQLGetConnectAttr").size(), 1U) << driver_.Dump();
  EXPECT_EQ(driver_.Calls("SQLConnect").size(), 1U) << driver_.Dump();
  EXPECT_EQ(Stat(pool.get(), Statistic::kValidationFailures), 1U);
  EXPECT_EQ(Stat(pool.get(), Statistic::kDropped), 1U);
  EXPECT_EQ(Stat(pool.get(), Statistic::kConnects), 2U);
  EXPECT_EQ(Pool::GetPoolSize(pool.get()), 1U);
  EXPECT_EQ(Pool::GetUsingSize(pool.get()), 1U);
  Pool::PutBack(pool.get(), held);
  held = Await(second, "the second waiter");
  ASSERT_NE(held, nullptr);
  Pool::PutBack(pool.get(), held);
}

// Room that a dropped connector leaves goes to the waiter, which connects a new one.
TEST_F(PoolWaitTest, AWaiterGetsTheRoomADroppedConnectorLeaves) {
  PoolPtr pool = MakePool(1, 1);
  Connector::_Handle* held = Pool::Get(pool.get());
  ASSERT_NE(held, nullptr);
  auto waiter = std::async(std::launch::async, [&] { return Pool::GetWait(pool.get(), 20000); });
  ASSERT_TRUE(Eventually([&] { return Stat(pool.get(), Statistic::kWaits) == 1U; }));
  Connector::Disconnect(held);
  Pool::PutBack(pool.get(), held);
  Connector::_Handle* fresh = Await(waiter, "the waiter");
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(driver_.Calls("SQLConnect").size(), 2U);
  EXPECT_EQ(Stat(pool.get(), Statistic::kDropped), 1U);
  EXPECT_EQ(Stat(pool.get(), Statistic::kConnects), 2U);
  EXPECT_EQ(Pool::GetPoolSize(pool.get()), 1U);
  EXPECT_EQ(Pool::GetUsingSize(pool.get()), 1U);
  Pool::PutBack(pool.get(), fresh);
}

// While a GetWait connects, every other call returns at once, and the size queries count the
// connecting slot as lent.
TEST_F(PoolWaitTest, AConnectForGetWaitHoldsNoOneElseUp) {
  PoolPtr pool = MakePool(1, 3);
  Connector::_Handle* first = Pool::Get(pool.get());
  ASSERT_NE(first, nullptr);
  driver_.Reset();
  driver_.Delay("SQLConnect", 1, 2000);
  auto grown = std::async(std::launch::async, [&] { return Pool::GetWait(pool.get(), 20000); });
  ASSERT_TRUE(Eventually([&] { return driver_.Pending("SQLConnect") == 1; }))
      << "the growing GetWait never reached the driver";

  EXPECT_EQ(Pool::GetUsingSize(pool.get()), 2U);
  EXPECT_EQ(Pool::GetPoolSize(pool.get()), 2U);
  EXPECT_EQ(Pool::GetIdleSize(pool.get()), 0U);
  EXPECT_EQ(Pool::GetAvailableSize(pool.get()), 1U);
  struct Caller {
    const char* what;
    std::function<void()> call;
  };
  Connector::_Handle* third = nullptr;
  const Caller callers[] = {
      {"GetWait that connects", [&] { third = Pool::GetWait(pool.get(), 20000); }},
      {"PutBack", [&] { Pool::PutBack(pool.get(), first); }},
      {"GetWait from idle", [&] { Pool::PutBack(pool.get(), Pool::GetWait(pool.get(), 20000)); }},
      {"GetDeadSize", [&] { Pool::GetDeadSize(pool.get()); }},
      {"Maintain", [&] { Pool::Maintain(pool.get()); }},
  };
  for (const Caller& caller : callers) {
    SCOPED_TRACE(caller.what);
    auto call = std::async(std::launch::async, [&] {
      caller.call();
      return driver_.Pending("SQLConnect");
    });
    EXPECT_EQ(Await(call, caller.what), 1) << "it waited for the slow connect";
  }
  EXPECT_NE(third, nullptr);
  Connector::_Handle* second = Await(grown, "the growing GetWait");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(Pool::GetPoolSize(pool.get()), 3U);
  EXPECT_EQ(Pool::GetUsingSize(pool.get()), 2U);
  EXPECT_EQ(Pool::GetMaxUsedSize(pool.get()), 3U);
  Pool::PutBack(pool.get(), second);
  Pool::PutBack(pool.get(), third);
}

// A GetWait whose connect is refused returns null and gives its slot to the next waiter, which
// tries again.
TEST_F(PoolWaitTest, ARefusedConnectEndsItsGetWaitAndPassesTheSlotOn) {
  PoolPtr pool = MakePool(0, 1);
  driver_.FailAfter("SQLConnect", 1, 300, "08001", "refused");
  std::future<Connector::_Handle*> refused;
  const std::string printed = CaptureStdout([&] {
    refused = std::async(std::launch::async, [&] { return Pool::GetWait(pool.get(), 20000); });
    ASSERT_TRUE(Eventually([&] { return driver_.Pending("SQLConnect") == 1; }));
    auto next = std::async(std::launch::async, [&] { return Pool::GetWait(pool.get(), 20000); });
    ASSERT_TRUE(Eventually([&] { return Stat(pool.get(), Statistic::kWaits) == 1U; }));
    EXPECT_EQ(Await(refused, "the refused GetWait"), nullptr);
    Connector::_Handle* served = Await(next, "the next waiter");
    ASSERT_NE(served, nullptr);
    Pool::PutBack(pool.get(), served);
  });
  EXPECT_EQ(printed, "test [unixODBC]refused\r\n");
  EXPECT_EQ(Stat(pool.get(), Statistic::kConnectFailures), 1U);
  EXPECT_EQ(Stat(pool.get(), Statistic::kConnects), 1U);
  EXPECT_EQ(Stat(pool.get(), Statistic::kEmptyGets), 1U);
  EXPECT_EQ(Pool::GetPoolSize(pool.get()), 1U);
  EXPECT_EQ(Pool::GetIdleSize(pool.get()), 1U);
}

// One GetWait whose connect hangs for 2 s while 15 threads keep cycling GetWait/PutBack on the
// idle connectors: none of their cycles waits for the hanging connect. The cycle times are
// printed; only "bounded, not hung" is asserted.
TEST_F(PoolWaitTest, AHangingConnectLeavesTheOtherBorrowersCycling) {
  constexpr int kCyclers = 15;
  PoolPtr pool = MakePool(kCyclers, kCyclers + 1);
  ASSERT_EQ(Pool::GetPoolSize(pool.get()), static_cast<unsigned int>(kCyclers));
  std::vector<Connector::_Handle*> held;
  held.reserve(kCyclers);
  for (int i = 0; i < kCyclers; ++i) {
    held.push_back(Pool::Get(pool.get()));
  }
  driver_.Reset();
  driver_.Delay("SQLConnect", 1, 2000);
  auto hanging = std::async(std::launch::async, [&] { return Pool::GetWait(pool.get(), 20000); });
  ASSERT_TRUE(Eventually([&] { return driver_.Pending("SQLConnect") == 1; }));
  for (Connector::_Handle* c : held) {
    Pool::PutBack(pool.get(), c);
  }
  std::atomic<bool> stop{false};
  std::vector<std::vector<double>> cycles(kCyclers);
  std::vector<std::thread> cyclers;
  cyclers.reserve(kCyclers);
  for (int i = 0; i < kCyclers; ++i) {
    cyclers.emplace_back([&, i] {
      // Bounded in count as well: the samples stay small on a fast machine.
      for (int n = 0; n < 20000 && !stop.load() && driver_.Pending("SQLConnect") == 1; ++n) {
        const auto start = std::chrono::steady_clock::now();
        Connector::_Handle* c = Pool::GetWait(pool.get(), 20000);
        if (c != nullptr) {
          Pool::PutBack(pool.get(), c);
        }
        cycles[static_cast<std::size_t>(i)].push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
      }
    });
  }
  Connector::_Handle* grown = Await(hanging, "the hanging GetWait");
  stop = true;
  for (std::thread& t : cyclers) {
    t.join();
  }
  ASSERT_NE(grown, nullptr);
  std::vector<double> all;
  for (const auto& part : cycles) {
    all.insert(all.end(), part.begin(), part.end());
  }
  ASSERT_FALSE(all.empty()) << "no cycle ran while the connect hung";
  std::sort(all.begin(), all.end());
  const double p99 = all[all.size() * 99 / 100];
  std::printf(
      "[ figure   ] a connect hanging 2 s: %zu GetWait/PutBack cycles of 15 threads "
      "meanwhile, p50 %.4f ms, p99 %.4f ms, max %.3f ms\n",
      all.size(), all[all.size() / 2], p99, all.back());
  EXPECT_LT(all.back(), 1000.0) << "a cycle waited for the hanging connect";
  Pool::PutBack(pool.get(), grown);
}

}  // namespace
}  // namespace Vorna::Test
