#include <Vorna/Base/System.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace Vorna::Base::System::Threading {

namespace {

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#endif
}

}  // namespace

CriticalSection::CriticalSection(unsigned int spinCount) : spinCount_(spinCount) {}

CriticalSection::~CriticalSection() = default;

void CriticalSection::Lock() {
  // A short spin avoids a trip through the kernel when the holder is about to release;
  // after the spin budget the thread blocks like any mutex waiter.
  for (unsigned int i = 0; i < spinCount_; ++i) {
    if (mutex_.try_lock()) {
      return;
    }
    CpuRelax();
  }
  mutex_.lock();
}

void CriticalSection::Unlock() { mutex_.unlock(); }

}  // namespace Vorna::Base::System::Threading
