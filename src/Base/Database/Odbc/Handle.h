#ifndef VORNA_BASE_DATABASE_ODBC_HANDLE_H
#define VORNA_BASE_DATABASE_ODBC_HANDLE_H

#include <sql.h>
#include <sqlext.h>

#include <string>

namespace Vorna::Base::Database::Odbc {

// True for the two ODBC results that count as success; SQL_NO_DATA and everything else fail.
inline bool Succeeded(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

// The narrow ODBC entry points take non-const SQLCHAR* but do not write through it.
inline SQLCHAR* Chars(const std::string& text) {
  return reinterpret_cast<SQLCHAR*>(const_cast<char*>(text.c_str()));
}

// Owns one ODBC handle of kind `Type` and frees it when replaced or destroyed.
template <SQLSMALLINT Type>
class Handle {
 public:
  Handle() = default;
  ~Handle() { Free(); }

  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  // Frees the current handle, then allocates a new one on `input`. False when the driver
  // manager refuses; the handle is null then.
  bool Allocate(SQLHANDLE input) {
    Free();
    if (!Succeeded(SQLAllocHandle(Type, input, &handle_))) {
      handle_ = SQL_NULL_HANDLE;
      return false;
    }
    return true;
  }

  void Free() {
    if (handle_ != SQL_NULL_HANDLE) {
      SQLFreeHandle(Type, handle_);
      handle_ = SQL_NULL_HANDLE;
    }
  }

  SQLHANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != SQL_NULL_HANDLE; }

 private:
  SQLHANDLE handle_ = SQL_NULL_HANDLE;
};

using EnvHandle = Handle<SQL_HANDLE_ENV>;
using DbcHandle = Handle<SQL_HANDLE_DBC>;
using StmtHandle = Handle<SQL_HANDLE_STMT>;

// Reads diagnostic record 1 of `handle` into `message` and `sqlState`. False when there is no
// record (both outputs keep their contents). Messages longer than 255 characters arrive cut.
bool ReadDiagRecord(SQLSMALLINT handleType, SQLHANDLE handle, std::string& message,
                    std::string& sqlState);
// The message of diagnostic record 1 of `handle`, or "" when there is none.
std::string FirstDiagMessage(SQLSMALLINT handleType, SQLHANDLE handle);

}  // namespace Vorna::Base::Database::Odbc

#endif  // VORNA_BASE_DATABASE_ODBC_HANDLE_H
