/// @file
/// Retried work: RunTransaction runs a transaction on a Pool's connector again when it failed
/// transiently (a lost connection, a serialization failure, a deadlock, a failover), as
/// RetryPolicy bounds. Part of <Vorna/Base/Database.hpp>.
#ifndef VORNA_BASE_DATABASE_SQL_RETRY_HPP
#define VORNA_BASE_DATABASE_SQL_RETRY_HPP

#include <Vorna/Base/Database/Sql/Error.hpp>
#include <Vorna/Base/Database/Sql/Pool.hpp>
#include <Vorna/Base/Database/Sql/Session.hpp>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace Vorna::Base::Database::Sql {

/// How RunTransaction retries: `attempts` runs in all (at least one), a sleep between two that
/// starts at `firstDelay` and doubles up to `maxDelay` (each jittered down to half, so that
/// the losers of one conflict do not meet again), and up to `wait` for each lease. To ride out
/// a failover, the sleeps together must outlast it.
struct RetryPolicy {
  /// Runs of the work in all, the first included.
  int attempts = 5;
  /// The sleep before the second run.
  std::chrono::milliseconds firstDelay{10};
  /// The longest sleep between two runs.
  std::chrono::milliseconds maxDelay{1000};
  /// The longest wait for a lease, per run.
  std::chrono::milliseconds wait{30000};
};

/// @cond INTERNAL
namespace Detail {

// The sleep before run `retry` + 1 (retry from 1), before jitter: firstDelay doubled per retry,
// never above maxDelay.
inline std::chrono::milliseconds Backoff(const RetryPolicy& policy, int retry) {
  const std::chrono::milliseconds cap = std::max(policy.maxDelay, std::chrono::milliseconds(0));
  std::chrono::milliseconds delay =
      std::clamp(policy.firstDelay, std::chrono::milliseconds(0), cap);
  for (int i = 1; i < retry && delay < cap; ++i) {
    delay = std::min(delay * 2, cap);
  }
  return delay;
}

// A sleep drawn evenly from [delay / 2, delay].
inline std::chrono::milliseconds Jittered(std::chrono::milliseconds delay) {
  if (delay.count() <= 1) {
    return delay;
  }
  thread_local std::minstd_rand engine{std::random_device{}()};
  std::uniform_int_distribution<std::chrono::milliseconds::rep> draw(delay.count() / 2,
                                                                     delay.count());
  return std::chrono::milliseconds(draw(engine));
}

// Commits; a commit whose connection was lost has an unknown outcome.
inline void CommitOrTell(Transaction& transaction) {
  try {
    transaction.Commit();
  } catch (const Error& error) {
    if (error.IsConnectionLost()) {
      throw CommitUnknown(error.Operation(), error.State(), error.NativeError(), error.Message(),
                          true, false);
    }
    throw;
  }
}

}  // namespace Detail
/// @endcond

/// Leases a connector from `pool` (waiting up to policy.wait), begins a transaction, calls
/// `work(session)` with the lease as its Session&, commits, and returns what `work` returned.
/// When `work` or the commit failed transiently (Error::IsTransient), or the pool could not
/// connect (a failover under way), the transaction is rolled back, the lease given back, and
/// the whole run again on a fresh lease, up to policy.attempts in all, sleeping a jittered,
/// doubling delay from policy.firstDelay up to policy.maxDelay in between. Rolling back before
/// the sleep lets a deadlock victim release its locks.
/// Throws: CommitUnknown when the connection was lost during the commit (never run again); the
/// last transient Error when the attempts are spent; at once any other Error and any exception
/// of `work`'s own (after the rollback); Error when no connector came within policy.wait.
/// `work` may run several times: it should change nothing outside the transaction.
template <typename Work>
auto RunTransaction(Pool& pool, Work&& work, const RetryPolicy& policy = {}) {
  using Result = std::decay_t<std::invoke_result_t<Work&, Session&>>;
  const int attempts = std::max(policy.attempts, 1);
  for (int attempt = 1;; ++attempt) {
    const bool last = attempt == attempts;
    const auto asked = std::chrono::steady_clock::now();
    Lease lease = pool.TryGet(policy.wait);
    if (!lease) {
      // GetWait gives up early only when the connect it needed failed.
      if (last || std::chrono::steady_clock::now() - asked >= policy.wait) {
        throw Error("GetWait", "", 0,
                    "the pool had no connector to lend within " +
                        std::to_string(policy.wait.count()) + " ms",
                    false);
      }
    } else {
      try {
        Transaction transaction = lease.Begin();
        Session& session = lease;
        if constexpr (std::is_void_v<Result>) {
          work(session);
          Detail::CommitOrTell(transaction);
          return;
        } else {
          Result result = work(session);
          Detail::CommitOrTell(transaction);
          return result;
        }
      } catch (const CommitUnknown&) {
        Connector::Disconnect(lease.Handle());  // the pool replaces it
        throw;
      } catch (const Error& error) {
        // The transaction is rolled back already: it ended with the try block. A rollback can
        // succeed inside the driver on a lost connection, so the loss is judged by the error.
        if (error.IsConnectionLost()) {
          Connector::Disconnect(lease.Handle());
        }
        if (last || !error.IsTransient()) {
          throw;
        }
      }
      lease.Return();
    }
    std::this_thread::sleep_for(Detail::Jittered(Detail::Backoff(policy, attempt)));
  }
}

}  // namespace Vorna::Base::Database::Sql

#endif  // VORNA_BASE_DATABASE_SQL_RETRY_HPP
