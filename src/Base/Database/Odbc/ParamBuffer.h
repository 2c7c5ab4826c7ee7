#ifndef VORNA_BASE_DATABASE_ODBC_PARAM_BUFFER_H
#define VORNA_BASE_DATABASE_ODBC_PARAM_BUFFER_H

#include <cstring>
#include <string>

#include "Odbc/Handle.h"

namespace Vorna::Base::Database::Odbc {

// The binding table: the C and SQL type that each parameter type is bound with. Adding a
// parameter type is adding a row here and a Store overload in ParamBuffer.
template <typename T>
struct ParamType;
template <>
struct ParamType<int> {
  static constexpr SQLSMALLINT kCType = SQL_C_SLONG;
  static constexpr SQLSMALLINT kSqlType = SQL_INTEGER;
};
template <>
struct ParamType<long long> {
  // Bound as SQL_INTEGER like int; the drivers convert the 64-bit C value exactly.
  static constexpr SQLSMALLINT kCType = SQL_C_SBIGINT;
  static constexpr SQLSMALLINT kSqlType = SQL_INTEGER;
};
template <>
struct ParamType<float> {
  static constexpr SQLSMALLINT kCType = SQL_C_FLOAT;
  static constexpr SQLSMALLINT kSqlType = SQL_FLOAT;
};
template <>
struct ParamType<double> {
  static constexpr SQLSMALLINT kCType = SQL_C_DOUBLE;
  static constexpr SQLSMALLINT kSqlType = SQL_DOUBLE;
};
template <>
struct ParamType<std::string> {
  static constexpr SQLSMALLINT kCType = SQL_C_CHAR;
  static constexpr SQLSMALLINT kSqlType = SQL_CHAR;
};
template <>
struct ParamType<std::wstring> {
  static constexpr SQLSMALLINT kCType = SQL_C_WCHAR;
  static constexpr SQLSMALLINT kSqlType = SQL_WCHAR;
};

// The storage of one bound input parameter. The driver keeps the addresses of the value, the
// text characters and the indicator from the binding until the statement handle is freed, so
// a buffer never moves: the statement holds it by pointer and never copies it.
class ParamBuffer {
 public:
  ParamBuffer(SQLHSTMT handle, int number) : handle_(handle), number_(number) {}

  ParamBuffer(const ParamBuffer&) = delete;
  ParamBuffer& operator=(const ParamBuffer&) = delete;

  // Copies `value` into the buffer and binds it as parameter `number` (its low 16 bits).
  // Numbers: true when the stored value compares equal to `value` (false only for a NaN).
  // Texts: always true. The driver's answer to the binding is not examined.
  template <typename T>
  bool Bind(const T& value) {
    const Storage storage = Store(value);
    SQLBindParameter(handle_, static_cast<SQLUSMALLINT>(number_), SQL_PARAM_INPUT,
                     ParamType<T>::kCType, ParamType<T>::kSqlType, storage.columnSize, 0,
                     storage.value, storage.bufferLength, &indicator_);
    return StoredEquals(value);
  }

 private:
  // Where a stored value lies and how long it is, as SQLBindParameter wants it.
  struct Storage {
    SQLPOINTER value;
    SQLULEN columnSize;
    SQLLEN bufferLength;
  };

  template <typename T>
  Storage Store(T number) {
    static_assert(sizeof(T) <= sizeof value_);
    std::memcpy(value_, &number, sizeof number);
    indicator_ = 0;
    return {value_, 0, 0};
  }
  Storage Store(const std::string& text);
  Storage Store(const std::wstring& text);

  template <typename T>
  bool StoredEquals(T number) const {
    T stored;
    std::memcpy(&stored, value_, sizeof stored);
    return stored == number;  // NOLINT(clang-diagnostic-float-equal): exact copy; NaN is unequal
  }
  bool StoredEquals(const std::string& /*text*/) const { return true; }
  bool StoredEquals(const std::wstring& /*text*/) const { return true; }

  SQLHSTMT handle_;
  int number_;
  std::string text_;
  std::u16string wideText_;  // UTF-16, as SQLWCHAR
  alignas(8) unsigned char value_[8] = {};
  SQLLEN indicator_ = 0;
};

}  // namespace Vorna::Base::Database::Odbc

#endif  // VORNA_BASE_DATABASE_ODBC_PARAM_BUFFER_H
