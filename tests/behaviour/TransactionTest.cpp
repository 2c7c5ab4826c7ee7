// Transactions on every driver: rollback removes, commit keeps, a second connector does not see
// rows before the commit, a failed statement leaves the transaction open, and neither a
// disconnect nor a pool's PutBack lets an open transaction's rows survive.
#include <string>

#include "support/Backend.h"

namespace vorna_test {
namespace {

namespace connector = db::Connector;
namespace pool = db::ConnectorPool;
using Handle = connector::_Handle;

// The rows of `table`, counted on `c`; -1 when the count fails.
long long RowCount(Handle* c, const std::string& table) {
  long long rows = -1;
  if (!connector::ExecuteSQL(c, "SELECT COUNT(*) FROM " + table) || !connector::Fetch(c) ||
      !connector::GetData(c, 1, rows)) {
    return -1;
  }
  return rows;
}

bool Insert(Handle* c, const std::string& table, int id) {
  return connector::ExecuteSQL(c, "INSERT INTO " + table + " VALUES (" + std::to_string(id) + ")");
}

using TransactionTest = BackendTest;

TEST_P(TransactionTest, RollbackRemovesAndCommitKeeps) {
  CreateTable("(id INTEGER)");
  const std::string t = Table();
  Handle* c = Connected();
  ASSERT_TRUE(connector::BeginTransaction(c));
  ASSERT_TRUE(Insert(c, t, 1));
  EXPECT_EQ(RowCount(c, t), 1);  // the transaction sees its own row
  ASSERT_TRUE(connector::Rollback(c));
  EXPECT_EQ(RowCount(c, t), 0);

  ASSERT_TRUE(connector::BeginTransaction(c));
  ASSERT_TRUE(Insert(c, t, 2));
  ASSERT_TRUE(Insert(c, t, 3));
  ASSERT_TRUE(connector::Commit(c));
  EXPECT_EQ(RowCount(Connected(), t), 2);

  // Autocommit is back: a row inserted now is seen elsewhere at once.
  ASSERT_TRUE(Insert(c, t, 4));
  EXPECT_EQ(RowCount(Connected(), t), 3);
}

TEST_P(TransactionTest, ASecondConnectorSeesRowsOnlyAfterTheCommit) {
  if (!quirks().isServer) {
    GTEST_SKIP() << "SQLite locks the database file for the writer instead";
  }
  CreateTable("(id INTEGER)");
  const std::string t = Table();
  Handle* writer = Connected();
  Handle* reader = Connected();
  ASSERT_TRUE(connector::BeginTransaction(writer));
  ASSERT_TRUE(Insert(writer, t, 1));
  EXPECT_EQ(RowCount(reader, t), 0);
  ASSERT_TRUE(connector::Commit(writer));
  EXPECT_EQ(RowCount(reader, t), 1);
}

TEST_P(TransactionTest, AFailedStatementLeavesTheTransactionOpen) {
  CreateTable("(id INTEGER)");
  const std::string t = Table();
  Handle* c = Connected();
  ASSERT_TRUE(connector::BeginTransaction(c));
  ASSERT_TRUE(Insert(c, t, 1));
  CapturedStdout(
      [&] { EXPECT_FALSE(connector::ExecuteSQL(c, "SELECT * FROM vorna_no_such_table")); });
  ASSERT_TRUE(Insert(c, t, 2));
  EXPECT_FALSE(connector::BeginTransaction(c)) << "the transaction was ended by the failure";
  ASSERT_TRUE(connector::Commit(c));
  EXPECT_EQ(RowCount(Connected(), t), 2);
}

TEST_P(TransactionTest, DisconnectRollsBackAnOpenTransaction) {
  CreateTable("(id INTEGER)");
  const std::string t = Table();
  Handle* c = Connected();
  ASSERT_TRUE(connector::BeginTransaction(c));
  ASSERT_TRUE(Insert(c, t, 1));
  connector::Disconnect(c);
  EXPECT_EQ(RowCount(Connected(), t), 0);
  // The connector connects again, outside any transaction.
  ASSERT_TRUE(connector::Connect(c, backend().dsn, backend().user, backend().password));
  EXPECT_FALSE(connector::Commit(c));
  ASSERT_TRUE(Insert(c, t, 2));
  EXPECT_EQ(RowCount(Connected(), t), 1);
}

TEST_P(TransactionTest, PooledConnectorPutBackMidTransactionLeavesNothingBehind) {
  CreateTable("(id INTEGER)");
  const std::string t = Table();
  const Backend& b = backend();
  pool::_Handle* p = pool::CreateHandle("tx", b.dsn, b.user, b.password, 1, 1, 0);
  Handle* first = pool::Get(p);
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(connector::BeginTransaction(first));
  ASSERT_TRUE(Insert(first, t, 1));
  pool::PutBack(p, first);
  EXPECT_EQ(pool::GetPoolSize(p), 1U);

  Handle* next = pool::Get(p);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(RowCount(next, t), 0);
  EXPECT_FALSE(connector::Commit(next)) << "the next borrower got a transaction";
  ASSERT_TRUE(Insert(next, t, 2));  // autocommit again
  EXPECT_EQ(RowCount(Connected(), t), 1);
  pool::PutBack(p, next);
  pool::DestroyHandle(p);
}

VORNA_INSTANTIATE_BACKENDS(TransactionTest);

}  // namespace
}  // namespace vorna_test
