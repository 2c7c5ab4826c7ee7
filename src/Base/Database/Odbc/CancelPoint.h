#ifndef VORNA_BASE_DATABASE_ODBC_CANCEL_POINT_H
#define VORNA_BASE_DATABASE_ODBC_CANCEL_POINT_H

#include <atomic>
#include <cstdint>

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
  void Enter(SQLHDBC dbc, SQLHSTMT stmt) {
    dbc_ = dbc;
    state_.store(reinterpret_cast<std::uintptr_t>(stmt), std::memory_order_release);
  }
  // Only the owner clears the handle, and only without the mark of a Cancel on it.
  void Leave() {
    const std::uintptr_t running = state_.load(std::memory_order_relaxed) & ~kCancelling;
    std::uintptr_t expected = running;
    if (!state_.compare_exchange_strong(expected, 0, std::memory_order_acquire)) {
      WaitForCancel(running);
    }
  }
  void WaitForCancel(std::uintptr_t running);

  // Handles are addresses of objects, so their lowest bit is free to mark a Cancel at work.
  static constexpr std::uintptr_t kCancelling = 1;

  // The marked call's statement handle, 0 when none; with kCancelling while a Cancel uses it.
  std::atomic<std::uintptr_t> state_{0};
  // Written by the owner before it marks a call, read by a Cancel only once it holds the mark.
  SQLHDBC dbc_ = SQL_NULL_HDBC;
};

}  // namespace Vorna::Base::Database::Odbc

#endif  // VORNA_BASE_DATABASE_ODBC_CANCEL_POINT_H
