#include "Interrupt.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace vorna_sql {

namespace {

sigset_t InterruptSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

void BlockInterrupts() {
  const sigset_t set = InterruptSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

CancelOnInterrupt::CancelOnInterrupt(Vorna::Base::Database::Connector::_Handle* connector) {
  waiter_ = std::thread([this, connector] {
    const sigset_t set = InterruptSet();
    // Wakes ten times a second to see whether the statement is over.
    const timespec tick{0, 100000000L};
    while (!done_.load()) {
      if (sigtimedwait(&set, nullptr, &tick) == SIGINT) {
        interrupted_.store(true);
        if (!Vorna::Base::Database::Connector::Cancel(connector)) {
          // A driver that cannot be stopped (SQLite's), or a cancel that could not be sent:
          // Ctrl-C ends the tool then, as it would without this thread.
          std::fputs("vorna-sql: interrupted: the driver cannot stop the statement\n", stderr);
          std::_Exit(130);
        }
      }
    }
  });
}

CancelOnInterrupt::~CancelOnInterrupt() {
  done_.store(true);
  waiter_.join();
}

}  // namespace vorna_sql
