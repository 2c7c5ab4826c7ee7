#ifndef VORNA_BASE_DATABASE_IMPL_OPTIONS_H
#define VORNA_BASE_DATABASE_IMPL_OPTIONS_H

#include <Vorna/Base/Database.h>

#include <array>
#include <atomic>
#include <climits>
#include <cstddef>

namespace Vorna::Base::Database::Impl {

// The kinds of handle an option can be set on; a row's `kinds` is a set of them.
enum OptionKind : unsigned {
  kConnectorOption = 1U,
  kPoolOption = 2U,
  kDefaultOption = 4U,  // SetDefaultOption
};

// One option: where it may be set, what it accepts and what a new handle starts with. Every
// setter, getter and the process default read this table; adding an option is adding a row
// (plus the code that acts on its value).
struct OptionRow {
  Option::Type option;
  const char* name;
  unsigned kinds;
  long long minimum;
  long long maximum;
  bool offAllowed;  // -1 is accepted besides the range: the behaviour is switched off
  long long initial;
};

inline constexpr long long kMaxSeconds = INT_MAX;  // what every driver's timeout field holds

inline constexpr OptionRow kOptionTable[] = {
    {Option::kLoginTimeoutSeconds, "kLoginTimeoutSeconds",
     kConnectorOption | kPoolOption | kDefaultOption, 0, kMaxSeconds, false, 0},
    {Option::kQueryTimeoutSeconds, "kQueryTimeoutSeconds",
     kConnectorOption | kPoolOption | kDefaultOption, 0, kMaxSeconds, false, 0},
    {Option::kFetchRows, "kFetchRows", kConnectorOption | kPoolOption | kDefaultOption, 1, 4096,
     false, 1},
    {Option::kStreamResults, "kStreamResults", kConnectorOption | kPoolOption | kDefaultOption, 0,
     1, false, 0},
    {Option::kPrintFailures, "kPrintFailures", kConnectorOption | kPoolOption | kDefaultOption, 0,
     1, false, 1},
    {Option::kValidateAfterIdleMilliseconds, "kValidateAfterIdleMilliseconds", kPoolOption, 0,
     INT_MAX, true, -1},
    {Option::kMaxLifetimeSeconds, "kMaxLifetimeSeconds", kPoolOption, 0, INT_MAX, false, 0},
    {Option::kIdleTimeoutSeconds, "kIdleTimeoutSeconds", kPoolOption, 0, INT_MAX, false, 0},
    {Option::kLeakThresholdMilliseconds, "kLeakThresholdMilliseconds", kPoolOption, 0, INT_MAX,
     false, 0},
    {Option::kFairAfterMicroseconds, "kFairAfterMicroseconds", kPoolOption, 0, INT_MAX, false,
     1000},
};

// One slot per option number, so that a value is found by indexing.
inline constexpr std::size_t kOptionSlots = [] {
  std::size_t slots = 0;
  for (const OptionRow& row : kOptionTable) {
    const auto needed = static_cast<std::size_t>(row.option) + 1;
    slots = needed > slots ? needed : slots;
  }
  return slots;
}();

// The row of `option` when `kind` takes it, else null.
const OptionRow* FindOption(Option::Type option, OptionKind kind);
// True when `row` accepts `value`.
bool Accepts(const OptionRow& row, long long value);

// The current values of every option for one handle (or for the process defaults). Values are
// atomics so that a pool's values can be read by its connectors' threads without its lock;
// `Version` changes after every Set, so a reader copies them only when they moved.
class OptionValues {
 public:
  // Every option at its table default.
  OptionValues();
  // A copy of `source`'s current values.
  explicit OptionValues(const OptionValues& source);
  OptionValues& operator=(const OptionValues&) = delete;

  long long Get(Option::Type option) const {
    return values_[static_cast<std::size_t>(option)].load(std::memory_order_relaxed);
  }
  // The caller has checked the value against the option's row.
  void Set(Option::Type option, long long value);
  // Copies the values of the options `kind` takes from `source`.
  void CopyFrom(const OptionValues& source, OptionKind kind);
  unsigned long Version() const { return version_.load(std::memory_order_acquire); }

 private:
  std::array<std::atomic<long long>, kOptionSlots> values_{};
  std::atomic<unsigned long> version_{0};
};

// The process-wide defaults that new connectors and pools copy.
OptionValues& DefaultOptions();

// Validates and sets `option` for a handle of `kind`; false changes nothing.
bool SetOption(OptionValues& values, OptionKind kind, Option::Type option, long long value);
// Reads `option` for a handle of `kind`; false, with `value` untouched, when it does not apply.
bool GetOption(const OptionValues& values, OptionKind kind, Option::Type option, long long& value);

}  // namespace Vorna::Base::Database::Impl

#endif  // VORNA_BASE_DATABASE_IMPL_OPTIONS_H
