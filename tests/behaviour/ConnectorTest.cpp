// The connector's life on every driver: connect, direct and prepared execution, fetching to the
// end and past it, re-execution, disconnect and reconnect, and calls made in the wrong order.
#include <functional>
#include <string>
#include <vector>

#include "support/Backend.h"

namespace vorna_test {
namespace {

namespace connector = db::Connector;
using Handle = connector::_Handle;

// Checks what a connector may do at each point of its life by driving real statements against a
// small table and comparing the ids that come back. The fixture fills the table with 1, 2 and 3
// before a test body runs; statements are written with "$t" and get the table's name just before
// they are sent. A test brings one handle into a state, makes the calls under test, then reads the
// table through a second connector, so that a statement that ran when it should not have shows up
// as a changed list of ids.
const std::vector<int> kAllIds = {1, 2, 3};

// `pattern` with every "$t" replaced by `table`.
std::string WithTable(const std::string& pattern, const std::string& table) {
  std::string sql = pattern;
  // The search resumes behind the inserted name, so a name that itself held "$t" could not be
  // replaced again without end. In "DROP TABLE $t" the mark is at 11; with a three-letter name the
  // next search starts at 14.
  for (auto at = sql.find("$t"); at != std::string::npos; at = sql.find("$t", at + table.size())) {
    sql.replace(at, 2, table);
  }
  return sql;
}

// Fetches the remaining rows of the current result and returns their first column.
std::vector<int> FetchIds(Handle* c) {
  std::vector<int> ids;
  // Bounded, so that a Fetch that never reports the end fails the test instead of hanging it.
  while (ids.size() < 100 && connector::Fetch(c)) {
    // A read that fails leaves -1 in the list, which no expected list contains, so the comparison
    // in the caller fails as well.
    int id = -1;
    EXPECT_TRUE(connector::GetData(c, 1, id));
    ids.push_back(id);
  }
  // Unless the bound stopped it, the loop ended on a false Fetch, so the result is already past
  // its end here. A Fetch that failed midway looks the same as the end and gives a shorter list.
  return ids;
}

// After the end of the rows every further Fetch stays false.
void ExpectNoMoreRows(Handle* c) {
  // Asked three times, because a single false would not show that the end is a lasting state.
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(connector::Fetch(c)) << "Fetch number " << i + 1 << " past the end";
  }
}

// Fixture that gives each test the same three rows to start from. Tests may therefore state the
// expected table contents as complete lists, duplicates included.
class ConnectorTest : public BackendTest {
 protected:
  // A table `id INTEGER` holding 1, 2 and 3.
  void SetUp() override {
    BackendTest::SetUp();
    // A skip or a fatal failure in the base SetUp returns only from that function, so it has to be
    // looked for here before the table is created.
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
    CreateTable("(id INTEGER)");
    // A fatal failure here keeps GoogleTest from running the test body, so the bodies can rely on
    // the three rows.
    ASSERT_TRUE(connector::ExecuteSQL(Connected(), Sql("INSERT INTO $t VALUES (1), (2), (3)")));
  }

  std::string Sql(const std::string& pattern) { return WithTable(pattern, Table()); }

  // The ids in the table, read through a connector of their own.
  std::vector<int> Ids() {
    // A second connector leaves the prepared statement and the open result of the one under test
    // alone, and shows what another connection sees.
    Handle* reader = Connected();
    EXPECT_TRUE(connector::ExecuteSQL(reader, Sql("SELECT id FROM $t ORDER BY id")));
    return FetchIds(reader);
  }

  // Connects the same handle again with the backend's own settings. It returns the result instead
  // of asserting, because an ASSERT in a helper would not end the calling test.
  bool Reconnect(Handle* c) {
    return connector::Connect(c, backend().dsn, backend().user, backend().password);
  }
};

TEST_P(ConnectorTest, ExecuteSqlRunsDdlAndDml) {
  struct Step {
    const char* sql;
    std::vector<int> idsAfter;
  };
  // The steps build on each other and must stay in this order: the update turns 1, 2, 3 into 1,
  // 20, 30, the delete leaves 20, 30, and the added column must not disturb them.
  const Step steps[] = {
      {"CREATE TABLE $t (id INTEGER)", {}},
      {"INSERT INTO $t VALUES (1)", {1}},
      {"INSERT INTO $t VALUES (2), (3)", {1, 2, 3}},
      {"UPDATE $t SET id = id * 10 WHERE id > 1", {1, 20, 30}},
      {"DELETE FROM $t WHERE id = 1", {20, 30}},
      {"ALTER TABLE $t ADD COLUMN name VARCHAR(10)", {20, 30}},
  };
  Handle* c = Connected();
  // A table apart from the fixture's, since the first step has to create it.
  const std::string table = Table("ddl");
  for (const Step& step : steps) {
    const std::string sql = WithTable(step.sql, table);
    SCOPED_TRACE(sql);
    ASSERT_TRUE(connector::ExecuteSQL(c, sql));
    ASSERT_TRUE(connector::ExecuteSQL(c, WithTable("SELECT id FROM $t ORDER BY id", table)));
    EXPECT_EQ(FetchIds(c), step.idsAfter);
  }
  ASSERT_TRUE(connector::ExecuteSQL(c, WithTable("DROP TABLE $t", table)));
  // The true result of DROP TABLE alone would not prove that the table is gone.
  EXPECT_FALSE(connector::ExecuteSQL(c, WithTable("SELECT id FROM $t", table)))
      << "the table is still there after DROP TABLE";
}

// SQLite and psqlODBC answer SQL_NO_DATA to a statement that changed nothing, MariaDB
// SQL_SUCCESS; the statement ran on all of them and succeeds on all of them.
TEST_P(ConnectorTest, ChangeMatchingNoRowSucceeds) {
  const char* const statements[] = {
      "UPDATE $t SET id = 0 WHERE id = 9",
      "DELETE FROM $t WHERE id = 9",
  };
  Handle* c = Connected();
  for (const char* pattern : statements) {
    const std::string sql = Sql(pattern);
    SCOPED_TRACE(sql);
    EXPECT_TRUE(connector::ExecuteSQL(c, sql));
    ASSERT_TRUE(connector::Prepare(c, sql));
    EXPECT_TRUE(connector::Execute(c));
    EXPECT_TRUE(connector::Execute(c)) << "again";
  }
  // A change that does match a row, after those that matched none. The list 2, 3 also shows that
  // the earlier statements touched nothing.
  ASSERT_TRUE(connector::ExecuteSQL(c, Sql("DELETE FROM $t WHERE id = 1")));
  EXPECT_EQ(Ids(), (std::vector<int>{2, 3}));
}

TEST_P(ConnectorTest, PreparedSelectFetchesEveryRowThenStaysAtTheEnd) {
  struct Case {
    const char* where;
    std::vector<int> ids;
  };
  const Case cases[] = {
      {"", kAllIds},
      {"WHERE id > 1", {2, 3}},
      {"WHERE id > 5", {}},
  };
  Handle* c = Connected();
  for (const Case& test : cases) {
    // Without ORDER BY the database may return the rows in any order, and the lists are compared
    // in order.
    const std::string sql = Sql("SELECT id FROM $t ") + test.where + " ORDER BY id";
    SCOPED_TRACE(sql);
    ASSERT_TRUE(connector::Prepare(c, sql));
    ASSERT_TRUE(connector::Execute(c));
    EXPECT_EQ(FetchIds(c), test.ids);
    ExpectNoMoreRows(c);
  }
}

// psqlODBC refuses a second SQLExecute while the first result's cursor is open, even when every
// row was fetched, and every driver refuses it after a partial fetch.
TEST_P(ConnectorTest, ReexecutesPreparedSelectWhateverWasFetched) {
  struct Case {
    const char* name;
    int fetchesBefore;
  };
  // With three rows, five fetches mean two calls past the end.
  const Case cases[] = {
      {"nothing fetched", 0},   {"one row fetched", 1},      {"all but the last row fetched", 2},
      {"every row fetched", 3}, {"fetched past the end", 5},
  };
  Handle* c = Connected();
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    ASSERT_TRUE(connector::Prepare(c, Sql("SELECT id FROM $t ORDER BY id")));
    ASSERT_TRUE(connector::Execute(c));
    for (int i = 0; i < test.fetchesBefore; ++i) {
      // The result is ignored on purpose: in the last case the fourth and fifth calls are expected
      // to be false.
      connector::Fetch(c);
    }
    ASSERT_TRUE(connector::Execute(c));
    EXPECT_EQ(FetchIds(c), kAllIds);
    // FetchIds has just run into the end of the rows, so this execution starts from a fully read
    // result in each case.
    ASSERT_TRUE(connector::Execute(c)) << "third execution";
    EXPECT_EQ(FetchIds(c), kAllIds);
  }
}

TEST_P(ConnectorTest, ReexecutesPreparedInsert) {
  Handle* c = Connected();
  ASSERT_TRUE(connector::Prepare(c, Sql("INSERT INTO $t VALUES (7)")));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(connector::Execute(c)) << "execution " << i + 1;
  }
  // The table has no unique key, so each execution must add its own 7.
  EXPECT_EQ(Ids(), (std::vector<int>{1, 2, 3, 7, 7, 7}));
}

TEST_P(ConnectorTest, PrepareTwiceKeepsOnlyTheSecondStatement) {
  Handle* c = Connected();
  ASSERT_TRUE(connector::Prepare(c, Sql("SELECT id FROM $t WHERE id = 1")));
  ASSERT_TRUE(connector::Execute(c));
  // Leaves the first result open on a row, so that the next Prepare has to replace a statement in
  // use.
  ASSERT_TRUE(connector::Fetch(c));
  ASSERT_TRUE(connector::Prepare(c, Sql("SELECT id FROM $t WHERE id > 1 ORDER BY id")));
  ASSERT_TRUE(connector::Execute(c));
  EXPECT_EQ(FetchIds(c), (std::vector<int>{2, 3}));

  // The parameter set on the first statement goes with it.
  ASSERT_TRUE(connector::Prepare(c, Sql("INSERT INTO $t VALUES (?)")));
  ASSERT_TRUE(connector::SetParam(c, 1, 100));
  ASSERT_TRUE(connector::Prepare(c, Sql("INSERT INTO $t VALUES (4)")));
  EXPECT_FALSE(connector::SetParam(c, 1, 100)) << "the second statement has no parameter";
  ASSERT_TRUE(connector::Execute(c));
  EXPECT_EQ(Ids(), (std::vector<int>{1, 2, 3, 4}));
}

TEST_P(ConnectorTest, ExecuteSqlDropsThePreparedStatementAndItsParameters) {
  Handle* c = Connected();
  ASSERT_TRUE(connector::Prepare(c, Sql("INSERT INTO $t VALUES (?)")));
  ASSERT_TRUE(connector::SetParam(c, 1, 100));
  ASSERT_TRUE(connector::ExecuteSQL(c, Sql("INSERT INTO $t VALUES (4)")));
  EXPECT_FALSE(connector::SetParam(c, 1, 100)) << "the direct statement has no parameter";
  EXPECT_FALSE(connector::Execute(c)) << "the prepared statement survived ExecuteSQL";
  // A surviving insert would have added 100, and a repeated direct statement a second 4.
  EXPECT_EQ(Ids(), (std::vector<int>{1, 2, 3, 4}));
}

TEST_P(ConnectorTest, ReconnectsAfterDisconnect) {
  Handle* c = Connected();
  connector::Disconnect(c);
  EXPECT_FALSE(connector::ExecuteSQL(c, Sql("SELECT id FROM $t")));
  ASSERT_TRUE(Reconnect(c));
  ASSERT_TRUE(connector::Prepare(c, Sql("SELECT id FROM $t ORDER BY id")));
  ASSERT_TRUE(connector::Execute(c));
  EXPECT_EQ(FetchIds(c), kAllIds);
  ExpectNoMoreRows(c);
  connector::Disconnect(c);
  // Disconnecting a handle that is already disconnected must leave it fit for a new Connect.
  connector::Disconnect(c);
  ASSERT_TRUE(Reconnect(c)) << "after a second, repeated Disconnect";
  ASSERT_TRUE(connector::ExecuteSQL(c, Sql("INSERT INTO $t VALUES (4)")));
  EXPECT_EQ(Ids(), (std::vector<int>{1, 2, 3, 4}));
}

// Connect releases the statement before it replaces the connection handle, so nothing of it
// can be executed or fetched afterwards.
TEST_P(ConnectorTest, ConnectDropsTheCurrentStatement) {
  struct Case {
    const char* name;
    // Brings the connector into the state that Connect must clear. An ASSERT inside such a
    // function ends only that function, not the test.
    std::function<void(Handle*)> leave;
  };
  const Case cases[] = {
      {"prepared insert with a parameter set",
       [this](Handle* c) {
         ASSERT_TRUE(connector::Prepare(c, Sql("INSERT INTO $t VALUES (?)")));
         ASSERT_TRUE(connector::SetParam(c, 1, 100));
       }},
      {"executed select with rows left",
       [this](Handle* c) {
         ASSERT_TRUE(connector::Prepare(c, Sql("SELECT id FROM $t ORDER BY id")));
         ASSERT_TRUE(connector::Execute(c));
         ASSERT_TRUE(connector::Fetch(c));
       }},
      {"direct select with rows left",
       [this](Handle* c) {
         ASSERT_TRUE(connector::ExecuteSQL(c, Sql("SELECT id FROM $t ORDER BY id")));
         ASSERT_TRUE(connector::Fetch(c));
       }},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Handle* c = Connected();
    test.leave(c);
    ASSERT_TRUE(Reconnect(c));
    EXPECT_FALSE(connector::Fetch(c));
    EXPECT_FALSE(connector::SetParam(c, 1, 100));
    EXPECT_FALSE(connector::Execute(c));
  }
  EXPECT_EQ(Ids(), kAllIds) << "a dropped statement was executed";
  // The other half of the rule: after Connect a new statement takes its own parameter, so 5 is
  // stored and not the 100 set before.
  Handle* c = Connected();
  ASSERT_TRUE(connector::Prepare(c, Sql("INSERT INTO $t VALUES (?)")));
  ASSERT_TRUE(connector::SetParam(c, 1, 100));
  ASSERT_TRUE(Reconnect(c));
  ASSERT_TRUE(connector::Prepare(c, Sql("INSERT INTO $t VALUES (?)")));
  ASSERT_TRUE(connector::SetParam(c, 1, 5));
  ASSERT_TRUE(connector::Execute(c)) << "a new Prepare after Connect";
  EXPECT_EQ(Ids(), (std::vector<int>{1, 2, 3, 5}));
}

TEST_P(ConnectorTest, FailedConnectEndsTheOldConnection) {
  Handle* c = Connected();
  ASSERT_TRUE(connector::Prepare(c, Sql("SELECT id FROM $t")));
  const std::string output = CapturedStdout([&] {
    EXPECT_FALSE(connector::Connect(c, "VornaNoSuchSource", backend().user, backend().password));
  });
  // The failed Connect must report itself exactly once.
  EXPECT_EQ(DiagnosticMessages(output).size(), 1U) << output;
  EXPECT_FALSE(connector::Execute(c));
  EXPECT_FALSE(connector::ExecuteSQL(c, Sql("SELECT id FROM $t"))) << "the old connection survived";
  ASSERT_TRUE(Reconnect(c));
  ASSERT_TRUE(connector::ExecuteSQL(c, Sql("SELECT id FROM $t ORDER BY id")));
  EXPECT_EQ(FetchIds(c), kAllIds);
}

// Every call made out of order gives its false result, and only a failed Prepare writes a
// diagnostic line.
TEST_P(ConnectorTest, CallsInTheWrongOrderFail) {
  // The values index kCallNames below, so both must keep the same order.
  enum Call { kPrepare, kExecute, kExecuteSql, kFetch, kSetParam, kGetData };
  struct Case {
    const char* name;
    bool connect;
    std::function<void(Handle*)> setup;
    // The calls run one after another on the same handle, so each failed call must also leave the
    // state in which the next one fails. Prepare and ExecuteSQL are listed only where there is no
    // connection, as they would succeed otherwise.
    std::vector<Call> failing;
  };
  const std::vector<Case> cases = {
      {"never connected",
       false,
       [](Handle*) {},
       {kExecute, kFetch, kSetParam, kGetData, kExecuteSql, kPrepare}},
      {"connected, nothing prepared",
       true,
       [](Handle*) {},
       {kExecute, kFetch, kSetParam, kGetData}},
      {"after a statement without a result",
       true,
       [this](Handle* c) { ASSERT_TRUE(connector::ExecuteSQL(c, Sql("UPDATE $t SET id = id"))); },
       {kFetch, kGetData, kExecute}},
      {"prepared, not executed",
       true,
       [this](Handle* c) { ASSERT_TRUE(connector::Prepare(c, Sql("SELECT id FROM $t"))); },
       {kFetch, kGetData}},
      {"after the last row",
       true,
       [this](Handle* c) {
         ASSERT_TRUE(connector::ExecuteSQL(c, Sql("SELECT id FROM $t")));
         EXPECT_EQ(FetchIds(c).size(), 3U);
       },
       {kFetch, kGetData}},
      {"after a failed execution",
       true,
       [](Handle* c) { EXPECT_FALSE(connector::ExecuteSQL(c, "SELECT id FROM t_vorna_missing")); },
       {kFetch, kGetData, kExecute}},
      {"after Disconnect",
       true,
       [](Handle* c) { connector::Disconnect(c); },
       {kExecute, kFetch, kSetParam, kGetData, kExecuteSql, kPrepare}},
      {"after Disconnect with rows left",
       true,
       [this](Handle* c) {
         // All three ids are above 0, so after one Fetch two rows are left, with a parameter still
         // bound, when the connection ends.
         ASSERT_TRUE(connector::Prepare(c, Sql("SELECT id FROM $t WHERE id > ?")));
         ASSERT_TRUE(connector::SetParam(c, 1, 0));
         ASSERT_TRUE(connector::Execute(c));
         ASSERT_TRUE(connector::Fetch(c));
         connector::Disconnect(c);
       },
       {kFetch, kGetData, kSetParam, kExecute, kExecuteSql, kPrepare}},
  };
  const char* const kCallNames[] = {"Prepare", "Execute",  "ExecuteSQL",
                                    "Fetch",   "SetParam", "GetData"};
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // A new handle for each case, so that no state carries over and the first case really has
    // never seen a Connect.
    ConnectorPtr owner(connector::CreateHandle());
    Handle* c = owner.get();
    if (test.connect) {
      ASSERT_TRUE(Reconnect(c));
    }
    test.setup(c);
    for (Call call : test.failing) {
      SCOPED_TRACE(kCallNames[call]);
      int value = 12345;
      // Starts as true, so that only a call that really answered false passes.
      bool result = true;
      const std::string output = CapturedStdout([&] {
        switch (call) {
          case kPrepare:
            result = connector::Prepare(c, Sql("SELECT id FROM $t"));
            break;
          case kExecute:
            result = connector::Execute(c);
            break;
          case kExecuteSql:
            result = connector::ExecuteSQL(c, Sql("SELECT id FROM $t"));
            break;
          case kFetch:
            result = connector::Fetch(c);
            break;
          case kSetParam:
            result = connector::SetParam(c, 1, 7);
            break;
          case kGetData:
            result = connector::GetData(c, 1, value);
            break;
        }
      });
      EXPECT_FALSE(result);
      EXPECT_EQ(value, 12345) << "a failed GetData wrote its target";
      EXPECT_EQ(DiagnosticMessages(output).size(), call == kPrepare ? 1U : 0U) << output;
    }
  }
  // None of the refused calls changed the table; the one UPDATE in the setups writes each id back
  // to itself.
  EXPECT_EQ(Ids(), kAllIds);
}

// TEST_P only defines the test patterns; they run once they are instantiated with the backends as
// parameters.
VORNA_INSTANTIATE_BACKENDS(ConnectorTest);

}  // namespace
}  // namespace vorna_test
