// Cancel on the real drivers, from a second thread: it stops a long statement and leaves the
// connector usable; cancels racing short statements on fresh and replaced handles never reach a
// freed one; and cancels arriving at any moment of a long walk or of a large read never crash
// and never cut a result short as if it were whole. On SQLite, whose driver cannot be stopped
// safely, Cancel refuses at once and every result comes whole. A binary of its own with the
// concurrency label, so that it also runs under ThreadSanitizer (scripts/tsan) and ASan.
// Timings are printed; the bounds asserted only prove "bounded, not hung".
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <random>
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

// The last operation's diagnostic state, "" when there is none.
std::string DiagnosticState(Handle* c) {
  std::string state;
  int native = 0;
  std::string message;
  return connector::GetDiagnostic(c, state, native, message) ? state : std::string();
}

// Cancels `c` once, `delay` from now, on a thread of its own, while the caller works.
class DelayedCancel {
 public:
  DelayedCancel(Handle* c, std::chrono::microseconds delay)
      : thread_([this, c, delay] {
          std::this_thread::sleep_for(delay);
          answer_ = connector::Cancel(c);
        }) {}
  ~DelayedCancel() { Answer(); }
  DelayedCancel(const DelayedCancel&) = delete;
  DelayedCancel& operator=(const DelayedCancel&) = delete;

  bool Answer() {
    if (thread_.joinable()) {
      thread_.join();
    }
    return answer_;
  }

 private:
  bool answer_ = false;
  std::thread thread_;
};

TEST_P(CancelTest, CancelFromAnotherThreadEndsALongStatementAndTheConnectorGoesOn) {
  Handle* c = Connected();
  if (!quirks().cancels) {
    // Refused at once, and the statement runs to its end untouched.
    const std::string sql = "SELECT count(*) FROM (" + SeriesSql(quirks(), 500000) + ")";
    auto owner = std::async(std::launch::async, [&] {
      long long count = 0;
      return connector::ExecuteSQL(c, sql) && connector::Fetch(c) && connector::GetData(c, 1, count)
                 ? count
                 : -1;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto cancelled = Clock::now();
    EXPECT_FALSE(connector::Cancel(c));
    std::printf("[ timing ] %s: Cancel refused after %.6f s\n", backend().name.c_str(),
                SecondsSince(cancelled));
    EXPECT_LT(SecondsSince(cancelled), 1.0);
    EXPECT_EQ(owner.get(), 500000);
    return;
  }
  const std::string statement = LongStatement(quirks());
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

// How a walk or a read under cancels ended.
struct Outcome {
  long long rows = 0;      // rows read, each checked to be the next integer
  bool inOrder = true;     // every value read was the one expected
  bool whole = false;      // every call succeeded up to the end of the rows
  std::string failedCall;  // the call that failed, when one did
  std::string state;       // its diagnostic
  std::size_t lastValueSize = 0;
};

// Runs `sql` (integers 1 to n in order) and reads every row, as a caller would.
Outcome WalkSeries(Handle* c, const std::string& sql) {
  Outcome outcome;
  if (!connector::ExecuteSQL(c, sql)) {
    outcome.failedCall = "ExecuteSQL";
    outcome.state = DiagnosticState(c);
    return outcome;
  }
  while (connector::Fetch(c)) {
    long long value = 0;
    if (!connector::GetData(c, 1, value)) {
      outcome.failedCall = "GetData";
      outcome.state = DiagnosticState(c);
      return outcome;
    }
    outcome.inOrder = outcome.inOrder && value == outcome.rows + 1;
    ++outcome.rows;
  }
  // Fetch answers the end of the rows without a diagnostic.
  outcome.state = DiagnosticState(c);
  outcome.whole = outcome.state.empty();
  outcome.failedCall = outcome.whole ? "" : "Fetch";
  return outcome;
}

// Each round cancels once at a random moment of the work (seeded: the same moments every run)
// and checks that the work either came whole or failed with a diagnostic. Returns how many
// rounds were stopped. A driver that refuses every cancel needs fewer rounds to show that.
template <typename Work, typename Check>
int UnderCancels(const Quirks& quirks, Handle* c, int maxDelayMicroseconds, Work work,
                 Check whole) {
  const int rounds = quirks.cancels ? 12 : 4;
  std::mt19937 random(24);
  std::uniform_int_distribution<int> delays(0, maxDelayMicroseconds);
  int stopped = 0;
  for (int round = 0; round < rounds; ++round) {
    const int delay = delays(random);
    SCOPED_TRACE("round " + std::to_string(round) + ", cancel after " + std::to_string(delay) +
                 " us");
    DelayedCancel cancel(c, std::chrono::microseconds(delay));
    const Outcome outcome = work();
    const bool answer = cancel.Answer();
    EXPECT_TRUE(outcome.inOrder);
    if (outcome.whole) {
      whole(outcome);
    } else {
      ++stopped;
      EXPECT_FALSE(outcome.state.empty())
          << outcome.failedCall << " failed without a diagnostic after " << outcome.rows << " rows";
    }
    if (!quirks.cancels) {
      EXPECT_FALSE(answer);
      EXPECT_TRUE(outcome.whole) << outcome.failedCall << ": " << outcome.state;
    }
    // A PostgreSQL cancel request that reached the server late stops what runs there then.
    EXPECT_TRUE(Answers(c) || Answers(c)) << "the connector is not usable after the cancel";
  }
  return stopped;
}

TEST_P(CancelTest, CancelsDuringALongWalkNeverEndItShortAsIfWhole) {
  constexpr long long kRows = 100000;
  const std::string sql = SeriesSql(quirks(), kRows);
  Handle* c = Connected();
  const auto start = Clock::now();
  const int stopped = UnderCancels(
      quirks(), c, 40000, [&] { return WalkSeries(c, sql); },
      [&](const Outcome& outcome) {
        EXPECT_EQ(outcome.rows, kRows) << "the rows ended short without a diagnostic";
      });
  std::printf("[ timing ] %s: walks of %lld rows under cancels in %.2f s, %d stopped\n",
              backend().name.c_str(), kRows, SecondsSince(start), stopped);
}

TEST_P(CancelTest, CancelsDuringALargeReadNeverPassAPartValueAsWhole) {
  constexpr std::size_t kLength = 4000000;
  const std::string sql = LongTextSql(quirks(), static_cast<long long>(kLength));
  Handle* c = Connected();
  const auto read = [&] {
    Outcome outcome;
    std::string value;
    if (!connector::ExecuteSQL(c, sql) || !connector::Fetch(c)) {
      outcome.failedCall = "ExecuteSQL or Fetch";
    } else if (!connector::GetData(c, 1, value)) {
      outcome.failedCall = "GetData";
    }
    outcome.state = DiagnosticState(c);
    outcome.whole = outcome.failedCall.empty();
    outcome.lastValueSize = value.size();
    return outcome;
  };
  const auto start = Clock::now();
  const int stopped = UnderCancels(quirks(), c, 30000, read, [&](const Outcome& outcome) {
    EXPECT_EQ(outcome.lastValueSize, kLength) << "a part of the value passed as the whole";
  });
  std::printf("[ timing ] %s: reads of %zu characters under cancels in %.2f s, %d stopped\n",
              backend().name.c_str(), kLength, SecondsSince(start), stopped);
}

VORNA_INSTANTIATE_BACKENDS(CancelTest);

}  // namespace
}  // namespace vorna_test
