#include <Vorna/Base/System.h>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

namespace Vorna::Base::System::Threading {

namespace {

// The three-state futex lock of Drepper's "Futexes Are Tricky". Taking a free lock and
// releasing one that nobody waits for are one atomic instruction each; the system calls are
// left to contention. std::mutex also records its owner and users on every lock.
//
// A thread that finds the lock held watches it for a short while before it sleeps. The sections
// this library guards last well under a microsecond, while a sleep and its wake-up cost two system
// calls and, on a virtual machine, often tens of microseconds before the woken thread runs; under
// load the pool's lock then fell into convoys where every borrower slept on it (20-40 us per loan
// at 8-16 threads on 4 connectors, 1.4 times SOCI's time with 16). Watching for up to 100 pauses
// ended those, and the pool with real work per loan came to SOCI's time. Hammering an empty
// section from many threads, the one case where a watch only adds traffic, is slower with it
// (bench/PoolBench.cpp, "lock"), which the spin count 0 still gives.
constexpr unsigned int kMaxSpins = 100;
constexpr unsigned int kMaxPauses = 32;  // between two looks at a held lock
constexpr int kFree = 0;
constexpr int kHeld = 1;
constexpr int kContended = 2;

int* FutexWord(std::atomic<int>& state) { return reinterpret_cast<int*>(&state); }

// Tells the processor that this is a wait loop: it saves power and leaves the sibling hardware
// thread the core.
void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

}  // namespace

static_assert(sizeof(std::atomic<int>) == sizeof(int), "the futex word is the atomic's int");
// The first release's lock was an std::mutex followed by an unsigned spin count.
struct FirstReleaseLayout {
  std::mutex mutex;
  unsigned int spinCount;
};
static_assert(sizeof(CriticalSection) == sizeof(FirstReleaseLayout) &&
                  alignof(CriticalSection) == alignof(FirstReleaseLayout),
              "the size and alignment of the first release's lock");
#if defined(__x86_64__) && defined(__GLIBC__)
static_assert(sizeof(CriticalSection) == 48, "the first release's lock was 48 bytes here");
#endif

CriticalSection::CriticalSection(unsigned int spinCount) : spins_(std::min(spinCount, kMaxSpins)) {}

CriticalSection::~CriticalSection() = default;

namespace {

// Apart from Lock, so that taking a free lock pays for none of the registers the watch needs.
[[gnu::noinline]] void LockHeld(std::atomic<int>& state, unsigned int spins) {
  // Watch with plain loads, which leave the holder's cache line alone; try only when it is free.
  // The looks back off, doubling the pauses between them: each look takes a copy of the line
  // that the holder's release must take back, and with many watchers those copies made the
  // lock slower than one that sleeps at once. The watch still lasts `spins` pauses in all.
  unsigned int pauses = 1;
  for (unsigned int spin = 0; spin < spins;
       spin += pauses, pauses = std::min(pauses * 2, kMaxPauses)) {
    for (unsigned int pause = 0; pause < pauses; ++pause) {
      CpuRelax();
    }
    int seen = state.load(std::memory_order_relaxed);
    if (seen == kFree && state.compare_exchange_weak(seen, kHeld, std::memory_order_acquire,
                                                     std::memory_order_relaxed)) {
      return;  // a sleeper woken meanwhile finds it held and marks it contended again
    }
  }
  // Marked contended from here on, so that the release wakes a sleeper. A thread that takes the
  // lock this way leaves it marked, which costs at most one wake-up that finds nobody.
  while (state.exchange(kContended, std::memory_order_acquire) != kFree) {
    syscall(SYS_futex, FutexWord(state), FUTEX_WAIT_PRIVATE, kContended, nullptr, nullptr, 0);
  }
}

}  // namespace

void CriticalSection::Lock() {
  int expected = kFree;
  if (!state_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire,
                                      std::memory_order_relaxed)) {
    LockHeld(state_, spins_);
  }
}

void CriticalSection::Unlock() {
  if (state_.exchange(kFree, std::memory_order_release) == kContended) {
    syscall(SYS_futex, FutexWord(state_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }
}

}  // namespace Vorna::Base::System::Threading
