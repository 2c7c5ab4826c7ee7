#include "Impl/ConnectorPool.h"

#include <Vorna/Base/Database.h>

#include <algorithm>

#include "Impl/ScopedLock.h"

namespace Vorna::Base::Database::Impl {

ConnectorPool::ConnectorPool(const std::string& /*name*/, const std::string& dsn,
                             const std::string& user, const std::string& password, int capacity,
                             int maximum, int /*reserved*/)
    : dataSource_(dsn),
      user_(user),
      password_(password),
      capacity_(static_cast<unsigned int>(capacity)),
      maxSize_(static_cast<unsigned int>(maximum)) {
  ScopedLock guard(&lock_);
  while (poolSize_ < capacity_ && poolSize_ < maxSize_ && Grow()) {
  }
  guard.Unlock();
}

// NOLINTNEXTLINE(bugprone-exception-escape): its one ScopedLock cannot be misused, so no throw.
ConnectorPool::~ConnectorPool() {
  ScopedLock guard(&lock_);
  while (!idleList_.empty()) {
    idleList_.pop_front();
  }
  while (!usingList_.empty()) {
    usingList_.pop_front();
  }
  poolSize_ = 0;
  guard.Unlock();
}

bool ConnectorPool::Grow() {
  auto connector = std::make_unique<Connector>();
  connector->FollowPool(&options_);
  if (!connector->Connect(dataSource_, user_, password_)) {
    return false;
  }
  idleList_.push_front(std::move(connector));
  ++poolSize_;
  return true;
}

void ConnectorPool::PruneDeadIdle() {
  for (auto it = idleList_.begin(); it != idleList_.end();) {
    if ((*it)->IsAlive()) {
      ++it;
    } else {
      it = idleList_.erase(it);
      --poolSize_;
    }
  }
}

Connector* ConnectorPool::Get() {
  ScopedLock guard(&lock_);
  PruneDeadIdle();
  if (idleList_.empty() && poolSize_ < maxSize_) {
    Grow();
  }
  Connector* lent = nullptr;
  if (!idleList_.empty()) {
    usingList_.splice(usingList_.begin(), idleList_, idleList_.begin());
    lent = usingList_.front().get();
    // What the previous borrower's last call left is not the new borrower's to read.
    lent->ForgetLastOperation();
    const auto used = static_cast<unsigned int>(usingList_.size());
    if (used > maxUsedSize_.load(std::memory_order_relaxed)) {
      maxUsedSize_.store(used, std::memory_order_relaxed);
    }
  }
  guard.Unlock();
  return lent;
}

void ConnectorPool::PutBack(Connector* connector) {
  ScopedLock guard(&lock_);
  const auto found =
      std::find_if(usingList_.begin(), usingList_.end(),
                   [connector](const auto& entry) { return entry.get() == connector; });
  if (found != usingList_.end() && connector->InTransaction()) {
    // The borrower's thread ends the transaction, outside the pool's lock: a rollback is a
    // round trip. Only this borrower can give the connector back, so `found` stays valid.
    guard.Unlock();
    if (!connector->Rollback()) {
      connector->Disconnect();  // no longer alive: destroyed below
    }
    guard.Lock();
  }
  if (found == usingList_.end()) {
    System::Runtime::SetLastError(kNotInPoolError);
  } else if ((*found)->IsAlive()) {
    // What the borrower set on the connector goes with it; the next borrower gets the pool's.
    connector->FollowPool(&options_);
    idleList_.splice(idleList_.begin(), usingList_, found);
  } else {
    usingList_.erase(found);
    --poolSize_;
  }
  guard.Unlock();
}

unsigned int ConnectorPool::GetUsingSize() {
  ScopedLock guard(&lock_);
  const auto size = static_cast<unsigned int>(usingList_.size());
  guard.Unlock();
  return size;
}

unsigned int ConnectorPool::GetIdleSize() {
  ScopedLock guard(&lock_);
  const auto size = static_cast<unsigned int>(idleList_.size());
  guard.Unlock();
  return size;
}

unsigned int ConnectorPool::GetDeadSize() {
  ScopedLock guard(&lock_);
  const auto dead = static_cast<unsigned int>(std::count_if(
      usingList_.begin(), usingList_.end(), [](const auto& entry) { return !entry->IsAlive(); }));
  guard.Unlock();
  return dead;
}

unsigned int ConnectorPool::GetPoolSize() {
  ScopedLock guard(&lock_);
  const unsigned int size = poolSize_;
  guard.Unlock();
  return size;
}

unsigned int ConnectorPool::GetAvailableSize() { return maxSize_ - GetUsingSize(); }

unsigned int ConnectorPool::GetMaxUsedSize() const {
  return maxUsedSize_.load(std::memory_order_relaxed);
}

}  // namespace Vorna::Base::Database::Impl
