// What the scripted pool tests share: a pool owner and a guard against calls that never return.
#ifndef VORNA_TESTS_SCRIPTED_POOL_SUPPORT_H
#define VORNA_TESTS_SCRIPTED_POOL_SUPPORT_H

#include <Vorna/Base/Database.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

#include "ScriptedDriver.h"

namespace Vorna::Test {

struct PoolDeleter {
  void operator()(Base::Database::ConnectorPool::_Handle* pool) const {
    Base::Database::ConnectorPool::DestroyHandle(pool);
  }
};
using PoolPtr = std::unique_ptr<Base::Database::ConnectorPool::_Handle, PoolDeleter>;

inline PoolPtr MakePool(int capacity, int maximum) {
  return PoolPtr(Base::Database::ConnectorPool::CreateHandle("scripted", kScriptedDsn, "", "",
                                                             capacity, maximum, 0));
}

// Waits for `future`; a call that does not return in time has deadlocked, and the process cannot
// go on safely with threads stuck inside the pool.
template <typename T>
T Await(std::future<T>& future, const char* what) {
  if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    std::fprintf(stderr, "%s did not return: deadlock\n", what);
    std::abort();
  }
  return future.get();
}

// Polls until `done` holds or 10 s have passed; whether it held.
template <typename Done>
bool Eventually(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace Vorna::Test

#endif  // VORNA_TESTS_SCRIPTED_POOL_SUPPORT_H
