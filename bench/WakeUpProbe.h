// What waking a sleeping thread costs while a benchmark runs: the yardstick for "a wake-up" in
// the longest loan wait that GetWait's bound allows. On a virtual machine under load a woken
// thread can wait milliseconds for a processor, so a fixed allowance says little; the probe
// measures the wake-ups of the same moment, under the same load.
#ifndef VORNA_BENCH_WAKE_UP_PROBE_H
#define VORNA_BENCH_WAKE_UP_PROBE_H

#include <condition_variable>
#include <mutex>
#include <thread>

#include "Support.h"

namespace vorna_bench {

// Two threads of its own: one sleeps on a condition variable, the other wakes it every 200 us
// and stamps the moment; the time from the stamp until the sleeper runs is one wake-up. They
// sleep in between, so they take little from the threads measured.
class WakeUpProbe {
 public:
  WakeUpProbe() = default;
  WakeUpProbe(const WakeUpProbe&) = delete;
  WakeUpProbe& operator=(const WakeUpProbe&) = delete;
  ~WakeUpProbe() { Stop(); }

  void Start();
  void Stop();
  // The longest wake-up since Start or the last call, in microseconds; 0 before the first.
  double TakeLongestMicros();

 private:
  void Sleep();
  void Wake();

  std::mutex mutex_;
  std::condition_variable wake_;
  bool running_ = false;
  bool rung_ = false;
  Clock::time_point rungAt_;
  Clock::duration longest_{};
  std::thread sleeper_;
  std::thread waker_;
};

}  // namespace vorna_bench

#endif  // VORNA_BENCH_WAKE_UP_PROBE_H
