#ifndef VORNA_BASE_DATABASE_ODBC_CANCEL_POINT_H
#define VORNA_BASE_DATABASE_ODBC_CANCEL_POINT_H

#include <atomic>

#include "Odbc/Handle.h"

namespace Vorna::Base::Database::Odbc {

// Where another thread can stop the driver call that the owner of a statement is making.
//
// The owner marks each call that may run long with a Running for the length of the call;
// Cancel, from any thread, asks the driver to stop the marked call and does nothing when none
// is marked. A marked call cannot end while a Cancel is using its handles: the owner's Running
// waits for that Cancel before it returns, so the owner can never free or replace a handle
// under a canceller. Marking costs the owner one store and one compare-and-swap per call.
class CancelPoint {
 public:
  CancelPoint() = default;
  CancelPoint(const CancelPoint&) = delete;
  CancelPoint& operator=(const CancelPoint&) = delete;

  // Marks the owner's call on `stmt`, allocated on `dbc`, while it lives.
  class Running {
   public:
    Running(CancelPoint& point, SQLHDBC dbc, SQLHSTMT stmt) : point_(point) {
      point_.Enter(dbc, stmt);
    }
    ~Running() { point_.Leave(); }

    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

   private:
    CancelPoint& point_;
  };

  // Any thread. True when no call is marked, another Cancel of the same call is under way, or
  // the driver took the request; false when the driver refused it or cannot be reached.
  bool Cancel();

 private:
  enum State : int { kIdle, kRunning, kCancelling };

  void Enter(SQLHDBC dbc, SQLHSTMT stmt) {
    dbc_ = dbc;
    stmt_ = stmt;
    state_.store(kRunning, std::memory_order_release);
  }
  // Only the owner ends a call, and only once no Cancel holds it.
  void Leave() {
    int expected = kRunning;
    if (!state_.compare_exchange_strong(expected, kIdle, std::memory_order_acquire)) {
      WaitForCancel();
    }
  }
  void WaitForCancel();

  std::atomic<int> state_{kIdle};
  // Written by the owner before it marks a call, read by a Cancel only while it holds the call
  // (kCancelling), which the owner waits out before it marks the next one.
  SQLHDBC dbc_ = SQL_NULL_HDBC;
  SQLHSTMT stmt_ = SQL_NULL_HSTMT;
};

}  // namespace Vorna::Base::Database::Odbc

#endif  // VORNA_BASE_DATABASE_ODBC_CANCEL_POINT_H
