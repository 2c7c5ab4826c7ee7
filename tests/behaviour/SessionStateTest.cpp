// What a client can rely on when its connection is a PgBouncer client in transaction pooling
// rather than a server session of its own: a transaction keeps one session and what it sets
// locally; prepared statements keep working while more clients than server connections take
// turns; session state set outside a transaction stays behind on whatever server session ran
// it. Run on PostgreSQL directly too, where every one of these holds by the session.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support/Backend.h"

namespace vorna_test {
namespace {

namespace connector = db::Connector;
using Handle = connector::_Handle;

using SessionStateTest = BackendTest;

bool QueryText(Handle* c, const std::string& sql, std::string& value) {
  return connector::ExecuteSQL(c, sql) && connector::Fetch(c) && connector::GetData(c, 1, value);
}

bool QueryInt(Handle* c, const std::string& sql, long long& value) {
  return connector::ExecuteSQL(c, sql) && connector::Fetch(c) && connector::GetData(c, 1, value);
}

TEST_P(SessionStateTest, TransactionKeepsOneSessionAndItsLocalSettings) {
  Handle* c = Connected();
  Handle* other = Connected();
  // Another client's statements between ours, as under load.
  long long ignored = 0;
  ASSERT_TRUE(connector::ExecuteSQL(c, "BEGIN"));
  long long first = -1;
  ASSERT_TRUE(QueryInt(c, "SELECT pg_backend_pid()", first));
  ASSERT_TRUE(connector::ExecuteSQL(c, "SET LOCAL work_mem = '1234kB'"));
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(QueryInt(other, "SELECT pg_backend_pid()", ignored));
    long long now = -1;
    ASSERT_TRUE(QueryInt(c, "SELECT pg_backend_pid()", now));
    EXPECT_EQ(now, first) << "a statement of the transaction ran on another session";
    std::string workMem;
    ASSERT_TRUE(QueryText(c, "SHOW work_mem", workMem));
    EXPECT_EQ(workMem, "1234kB");
  }
  ASSERT_TRUE(connector::ExecuteSQL(c, "COMMIT"));
  // SET LOCAL ends with its transaction, so it leaves nothing on a shared server session.
  std::string after;
  ASSERT_TRUE(QueryText(c, "SHOW work_mem", after));
  EXPECT_NE(after, "1234kB");
}

// Session state set outside a transaction, then read back after another client has taken the
// server session it was set on. The other client cleans up inside its own transaction, which
// through PgBouncer runs on exactly that session.
TEST_P(SessionStateTest, SessionStateStaysWithTheServerSession) {
  struct Case {
    const char* name;
    std::string set;      // run by the first client, outside a transaction
    std::string check;    // run by it again afterwards: answers 1 when the state is still seen
    std::string cleanUp;  // run by the second client inside its transaction
  };
  const std::string temp = "vorna_temp_" + std::to_string(getpid());
  const std::vector<Case> cases = {
      {"SET", "SET work_mem = '4321kB'",
       "SELECT CASE WHEN current_setting('work_mem') = '4321kB' THEN 1 ELSE 0 END",
       "RESET work_mem"},
      {"temporary table", "CREATE TEMPORARY TABLE " + temp + " (n INTEGER)",
       "SELECT COUNT(*) FROM pg_tables WHERE tablename = '" + temp +
           "' AND schemaname = pg_my_temp_schema()::regnamespace::text",
       "DROP TABLE IF EXISTS pg_temp." + temp},
      {"advisory lock", "SELECT pg_advisory_lock(771177)",
       "SELECT COUNT(*) FROM pg_locks WHERE locktype = 'advisory' AND objid = 771177 AND pid = "
       "pg_backend_pid()",
       "SELECT pg_advisory_unlock_all()"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Handle* c = Connected();
    Handle* other = Connected();
    ASSERT_TRUE(connector::ExecuteSQL(c, test.set));
    // The session that just ran the SET is the one PgBouncer lends next.
    ASSERT_TRUE(connector::ExecuteSQL(other, "BEGIN"));
    long long seen = -1;
    ASSERT_TRUE(QueryInt(other, "SELECT 1", seen));
    long long kept = -1;
    ASSERT_TRUE(QueryInt(c, test.check, kept));
    EXPECT_EQ(kept == 1, quirks().sessionFollowsClient)
        << (kept == 1 ? "the state followed its client" : "the state was lost");
    ASSERT_TRUE(connector::ExecuteSQL(other, test.cleanUp));
    ASSERT_TRUE(connector::ExecuteSQL(other, "COMMIT"));
  }
}

// psqlODBC's own server-side prepared statements live on the server session that prepared
// them; the data source must keep the driver from making them where sessions are shared.
TEST_P(SessionStateTest, PreparedStatementsSurviveMoreClientsThanServerSessions) {
  constexpr int kClients = 24;
  constexpr int kExecutions = 40;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::vector<Handle*> clients;
  clients.reserve(kClients);
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(Connected());
  }
  std::atomic<int> answered{0};
  std::atomic<int> wrong{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  threads.reserve(kClients);
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      Handle* c = clients[static_cast<std::size_t>(i)];
      if (!connector::Prepare(c, "SELECT CAST(? AS INTEGER) * 2")) {
        ++failed;
        return;
      }
      for (int n = 0; n < kExecutions && std::chrono::steady_clock::now() < deadline; ++n) {
        const int value = i * 1000 + n;
        int twice = -1;
        if (!connector::SetParam(c, 1, value) || !connector::Execute(c) || !connector::Fetch(c) ||
            !connector::GetData(c, 1, twice)) {
          ++failed;
          continue;
        }
        ++(twice == 2 * value ? answered : wrong);
      }
    });
  }
  for (std::thread& t : threads) {
    t.join();
  }
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(answered.load(), kClients * kExecutions);
}

// PostgreSQL directly and through PgBouncer.
INSTANTIATE_TEST_SUITE_P(Backends, SessionStateTest, ::testing::Values("pgw", "pgbouncer"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           return info.param;
                         });

}  // namespace
}  // namespace vorna_test
