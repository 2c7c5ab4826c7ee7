// The calls that end a statement, that execute it again, and how the driver's answers become
// results.
#include <Vorna/Base/Database.h>

#include <functional>
#include <string>
#include <vector>

#include "ScriptedDriver.h"

namespace Vorna::Test {
namespace {

namespace Connector = Base::Database::Connector;

using StatementTest = ScriptedDriverTest;

// The calls that name the driver handle `key`=`id`, by name, in order.
std::vector<std::string> CallsOn(const std::vector<DriverCall>& log, const std::string& key,
                                 const std::string& id) {
  std::vector<std::string> names;
  for (const DriverCall& call : log) {
    if (call.Has(key) && call.Str(key) == id) {
      names.push_back(call.name);
    }
  }
  return names;
}

std::size_t IndexOf(const std::vector<DriverCall>& log, const std::string& name,
                    const std::string& key, const std::string& id) {
  for (std::size_t i = 0; i < log.size(); ++i) {
    if (log[i].name == name && log[i].Has(key) && log[i].Str(key) == id) {
      return i;
    }
  }
  return log.size();
}

// Whatever ends a statement closes its cursor and then frees its handle, after which the handle
// is never used again; when the connection ends too, the statement goes first.
TEST_F(StatementTest, EndingTheStatementClosesTheCursorThenFreesTheHandleFirst) {
  struct Case {
    const char* what;
    std::function<void(ConnectorPtr&)> end;
    bool endsConnection;
  };
  const Case cases[] = {
      {"Prepare", [](ConnectorPtr& c) { EXPECT_TRUE(Connector::Prepare(c.get(), "select 2")); },
       false},
      {"ExecuteSQL",
       [](ConnectorPtr& c) { EXPECT_TRUE(Connector::ExecuteSQL(c.get(), "select 2")); }, false},
      {"Connect",
       [](ConnectorPtr& c) { EXPECT_TRUE(Connector::Connect(c.get(), kScriptedDsn, "", "")); },
       true},
      {"Disconnect", [](ConnectorPtr& c) { Connector::Disconnect(c.get()); }, true},
      {"DestroyHandle", [](ConnectorPtr& c) { c.reset(); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    driver_.Reset();
    driver_.Result(1, {{"1"}, {"2"}});
    ConnectorPtr connector = MakeConnector();
    ASSERT_TRUE(Connector::Connect(connector.get(), kScriptedDsn, "", ""));
    ASSERT_TRUE(Connector::Prepare(connector.get(), "select ?"));
    ASSERT_TRUE(Connector::SetParam(connector.get(), 1, 7));
    ASSERT_TRUE(Connector::Execute(connector.get()));
    ASSERT_TRUE(Connector::Fetch(connector.get()));

    c.end(connector);

    const std::vector<DriverCall> log = driver_.Log();
    const std::vector<std::string> onFirst = CallsOn(log, "stmt", "1");
    ASSERT_GE(onFirst.size(), 2u) << driver_.Dump();
    EXPECT_EQ(std::vector<std::string>(onFirst.end() - 2, onFirst.end()),
              (std::vector<std::string>{"SQLCloseCursor", "SQLFreeHandle"}))
        << driver_.Dump();
    if (c.endsConnection) {
      EXPECT_LT(IndexOf(log, "SQLFreeHandle", "stmt", "1"),
                IndexOf(log, "SQLDisconnect", "dbc", "1"))
          << driver_.Dump();
    }
    EXPECT_EQ(driver_.OpenHandles(SQL_HANDLE_STMT), c.endsConnection ? 0 : 1);
  }
}

// A prepared statement executed again has its previous cursor closed first, however far it was
// read: drivers refuse to execute over an open cursor. Only an execution with result columns
// leaves a cursor: the first execution and a statement without columns are not closed.
TEST_F(StatementTest, ExecuteClosesThePreviousCursorWhereOneCanBeOpen) {
  struct Case {
    int columns;
    int fetched;  // before executing again; 3: both rows and the end
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {1, 0, {"SQLExecute", "SQLFreeStmt", "SQLExecute"}},
      {1, 1, {"SQLExecute", "SQLFreeStmt", "SQLExecute"}},
      {1, 3, {"SQLExecute", "SQLFreeStmt", "SQLExecute"}},
      {0, 0, {"SQLExecute", "SQLExecute", "SQLExecute"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.columns) + " columns, " + std::to_string(c.fetched) +
                 " fetches before executing again");
    driver_.Reset();
    if (c.columns > 0) {
      driver_.Result(c.columns, {{"10"}, {"20"}});
    }
    ConnectorPtr connector = MakeConnector();
    ASSERT_TRUE(Connector::Connect(connector.get(), kScriptedDsn, "", ""));
    ASSERT_TRUE(Connector::Prepare(connector.get(), "select n from t"));
    ASSERT_TRUE(Connector::Execute(connector.get()));
    for (int i = 0; i < c.fetched; ++i) {
      Connector::Fetch(connector.get());
    }

    EXPECT_TRUE(Connector::Execute(connector.get())) << driver_.Dump();
    if (c.columns > 0) {
      ASSERT_TRUE(Connector::Fetch(connector.get()));
      int value = 0;
      EXPECT_TRUE(Connector::GetData(connector.get(), 1, value));
      EXPECT_EQ(value, 10);  // the new execution starts at the first row
    } else {
      EXPECT_TRUE(Connector::Execute(connector.get())) << driver_.Dump();
    }

    EXPECT_EQ(driver_.Names({"SQLFreeStmt", "SQLExecute"}), c.calls) << driver_.Dump();
    for (const DriverCall& call : driver_.Calls("SQLFreeStmt")) {
      EXPECT_EQ(call.Int("option"), SQL_CLOSE);
    }
  }
}

// A handle the driver manager would not free is kept and freed once it can be, not forgotten:
// a connection whose SQLDisconnect was refused keeps its server session until the next
// Connect or the end of the connector asks again, and a refused statement handle is freed at
// the next statement.
TEST_F(StatementTest, HandlesThatCouldNotBeFreedAreFreedLater) {
  struct Case {
    const char* what;
    const char* refused;  // the call refused once, at the step below
    std::function<void(ConnectorPtr&)> step;
    std::function<void(ConnectorPtr&)> next;
    SQLSMALLINT type;
    int openAfterNext;
  };
  const Case cases[] = {
      {"Disconnect refused, then Connect", "SQLDisconnect",
       [](ConnectorPtr& c) { Connector::Disconnect(c.get()); },
       [](ConnectorPtr& c) { EXPECT_TRUE(Connector::Connect(c.get(), kScriptedDsn, "", "")); },
       SQL_HANDLE_DBC, 1},
      {"Disconnect refused, then DestroyHandle", "SQLDisconnect",
       [](ConnectorPtr& c) { Connector::Disconnect(c.get()); }, [](ConnectorPtr&) {},
       SQL_HANDLE_DBC, 1},
      {"statement free refused, then Prepare", "SQLFreeHandle",
       [](ConnectorPtr& c) { EXPECT_TRUE(Connector::Prepare(c.get(), "select 2")); },
       [](ConnectorPtr& c) { EXPECT_TRUE(Connector::Prepare(c.get(), "select 3")); },
       SQL_HANDLE_STMT, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    driver_.Reset();
    ConnectorPtr connector = MakeConnector();
    ASSERT_TRUE(Connector::Connect(connector.get(), kScriptedDsn, "", ""));
    ASSERT_TRUE(Connector::Prepare(connector.get(), "select 1"));
    driver_.Fail(c.refused, static_cast<int>(driver_.Calls(c.refused).size()) + 1);
    c.step(connector);
    c.next(connector);
    EXPECT_EQ(driver_.OpenHandles(c.type), c.openAfterNext) << driver_.Dump();
    connector.reset();
    EXPECT_EQ(driver_.OpenHandles(SQL_HANDLE_STMT), 0) << driver_.Dump();
    EXPECT_EQ(driver_.OpenHandles(SQL_HANDLE_DBC), 0) << driver_.Dump();
  }
}

// SQL_SUCCESS and SQL_SUCCESS_WITH_INFO count as success. SQL_NO_DATA ends the rows for a fetch,
// but for an execution it only says that an UPDATE or DELETE matched no row: the statement ran.
TEST_F(StatementTest, DriverAnswersFollowTheSuccessTest) {
  struct Operation {
    const char* function;
    std::function<bool(Connector::_Handle*)> run;  // after Prepare and SetParam
    bool noDataSucceeds;
  };
  const Operation operations[] = {
      {"SQLExecute", [](Connector::_Handle* c) { return Connector::Execute(c); }, true},
      {"SQLExecDirect", [](Connector::_Handle* c) { return Connector::ExecuteSQL(c, "select 1"); },
       true},
      {"SQLFetch",
       [](Connector::_Handle* c) { return Connector::Execute(c) && Connector::Fetch(c); }, false},
  };
  for (const Operation& operation : operations) {
    const std::pair<SQLRETURN, bool> answers[] = {{SQL_SUCCESS, true},
                                                  {SQL_SUCCESS_WITH_INFO, true},
                                                  {SQL_NO_DATA, operation.noDataSucceeds},
                                                  {SQL_ERROR, false}};
    for (const auto& [answer, succeeds] : answers) {
      SCOPED_TRACE(std::string(operation.function) + " answers " + std::to_string(answer));
      driver_.Reset();
      driver_.Result(1, {{"1"}});
      driver_.Answer(operation.function, 1, answer, "01000", "scripted answer");
      ConnectorPtr connector = MakeConnector();
      ASSERT_TRUE(Connector::Connect(connector.get(), kScriptedDsn, "", ""));
      ASSERT_TRUE(Connector::Prepare(connector.get(), "select ?"));
      ASSERT_TRUE(Connector::SetParam(connector.get(), 1, 1));
      EXPECT_EQ(operation.run(connector.get()), succeeds) << driver_.Dump();
    }
  }
}

}  // namespace
}  // namespace Vorna::Test
