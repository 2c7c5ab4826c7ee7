#include "Odbc/LostConnection.h"

#include <string_view>

namespace Vorna::Base::Database::Odbc {

namespace {

constexpr int kAnyNative = -1;

// One row of the table: a record that matches it answers `lost`. The first matching row decides;
// a record that matches none is not a lost connection.
struct LostRow {
  Driver driver;
  std::string_view state;        // a two-character state matches its whole class
  int nativeError;               // kAnyNative: any
  std::string_view messagePart;  // empty: any message
  bool lost;
};

// Measured on each driver by killing the session from a second connection, stopping the server
// and connecting to a listener that never answers. The driver manager answers 08003 for a
// connection that is not open, whatever the driver.
constexpr LostRow kRows[] = {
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

bool Matches(const LostRow& row, Driver driver, const DiagRecord& record) {
  return row.driver == driver && record.state.compare(0, row.state.size(), row.state) == 0 &&
         (row.nativeError == kAnyNative || row.nativeError == record.nativeError) &&
         (row.messagePart.empty() || record.message.find(row.messagePart) != std::string::npos);
}

}  // namespace

bool MeansConnectionLost(Driver driver, const DiagRecord& record) {
  for (const LostRow& row : kRows) {
    if (Matches(row, driver, record)) {
      return row.lost;
    }
  }
  return false;
}

}  // namespace Vorna::Base::Database::Odbc
