#include "Odbc/DriverProfile.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace Vorna::Base::Database::Odbc {

namespace {

// The file name without its folder, in lower case.
std::string BaseName(std::string_view fileName) {
  const auto slash = fileName.find_last_of('/');
  std::string base(slash == std::string_view::npos ? fileName : fileName.substr(slash + 1));
  std::transform(base.begin(), base.end(), base.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return base;
}

}  // namespace

Driver DriverFromFileName(std::string_view fileName) {
  const std::string base = BaseName(fileName);
  const auto startsWith = [&base](std::string_view prefix) {
    return base.compare(0, prefix.size(), prefix) == 0;
  };
  // SQLite's driver reports "sqlite3odbc.so" for itself, without the "lib" of its file name.
  if (startsWith("libsqlite3odbc") || startsWith("libsqliteodbc") || startsWith("sqlite3odbc") ||
      startsWith("sqliteodbc")) {
    return Driver::kSqlite;
  }
  if (startsWith("psqlodbc")) {
    return Driver::kPostgreSql;
  }
  if (startsWith("libmaodbc") || startsWith("libmyodbc")) {
    return Driver::kMariaDb;
  }
  return Driver::kUnknown;
}

BatchProfile BatchProfileOf(Driver driver) {
  switch (driver) {
    case Driver::kSqlite:
      // The driver compiles the statement again for every row, arrays or not, so an array
      // saves only the calls per row. A failing array keeps the rows before the bad one but
      // tells neither their changes (SQLRowCount fails, the status array stays unwritten) nor
      // reliably how many; SQLite's total_changes() counts them exactly.
      return {1000, FailedArrayKeeps::kRowsBeforeCounted, FailedArrayKeeps::kRowsBeforeCounted,
              "SELECT total_changes()", true};
    case Driver::kPostgreSql:
      // psqlODBC sends an array as batches of 100 statements (its BatchSize). With autocommit
      // on, the batches before a failing one stay; in a transaction its savepoint undoes the
      // whole execution, whatever the status array claims. Arrays of one batch cost no more
      // round trips and fail whole.
      return {100, FailedArrayKeeps::kReportedSuccesses, FailedArrayKeeps::kNothing};
    case Driver::kMariaDb:
      // Bulk execution: one round trip per array, all or nothing.
      return {1000, FailedArrayKeeps::kNothing, FailedArrayKeeps::kNothing};
    case Driver::kUnknown:
      break;
  }
  return {1000, FailedArrayKeeps::kUnknown, FailedArrayKeeps::kUnknown};
}

Driver LearnDriver(SQLHDBC dbc) {
  SQLCHAR name[256] = {};
  SQLSMALLINT length = 0;
  if (!Succeeded(SQLGetInfo(dbc, SQL_DRIVER_NAME, name, sizeof name, &length))) {
    return Driver::kUnknown;
  }
  return DriverFromFileName(reinterpret_cast<const char*>(name));
}

QueryTimeoutBy QueryTimeoutOf(Driver driver) {
  // MariaDB's SQL_ATTR_QUERY_TIMEOUT answers 01S02 and bounds nothing. The per-statement form
  // "SET STATEMENT max_statement_time=... FOR ..." is no way out either: through the driver it
  // leaves the connection out of sync and dead.
  return driver == Driver::kMariaDb ? QueryTimeoutBy::kSessionVariable
                                    : QueryTimeoutBy::kStatementAttribute;
}

bool HonoursQueryTimeout(Driver driver) {
  // The SQLite driver stores SQL_ATTR_QUERY_TIMEOUT and answers success, but only its busy
  // timeout (the data source's Timeout) ever ends a statement, and only a lock wait.
  return driver != Driver::kSqlite;
}

std::string SessionQueryTimeoutSql(Driver /*driver*/, long long seconds) {
  return "SET SESSION max_statement_time = " + std::to_string(seconds);
}

namespace {

// The value of `key` in a driver's attribute list ("Key=value\0Key=value\0\0"); "" when absent.
std::string_view AttributeValue(const SQLCHAR* list, std::size_t length, std::string_view key) {
  const std::string_view all(reinterpret_cast<const char*>(list), length);
  std::size_t start = 0;
  while (start < all.size()) {
    const std::size_t end = std::min(all.find('\0', start), all.size());
    const std::string_view pair = all.substr(start, end - start);
    if (pair.size() > key.size() && pair.compare(0, key.size(), key) == 0 &&
        pair[key.size()] == '=') {
      return pair.substr(key.size() + 1);
    }
    start = end + 1;
  }
  return {};
}

}  // namespace

Driver DriverOfDataSource(SQLHENV env, std::string_view dsn) {
  // The driver manager describes a data source by the driver it names: a section of the driver
  // list, or the driver's file itself.
  SQLCHAR name[SQL_MAX_DSN_LENGTH + 1] = {};
  SQLCHAR description[512] = {};
  SQLSMALLINT nameLength = 0;
  SQLSMALLINT descriptionLength = 0;
  std::string driverName;
  for (SQLUSMALLINT direction = SQL_FETCH_FIRST;
       Succeeded(SQLDataSources(env, direction, name, sizeof name, &nameLength, description,
                                sizeof description, &descriptionLength));
       direction = SQL_FETCH_NEXT) {
    if (dsn == reinterpret_cast<const char*>(name)) {
      driverName = reinterpret_cast<const char*>(description);
      break;
    }
  }
  if (driverName.empty()) {
    return Driver::kUnknown;
  }
  if (driverName.find('/') != std::string::npos) {
    return DriverFromFileName(driverName);
  }
  SQLCHAR attributes[2048] = {};
  SQLSMALLINT attributesLength = 0;
  for (SQLUSMALLINT direction = SQL_FETCH_FIRST;
       Succeeded(SQLDrivers(env, direction, description, sizeof description, &descriptionLength,
                            attributes, sizeof attributes, &attributesLength));
       direction = SQL_FETCH_NEXT) {
    if (driverName == reinterpret_cast<const char*>(description)) {
      const auto length =
          std::min<std::size_t>(static_cast<std::size_t>(attributesLength), sizeof attributes);
      return DriverFromFileName(AttributeValue(attributes, length, "Driver"));
    }
  }
  return Driver::kUnknown;
}

CancelBy CancelOfDriverFile(std::string_view fileName) {
  switch (DriverFromFileName(fileName)) {
    case Driver::kPostgreSql:
      return CancelBy::kDriverEntry;
    case Driver::kMariaDb:
      return CancelBy::kKillQuery;
    case Driver::kSqlite:
      return CancelBy::kNothing;
    case Driver::kUnknown:
      break;
  }
  return BaseName(fileName).compare(0, 18, "libvornatestdriver") == 0 ? CancelBy::kDriverEntry
                                                                      : CancelBy::kNothing;
}

const char* SessionIdSql(Driver /*driver*/) { return "SELECT CONNECTION_ID()"; }

std::string KillQuerySql(Driver /*driver*/, long long sessionId) {
  return "KILL QUERY " + std::to_string(sessionId);
}

std::string StreamResultsKeys(Driver driver) {
  switch (driver) {
    case Driver::kPostgreSql:
      // A cursor (DECLARE ... CURSOR WITH HOLD outside a transaction) of which 1000 rows at a
      // time are in client memory.
      return "UseDeclareFetch=1;Fetch=1000";
    case Driver::kSqlite:
      // sqlite3_step row by row instead of the whole result at the execution.
      return "StepAPI=1";
    case Driver::kMariaDb:
    case Driver::kUnknown:
      break;
  }
  return "";
}

FetchProfile FetchProfileOf(Driver driver) {
  FetchProfile profile;
  profile.textsWithinDeclaredLength = driver == Driver::kMariaDb;
  profile.recovery = driver == Driver::kPostgreSql ? CutCellRecovery::kSetPos
                     : driver == Driver::kSqlite   ? CutCellRecovery::kAbsoluteFetch
                                                   : CutCellRecovery::kNone;
  profile.rereadsNumbers = driver == Driver::kSqlite;
  profile.rereadsNullNumbers = driver == Driver::kPostgreSql;
  profile.rereadsNullTexts = driver != Driver::kUnknown;
  profile.timestamps = driver == Driver::kPostgreSql ? TimestampCells::kStructMidnightReadAgain
                       : driver == Driver::kMariaDb  ? TimestampCells::kStructZeroDateAsNull
                                                     : TimestampCells::kText;
  profile.dates =
      driver == Driver::kMariaDb ? TimestampCells::kStructZeroDateAsNull : TimestampCells::kText;
  return profile;
}

ReadProfile ReadProfileOf(Driver driver) {
  ReadProfile profile;
  profile.narrowLengthEndsAtNul = driver == Driver::kSqlite || driver == Driver::kPostgreSql;
  return profile;
}

bool ConnectsOneAtATime(Driver driver) { return driver == Driver::kPostgreSql; }

}  // namespace Vorna::Base::Database::Odbc
