/// @file
/// The pool: Pool owns a connector pool and lends its connectors as Leases. Part of
/// <Vorna/Base/Database.hpp>.
#ifndef VORNA_BASE_DATABASE_SQL_POOL_HPP
#define VORNA_BASE_DATABASE_SQL_POOL_HPP

#include <Vorna/Base/Database.h>
#include <Vorna/Base/Database/Sql/Error.hpp>
#include <Vorna/Base/Database/Sql/Session.hpp>

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace Vorna::Base::Database::Sql {

/// The pool's counters of GetStatistic (see <Vorna/Base/Database/PoolUpkeep.h>).
namespace Statistic = ::Vorna::Base::Database::Statistic;

/// Owns a connector pool: created by the constructor, destroyed on scope exit. Every Lease
/// taken from it must have been returned by then.
class Pool {
 public:
  /// A pool of connectors to `dsn` that connects `capacity` connectors at once (fewer when a
  /// connect fails: see Size) and grows to `maximum`. Its connectors' failures are thrown, not
  /// printed: kPrintFailures is 0 on the pool from before its first connect. Its connectors
  /// fetch kLayerFetchRows rows at a time (see Session.hpp).
  Pool(const std::string& dsn, const std::string& user, const std::string& password, int capacity,
       int maximum, const std::string& name = "")
      : pool_(ConnectorPool::CreateHandle(name, dsn, user, password, capacity, maximum,
                                          {{Option::kPrintFailures, 0}})) {
    long long rows = 0;
    if (ConnectorPool::GetOption(pool_, Option::kFetchRows, rows) && rows == 1) {
      ConnectorPool::SetOption(pool_, Option::kFetchRows, kLayerFetchRows);
    }
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  /// Takes over `other`'s pool; `other` is left without one.
  Pool(Pool&& other) noexcept : pool_(std::exchange(other.pool_, nullptr)) {}
  /// Destroys the pool held so far and takes over `other`'s.
  Pool& operator=(Pool&& other) noexcept {
    if (this != &other) {
      ConnectorPool::DestroyHandle(std::exchange(pool_, std::exchange(other.pool_, nullptr)));
    }
    return *this;
  }
  ~Pool() { ConnectorPool::DestroyHandle(pool_); }

  /// The flat pool handle, for calls this layer does not wrap; null when moved from.
  ConnectorPool::_Handle* Handle() const noexcept { return pool_; }

  /// Lends a connector, or an empty Lease when the pool has none to lend at once.
  Lease TryGet() { return {pool_, ConnectorPool::Get(pool_)}; }
  /// Lends a connector. Throws Error when the pool has none to lend.
  Lease Get() {
    Lease lease = TryGet();
    if (!lease) {
      throw Error("Get", "", 0, "the pool has no connector to lend", false);
    }
    return lease;
  }

  /// Lends a connector, waiting up to `wait` for one to come back or for room to connect a new
  /// one (a running borrower may go ahead of a waiter until its turn, a twentieth of
  /// Option::kFairAfterMicroseconds; from then on it is served in order). `wait` is
  /// std::chrono::milliseconds: seconds and minutes convert to it implicitly, finer units need
  /// duration_cast; it is clamped to 0 .. INT_MAX ms. Throws Error when none came in time or the
  /// connect it needed failed.
  Lease Get(std::chrono::milliseconds wait) {
    Lease lease = TryGet(wait);
    if (!lease) {
      throw Error(
          "GetWait", "", 0,
          "the pool had no connector to lend within " + std::to_string(wait.count()) + " ms",
          false);
    }
    return lease;
  }
  /// As Get(wait), but an empty Lease when none came in time.
  Lease TryGet(std::chrono::milliseconds wait) {
    const auto bounded = std::clamp<std::chrono::milliseconds::rep>(
        wait.count(), 0, std::numeric_limits<int>::max());
    return {pool_, ConnectorPool::GetWait(pool_, static_cast<int>(bounded))};
  }

  /// One round of upkeep (validation, lifetime, idle timeout, refill) for the caller's own
  /// timer; see ConnectorPool::Maintain.
  void Maintain() { ConnectorPool::Maintain(pool_); }
  /// The count of `statistic` since the pool was created.
  unsigned long long GetStatistic(Statistic::Type statistic) const {
    return ConnectorPool::GetStatistic(pool_, statistic);
  }

  /// Connectors held, idle and lent.
  unsigned int Size() const { return ConnectorPool::GetPoolSize(pool_); }
  /// Idle connectors, disconnected ones not yet dropped included.
  unsigned int IdleSize() const { return ConnectorPool::GetIdleSize(pool_); }
  /// Connectors lent out now.
  unsigned int UsingSize() const { return ConnectorPool::GetUsingSize(pool_); }
  /// The capacity given at creation.
  unsigned int CapacitySize() const { return ConnectorPool::GetCapacitySize(pool_); }
  /// Lent connectors that have been disconnected.
  unsigned int DeadSize() const { return ConnectorPool::GetDeadSize(pool_); }
  /// The maximum minus the connectors lent out: Gets that can still be served if every
  /// connect they need succeeds.
  unsigned int AvailableSize() const { return ConnectorPool::GetAvailableSize(pool_); }
  /// The most connectors lent out at once since creation.
  unsigned int MaxUsedSize() const { return ConnectorPool::GetMaxUsedSize(pool_); }

  /// Sets an option of the pool, for its connectors from now on, idle and lent ones included.
  /// Throws Error for a value or an option a pool does not take.
  void SetOption(Option::Type option, long long value) {
    if (!ConnectorPool::SetOption(pool_, option, value)) {
      throw Error("SetOption", "", 0, "a value or option a pool does not take", false);
    }
  }
  /// The pool's value of `option`. Throws Error for an option a pool does not take.
  long long GetOption(Option::Type option) const {
    long long value = 0;
    if (!ConnectorPool::GetOption(pool_, option, value)) {
      throw Error("GetOption", "", 0, "an option a pool does not take", false);
    }
    return value;
  }

 private:
  ConnectorPool::_Handle* pool_;
};

}  // namespace Vorna::Base::Database::Sql

#endif  // VORNA_BASE_DATABASE_SQL_POOL_HPP
