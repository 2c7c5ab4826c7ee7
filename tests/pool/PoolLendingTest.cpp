// What a borrower does with a lent connector, what the pool refuses to take back, and what
// destroying a pool does to the connections it lent.

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "pool/PoolTest.h"

namespace vorna_test {
namespace {

using PoolLendingTest = PoolTest;

TEST_P(PoolLendingTest, LentConnectorWorksWithTheConnectorFunctions) {
  CreateTable("(id INTEGER, name VARCHAR(20), amount DOUBLE PRECISION)");
  PoolPtr pool = NewPool(1, 2);
  db::Connector::_Handle* c = pool::Get(pool.get());
  ASSERT_NE(c, nullptr);

  ASSERT_TRUE(db::Connector::Prepare(c, "INSERT INTO " + Table() + " VALUES (?, ?, ?)"));
  for (int id = 1; id <= 2; ++id) {
    ASSERT_TRUE(db::Connector::SetParam(c, 1, id));
    ASSERT_TRUE(db::Connector::SetParam(c, 2, std::string("row ") + std::to_string(id)));
    ASSERT_TRUE(db::Connector::SetParam(c, 3, id * 1.5));
    ASSERT_TRUE(db::Connector::Execute(c));
  }
  const Counts lent = CountsOf(pool.get());
  pool::PutBack(pool.get(), c);
  const Counts back = CountsOf(pool.get());
  EXPECT_EQ(back.lent, lent.lent - 1);
  EXPECT_EQ(back.idle, lent.idle + 1);

  // Given back alive, the same connector is lent again and still reads what it wrote.
  db::Connector::_Handle* again = pool::Get(pool.get());
  ASSERT_EQ(again, c);
  ASSERT_TRUE(
      db::Connector::ExecuteSQL(again, "SELECT id, name, amount FROM " + Table() + " ORDER BY id"));
  for (int id = 1; id <= 2; ++id) {
    SCOPED_TRACE("row " + std::to_string(id));
    ASSERT_TRUE(db::Connector::Fetch(again));
    int readId = 0;
    std::string name;
    double amount = 0;
    EXPECT_TRUE(db::Connector::GetData(again, 1, readId));
    EXPECT_TRUE(db::Connector::GetData(again, 2, name));
    EXPECT_TRUE(db::Connector::GetData(again, 3, amount));
    EXPECT_EQ(readId, id);
    EXPECT_EQ(name, "row " + std::to_string(id));
    EXPECT_EQ(amount, id * 1.5);
  }
  EXPECT_FALSE(db::Connector::Fetch(again));
  pool::PutBack(pool.get(), again);
}

TEST_P(PoolLendingTest, PutBackRefusesConnectorsThePoolDidNotLend) {
  PoolPtr pool = NewPool(1, 1);
  PoolPtr other = NewPool(1, 1);
  db::Connector::_Handle* mine = pool::Get(pool.get());
  db::Connector::_Handle* theirs = pool::Get(other.get());
  ASSERT_NE(mine, nullptr);
  ASSERT_NE(theirs, nullptr);

  const struct {
    const char* name;
    db::Connector::_Handle* connector;
  } cases[] = {
      {"lent by another pool", theirs},
      {"the caller's own connector", Connected()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Counts poolBefore = CountsOf(pool.get());
    const Counts otherBefore = CountsOf(other.get());
    runtime::SetLastError(kUntouchedError);
    pool::PutBack(pool.get(), c.connector);
    EXPECT_EQ(runtime::GetLastError(), db::kNotInPoolError);
    EXPECT_EQ(CountsOf(pool.get()), poolBefore);
    EXPECT_EQ(CountsOf(other.get()), otherBefore);
    EXPECT_TRUE(Answers(c.connector)) << "a refused connector must be left alone";
  }

  runtime::SetLastError(kUntouchedError);
  pool::PutBack(other.get(), theirs);
  pool::PutBack(pool.get(), mine);
  EXPECT_EQ(runtime::GetLastError(), kUntouchedError);
  EXPECT_EQ(pool::GetIdleSize(pool.get()), 1U);
  EXPECT_EQ(pool::GetIdleSize(other.get()), 1U);
}

// How to see a connection from the server's side: the session's own id, and the number of
// sessions among a list of ids that the server still has.
struct SessionQueries {
  const char* backend;
  const char* ownId;
  const char* countOf;  // printf format; %s is a comma-separated list of ids
};

const SessionQueries* SessionQueriesFor(const std::string& backend) {
  static const SessionQueries queries[] = {
      {"pgw", "SELECT pg_backend_pid()", "SELECT COUNT(*) FROM pg_stat_activity WHERE pid IN (%s)"},
      {"pga", "SELECT pg_backend_pid()", "SELECT COUNT(*) FROM pg_stat_activity WHERE pid IN (%s)"},
      {"maria", "SELECT CONNECTION_ID()",
       "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID IN (%s)"},
  };
  for (const SessionQueries& q : queries) {
    if (backend == q.backend) {
      return &q;
    }
  }
  return nullptr;
}

bool QueryInt(db::Connector::_Handle* c, const std::string& sql, long long& value) {
  return db::Connector::ExecuteSQL(c, sql) && db::Connector::Fetch(c) &&
         db::Connector::GetData(c, 1, value);
}

TEST_P(PoolLendingTest, DestroyingThePoolClosesTheConnectionsItLent) {
  if (!quirks().sessionFollowsClient) {
    GTEST_SKIP() << "behind PgBouncer a server session outlives its client by design; the "
                    "reliability suite counts PgBouncer's clients instead";
  }
  const SessionQueries* queries = SessionQueriesFor(backend().name);
  if (queries == nullptr) {
    GTEST_SKIP() << "no server sessions to look at; the embedded case is the next test";
  }
  db::Connector::_Handle* observer = Connected();
  PoolPtr pool = NewPool(2, 3);
  std::vector<db::Connector::_Handle*> lent;
  std::string ids;
  for (int i = 0; i < 3; ++i) {
    lent.push_back(pool::Get(pool.get()));
    ASSERT_NE(lent.back(), nullptr);
    long long id = 0;
    ASSERT_TRUE(QueryInt(lent.back(), queries->ownId, id));
    ids += (ids.empty() ? "" : ",") + std::to_string(id);
  }
  pool::PutBack(pool.get(), lent.back());  // one idle, two still lent

  char sql[512];
  std::snprintf(sql, sizeof sql, queries->countOf, ids.c_str());
  long long sessions = 0;
  ASSERT_TRUE(QueryInt(observer, sql, sessions));
  ASSERT_EQ(sessions, 3);

  pool.reset();
  // The server ends a session shortly after its client has gone, not at once.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  do {
    ASSERT_TRUE(QueryInt(observer, sql, sessions));
    if (sessions == 0) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(sessions, 0) << "sessions " << ids << " outlived their pool";
}

TEST_P(PoolLendingTest, DestroyingThePoolReleasesTheLocksItsLentConnectionsHeld) {
  if (quirks().isServer) {
    GTEST_SKIP() << "servers are checked by their sessions in the test above";
  }
  PoolPtr pool = NewPool(1, 1);
  db::Connector::_Handle* holder = pool::Get(pool.get());
  ASSERT_NE(holder, nullptr);
  ASSERT_TRUE(db::Connector::ExecuteSQL(holder, "BEGIN EXCLUSIVE"));

  pool.reset();
  // Had the lent connection stayed open, this would wait out the busy timeout and fail.
  db::Connector::_Handle* next = Connected();
  EXPECT_TRUE(db::Connector::ExecuteSQL(next, "BEGIN EXCLUSIVE"));
  EXPECT_TRUE(db::Connector::ExecuteSQL(next, "ROLLBACK"));
}

VORNA_INSTANTIATE_BACKENDS(PoolLendingTest);

}  // namespace
}  // namespace vorna_test
