#include "Odbc/CancelPoint.h"

#include <chrono>
#include <thread>

#include "Odbc/DriverEntry.h"

namespace Vorna::Base::Database::Odbc {

bool CancelPoint::Cancel() {
  std::uintptr_t running = state_.load(std::memory_order_relaxed);
  // Lost only to the owner ending its call, or to another Cancel: nothing left to do then.
  if (running == 0 || (running & kCancelling) != 0 ||
      !state_.compare_exchange_strong(running, running | kCancelling,
                                      std::memory_order_acquire)) {
    return true;
  }
  const bool asked = CancelInDriver(dbc_, reinterpret_cast<SQLHSTMT>(running));
  state_.store(running, std::memory_order_release);
  return asked;
}

void CancelPoint::WaitForCancel(std::uintptr_t running) {
  // A Cancel holds the mark for one driver call (MariaDB's opens a connection to send KILL
  // QUERY), so the owner, whose call has ended, waits by yielding, then by short naps.
  for (int round = 0;; ++round) {
    std::uintptr_t expected = running;
    if (state_.compare_exchange_weak(expected, 0, std::memory_order_acquire)) {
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
