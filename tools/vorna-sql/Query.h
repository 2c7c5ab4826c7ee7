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
};

using Row = std::vector<std::string>;

// Runs `statement` on a connected connector and reads every row, each column as text. The
// column count is taken from the first row: columns are read from 1 upward until a read fails.
// Returns false with `error` set when a step is refused; `rows` then holds the rows read so far.
// `rows` may be null when only the work matters.
bool Run(db::Connector::_Handle* connector, const Statement& statement, std::vector<Row>* rows,
         std::string* error);

// Prepares `statement`, sets its parameters and adds them `rows` times to the batch, then
// executes the batch. Returns false with `error` set when a step is refused.
bool RunBatch(db::Connector::_Handle* connector, const Statement& statement, std::size_t rows,
              std::string* error);

// The number of terminal columns `text` (UTF-8) takes.
std::size_t DisplayWidth(const std::string& text);

// Prints `rows` as a table with the columns padded to a common width and a row count, or
// "ok" when there are none: through the exported API a statement without a result and a query
// that found nothing look the same.
void PrintTable(const std::vector<Row>& rows, std::FILE* out);

}  // namespace vorna_sql

#endif  // VORNA_TOOLS_VORNA_SQL_QUERY_H
