#include "Odbc/Connection.h"

namespace Vorna::Base::Database::Odbc {

namespace {

SQLCHAR* Chars(const std::string& text) {
  // The narrow ODBC entry points take non-const SQLCHAR* but do not write through it.
  return reinterpret_cast<SQLCHAR*>(const_cast<char*>(text.c_str()));
}

SQLCHAR* CharsOrNull(const std::string& text) { return text.empty() ? nullptr : Chars(text); }

}  // namespace

bool ReadDiagRecord(SQLSMALLINT handleType, SQLHANDLE handle, std::string& message,
                    std::string& sqlState) {
  SQLCHAR state[256] = {};
  SQLCHAR text[256] = {};
  SQLINTEGER nativeError = 0;
  SQLSMALLINT textLength = 0;
  const SQLRETURN rc =
      SQLGetDiagRec(handleType, handle, 1, state, &nativeError, text, sizeof text, &textLength);
  if (!Succeeded(rc)) {
    return false;
  }
  message.assign(reinterpret_cast<const char*>(text));
  sqlState.assign(reinterpret_cast<const char*>(state));
  return true;
}

Connection::Connection() {
  env_.Allocate(SQL_NULL_HANDLE);
  SQLSetEnvAttr(env_.get(), SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  dbc_.Allocate(env_.get());
}

Connection::~Connection() { Disconnect(); }

bool Connection::Connect(const std::string& dsn, const std::string& user,
                         const std::string& password) {
  Disconnect();
  dbc_.Allocate(env_.get());
  const SQLRETURN rc = SQLConnect(dbc_.get(), Chars(dsn), SQL_NTS, CharsOrNull(user), SQL_NTS,
                                  CharsOrNull(password), SQL_NTS);
  connected_ = Succeeded(rc);
  return connected_;
}

void Connection::Disconnect() {
  if (connected_) {
    SQLDisconnect(dbc_.get());
  }
  connected_ = false;
}

std::string FirstDiagMessage(SQLSMALLINT handleType, SQLHANDLE handle) {
  std::string message;
  std::string sqlState;
  ReadDiagRecord(handleType, handle, message, sqlState);
  return message;
}

std::string Connection::GetErrorMessage() const {
  return FirstDiagMessage(SQL_HANDLE_DBC, dbc_.get());
}

}  // namespace Vorna::Base::Database::Odbc
