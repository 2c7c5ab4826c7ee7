/*
 * Runs a function in a forked child and links it to the test through two pipes, one for each
 * direction. After the fork each side closes the two ends it does not use, because an end left
 * open would hide the other side's end of file. Reads from the child poll against a deadline
 * before they touch the pipe, while WriteAll and ReadAll block without one. Wait reaps the child
 * once and then forgets its pid.
 */
#include "reliability/Processes.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

namespace vorna_test {

namespace {

using Clock = std::chrono::steady_clock;

int MillisecondsUntil(Clock::time_point deadline) {
  // The cast truncates toward zero, so 0.9 ms left becomes 0 and poll returns at once. A passed
  // deadline must give 0 too, since poll takes a negative timeout as no limit.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Waits until `fd` has data or end of file; false when the deadline passed first.
bool Readable(int fd, Clock::time_point deadline) {
  pollfd entry{fd, POLLIN, 0};
  for (;;) {
    const int ready = poll(&entry, 1, MillisecondsUntil(deadline));
    if (ready > 0) {
      return true;
    }
    // Zero means the timeout ran out. An interrupted poll goes round again with the time left
    // computed anew, so signals do not stretch the deadline.
    if (ready == 0 || errno != EINTR) {
      return false;
    }
  }
}

}  // namespace

bool WriteAll(int fd, const void* data, std::size_t size) {
  const char* at = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t wrote = write(fd, at, size);
    if (wrote < 0 && errno == EINTR) {
      continue;
    }
    if (wrote <= 0) {
      return false;
    }
    at += wrote;
    size -= static_cast<std::size_t>(wrote);
  }
  return true;
}

bool ReadAll(int fd, void* data, std::size_t size) {
  char* at = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t got = read(fd, at, size);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return false;
    }
    at += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

ChildProcess::ChildProcess(const std::function<int(int, int)>& body) {
  int down[2];
  int up[2];
  if (pipe(down) != 0) {
    return;
  }
  if (pipe(up) != 0) {
    close(down[0]);
    close(down[1]);
    return;
  }
  std::fflush(nullptr);  // or the child would write the test's buffered output again
  pid_ = fork();
  if (pid_ == 0) {
    close(down[1]);
    close(up[0]);
    // A test that has gone must not leave the child writing into a closed pipe forever.
    signal(SIGPIPE, SIG_DFL);
    const int status = body(down[0], up[1]);
    std::fflush(nullptr);
    _exit(status);
  }
  close(down[0]);
  // The parent must drop its own copy of the child's write end, or ReceiveAll would never see end
  // of file.
  close(up[1]);
  if (pid_ < 0) {
    close(down[1]);
    close(up[0]);
    return;
  }
  toChild_ = down[1];
  fromChild_ = up[0];
}

ChildProcess::~ChildProcess() {
  // Closing the pipes before waiting gives a child blocked on reading its end of file, so it can
  // finish by itself within the 10 seconds.
  if (toChild_ >= 0) {
    close(toChild_);
  }
  if (fromChild_ >= 0) {
    close(fromChild_);
  }
  if (pid_ > 0) {
    Wait(Clock::now() + std::chrono::seconds(10));
  }
}

bool ChildProcess::Send(const void* data, std::size_t size) {
  return toChild_ >= 0 && WriteAll(toChild_, data, size);
}

bool ChildProcess::Receive(void* data, std::size_t size, Clock::time_point deadline) {
  char* at = static_cast<char*>(data);
  while (size > 0) {
    if (fromChild_ < 0 || !Readable(fromChild_, deadline)) {
      return false;
    }
    const ssize_t got = read(fromChild_, at, size);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return false;
    }
    at += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

// Appends to what `data` already holds; on false, the bytes that arrived before the failure stay
// in it.
bool ChildProcess::ReceiveAll(std::string& data, Clock::time_point deadline) {
  char chunk[4096];
  for (;;) {
    if (fromChild_ < 0 || !Readable(fromChild_, deadline)) {
      return false;
    }
    const ssize_t got = read(fromChild_, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return false;
    }
    if (got == 0) {
      return true;
    }
    data.append(chunk, static_cast<std::size_t>(got));
  }
}

int ChildProcess::Wait(Clock::time_point deadline) {
  if (pid_ <= 0) {
    return -1;
  }
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      break;
    }
    if (done < 0 && errno != EINTR) {
      pid_ = -1;
      return -1;
    }
    if (Clock::now() > deadline) {
      std::printf("child %d did not end in time; killing it\n", static_cast<int>(pid_));
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      pid_ = -1;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // With the pid cleared, a second Wait, such as the destructor's, returns -1 at once instead of
  // waiting on a number the system may have reused.
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace vorna_test
