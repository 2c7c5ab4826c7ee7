// Ctrl-C while a statement runs: the statement is cancelled, not the process killed.
#ifndef VORNA_TOOLS_VORNA_SQL_INTERRUPT_H
#define VORNA_TOOLS_VORNA_SQL_INTERRUPT_H

#include <Vorna/Base/Database.h>

#include <atomic>
#include <thread>

namespace vorna_sql {

// Blocks SIGINT in the calling thread and in every thread started after it: call it while no
// other thread exists, so that only CancelOnInterrupt's thread takes it.
void BlockInterrupts();

// While it lives, each SIGINT cancels the statement running on `connector`
// (Connector::Cancel): a signal handler may not call the library, so a thread of its own waits
// for the signal. Needs BlockInterrupts first.
class CancelOnInterrupt {
 public:
  explicit CancelOnInterrupt(Vorna::Base::Database::Connector::_Handle* connector);
  ~CancelOnInterrupt();

  CancelOnInterrupt(const CancelOnInterrupt&) = delete;
  CancelOnInterrupt& operator=(const CancelOnInterrupt&) = delete;

  // Whether a SIGINT came.
  bool Interrupted() const { return interrupted_.load(); }

 private:
  std::atomic<bool> done_{false};
  std::atomic<bool> interrupted_{false};
  std::thread waiter_;
};

}  // namespace vorna_sql

#endif  // VORNA_TOOLS_VORNA_SQL_INTERRUPT_H
