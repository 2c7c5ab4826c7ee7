#include "Odbc/Connection.h"

#include "Odbc/Attribute.h"

namespace Vorna::Base::Database::Odbc {

namespace {

SQLCHAR* CharsOrNull(const std::string& text) { return text.empty() ? nullptr : Chars(text); }

// A connection-string value as it stands, or braced when it holds a character that would end
// or open one. Braces are added only then: psqlODBC 13 keeps them as part of a value.
std::string KeyValue(const char* key, const std::string& value) {
  std::string pair = key;
  pair += '=';
  if (value.find_first_of(";{}") == std::string::npos) {
    return pair + value;
  }
  pair += '{';
  for (const char c : value) {
    pair += c;
    if (c == '}') {
      pair += '}';
    }
  }
  return pair + '}';
}

// The data source, the credentials, the login timeout and `driverKeys` as SQLDriverConnect
// takes them. CONN_TIMEOUT is MariaDB's key (its driver ignores SQL_ATTR_LOGIN_TIMEOUT); the
// other drivers skip keys they do not know.
std::string ConnectionString(const std::string& dsn, const std::string& user,
                             const std::string& password, long long seconds,
                             const std::string& driverKeys) {
  std::string text = KeyValue("DSN", dsn);
  if (!user.empty()) {
    text += ';' + KeyValue("UID", user);
  }
  if (!password.empty()) {
    text += ';' + KeyValue("PWD", password);
  }
  if (seconds != 0) {
    text += ";CONN_TIMEOUT=" + std::to_string(seconds);
  }
  if (!driverKeys.empty()) {
    text += ';' + driverKeys;
  }
  return text;
}

}  // namespace

Connection::Connection() {
  env_.Allocate(SQL_NULL_HANDLE);
  SQLSetEnvAttr(env_.get(), SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  dbc_.Allocate(env_.get());
}

Connection::~Connection() { Disconnect(); }

bool Connection::Connect(const std::string& dsn, const std::string& user,
                         const std::string& password, const ConnectSettings& settings) {
  Disconnect();
  dbc_.Allocate(env_.get());
  driverKnown_ = false;
  driver_ = Driver::kUnknown;
  sessionQueryTimeout_ = 0;
  // The driver is looked up in the driver manager's lists (nothing is loaded) only when its
  // keys are wanted.
  const std::string driverKeys =
      settings.streamResults ? StreamResultsKeys(DriverOfDataSource(env_.get(), dsn)) : "";
  const long long seconds = settings.loginTimeoutSeconds;
  SQLRETURN rc = SQL_ERROR;
  if (seconds == 0 && driverKeys.empty()) {
    rc = SQLConnect(dbc_.get(), Chars(dsn), SQL_NTS, CharsOrNull(user), SQL_NTS,
                    CharsOrNull(password), SQL_NTS);
  } else {
    if (seconds != 0) {
      SQLSetConnectAttr(dbc_.get(), SQL_ATTR_LOGIN_TIMEOUT,
                        IntegerAttribute(static_cast<SQLULEN>(seconds)), 0);
    }
    const std::string text = ConnectionString(dsn, user, password, seconds, driverKeys);
    rc = SQLDriverConnect(dbc_.get(), nullptr, Chars(text), SQL_NTS, nullptr, 0, nullptr,
                          SQL_DRIVER_NOPROMPT);
  }
  connected_ = Succeeded(rc);
  return connected_;
}

Driver Connection::GetDriver() const {
  if (!driverKnown_ && connected_) {
    driver_ = LearnDriver(dbc_.get());
    driverKnown_ = true;
  }
  return driver_;
}

void Connection::SetSessionQueryTimeout(long long seconds) {
  if (!connected_ || seconds == sessionQueryTimeout_) {
    return;
  }
  // On a handle of its own, so that the connector's current statement and its diagnostics
  // stay as they were.
  StmtHandle stmt;
  const std::string sql = SessionQueryTimeoutSql(GetDriver(), seconds);
  if (stmt.Allocate(dbc_.get()) && Succeeded(SQLExecDirect(stmt.get(), Chars(sql), SQL_NTS))) {
    sessionQueryTimeout_ = seconds;
  }
}

void Connection::Disconnect() {
  // A refused disconnect leaves the session open: the next Disconnect, Connect or the
  // destructor asks again, and the handle is freed only once the driver lets the session go.
  // An open transaction is rolled back first: SQLite's driver refuses to disconnect while one
  // is open.
  if (!connected_) {
    return;
  }
  if (inTransaction_) {
    SQLEndTran(SQL_HANDLE_DBC, dbc_.get(), SQL_ROLLBACK);
  }
  if (Succeeded(SQLDisconnect(dbc_.get()))) {
    connected_ = false;
    inTransaction_ = false;
  }
}

bool Connection::BeginTransaction() {
  if (!connected_ || inTransaction_) {
    return false;
  }
  inTransaction_ = Succeeded(
      SQLSetConnectAttr(dbc_.get(), SQL_ATTR_AUTOCOMMIT, IntegerAttribute(SQL_AUTOCOMMIT_OFF), 0));
  return inTransaction_;
}

Connection::EndOutcome Connection::EndTransaction(bool commit) {
  if (!inTransaction_ ||
      !Succeeded(SQLEndTran(SQL_HANDLE_DBC, dbc_.get(), commit ? SQL_COMMIT : SQL_ROLLBACK))) {
    return EndOutcome::kRefused;
  }
  // The transaction is over whatever follows: what it did is stored or undone.
  inTransaction_ = false;
  return Succeeded(SQLSetConnectAttr(dbc_.get(), SQL_ATTR_AUTOCOMMIT,
                                     IntegerAttribute(SQL_AUTOCOMMIT_ON), 0))
             ? EndOutcome::kEnded
             : EndOutcome::kEndedInManualCommit;
}

}  // namespace Vorna::Base::Database::Odbc
