// Control interface of the scripted test driver (libVornaTestDriver.so).
//
// The driver manager loads the driver; a test reaches the same loaded instance by opening the same
// path with dlopen and resolving these functions with dlsym. Tests never link the driver. All
// functions are thread-safe.
//
// Script: rules say how a numbered call of an ODBC function answers. Calls are counted per
// function name since the last vtd_reset. Without a rule every function behaves like a small,
// well-behaved driver: connects always succeed, SQLNumParams counts the '?' of the prepared text,
// SQLExecute refuses while a parameter marker is unbound (07002) or a cursor is open (24000), and
// executions serve the scripted result set with the piecewise SQLGetData rules of ODBC.
//
// Log: every call as the driver saw it, one line each:
//   SQLConnect dbc=1 server="VornaTest" serverLength=-3 user=null userLength=-3 ... rc=0
// Handles appear as small ids per kind (env, dbc, stmt), counted from 1 since the last reset;
// strings are quoted with C escapes, or null. After each SQLExecute and SQLExecDirect that reached
// the point of execution, one "param" line per bound parameter, in ascending number, shows what the
// driver would send: the bytes at the value pointer (hex) and the indicator at that moment.
#ifndef VORNA_TESTS_TESTDRIVER_VORNA_TEST_DRIVER_H
#define VORNA_TESTS_TESTDRIVER_VORNA_TEST_DRIVER_H

#include <sql.h>

#ifdef __cplusplus
extern "C" {
#endif

// The answer a rule gives when it only delays a call: the driver's usual answer.
#define VTD_USUAL_ANSWER (-32768)

typedef struct VtdRule {
  const char* function;  // the ODBC function name, e.g. "SQLConnect"
  int nth;               // 1 for the first call since the last reset; 0 for every call
  // VTD_USUAL_ANSWER, SQL_SUCCESS or SQL_SUCCESS_WITH_INFO: the call does its work and, when that
  // succeeds, answers `rc`. Any other value: the call does nothing and answers `rc`.
  SQLRETURN rc;
  const char* sqlState;  // when not null: a diagnostic record posted on the call's handle
  const char* message;   // its message text, any length
  int delayMs;           // sleep this long before answering (the driver holds no lock meanwhile)
  // SQLGetData only: write this value to the call's indicator when the call answers (0: leave
  // it) — with a failing `rc` the length a refused read reports, with a successful one a length
  // the driver claims whatever it holds.
  SQLLEN indicator;
  int nativeError;  // the native error of the posted diagnostic record
} VtdRule;

// Forgets the script, the result set, the log and the call counts; handle ids count from 1 again.
void vtd_reset(void);
void vtd_script(const VtdRule* rule);

// Starts a new scripted result set of `columns` columns; every later execution serves it from
// its first row. Values are given as text and converted to the C type that SQLGetData asks for
// (narrow: the bytes as given; wide: the UTF-8 text as UTF-16; numbers: parsed).
void vtd_result_columns(int columns);
void vtd_result_row(void);
// Appends a value to the last row: `bytes` null is SQL NULL; `length` SQL_NTS: zero-terminated.
void vtd_result_value(const char* bytes, SQLLEN length);
// Column `column` answers truncated reads with SQL_NO_TOTAL in place of the remaining length.
void vtd_result_no_total(int column);
// The name SQLDescribeCol reports for column `column` (UTF-8); unnamed columns are "C1", "C2"...
void vtd_result_name(int column, const char* name);
// The SQL type SQLDescribeCol reports for column `column` (SQL_VARCHAR of 255 unless told); a
// SQL_TYPE_TIMESTAMP column also answers SQL_C_TYPE_TIMESTAMP reads, from its text
// "YYYY-MM-DD HH:MM:SS[.fraction]", a SQL_TYPE_DATE column SQL_C_TYPE_DATE reads, from
// "YYYY-MM-DD" (22007 for any other text).
void vtd_result_type(int column, SQLSMALLINT sqlType);
// What SQLRowCount answers from now on, whatever the executions; -1: one row per parameter row.
void vtd_row_count(SQLLEN rows);
// The file name SQLGetInfo(SQL_DRIVER_NAME) reports from now on, so that the library takes the
// driver for another one ("psqlodbcw.so"); "libVornaTestDriver.so" after a reset.
void vtd_driver_name(const char* name);

// How a column's text is cut into pieces, for drivers that do it differently or wrongly.
#define VTD_PIECES_USUAL 0
// A cut piece holds one unit less than fits, as a driver that does not split a character.
#define VTD_PIECES_SHORT 1
// After the first piece every read answers 01004 with the remaining length and delivers nothing.
#define VTD_PIECES_EMPTY 2
// The value never ends: reaching its end starts it again, and every piece answers 01004 with
// the whole value's length.
#define VTD_PIECES_ENDLESS 3
void vtd_result_pieces(int column, int mode);

int vtd_log_count(void);
// Copies log line `index` into `out` (zero-terminated, cut to `size`); returns its full length,
// or -1 when there is no such line.
int vtd_log_line(int index, char* out, int size);
// Calls of `function` that have entered the driver and not answered yet.
int vtd_pending(const char* function);
// Handles of the given type (SQL_HANDLE_ENV, SQL_HANDLE_DBC, SQL_HANDLE_STMT) allocated now.
int vtd_open_handles(SQLSMALLINT type);

#ifdef __cplusplus
}
#endif

#endif  // VORNA_TESTS_TESTDRIVER_VORNA_TEST_DRIVER_H
