#ifndef VORNA_BASE_DATABASE_ODBC_DRIVER_ENTRY_H
#define VORNA_BASE_DATABASE_ODBC_DRIVER_ENTRY_H

#include "Odbc/Handle.h"

namespace Vorna::Base::Database::Odbc {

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
// SQLCancel, or it refuses.
bool CancelInDriver(SQLHDBC dbc, SQLHSTMT stmt);

}  // namespace Vorna::Base::Database::Odbc

#endif  // VORNA_BASE_DATABASE_ODBC_DRIVER_ENTRY_H
