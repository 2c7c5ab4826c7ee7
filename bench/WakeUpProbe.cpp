/*
 * Keeps the worst delay between a ring and the moment the sleeper runs with the mutex held again.
 * Start and Stop control the two loops through running_; Wake sets rung_ and rungAt_, Sleep turns
 * them into longest_, and TakeLongestMicros reads and clears that. One mutex guards all five of
 * these fields.
 */
#include "WakeUpProbe.h"

#include <algorithm>

namespace vorna_bench {

void WakeUpProbe::Start() {
  Stop();
  {
    const std::lock_guard<std::mutex> guard(mutex_);
    running_ = true;
    rung_ = false;
    longest_ = {};
  }
  sleeper_ = std::thread([this] { Sleep(); });
  waker_ = std::thread([this] { Wake(); });
}

void WakeUpProbe::Stop() {
  {
    const std::lock_guard<std::mutex> guard(mutex_);
    running_ = false;
  }
  wake_.notify_all();
  // Joined with the mutex released, because both loops must take it to see running_ false and
  // leave.
  if (waker_.joinable()) {
    waker_.join();
  }
  if (sleeper_.joinable()) {
    sleeper_.join();
  }
}

double WakeUpProbe::TakeLongestMicros() {
  const std::lock_guard<std::mutex> guard(mutex_);
  const double longest = std::chrono::duration<double, std::micro>(longest_).count();
  longest_ = {};
  return longest;
}

void WakeUpProbe::Sleep() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (running_) {
    wake_.wait(lock, [this] { return rung_ || !running_; });
    if (rung_) {
      longest_ = std::max(longest_, Clock::now() - rungAt_);
      rung_ = false;
    }
  }
}

void WakeUpProbe::Wake() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (running_) {
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    lock.lock();
    if (!rung_) {  // a wake-up still under way is not stamped again
      rung_ = true;
      rungAt_ = Clock::now();
      wake_.notify_one();
    }
  }
}

}  // namespace vorna_bench
