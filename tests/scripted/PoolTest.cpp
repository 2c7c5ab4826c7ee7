// Pool behaviour that needs a data source refusing a chosen connect, or answering one slowly.
#include <Vorna/Base/Database.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "PoolSupport.h"

namespace Vorna::Test {
namespace {

namespace Connector = Base::Database::Connector;
namespace Pool = Base::Database::ConnectorPool;

using PoolTest = ScriptedDriverTest;

// The pool connects its connectors one after another and stops at the first refusal.
TEST_F(PoolTest, PrefillStopsAtTheFirstRefusedConnect) {
  for (const int refused : {1, 2, 3, 4, 0}) {  // 0: none refused
    SCOPED_TRACE("connect " + std::to_string(refused) + " refused");
    driver_.Reset();
    if (refused > 0) {
      driver_.Fail("SQLConnect", refused, "08001", "refused");
    }
    PoolPtr pool;
    const std::string printed = CaptureStdout([&] { pool = MakePool(4, 4); });
    const unsigned int connected = refused > 0 ? refused - 1 : 4;
    EXPECT_EQ(Pool::GetPoolSize(pool.get()), connected);
    EXPECT_EQ(Pool::GetIdleSize(pool.get()), connected);
    EXPECT_EQ(driver_.Calls("SQLConnect").size(), refused > 0 ? refused : 4u);
    EXPECT_EQ(printed, refused > 0 ? "test [unixODBC]refused\r\n" : "");
  }
}

// A refused connect while growing lends nothing and leaves the counts as they were; the next Get
// tries again.
TEST_F(PoolTest, RefusedGrowthLendsNothingAndTheNextGetTriesAgain) {
  PoolPtr pool = MakePool(1, 3);
  Connector::_Handle* first = Pool::Get(pool.get());
  ASSERT_NE(first, nullptr);
  driver_.Fail("SQLConnect", 2, "08001", "refused");

  Connector::_Handle* refused = nullptr;
  const std::string printed = CaptureStdout([&] { refused = Pool::Get(pool.get()); });
  EXPECT_EQ(refused, nullptr);
  EXPECT_EQ(printed, "test [unixODBC]refused\r\n");
  EXPECT_EQ(Pool::GetPoolSize(pool.get()), 1u);
  EXPECT_EQ(Pool::GetUsingSize(pool.get()), 1u);
  EXPECT_EQ(Pool::GetAvailableSize(pool.get()), 2u);

  Connector::_Handle* second = Pool::Get(pool.get());
  EXPECT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_EQ(Pool::GetPoolSize(pool.get()), 2u);
  EXPECT_EQ(Pool::GetUsingSize(pool.get()), 2u);
}

// A Get that has to connect holds the pool's lock until the connect answers: every other call
// that takes the lock waits for it, and none of them deadlocks.
TEST_F(PoolTest, SlowConnectHoldsOffOtherCallersUntilItAnswers) {
  PoolPtr pool = MakePool(1, 2);
  Connector::_Handle* first = Pool::Get(pool.get());
  ASSERT_NE(first, nullptr);
  driver_.Delay("SQLConnect", 2, 300);

  auto grown = std::async(std::launch::async, [&] { return Pool::Get(pool.get()); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (driver_.Pending("SQLConnect") == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(driver_.Pending("SQLConnect"), 1) << "the growing Get never reached the driver";

  struct Caller {
    const char* what;
    std::function<void()> call;
  };
  const Caller callers[] = {
      {"PutBack", [&] { Pool::PutBack(pool.get(), first); }},
      {"GetUsingSize", [&] { Pool::GetUsingSize(pool.get()); }},
      {"GetIdleSize", [&] { Pool::GetIdleSize(pool.get()); }},
      {"GetDeadSize", [&] { Pool::GetDeadSize(pool.get()); }},
      {"GetPoolSize", [&] { Pool::GetPoolSize(pool.get()); }},
      {"GetAvailableSize", [&] { Pool::GetAvailableSize(pool.get()); }},
  };
  std::vector<std::future<int>> pendingAfter;  // connects still unanswered when a call returned
  for (const Caller& caller : callers) {
    pendingAfter.push_back(std::async(std::launch::async, [&] {
      caller.call();
      return driver_.Pending("SQLConnect");
    }));
  }
  for (std::size_t i = 0; i < pendingAfter.size(); ++i) {
    SCOPED_TRACE(callers[i].what);
    EXPECT_EQ(Await(pendingAfter[i], callers[i].what), 0);
  }
  Connector::_Handle* second = Await(grown, "the growing Get");
  EXPECT_NE(second, nullptr);
  EXPECT_EQ(Pool::GetPoolSize(pool.get()), 2u);
  EXPECT_EQ(Pool::GetUsingSize(pool.get()), 1u);
  EXPECT_EQ(Pool::GetIdleSize(pool.get()), 1u);
}

}  // namespace
}  // namespace Vorna::Test
