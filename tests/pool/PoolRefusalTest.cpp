// Pools whose connects a real data source refuses: every connect, or every one after the first.

#include <chrono>
#include <string>
#include <thread>

#include "pool/PoolTest.h"

namespace vorna_test {
namespace {

// A pool on a source that refuses every connect exists, is empty, keeps its capacity, and lends
// nothing without recording an error.
void ExpectEmptyPool(const Source& source) {
  PoolPtr pool = MakePool(source, 3, 5);
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(pool::GetCapacitySize(pool.get()), 3U);
  const Counts empty{0, 0, 0, 0, 5, 0};
  EXPECT_EQ(CountsOf(pool.get()), empty);
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE("Get " + std::to_string(attempt));
    runtime::SetLastError(kUntouchedError);
    EXPECT_EQ(pool::Get(pool.get()), nullptr);
    EXPECT_EQ(runtime::GetLastError(), kUntouchedError);
    EXPECT_EQ(CountsOf(pool.get()), empty);
  }
}

using PoolRefusalTest = PoolTest;

TEST_P(PoolRefusalTest, SourceRefusingEveryConnectGivesAnEmptyPool) {
  if (quirks().checksCredentials) {
    SCOPED_TRACE("wrong password");
    ExpectEmptyPool({backend().dsn, backend().user, backend().password + "-wrong"});
  } else {
    SCOPED_TRACE("unknown data source");
    ExpectEmptyPool({"VornaNoSuchSource", "", ""});
  }
}

VORNA_INSTANTIATE_BACKENDS(PoolRefusalTest);

// Server-side refusals that only the PostgreSQL setup provides. They depend on the server, not
// on the psqlODBC variant, so they run with one of them.
class PostgresRefusalTest : public PoolTest {
 protected:
  // Sessions the server has for `user`, counted by the fixture's own connection.
  long long SessionsOf(const std::string& user) {
    if (observer_ == nullptr) {
      observer_ = Connected();
    }
    long long sessions = -1;
    EXPECT_TRUE(db::Connector::ExecuteSQL(
        observer_, "SELECT COUNT(*) FROM pg_stat_activity WHERE usename = '" + user + "'"));
    EXPECT_TRUE(db::Connector::Fetch(observer_));
    EXPECT_TRUE(db::Connector::GetData(observer_, 1, sessions));
    return sessions;
  }

  // The server ends a session shortly after its client has gone, not at once.
  long long WaitForNoSessionsOf(const std::string& user) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    long long sessions = SessionsOf(user);
    while (sessions != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      sessions = SessionsOf(user);
    }
    return sessions;
  }

 private:
  db::Connector::_Handle* observer_ = nullptr;
};

TEST_P(PostgresRefusalTest, RoleLimitedToOneConnectionGivesAPoolOfOne) {
  const std::string user = ServerSetting("VORNA_PG_LIMITED_USER");
  const std::string password = ServerSetting("VORNA_PG_LIMITED_PASSWORD");
  ASSERT_FALSE(user.empty()) << "no VORNA_PG_LIMITED_USER in the servers' environment file";
  ASSERT_EQ(WaitForNoSessionsOf(user), 0) << "another client holds the limited role's session";

  PoolPtr pool = MakePool({backend().dsn, user, password}, 4, 4);
  EXPECT_EQ(pool::GetCapacitySize(pool.get()), 4U);
  EXPECT_EQ(CountsOf(pool.get()), (Counts{1, 1, 0, 0, 4, 0}));
  EXPECT_EQ(SessionsOf(user), 1);

  db::Connector::_Handle* only = pool::Get(pool.get());
  ASSERT_NE(only, nullptr);
  EXPECT_TRUE(Answers(only));
  // The pool may grow, but the server refuses the second session.
  runtime::SetLastError(kUntouchedError);
  EXPECT_EQ(pool::Get(pool.get()), nullptr);
  EXPECT_EQ(runtime::GetLastError(), kUntouchedError);
  EXPECT_EQ(CountsOf(pool.get()), (Counts{1, 0, 1, 0, 3, 1}));
  pool::PutBack(pool.get(), only);

  pool.reset();
  EXPECT_EQ(WaitForNoSessionsOf(user), 0) << "the pool's session outlived the pool";
}

TEST_P(PostgresRefusalTest, PortNobodyListensOnGivesAnEmptyPool) {
  ExpectEmptyPool({"VornaPgRefused", backend().user, backend().password});
}

INSTANTIATE_TEST_SUITE_P(Backends, PostgresRefusalTest, ::testing::Values("pgw"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           return info.param;
                         });

}  // namespace
}  // namespace vorna_test
