#include <Vorna/Base/System.h>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Vorna::Base::System::Threading {

namespace {

// The three-state futex lock of Drepper's "Futexes Are Tricky". Taking a free lock and
// releasing one that nobody waits for are one atomic instruction each; the system calls are
// left to contention. Measured under contention from 2 to 16 threads, it takes a third to a half
// less time per section than std::mutex, which records its owner and users on every lock
// (bench/PoolBench.cpp, "lock"). Spinning before sleeping measured slower still, as it did on
// std::mutex: the sections it guards are short, and watchers only slow the holder down.
constexpr int kFree = 0;
constexpr int kHeld = 1;
constexpr int kContended = 2;

int* FutexWord(std::atomic<int>& state) { return reinterpret_cast<int*>(&state); }

}  // namespace

static_assert(sizeof(std::atomic<int>) == sizeof(int), "the futex word is the atomic's int");
static_assert(sizeof(CriticalSection) == sizeof(std::mutex) &&
                  alignof(CriticalSection) == alignof(std::mutex),
              "the layout of the first release");

CriticalSection::CriticalSection(unsigned int /*spinCount*/) {}

CriticalSection::~CriticalSection() = default;

void CriticalSection::Lock() {
  int expected = kFree;
  if (state_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire,
                                     std::memory_order_relaxed)) {
    return;
  }
  // Marked contended from here on, so that the release wakes a sleeper. A thread that takes the
  // lock this way leaves it marked, which costs at most one wake-up that finds nobody.
  while (state_.exchange(kContended, std::memory_order_acquire) != kFree) {
    syscall(SYS_futex, FutexWord(state_), FUTEX_WAIT_PRIVATE, kContended, nullptr, nullptr, 0);
  }
}

void CriticalSection::Unlock() {
  if (state_.exchange(kFree, std::memory_order_release) == kContended) {
    syscall(SYS_futex, FutexWord(state_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }
}

}  // namespace Vorna::Base::System::Threading
