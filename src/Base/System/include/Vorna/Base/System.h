/// @file
/// Vorna.Base.System: the lock and the per-thread last error that the Vorna libraries share.
///
/// 1. CriticalSection is a non-recursive mutual-exclusion lock; a thread must not lock one it
///    holds.
/// 2. The last error is per thread: SetLastError on one thread is never seen by another.
///    GetLastError returns 0 on a thread that has recorded nothing yet. Nothing clears it.
#ifndef VORNA_BASE_SYSTEM_H
#define VORNA_BASE_SYSTEM_H

#include <atomic>
#include <mutex>

#if defined(VORNA_SYSTEM_BUILDING)
#define VORNA_SYSTEM_API __attribute__((visibility("default")))
#else
/// Marks the exported declarations: default visibility while the library itself is built.
#define VORNA_SYSTEM_API
#endif

/// The Vorna system library.
namespace Vorna::Base::System {

/// Locks.
namespace Threading {

/// A non-recursive mutual-exclusion lock.
class VORNA_SYSTEM_API CriticalSection {
 public:
  /// @param spinCount for how many pauses a thread that finds the lock held waits for it before
  ///        it sleeps (one such thread at a time watches it meanwhile, any other looks once at
  ///        the end); at most 100 are used, and 0 sleeps at once.
  explicit CriticalSection(unsigned int spinCount);
  /// The lock must not be held.
  ~CriticalSection();

  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;

  /// Blocks until the calling thread holds the lock.
  void Lock();
  /// Releases the lock; only the holding thread may call it.
  void Unlock();

 private:
  // 0: free; 1: held; 2: held, and a thread may be asleep waiting for it.
  alignas(std::mutex) std::atomic<int> state_{0};
  unsigned int spins_;
  // 1 while a thread watches the held lock closely; only one may at a time.
  std::atomic<int> watching_{0};
  // The first release held an std::mutex and the spin count (48 bytes on x86-64 glibc, the
  // count and its padding after the mutex's 40); the padding keeps that size and alignment, so
  // that objects built against either header embed the same lock. Only the library's own code
  // (the constructor included) touches the members above, so their layout may change within it.
  struct FirstRelease {
    std::mutex mutex;
    unsigned int spinCount;
  };
  unsigned char
      reserved_[sizeof(FirstRelease) - 2 * sizeof(std::atomic<int>) - sizeof(unsigned int)]{};
};

}  // namespace Threading

/// The per-thread last error.
namespace Runtime {

/// Makes `code` the calling thread's last error.
VORNA_SYSTEM_API void SetLastError(unsigned int code);
/// @return the calling thread's last error, 0 when none was ever recorded on this thread.
VORNA_SYSTEM_API unsigned int GetLastError();

}  // namespace Runtime

}  // namespace Vorna::Base::System

#endif  // VORNA_BASE_SYSTEM_H
