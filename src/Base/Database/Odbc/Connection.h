#ifndef VORNA_BASE_DATABASE_ODBC_CONNECTION_H
#define VORNA_BASE_DATABASE_ODBC_CONNECTION_H

#include <string>

#include "Odbc/DriverProfile.h"
#include "Odbc/Handle.h"

namespace Vorna::Base::Database::Odbc {

// What a connect asks of the driver besides the data source and the credentials.
struct ConnectSettings {
  long long loginTimeoutSeconds = 0;  // 0: no bound
  bool streamResults = false;         // the driver's keys for results in bounded memory
};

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
  // Without settings it connects with SQLConnect alone. A login timeout bounds the login by the
  // connection attribute and by the connection-string key of the drivers that ignore it;
  // streamed results add the keys of the data source's driver (StreamResultsKeys), when it has
  // any. Both connect through SQLDriverConnect.
  bool Connect(const std::string& dsn, const std::string& user, const std::string& password,
               const ConnectSettings& settings = {});
  // Ends the connection if there is one, rolling back an open transaction first; both handles
  // stay allocated. When the driver refuses, the session counts as open and a later call asks
  // again.
  void Disconnect();
  SQLHENV env() const { return env_.get(); }
  // Turns autocommit off. False without a connection, inside a transaction or when the driver
  // refuses.
  bool BeginTransaction();
  enum class EndOutcome {
    kRefused,  // outside a transaction, or SQLEndTran refused: the transaction stays open
    kEnded,
    // Ended, but autocommit stayed off: every later statement would open a transaction of its
    // own. The driver's reason is on the connection handle.
    kEndedInManualCommit,
  };
  // Ends the transaction (SQLEndTran) and turns autocommit back on.
  EndOutcome EndTransaction(bool commit);
  bool InTransaction() const { return inTransaction_; }

  SQLHDBC dbc() const { return dbc_.get(); }
  bool connected() const { return connected_; }

  // The driver of the current connection, asked on first use after each Connect.
  Driver GetDriver() const;
  bool DriverKnown() const { return driverKnown_; }
  // Bounds the session's executions where the driver does it by a session variable; sent only
  // when `seconds` differs from what the session has (0 on a new connection).
  void SetSessionQueryTimeout(long long seconds);

 private:
  EnvHandle env_;  // declared first: the connection handle is freed before it
  DbcHandle dbc_;
  bool connected_ = false;
  bool inTransaction_ = false;  // autocommit is off
  // Of the current connection; forgotten at every Connect.
  // Asked on first use, also by readers that hold the connection as const (a statement's reads).
  mutable Driver driver_ = Driver::kUnknown;
  mutable bool driverKnown_ = false;
  long long sessionQueryTimeout_ = 0;
};

}  // namespace Vorna::Base::Database::Odbc

#endif  // VORNA_BASE_DATABASE_ODBC_CONNECTION_H
