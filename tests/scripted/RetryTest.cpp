// The C++ layer's retried transactions: what RunTransaction runs again and what it lets leave,
// the rollback before each new run, the unknown outcome of a commit whose connection was lost,
// and Error::IsTransient as the flat function answers it.
#include <Vorna/Base/Database.hpp>

#include <chrono>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "ScriptedDriver.h"

namespace Vorna::Test {
namespace {

namespace sql = Base::Database::Sql;
using std::chrono::milliseconds;

// At most three runs, sleeps that start at 1 ms and are capped at 2 ms, and up to 1000 ms to wait
// for a lease, so that the retries here cost next to no time.
const sql::RetryPolicy kQuick{3, milliseconds(1), milliseconds(2), milliseconds(1000)};

using RetryTest = ScriptedDriverTest;

TEST_F(RetryTest, ErrorIsTransientAsTheFlatFunctionSays) {
  const struct {
    const char* state;
    bool lost;
    bool transient;
  } cases[] = {
      {"40001", false, true},
      {"40P01", false, true},
      {"08S01", true, true},
      {"42S02", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    driver_.Reset();
    // Each case opens its own connection, so that the one 08S01 breaks is not carried into the
    // next case.
    sql::Connection connection(kScriptedDsn);
    driver_.Fail("SQLExecDirect", 1, c.state, "scripted");
    try {
      connection.Execute("update");
      ADD_FAILURE() << "no error";
    } catch (const sql::Error& error) {
      EXPECT_EQ(error.State(), c.state);
      EXPECT_EQ(error.IsConnectionLost(), c.lost);
      EXPECT_EQ(error.IsTransient(), c.transient);
    }
  }
}

// Each failure, where it happens, and what RunTransaction does about it: how often the work
// ran, what left, and the transaction calls (a failed run rolls back before the next begins).
TEST_F(RetryTest, RunsAgainOnlyWhatFailedTransiently) {
  // kCommitUnknown stands apart from kError because a connection lost during the commit leaves
  // open whether the server committed. Another run could apply the work twice, so that case
  // expects one run although its state, 08S01, is transient.
  enum class Leaves { kResult, kError, kCommitUnknown };
  const struct {
    const char* name;
    const char* function;
    int nth;  // 0: every call
    const char* state;
    int runs;
    Leaves leaves;
    // What TransactionCalls lists once the pool exists, failed calls included. For the deadlock at
    // the commit, run 1 gives autocommit 0, the failing commit, rollback and autocommit 1; run 2
    // gives autocommit 0, commit and autocommit 1. A connection lost in the work adds a disconnect
    // between the two runs.
    std::vector<std::string> calls;
  } cases[] = {
      {"serialization failure in the work",
       "SQLExecDirect",
       1,
       "40001",
       2,
       Leaves::kResult,
       {"autocommit 0", "rollback", "autocommit 1", "autocommit 0", "commit", "autocommit 1"}},
      {"deadlock at the commit",
       "SQLEndTran",
       1,
       "40P01",
       2,
       Leaves::kResult,
       {"autocommit 0", "commit", "rollback", "autocommit 1", "autocommit 0", "commit",
        "autocommit 1"}},
      {"connection lost in the work",
       "SQLExecDirect",
       1,
       "08S01",
       2,
       Leaves::kResult,
       {"autocommit 0", "rollback", "autocommit 1", "disconnect", "autocommit 0", "commit",
        "autocommit 1"}},
      {"connection lost at the commit",
       "SQLEndTran",
       1,
       "08S01",
       1,
       Leaves::kCommitUnknown,
       {"autocommit 0", "commit", "rollback", "autocommit 1", "disconnect"}},
      {"ordinary failure",
       "SQLExecDirect",
       1,
       "42S02",
       1,
       Leaves::kError,
       {"autocommit 0", "rollback", "autocommit 1"}},
      {"transient every time",
       "SQLExecDirect",
       0,
       "40001",
       3,
       Leaves::kError,
       {"autocommit 0", "rollback", "autocommit 1", "autocommit 0", "rollback", "autocommit 1",
        "autocommit 0", "rollback", "autocommit 1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    driver_.Reset();
    sql::Pool pool(kScriptedDsn, "", "", 1, 1);
    // Counted after the pool has made its one connector, so that the comparison below starts at
    // RunTransaction's own calls.
    const std::size_t before = TransactionCalls(driver_).size();
    driver_.Fail(c.function, c.nth, c.state, "scripted");
    int runs = 0;
    const auto work = [&runs](sql::Session& session) {
      // Counted before the statement, so a run that fails in Execute counts too.
      ++runs;
      session.Execute("update");
      return 42;
    };
    Leaves left = Leaves::kResult;
    std::string state;
    // Handlers are tried from top to bottom, so CommitUnknown comes first to be told from a plain
    // Error whatever the two types' relation.
    try {
      EXPECT_EQ(sql::RunTransaction(pool, work, kQuick), 42);
    } catch (const sql::CommitUnknown& error) {
      left = Leaves::kCommitUnknown;
      state = error.State();
    } catch (const sql::Error& error) {
      left = Leaves::kError;
      state = error.State();
    }
    EXPECT_EQ(runs, c.runs);
    EXPECT_EQ(left, c.leaves);
    if (left != Leaves::kResult) {
      EXPECT_EQ(state, c.state);
    }
    const std::vector<std::string> all = TransactionCalls(driver_);
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()), c.calls)
        << driver_.Dump();
  }
}

TEST_F(RetryTest, TheProgramsOwnExceptionRollsBackAndLeavesAtOnce) {
  sql::Pool pool(kScriptedDsn, "", "", 1, 1);
  const std::size_t before = TransactionCalls(driver_).size();
  int runs = 0;
  EXPECT_THROW(sql::RunTransaction(
                   pool,
                   [&runs](sql::Session& session) {
                     ++runs;
                     session.Execute("update");
                     // Not an sql::Error, so it has to pass through with its type unchanged after
                     // one rollback, leaving two of kQuick's three runs unused.
                     throw std::runtime_error("the program's own");
                   },
                   kQuick),
               std::runtime_error);
  EXPECT_EQ(runs, 1);
  const std::vector<std::string> all = TransactionCalls(driver_);
  EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()),
            (std::vector<std::string>{"autocommit 0", "rollback", "autocommit 1"}));
  EXPECT_EQ(pool.IdleSize(), 1U) << "the lease went back";
}

// A connect the pool could not make (the new primary not there yet) is tried again; a wait
// that ran out is not.
TEST_F(RetryTest, FailedConnectIsRetriedAndASpentWaitIsNot) {
  {
    // No connector is made ahead, so the first SQLConnect belongs to RunTransaction's first
    // attempt, and the rule hits it. That attempt never reaches the work: two connects, one run.
    sql::Pool pool(kScriptedDsn, "", "", 0, 1);
    driver_.Fail("SQLConnect", 1, "08001", "session is read-only");
    int runs = 0;
    sql::RunTransaction(
        pool, [&runs](sql::Session&) { ++runs; }, kQuick);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(driver_.Calls("SQLConnect").size(), 2U);
  }
  sql::Pool pool(kScriptedDsn, "", "", 1, 1);
  // Keeps the pool's only connector lent to the end of the test, so the wait below must run out.
  sql::Lease held = pool.Get();
  int runs = 0;
  const sql::RetryPolicy shortWait{3, milliseconds(1), milliseconds(2), milliseconds(30)};
  try {
    sql::RunTransaction(
        pool, [&runs](sql::Session&) { ++runs; }, shortWait);
    ADD_FAILURE() << "a lease came although the only connector is held";
  } catch (const sql::Error& error) {
    EXPECT_EQ(error.Operation(), "GetWait");
    // A timeout that counted as transient would be tried again, and the pool would count more than
    // one.
    EXPECT_FALSE(error.IsTransient());
  }
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(pool.GetStatistic(Base::Database::Statistic::kWaitTimeouts), 1U)
      << "waited once, not once per attempt";
}

TEST(RetryBackoffTest, DoublesFromTheFirstDelayUpToTheMaximumWithJitterDownToHalf) {
  namespace detail = sql::Detail;
  const sql::RetryPolicy policy{9, milliseconds(10), milliseconds(100), milliseconds(0)};
  // The delay doubles from 10 ms to 80 ms; the fifth would be 160 ms and is held at 100 ms, as is
  // the sixth.
  const std::vector<long long> expected = {10, 20, 40, 80, 100, 100};
  for (std::size_t retry = 1; retry <= expected.size(); ++retry) {
    EXPECT_EQ(detail::Backoff(policy, static_cast<int>(retry)).count(), expected[retry - 1])
        << "retry " << retry;
  }
  // A first delay above the maximum is capped as well: 500 ms becomes 100 ms on retry 1.
  EXPECT_EQ(detail::Backoff({3, milliseconds(500), milliseconds(100), {}}, 1).count(), 100);
  std::set<long long> drawn;
  // Only the 51 whole milliseconds from 50 to 100 may come up; more than 10 different ones in 200
  // draws show that the sleep is not fixed.
  for (int i = 0; i < 200; ++i) {
    const long long sleep = detail::Jittered(milliseconds(100)).count();
    EXPECT_GE(sleep, 50);
    EXPECT_LE(sleep, 100);
    drawn.insert(sleep);
  }
  EXPECT_GT(drawn.size(), 10U) << "the sleeps are not spread";
}

}  // namespace
}  // namespace Vorna::Test
