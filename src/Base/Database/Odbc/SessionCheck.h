#ifndef VORNA_BASE_DATABASE_ODBC_SESSION_CHECK_H
#define VORNA_BASE_DATABASE_ODBC_SESSION_CHECK_H

#include "Odbc/DriverProfile.h"
#include "Odbc/Handle.h"

namespace Vorna::Base::Database::Odbc {

// How a pool proves an idle session alive on a driver: the cheapest check that really reaches
// the server there.
enum class SessionCheck {
  kNone,            // nothing to reach: an embedded database
  kDeadAttribute,   // SQL_ATTR_CONNECTION_DEAD, which the driver answers with a round trip
  kProbeStatement,  // the driver's dead flag is local: only a statement proves the session
};

SessionCheck SessionCheckOf(Driver driver);

// True when the session of the connected `dbc` of `driver` passes `check`. A probe statement
// runs on a statement handle of its own, so the connection's current statement is left as it
// was. A failed probe fails the check; a refused dead attribute fails it only when the refusal
// says the connection is lost (a driver that cannot answer has not said the session is gone).
bool SessionAnswers(SQLHDBC dbc, Driver driver, SessionCheck check);

// False when `driver` already knows, without a round trip, that the connection of `dbc` is
// gone; true when it does not know or cannot tell. Asks only psqlODBC, whose dead flag is set by
// the failed call that saw the loss and stays set through a rollback that never reached the
// server; on the other drivers the attribute is a round trip, or says nothing.
bool ConnectionStands(SQLHDBC dbc, Driver driver);

}  // namespace Vorna::Base::Database::Odbc

#endif  // VORNA_BASE_DATABASE_ODBC_SESSION_CHECK_H
