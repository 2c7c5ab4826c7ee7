#ifndef VORNA_TESTS_RELIABILITY_PROCESSES_H
#define VORNA_TESTS_RELIABILITY_PROCESSES_H

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace vorna_test {

// A forked copy of the test process that stands for one more application server: its own
// library state, pools and sockets. It talks to the test over two pipes and ends with _exit,
// so nothing of the test framework runs in it.
class ChildProcess {
 public:
  // `body(fromParent, toParent)` runs in the child; its result is the child's exit status.
  // Fork only while the test runs no other thread.
  explicit ChildProcess(const std::function<int(int fromParent, int toParent)>& body);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  // Writes to the child's pipe; false when the child has gone.
  bool Send(const void* data, std::size_t size);
  // Reads exactly `size` bytes the child wrote before `deadline`.
  bool Receive(void* data, std::size_t size, std::chrono::steady_clock::time_point deadline);
  // Everything the child writes until it closes its pipe, or until `deadline`.
  bool ReceiveAll(std::string& data, std::chrono::steady_clock::time_point deadline);
  // The child's exit status once it has ended by `deadline`; -1 when it had to be killed or
  // did not exit normally.
  int Wait(std::chrono::steady_clock::time_point deadline);

 private:
  pid_t pid_ = -1;
  int toChild_ = -1;
  int fromChild_ = -1;
};

// Writes all of `data` to `fd`; false on any error.
bool WriteAll(int fd, const void* data, std::size_t size);
// Reads exactly `size` bytes from `fd`; false on end of file or error.
bool ReadAll(int fd, void* data, std::size_t size);

}  // namespace vorna_test

#endif  // VORNA_TESTS_RELIABILITY_PROCESSES_H
