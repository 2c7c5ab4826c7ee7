// The pool options on the scripted driver: validation's calls and what a failed check does, the
// lifetime, the idle timeout, leak counting, and Maintain's refill.
#include <Vorna/Base/Database.h>

#include <chrono>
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
namespace Option = Base::Database::Option;
namespace Statistic = Base::Database::Statistic;

unsigned long long Stat(Pool::_Handle* pool, Statistic::Type statistic) {
  return Pool::GetStatistic(pool, statistic);
}

// Past a lifetime or idle timeout of 1 s, jitter and the bookkeeping clock's tick included.
void SleepPastOneSecond() { std::this_thread::sleep_for(std::chrono::milliseconds(1150)); }

// The documented identity of the counts, with nothing in flight: every connector the pool holds
// was connected and has not left by any of the three ways out.
void ExpectCountsExplainTheSize(Pool::_Handle* pool, const char* after) {
  const unsigned long long left = Stat(pool, Statistic::kDropped) +
                                  Stat(pool, Statistic::kRetired) +
                                  Stat(pool, Statistic::kClosedIdle);
  EXPECT_EQ(Pool::GetPoolSize(pool), Stat(pool, Statistic::kConnects) - left) << "after " << after;
}

using PoolUpkeepTest = ScriptedDriverTest;

// The scripted driver is none the library knows: its check is SQL_ATTR_CONNECTION_DEAD, after
// the driver's name is asked once per connection. An idle connector inside the window is lent
// unchecked.
TEST_F(PoolUpkeepTest, ValidationAsksTheDriverOnlyWhenTheConnectorSatIdleLongEnough) {
  struct Case {
    long long window;
    bool checks;
  };
  for (const Case c : {Case{-1, false}, Case{0, true}, Case{60000, false}}) {
    SCOPED_TRACE("window " + std::to_string(c.window));
    PoolPtr pool = MakePool(1, 1);
    ASSERT_TRUE(Pool::SetOption(pool.get(), Option::kValidateAfterIdleMilliseconds, c.window));
    driver_.Reset();
    for (int round = 0; round < 2; ++round) {
      Connector::_Handle* lent = Pool::Get(pool.get());
      ASSERT_NE(lent, nullptr);
      Pool::PutBack(pool.get(), lent);
    }
    const std::vector<std::string> expected =
        c.checks ? std::vector<std::string>{"SQLGetInfo", "SQLGetConnectAttr", "SQLGetConnectAttr"}
                 : std::vector<std::string>{};
    EXPECT_EQ(driver_.Names(), expected) << driver_.Dump();
    if (c.checks) {
      const auto attributes = driver_.Calls("SQLGetConnectAttr");
      EXPECT_EQ(attributes[0].Int("attribute"), SQL_ATTR_CONNECTION_DEAD);
    }
    EXPECT_EQ(Stat(pool.get(), Statistic::kValidations), c.checks ? 2U : 0U);
    EXPECT_EQ(Stat(pool.get(), Statistic::kValidationFailures), 0U);
  }
}

// A connector whose check fails is destroyed; the next idle one is tried, or the pool grows.
TEST_F(PoolUpkeepTest, AConnectorFailingValidationIsDroppedAndTheNextOneTried) {
  struct Case {
    const char* name;
    std::vector<int> failedChecks;  // which SQLGetConnectAttr calls fail
    unsigned int connects;          // SQLConnect calls in all, prefill of 2 included
  };
  const Case cases[] = {
      {"the first fails", {1}, 2},
      {"both fail", {1, 2}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    driver_.Reset();
    PoolPtr pool = MakePool(2, 3);
    ASSERT_TRUE(Pool::SetOption(pool.get(), Option::kValidateAfterIdleMilliseconds, 0));
    for (const int nth : c.failedChecks) {
      driver_.Fail("SQLGetConnectAttr", nth, "08S01", "Communication link failure");
    }
    Connector::_Handle* lent = Pool::Get(pool.get());
    ASSERT_NE(lent, nullptr);
    EXPECT_EQ(driver_.Calls("SQLConnect").size(), c.connects);
    const auto failures = static_cast<unsigned long long>(c.failedChecks.size());
    EXPECT_EQ(Stat(pool.get(), Statistic::kValidationFailures), failures);
    EXPECT_EQ(Stat(pool.get(), Statistic::kDropped), failures);
    EXPECT_EQ(Pool::GetPoolSize(pool.get()), c.connects - failures);
    EXPECT_EQ(Pool::GetUsingSize(pool.get()), 1U);
    EXPECT_EQ(driver_.OpenHandles(SQL_HANDLE_DBC), static_cast<int>(c.connects - failures))
        << "a dropped connector kept its connection handle";
    Pool::PutBack(pool.get(), lent);
  }
}

// Each way in and out of the pool, one after another, with the identity checked after each.
// The two that need time (lifetime, idle timeout) are checked in their own tests below.
TEST_F(PoolUpkeepTest, TheCountsExplainThePoolSizeAfterEveryKindOfEvent) {
  PoolPtr pool = MakePool(2, 3);
  std::vector<Connector::_Handle*> lent;
  const auto lendAll = [&] {
    for (int i = 0; i < 3; ++i) {
      lent.push_back(Pool::Get(pool.get()));
      ASSERT_NE(lent.back(), nullptr);
    }
  };
  const auto giveAllBack = [&] {
    for (Connector::_Handle* c : lent) {
      Pool::PutBack(pool.get(), c);
    }
    lent.clear();
  };
  const struct {
    const char* what;
    std::function<void()> event;
  } events[] = {
      {"prefill", [] {}},
      {"growth by Get", lendAll},
      {"PutBack of a lost connection",
       [&] {
         driver_.Fail("SQLExecDirect", 1, "08S01", "link failure");
         EXPECT_FALSE(Connector::ExecuteSQL(lent.back(), "SELECT 1"));
         Pool::PutBack(pool.get(), lent.back());
         lent.pop_back();
         EXPECT_EQ(Stat(pool.get(), Statistic::kDropped), 1U);
       }},
      {"PutBack", giveAllBack},
      {"a failed check in Get",
       [&] {
         ASSERT_TRUE(Pool::SetOption(pool.get(), Option::kValidateAfterIdleMilliseconds, 0));
         driver_.Reset();
         driver_.Fail("SQLGetConnectAttr", 1, "08S01", "link failure");
         lent.push_back(Pool::Get(pool.get()));
         EXPECT_EQ(Stat(pool.get(), Statistic::kDropped), 2U);
         giveAllBack();
       }},
      {"a failed check in Maintain, and its refill",
       [&] {
         driver_.Reset();
         driver_.Fail("SQLGetConnectAttr", 1, "08S01", "link failure");
         Pool::Maintain(pool.get());
         EXPECT_EQ(Stat(pool.get(), Statistic::kValidationFailures), 2U);
         EXPECT_EQ(Stat(pool.get(), Statistic::kDropped), 3U);
       }},
      {"a Get refused for want of room",
       [&] {
         ASSERT_TRUE(Pool::SetOption(pool.get(), Option::kValidateAfterIdleMilliseconds, -1));
         lendAll();
         EXPECT_EQ(Pool::Get(pool.get()), nullptr);
         giveAllBack();
       }},
  };
  for (const auto& step : events) {
    SCOPED_TRACE(step.what);
    step.event();
    ExpectCountsExplainTheSize(pool.get(), step.what);
  }
}

// A refused check counts as failed only when the refusal says the connection is lost: a driver
// that cannot answer the question has not said the session is gone.
TEST_F(PoolUpkeepTest, ARefusedCheckFailsOnlyWhenItSaysTheConnectionIsLost) {
  struct Case {
    const char* sqlState;
    bool dropped;
  };
  for (const Case c : {Case{"08S01", true}, Case{"HYC00", false}, Case{"HY092", false}}) {
    SCOPED_TRACE(c.sqlState);
    driver_.Reset();
    PoolPtr pool = MakePool(1, 2);
    ASSERT_TRUE(Pool::SetOption(pool.get(), Option::kValidateAfterIdleMilliseconds, 0));
    driver_.Fail("SQLGetConnectAttr", 1, c.sqlState, "scripted refusal");
    Connector::_Handle* lent = Pool::Get(pool.get());
    ASSERT_NE(lent, nullptr);
    EXPECT_EQ(Stat(pool.get(), Statistic::kValidationFailures), c.dropped ? 1U : 0U);
    EXPECT_EQ(driver_.Calls("SQLConnect").size(), c.dropped ? 2U : 1U);
    Pool::PutBack(pool.get(), lent);
  }
}

// PutBack destroys a connector whose last operation lost its connection, as it does a
// disconnected one; any other failure leaves it to the next borrower.
TEST_F(PoolUpkeepTest, PutBackDropsAConnectorWhoseConnectionWasLost) {
  struct Case {
    const char* sqlState;
    bool dropped;
  };
  for (const Case c : {Case{"08S01", true}, Case{"42S02", false}}) {
    SCOPED_TRACE(c.sqlState);
    driver_.Reset();
    PoolPtr pool = MakePool(1, 1);
    Connector::_Handle* lent = Pool::Get(pool.get());
    ASSERT_NE(lent, nullptr);
    driver_.Fail("SQLExecDirect", 1, c.sqlState, "scripted failure");
    EXPECT_FALSE(Connector::ExecuteSQL(lent, "SELECT 1"));
    Pool::PutBack(pool.get(), lent);
    EXPECT_EQ(Stat(pool.get(), Statistic::kDropped), c.dropped ? 1U : 0U);
    EXPECT_EQ(Pool::GetPoolSize(pool.get()), c.dropped ? 0U : 1U);
  }
}

// Validation runs without the pool's lock: a check that hangs holds up neither PutBack nor the
// size queries, which count the connector under check as lent.
TEST_F(PoolUpkeepTest, ASlowCheckHoldsNoOneElseUp) {
  PoolPtr pool = MakePool(2, 2);
  ASSERT_TRUE(Pool::SetOption(pool.get(), Option::kValidateAfterIdleMilliseconds, 0));
  Connector::_Handle* first = Pool::Get(pool.get());
  ASSERT_NE(first, nullptr);
  driver_.Reset();
  driver_.Delay("SQLGetConnectAttr", 1, 1500);
  auto checked = std::async(std::launch::async, [&] { return Pool::Get(pool.get()); });
  ASSERT_TRUE(Eventually([&] { return driver_.Pending("SQLGetConnectAttr") == 1; }));
  EXPECT_EQ(Pool::GetUsingSize(pool.get()), 2U);
  EXPECT_EQ(Pool::GetIdleSize(pool.get()), 0U);
  EXPECT_EQ(Pool::GetPoolSize(pool.get()), 2U);
  auto putBack = std::async(std::launch::async, [&] {
    Pool::PutBack(pool.get(), first);
    return driver_.Pending("SQLGetConnectAttr");
  });
  EXPECT_EQ(Await(putBack, "PutBack"), 1) << "PutBack waited for the check";
  Connector::_Handle* second = Await(checked, "the checking Get");
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  Pool::PutBack(pool.get(), second);
}

// A check that does not answer within the pool's query timeout (1 s here) fails, in Get as in
// Maintain: the connector is dropped at once, and destroyed by the check's own thread when the
// driver returns (after 2 s here).
TEST_F(PoolUpkeepTest, ACheckWithoutAnAnswerFailsWithinTheQueryTimeout) {
  struct Case {
    const char* what;
    std::function<void(Pool::_Handle*)> upkeep;
    unsigned int size;  // after it: Get connects a replacement, Maintain's next refill will
  };
  const Case cases[] = {
      {"Get", [](Pool::_Handle* p) { EXPECT_NE(Pool::Get(p), nullptr); }, 1},
      {"Maintain", [](Pool::_Handle* p) { Pool::Maintain(p); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    driver_.Reset();
    PoolPtr pool = MakePool(1, 1);
    ASSERT_TRUE(Pool::SetOption(pool.get(), Option::kValidateAfterIdleMilliseconds, 0));
    ASSERT_TRUE(Pool::SetOption(pool.get(), Option::kQueryTimeoutSeconds, 1));
    driver_.Delay("SQLGetConnectAttr", 1, 2000);
    const auto start = std::chrono::steady_clock::now();
    c.upkeep(pool.get());
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(seconds, 0.9);
    EXPECT_LT(seconds, 1.9) << "the check was not bounded";
    EXPECT_EQ(driver_.Pending("SQLGetConnectAttr"), 1);
    EXPECT_EQ(Stat(pool.get(), Statistic::kValidationFailures), 1U);
    EXPECT_EQ(Stat(pool.get(), Statistic::kDropped), 1U);
    EXPECT_EQ(Pool::GetPoolSize(pool.get()), c.size);
    EXPECT_EQ(Stat(pool.get(), Statistic::kConnects), 1U + c.size);
    // The given-up connector goes once its driver call returns, pool or no pool.
    pool.reset();
    EXPECT_TRUE(Eventually([&] { return driver_.OpenHandles(SQL_HANDLE_DBC) == 0; }))
        << driver_.Dump();
  }
}

// Lifetime 1 s: an idle connector past it is retired by Maintain, which refills to the capacity;
// a lent one is retired when it comes back; a young one stays.
TEST_F(PoolUpkeepTest, ConnectorsOutlivingTheirLifetimeAreRetiredAndReplaced) {
  PoolPtr pool = MakePool(2, 4);
  ASSERT_TRUE(Pool::SetOption(pool.get(), Option::kMaxLifetimeSeconds, 1));
  Connector::_Handle* old = Pool::Get(pool.get());
  ASSERT_NE(old, nullptr);
  Pool::Maintain(pool.get());
  EXPECT_EQ(Stat(pool.get(), Statistic::kRetired), 0U) << "retired before its time";

  SleepPastOneSecond();
  Pool::Maintain(pool.get());
  EXPECT_EQ(Stat(pool.get(), Statistic::kRetired), 1U) << "the idle one";
  EXPECT_EQ(Pool::GetPoolSize(pool.get()), 2U) << "refilled to the capacity";
  EXPECT_EQ(Pool::GetIdleSize(pool.get()), 1U);
  Pool::PutBack(pool.get(), old);
  EXPECT_EQ(Stat(pool.get(), Statistic::kRetired), 2U) << "the lent one, when it came back";
  EXPECT_EQ(Pool::GetPoolSize(pool.get()), 1U);
  Connector::_Handle* young = Pool::Get(pool.get());
  EXPECT_NE(young, nullptr);
  Pool::PutBack(pool.get(), young);
  EXPECT_EQ(Stat(pool.get(), Statistic::kRetired), 2U);
  EXPECT_EQ(Stat(pool.get(), Statistic::kConnects), 3U);
  EXPECT_EQ(driver_.OpenHandles(SQL_HANDLE_DBC), 1);
  ExpectCountsExplainTheSize(pool.get(), "retirements");
}

// Without any Maintain, neither Get nor GetWait lends an idle connector past its lifetime: each
// retires it and connects a new one.
TEST_F(PoolUpkeepTest, NoLoanOfAConnectorPastItsLifetime) {
  struct Case {
    const char* what;
    std::function<Connector::_Handle*(Pool::_Handle*)> get;
  };
  const Case cases[] = {
      {"Get", [](Pool::_Handle* p) { return Pool::Get(p); }},
      {"GetWait", [](Pool::_Handle* p) { return Pool::GetWait(p, 1000); }},
  };
  std::vector<PoolPtr> pools;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    pools.push_back(MakePool(1, 1));
    ASSERT_TRUE(Pool::SetOption(pools.back().get(), Option::kMaxLifetimeSeconds, 1));
  }
  SleepPastOneSecond();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    Pool::_Handle* pool = pools[i].get();
    Connector::_Handle* lent = cases[i].get(pool);
    EXPECT_NE(lent, nullptr);
    EXPECT_EQ(Stat(pool, Statistic::kRetired), 1U);
    EXPECT_EQ(Stat(pool, Statistic::kConnects), 2U);
    Pool::PutBack(pool, lent);
  }
}

// Idle timeout 1 s: Maintain closes the connectors beyond the capacity that sat idle that long,
// longest idle first, and keeps the capacity.
// The timeout counts from the moment a connector became idle: loans longer than the timeout
// make no connector idle for that long.
TEST_F(PoolUpkeepTest, IdleConnectorsBeyondTheCapacityAreClosedAfterTheIdleTimeout) {
  PoolPtr pool = MakePool(1, 3);
  ASSERT_TRUE(Pool::SetOption(pool.get(), Option::kIdleTimeoutSeconds, 1));
  std::vector<Connector::_Handle*> lent;
  for (int i = 0; i < 3; ++i) {
    lent.push_back(Pool::Get(pool.get()));
    ASSERT_NE(lent.back(), nullptr);
  }
  SleepPastOneSecond();
  for (Connector::_Handle* c : lent) {
    Pool::PutBack(pool.get(), c);
  }
  Pool::Maintain(pool.get());
  EXPECT_EQ(Pool::GetIdleSize(pool.get()), 3U) << "closed before the timeout";
  SleepPastOneSecond();
  Pool::Maintain(pool.get());
  EXPECT_EQ(Stat(pool.get(), Statistic::kClosedIdle), 2U);
  EXPECT_EQ(Pool::GetPoolSize(pool.get()), 1U);
  ExpectCountsExplainTheSize(pool.get(), "idle closes");
  EXPECT_EQ(Pool::Get(pool.get()), lent.back()) << "the most recently idle one stays";
}

// A loan past the threshold counts once: seen by Maintain while lent, or when it comes back.
TEST_F(PoolUpkeepTest, ALongLoanCountsOnceAsASuspectedLeak) {
  PoolPtr pool = MakePool(1, 1);
  ASSERT_TRUE(Pool::SetOption(pool.get(), Option::kLeakThresholdMilliseconds, 50));
  const auto loan = [&](bool maintainWhileLent) {
    Connector::_Handle* c = Pool::Get(pool.get());
    EXPECT_NE(c, nullptr);
    Pool::Maintain(pool.get());
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    if (maintainWhileLent) {
      Pool::Maintain(pool.get());
      Pool::Maintain(pool.get());
    }
    Pool::PutBack(pool.get(), c);
  };
  loan(true);
  EXPECT_EQ(Stat(pool.get(), Statistic::kLeaksSuspected), 1U);
  loan(false);
  EXPECT_EQ(Stat(pool.get(), Statistic::kLeaksSuspected), 2U);
  Connector::_Handle* quick = Pool::Get(pool.get());
  Pool::PutBack(pool.get(), quick);
  EXPECT_EQ(Stat(pool.get(), Statistic::kLeaksSuspected), 2U);
}

// Maintain connects up to the capacity without the pool's lock, and stops at a refused connect.
TEST_F(PoolUpkeepTest, MaintainRefillsToTheCapacityOutsideTheLock) {
  driver_.Fail("SQLConnect", 1, "08001", "refused");
  PoolPtr pool;
  CaptureStdout([&] { pool = MakePool(3, 4); });
  ASSERT_EQ(Pool::GetPoolSize(pool.get()), 0U);
  driver_.Reset();
  driver_.Delay("SQLConnect", 1, 800);
  driver_.Fail("SQLConnect", 3, "08001", "refused");
  std::string printed;
  auto maintained = std::async(
      std::launch::async, [&] { printed = CaptureStdout([&] { Pool::Maintain(pool.get()); }); });
  ASSERT_TRUE(Eventually([&] { return driver_.Pending("SQLConnect") == 1; }));
  EXPECT_EQ(Pool::GetUsingSize(pool.get()), 3U) << "the slots being filled count as lent";
  auto lent = std::async(std::launch::async, [&] { return Pool::Get(pool.get()); });
  EXPECT_NE(Await(lent, "a Get during the refill"), nullptr);
  Await(maintained, "Maintain");
  EXPECT_EQ(printed, "test [unixODBC]refused\r\n");
  EXPECT_EQ(Stat(pool.get(), Statistic::kConnectFailures), 2U);
  // The refill's first connect, the Get's own, then the refill's refused second: it stopped.
  EXPECT_EQ(driver_.Calls("SQLConnect").size(), 3U);
  EXPECT_EQ(Pool::GetPoolSize(pool.get()), 2U);
}

}  // namespace
}  // namespace Vorna::Test
