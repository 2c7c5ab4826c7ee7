#ifndef VORNA_BASE_DATABASE_IMPL_SCOPED_LOCK_H
#define VORNA_BASE_DATABASE_IMPL_SCOPED_LOCK_H

#include <Vorna/Base/System.h>

namespace Vorna::Base::Database::Impl {

// Holds a CriticalSection from construction until Unlock() or destruction. Locking functions
// call Unlock() just before they return and leave the release to the destructor only when an
// exception ends them early. Misuse throws a C string, never an std::exception.
class ScopedLock {
 public:
  explicit ScopedLock(System::Threading::CriticalSection* section) : section_(section) { Lock(); }
  ~ScopedLock() {
    if (locked_) {
      locked_ = false;
      section_->Unlock();
    }
  }

  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

  void Lock() {
    if (locked_) {
      throw "[ScopedLock::Lock()] locked_ must be false.";  // NOLINT(hicpp-exception-baseclass)
    }
    section_->Lock();
    locked_ = true;
  }

  void Unlock() {
    if (!locked_) {
      throw "[ScopedLock::Unlock()] locked_ must be true.";  // NOLINT(hicpp-exception-baseclass)
    }
    locked_ = false;
    section_->Unlock();
  }

  bool IsLocked() const { return locked_; }

 private:
  System::Threading::CriticalSection* section_;
  bool locked_ = false;
};

}  // namespace Vorna::Base::Database::Impl

#endif  // VORNA_BASE_DATABASE_IMPL_SCOPED_LOCK_H
