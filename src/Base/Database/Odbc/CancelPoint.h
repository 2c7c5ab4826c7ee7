#ifndef VORNA_BASE_DATABASE_ODBC_CANCEL_POINT_H
#define VORNA_BASE_DATABASE_ODBC_CANCEL_POINT_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "Odbc/DriverProfile.h"
#include "Odbc/Handle.h"

namespace Vorna::Base::Database::Odbc {

// How a connection's calls are stopped from another thread, learned by the owner when it
// connects (Learn) and handed to the connector's CancelPoint.
struct CancelTarget {
  bool connected = false;  // without a connection nothing runs, and Cancel has nothing to do
  CancelBy method = CancelBy::kNothing;
  Driver driver = Driver::kUnknown;
  // For kKillQuery: where the side connection goes, and the session to stop there.
  std::string dsn;
  std::string user;
  std::string password;
  long long loginTimeoutSeconds = 0;
  long long sessionId = 0;

  // Of the connected `dbc` to `dsn`: asks the driver manager which driver it loaded (no driver
  // call) and, for a kKillQuery driver, the session's id (one round trip, on a handle of its
  // own). `loginTimeoutSeconds` bounds the side connection; 0 gives it kSideLoginSeconds.
  static CancelTarget Learn(SQLHDBC dbc, const std::string& dsn, const std::string& user,
                            const std::string& password, long long loginTimeoutSeconds);
  static constexpr long long kSideLoginSeconds = 5;
};

// Where another thread can stop the driver call that the owner of a statement is making.
//
// The owner marks each call that may run long with a Running for the length of the call;
// Cancel, from any thread, stops the marked call in the target's way and does nothing when
// none is marked. Each marked call has a number of its own: a Cancel meant for one call is
// never sent once that call has ended, so it cannot stop the next one.
//
// The owner never waits for a canceller at the end of its call. A canceller keeps what it uses
// alive through its own reference to the point's shared part, so the connector may even be
// destroyed under a canceller that is still connecting to send KILL QUERY. Only a kDriverEntry
// cancel uses the owner's handles (inside the driver's SQLCancel): the owner's next marked call
// and its freeing of the statement (Reset, before a disconnect) wait until it is out.
class CancelPoint {
 public:
  CancelPoint() : shared_(std::make_shared<Shared>()) {}
  CancelPoint(const CancelPoint&) = delete;
  CancelPoint& operator=(const CancelPoint&) = delete;

  // Marks the owner's call on the handles last set, while it lives.
  class Running {
   public:
    explicit Running(CancelPoint& point) : point_(point) { point_.Enter(); }
    ~Running() { point_.Leave(); }

    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

   private:
    CancelPoint& point_;
  };

  // The owner, between calls: how the current connection's calls are stopped from now on.
  void SetTarget(CancelTarget target);
  // The owner, between calls, whenever its statement handle changes: the handles its marked
  // calls use from now on (`stmt` allocated on `dbc`). Set once per handle rather than at
  // every mark, since a row's calls each make one.
  void SetHandles(SQLHDBC dbc, SQLHSTMT stmt) {
    Shared& shared = *shared_;
    // A driver's SQLCancel still inside the driver may be using the handles of the last call.
    shared.WaitUntilNoneInDriver();
    shared.dbc = dbc;
    shared.stmt = stmt;
  }
  // The owner, before it frees the handles a marked call used.
  void WaitForDriverCancel() const { shared_->WaitUntilNoneInDriver(); }

  // Any thread. True when no call is marked, the call ended before the request could be sent,
  // or the request was sent; false when the driver cannot be stopped safely (CancelBy::kNothing),
  // the side connection failed, or the driver or server refused.
  bool Cancel();

 private:
  struct Shared {
    void WaitUntilNoneInDriver() const {
      if (inDriver.load() != 0) {
        WaitOutDriverCancels();
      }
    }
    void WaitOutDriverCancels() const;

    // The number of the marked call, 0 when none is. Written only by the owner.
    std::atomic<std::uint64_t> running{0};
    // kDriverEntry cancellers inside the driver with the owner's handles.
    std::atomic<int> inDriver{0};
    // Written by the owner between calls (released by the store of `running` of the next
    // call), read by a kDriverEntry canceller only while it is counted in `inDriver`, which the
    // owner waits out before it writes them or marks the next call.
    SQLHDBC dbc = SQL_NULL_HDBC;
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    // The target; the owner replaces it between calls, a canceller copies it. `refuses`
    // answers a Cancel on a driver that cannot be stopped without taking the lock.
    std::atomic<bool> refuses{false};
    std::mutex targetLock;
    CancelTarget target;
  };

  // Inline: every execution, fetch and read of a row marks its driver call.
  void Enter() {
    Shared& shared = *shared_;
    // A driver's SQLCancel still inside the driver for the previous call would otherwise reach
    // this one.
    shared.WaitUntilNoneInDriver();
    shared.running.store(++calls_);
  }
  void Leave() { shared_->running.store(0); }
  static bool CancelInDriver(Shared& shared);
  static bool KillQuery(Shared& shared, std::uint64_t call, const CancelTarget& target);

  std::shared_ptr<Shared> shared_;
  std::uint64_t calls_ = 0;  // the owner's count of marked calls
};

}  // namespace Vorna::Base::Database::Odbc

#endif  // VORNA_BASE_DATABASE_ODBC_CANCEL_POINT_H
