/// @file
/// Pool upkeep: a Get that waits, a maintenance step for the caller's timer, and counts of what
/// a pool did. Included by <Vorna/Base/Database.h>.
///
/// Validation, lifetime, idle timeout and leak threshold are pool options (see Options.h), all
/// off by default. Whatever the options, PutBack destroys a connector whose last operation
/// failed because its connection was lost (Connector::IsConnectionLost), as it destroys a
/// disconnected one, so a borrower that did not notice cannot pass a dead session on. A
/// connector that is being connected or validated outside the pool's lock counts as lent in the
/// size queries (GetUsingSize, GetPoolSize, GetAvailableSize) until it is lent or dropped.
#ifndef VORNA_BASE_DATABASE_POOL_UPKEEP_H
#define VORNA_BASE_DATABASE_POOL_UPKEEP_H

#include <Vorna/Base/Database.h>

namespace Vorna::Base::Database {

/// What ConnectorPool::GetStatistic counts. Every count starts at 0 when the pool is created and
/// only grows; nothing resets it.
namespace Statistic {
/// The underlying type is fixed, so any int converts to a Type (GetStatistic answers 0 for one
/// it does not know).
enum Type : int {
  /// Get and GetWait calls, whatever they returned.
  kGets = 1,
  /// Get and GetWait calls that returned null, timed-out waits and failed connects included.
  kEmptyGets,
  /// GetWait calls that queued: someone was already waiting, or nothing could be lent at once.
  kWaits,
  /// Waits that ended at their timeout with nothing lent (also counted in kEmptyGets).
  kWaitTimeouts,
  /// Microseconds from queueing to being served or timing out, summed over every queued
  /// GetWait, and the longest.
  kWaitMicrosecondsTotal,
  kWaitMicrosecondsMax,
  /// Connects the pool made that succeeded (prefill, growth, refill) and that failed.
  kConnects,
  kConnectFailures,
  /// Sessions of idle connectors checked against the server, and those that failed the check.
  kValidations,
  kValidationFailures,
  /// Connectors destroyed because they were dead: disconnected, their connection lost, or
  /// failed validation.
  kDropped,
  /// Connectors destroyed because they outlived kMaxLifetimeSeconds.
  kRetired,
  /// Idle connectors beyond the capacity closed after kIdleTimeoutSeconds.
  kClosedIdle,
  /// Loans that lasted longer than kLeakThresholdMilliseconds, each counted once.
  kLeaksSuspected,
};
}  // namespace Statistic

namespace ConnectorPool {

/// Like Get, but when nothing is idle and the pool is at its maximum, waits until a connector
/// comes back or room appears, for at most `timeoutMilliseconds`. Until a waiter's turn (a
/// twentieth of Option::kFairAfterMicroseconds: 50 us by default), what comes free (a connector
/// given back or refilled, or room left by a dropped one) wakes a waiter to try for it, and a
/// running Get or GetWait may take it first; from its turn on, a waiter that runs is handed it
/// directly, in the order the waiters queued, and no Get or GetWait takes anything ahead of it
/// (one asleep or off its processor may be overtaken while it wakes). A connector handed over is
/// validated on the waiter's thread when the validation window asks; one that fails is replaced by
/// a new connect for the same waiter. Connects without holding the pool's lock. 0 or less behaves
/// exactly as Get.
/// @return null when the wait timed out or the connect it needed failed; no last error is
///         recorded then (only for a null pool).
VORNA_DATABASE_API Connector::_Handle* GetWait(_Handle* pool, int timeoutMilliseconds);

/// One round of upkeep, for the caller's own timer (the library starts no thread): counts
/// loans past the leak threshold, validates idle connectors past the validation window, retires
/// connectors past their lifetime, closes idle ones past the idle timeout beyond the capacity,
/// then connects up to the capacity. Connects and validates without holding the pool's lock.
VORNA_DATABASE_API void Maintain(_Handle* pool);

/// @return the count of `statistic` since the pool was created; 0 for a null pool or a value
///         that is not a Statistic::Type.
VORNA_DATABASE_API unsigned long long GetStatistic(_Handle* pool, Statistic::Type statistic);

}  // namespace ConnectorPool

}  // namespace Vorna::Base::Database

#endif  // VORNA_BASE_DATABASE_POOL_UPKEEP_H
