#include "Odbc/LostConnection.h"

#include <cstddef>
#include <string_view>

namespace Vorna::Base::Database::Odbc {

namespace {

constexpr int kAnyNative = -1;

// One row of a table: a record that matches it gets the row's answer. The first matching row
// decides; a record that matches none answers false.
struct Row {
  Driver driver;
  std::string_view state;        // a two-character state matches its whole class
  int nativeError;               // kAnyNative: any
  std::string_view messagePart;  // empty: any message
  bool answer;
};

// Measured on each driver by killing the session from a second connection, stopping the server
// and connecting to a listener that never answers. The driver manager answers 08003 for a
// connection that is not open, whatever the driver.
constexpr Row kLostRows[] = {
    // psqlODBC: the first call after the server went away says 57P01 (native 35, "The
    // connection has been lost"), later ones 08S01. Every refused login is 08001 with native
    // 101, a wrong password as much as an unreachable server; only the text tells the login
    // timeout apart.
    {Driver::kPostgreSql, "57P01", kAnyNative, {}, true},
    {Driver::kPostgreSql, "57P02", kAnyNative, {}, true},
    {Driver::kPostgreSql, "08S01", kAnyNative, {}, true},
    // Through PgBouncer: 08P01 when it cannot log in to the server ("server login has been
    // failing") or a client waited past query_wait_timeout; PgBouncer closes the client's
    // connection with it, and the next call says 08S01.
    {Driver::kPostgreSql, "08P01", kAnyNative, {}, true},
    {Driver::kPostgreSql, "08003", kAnyNative, {}, true},
    {Driver::kPostgreSql, "08001", kAnyNative, "timeout expired", true},
    // A connection lost inside an execution (a prepared one above all) comes as HY000, with
    // libpq's words or psqlODBC's own ("The connection has been lost; Error while preparing
    // parameters"). Other HY000 records are ordinary failures.
    {Driver::kPostgreSql, "HY000", kAnyNative, "server closed the connection unexpectedly", true},
    {Driver::kPostgreSql, "HY000", kAnyNative, "The connection has been lost", true},
    {Driver::kPostgreSql, "HY000", kAnyNative, "no connection to the server", true},
    {Driver::kPostgreSql, "HY000", kAnyNative, "could not send data to server", true},
    {Driver::kPostgreSql, "HY000", kAnyNative, "could not receive data from server", true},
    {Driver::kPostgreSql, "HY000", kAnyNative, "terminating connection", true},
    {Driver::kPostgreSql, "HY000", kAnyNative, "connection dead", true},
    // MariaDB: 08S01 with 2013 ("Lost connection") and then 2006 ("Server has gone away"), also
    // for a login that timed out; 08003 for a new statement. Writing into the dead socket (while
    // a statement handle is freed) reports HY000 with the client library's code.
    {Driver::kMariaDb, "08S01", kAnyNative, {}, true},
    {Driver::kMariaDb, "08003", kAnyNative, {}, true},
    {Driver::kMariaDb, "HY000", 2006, {}, true},
    {Driver::kMariaDb, "HY000", 2013, {}, true},
    {Driver::kMariaDb, "HY000", 2055, {}, true},
    {Driver::kMariaDb, "HY000", 5013, {}, true},
    {Driver::kMariaDb, "HY000", 5014, {}, true},
    // SQLite has no server to lose; only the driver manager's answer for a closed connection.
    {Driver::kSqlite, "08003", kAnyNative, {}, true},
    // Any other driver: the connection-exception class, except the two refusals of a login.
    {Driver::kUnknown, "08001", kAnyNative, {}, false},
    {Driver::kUnknown, "08004", kAnyNative, {}, false},
    {Driver::kUnknown, "08", kAnyNative, {}, true},
};

// Failures after which the same work, run again from its start, may well succeed: the
// transaction was chosen to give way to another one, or the server it reached stopped taking
// writes. A lost connection is worth it too (MeansConnectionLost); these rows add the rest.
constexpr Row kTransientRows[] = {
    // PostgreSQL: a serialization failure (40001; write skew answers it at the commit, native
    // 110), a deadlock victim (40P01; its locks stay until it rolls back) and a write in a
    // read-only transaction (25006), which a session on a standby, or on a primary that was
    // turned into one, answers.
    {Driver::kPostgreSql, "40001", kAnyNative, {}, true},
    {Driver::kPostgreSql, "40P01", kAnyNative, {}, true},
    {Driver::kPostgreSql, "25006", kAnyNative, {}, true},
    // MariaDB: a deadlock victim is 40001 (1213), its whole transaction rolled back; a lock wait
    // past innodb_lock_wait_timeout is HY000 (1205); a server started read-only refuses a write
    // with HY000 (1290).
    {Driver::kMariaDb, "40001", kAnyNative, {}, true},
    {Driver::kMariaDb, "HY000", 1205, {}, true},
    {Driver::kMariaDb, "HY000", 1290, {}, true},
    // SQLite: another connection holds the database (SQLITE_BUSY, SQLITE_LOCKED).
    {Driver::kSqlite, "HY000", 5, {}, true},
    {Driver::kSqlite, "HY000", 6, {}, true},
    // Any other driver: the standard states of a transaction rolled back for a serialization
    // failure and of a read-only transaction's write, and PostgreSQL's deadlock state, which its
    // derivatives share.
    {Driver::kUnknown, "40001", kAnyNative, {}, true},
    {Driver::kUnknown, "40P01", kAnyNative, {}, true},
    {Driver::kUnknown, "25006", kAnyNative, {}, true},
};

bool Matches(const Row& row, Driver driver, const DiagRecord& record) {
  return row.driver == driver && record.state.compare(0, row.state.size(), row.state) == 0 &&
         (row.nativeError == kAnyNative || row.nativeError == record.nativeError) &&
         (row.messagePart.empty() || record.message.find(row.messagePart) != std::string::npos);
}

template <std::size_t N>
bool Answer(const Row (&rows)[N], Driver driver, const DiagRecord& record) {
  for (const Row& row : rows) {
    if (Matches(row, driver, record)) {
      return row.answer;
    }
  }
  return false;
}

}  // namespace

bool MeansConnectionLost(Driver driver, const DiagRecord& record) {
  return Answer(kLostRows, driver, record);
}

bool MeansTransient(Driver driver, const DiagRecord& record) {
  return MeansConnectionLost(driver, record) || Answer(kTransientRows, driver, record);
}

}  // namespace Vorna::Base::Database::Odbc
