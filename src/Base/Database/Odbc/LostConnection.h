#ifndef VORNA_BASE_DATABASE_ODBC_LOST_CONNECTION_H
#define VORNA_BASE_DATABASE_ODBC_LOST_CONNECTION_H

#include "Odbc/Diagnostics.h"
#include "Odbc/DriverProfile.h"

namespace Vorna::Base::Database::Odbc {

// Whether `record`, reported by `driver` (or by the driver manager on its connection), says that
// the connection to the server is gone: a killed session, a stopped or restarted server, a cut
// network, a login that timed out. A refused login is not a lost connection.
bool MeansConnectionLost(Driver driver, const DiagRecord& record);
// Whether the failure that `record` reports is worth running the same work again from its
// start: the connection was lost, the transaction lost to another one (a serialization failure,
// a deadlock, a busy database) or the server no longer takes writes (after a failover).
bool MeansTransient(Driver driver, const DiagRecord& record);

}  // namespace Vorna::Base::Database::Odbc

#endif  // VORNA_BASE_DATABASE_ODBC_LOST_CONNECTION_H
