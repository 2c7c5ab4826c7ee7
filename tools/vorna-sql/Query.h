// Running one statement through the exported Connector functions and printing its rows.
#ifndef VORNA_TOOLS_VORNA_SQL_QUERY_H
#define VORNA_TOOLS_VORNA_SQL_QUERY_H

#include <Vorna/Base/Database.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace vorna_sql {

namespace db = Vorna::Base::Database;

struct ConnectorDeleter {
  void operator()(db::Connector::_Handle* handle) const { db::Connector::DestroyHandle(handle); }
};
using ConnectorPtr = std::unique_ptr<db::Connector::_Handle, ConnectorDeleter>;

struct Statement {
  std::string sql;
  std::vector<std::string> params;  // bound as text, 1 upward
  std::string nullText = "NULL";    // what a NULL reads as
  bool nullBinds = false;           // a parameter equal to nullText is bound as NULL
};

using Row = std::vector<std::string>;  // NULL reads as the statement's nullText

// What one statement gave back: a result's column names and rows, or the rows it changed.
struct Result {
  std::vector<std::string> names;  // empty: the statement has no result
  std::vector<bool> numeric;       // per column: a number, shown right-aligned
  std::vector<Row> rows;
  long long affected = -1;  // rows changed by a statement without a result; -1: not told
};

// Runs `statement` on a connected connector and reads every row, each column shown as text the
// way its type reads best (ISO dates and times with a fraction only where there is one, binary
// as \x and hex, booleans as true/false, exact decimals; GetColumnType tells the type). Returns
// false with `error` set when a step is refused: the driver's "SQLSTATE (native) message" where
// it gave one. `result` then holds the rows read so far; it may be null when only the work
// matters.
bool Run(db::Connector::_Handle* connector, const Statement& statement, Result* result,
         std::string* error);

// Why the last call on `connector` failed, as "SQLSTATE (native) message", or `otherwise` when
// the driver said nothing.
std::string Refusal(db::Connector::_Handle* connector, const std::string& otherwise);

// Writes a warning to `err` for each bound set on the connected `connector` that its driver
// accepts and ignores (SQLite's query timeout): a user who asked for one must not think he has it.
void WarnIgnoredBounds(db::Connector::_Handle* connector, const std::string& dsn, std::FILE* err);

// Prepares `statement`, sets its parameters and adds them `rows` times to the batch, then
// executes the batch. Returns false with `error` set when a step is refused.
bool RunBatch(db::Connector::_Handle* connector, const Statement& statement, std::size_t rows,
              std::string* error);

// The number of terminal columns `text` (UTF-8) takes.
std::size_t DisplayWidth(const std::string& text);

// Prints a result as a table under a header line of its column names, the columns padded to a
// common width, and a row count; a statement without a result prints the rows it changed, or
// "ok" when the driver cannot tell.
void PrintResult(const Result& result, std::FILE* out);

}  // namespace vorna_sql

#endif  // VORNA_TOOLS_VORNA_SQL_QUERY_H
