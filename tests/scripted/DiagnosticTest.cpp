// What a connector tells about its last operation: the diagnostic record of the handle that
// refused it, whether the connection is lost, and that asking costs the other functions nothing.
#include <Vorna/Base/Database.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ScriptedDriver.h"

namespace Vorna::Test {
namespace {

namespace Connector = Base::Database::Connector;
namespace Pool = Base::Database::ConnectorPool;

// unixODBC puts this in front of the messages of the records it copies from a refused connect.
const std::string kConnectPrefix = "[unixODBC]";

struct Diagnostic {
  bool found = false;
  std::string state = "unset";
  int native = -99;
  std::string message = "unset";
};

Diagnostic DiagnosticOf(Connector::_Handle* connector) {
  Diagnostic d;
  d.found = Connector::GetDiagnostic(connector, d.state, d.native, d.message);
  return d;
}

ConnectorPtr Connected() {
  ConnectorPtr connector = MakeConnector();
  EXPECT_TRUE(Connector::Connect(connector.get(), kScriptedDsn, "", ""));
  return connector;
}

using DiagnosticTest = ScriptedDriverTest;

// Each operation that the driver refuses reports the refusing handle's first record, whichever
// handle that is; the printed line of a refused connect or prepare is unchanged.
TEST_F(DiagnosticTest, RefusedOperationReportsTheRecordOfTheHandleThatRefused) {
  struct Case {
    const char* what;
    const char* function;
    int nth;  // SQLAllocHandle counts the environment and connection allocations first
    const char* state;
    int native;
    std::function<bool(Connector::_Handle*)> operation;  // on a connected connector
    std::string prefix;  // what the driver manager puts in front of the message
  };
  const Case cases[] = {
      {"Prepare", "SQLPrepare", 1, "42000", 1064,
       [](Connector::_Handle* c) { return Connector::Prepare(c, "select x"); }, ""},
      {"Prepare without a statement handle", "SQLAllocHandle", 3, "HY013", 12,
       [](Connector::_Handle* c) { return Connector::Prepare(c, "select 1"); }, ""},
      {"Execute", "SQLExecute", 1, "23000", 1062,
       [](Connector::_Handle* c) {
         return Connector::Prepare(c, "insert 1") && Connector::Execute(c);
       },
       ""},
      {"ExecuteSQL", "SQLExecDirect", 1, "42S02", 1146,
       [](Connector::_Handle* c) { return Connector::ExecuteSQL(c, "select 1"); }, ""},
      {"ExecuteSQL without a statement handle", "SQLAllocHandle", 3, "HY001", 3,
       [](Connector::_Handle* c) { return Connector::ExecuteSQL(c, "select 1"); }, ""},
      {"Fetch", "SQLFetch", 1, "HY000", 5,
       [](Connector::_Handle* c) {
         return Connector::ExecuteSQL(c, "select 1") && Connector::Fetch(c);
       },
       ""},
      {"GetData", "SQLGetData", 1, "22018", 0,
       [](Connector::_Handle* c) {
         int value = 0;
         return Connector::ExecuteSQL(c, "select 1") && Connector::Fetch(c) &&
                Connector::GetData(c, 1, value);
       },
       ""},
      {"GetColumnName", "SQLDescribeCol", 1, "HY000", 7,
       [](Connector::_Handle* c) {
         std::string name;
         return Connector::ExecuteSQL(c, "select 1") && Connector::GetColumnName(c, 1, name);
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    driver_.Reset();
    driver_.Result(1, {{"1"}});
    ConnectorPtr connector = Connected();
    driver_.FailWithNative(c.function, c.nth, c.state, c.native, "refused by the script");
    const std::string printed = CaptureStdout([&] { EXPECT_FALSE(c.operation(connector.get())); });
    const Diagnostic d = DiagnosticOf(connector.get());
    EXPECT_TRUE(d.found) << driver_.Dump();
    EXPECT_EQ(d.state, c.state);
    EXPECT_EQ(d.native, c.native);
    EXPECT_EQ(d.message, c.prefix + "refused by the script");
    if (!printed.empty()) {
      EXPECT_EQ(printed, "test " + d.message + "\r\n");
    }
    // Asking again gives the same answer: GetDiagnostic is not an operation.
    const Diagnostic again = DiagnosticOf(connector.get());
    EXPECT_EQ(again.state, d.state);
    EXPECT_EQ(again.message, d.message);
  }
}

TEST_F(DiagnosticTest, RefusedConnectReportsTheConnectionRecord) {
  driver_.FailWithNative("SQLConnect", 1, "28000", 1045, "access denied");
  ConnectorPtr connector = MakeConnector();
  const std::string printed = CaptureStdout(
      [&] { EXPECT_FALSE(Connector::Connect(connector.get(), kScriptedDsn, "", "")); });
  const Diagnostic d = DiagnosticOf(connector.get());
  EXPECT_TRUE(d.found);
  EXPECT_EQ(d.state, "28000");
  EXPECT_EQ(d.native, 1045);
  EXPECT_EQ(d.message, kConnectPrefix + "access denied");
  EXPECT_EQ(printed, "test " + d.message + "\r\n");
}

// False, with the outputs as they were, whenever the last operation did not fail in the driver:
// even when an earlier one did and its record is still on the handle.
TEST_F(DiagnosticTest, NothingToReportUnlessTheDriverRefusedTheLastOperation) {
  struct Case {
    const char* what;
    std::function<void(Connector::_Handle*)> last;  // after a refused execution
  };
  const Case cases[] = {
      {"successful execution", [](Connector::_Handle* c) { Connector::ExecuteSQL(c, "select 1"); }},
      {"end of the rows",
       [](Connector::_Handle* c) {
         Connector::ExecuteSQL(c, "select 1");
         Connector::Fetch(c);
         EXPECT_FALSE(Connector::Fetch(c));
       }},
      {"parameter number outside the statement",
       [](Connector::_Handle* c) { EXPECT_FALSE(Connector::SetParam(c, 9, 1)); }},
      {"null parameter number outside the statement",
       [](Connector::_Handle* c) { EXPECT_FALSE(Connector::SetParamNull(c, 0)); }},
      {"column number outside the result",
       [](Connector::_Handle* c) {
         int value = 0;
         EXPECT_FALSE(Connector::GetData(c, 2, value));
       }},
      {"column name outside the result",
       [](Connector::_Handle* c) {
         std::string name;
         EXPECT_FALSE(Connector::GetColumnName(c, 2, name));
       }},
      {"execution without a statement",
       [](Connector::_Handle* c) {
         Connector::Disconnect(c);
         EXPECT_FALSE(Connector::Execute(c));
       }},
      {"Disconnect", [](Connector::_Handle* c) { Connector::Disconnect(c); }},
      {"WasNull", [](Connector::_Handle* c) { Connector::WasNull(c); }},
      {"GetColumnCount", [](Connector::_Handle* c) { Connector::GetColumnCount(c); }},
      {"GetRowCount", [](Connector::_Handle* c) { Connector::GetRowCount(c); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    driver_.Reset();
    driver_.Result(1, {{"1"}});
    ConnectorPtr connector = Connected();
    ASSERT_TRUE(Connector::Prepare(connector.get(), "select ?"));
    ASSERT_TRUE(Connector::SetParam(connector.get(), 1, 1));
    driver_.Fail("SQLExecute", 1, "40001", "deadlock");
    ASSERT_FALSE(Connector::Execute(connector.get()));
    ASSERT_TRUE(DiagnosticOf(connector.get()).found);
    c.last(connector.get());
    const Diagnostic d = DiagnosticOf(connector.get());
    EXPECT_FALSE(d.found);
    EXPECT_EQ(d.state, "unset");
    EXPECT_EQ(d.native, -99);
    EXPECT_EQ(d.message, "unset");
    EXPECT_FALSE(Connector::IsConnectionLost(connector.get()));
  }
}

TEST_F(DiagnosticTest, FreshConnectorAndRecordlessRefusalReportNothing) {
  ConnectorPtr fresh = MakeConnector();
  EXPECT_FALSE(DiagnosticOf(fresh.get()).found);
  EXPECT_FALSE(Connector::IsConnectionLost(fresh.get()));

  ConnectorPtr connector = Connected();
  driver_.Answer("SQLExecDirect", 0, SQL_ERROR);  // no record posted
  EXPECT_FALSE(Connector::ExecuteSQL(connector.get(), "select 1"));
  EXPECT_FALSE(DiagnosticOf(connector.get()).found);
  EXPECT_FALSE(Connector::IsConnectionLost(connector.get()));
}

// The message comes back whole, where the printed line keeps its first 255 characters.
TEST_F(DiagnosticTest, LongMessagesComeBackWhole) {
  for (const std::size_t length : {255, 256, 1000, 4000}) {
    SCOPED_TRACE(std::to_string(length) + " characters");
    std::string message;
    for (std::size_t i = 0; i < length; ++i) {
      message += static_cast<char>('a' + i % 26);
    }
    driver_.Reset();
    driver_.Fail("SQLConnect", 1, "08001", message);
    ConnectorPtr refused = MakeConnector();
    const std::string printed = CaptureStdout(
        [&] { EXPECT_FALSE(Connector::Connect(refused.get(), kScriptedDsn, "", "")); });
    EXPECT_EQ(printed, "test " + (kConnectPrefix + message).substr(0, 255) + "\r\n");
    // unixODBC keeps its own copy of a refused connect's records, cut at 512 bytes.
    const std::string connectMessage = DiagnosticOf(refused.get()).message;
    EXPECT_EQ(connectMessage, (kConnectPrefix + message).substr(0, connectMessage.size()));
    EXPECT_GE(connectMessage.size(), std::min<std::size_t>(kConnectPrefix.size() + length, 500));

    // ExecuteSQL reads the record only when asked; Prepare reads it first, cut, for its
    // printed line, and must tell a cut message from a whole one.
    ConnectorPtr connector = Connected();
    driver_.Fail("SQLExecDirect", 0, "42000", message);
    EXPECT_FALSE(Connector::ExecuteSQL(connector.get(), "select 1"));
    EXPECT_EQ(DiagnosticOf(connector.get()).message, message);
    driver_.Fail("SQLPrepare", 0, "42000", message);
    const std::string prepareLine =
        CaptureStdout([&] { EXPECT_FALSE(Connector::Prepare(connector.get(), "select 1")); });
    EXPECT_EQ(prepareLine, "test " + message.substr(0, 255) + "\r\n");
    EXPECT_EQ(DiagnosticOf(connector.get()).message, message);
  }
}

// A borrower never sees what the previous borrower's last call left.
TEST_F(DiagnosticTest, LentConnectorStartsWithoutALastOperation) {
  struct PoolDeleter {
    void operator()(Pool::_Handle* pool) const { Pool::DestroyHandle(pool); }
  };
  std::unique_ptr<Pool::_Handle, PoolDeleter> pool(
      Pool::CreateHandle("diagnostics", kScriptedDsn, "", "", 1, 1, 0));
  Connector::_Handle* lent = Pool::Get(pool.get());
  ASSERT_NE(lent, nullptr);
  // Not a lost connection: PutBack keeps the connector (a lost one it would destroy).
  driver_.Fail("SQLExecDirect", 0, "42S02", "no such table");
  EXPECT_FALSE(Connector::ExecuteSQL(lent, "select 1"));
  ASSERT_TRUE(DiagnosticOf(lent).found);
  ASSERT_FALSE(Connector::IsConnectionLost(lent));
  Pool::PutBack(pool.get(), lent);

  Connector::_Handle* again = Pool::Get(pool.get());
  ASSERT_EQ(again, lent) << "the pool should lend the same idle connector";
  EXPECT_FALSE(DiagnosticOf(again).found);
  Pool::PutBack(pool.get(), again);
}

// The scripted driver is no driver the library knows: for it the connection-exception class
// means a lost connection, except the two refusals of a login; a lost connection, a
// serialization failure, a deadlock and a read-only transaction's write are worth running again.
TEST_F(DiagnosticTest, UnknownDriverLosesTheConnectionOnClass08ExceptRefusedLogins) {
  struct Case {
    const char* state;
    bool lost;
    bool transient;
  };
  const Case cases[] = {
      {"08S01", true, true},   {"08003", true, true},   {"08007", true, true},
      {"08001", false, false}, {"08004", false, false}, {"57P01", false, false},
      {"HY000", false, false}, {"28000", false, false}, {"HYT00", false, false},
      {"40001", false, true},  {"40P01", false, true},  {"25006", false, true},
      {"40002", false, false}, {"40003", false, false}, {"23000", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    driver_.Reset();
    ConnectorPtr connector = Connected();
    driver_.Fail("SQLExecDirect", 1, c.state, "scripted");
    EXPECT_FALSE(Connector::ExecuteSQL(connector.get(), "select 1"));
    EXPECT_EQ(Connector::IsConnectionLost(connector.get()), c.lost);
    EXPECT_EQ(Connector::IsTransient(connector.get()), c.transient);
    // The driver is learned without disturbing the record.
    EXPECT_EQ(DiagnosticOf(connector.get()).state, c.state);
    // Only the last operation counts: a success after the failure is nothing to run again.
    EXPECT_TRUE(Connector::ExecuteSQL(connector.get(), "select 1"));
    EXPECT_FALSE(Connector::IsConnectionLost(connector.get()));
    EXPECT_FALSE(Connector::IsTransient(connector.get()));
  }
}

// Every call that reaches the server reports a loss the same way, whichever handle holds the
// record: the statement's for prepare, execute and fetch, the connection's for commit and
// rollback.
TEST_F(DiagnosticTest, LossIsSeenAtEveryCallThatReachesTheServer) {
  const struct {
    const char* function;
    std::function<bool(Connector::_Handle*)> call;
  } cases[] = {
      {"SQLPrepare", [](Connector::_Handle* c) { return Connector::Prepare(c, "select 1"); }},
      {"SQLExecute",
       [](Connector::_Handle* c) {
         return Connector::Prepare(c, "select 1") && Connector::Execute(c);
       }},
      {"SQLExecDirect", [](Connector::_Handle* c) { return Connector::ExecuteSQL(c, "select 1"); }},
      {"SQLFetch",
       [](Connector::_Handle* c) {
         return Connector::ExecuteSQL(c, "select 1") && Connector::Fetch(c);
       }},
      {"SQLEndTran",
       [](Connector::_Handle* c) {
         return Connector::BeginTransaction(c) && Connector::Commit(c);
       }},
      {"SQLEndTran",
       [](Connector::_Handle* c) {
         return Connector::BeginTransaction(c) && Connector::Rollback(c);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.function);
    driver_.Reset();
    driver_.Result(1, {{Cell("1")}});
    ConnectorPtr connector = Connected();
    driver_.Fail(c.function, 1, "08S01", "Communication link failure");
    CaptureStdout([&] { EXPECT_FALSE(c.call(connector.get())); });
    EXPECT_EQ(DiagnosticOf(connector.get()).message, "Communication link failure");
    EXPECT_TRUE(Connector::IsConnectionLost(connector.get()));
    EXPECT_TRUE(Connector::IsTransient(connector.get()));
  }
}

TEST_F(DiagnosticTest, RefusedLoginIsNotALostConnectionButALostHandshakeIs) {
  for (const auto& [state, lost] : {std::pair{"08001", false}, std::pair{"08S01", true}}) {
    SCOPED_TRACE(state);
    driver_.Reset();
    driver_.Fail("SQLConnect", 1, state, "login");
    ConnectorPtr connector = MakeConnector();
    CaptureStdout([&] { EXPECT_FALSE(Connector::Connect(connector.get(), kScriptedDsn, "", "")); });
    EXPECT_EQ(Connector::IsConnectionLost(connector.get()), lost);
  }
}

// A program that uses only the original functions makes exactly the driver calls it made before
// the new functions existed: this log was taken from the library without them, on the same
// script (a refused connect, reads past the columns, refused executions, fetch and prepare).
TEST_F(DiagnosticTest, OriginalFunctionsMakeTheDriverCallsTheyAlwaysMade) {
  driver_.Result(2, {{"1", std::nullopt}, {"2", "two"}});
  ConnectorPtr connector = MakeConnector();
  CaptureStdout([&] {
    driver_.Fail("SQLConnect", 1, "08001", "refused");
    Connector::Connect(connector.get(), kScriptedDsn, "", "");
    Connector::Connect(connector.get(), kScriptedDsn, "", "");
    Connector::Prepare(connector.get(), "select ?");
    Connector::SetParam(connector.get(), 1, 7);
    Connector::SetParam(connector.get(), 2, 7);
    Connector::Execute(connector.get());
    int number = 0;
    std::string text;
    while (Connector::Fetch(connector.get())) {
      Connector::GetData(connector.get(), 1, number);
      Connector::GetData(connector.get(), 2, text);
      Connector::GetData(connector.get(), 3, text);
    }
    driver_.Fail("SQLExecute", 2, "23000", "duplicate");
    Connector::Execute(connector.get());
    driver_.Fail("SQLFetch", 0, "HY000", "fetch refused");
    Connector::ExecuteSQL(connector.get(), "select 1");
    Connector::Fetch(connector.get());
    driver_.Fail("SQLPrepare", 2, "42000", "syntax");
    Connector::Prepare(connector.get(), "select");
    driver_.Fail("SQLGetData", 0, "22018", "bad");
    Connector::ExecuteSQL(connector.get(), "select 2");
    Connector::Disconnect(connector.get());
  });
  const std::vector<std::string> expected = {
      "SQLAllocHandle", "SQLSetEnvAttr",    "SQLGetEnvAttr",    "SQLAllocHandle", "SQLConnect",
      "SQLGetDiagRec",  "SQLGetDiagRec",    "SQLFreeHandle",    "SQLFreeHandle",  "SQLAllocHandle",
      "SQLSetEnvAttr",  "SQLGetEnvAttr",    "SQLAllocHandle",   "SQLConnect",     "SQLGetFunctions",
      "SQLAllocHandle", "SQLGetStmtAttr",   "SQLGetStmtAttr",   "SQLGetStmtAttr", "SQLGetStmtAttr",
      "SQLPrepare",     "SQLNumParams",     "SQLBindParameter", "SQLExecute",     "param",
      "SQLFetch",       "SQLNumResultCols", "SQLGetData",       "SQLGetData",     "SQLFetch",
      "SQLGetData",     "SQLGetData",       "SQLFetch",         "SQLFreeStmt",    "SQLExecute",
      "SQLGetDiagRec",  "SQLGetDiagRec",    "SQLFreeHandle",    "SQLAllocHandle", "SQLGetStmtAttr",
      "SQLGetStmtAttr", "SQLGetStmtAttr",   "SQLGetStmtAttr",   "SQLExecDirect",  "SQLFetch",
      "SQLCloseCursor", "SQLFreeHandle",    "SQLAllocHandle",   "SQLGetStmtAttr", "SQLGetStmtAttr",
      "SQLGetStmtAttr", "SQLGetStmtAttr",   "SQLPrepare",       "SQLGetDiagRec",  "SQLGetDiagRec",
      "SQLGetDiagRec",  "SQLFreeHandle",    "SQLAllocHandle",   "SQLGetStmtAttr", "SQLGetStmtAttr",
      "SQLGetStmtAttr", "SQLGetStmtAttr",   "SQLExecDirect",    "SQLCloseCursor", "SQLFreeHandle",
      "SQLDisconnect",  "SQLFreeHandle",    "SQLFreeHandle",
  };
  EXPECT_EQ(driver_.Names(), expected) << driver_.Dump();
}

}  // namespace
}  // namespace Vorna::Test
