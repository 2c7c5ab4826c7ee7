// Cancel on the real drivers, from a second thread: it stops a long statement (a sleep, or on
// SQLite a long count) and leaves the connector usable, and cancels racing short statements on
// fresh and replaced handles never reach a freed one. A binary of its own with the concurrency
// label, so that it also runs under ThreadSanitizer (scripts/tsan). Timings are printed; the
// bounds asserted only prove "bounded, not hung".
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>

#include "behaviour/TimeBound.h"
#include "support/Backend.h"

namespace vorna_test {
namespace {

namespace connector = db::Connector;
using Clock = std::chrono::steady_clock;
using Handle = connector::_Handle;

using CancelTest = BackendTest;

TEST_P(CancelTest, CancelFromAnotherThreadEndsALongStatementAndTheConnectorGoesOn) {
  const std::string statement = LongStatement(quirks());
  Handle* c = Connected();
  struct Case {
    const char* name;
    bool prepared;
  };
  for (const Case& test : {Case{"ExecuteSQL", false}, Case{"Prepare + Execute", true}}) {
    SCOPED_TRACE(test.name);
    if (test.prepared) {
      ASSERT_TRUE(connector::Prepare(c, statement));
    }
    const auto start = Clock::now();
    auto owner = std::async(std::launch::async, [&] {
      return test.prepared ? connector::Execute(c) : connector::ExecuteSQL(c, statement);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto cancelled = Clock::now();
    EXPECT_TRUE(connector::Cancel(c));
    // On a slow machine the statement may not have reached the driver yet: cancel again.
    for (int again = 0;
         again < 20 && owner.wait_for(std::chrono::milliseconds(500)) != std::future_status::ready;
         ++again) {
      EXPECT_TRUE(connector::Cancel(c));
    }
    const bool ran = owner.get();
    std::string state;
    int native = 0;
    std::string message;
    connector::GetDiagnostic(c, state, native, message);
    std::printf(
        "[ timing ] %s: %s cancelled 0.5 s in ended after %.3f s (%.3f s after Cancel), "
        "%s/%d\n",
        backend().name.c_str(), test.name, SecondsSince(start), SecondsSince(cancelled),
        state.c_str(), native);
    EXPECT_FALSE(ran);
    EXPECT_FALSE(state.empty());
    EXPECT_LT(SecondsSince(start), 10.0) << "Cancel did not stop the statement";
    EXPECT_TRUE(Answers(c)) << "the connector is not usable after the cancel";
  }
}

// Cancels without pause while the owner runs short statements, each on a fresh or replaced
// handle: under the sanitizers this shows that no cancel reaches a freed handle, in the
// library or in the driver. A cancel may stop any of the statements; the owner only goes on.
TEST_P(CancelTest, CancelRacingShortStatementsLeavesTheConnectorUsable) {
  Handle* c = Connected();
  std::atomic<bool> done{false};
  std::thread canceller([&] {
    while (!done.load()) {
      connector::Cancel(c);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  const auto start = Clock::now();
  int rounds = 0;
  int failed = 0;
  for (; rounds < 300 && SecondsSince(start) < 3.0; ++rounds) {
    const bool ran = rounds % 2 == 0 ? Answers(c)
                                     : connector::Prepare(c, "SELECT 41 + 1") &&
                                           connector::Execute(c) && connector::Fetch(c);
    failed += ran ? 0 : 1;
  }
  done.store(true);
  canceller.join();
  std::printf("[ timing ] %s: %d short statements raced by cancels, %d stopped\n",
              backend().name.c_str(), rounds, failed);
  // PostgreSQL's cancel request travels on its own connection and may land on the statement
  // after the one it was meant for, so the first statement after the race may still fail.
  EXPECT_TRUE(Answers(c) || Answers(c)) << "the connector is not usable after the race";
}

VORNA_INSTANTIATE_BACKENDS(CancelTest);

}  // namespace
}  // namespace vorna_test
