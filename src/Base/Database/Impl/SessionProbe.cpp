#include "Impl/SessionProbe.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "Impl/Connector.h"

namespace Vorna::Base::Database::Impl {

namespace {

// The threads that run the checks, kept for the next one: starting a thread per check measured
// 1.6 to 3.9 ms on a loaded machine, against 30 to 40 us for the check itself. A check waits for
// no other: when every thread is busy (one held by a silent server, say) another is started. A
// thread idle for a minute ends. Each thread holds the set it serves, so that the set outlives
// the process's static objects for as long as a thread still waits on it.
class Checkers : public std::enable_shared_from_this<Checkers> {
 public:
  static Checkers& Get() {
    static const std::shared_ptr<Checkers> checkers = std::make_shared<Checkers>();
    return *checkers;
  }

  // Runs `check` on a thread of this set; false when no thread could be started.
  bool Run(std::function<void()> check) {
    std::unique_lock<std::mutex> lock(mutex_);
    queue_.push_back(std::move(check));
    if (queue_.size() <= idle_) {
      lock.unlock();
      wake_.notify_one();
      return true;
    }
    try {
      std::thread([self = shared_from_this()] { self->Serve(); }).detach();
    } catch (const std::system_error&) {
      queue_.pop_back();
      return false;
    }
    return true;
  }

 private:
  void Serve() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      ++idle_;
      const bool work =
          wake_.wait_for(lock, std::chrono::minutes(1), [this] { return !queue_.empty(); });
      --idle_;
      if (!work) {
        return;
      }
      std::function<void()> check = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      check();
      lock.lock();
    }
  }

  std::mutex mutex_;  // guards the two below
  std::deque<std::function<void()>> queue_;
  std::size_t idle_ = 0;  // threads waiting for a check
  std::condition_variable wake_;
};

}  // namespace

struct SessionProbe::Shared {
  std::mutex mutex;  // guards the three below
  std::condition_variable answered;
  bool done = false;
  bool alive = false;
  std::unique_ptr<Connector> abandoned;  // destroyed by the check's thread when it ends
};

SessionProbe::SessionProbe(Connector& connector) : shared_(std::make_shared<Shared>()) {
  const auto check = [shared = shared_, &connector] {
    const bool alive = connector.CheckSession();
    std::unique_ptr<Connector> abandoned;
    {
      const std::lock_guard<std::mutex> lock(shared->mutex);
      shared->done = true;
      shared->alive = alive;
      abandoned = std::move(shared->abandoned);
    }
    shared->answered.notify_all();
  };
  if (!connector.CheckNeedsServer()) {
    check();
    return;
  }
  if (!Checkers::Get().Run(check)) {
    check();  // no thread to be had: unbounded, as a check on the caller's thread always was
  }
}

SessionProbe::~SessionProbe() = default;

SessionProbe::Answer SessionProbe::Wait(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(shared_->mutex);
  if (!shared_->answered.wait_until(lock, deadline, [this] { return shared_->done; })) {
    return Answer::kNoAnswer;
  }
  return shared_->alive ? Answer::kAlive : Answer::kDead;
}

std::unique_ptr<Connector> SessionProbe::Abandon(std::unique_ptr<Connector> connector) {
  const std::lock_guard<std::mutex> lock(shared_->mutex);
  if (shared_->done) {
    return connector;
  }
  shared_->abandoned = std::move(connector);
  return nullptr;
}

std::chrono::milliseconds ProbeBound(long long queryTimeoutSeconds) {
  return std::chrono::seconds(queryTimeoutSeconds > 0 ? queryTimeoutSeconds : 5);
}

}  // namespace Vorna::Base::Database::Impl
