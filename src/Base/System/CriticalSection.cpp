#include <Vorna/Base/System.h>

namespace Vorna::Base::System::Threading {

// The spin count is accepted as a hint and not used: spinning on try_lock before blocking was
// measured 4 to 7 times slower than blocking at once under contention from 2 to 16 threads, and
// no faster uncontended (the lock benchmarks in bench/PoolBench.cpp), since the mutex already takes
// the fast path in user space when the lock is free.
CriticalSection::CriticalSection(unsigned int /*spinCount*/) {}

CriticalSection::~CriticalSection() = default;

void CriticalSection::Lock() { mutex_.lock(); }

void CriticalSection::Unlock() { mutex_.unlock(); }

}  // namespace Vorna::Base::System::Threading
