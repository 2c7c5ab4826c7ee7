#include "Odbc/CancelPoint.h"

#include <chrono>
#include <thread>

#include "Odbc/DriverEntry.h"

namespace Vorna::Base::Database::Odbc {

bool CancelPoint::Cancel() {
  int expected = kRunning;
  // Lost only to the owner ending its call, or to another Cancel of it: nothing left to do.
  if (!state_.compare_exchange_strong(expected, kCancelling, std::memory_order_acquire)) {
    return true;
  }
  const bool asked = CancelInDriver(dbc_, stmt_);
  state_.store(kRunning, std::memory_order_release);
  return asked;
}

void CancelPoint::WaitForCancel() {
  // A Cancel holds the call for one driver call (MariaDB's opens a connection to send KILL
  // QUERY), so the owner, whose call has ended, waits by yielding, then by short naps.
  for (int round = 0;; ++round) {
    int expected = kRunning;
    if (state_.compare_exchange_weak(expected, kIdle, std::memory_order_acquire)) {
      return;
    }
    if (round < 64) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }
}

}  // namespace Vorna::Base::Database::Odbc
