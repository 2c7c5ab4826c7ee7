/// @file
/// How C++ values become parameters and which types a column reads into: one row per type.
/// Part of <Vorna/Base/Database.hpp>.
#ifndef VORNA_BASE_DATABASE_SQL_TYPEMAPPING_HPP
#define VORNA_BASE_DATABASE_SQL_TYPEMAPPING_HPP

#include <Vorna/Base/Database.h>
#include <Vorna/Base/Database/Sql/Error.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace Vorna::Base::Database::Sql {

/// The instant of a Timestamp taken as UTC, to the nanosecond.
/// @throws std::out_of_range for a timestamp outside system_clock's range (with nanoseconds,
///         about 1677-09-21 to 2262-04-11).
inline std::chrono::system_clock::time_point ToTimePoint(const Timestamp& timestamp);
/// The UTC civil time of an instant, to the nanosecond (system_clock's own precision).
inline Timestamp ToTimestamp(std::chrono::system_clock::time_point instant);

/// @cond INTERNAL
namespace Detail {

template <typename T>
inline constexpr bool kAlwaysFalse = false;

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

// How a C++ value becomes a parameter: one row per type. The six flat types pass through by
// reference; others are widened or copied into one of them.
template <typename T, typename = void>
struct Param {
  static_assert(kAlwaysFalse<T>,
                "a parameter binds int, long long, float, double, std::string, std::wstring, "
                "Date, Time, Timestamp, Decimal, Bytes, std::vector<std::byte>, bool, "
                "system_clock::time_point (or a type that converts to one without loss), "
                "std::nullopt or std::optional");
};
template <typename T>
struct Exact {
  static bool Set(Handle* handle, int number, const T& value) {
    return Connector::SetParam(handle, number, value);
  }
};
template <>
struct Param<int> : Exact<int> {};
template <>
struct Param<long long> : Exact<long long> {};
template <>
struct Param<float> : Exact<float> {};
template <>
struct Param<double> : Exact<double> {};
template <>
struct Param<std::string> : Exact<std::string> {};
template <>
struct Param<std::wstring> : Exact<std::wstring> {};
template <>
struct Param<Date> : Exact<Date> {};
template <>
struct Param<Time> : Exact<Time> {};
template <>
struct Param<Timestamp> : Exact<Timestamp> {};
template <>
struct Param<Decimal> : Exact<Decimal> {};
template <>
struct Param<Bytes> : Exact<Bytes> {};
template <>
struct Param<bool> {
  static bool Set(Handle* handle, int number, bool value) {
    return Connector::SetParamBool(handle, number, value);
  }
};
template <>
struct Param<std::vector<std::byte>> {
  static bool Set(Handle* handle, int number, const std::vector<std::byte>& value) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(value.data());
    return Connector::SetParam(handle, number, Bytes(bytes, bytes + value.size()));
  }
};
template <typename Duration>
struct Param<std::chrono::time_point<std::chrono::system_clock, Duration>> {
  static bool Set(Handle* handle, int number,
                  std::chrono::time_point<std::chrono::system_clock, Duration> value) {
    return Connector::SetParam(
        handle, number,
        ToTimestamp(std::chrono::time_point_cast<std::chrono::system_clock::duration>(value)));
  }
};

template <typename From, typename To>
struct Widened {
  static bool Set(Handle* handle, int number, From value) {
    return Connector::SetParam(handle, number, static_cast<To>(value));
  }
};
template <>
struct Param<short> : Widened<short, int> {};
template <>
struct Param<unsigned short> : Widened<unsigned short, int> {};
template <>
struct Param<unsigned int> : Widened<unsigned int, long long> {};
template <>
struct Param<long> : Widened<long, long long> {};

template <typename Text, typename Char>
struct Copied {
  static bool Set(Handle* handle, int number, std::basic_string_view<Char> value) {
    return Connector::SetParam(handle, number, Text(value));
  }
};
template <>
struct Param<std::string_view> : Copied<std::string, char> {};
template <>
struct Param<std::wstring_view> : Copied<std::wstring, wchar_t> {};
template <std::size_t N>
struct Param<char[N]> : Copied<std::string, char> {};
template <std::size_t N>
struct Param<wchar_t[N]> : Copied<std::wstring, wchar_t> {};
// A null C string is SQL NULL.
template <typename Char>
struct Pointer {
  static bool Set(Handle* handle, int number, const Char* value) {
    if (value == nullptr) {
      return Connector::SetParamNull(handle, number);
    }
    return Connector::SetParam(handle, number, std::basic_string<Char>(value));
  }
};
template <>
struct Param<const char*> : Pointer<char> {};
template <>
struct Param<char*> : Pointer<char> {};
template <>
struct Param<const wchar_t*> : Pointer<wchar_t> {};
template <>
struct Param<wchar_t*> : Pointer<wchar_t> {};

template <>
struct Param<std::nullopt_t> {
  static bool Set(Handle* handle, int number, std::nullopt_t /*null*/) {
    return Connector::SetParamNull(handle, number);
  }
};
template <typename T>
struct Param<std::optional<T>> {
  static bool Set(Handle* handle, int number, const std::optional<T>& value) {
    if (!value) {
      return Connector::SetParamNull(handle, number);
    }
    return Param<T>::Set(handle, number, *value);
  }
};

template <typename T>
bool SetParam(Handle* handle, int number, const T& value) {
  return Param<std::remove_cv_t<T>>::Set(handle, number, value);
}

// Whether the read that just filled `value` found NULL. A NULL leaves a text, a decimal's text
// and bytes empty, so one that is not empty needs no WasNull call.
template <typename T>
bool ReadNull(Handle* handle, const T& value) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::wstring> ||
                std::is_same_v<T, Bytes> || std::is_same_v<T, std::vector<std::byte>>) {
    if (!value.empty()) {
      return false;
    }
  } else if constexpr (std::is_same_v<T, Decimal>) {
    if (!value.text.empty()) {
      return false;
    }
  }
  return Connector::WasNull(handle);
}

// How a column reads into a C++ type: one row per type. The flat types read directly; the
// others through one of them. A NULL leaves the target as the flat read leaves its own.
template <typename T>
struct Column {
  static constexpr bool kReadable = false;
};
template <typename T>
struct Direct {
  static constexpr bool kReadable = true;
  static bool Get(Handle* handle, int column, T& value) {
    return Connector::GetData(handle, column, value);
  }
};
template <>
struct Column<int> : Direct<int> {};
template <>
struct Column<long long> : Direct<long long> {};
template <>
struct Column<float> : Direct<float> {};
template <>
struct Column<double> : Direct<double> {};
template <>
struct Column<std::string> : Direct<std::string> {};
template <>
struct Column<std::wstring> : Direct<std::wstring> {};
template <>
struct Column<Date> : Direct<Date> {};
template <>
struct Column<Time> : Direct<Time> {};
template <>
struct Column<Timestamp> : Direct<Timestamp> {};
template <>
struct Column<Decimal> : Direct<Decimal> {};
template <>
struct Column<Bytes> : Direct<Bytes> {};
template <>
struct Column<bool> : Direct<bool> {};
template <>
struct Column<std::vector<std::byte>> {
  static constexpr bool kReadable = true;
  static bool Get(Handle* handle, int column, std::vector<std::byte>& value) {
    Bytes read;
    if (!Connector::GetData(handle, column, read)) {
      return false;
    }
    const auto* bytes = reinterpret_cast<const std::byte*>(read.data());
    value.assign(bytes, bytes + read.size());
    return true;
  }
};
template <>
struct Column<std::chrono::system_clock::time_point> {
  static constexpr bool kReadable = true;
  static bool Get(Handle* handle, int column, std::chrono::system_clock::time_point& value) {
    Timestamp read;
    if (!Connector::GetData(handle, column, read)) {
      return false;
    }
    if (!Connector::WasNull(handle)) {
      try {
        value = ToTimePoint(read);
      } catch (const std::out_of_range& range) {
        throw Error("GetData", "22008", 0, range.what(), false);
      }
    }
    return true;
  }
};

template <typename T>
inline constexpr bool kReadable = Column<T>::kReadable;

// Days since 1970-01-01 of a proleptic Gregorian date, and back (H. Hinnant's algorithms).
constexpr long long DaysFromCivil(long long year, unsigned month, unsigned day) {
  year -= month <= 2 ? 1 : 0;
  const long long era = (year >= 0 ? year : year - 399) / 400;
  const auto yearOfEra = static_cast<unsigned>(year - era * 400);
  const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + static_cast<long long>(dayOfEra) - 719468;
}
inline Date CivilFromDays(long long days) {
  days += 719468;
  const long long era = (days >= 0 ? days : days - 146096) / 146097;
  const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
  const unsigned yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const unsigned shifted = (5 * dayOfYear + 2) / 153;
  const unsigned day = dayOfYear - (153 * shifted + 2) / 5 + 1;
  const unsigned month = shifted < 10 ? shifted + 3 : shifted - 9;
  const long long year = static_cast<long long>(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0);
  return {static_cast<int>(year), static_cast<int>(month), static_cast<int>(day)};
}

}  // namespace Detail
/// @endcond

inline std::chrono::system_clock::time_point ToTimePoint(const Timestamp& timestamp) {
  using std::chrono::system_clock;
  const long long days = Detail::DaysFromCivil(
      timestamp.year, static_cast<unsigned>(timestamp.month), static_cast<unsigned>(timestamp.day));
  const long long seconds =
      days * 86400 + timestamp.hour * 3600LL + timestamp.minute * 60LL + timestamp.second;
  // Checked in seconds, which cannot overflow for any year of a Timestamp, before the
  // conversion to the clock's ticks, which can.
  // Whole seconds short of the extremes, so that any nanoseconds fit.
  const auto whole =
      std::chrono::duration_cast<std::chrono::seconds>(system_clock::duration::max()).count();
  if (seconds >= whole || seconds < -whole) {
    throw std::out_of_range("the timestamp lies outside system_clock's range");
  }
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      std::chrono::seconds(seconds) + std::chrono::nanoseconds(timestamp.nanosecond)));
}

inline Timestamp ToTimestamp(std::chrono::system_clock::time_point instant) {
  using namespace std::chrono;
  const auto nanos = duration_cast<nanoseconds>(instant.time_since_epoch()).count();
  constexpr long long kPerDay = 86400LL * 1000000000LL;
  long long days = nanos / kPerDay;
  long long rest = nanos % kPerDay;
  if (rest < 0) {  // before 1970: the day before, and the time from its midnight
    rest += kPerDay;
    --days;
  }
  const Date date = Detail::CivilFromDays(days);
  const long long second = rest / 1000000000LL;
  return {date.year,
          date.month,
          date.day,
          static_cast<int>(second / 3600),
          static_cast<int>(second / 60 % 60),
          static_cast<int>(second % 60),
          static_cast<int>(rest % 1000000000LL)};
}

}  // namespace Vorna::Base::Database::Sql

#endif  // VORNA_BASE_DATABASE_SQL_TYPEMAPPING_HPP
