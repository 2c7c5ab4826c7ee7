// What the options change in the calls the driver sees: nothing while they are unset, the login
// timeout through the connection attribute and connection string, the query timeout on each
// statement handle; and how a pool's values reach its connectors.
#include <Vorna/Base/Database.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ScriptedDriver.h"

namespace Vorna::Test {
namespace {

namespace Database = Base::Database;
namespace Connector = Base::Database::Connector;
namespace Pool = Base::Database::ConnectorPool;
namespace Option = Base::Database::Option;

struct PoolDeleter {
  void operator()(Pool::_Handle* pool) const { Pool::DestroyHandle(pool); }
};
using PoolPtr = std::unique_ptr<Pool::_Handle, PoolDeleter>;

// Sets a process default for the life of the object, then puts back "no bound".
class DefaultOption {
 public:
  DefaultOption(Option::Type option, long long value) : option_(option) {
    EXPECT_TRUE(Database::SetDefaultOption(option, value));
  }
  ~DefaultOption() { Database::SetDefaultOption(option_, 0); }
  DefaultOption(const DefaultOption&) = delete;
  DefaultOption& operator=(const DefaultOption&) = delete;

 private:
  Option::Type option_;
};

// The calls only an option may cause.
const std::vector<std::string> kOptionCalls = {"SQLDriverConnect", "SQLSetConnectAttr",
                                               "SQLSetStmtAttr", "SQLGetInfo"};

// Connects and runs a prepared and a direct statement, fetching a row of each.
void Work(Connector::_Handle* connector) {
  ASSERT_TRUE(Connector::Connect(connector, kScriptedDsn, "alice", "secret"));
  ASSERT_TRUE(Connector::Prepare(connector, "select n from t"));
  ASSERT_TRUE(Connector::Execute(connector));
  ASSERT_TRUE(Connector::Execute(connector));
  ASSERT_TRUE(Connector::Fetch(connector));
  ASSERT_TRUE(Connector::ExecuteSQL(connector, "select n from t"));
  ASSERT_TRUE(Connector::Fetch(connector));
}

using OptionTest = ScriptedDriverTest;

TEST_F(OptionTest, UnsetOrZeroOptionsMakeNoCallOfTheirOwn) {
  const std::function<void(Connector::_Handle*)> setups[] = {
      [](Connector::_Handle*) {},
      [](Connector::_Handle* c) {
        EXPECT_TRUE(Connector::SetOption(c, Option::kLoginTimeoutSeconds, 0));
        EXPECT_TRUE(Connector::SetOption(c, Option::kQueryTimeoutSeconds, 0));
      },
      // A timeout set and taken back before it was ever used.
      [](Connector::_Handle* c) {
        EXPECT_TRUE(Connector::SetOption(c, Option::kLoginTimeoutSeconds, 5));
        EXPECT_TRUE(Connector::SetOption(c, Option::kQueryTimeoutSeconds, 5));
        EXPECT_TRUE(Connector::SetOption(c, Option::kLoginTimeoutSeconds, 0));
        EXPECT_TRUE(Connector::SetOption(c, Option::kQueryTimeoutSeconds, 0));
      },
      // A driver without keys for streamed results connects as it would without the option.
      [](Connector::_Handle* c) {
        EXPECT_TRUE(Connector::SetOption(c, Option::kStreamResults, 1));
      },
  };
  for (std::size_t i = 0; i < std::size(setups); ++i) {
    SCOPED_TRACE("setup " + std::to_string(i));
    driver_.Reset();
    driver_.Result(1, {{"1"}});
    ConnectorPtr connector = MakeConnector();
    setups[i](connector.get());
    Work(connector.get());
    EXPECT_EQ(driver_.Names(kOptionCalls), std::vector<std::string>{}) << driver_.Dump();
    EXPECT_EQ(driver_.Calls("SQLConnect").size(), 1U);
  }
}

TEST_F(OptionTest, LoginTimeoutSetsTheAttributeAndConnectsByConnectionString) {
  struct Case {
    const char* user;
    const char* password;
    const char* sent;  // the connection string after "DSN=VornaTest"
  };
  const Case cases[] = {
      {"", "", ";CONN_TIMEOUT=3"},
      {"alice", "secret", ";UID=alice;PWD=secret;CONN_TIMEOUT=3"},
      {"alice", "", ";UID=alice;CONN_TIMEOUT=3"},
      // Braces only around values that hold ; { or }, a closing brace doubled inside them.
      {"a;b", "p{q}r", ";UID={a;b};PWD={p{q}}r};CONN_TIMEOUT=3"},
      {"a b=c", "}", ";UID=a b=c;PWD={}}};CONN_TIMEOUT=3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("user '") + c.user + "', password '" + c.password + "'");
    driver_.Reset();
    ConnectorPtr connector = MakeConnector();
    ASSERT_TRUE(Connector::SetOption(connector.get(), Option::kLoginTimeoutSeconds, 3));
    ASSERT_TRUE(Connector::Connect(connector.get(), kScriptedDsn, c.user, c.password));
    EXPECT_EQ(driver_.Calls("SQLConnect").size(), 0U);
    const auto connects = driver_.Calls("SQLDriverConnect");
    ASSERT_EQ(connects.size(), 1U) << driver_.Dump();
    EXPECT_EQ(connects[0].Str("in"), std::string("DSN=VornaTest") + c.sent);
    EXPECT_EQ(connects[0].Int("completion"), SQL_DRIVER_NOPROMPT);
    // The driver manager hands the attribute over as it connects.
    bool timeoutSet = false;
    for (const DriverCall& set : driver_.Calls("SQLSetConnectAttr")) {
      timeoutSet |= set.Int("attribute") == SQL_ATTR_LOGIN_TIMEOUT && set.Int("value") == 3;
    }
    EXPECT_TRUE(timeoutSet) << driver_.Dump();
  }
}

// Streamed results add the keys of the data source's driver, after the login timeout's key
// when there is one; a driver without keys, or the option at 0, connects with SQLConnect.
TEST_F(OptionTest, StreamResultsSendsTheKeysOfTheDataSourcesDriver) {
  struct Case {
    const char* dsn;
    long long stream;
    long long loginTimeout;
    const char* sent;  // the connection string; null: SQLConnect
  };
  const Case cases[] = {
      {"VornaTestAsPostgreSql", 1, 0,
       "DSN=VornaTestAsPostgreSql;UID=alice;PWD=secret;UseDeclareFetch=1;Fetch=1000"},
      {"VornaTestAsPostgreSql", 1, 3,
       "DSN=VornaTestAsPostgreSql;UID=alice;PWD=secret;CONN_TIMEOUT=3;UseDeclareFetch=1;"
       "Fetch=1000"},
      {"VornaTestAsSqlite", 1, 0, "DSN=VornaTestAsSqlite;UID=alice;PWD=secret;StepAPI=1"},
      {"VornaTestAsPostgreSql", 0, 0, nullptr},
      {kScriptedDsn, 1, 0, nullptr},
      {kScriptedDsn, 1, 3, "DSN=VornaTest;UID=alice;PWD=secret;CONN_TIMEOUT=3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.dsn) + ", stream " + std::to_string(c.stream) + ", timeout " +
                 std::to_string(c.loginTimeout));
    driver_.Reset();
    ConnectorPtr connector = MakeConnector();
    ASSERT_TRUE(Connector::SetOption(connector.get(), Option::kStreamResults, c.stream));
    ASSERT_TRUE(
        Connector::SetOption(connector.get(), Option::kLoginTimeoutSeconds, c.loginTimeout));
    ASSERT_TRUE(Connector::Connect(connector.get(), c.dsn, "alice", "secret")) << driver_.Dump();
    const auto connects = driver_.Calls("SQLDriverConnect");
    if (c.sent == nullptr) {
      EXPECT_EQ(connects.size(), 0U) << driver_.Dump();
      EXPECT_EQ(driver_.Calls("SQLConnect").size(), 1U);
      EXPECT_EQ(driver_.Calls("SQLSetConnectAttr").size(), 0U) << driver_.Dump();
    } else {
      ASSERT_EQ(connects.size(), 1U) << driver_.Dump();
      EXPECT_EQ(connects[0].Str("in"), c.sent);
      EXPECT_EQ(driver_.Calls("SQLConnect").size(), 0U);
    }
  }
}

// Each statement handle gets the timeout once before it first executes, and again only when
// the value changed; a fresh handle with no timeout gets no call.
TEST_F(OptionTest, QueryTimeoutReachesEachStatementHandleWhenItChanges) {
  driver_.Result(1, {{"1"}});
  ConnectorPtr connector = MakeConnector();
  ASSERT_TRUE(Connector::Connect(connector.get(), kScriptedDsn, "", ""));
  ASSERT_TRUE(Connector::SetOption(connector.get(), Option::kQueryTimeoutSeconds, 4));
  ASSERT_TRUE(Connector::Prepare(connector.get(), "select n from t"));
  ASSERT_TRUE(Connector::Execute(connector.get()));
  ASSERT_TRUE(Connector::Execute(connector.get()));
  ASSERT_TRUE(Connector::SetOption(connector.get(), Option::kQueryTimeoutSeconds, 0));
  ASSERT_TRUE(Connector::Execute(connector.get()));
  ASSERT_TRUE(Connector::ExecuteSQL(connector.get(), "select n from t"));
  ASSERT_TRUE(Connector::SetOption(connector.get(), Option::kQueryTimeoutSeconds, 9));
  ASSERT_TRUE(Connector::ExecuteSQL(connector.get(), "select n from t"));

  std::vector<std::string> seen;
  for (const DriverCall& call : driver_.Log()) {
    if (call.name == "SQLSetStmtAttr" && call.Int("attribute") == SQL_ATTR_QUERY_TIMEOUT) {
      seen.push_back("timeout stmt " + *call.Str("stmt") + " = " + *call.Str("value"));
    } else if (call.name == "SQLExecute" || call.name == "SQLExecDirect") {
      seen.push_back(call.name + " stmt " + *call.Str("stmt"));
    }
  }
  const std::vector<std::string> expected = {
      "timeout stmt 1 = 4", "SQLExecute stmt 1",    "SQLExecute stmt 1",  "timeout stmt 1 = 0",
      "SQLExecute stmt 1",  "SQLExecDirect stmt 2", "timeout stmt 3 = 9", "SQLExecDirect stmt 3",
  };
  EXPECT_EQ(seen, expected) << driver_.Dump();
}

// The query timeout that the next ExecuteSQL of a connector sets on its handle; 0 when none.
long long TimeoutOfNextExecution(const ScriptedDriver& driver, Connector::_Handle* connector) {
  driver.Reset();
  EXPECT_TRUE(Connector::ExecuteSQL(connector, "select 1"));
  long long timeout = 0;
  for (const DriverCall& call : driver.Calls("SQLSetStmtAttr")) {
    if (call.Int("attribute") == SQL_ATTR_QUERY_TIMEOUT) {
      timeout = call.Int("value");
    }
  }
  return timeout;
}

TEST_F(OptionTest, PoolValuesReachIdleAndLentConnectorsAndReturnOnPutBack) {
  PoolPtr pool(Pool::CreateHandle("options", kScriptedDsn, "", "", 2, 2, 0));
  Connector::_Handle* lent = Pool::Get(pool.get());
  ASSERT_NE(lent, nullptr);
  EXPECT_EQ(TimeoutOfNextExecution(driver_, lent), 0);

  // Lent when the pool's value changes: taken before the next execution.
  ASSERT_TRUE(Pool::SetOption(pool.get(), Option::kQueryTimeoutSeconds, 6));
  EXPECT_EQ(TimeoutOfNextExecution(driver_, lent), 6);
  long long value = 0;
  ASSERT_TRUE(Connector::GetOption(lent, Option::kQueryTimeoutSeconds, value));
  EXPECT_EQ(value, 6);

  // The borrower's own value wins until the pool sets that option again...
  ASSERT_TRUE(Connector::SetOption(lent, Option::kQueryTimeoutSeconds, 8));
  ASSERT_TRUE(Pool::SetOption(pool.get(), Option::kLoginTimeoutSeconds, 2));
  EXPECT_EQ(TimeoutOfNextExecution(driver_, lent), 8);
  // ...and does not outlive the loan.
  Pool::PutBack(pool.get(), lent);
  Connector::_Handle* again = Pool::Get(pool.get());
  ASSERT_EQ(again, lent);
  EXPECT_EQ(TimeoutOfNextExecution(driver_, again), 6);

  // Idle when the pool's value changes.
  Connector::_Handle* other = Pool::Get(pool.get());
  ASSERT_NE(other, nullptr);
  Pool::PutBack(pool.get(), other);
  ASSERT_TRUE(Pool::SetOption(pool.get(), Option::kQueryTimeoutSeconds, 7));
  other = Pool::Get(pool.get());
  EXPECT_EQ(TimeoutOfNextExecution(driver_, other), 7);
  Pool::PutBack(pool.get(), other);
  Pool::PutBack(pool.get(), again);
}

TEST_F(OptionTest, LoginTimeoutOfThePoolOrTheProcessReachesNewConnections) {
  struct Case {
    const char* name;
    long long processDefault;  // 0: none
    long long poolValue;       // 0: not set on the pool
    long long expected;
  };
  const Case cases[] = {
      {"pool only", 0, 3, 3},
      {"process default only", 4, 0, 4},
      {"pool over process default", 4, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    driver_.Reset();
    std::unique_ptr<DefaultOption> defaulted;
    if (c.processDefault != 0) {
      defaulted = std::make_unique<DefaultOption>(Option::kLoginTimeoutSeconds, c.processDefault);
    }
    PoolPtr pool(Pool::CreateHandle("options", kScriptedDsn, "", "", 0, 1, 0));
    if (c.poolValue != 0) {
      ASSERT_TRUE(Pool::SetOption(pool.get(), Option::kLoginTimeoutSeconds, c.poolValue));
    }
    Connector::_Handle* lent = Pool::Get(pool.get());
    ASSERT_NE(lent, nullptr);
    const auto connects = driver_.Calls("SQLDriverConnect");
    ASSERT_EQ(connects.size(), 1U) << driver_.Dump();
    EXPECT_EQ(connects[0].Str("in"), "DSN=VornaTest;CONN_TIMEOUT=" + std::to_string(c.expected));
    Pool::PutBack(pool.get(), lent);
  }
}

// A process default reaches connectors created after it, not those made before.
TEST_F(OptionTest, ProcessDefaultReachesOnlyLaterConnectors) {
  ConnectorPtr before = MakeConnector();
  DefaultOption defaulted(Option::kQueryTimeoutSeconds, 5);
  ConnectorPtr after = MakeConnector();
  ASSERT_TRUE(Connector::Connect(before.get(), kScriptedDsn, "", ""));
  ASSERT_TRUE(Connector::Connect(after.get(), kScriptedDsn, "", ""));
  EXPECT_EQ(TimeoutOfNextExecution(driver_, before.get()), 0);
  EXPECT_EQ(TimeoutOfNextExecution(driver_, after.get()), 5);
}

}  // namespace
}  // namespace Vorna::Test
