#ifndef VORNA_BASE_DATABASE_IMPL_POINTER_MAP_H
#define VORNA_BASE_DATABASE_IMPL_POINTER_MAP_H

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace Vorna::Base::Database::Impl {

// A map from object addresses to values, for the pool's lookup of a connector given back under
// its lock. std::unordered_map takes a 64-bit division per lookup (its bucket count is prime)
// and a node per entry; this one keeps the entries in one array of a power-of-two size, found
// by a multiplicative hash and linear probing, so a lookup is a multiply and usually one cache
// line. It allocates only when it grows.
template <typename Key, typename Value>
class PointerMap {
 public:
  // The value of `key`, or null when it has none (a null key never has one). Valid until the
  // next Insert or Erase.
  Value* Find(const Key* key) {
    // A null key would match the first empty slot, whose null marks it empty.
    if (size_ == 0 || key == nullptr) {
      return nullptr;
    }
    for (std::size_t at = Home(key);; at = Next(at)) {
      Slot& slot = slots_[at];
      if (slot.key == key) {
        return &slot.value;
      }
      if (slot.key == nullptr) {
        return nullptr;
      }
    }
  }

  // Gives `key` (not null) the value `value`, replacing the one it had.
  void Insert(const Key* key, Value value) {
    if (Value* known = Find(key)) {
      *known = std::move(value);
      return;
    }
    if ((size_ + 1) * 2 > slots_.size()) {
      Grow();
    }
    Place(key, std::move(value));
    ++size_;
  }

  void Erase(const Key* key) {
    if (size_ == 0 || key == nullptr) {
      return;
    }
    std::size_t hole = Home(key);
    while (slots_[hole].key != key) {
      if (slots_[hole].key == nullptr) {
        return;
      }
      hole = Next(hole);
    }
    // Backward-shift deletion: every entry after the hole in its run moves into it when the
    // hole lies between the entry's home and the entry, so no probe sequence is cut short.
    for (std::size_t at = Next(hole); slots_[at].key != nullptr; at = Next(at)) {
      const std::size_t home = Home(slots_[at].key);
      const bool movable = hole <= at ? (home <= hole || home > at) : (home <= hole && home > at);
      if (movable) {
        slots_[hole] = std::move(slots_[at]);
        hole = at;
      }
    }
    slots_[hole] = Slot{};
    --size_;
  }

  void Clear() {
    slots_.clear();
    size_ = 0;
  }

  std::size_t Size() const { return size_; }

 private:
  struct Slot {
    const Key* key = nullptr;
    Value value{};
  };

  std::size_t Home(const Key* key) const {
    // Fibonacci hashing: the high bits of the product mix every bit of the address.
    const auto bits = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(key));
    return static_cast<std::size_t>((bits * 0x9E3779B97F4A7C15ULL) >> shift_);
  }
  std::size_t Next(std::size_t at) const { return (at + 1) & (slots_.size() - 1); }

  void Place(const Key* key, Value value) {
    std::size_t at = Home(key);
    while (slots_[at].key != nullptr) {
      at = Next(at);
    }
    slots_[at].key = key;
    slots_[at].value = std::move(value);
  }

  void Grow() {
    std::vector<Slot> old(slots_.empty() ? kFirstSize : slots_.size() * 2);
    old.swap(slots_);
    shift_ = 64;
    for (std::size_t size = slots_.size(); size > 1; size /= 2) {
      --shift_;
    }
    for (Slot& slot : old) {
      if (slot.key != nullptr) {
        Place(slot.key, std::move(slot.value));
      }
    }
  }

  static constexpr std::size_t kFirstSize = 16;
  std::vector<Slot> slots_;
  std::size_t size_ = 0;
  unsigned int shift_ = 64;
};

}  // namespace Vorna::Base::Database::Impl

#endif  // VORNA_BASE_DATABASE_IMPL_POINTER_MAP_H
