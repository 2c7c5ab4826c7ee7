/// @file
/// Stopping a running statement from another thread. Included by <Vorna/Base/Database.h>.
#ifndef VORNA_BASE_DATABASE_CANCEL_H
#define VORNA_BASE_DATABASE_CANCEL_H

#include <Vorna/Base/Database.h>

namespace Vorna::Base::Database::Connector {

/// Stops the Execute, ExecuteSQL, ExecuteBatch, Fetch or GetData that another thread is making
/// on this connector now. The only function that may be called on a connector while another
/// thread is inside one of its calls. The stopped call returns false (GetDiagnostic tells why:
/// 57014 on PostgreSQL, HY018/1317 on MariaDB) and the connector stays usable; a cancel never
/// passes part of a result off as whole. psqlODBC is stopped by its own SQLCancel, MariaDB by
/// KILL QUERY on a side connection bounded by the login timeout (5 s without one); SQLite and
/// drivers the library does not know cannot be stopped safely from another thread: Cancel then
/// returns false at once and makes no driver call. The owner's call never waits for a canceller;
/// a cancel arriving after its call ended is not sent on to the next call. Do not cancel a
/// connector given back to its pool. Records no last error and leaves the last operation as it is.
/// @return true when the request was sent, nothing was running, or the call ended first; false
///         when the driver cannot be stopped, the side connection failed, or the driver refused.
VORNA_DATABASE_API bool Cancel(_Handle* handle);

}  // namespace Vorna::Base::Database::Connector

#endif  // VORNA_BASE_DATABASE_CANCEL_H
