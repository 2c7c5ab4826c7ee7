// Connections, statements and results of the C++ layer on every driver: what an exception
// carries for a refused statement and for a lost connection, statements that take turns on
// one connector, results that a later statement replaced, owners that move, and statements
// stopped by the query timeout.
#include <Vorna/Base/Database.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "reliability/ServerControl.h"
#include "support/Backend.h"

namespace vorna_test {
namespace {

namespace sql = db::Sql;

using Clock = std::chrono::steady_clock;

// Each test opens its own connection through the fixture and runs against the backends
// instantiated at the end. Expected refusals go through Thrown, which turns the exception into a
// value whose fields can be checked one by one. Differences between drivers are read from
// quirks(), which picks the expected outcome or skips or shortens a test. The tests of refused,
// lost and stopped statements run a trivial SELECT afterwards, to show that the same connection
// object can still be used or reconnected.
class SessionTest : public BackendTest {
 protected:
  sql::Connection Connect() const {
    return sql::Connection(backend().dsn, backend().user, backend().password);
  }

  // The qualification is needed: inside the class the plain name finds this member, which hides
  // the namespace function and takes no argument.
  std::string LongStatement() const { return vorna_test::LongStatement(quirks()); }
};

// Runs `call`, which must throw sql::Error, and returns what it threw.
template <typename Call>
sql::Error Thrown(Call&& call) {
  // Only sql::Error is caught; an exception of another type passes through to the test.
  try {
    std::forward<Call>(call)();
  } catch (const sql::Error& error) {
    return error;
  }
  ADD_FAILURE() << "no sql::Error was thrown";
  // ADD_FAILURE does not leave the function, so the caller still needs a value to go on with.
  return {"none", "", 0, "", false};
}

TEST_P(SessionTest, MissingTableThrowsTheDriversDiagnostic) {
  sql::Connection c = Connect();
  const std::string table = Table("_missing");
  const sql::Error error =
      Thrown([&] { c.Execute("SELECT id FROM " + table + " WHERE id = ?", 1); });
  // Drivers that check a statement while preparing it fail one step earlier than the others.
  EXPECT_EQ(error.Operation(), quirks().rejectsAtPrepare ? "Prepare" : "Execute");
  ASSERT_EQ(error.State().size(), 5U) << error.what();
  if (quirks().statesByClass) {
    // Only the class, the first two characters, is compared, so both 42S02 and 42P01 would pass.
    EXPECT_EQ(error.State().substr(0, 2), "42") << "syntax error or access rule violation";
  }
  // A server may report the name in another case, so the message is lowered; this finds the name
  // only if Table() returns it in lower case.
  EXPECT_NE(Lower(error.Message()).find(table), std::string::npos) << error.Message();
  EXPECT_FALSE(error.IsConnectionLost());
  EXPECT_FALSE(c.IsConnectionLost());
  const std::string what = error.what();
  EXPECT_NE(what.find(error.State()), std::string::npos) << what;
  EXPECT_NE(what.find(error.Message()), std::string::npos) << what;
  // A refused statement leaves the connection usable.
  EXPECT_EQ(c.Execute("SELECT 40 + 2").Value<int>(), 42);
}

TEST_P(SessionTest, KilledSessionThrowsWithConnectionLost) {
  if (!quirks().isServer || !quirks().sessionFollowsClient) {
    GTEST_SKIP() << "no server session of its own to end";
  }
  sql::Connection c = Connect();
  // The id has to be read while the session is still alive, since it names what to kill.
  const long long session = SessionIdOf(c.Handle(), backend().name);
  ASSERT_GT(session, 0);
  ASSERT_TRUE(KillSession(backend().name, session));
  // The server ends the session asynchronously after the kill was accepted.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Without this wait the SELECT below could still be answered by the dying session. Reaching the
  // deadline is not a failure in itself; the checks that follow decide.
  while (SessionExists(backend().name, session) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  const sql::Error error = Thrown([&] { c.Execute("SELECT 1").Value<int>(); });
  EXPECT_TRUE(error.IsConnectionLost()) << error.what();
  EXPECT_EQ(error.State().size(), 5U) << error.what();
  EXPECT_TRUE(c.IsConnectionLost());
  // Reconnecting the same owner brings it back.
  c.Connect(backend().dsn, backend().user, backend().password);
  EXPECT_EQ(c.Execute("SELECT 1").Value<int>(), 1);
  EXPECT_FALSE(c.IsConnectionLost());
}

TEST_P(SessionTest, StatementsOfOneConnectionTakeTurns) {
  sql::Connection c = Connect();
  sql::Statement plus = c.Prepare("SELECT ? + 1");
  sql::Statement times = c.Prepare("SELECT ? * 3");
  std::vector<int> read;
  for (int i = 1; i <= 3; ++i) {
    // Each value is read before the next statement runs, because a later statement on the
    // connection replaces the result. For i = 2 the round adds 2 + 1 = 3, 2 * 3 = 6 and 100.
    read.push_back(plus.Execute(i).Value<int>());
    read.push_back(times.Execute(i).Value<int>());
    read.push_back(c.Execute("SELECT 100").Value<int>());
  }
  EXPECT_EQ(read, (std::vector<int>{2, 3, 100, 3, 6, 100, 4, 9, 100}));
}

TEST_P(SessionTest, ResultReplacedByALaterStatementCannotBeRead) {
  struct Case {
    const char* name;
    std::function<void(sql::Connection&)> replace;
  };
  // Preparing alone, without executing, already replaces the earlier result.
  const std::vector<Case> cases = {
      {"prepared statement", [](sql::Connection& c) { c.Prepare("SELECT 2"); }},
      {"direct statement", [](sql::Connection& c) { c.Execute("SELECT 2"); }},
      {"reconnect",
       [this](sql::Connection& c) {
         c.Connect(backend().dsn, backend().user, backend().password);
       }},
  };
  sql::Connection c = Connect();
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // With two rows a second Fetch would still have one to deliver, so the exception below comes
    // from the replacement and not from the end of the rows.
    sql::Result first = c.Execute("SELECT 1 UNION ALL SELECT 1");
    ASSERT_TRUE(first.Fetch());
    // Taken before the replacement, to show that a Row becomes unreadable together with its
    // result.
    const sql::Row row = first.Current();
    test.replace(c);
    EXPECT_THROW(first.Fetch(), std::logic_error);
    EXPECT_THROW(row.Get<int>(1), std::logic_error);
    EXPECT_THROW(first.RowCount(), std::logic_error);
  }
}

TEST_P(SessionTest, RowsEndWithoutAnErrorAndCountAsTheyChange) {
  CreateTable("(id INTEGER, name VARCHAR(10))");
  sql::Connection c = Connect();
  sql::Statement insert = c.Prepare("INSERT INTO " + Table() + " VALUES (?, ?)");
  for (int id = 1; id <= 3; ++id) {
    EXPECT_EQ(insert.Execute(id, "n" + std::to_string(id)).RowCount(), 1);
  }

  int rows = 0;
  int sum = 0;
  sql::Result all = c.Execute("SELECT id AS first_column, name AS second_column FROM " + Table());
  EXPECT_EQ(all.ColumnNames(), (std::vector<std::string>{"first_column", "second_column"}));
  for (const sql::Row& row : all) {
    ++rows;
    // Columns count from 1, and the ids 1 + 2 + 3 give the 6 expected below.
    sum += row.Get<int>(1);
  }
  EXPECT_EQ(rows, 3);
  EXPECT_EQ(sum, 6);

  int none = 0;
  for (const sql::Row& row : c.Execute("SELECT id FROM " + Table() + " WHERE id > ?", 3)) {
    none += row.Get<int>(1);
  }
  EXPECT_EQ(none, 0) << "a result without rows must not enter the loop";
  // Value needs a row, so the empty result that simply ended the loop above is an error here, with
  // the SQLSTATE for no data.
  const sql::Error error =
      Thrown([&] { c.Execute("SELECT id FROM " + Table() + " WHERE id > 3").Value<int>(); });
  EXPECT_EQ(error.State(), "02000");

  // Ids 2 and 3 match, hence 2; the DELETE after it matches nothing, which is a count of 0 and not
  // an error.
  EXPECT_EQ(c.Execute("UPDATE " + Table() + " SET name = ? WHERE id >= ?", "x", 2).RowCount(), 2);
  EXPECT_EQ(c.Execute("DELETE FROM " + Table() + " WHERE id > 5").RowCount(), 0);
}

TEST_P(SessionTest, MovedConnectionHandsOverItsConnector) {
  sql::Connection first = Connect();
  // Remembered to show that a move passes on this very handle instead of opening a new connection.
  db::Connector::_Handle* handle = first.Handle();
  sql::Connection second = std::move(first);
  EXPECT_EQ(second.Handle(), handle);
  EXPECT_EQ(second.Execute("SELECT 5").Value<int>(), 5);
  // The moved-from state is the point here: no connector, and a refusal instead of a crash.
  // NOLINTNEXTLINE(bugprone-use-after-move,clang-analyzer-cplusplus.Move)
  EXPECT_EQ(first.Handle(), nullptr);
  // NOLINTNEXTLINE(bugprone-use-after-move,clang-analyzer-cplusplus.Move)
  const sql::Error error = Thrown([&] { first.Execute("SELECT 5"); });
  EXPECT_EQ(error.State(), "");

  // Assigning over a connected owner destroys its connector (ASan would see a leak).
  sql::Connection third = Connect();
  third = std::move(second);
  EXPECT_EQ(third.Handle(), handle);
  EXPECT_EQ(third.Execute("SELECT 6").Value<int>(), 6);
  // Assigning an owner that never connected leaves third without a connector, like a moved-from
  // one.
  third = sql::Connection();
  const sql::Error unconnected = Thrown([&] { third.Execute("SELECT 6"); });
  // A statement without parameters is reported under this name, unlike the one with a bound value
  // in the missing-table test.
  EXPECT_EQ(unconnected.Operation(), "ExecuteSQL");
}

TEST_P(SessionTest, QueryTimeoutStopsTheStatement) {
  if (quirks().sleepFunction.empty()) {
    GTEST_SKIP() << "this driver ignores the query timeout";
  }
  sql::Connection c = Connect();
  c.SetQueryTimeout(std::chrono::seconds(1));
  EXPECT_EQ(c.GetOption(db::Option::kQueryTimeoutSeconds), 1);
  const auto start = Clock::now();
  // Value is inside the callable, so an error raised while the row is read counts as well as one
  // from Execute.
  const sql::Error error = Thrown([&] { c.Execute(LongStatement()).Value<long long>(); });
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_LT(seconds, 10.0) << "bounded, not hung";
  EXPECT_EQ(error.State().size(), 5U) << error.what();
  EXPECT_FALSE(error.IsConnectionLost()) << error.what();
  // Zero is accepted, while the -1 below must be refused.
  c.SetQueryTimeout(std::chrono::seconds(0));
  EXPECT_EQ(c.Execute("SELECT 8").Value<int>(), 8);
  EXPECT_THROW(c.SetOption(db::Option::kQueryTimeoutSeconds, -1), sql::Error);
}

TEST_P(SessionTest, CancelFromAnotherThreadStopsTheStatement) {
  sql::Connection c = Connect();
  if (!quirks().cancels) {
    EXPECT_FALSE(c.Cancel());  // refused at once, the driver cannot be stopped safely
    return;
  }
  EXPECT_TRUE(c.Cancel());  // nothing runs: nothing to do
  const auto start = Clock::now();
  std::atomic<bool> ended{false};
  // Cancels every 300 ms until the statement ends, in case one came before it started.
  std::thread watchdog([&] {
    // At most 30 rounds of 300 ms, about 9 s, so the thread ends by itself. The flag is tested
    // before the sleep, so one Cancel may still come after the statement ended, and it must return
    // true as well.
    for (int round = 0; round < 30 && !ended.load(); ++round) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_TRUE(c.Cancel());
    }
  });
  const sql::Error error = Thrown([&] { c.Execute(LongStatement()).Value<long long>(); });
  ended.store(true);
  // Joined before the last SELECT, so that a late Cancel cannot stop that one. The measured time
  // therefore includes up to one more 300 ms sleep.
  watchdog.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_LT(seconds, 10.0) << "bounded, not hung";
  EXPECT_EQ(error.State().size(), 5U) << error.what();
  EXPECT_FALSE(error.IsConnectionLost()) << error.what();
  EXPECT_EQ(c.Execute("SELECT 8").Value<int>(), 8);
}

// TEST_P only defines the tests; this instantiation makes them run.
VORNA_INSTANTIATE_BACKENDS(SessionTest);

}  // namespace
}  // namespace vorna_test
