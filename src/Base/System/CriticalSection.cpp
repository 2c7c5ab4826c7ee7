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
// ended those, and the pool with real work per loan came to SOCI's time.
//
// Only one thread at a time watches closely. Each look at the lock takes a copy of its cache line
// that the holder's next lock or release must take back, so with many watchers the holder spent
// its time waiting for its own line: hammering a short section from 4-16 threads, a lock that let
// every waiter watch was 1.6-1.8 times std::mutex (which sleeps at once), and the pool's empty
// loans paid the same. A thread that comes while another watches waits out the whole watch
// without a look, looks once and then sleeps: when the lock comes free within a watch (the pool's
// case) it still takes it without a system call, and under a hammering it costs the holder one
// copy of the line. One close watcher measured at or under std::mutex from 2 to 16 threads
// (bench/PoolBench.cpp, "lock"), and the pool's loans with work kept their tail; with two close
// watchers the lock was again slower than std::mutex at 4 and 8 threads, and with the first
// watcher alone (the others asleep at once) a loan's p99.9 wait on 16 connectors went from about
// 3 us to 28-50 us, since a borrower that meets both a holder and a watcher then sleeps.
constexpr unsigned int kMaxSpins = 100;
constexpr unsigned int kMaxPauses = 32;  // between two looks of the close watcher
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

// Watches the held lock for `spins` pauses in all, taking it when a look finds it free. The first
// look comes after `pauses`, and the pauses between looks double up to `maxPauses`: the looks are
// plain loads, which leave the holder's line alone until they miss, and the back-off keeps those
// copies few when the holder is slow.
bool Watch(std::atomic<int>& state, unsigned int spins, unsigned int pauses,
           unsigned int maxPauses) {
  for (unsigned int spin = 0; spin < spins;
       spin += pauses, pauses = std::min(pauses * 2, maxPauses)) {
    for (unsigned int pause = 0; pause < pauses; ++pause) {
      CpuRelax();
    }
    int seen = state.load(std::memory_order_relaxed);
    if (seen == kFree && state.compare_exchange_weak(seen, kHeld, std::memory_order_acquire,
                                                     std::memory_order_relaxed)) {
      return true;  // a sleeper woken meanwhile finds it held and marks it contended again
    }
  }
  return false;
}

// Apart from Lock, so that taking a free lock pays for none of the registers the watch needs.
[[gnu::noinline]] void LockHeld(std::atomic<int>& state, std::atomic<int>& watching,
                                unsigned int spins) {
  if (spins > 0) {
    // The close watch is a slot of its own; `watching` is only a hint, so relaxed will do.
    int nobody = 0;
    bool taken = false;
    if (watching.load(std::memory_order_relaxed) == 0 &&
        watching.compare_exchange_strong(nobody, 1, std::memory_order_relaxed)) {
      taken = Watch(state, spins, 1, kMaxPauses);
      watching.store(0, std::memory_order_relaxed);
    } else {
      taken = Watch(state, spins, spins, spins);  // one look, at the end
    }
    if (taken) {
      return;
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
    LockHeld(state_, watching_, spins_);
  }
}

void CriticalSection::Unlock() {
  if (state_.exchange(kFree, std::memory_order_release) == kContended) {
    syscall(SYS_futex, FutexWord(state_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }
}

}  // namespace Vorna::Base::System::Threading
