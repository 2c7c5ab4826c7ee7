#include "Impl/SessionProbe.h"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "Impl/Connector.h"

namespace Vorna::Base::Database::Impl {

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
  try {
    std::thread(check).detach();
  } catch (const std::system_error&) {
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
