#ifndef VORNA_BASE_DATABASE_ODBC_CONNECTION_H
#define VORNA_BASE_DATABASE_ODBC_CONNECTION_H

#include <string>

#include "Odbc/Handle.h"

namespace Vorna::Base::Database::Odbc {

// The ODBC environment and connection handles of one connector. Each connector has its own
// environment; nothing is shared between connectors.
class Connection {
 public:
  Connection();
  ~Connection();

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Ends any earlier connection, replaces the connection handle with a fresh one (so no earlier
  // diagnostics carry over) and connects. Empty user or password reach the driver as null.
  bool Connect(const std::string& dsn, const std::string& user, const std::string& password);
  // Ends the connection if there is one; both handles stay allocated.
  void Disconnect();
  // The message of the connection handle's first diagnostic record, or "" when there is none.
  std::string GetErrorMessage() const;

  SQLHDBC dbc() const { return dbc_.get(); }

 private:
  EnvHandle env_;  // declared first: the connection handle is freed before it
  DbcHandle dbc_;
  bool connected_ = false;
};

}  // namespace Vorna::Base::Database::Odbc

#endif  // VORNA_BASE_DATABASE_ODBC_CONNECTION_H
