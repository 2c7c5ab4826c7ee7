#ifndef VORNA_BASE_DATABASE_ODBC_DRIVER_ENTRY_H
#define VORNA_BASE_DATABASE_ODBC_DRIVER_ENTRY_H

#include <string>

#include <string>

#include "Odbc/Handle.h"

namespace Vorna::Base::Database::Odbc {

// The file the driver of the connected `dbc` was loaded from; "" when the driver manager cannot
// tell. Answered by the driver manager (SQL_DRIVER_HLIB) without reaching the driver, so it
// leaves the driver's calls and the connection's diagnostics as they were.
std::string DriverFile(SQLHDBC dbc);

// The file the driver of the connected `dbc` was loaded from; "" when the driver manager cannot
// tell. Answered by the driver manager (SQL_DRIVER_HLIB) without reaching the driver, so it
// leaves the driver's calls and the connection's diagnostics as they were.
std::string DriverFile(SQLHDBC dbc);

// Asks the driver of `dbc` itself, past the driver manager, to cancel the call running on
// `stmt` (a driver manager handle allocated on `dbc`), as ODBC lets an application call a
// driver's own functions through SQL_DRIVER_HSTMT and SQL_DRIVER_HLIB. Both questions are
// answered by the driver manager without reaching the driver.
//
// Needed because unixODBC's SQLCancel clears the statement's diagnostic records and changes its
// state without holding the lock that the owner's running call holds, so the two corrupt each
// other (a double free of a diagnostic record was seen). The drivers' own SQLCancel is written
// to be called while another thread runs the statement.
//
// False when the driver manager cannot name the driver's handle or library, the driver has no
// SQLCancel of its own (one that the driver's library only reaches through a dependency, such
// as the driver manager's, is never called), or it refuses.
bool CancelInDriver(SQLHDBC dbc, SQLHSTMT stmt);

}  // namespace Vorna::Base::Database::Odbc

#endif  // VORNA_BASE_DATABASE_ODBC_DRIVER_ENTRY_H
