#ifndef VORNA_BASE_DATABASE_ODBC_DRIVER_PROFILE_H
#define VORNA_BASE_DATABASE_ODBC_DRIVER_PROFILE_H

#include <string>
#include <string_view>

#include "Odbc/Handle.h"

namespace Vorna::Base::Database::Odbc {

// The drivers whose differences the library knows. Everything that differs between them (how a
// timeout is applied, which diagnostics mean a lost connection, how a session is probed) is
// looked up from this value in one place per concern; call sites never compare driver names.
enum class Driver { kUnknown, kSqlite, kPostgreSql, kMariaDb };

// The driver of a loaded library file name as SQL_DRIVER_NAME reports it ("psqlodbcw.so",
// "libmaodbc.so", "libsqlite3odbc.so", a full path, any case); kUnknown for any other.
Driver DriverFromFileName(std::string_view fileName);

// Asks the driver of a connected `dbc` for its file name (SQLGetInfo SQL_DRIVER_NAME, answered
// locally, no round trip). kUnknown when the driver does not answer or is not one of ours.
Driver LearnDriver(SQLHDBC dbc);

// How a query timeout reaches the server. Most drivers honour (or at least accept) the
// statement attribute; MariaDB's refuses it, and its session variable does the job instead.
enum class QueryTimeoutBy { kStatementAttribute, kSessionVariable };
QueryTimeoutBy QueryTimeoutOf(Driver driver);
// False where the driver accepts a query timeout and nothing bounds the statement (SQLite's);
// true for the drivers that bound it, and for an unknown one, which accepted it.
bool HonoursQueryTimeout(Driver driver);
// The statement that bounds every later execution of the session to `seconds` (0: no bound),
// for a kSessionVariable driver.
std::string SessionQueryTimeoutSql(Driver driver, long long seconds);
// The driver that the data source `dsn` names, looked up in the driver manager's lists of data
// sources and drivers (SQLDataSources, SQLDrivers on `env`; no driver is loaded), for a
// connection that is not open. kUnknown when the data source or its driver is not found.
Driver DriverOfDataSource(SQLHENV env, std::string_view dsn);

// What a failed array execution leaves stored of its own rows (earlier executions are not
// affected: each is a statement of its own).
enum class FailedArrayKeeps {
  kNothing,            // the array is undone whole
  kReportedSuccesses,  // the rows whose status says SUCCESS stay; their changes are not counted
  // The rows before the failing one stay, and the session's count of changed rows
  // (BatchProfile::changesSql, asked before the batch and after the failure) says what they
  // changed.
  kRowsBeforeCounted,
  kUnknown,
};

// How a batch of parameter rows is best executed on a driver.
struct BatchProfile {
  // Rows per array execution; 1 executes row by row.
  int arrayRows = 1;
  FailedArrayKeeps keepsWithAutocommit = FailedArrayKeeps::kUnknown;
  FailedArrayKeeps keepsInTransaction = FailedArrayKeeps::kUnknown;
  // A query whose one value is the number of rows the session has changed so far, for
  // kRowsBeforeCounted; null for the other drivers.
  const char* changesSql = nullptr;
  // Whether the driver takes a binary parameter's length from its indicator when it is bound
  // rather than when it executes. SQLite's does (measured: every element of an array gets the
  // first one's length, and a binding reused row by row keeps the first row's), so its batches
  // with a binary column run row by row, bound again for every row.
  bool binaryLengthAtBind = false;
};

BatchProfile BatchProfileOf(Driver driver);

// How another thread stops a call the owner of a connection is making, chosen so that nothing
// the owner uses is freed or changed under it.
enum class CancelBy {
  // The driver cannot be stopped safely: SQLite's and Connector/ODBC's SQLCancel free the
  // statement's result under a running fetch or read, and an unknown driver may do the same.
  kNothing,
  // The driver's own SQLCancel, which only asks the server (psqlODBC: a cancel request on a
  // connection of its own).
  kDriverEntry,
  // KillQuerySql(id) sent on a side connection that the canceller opens itself; the session's
  // id is asked once per connection by SessionIdSql.
  kKillQuery,
};
// The cancel of the driver loaded from `fileName` (as DriverFromFileName takes it). The
// project's scripted test driver (libVornaTestDriver*), unknown in every other respect, has a
// safe SQLCancel of its own.
CancelBy CancelOfDriverFile(std::string_view fileName);
// For a kKillQuery driver: the query that answers the session's id, and the statement that
// stops what the session with that id is running.
const char* SessionIdSql(Driver driver);
std::string KillQuerySql(Driver driver, long long sessionId);

// The connection-string keys that make the driver hold only part of a result in client memory
// at a time, "" for a driver without them (MariaDB's 3.1 reads every result whole).
std::string StreamResultsKeys(Driver driver);

// How a text cell that the driver cut in a block (longer than its buffer) is read whole, with
// the SQLGetData calls of a read of one row once the driver stands on its row again.
enum class CutCellRecovery : unsigned char {
  kNone,  // no sound way: a cell longer than its buffer is refused, never handed out short
  // SQLSetPos(row, SQL_POSITION, SQL_LOCK_NO_CHANGE) on the block's forward-only cursor
  // (psqlODBC's: measured inside and outside transactions, with UseDeclareFetch and through
  // PgBouncer; the next SQLFetch goes on after the block).
  kSetPos,
  // SQLFetchScroll(SQL_FETCH_ABSOLUTE) of that row alone, then of the whole block again, so
  // that the next SQLFetch goes on after it (SQLite's, whose SQLSetPos answers another row
  // or HY107). Only where the driver holds the whole result: StepAPI=1 refuses any direction
  // but the next one ("wrong fetch direction"), so a result is probed before it is bound.
  kAbsoluteFetch,
};

// How a column described as SQL_TYPE_TIMESTAMP and read as a Timestamp is bound in blocks. The
// struct is taken only where it gives exactly what the read of one row (the column's text,
// parsed) gives for every value the column can hold; the cells where it cannot tell a value apart
// are mended as each block arrives.
enum class TimestampCells : unsigned char {
  kText,  // as SQL_C_CHAR, the text a read of one row parses (SQLite's struct keeps ms only)
  // As the struct; a value the driver cannot convert (a year past 9999) is given as the
  // statement's local date at midnight, so a midnight within a day or two of the client's date
  // is read again as text by the kSetPos recovery (psqlODBC's).
  kStructMidnightReadAgain,
  // As the struct; the zero date ('0000-00-00 00:00:00', whose text no read accepts) arrives
  // as NULL with the struct zero-filled, where a true NULL leaves the buffer as it was
  // (MariaDB's).
  kStructZeroDateAsNull,
};

// What rows fetched in blocks may answer for the driver, so that each read gives what a
// SQLGetData of one row would.
struct FetchProfile {
  // The driver never hands out a text longer than its column declares (MariaDB's), so that a
  // buffer of the declared length holds every text of the column whole. SQLite stores any
  // length whatever the declaration, psqlODBC declares an unsized VARCHAR as 255: theirs are
  // read whole by `recovery` when they do not fit.
  bool textsWithinDeclaredLength = false;
  CutCellRecovery recovery = CutCellRecovery::kNone;
  // A second read of a number in the same row gives the value again (SQLite's); the others
  // answer SQL_NO_DATA, as every driver does for a text.
  bool rereadsNumbers = false;
  // A second read of a NULL number answers NULL again (psqlODBC's), of a NULL text (all three
  // drivers').
  bool rereadsNullNumbers = false;
  bool rereadsNullTexts = false;
  TimestampCells timestamps = TimestampCells::kText;
  // A DATE column read as a Date, in the same terms (kStructMidnightReadAgain is for timestamps
  // only): MariaDB's as the struct, its zero date arriving as a timestamp's does. psqlODBC's
  // struct gives today's date for 'infinity' and today's month and day for a year past 9999,
  // which no check can tell from a stored value: its dates stay text.
  TimestampCells dates = TimestampCells::kText;
};

FetchProfile FetchProfileOf(Driver driver);

// What a driver's reads of single values tell, so that a read does no work the driver has done.
struct ReadProfile {
  // The length the driver tells of a narrow text (SQL_C_CHAR) never passes a NUL inside it, so
  // that a text taken at that length is already cut at its first NUL. sqliteodbc measures the
  // text with strlen (measured: a NUL stored by a parameter of explicit length, a blob cast to
  // text or char(0) ends what it tells and hands out, 300 000 bytes into a value too); PostgreSQL's
  // texts cannot hold a NUL (the server refuses chr(0), E'\000' and such bytes from bytea, and
  // psqlODBC cuts a parameter at its NUL). MariaDB's driver tells and delivers the whole stored
  // value, NULs included: its texts are searched.
  bool narrowLengthEndsAtNul = false;
};

ReadProfile ReadProfileOf(Driver driver);

// Whether the driver's connect changes process-wide state that is not thread-safe, so that two
// of its connects must not run at once: psqlODBC calls setlocale while it connects.
bool ConnectsOneAtATime(Driver driver);

}  // namespace Vorna::Base::Database::Odbc

#endif  // VORNA_BASE_DATABASE_ODBC_DRIVER_PROFILE_H
