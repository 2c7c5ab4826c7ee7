// The calls behind BeginTransaction, Commit and Rollback, their refusals, the rollback before a
// disconnect (a driver that refuses to disconnect with a transaction open would otherwise keep
// the connection handle), and a pool's rollback of a connector given back mid-transaction.
#include <Vorna/Base/Database.h>
#include <Vorna/Base/System.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ScriptedDriver.h"

namespace Vorna::Test {
namespace {

namespace Connector = Base::Database::Connector;
namespace Pool = Base::Database::ConnectorPool;
namespace Runtime = Base::System::Runtime;

constexpr unsigned int kUnrelatedError = 0x1234ABCDU;

using TransactionTest = ScriptedDriverTest;

TEST_F(TransactionTest, EachCallMakesItsDriverCallsOrIsRefusedWithNone) {
  using Step = std::function<bool(Connector::_Handle*)>;
  const Step begin = [](Connector::_Handle* c) { return Connector::BeginTransaction(c); };
  const Step commit = [](Connector::_Handle* c) { return Connector::Commit(c); };
  const Step rollback = [](Connector::_Handle* c) { return Connector::Rollback(c); };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<bool> answers;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"begin, commit", {begin, commit}, {true, true}, {"autocommit 0", "commit", "autocommit 1"}},
      {"begin, rollback",
       {begin, rollback},
       {true, true},
       {"autocommit 0", "rollback", "autocommit 1"}},
      {"begin twice",
       {begin, begin, rollback},
       {true, false, true},
       {"autocommit 0", "rollback", "autocommit 1"}},
      {"commit outside a transaction", {commit}, {false}, {}},
      {"rollback outside a transaction", {rollback}, {false}, {}},
      {"commit twice",
       {begin, commit, commit},
       {true, true, false},
       {"autocommit 0", "commit", "autocommit 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectorPtr connector = MakeConnector();
    ASSERT_TRUE(Connector::Connect(connector.get(), kScriptedDsn, "", ""));
    driver_.Reset();
    Runtime::SetLastError(kUnrelatedError);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      EXPECT_EQ(c.steps[i](connector.get()), c.answers[i]) << "step " << i;
    }
    EXPECT_EQ(Runtime::GetLastError(), kUnrelatedError);
    EXPECT_EQ(TransactionCalls(driver_), c.calls) << driver_.Dump();
  }
}

TEST_F(TransactionTest, NoConnectionNoTransaction) {
  ConnectorPtr connector = MakeConnector();
  EXPECT_FALSE(Connector::BeginTransaction(connector.get()));
  EXPECT_FALSE(Connector::Commit(connector.get()));
  EXPECT_EQ(TransactionCalls(driver_), std::vector<std::string>{});
}

// A refused begin leaves no transaction; a refused end leaves the transaction open, so that the
// caller can still roll it back.
TEST_F(TransactionTest, RefusalsLeaveTheStateAsItWas) {
  ConnectorPtr connector = MakeConnector();
  ASSERT_TRUE(Connector::Connect(connector.get(), kScriptedDsn, "", ""));
  driver_.Reset();
  driver_.Fail("SQLSetConnectAttr", 1, "HYC00", "refused");
  EXPECT_FALSE(Connector::BeginTransaction(connector.get()));
  EXPECT_FALSE(Connector::Rollback(connector.get()));

  ASSERT_TRUE(Connector::BeginTransaction(connector.get()));
  driver_.Fail("SQLEndTran", 1, "08S01", "link failure");
  EXPECT_FALSE(Connector::Commit(connector.get()));
  // The driver's refusal is the last operation's diagnostic; the library's own is not.
  std::string state;
  std::string message;
  int native = 0;
  EXPECT_TRUE(Connector::GetDiagnostic(connector.get(), state, native, message));
  EXPECT_EQ(state, "08S01");
  EXPECT_TRUE(Connector::Rollback(connector.get()));
  EXPECT_FALSE(Connector::Rollback(connector.get()));
  EXPECT_FALSE(Connector::GetDiagnostic(connector.get(), state, native, message));
}

// The scripted driver, like SQLite's, refuses SQLDisconnect with 25000 while a transaction is
// open; the connection handle then cannot be freed either.
TEST_F(TransactionTest, DisconnectWithAnOpenTransactionRollsBackFirstAndLeaksNoHandle) {
  const std::function<void(ConnectorPtr&)> ends[] = {
      [](ConnectorPtr& c) { Connector::Disconnect(c.get()); },
      [](ConnectorPtr& c) { ASSERT_TRUE(Connector::Connect(c.get(), kScriptedDsn, "", "")); },
      [](ConnectorPtr& c) { c.reset(); },
  };
  const char* names[] = {"Disconnect", "Connect again", "DestroyHandle"};
  for (std::size_t i = 0; i < std::size(ends); ++i) {
    SCOPED_TRACE(names[i]);
    driver_.Reset();
    {
      ConnectorPtr connector = MakeConnector();
      ASSERT_TRUE(Connector::Connect(connector.get(), kScriptedDsn, "", ""));
      ASSERT_TRUE(Connector::BeginTransaction(connector.get()));
      ASSERT_TRUE(Connector::ExecuteSQL(connector.get(), "select 1"));
      ends[i](connector);
      const std::vector<std::string> calls = TransactionCalls(driver_);
      ASSERT_GE(calls.size(), 3U) << driver_.Dump();
      EXPECT_EQ(calls[1], "rollback");
      EXPECT_EQ(calls[2], "disconnect");
    }
    EXPECT_EQ(driver_.OpenHandles(SQL_HANDLE_DBC), 0) << driver_.Dump();
    for (const DriverCall& call : driver_.Calls("SQLDisconnect")) {
      EXPECT_EQ(call.Int("rc"), SQL_SUCCESS) << call.line;
    }
  }
}

struct PoolDeleter {
  void operator()(Pool::_Handle* pool) const { Pool::DestroyHandle(pool); }
};
using PoolPtr = std::unique_ptr<Pool::_Handle, PoolDeleter>;

TEST_F(TransactionTest, PutBackRollsBackAnOpenTransactionOrDestroysTheConnector) {
  struct Case {
    const char* name;
    bool transaction;
    bool rollbackRefused;
    unsigned int poolSize;  // after PutBack
    std::vector<std::string> calls;
    const char* lastFailure = nullptr;  // the state of the borrower's last, failed execution
  };
  const Case cases[] = {
      {"no transaction", false, false, 1, {}},
      {"open transaction", true, false, 1, {"rollback", "autocommit 1"}},
      {"refused rollback", true, true, 0, {"rollback", "rollback", "disconnect"}},
      // A rollback that succeeds does not prove a connection whose loss the borrower saw.
      {"lost, rollback succeeds",
       true,
       false,
       0,
       {"rollback", "autocommit 1", "disconnect"},
       "08S01"},
      {"ordinary failure", true, false, 1, {"rollback", "autocommit 1"}, "42S02"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    driver_.Reset();
    PoolPtr pool(Pool::CreateHandle("tx", kScriptedDsn, "", "", 1, 1, 0));
    Connector::_Handle* lent = Pool::Get(pool.get());
    ASSERT_NE(lent, nullptr);
    if (c.transaction) {
      ASSERT_TRUE(Connector::BeginTransaction(lent));
      ASSERT_TRUE(Connector::ExecuteSQL(lent, "insert"));
    }
    if (c.lastFailure != nullptr) {
      driver_.Fail("SQLExecDirect", 0, c.lastFailure, "scripted");
      EXPECT_FALSE(Connector::ExecuteSQL(lent, "insert"));
    }
    if (c.rollbackRefused) {
      driver_.Answer("SQLEndTran", 0, SQL_ERROR, "08S01", "link failure");
    }
    const std::size_t before = TransactionCalls(driver_).size();
    Runtime::SetLastError(kUnrelatedError);
    Pool::PutBack(pool.get(), lent);
    EXPECT_EQ(Runtime::GetLastError(), kUnrelatedError);
    const std::vector<std::string> all = TransactionCalls(driver_);
    std::vector<std::string> seen(all.begin() + static_cast<long>(before), all.end());
    if (c.rollbackRefused) {
      // This driver never lets the session go; the connection asks again at every later
      // disconnect, which is not the pool's doing.
      seen.resize(std::min(seen.size(), c.calls.size()));
    }
    EXPECT_EQ(seen, c.calls) << driver_.Dump();
    EXPECT_EQ(Pool::GetPoolSize(pool.get()), c.poolSize);
    EXPECT_EQ(Pool::GetIdleSize(pool.get()), c.poolSize);
  }
}

// A connector connected with kStreamResults 1 keeps its driver's cursor, and psqlODBC the
// server transaction the cursor runs in, until the statement is closed: PutBack closes it, read
// to its end or not, before it rolls back a transaction. At 0 PutBack makes no driver call for
// a result; a refused close leaves a result the server may still hold, so the connector goes.
TEST_F(TransactionTest, PutBackClosesAStreamedResultAndOnlyThat) {
  using Use = std::function<void(Connector::_Handle*)>;
  const Use openResult = [](Connector::_Handle* c) {
    ASSERT_TRUE(Connector::ExecuteSQL(c, "select"));
    ASSERT_TRUE(Connector::Fetch(c));
  };
  const Use wholeResult = [](Connector::_Handle* c) {
    ASSERT_TRUE(Connector::ExecuteSQL(c, "select"));
    while (Connector::Fetch(c)) {
    }
  };
  const Use preparedOnly = [](Connector::_Handle* c) {
    ASSERT_TRUE(Connector::Prepare(c, "select"));
  };
  const Use inTransaction = [&](Connector::_Handle* c) {
    ASSERT_TRUE(Connector::BeginTransaction(c));
    openResult(c);
  };
  const Use nothing = [](Connector::_Handle*) {};
  struct Case {
    const char* name;
    long long stream;
    Use use;
    bool closeRefused;
    std::vector<std::string> calls;  // PutBack's, by name
    unsigned int poolSize;           // after PutBack
  };
  const Case cases[] = {
      {"not streamed, open result", 0, openResult, false, {}, 1},
      {"not streamed, in a transaction",
       0,
       inTransaction,
       false,
       {"SQLEndTran", "SQLGetInfo", "SQLGetInfo", "SQLSetConnectAttr"},
       1},
      {"open result", 1, openResult, false, {"SQLFreeStmt", "SQLFreeHandle"}, 1},
      {"read to its end", 1, wholeResult, false, {"SQLFreeStmt", "SQLFreeHandle"}, 1},
      {"prepared, not executed", 1, preparedOnly, false, {}, 1},
      {"nothing run", 1, nothing, false, {}, 1},
      {"in a transaction",
       1,
       inTransaction,
       false,
       {"SQLFreeStmt", "SQLFreeHandle", "SQLEndTran", "SQLGetInfo", "SQLGetInfo",
        "SQLSetConnectAttr"},
       1},
      {"close refused",
       1,
       openResult,
       true,
       {"SQLFreeStmt", "SQLCloseCursor", "SQLFreeHandle", "SQLDisconnect"},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    driver_.Reset();
    driver_.Result(1, {{Cell("1")}, {Cell("2")}});
    PoolPtr pool(Pool::CreateHandle("stream", kScriptedDsn, "", "", 1, 1,
                                    {{Base::Database::Option::kStreamResults, c.stream}}));
    ASSERT_NE(pool, nullptr);
    Connector::_Handle* lent = Pool::Get(pool.get());
    ASSERT_NE(lent, nullptr);
    c.use(lent);
    if (c.closeRefused) {
      driver_.Fail("SQLFreeStmt", 0, "08S01", "link failure");
    }
    const std::size_t before = driver_.Log().size();
    Runtime::SetLastError(kUnrelatedError);
    Pool::PutBack(pool.get(), lent);
    EXPECT_EQ(Runtime::GetLastError(), kUnrelatedError);
    const std::vector<DriverCall> all = driver_.Log();
    std::vector<std::string> seen;
    // Up to the disconnect: what the connection frees after it is not the pool's doing.
    for (std::size_t i = before; i < all.size() && (seen.empty() || seen.back() != "SQLDisconnect");
         ++i) {
      seen.push_back(all[i].name);
      if (all[i].name == "SQLFreeStmt" && !c.closeRefused) {
        EXPECT_EQ(all[i].Int("option"), SQL_CLOSE) << all[i].line;
      }
    }
    EXPECT_EQ(seen, c.calls) << driver_.Dump();
    EXPECT_EQ(Pool::GetPoolSize(pool.get()), c.poolSize);
    EXPECT_EQ(Pool::GetIdleSize(pool.get()), c.poolSize);
  }
}

// A connector the pool did not lend is none of its business: PutBack refuses it and leaves its
// open transaction alone, whoever made it.
TEST_F(TransactionTest, PutBackOfAConnectorNotLentLeavesItsTransactionOpen) {
  PoolPtr pool(Pool::CreateHandle("tx", kScriptedDsn, "", "", 1, 1, 0));
  PoolPtr other(Pool::CreateHandle("other", kScriptedDsn, "", "", 1, 1, 0));
  ConnectorPtr own = MakeConnector();
  ASSERT_TRUE(Connector::Connect(own.get(), kScriptedDsn, "", ""));
  const struct {
    const char* what;
    Connector::_Handle* connector;
  } cases[] = {{"made by the caller", own.get()}, {"lent by another pool", Pool::Get(other.get())}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NE(c.connector, nullptr);
    ASSERT_TRUE(Connector::BeginTransaction(c.connector));
    ASSERT_TRUE(Connector::ExecuteSQL(c.connector, "insert"));
    driver_.Reset();
    Runtime::SetLastError(kUnrelatedError);
    Pool::PutBack(pool.get(), c.connector);
    EXPECT_EQ(Runtime::GetLastError(), Base::Database::kNotInPoolError);
    EXPECT_EQ(TransactionCalls(driver_), std::vector<std::string>{}) << driver_.Dump();
    EXPECT_TRUE(Connector::Commit(c.connector)) << "the transaction did not stay open";
  }
  Pool::PutBack(other.get(), cases[1].connector);
}

// SQLEndTran stored (or undid) the work, then turning autocommit back on failed: the end answers
// true, since a caller that saw false would do the work again, and the connector breaks. Its
// next statement calls fail without reaching the driver and say why, until it connects again;
// a pool drops it when it comes back.
TEST_F(TransactionTest, AnEndThatLeftAutocommitOffAnswersTrueAndBreaksTheConnector) {
  struct Case {
    const char* name;
    bool (*end)(Connector::_Handle*);
  };
  const Case cases[] = {{"commit", Connector::Commit}, {"rollback", Connector::Rollback}};
  const std::function<bool(Connector::_Handle*)> refusedCalls[] = {
      [](Connector::_Handle* c) { return Connector::ExecuteSQL(c, "select 1"); },
      [](Connector::_Handle* c) { return Connector::Prepare(c, "select 1"); },
      [](Connector::_Handle* c) { return Connector::BeginTransaction(c); },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    driver_.Reset();
    PoolPtr pool(Pool::CreateHandle("tx", kScriptedDsn, "", "", 1, 1, 0));
    Connector::_Handle* lent = Pool::Get(pool.get());
    ASSERT_NE(lent, nullptr);
    ASSERT_TRUE(Connector::BeginTransaction(lent));
    ASSERT_TRUE(Connector::ExecuteSQL(lent, "insert"));
    // Call 1 turned autocommit off; call 2 is the one after the end.
    driver_.Fail("SQLSetConnectAttr", 2, "HY011", "autocommit refused");
    EXPECT_TRUE(c.end(lent));
    EXPECT_EQ(TransactionCalls(driver_),
              (std::vector<std::string>{"autocommit 0", c.name, "autocommit 1"}));
    EXPECT_EQ(Pool::GetDeadSize(pool.get()), 1U);
    const std::size_t callsBefore = driver_.Log().size();
    CaptureStdout([&] {
      for (const auto& call : refusedCalls) {
        EXPECT_FALSE(call(lent));
        std::string state;
        std::string message;
        int native = 0;
        ASSERT_TRUE(Connector::GetDiagnostic(lent, state, native, message));
        EXPECT_EQ(state, "HY011");
        EXPECT_NE(message.find("broken"), std::string::npos) << message;
        EXPECT_NE(message.find("autocommit refused"), std::string::npos) << message;
      }
    });
    EXPECT_EQ(driver_.Log().size(), callsBefore) << driver_.Dump();
    Pool::PutBack(pool.get(), lent);
    EXPECT_EQ(Pool::GetPoolSize(pool.get()), 0U);
    EXPECT_EQ(Pool::GetStatistic(pool.get(), Base::Database::Statistic::kDropped), 1U);
  }
  // A new connection mends a broken connector.
  ConnectorPtr connector = MakeConnector();
  ASSERT_TRUE(Connector::Connect(connector.get(), kScriptedDsn, "", ""));
  ASSERT_TRUE(Connector::BeginTransaction(connector.get()));
  driver_.Reset();
  driver_.Fail("SQLSetConnectAttr", 1, "HY011", "autocommit refused");
  ASSERT_TRUE(Connector::Commit(connector.get()));
  ASSERT_FALSE(Connector::ExecuteSQL(connector.get(), "select 1"));
  ASSERT_TRUE(Connector::Connect(connector.get(), kScriptedDsn, "", ""));
  EXPECT_TRUE(Connector::ExecuteSQL(connector.get(), "select 1"));
}

}  // namespace
}  // namespace Vorna::Test
