// Lost connections as each driver really reports them: a session the server killed, and
// PostgreSQL stopped and started again. Every call after the loss must say so through
// IsConnectionLost, while an ordinary failure on a healthy connection never does.
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "reliability/ServerControl.h"
#include "support/Backend.h"

namespace vorna_test {
namespace {

namespace connector = db::Connector;
using Handle = connector::_Handle;
using Clock = std::chrono::steady_clock;

struct Diagnostic {
  bool found = false;
  std::string state;
  int native = 0;
  std::string message;
};

Diagnostic DiagnosticOf(Handle* c) {
  Diagnostic d;
  d.found = connector::GetDiagnostic(c, d.state, d.native, d.message);
  return d;
}

std::string Describe(const Diagnostic& d) {
  return d.state + " (" + std::to_string(d.native) + ") " + d.message;
}

bool Query(Handle* c) { return connector::ExecuteSQL(c, "SELECT 1") && connector::Fetch(c); }
bool PreparedQuery(Handle* c) {
  return connector::Prepare(c, "SELECT 1") && connector::Execute(c) && connector::Fetch(c);
}

// The calls a program makes on a connection that is gone, one after another: each must fail
// with a lost connection, whatever the driver reports first and later.
void ExpectEveryCallLost(Handle* c, const std::string& label) {
  const struct {
    const char* what;
    std::function<bool(Handle*)> call;
  } calls[] = {
      {"first query", Query},
      {"second query", Query},
      {"prepared query", PreparedQuery},
  };
  for (const auto& step : calls) {
    SCOPED_TRACE(step.what);
    bool ok = true;
    CapturedStdout([&] { ok = step.call(c); });
    EXPECT_FALSE(ok);
    const Diagnostic d = DiagnosticOf(c);
    EXPECT_TRUE(d.found);
    EXPECT_TRUE(connector::IsConnectionLost(c)) << Describe(d);
    std::printf("[ figure   ] %s, %s: %s\n", label.c_str(), step.what, Describe(d).c_str());
  }
}

using LostConnectionTest = BackendTest;

TEST_P(LostConnectionTest, KilledSessionIsLostOnEveryLaterCallAndOnlyThere) {
  const std::string& name = backend().name;
  Handle* victim = Connected();
  Handle* bystander = Connected();
  const long long session = SessionIdOf(victim, name);
  ASSERT_GT(session, 0);
  ASSERT_TRUE(KillSession(name, session));
  ASSERT_TRUE(WaitFor([&] { return !SessionExists(name, session); }, std::chrono::seconds(20)))
      << "session " << session << " outlived the kill";

  ExpectEveryCallLost(victim, name + " killed session");

  // An ordinary failure on the healthy connection is no lost connection, before or after the
  // victim's.
  EXPECT_FALSE(connector::ExecuteSQL(bystander, "SELECT * FROM no_such_table_here"));
  EXPECT_TRUE(DiagnosticOf(bystander).found);
  EXPECT_FALSE(connector::IsConnectionLost(bystander));
  EXPECT_TRUE(Query(bystander));
  EXPECT_FALSE(connector::IsConnectionLost(bystander));

  // Connecting again gives a working connection that reports nothing.
  ASSERT_TRUE(connector::Connect(victim, backend().dsn, backend().user, backend().password));
  EXPECT_FALSE(DiagnosticOf(victim).found);
  EXPECT_TRUE(Query(victim));
  EXPECT_FALSE(connector::IsConnectionLost(victim));
}

// Kills the session and waits until the server no longer lists it.
void Kill(long long session, const std::string& backend) {
  ASSERT_GT(session, 0);
  ASSERT_TRUE(KillSession(backend, session));
  ASSERT_TRUE(WaitFor([&] { return !SessionExists(backend, session); }, std::chrono::seconds(20)))
      << "session " << session << " outlived the kill";
}

// Wherever the loss is first seen (psqlODBC words it as HY000 inside an execution with
// parameters, as 57P01 or 08S01 elsewhere), the failed call says it is lost and worth running
// again. A rollback that psqlODBC ends without the server may succeed; the next call fails.
TEST_P(LostConnectionTest, KilledSessionIsLostAtEachCallThatSeesIt) {
  const std::string& name = backend().name;
  CreateTable("(id INTEGER)");
  const std::string insert = "INSERT INTO " + Table() + " VALUES (?)";
  const struct {
    const char* what;
    std::function<bool(Handle*)> before;  // on the live session
    std::function<bool(Handle*)> after;   // once it is killed: must fail
    bool mayEndLocally;
  } cases[] = {
      {"prepared execute", [](Handle* c) { return connector::Prepare(c, "SELECT 1"); },
       [](Handle* c) { return connector::Execute(c); }, false},
      {"prepared execute with a parameter in a transaction",
       [&](Handle* c) {
         return connector::BeginTransaction(c) && connector::Prepare(c, insert) &&
                connector::SetParam(c, 1, 7);
       },
       [](Handle* c) { return connector::Execute(c); }, false},
      {"prepare", [](Handle*) { return true; }, PreparedQuery, false},
      {"direct execution", [](Handle*) { return true; }, Query, false},
      {"commit",
       [&](Handle* c) {
         return connector::BeginTransaction(c) && connector::Prepare(c, insert) &&
                connector::SetParam(c, 1, 8) && connector::Execute(c);
       },
       [](Handle* c) { return connector::Commit(c); }, false},
      {"rollback",
       [&](Handle* c) {
         return connector::BeginTransaction(c) && connector::Prepare(c, insert) &&
                connector::SetParam(c, 1, 9) && connector::Execute(c);
       },
       [](Handle* c) { return connector::Rollback(c); }, true},
  };
  for (const auto& step : cases) {
    SCOPED_TRACE(step.what);
    Handle* c = Connected();
    const long long session = SessionIdOf(c, name);
    ASSERT_TRUE(step.before(c)) << Describe(DiagnosticOf(c));
    Kill(session, name);
    bool ok = true;
    CapturedStdout([&] { ok = step.after(c); });
    if (ok && step.mayEndLocally) {
      std::printf("[ figure   ] %s, %s: succeeded without the server\n", name.c_str(), step.what);
      CapturedStdout([&] { ok = Query(c); });
    }
    EXPECT_FALSE(ok);
    const Diagnostic d = DiagnosticOf(c);
    EXPECT_TRUE(d.found);
    EXPECT_TRUE(connector::IsConnectionLost(c)) << Describe(d);
    EXPECT_TRUE(connector::IsTransient(c)) << Describe(d);
    std::printf("[ figure   ] %s, killed before %s: %s\n", name.c_str(), step.what,
                Describe(d).c_str());
  }
}

// A borrower that gives back a connector whose session died with a transaction open, having
// seen the loss or not, or having rolled back itself (which psqlODBC does without the server):
// PutBack must not keep it, and the next loan (no validation) works.
TEST_P(LostConnectionTest, PutBackDropsAConnectorLostInATransaction) {
  const std::string& name = backend().name;
  CreateTable("(id INTEGER)");
  const struct {
    const char* what;
    bool borrowerSawIt;
    bool borrowerRolledBack;
  } cases[] = {
      {"nothing saw the loss", false, false},
      {"the borrower's execution failed", true, false},
      {"the borrower rolled back after the failure", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PoolPtr p(db::ConnectorPool::CreateHandle("lost", backend().dsn, backend().user,
                                              backend().password, 1, 1, 0));
    Handle* lent = db::ConnectorPool::Get(p.get());
    ASSERT_NE(lent, nullptr);
    ASSERT_TRUE(connector::BeginTransaction(lent));
    ASSERT_TRUE(connector::ExecuteSQL(lent, "INSERT INTO " + Table() + " VALUES (1)"));
    Kill(SessionIdOf(lent, name), name);
    if (c.borrowerSawIt) {
      CapturedStdout([&] {
        EXPECT_FALSE(connector::Prepare(lent, "INSERT INTO " + Table() + " VALUES (?)") &&
                     connector::SetParam(lent, 1, 2) && connector::Execute(lent));
      });
      EXPECT_TRUE(connector::IsConnectionLost(lent)) << Describe(DiagnosticOf(lent));
    }
    if (c.borrowerRolledBack) {
      const bool rolledBack = connector::Rollback(lent);
      std::printf("[ figure   ] %s, rollback after the loss: %s\n", name.c_str(),
                  rolledBack ? "succeeded" : Describe(DiagnosticOf(lent)).c_str());
    }
    CapturedStdout([&] { db::ConnectorPool::PutBack(p.get(), lent); });
    EXPECT_EQ(db::ConnectorPool::GetIdleSize(p.get()), 0U);
    EXPECT_EQ(db::ConnectorPool::GetStatistic(p.get(), db::Statistic::kDropped), 1U);
    Handle* next = db::ConnectorPool::Get(p.get());
    ASSERT_NE(next, nullptr);
    EXPECT_TRUE(Query(next)) << Describe(DiagnosticOf(next));
    db::ConnectorPool::PutBack(p.get(), next);
  }
}

// PutBack judges the connector itself, through the flat calls: a borrower that met the loss and
// gave the connector back as it was hands the next borrower a new session, not the dead one.
TEST_P(LostConnectionTest, PutBackDropsAPooledConnectorWhoseSessionWasKilled) {
  const std::string& name = backend().name;
  PoolPtr pool(db::ConnectorPool::CreateHandle("lost", backend().dsn, backend().user,
                                               backend().password, 1, 1, 0));
  Handle* lent = db::ConnectorPool::Get(pool.get());
  ASSERT_NE(lent, nullptr);
  const long long session = SessionIdOf(lent, name);
  ASSERT_GT(session, 0);
  ASSERT_TRUE(KillSession(name, session));
  ASSERT_TRUE(WaitFor([&] { return !SessionExists(name, session); }, std::chrono::seconds(20)));
  bool ok = true;
  CapturedStdout([&] { ok = Query(lent); });
  ASSERT_FALSE(ok);
  ASSERT_TRUE(connector::IsConnectionLost(lent)) << Describe(DiagnosticOf(lent));
  db::ConnectorPool::PutBack(pool.get(), lent);
  EXPECT_EQ(db::ConnectorPool::GetStatistic(pool.get(), db::Statistic::kDropped), 1U);
  EXPECT_EQ(db::ConnectorPool::GetPoolSize(pool.get()), 0U);
  Handle* next = db::ConnectorPool::Get(pool.get());
  ASSERT_NE(next, nullptr);
  EXPECT_TRUE(Query(next));
  EXPECT_NE(SessionIdOf(next, name), session);
  db::ConnectorPool::PutBack(pool.get(), next);
}

INSTANTIATE_TEST_SUITE_P(Backends, LostConnectionTest, ::testing::Values("pgw", "pga", "maria"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           return info.param;
                         });

// Runs in the PostgreSQL outage entry, alone against the server it stops. A connection used
// while the server is down and one first used after it came back both report the loss; a
// connect refused meanwhile is a refused login, not a lost connection.
TEST(PostgresOutageTest, ConnectionsAcrossTheOutageReportTheLoss) {
  for (const char* name : {"pgw", "pga"}) {
    if (!GetBackend(name).available) {
      GTEST_SKIP() << GetBackend(name).missing;
    }
  }
  struct Connected {
    const Backend* backend;
    ConnectorPtr during;  // used while the server is down
    ConnectorPtr after;   // idle until the server is back
  };
  std::vector<Connected> connectors;
  for (const char* name : {"pgw", "pga"}) {
    const Backend& b = GetBackend(name);
    Connected c{&b, ConnectorPtr(connector::CreateHandle()),
                ConnectorPtr(connector::CreateHandle())};
    ASSERT_TRUE(connector::Connect(c.during.get(), b.dsn, b.user, b.password));
    ASSERT_TRUE(connector::Connect(c.after.get(), b.dsn, b.user, b.password));
    ASSERT_TRUE(Query(c.during.get()));
    ASSERT_TRUE(Query(c.after.get()));
    connectors.push_back(std::move(c));
  }

  struct Restarter {
    bool armed = true;
    ~Restarter() {
      if (armed) {
        StartPostgres();
      }
    }
  } restarter;
  ASSERT_TRUE(StopPostgres());
  for (Connected& c : connectors) {
    SCOPED_TRACE(c.backend->name);
    ExpectEveryCallLost(c.during.get(), c.backend->name + " server stopped");
    ConnectorPtr refused(connector::CreateHandle());
    CapturedStdout([&] {
      EXPECT_FALSE(
          connector::Connect(refused.get(), c.backend->dsn, c.backend->user, c.backend->password));
    });
    const Diagnostic d = DiagnosticOf(refused.get());
    EXPECT_TRUE(d.found);
    EXPECT_FALSE(connector::IsConnectionLost(refused.get())) << Describe(d);
  }
  ASSERT_TRUE(StartPostgres());
  restarter.armed = false;
  for (Connected& c : connectors) {
    SCOPED_TRACE(c.backend->name);
    ExpectEveryCallLost(c.after.get(), c.backend->name + " server restarted");
    ASSERT_TRUE(
        connector::Connect(c.during.get(), c.backend->dsn, c.backend->user, c.backend->password));
    EXPECT_TRUE(Query(c.during.get()));
    EXPECT_FALSE(DiagnosticOf(c.during.get()).found);
  }
}

}  // namespace
}  // namespace vorna_test
