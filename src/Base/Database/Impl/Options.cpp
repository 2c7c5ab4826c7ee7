/*
 * Checks options against their table rows and keeps the values in atomics. SetOption and GetOption
 * ask FindOption first, so an option without a row is refused before it can index the array.
 * Writers store values before they raise the version, so a reader that sees the new version sees
 * those values too.
 */
#include "Impl/Options.h"

namespace Vorna::Base::Database::Impl {

const OptionRow* FindOption(Option::Type option, OptionKind kind) {
  for (const OptionRow& row : kOptionTable) {
    if (row.option == option) {
      // A row of the wrong kind ends the search as well: kIdleTimeoutSeconds asked for with
      // kConnectorOption gives null.
      return (row.kinds & kind) != 0 ? &row : nullptr;
    }
  }
  return nullptr;
}

bool Accepts(const OptionRow& row, long long value) {
  // -1 passes for kValidateAfterIdleMilliseconds, whose minimum is 0, but not for kFetchRows.
  return (value >= row.minimum && value <= row.maximum) || (row.offAllowed && value == -1);
}

OptionValues::OptionValues() {
  for (const OptionRow& row : kOptionTable) {
    values_[static_cast<std::size_t>(row.option)].store(row.initial, std::memory_order_relaxed);
  }
}

OptionValues::OptionValues(const OptionValues& source) {
  // Atomics cannot be copied as a whole, hence slot by slot. The copy's version starts at 0,
  // whatever the source's is.
  for (std::size_t slot = 0; slot < kOptionSlots; ++slot) {
    values_[slot].store(source.values_[slot].load(std::memory_order_relaxed),
                        std::memory_order_relaxed);
  }
}

void OptionValues::Set(Option::Type option, long long value) {
  values_[static_cast<std::size_t>(option)].store(value, std::memory_order_relaxed);
  version_.fetch_add(1, std::memory_order_release);
}

void OptionValues::CopyFrom(const OptionValues& source, OptionKind kind) {
  for (const OptionRow& row : kOptionTable) {
    if ((row.kinds & kind) != 0) {
      const auto slot = static_cast<std::size_t>(row.option);
      values_[slot].store(source.values_[slot].load(std::memory_order_relaxed),
                          std::memory_order_relaxed);
    }
  }
  version_.fetch_add(1, std::memory_order_release);
}

OptionValues& DefaultOptions() {
  static OptionValues defaults;
  return defaults;
}

bool SetOption(OptionValues& values, OptionKind kind, Option::Type option, long long value) {
  const OptionRow* row = FindOption(option, kind);
  if (row == nullptr || !Accepts(*row, value)) {
    return false;
  }
  values.Set(option, value);
  return true;
}

bool GetOption(const OptionValues& values, OptionKind kind, Option::Type option, long long& value) {
  if (FindOption(option, kind) == nullptr) {
    return false;
  }
  value = values.Get(option);
  return true;
}

}  // namespace Vorna::Base::Database::Impl
