/// @file
/// Stopping a running statement from another thread. Included by <Vorna/Base/Database.h>.
#ifndef VORNA_BASE_DATABASE_CANCEL_H
#define VORNA_BASE_DATABASE_CANCEL_H

#include <Vorna/Base/Database.h>

namespace Vorna::Base::Database::Connector {

/// Asks the driver to stop the Execute, ExecuteSQL, ExecuteBatch, Fetch or GetData that
/// another thread is making on this connector now. The only function that may be called on a
/// connector while another thread is inside one of its calls. The stopped call returns false
/// (GetDiagnostic tells why: 57014 on PostgreSQL, HY018 on MariaDB, HY000 on SQLite) and the
/// connector stays usable. A Cancel that arrives as the call ends may instead end the result
/// that call produced, so the next Fetch fails. Records no last error and leaves the
/// connector's last operation as it is.
/// @return true when the driver took the request or nothing was running; false when the driver
///         refused it or the driver manager cannot reach the driver's own SQLCancel.
VORNA_DATABASE_API bool Cancel(_Handle* handle);

}  // namespace Vorna::Base::Database::Connector

#endif  // VORNA_BASE_DATABASE_CANCEL_H
