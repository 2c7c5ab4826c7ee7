#ifndef VORNA_BASE_DATABASE_ODBC_HANDLE_H
#define VORNA_BASE_DATABASE_ODBC_HANDLE_H

#include <sql.h>
#include <sqlext.h>

#include <string>
#include <vector>

namespace Vorna::Base::Database::Odbc {

// True for the two ODBC results that count as success; SQL_NO_DATA and everything else fail.
inline bool Succeeded(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

// The narrow ODBC entry points take non-const SQLCHAR* but do not write through it.
inline SQLCHAR* Chars(const std::string& text) {
  return reinterpret_cast<SQLCHAR*>(const_cast<char*>(text.c_str()));
}

// Owns one ODBC handle of kind `Type` and frees it when replaced or destroyed.
//
// A handle that SQLFreeHandle refuses is kept, not forgotten, and freed again later: forgetting
// it would leak it, and with a connection handle its server session too. A connection handle is
// refused while it is still connected (its SQLDisconnect was refused as well), so a retry
// disconnects it first.
template <SQLSMALLINT Type>
class Handle {
 public:
  Handle() = default;
  ~Handle() { Free(); }

  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  // Frees the current handle, then allocates a new one on `input`, and then tries again the
  // handles refused earlier. False when the driver manager refuses the allocation; the handle
  // is null then.
  bool Allocate(SQLHANDLE input) {
    Release();
    const bool allocated = Succeeded(SQLAllocHandle(Type, input, &handle_));
    if (!allocated) {
      handle_ = SQL_NULL_HANDLE;
    }
    FreeRefused();
    return allocated;
  }

  // Tries again the handles refused earlier, then frees the current one. The handle is null
  // afterwards either way.
  void Free() {
    FreeRefused();
    Release();
  }

  // Forgets the refused handles without freeing them: ending their parent freed them, and their
  // values may already name other handles.
  void ForgetRefused() { refused_.clear(); }

  SQLHANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != SQL_NULL_HANDLE; }

 private:
  void Release() {
    if (handle_ != SQL_NULL_HANDLE) {
      if (!Succeeded(SQLFreeHandle(Type, handle_))) {
        refused_.push_back(handle_);
      }
      handle_ = SQL_NULL_HANDLE;
    }
  }

  void FreeRefused() {
    if (refused_.empty()) {
      return;
    }
    std::vector<SQLHANDLE> still;
    for (SQLHANDLE refused : refused_) {
      if constexpr (Type == SQL_HANDLE_DBC) {
        SQLDisconnect(refused);
      }
      if (!Succeeded(SQLFreeHandle(Type, refused))) {
        still.push_back(refused);
      }
    }
    refused_.swap(still);
  }

  SQLHANDLE handle_ = SQL_NULL_HANDLE;
  std::vector<SQLHANDLE> refused_;  // refused by SQLFreeHandle, tried again later
};

using EnvHandle = Handle<SQL_HANDLE_ENV>;
using DbcHandle = Handle<SQL_HANDLE_DBC>;
using StmtHandle = Handle<SQL_HANDLE_STMT>;

}  // namespace Vorna::Base::Database::Odbc

#endif  // VORNA_BASE_DATABASE_ODBC_HANDLE_H
