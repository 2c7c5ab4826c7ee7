/*
 * Checks how an ODBC diagnostic record is judged, first as a sign of a lost connection and then as
 * a failure worth running again, and how a driver is found from a data source name. The two
 * judgements are tested from tables: a loop turns the SQLSTATE, native number and message of each
 * row into one DiagRecord and passes it with the row's driver, so these tests open no connection.
 * The data source test needs an ODBC environment and nothing beyond it. Rows share no state, so
 * their order is free.
 */
#include "Odbc/LostConnection.h"

#include "Odbc/Handle.h"

#include <gtest/gtest.h>

#include <string>

namespace Vorna::Base::Database::Odbc {
namespace {

// Records each driver was seen to report, among them those no test server can be made to show
// on demand (a login timeout, a write into a dead socket). The real servers check the others.
TEST(LostConnectionTableTest, MeasuredRecordsOfEachDriver) {
  // Several rows differ in one field only, to pin down which field decides. The three PostgreSQL
  // rows with 08001 and 101 have the same state and number, so the message must settle them:
  // "timeout expired" counts as lost, a wrong password or a refused connection does not. The same
  // 08001 with "timeout expired" is not a loss for kUnknown, so that reading of the text must stay
  // tied to the driver.
  const struct {
    Driver driver;
    const char* state;
    int native;
    const char* message;
    bool lost;
  } cases[] = {
      {Driver::kPostgreSql, "57P01", 35, "The connection has been lost", true},
      {Driver::kPostgreSql, "08S01", 35, "Could not send query to backend", true},
      {Driver::kPostgreSql, "08001", 101,
       "connection to server at \"127.0.0.1\" failed: timeout expired", true},
      {Driver::kPostgreSql, "08001", 101,
       "FATAL:  password authentication failed for user \"vorna\"", false},
      {Driver::kPostgreSql, "08001", 101, "failed: Connection refused", false},
      {Driver::kPostgreSql, "42P01", 1, "relation \"t\" does not exist", false},
      {Driver::kPostgreSql, "57014", 1, "canceling statement due to user request", false},
      // Inside an execution with parameters psqlODBC reports the loss as HY000.
      {Driver::kPostgreSql, "HY000", 1,
       "FATAL:  terminating connection due to administrator command\nserver closed the "
       "connection unexpectedly\n;\nError while preparing parameters",
       true},
      {Driver::kPostgreSql, "HY000", 1,
       "The connection has been lost;\nError while preparing parameters", true},
      {Driver::kPostgreSql, "HY000", 1, "no connection to the server\n", true},
      {Driver::kPostgreSql, "HY000", 1, "Error while preparing parameters", false},
      {Driver::kPostgreSql, "HY000", 7, "could not determine data type of parameter $1", false},
      {Driver::kMariaDb, "08S01", 2013, "Lost connection to server during query", true},
      {Driver::kMariaDb, "08S01", 2013, "Lost connection to server at 'handshake'", true},
      {Driver::kMariaDb, "08S01", 2006, "Server has gone away", true},
      {Driver::kMariaDb, "08003", 0, "Connection not open", true},
      {Driver::kMariaDb, "HY000", 5014, "Write error: Broken pipe (32)", true},
      {Driver::kMariaDb, "HY000", 2002, "Can't connect to server on '127.0.0.1' (115)", false},
      {Driver::kMariaDb, "HY000", 1317, "Query execution was interrupted", false},
      {Driver::kMariaDb, "28000", 1045, "Access denied for user", false},
      {Driver::kSqlite, "HY000", 5, "database is locked", false},
      {Driver::kSqlite, "08003", 0, "Connection not open", true},
      {Driver::kUnknown, "08S01", 0, "", true},
      {Driver::kUnknown, "08001", 0, "timeout expired", false},
  };
  for (const auto& c : cases) {
    // Names the row in a failure, for example "08S01 2006 Server has gone away". The driver is not
    // part of it, so rows that differ only by driver look alike in the output.
    SCOPED_TRACE(std::string(c.state) + " " + std::to_string(c.native) + " " + c.message);
    EXPECT_EQ(MeansConnectionLost(c.driver, DiagRecord{c.state, c.native, c.message}), c.lost);
  }
}

// What is worth running again, per driver: every lost connection, and the failures of a
// transaction that lost to another one or reached a server that no longer takes writes.
TEST(LostConnectionTableTest, TransientFailuresOfEachDriver) {
  // HY000 says little by itself, so the native number has to separate the rows: for MariaDB 1205
  // and 1290 are transient and 1317 is not, for SQLite 5 is and 19 is not. The kUnknown row with
  // HY000 and 5 expects false, which keeps SQLite's meaning of 5 from leaking to a driver that was
  // not recognised.
  const struct {
    Driver driver;
    const char* state;
    int native;
    const char* message;
    bool transient;
  } cases[] = {
      {Driver::kPostgreSql, "40001", 110, "could not serialize access due to read/write", true},
      {Driver::kPostgreSql, "40P01", 1, "deadlock detected", true},
      {Driver::kPostgreSql, "25006", 1, "cannot execute INSERT in a read-only transaction", true},
      {Driver::kPostgreSql, "57P01", 35, "The connection has been lost", true},
      {Driver::kPostgreSql, "HY000", 1, "The connection has been lost;", true},
      {Driver::kPostgreSql, "23505", 1, "duplicate key value violates unique constraint", false},
      {Driver::kPostgreSql, "25P02", 1, "current transaction is aborted", false},
      {Driver::kPostgreSql, "57014", 1, "canceling statement due to statement timeout", false},
      {Driver::kPostgreSql, "08001", 101, "password authentication failed", false},
      {Driver::kMariaDb, "40001", 1213, "Deadlock found when trying to get lock", true},
      {Driver::kMariaDb, "HY000", 1205, "Lock wait timeout exceeded", true},
      {Driver::kMariaDb, "HY000", 1290, "The MariaDB server is running with the --read-only", true},
      {Driver::kMariaDb, "08S01", 2013, "Lost connection to server during query", true},
      {Driver::kMariaDb, "23000", 1062, "Duplicate entry", false},
      {Driver::kMariaDb, "HY000", 1317, "Query execution was interrupted", false},
      {Driver::kSqlite, "HY000", 5, "database is locked", true},
      {Driver::kSqlite, "HY000", 19, "UNIQUE constraint failed", false},
      {Driver::kUnknown, "40001", 0, "", true},
      {Driver::kUnknown, "40P01", 0, "", true},
      {Driver::kUnknown, "25006", 0, "", true},
      {Driver::kUnknown, "08S01", 0, "", true},
      {Driver::kUnknown, "40003", 0, "statement completion unknown", false},
      {Driver::kUnknown, "HY000", 5, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.state) + " " + std::to_string(c.native) + " " + c.message);
    EXPECT_EQ(MeansTransient(c.driver, DiagRecord{c.state, c.native, c.message}), c.transient);
  }
}

// A refused connect has no driver to ask; the data source's entry names it. The data sources
// of the build tree, which need no server.
TEST(DriverOfDataSourceTest, NamesTheDriverOfEachTestDataSource) {
  EnvHandle env;
  // The lookup below needs a real environment handle, so a failed allocation ends the test here.
  ASSERT_TRUE(env.Allocate(SQL_NULL_HANDLE));
  // ODBC wants the version declared before the environment is used for other calls. The attribute
  // is an integer carried in the pointer argument, hence the cast, and the length of 0 is not used
  // for integers.
  SQLSetEnvAttr(env.get(), SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  // A name with no data source behind it must give kUnknown, an ordinary result that callers can
  // pass on to the two judgements above.
  const struct {
    const char* dsn;
    Driver expected;
  } cases[] = {
      {"VornaSQLite", Driver::kSqlite},
      {"VornaTest", Driver::kUnknown},
      {"VornaNoSuchDsn", Driver::kUnknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dsn);
    EXPECT_EQ(DriverOfDataSource(env.get(), c.dsn), c.expected);
  }
}

}  // namespace
}  // namespace Vorna::Base::Database::Odbc
