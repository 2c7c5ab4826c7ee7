#ifndef VORNA_BASE_DATABASE_IMPL_USE_COUNT_H
#define VORNA_BASE_DATABASE_IMPL_USE_COUNT_H

#include <cstdint>

namespace Vorna::Base::Database::Impl {

// The executions of a connector since its last Connect. A pooled connector may live for weeks
// (at 10 000 statements a second it passes 2^31 in under three days), so the count wraps
// around in unsigned arithmetic instead of overflowing, and reads as the int the API returns.
class UseCount {
 public:
  UseCount() = default;
  explicit UseCount(std::uint32_t start) : count_(start) {}

  void Add() { ++count_; }
  void Reset() { count_ = 0; }
  int Get() const { return static_cast<int>(count_); }

 private:
  std::uint32_t count_ = 0;
};

}  // namespace Vorna::Base::Database::Impl

#endif  // VORNA_BASE_DATABASE_IMPL_USE_COUNT_H
