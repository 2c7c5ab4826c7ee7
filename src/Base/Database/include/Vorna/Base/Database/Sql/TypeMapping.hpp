/// @file
/// How C++ values become parameters and which types a column reads into: one row per type.
/// Part of <Vorna/Base/Database.hpp>.
#ifndef VORNA_BASE_DATABASE_SQL_TYPEMAPPING_HPP
#define VORNA_BASE_DATABASE_SQL_TYPEMAPPING_HPP

#include <Vorna/Base/Database.h>
#include <Vorna/Base/Database/Sql/Error.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace Vorna::Base::Database::Sql {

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
                "a parameter binds int, long long, float, double, std::string, std::wstring "
                "(or a type that converts to one without loss), std::nullopt or std::optional");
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

// Whether the read that just filled `value` found NULL. A NULL leaves a text empty, so a text
// that is not empty needs no WasNull call.
template <typename T>
bool ReadNull(Handle* handle, const T& value) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::wstring>) {
    if (!value.empty()) {
      return false;
    }
  }
  return Connector::WasNull(handle);
}

// The types a column reads into: the six of the flat API.
template <typename T>
inline constexpr bool kReadable =
    std::is_same_v<T, int> || std::is_same_v<T, long long> || std::is_same_v<T, float> ||
    std::is_same_v<T, double> || std::is_same_v<T, std::string> || std::is_same_v<T, std::wstring>;

}  // namespace Detail
/// @endcond

}  // namespace Vorna::Base::Database::Sql

#endif  // VORNA_BASE_DATABASE_SQL_TYPEMAPPING_HPP
