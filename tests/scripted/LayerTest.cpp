// The C++ layer (Database.hpp) where only a scripted driver can show the fault: a fetch that
// fails in the middle of the rows throws instead of ending them, and no ODBC handle outlives its
// owner, however the scope was left (a transaction open or not).
#include <Vorna/Base/Database.hpp>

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

}  // namespace
}  // namespace Vorna::Test
