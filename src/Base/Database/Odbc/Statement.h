#ifndef VORNA_BASE_DATABASE_ODBC_STATEMENT_H
#define VORNA_BASE_DATABASE_ODBC_STATEMENT_H

#include <map>
#include <memory>
#include <string>

#include "Odbc/Column.h"
#include "Odbc/Connection.h"
#include "Odbc/Handle.h"
#include "Odbc/ParamBuffer.h"

namespace Vorna::Base::Database::Odbc {

// The one current statement handle of a connector, with the buffers of the parameters bound
// to it. Every Prepare and ExecuteDirect starts from a fresh handle.
class Statement {
 public:
  Statement() = default;
  ~Statement() { Reset(); }

  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Releases every parameter buffer, closes the cursor and frees the handle.
  void Reset();
  // Resets, allocates a handle on `connection` and prepares `sql` on it. The handle stays
  // allocated when only the prepare fails.
  bool Prepare(const Connection& connection, const std::string& sql);
  // Resets, allocates a handle on `connection` and executes `sql` on it without parameters.
  bool ExecuteDirect(const Connection& connection, const std::string& sql);
  // Executes the prepared handle again, closing the cursor a previous execution left open.
  bool Execute();
  bool Fetch();
  // The query timeout every later execution sets on its handle (SQL_ATTR_QUERY_TIMEOUT), when
  // the handle does not have it yet. 0, on a fresh handle, makes no call.
  void SetQueryTimeout(long long seconds) { queryTimeout_ = seconds; }

  // Binds `value` to parameter `number`. False without a handle, or when the statement is known
  // to have no such parameter (nothing is bound then); otherwise the buffer's result.
  template <typename T>
  bool SetParam(int number, const T& value) {
    if (!stmt_ || !HasParam(static_cast<SQLUSMALLINT>(number))) {
      return false;
    }
    return GetParamBuffer(number).Bind(value);
  }

  // Reads column `number` of the current row. False, with `value` untouched, when the result
  // is known to have no such column; otherwise the read's result.
  template <typename T>
  bool GetData(int number, T& value) {
    const auto column = static_cast<SQLUSMALLINT>(number);
    if (stmt_ && !HasColumn(column)) {
      return false;
    }
    return ReadColumn(ColumnRef{stmt_.get(), column}, value);
  }

  // The buffer of parameter `number`, made on first use with the current handle.
  ParamBuffer& GetParamBuffer(int number);

  // The message of the statement handle's first diagnostic record, or "" when there is none.
  std::string GetErrorMessage() const;

 private:
  // What the driver reports of the current statement's shape, asked once when first needed.
  static constexpr int kUnknown = -1;
  static constexpr int kUnavailable = -2;  // the driver cannot tell: no range check

  bool Allocate(const Connection& connection);
  void ApplyQueryTimeout();
  bool HasParam(SQLUSMALLINT number);
  bool HasColumn(SQLUSMALLINT number);
  // Asks the driver for the count once; when it cannot tell, every number passes.
  template <typename CountQuery>
  static bool InRange(SQLUSMALLINT number, int& count, CountQuery query);

  StmtHandle stmt_;
  std::map<int, std::unique_ptr<ParamBuffer>> params_;
  int paramCount_ = kUnknown;   // forgotten at every reset
  int columnCount_ = kUnknown;  // forgotten at every reset and execution
  long long queryTimeout_ = 0;
  long long handleQueryTimeout_ = 0;  // what the current handle has; 0 for a fresh one
};

}  // namespace Vorna::Base::Database::Odbc

#endif  // VORNA_BASE_DATABASE_ODBC_STATEMENT_H
