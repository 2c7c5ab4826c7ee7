// The C++ layer (Database.hpp) where only a scripted driver can show the fault: a fetch that
// fails in the middle of the rows throws instead of ending them, no ODBC handle outlives its
// owner, however the scope was left (a transaction open or not), a refusal is thrown and never
// printed, what it creates fetches blocks of rows, and the pool's sizes are the flat pool's.
#include <Vorna/Base/Database.hpp>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ScriptedDriver.h"

namespace Vorna::Test {
namespace {

namespace sql = Base::Database::Sql;

using LayerTest = ScriptedDriverTest;

TEST_F(LayerTest, FailedFetchThrowsInsteadOfEndingTheRows) {
  driver_.Result(1, {{"1"}, {"2"}, {"3"}});
  driver_.Fail("SQLFetch", 2, "HY000", "the row could not be read");
  sql::Connection c(kScriptedDsn);
  std::vector<int> seen;
  try {
    for (const sql::Row& row : c.Execute("select")) {
      seen.push_back(row.Get<int>(1));
    }
    ADD_FAILURE() << "the rows ended without an error";
  } catch (const sql::Error& error) {
    EXPECT_EQ(error.Operation(), "Fetch");
    EXPECT_EQ(error.State(), "HY000");
    EXPECT_NE(error.Message().find("the row could not be read"), std::string::npos)
        << error.Message();
  }
  EXPECT_EQ(seen, std::vector<int>{1});
}

TEST_F(LayerTest, NoHandleOutlivesItsOwner) {
  struct Case {
    const char* name;
    const char* failing;  // the driver function that fails on its first call, if any
    std::function<void()> use;
  };
  const auto query = [] {
    sql::Connection c(kScriptedDsn);
    sql::Statement statement = c.Prepare("select ?");
    for (const sql::Row& row : statement.Execute(1)) {
      row.Get<int>(1);
      throw std::runtime_error("the caller gives up mid-row");
    }
  };
  const auto leased = [] {
    sql::Pool pool(kScriptedDsn, "", "", 1, 1);
    sql::Lease lease = pool.Get();
    lease.Execute("select ?", 1).Value<int>();
  };
  const auto inTransaction = [] {
    sql::Connection c(kScriptedDsn);
    sql::Transaction transaction = c.Begin();
    c.Execute("select ?", 1).Value<int>();
    transaction.Commit();
  };
  const std::vector<Case> cases = {
      {"a refused execution", "SQLExecute", query},
      {"a refused fetch", "SQLFetch", query},
      {"the caller's own exception", nullptr, query},
      {"a refused execution on a lease", "SQLExecute", leased},
      {"the end of a lease's scope", nullptr, leased},
      {"a refused execution inside a transaction", "SQLExecute", inTransaction},
      {"a refused commit", "SQLEndTran", inTransaction},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    driver_.Reset();
    driver_.Result(1, {{"5"}});
    if (test.failing != nullptr) {
      driver_.Fail(test.failing, 1);
    }
    try {
      test.use();
    } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): only what is left counts
    }
    EXPECT_EQ(driver_.OpenHandles(SQL_HANDLE_STMT), 0) << driver_.Dump();
    EXPECT_EQ(driver_.OpenHandles(SQL_HANDLE_DBC), 0) << driver_.Dump();
  }
}

// Connection and Pool throw a refused connect or prepare; the library's line on standard output
// would land in a program's protocol or log, so what they create has kPrintFailures 0.
TEST_F(LayerTest, RefusalsAreThrownNotPrinted) {
  struct Case {
    const char* name;
    const char* failing;
    std::function<void()> use;
    const char* thrown;  // what the Error's message holds
  };
  const char* const kRefused = "refused by the script";
  const Case cases[] = {
      {"Connection's connect", "SQLConnect", [] { sql::Connection c(kScriptedDsn); }, kRefused},
      {"Connection's prepare", "SQLPrepare",
       [] { sql::Connection(kScriptedDsn).Prepare("select"); }, kRefused},
      // The first connect is the pool's at creation; Get's is the second.
      {"Pool's connects, at creation and in Get", "SQLConnect",
       [] {
         sql::Pool pool(kScriptedDsn, "", "", 1, 1);
         EXPECT_EQ(pool.Size(), 0U);
         pool.Get();
       },
       "no connector to lend"},
      {"a Lease's prepare", "SQLPrepare",
       [] {
         sql::Pool pool(kScriptedDsn, "", "", 1, 1);
         pool.Get().Prepare("select");
       },
       kRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    driver_.Reset();
    driver_.Fail(c.failing, 1, "08001", kRefused);
    driver_.Fail(c.failing, 2, "08001", kRefused);
    std::string thrown;
    const std::string printed = CaptureStdout([&] {
      try {
        c.use();
      } catch (const sql::Error& error) {
        thrown = error.Message();
      }
    });
    EXPECT_NE(thrown.find(c.thrown), std::string::npos) << thrown;
    EXPECT_EQ(printed, "");
  }
  sql::Connection unconnected;
  EXPECT_EQ(unconnected.GetOption(sql::Option::kPrintFailures), 0);
}

// What the layer creates fetches results in blocks of 64 rows, unless the program chose its own
// process default.
TEST_F(LayerTest, ConnectionsAndPoolsFetchBlocksOfTheLayersRowsUnlessTheProgramChose) {
  namespace flat = Base::Database::ConnectorPool;
  for (const long long chosen : {0LL, 8LL}) {
    SCOPED_TRACE(chosen);
    if (chosen != 0) {
      ASSERT_TRUE(Base::Database::SetDefaultOption(sql::Option::kFetchRows, chosen));
    }
    const long long expected = chosen != 0 ? chosen : sql::kLayerFetchRows;
    sql::Connection connection;
    EXPECT_EQ(connection.GetOption(sql::Option::kFetchRows), expected);
    sql::Pool pool(kScriptedDsn, "", "", 1, 1);
    long long rows = 0;
    ASSERT_TRUE(flat::GetOption(pool.Handle(), sql::Option::kFetchRows, rows));
    EXPECT_EQ(rows, expected);
    EXPECT_EQ(pool.Get().GetOption(sql::Option::kFetchRows), expected);
  }
  ASSERT_TRUE(Base::Database::SetDefaultOption(sql::Option::kFetchRows, 1));
}

TEST_F(LayerTest, PoolSizesAreTheFlatPoolsAll) {
  sql::Pool pool(kScriptedDsn, "", "", 2, 3);
  namespace flat = Base::Database::ConnectorPool;
  const auto expectSizes = [&pool](unsigned size, unsigned idle, unsigned lent, unsigned dead,
                                   unsigned available, unsigned maxUsed) {
    EXPECT_EQ(pool.CapacitySize(), 2U);
    EXPECT_EQ(pool.Size(), size);
    EXPECT_EQ(pool.IdleSize(), idle);
    EXPECT_EQ(pool.UsingSize(), lent);
    EXPECT_EQ(pool.DeadSize(), dead);
    EXPECT_EQ(pool.AvailableSize(), available);
    EXPECT_EQ(pool.MaxUsedSize(), maxUsed);
    EXPECT_EQ(pool.DeadSize(), flat::GetDeadSize(pool.Handle()));
    EXPECT_EQ(pool.AvailableSize(), flat::GetAvailableSize(pool.Handle()));
  };
  expectSizes(2, 2, 0, 0, 3, 0);
  {
    sql::Lease first = pool.Get();
    sql::Lease second = pool.Get();
    sql::Lease third = pool.Get(std::chrono::seconds(1));
    Base::Database::Connector::Disconnect(second.Handle());
    expectSizes(3, 0, 3, 1, 0, 3);
  }
  // The disconnected one was destroyed when it came back.
  expectSizes(2, 2, 0, 0, 3, 3);
  EXPECT_EQ(pool.GetStatistic(sql::Statistic::kGets), 3U);
}

// A refused Commit throws and leaves the transaction open, so that the scope's end rolls it
// back as promised and the session can begin the next one.
TEST_F(LayerTest, ARefusedCommitIsRolledBackOnScopeExit) {
  sql::Connection c(kScriptedDsn);
  driver_.Reset();
  driver_.Fail("SQLEndTran", 1, "40001", "serialization failure");
  {
    sql::Transaction transaction = c.Begin();
    EXPECT_THROW(transaction.Commit(), sql::Error);
    EXPECT_TRUE(transaction.IsOpen());
  }
  const std::vector<DriverCall> ends = driver_.Calls("SQLEndTran");
  ASSERT_EQ(ends.size(), 2U) << driver_.Dump();
  EXPECT_EQ(ends[1].Int("completion"), SQL_ROLLBACK);
  sql::Transaction next = c.Begin();
  EXPECT_NO_THROW(next.Commit());
}

}  // namespace
}  // namespace Vorna::Test
