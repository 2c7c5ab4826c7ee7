#include "Odbc/SessionCheck.h"

#include "Odbc/Diagnostics.h"
#include "Odbc/LostConnection.h"

namespace Vorna::Base::Database::Odbc {

namespace {

// Answered by every SQL database the library reaches over a network; its result is not read.
constexpr const char* kProbeSql = "SELECT 1";

}  // namespace

SessionCheck SessionCheckOf(Driver driver) {
  switch (driver) {
    case Driver::kSqlite:
      return SessionCheck::kNone;
    case Driver::kPostgreSql:
      // psqlODBC answers SQL_ATTR_CONNECTION_DEAD from a flag that only a failed call sets: an
      // idle connection whose server restarted still says alive.
      return SessionCheck::kProbeStatement;
    case Driver::kMariaDb:  // Connector/ODBC sends COM_PING for SQL_ATTR_CONNECTION_DEAD
    case Driver::kUnknown:  // the attribute is the standard question; no probe suits every SQL
      return SessionCheck::kDeadAttribute;
  }
  return SessionCheck::kDeadAttribute;
}

bool ConnectionStands(SQLHDBC dbc, Driver driver) {
  if (driver != Driver::kPostgreSql) {
    return true;
  }
  SQLUINTEGER dead = SQL_CD_FALSE;
  return !Succeeded(SQLGetConnectAttr(dbc, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr)) ||
         dead == SQL_CD_FALSE;
}

bool SessionAnswers(SQLHDBC dbc, Driver driver, SessionCheck check) {
  switch (check) {
    case SessionCheck::kNone:
      return true;
    case SessionCheck::kDeadAttribute: {
      SQLUINTEGER dead = SQL_CD_TRUE;
      if (Succeeded(SQLGetConnectAttr(dbc, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr))) {
        return dead == SQL_CD_FALSE;
      }
      DiagRecord record;
      return !(ReadWholeFirstRecord(SQL_HANDLE_DBC, dbc, record) &&
               MeansConnectionLost(driver, record));
    }
    case SessionCheck::kProbeStatement: {
      StmtHandle probe;
      if (!probe.Allocate(dbc)) {
        return false;
      }
      auto* sql = reinterpret_cast<SQLCHAR*>(const_cast<char*>(kProbeSql));
      return Succeeded(SQLExecDirect(probe.get(), sql, SQL_NTS));
    }
  }
  return false;
}

}  // namespace Vorna::Base::Database::Odbc
