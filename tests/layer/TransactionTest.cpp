// Transactions through the C++ layer on every driver: a transaction ends as its scope does,
// committed only when told, rolled back otherwise, also while an exception unwinds, and
// autocommit is back afterwards.
#include <Vorna/Base/Database.hpp>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/Backend.h"

namespace vorna_test {
namespace {

namespace sql = db::Sql;

class TransactionTest : public BackendTest {
 protected:
  sql::Connection Connect() const {
    return sql::Connection(backend().dsn, backend().user, backend().password);
  }
};

long long Rows(sql::Session& session, const std::string& table) {
  return session.Execute("SELECT COUNT(*) FROM " + table).Value<long long>();
}

TEST_P(TransactionTest, TransactionEndsAsItsScopeDoes) {
  struct Case {
    const char* name;
    bool kept;
    std::function<void(sql::Transaction&, sql::Connection&)> end;
  };
  const std::vector<Case> cases = {
      {"committed", true, [](sql::Transaction& t, sql::Connection&) { t.Commit(); }},
      {"scope ends", false, [](sql::Transaction&, sql::Connection&) {}},
      {"rolled back", false, [](sql::Transaction& t, sql::Connection&) { t.Rollback(); }},
      {"refused statement throws", false,
       [](sql::Transaction&, sql::Connection& c) {
         c.Execute("INSERT INTO vorna_no_such_table VALUES (?)", 1);
       }},
      {"caller's exception", false,
       [](sql::Transaction&, sql::Connection&) {
         throw std::runtime_error("the caller gives up");
       }},
  };
  CreateTable("(id INTEGER)");
  sql::Connection c = Connect();
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    c.Execute("DELETE FROM " + Table());
    try {
      sql::Transaction transaction = c.Begin();
      c.Execute("INSERT INTO " + Table() + " VALUES (?)", 1);
      c.Execute("INSERT INTO " + Table() + " VALUES (?)", 2);
      test.end(transaction, c);
    } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): only the outcome counts
    }
    EXPECT_EQ(Rows(c, Table()), test.kept ? 2 : 0);
    // Autocommit is back: a change outside a transaction stays, seen from a new connection.
    c.Execute("INSERT INTO " + Table() + " VALUES (?)", 3);
    sql::Connection other = Connect();
    EXPECT_EQ(Rows(other, Table()), test.kept ? 3 : 1);
  }
}

TEST_P(TransactionTest, TransactionStateRefusalsThrow) {
  sql::Connection c = Connect();
  sql::Transaction transaction = c.Begin();
  EXPECT_THROW(c.Begin(), sql::Error) << "a transaction inside a transaction";
  transaction.Commit();
  EXPECT_FALSE(transaction.IsOpen());
  EXPECT_THROW(transaction.Commit(), sql::Error) << "a commit outside a transaction";
  EXPECT_EQ(c.Execute("SELECT 1").Value<int>(), 1);
}

VORNA_INSTANTIATE_BACKENDS(TransactionTest);

}  // namespace
}  // namespace vorna_test
