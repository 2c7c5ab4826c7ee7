/// @file
/// Transactions on a connector. Included by <Vorna/Base/Database.h>.
///
/// Without these calls every statement commits on its own (autocommit). A transaction that is
/// still open when the connector disconnects, connects again or is destroyed is rolled back
/// first; a pool rolls back a connector given back with one open (and destroys it when that
/// fails), so the next borrower never gets it.
#ifndef VORNA_BASE_DATABASE_TRANSACTIONS_H
#define VORNA_BASE_DATABASE_TRANSACTIONS_H

#include <Vorna/Base/Database.h>

namespace Vorna::Base::Database::Connector {

/// Starts a transaction: turns autocommit off until Commit or Rollback.
/// @return false without a connection, inside a transaction, or when the driver refuses.
VORNA_DATABASE_API bool BeginTransaction(_Handle* handle);
/// Commits the transaction and turns autocommit back on.
/// @return false outside a transaction, or when the driver refuses (the transaction stays open
///         then: Rollback ends it). True once committed, even when autocommit could not be
///         turned back on: the connector is then broken (dead to its pool; each later statement
///         call fails with that reason until it connects again).
VORNA_DATABASE_API bool Commit(_Handle* handle);
/// Rolls the transaction back and turns autocommit back on.
/// @return false outside a transaction, or when the driver refuses; true once rolled back, with
///         the connector broken as for Commit when autocommit stayed off.
VORNA_DATABASE_API bool Rollback(_Handle* handle);

}  // namespace Vorna::Base::Database::Connector

#endif  // VORNA_BASE_DATABASE_TRANSACTIONS_H
