// The largest single heap allocation made through operator new while a watch is open, by any
// thread, and what operator new holds: the scripted tests replace the global operator new to
// see what a read allocates and what a batch keeps.
#ifndef VORNA_TESTS_SCRIPTED_LARGEST_ALLOCATION_H
#define VORNA_TESTS_SCRIPTED_LARGEST_ALLOCATION_H

#include <cstddef>

namespace Vorna::Test {

class LargestAllocation {
 public:
  LargestAllocation();
  ~LargestAllocation();
  LargestAllocation(const LargestAllocation&) = delete;
  LargestAllocation& operator=(const LargestAllocation&) = delete;

  // The largest size requested since the watch was opened, in bytes.
  std::size_t Bytes() const;
};

// The bytes held now through operator new, by every thread (as the allocator rounds them).
std::size_t HeldThroughNew();

}  // namespace Vorna::Test

#endif  // VORNA_TESTS_SCRIPTED_LARGEST_ALLOCATION_H
