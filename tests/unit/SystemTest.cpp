// The per-thread last error, the critical section and the lock guard built on it.
#include <Vorna/Base/System.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Impl/ScopedLock.h"

namespace {

namespace runtime = Vorna::Base::System::Runtime;
using Vorna::Base::Database::Impl::ScopedLock;
using Vorna::Base::System::Threading::CriticalSection;

constexpr unsigned int kSpinCount = 4000;

TEST(LastErrorTest, IsPerThreadAndStartsAtZero) {
  runtime::SetLastError(0xAAAA0001U);
  std::promise<void> firstSet;
  std::promise<void> secondSet;
  unsigned int firstBefore = 1, firstAfter = 0, secondBefore = 1, secondAfter = 0;
  // Both threads record before either reads back, so a shared slot would show the other's code.
  std::thread first([&] {
    firstBefore = runtime::GetLastError();
    runtime::SetLastError(0xBBBB0002U);
    firstSet.set_value();
    secondSet.get_future().wait();
    firstAfter = runtime::GetLastError();
  });
  std::thread second([&] {
    secondBefore = runtime::GetLastError();
    firstSet.get_future().wait();
    runtime::SetLastError(0xCCCC0003U);
    secondSet.set_value();
    secondAfter = runtime::GetLastError();
  });
  first.join();
  second.join();
  EXPECT_EQ(firstBefore, 0U);
  EXPECT_EQ(secondBefore, 0U);
  EXPECT_EQ(firstAfter, 0xBBBB0002U);
  EXPECT_EQ(secondAfter, 0xCCCC0003U);
  EXPECT_EQ(runtime::GetLastError(), 0xAAAA0001U);
}

TEST(LastErrorTest, KeepsTheLatestCode) {
  for (unsigned int code : {1U, 0xFFFFFFFFU, 0x03000005U, 0U}) {
    runtime::SetLastError(code);
    EXPECT_EQ(runtime::GetLastError(), code);
    EXPECT_EQ(runtime::GetLastError(), code) << "reading changed it";
  }
}

// Several threads increment a plain counter under the lock, each checking on entry that nobody
// else is inside. Any overlap shows as a lost increment or a second thread inside.
TEST(CriticalSectionTest, ExcludesUnderContention) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 20000;
  for (unsigned int spinCount : {0U, 1U, kSpinCount}) {
    SCOPED_TRACE(spinCount);
    CriticalSection section(spinCount);
    long counter = 0;
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
          section.Lock();
          if (inside.fetch_add(1) != 0) {
            overlaps.fetch_add(1);
          }
          ++counter;
          inside.fetch_sub(1);
          section.Unlock();
        }
      });
    }
    for (auto& thread : threads) {
      thread.join();
    }
    EXPECT_EQ(counter, static_cast<long>(kThreads) * kRounds);
    EXPECT_EQ(overlaps.load(), 0);
  }
}

// True when another thread takes `section` within a generous wait. When it cannot, the waiting
// thread is still blocked in Lock, so the caller must release the section it holds;
// `releaseHeld` does that before the thread is joined.
bool OtherThreadCanLock(CriticalSection& section, const std::function<void()>& releaseHeld) {
  std::atomic<bool> locked{false};
  std::thread other([&] {
    section.Lock();
    locked = true;
    section.Unlock();
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!locked && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const bool result = locked;
  if (!result) {
    releaseHeld();
  }
  other.join();
  return result;
}

TEST(CriticalSectionTest, BlocksAnotherThreadUntilUnlocked) {
  CriticalSection section(kSpinCount);
  section.Lock();
  std::atomic<bool> entered{false};
  std::thread other([&] {
    section.Lock();
    entered = true;
    section.Unlock();
  });
  // Long enough for the other thread to spend its whole spin budget and block.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(entered) << "a second thread entered a held section";
  section.Unlock();
  other.join();
  EXPECT_TRUE(entered);
}

// Catches the C string the guard throws; anything else is a failure.
std::string ThrownText(const std::function<void()>& call) {
  try {
    call();
  } catch (const char* text) {
    return text;
  } catch (...) {
    ADD_FAILURE() << "threw something other than a C string";
    return "";
  }
  ADD_FAILURE() << "did not throw";
  return "";
}

// Runs `body` on a thread of its own and fails, instead of hanging, when it does not finish in
// time: a guard that locked a section it already holds would deadlock. The stuck thread is left
// behind, so `body` must own what it uses.
void RunWithDeadline(std::function<void()> body) {
  auto finished = std::make_shared<std::promise<void>>();
  std::future<void> done = finished->get_future();
  std::thread runner([body = std::move(body), finished] {
    body();
    finished->set_value();
  });
  if (done.wait_for(std::chrono::seconds(10)) == std::future_status::ready) {
    runner.join();
  } else {
    ADD_FAILURE() << "deadlocked: the guard locked a section it already held";
    runner.detach();
  }
}

TEST(ScopedLockTest, LockWhileLockedThrowsItsMessage) {
  auto section = std::make_shared<CriticalSection>(kSpinCount);
  RunWithDeadline([section] {
    {
      ScopedLock guard(section.get());
      EXPECT_EQ(ThrownText([&] { guard.Lock(); }), "[ScopedLock::Lock()] locked_ must be false.");
      // Still held once: another thread waits until the guard lets go.
      std::atomic<bool> entered{false};
      std::thread other([&] {
        section->Lock();
        entered = true;
        section->Unlock();
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_FALSE(entered);
      guard.Unlock();
      other.join();
      EXPECT_TRUE(entered);
    }
    EXPECT_TRUE(OtherThreadCanLock(*section, [] {}));
  });
}

TEST(ScopedLockTest, UnlockWhileUnlockedThrowsItsMessage) {
  auto section = std::make_shared<CriticalSection>(kSpinCount);
  RunWithDeadline([section] {
    ScopedLock guard(section.get());
    guard.Unlock();
    EXPECT_EQ(ThrownText([&] { guard.Unlock(); }), "[ScopedLock::Unlock()] locked_ must be true.");
    EXPECT_TRUE(OtherThreadCanLock(*section, [] {}));
    guard.Lock();
    EXPECT_EQ(ThrownText([&] { guard.Lock(); }), "[ScopedLock::Lock()] locked_ must be false.");
  });
}

TEST(ScopedLockTest, DestructorReleasesAHeldSection) {
  struct Case {
    const char* name;
    std::function<void(CriticalSection&)> leaveLocked;
  };
  const Case cases[] = {
      {"scope ends", [](CriticalSection& s) { ScopedLock guard(&s); }},
      {"exception ends the scope",
       [](CriticalSection& s) {
         try {
           ScopedLock guard(&s);
           throw std::runtime_error("early exit");
         } catch (const std::runtime_error&) {
         }
       }},
      {"unlocked and locked again",
       [](CriticalSection& s) {
         ScopedLock guard(&s);
         guard.Unlock();
         guard.Lock();
       }},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    CriticalSection section(kSpinCount);
    test.leaveLocked(section);
    // If the guard kept the section, this thread still holds it and releases it for the join.
    EXPECT_TRUE(OtherThreadCanLock(section, [&] { section.Unlock(); }));
  }
}

// After an explicit Unlock the destructor must not unlock again: that second unlock would
// release the section while another thread holds it.
TEST(ScopedLockTest, DestructorAfterUnlockLeavesTheSectionAlone) {
  CriticalSection section(kSpinCount);
  std::optional<ScopedLock> guard;
  guard.emplace(&section);
  guard->Unlock();

  std::promise<void> held;
  std::promise<void> release;
  std::thread holder([&] {
    section.Lock();
    held.set_value();
    release.get_future().wait();
    section.Unlock();
  });
  held.get_future().wait();
  guard.reset();

  std::atomic<bool> intruded{false};
  std::thread intruder([&] {
    section.Lock();
    intruded = true;
    section.Unlock();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(intruded) << "the destructor unlocked a section held by another thread";
  release.set_value();
  holder.join();
  intruder.join();
  EXPECT_TRUE(intruded);
}

}  // namespace
