#ifndef VORNA_BASE_DATABASE_ODBC_PARAM_BUFFER_H
#define VORNA_BASE_DATABASE_ODBC_PARAM_BUFFER_H

#include <cmath>
#include <cstddef>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "Odbc/CType.h"
#include "Odbc/Handle.h"
#include "Odbc/Values.h"

namespace Vorna::Base::Database::Odbc {

// The binding table: the SQL type each parameter type is bound as (the C type is the one shared
// with the reads, CType.h). Adding a parameter type is adding a row here and a Store overload
// in ParamBuffer.
template <typename T>
struct ParamType;
template <>
struct ParamType<int> {
  static constexpr SQLSMALLINT kSqlType = SQL_INTEGER;
};
template <>
struct ParamType<long long> {
  // Bound as SQL_INTEGER like int, with the full 64-bit C value: every driver stores it exactly
  // in a BIGINT column and compares it exactly with one. Where the server types the parameter
  // from the statement instead (`SELECT ? + 1` under psqlODBC's server-side prepare) a value
  // beyond 32 bits fails with 22003 whatever SQL type is bound; and SQLite reads a sum that
  // overflows 64 bits back as a wrong integer without a warning.
  static constexpr SQLSMALLINT kSqlType = SQL_INTEGER;
};
template <>
struct ParamType<float> {
  static constexpr SQLSMALLINT kSqlType = SQL_FLOAT;
};
template <>
struct ParamType<double> {
  static constexpr SQLSMALLINT kSqlType = SQL_DOUBLE;
};
template <>
struct ParamType<std::string> {
  static constexpr SQLSMALLINT kSqlType = SQL_CHAR;
};
template <>
struct ParamType<std::wstring> {
  static constexpr SQLSMALLINT kSqlType = SQL_WCHAR;
};
template <>
struct ParamType<bool> {
  // As a boolean, not a number: PostgreSQL without server-side prepare (through PgBouncer)
  // refuses an integer for a boolean column (42804).
  static constexpr SQLSMALLINT kSqlType = SQL_BIT;
};
template <>
struct ParamType<std::vector<unsigned char>> {
  // psqlODBC takes it as bytea with its default ByteaAsLongVarBinary=1.
  static constexpr SQLSMALLINT kSqlType = SQL_LONGVARBINARY;
};
// Dates, times, timestamps and decimals: a narrow text whose SQL type, column size and decimal
// digits come with the value (Values.h).
template <>
struct ParamType<TypedText> {
  static constexpr SQLSMALLINT kSqlType = SQL_VARCHAR;
};

// The storage of one bound input parameter. The driver keeps the addresses of the value, the
// text characters and the indicator from the binding until the statement handle is freed, so
// a buffer never moves: the statement holds it by pointer and never copies it.
class ParamBuffer {
 public:
  ParamBuffer(SQLHSTMT handle, int number) : handle_(handle), number_(number) {}

  ParamBuffer(const ParamBuffer&) = delete;
  ParamBuffer& operator=(const ParamBuffer&) = delete;

  // Copies `value` into the buffer and binds it as parameter `number` (its low 16 bits), or,
  // when `defer`, leaves the binding to the next Rebind: until then the driver must not execute
  // with this parameter, since it still holds the previous binding's addresses.
  // Numbers: true when the stored value compares equal to `value` (false only for a NaN).
  // Texts: always true. The driver's answer to the binding is not examined.
  template <typename T>
  bool Bind(const T& value, bool defer = false) {
    storage_ = Store(value);
    cType_ = CType<T>::kValue;
    sqlType_ = ParamType<T>::kSqlType;
    digits_ = 0;
    Finish(defer);
    return StoredEquals(value);
  }
  bool Bind(const TypedText& value, bool defer = false) {
    storage_ = Store(value.text);
    storage_.columnSize = value.columnSize;
    cType_ = SQL_C_CHAR;
    sqlType_ = value.sqlType;
    digits_ = value.digits;
    Finish(defer);
    return true;
  }
  // Binds SQL NULL as parameter `number`: a text with the null indicator, which every driver
  // accepts for a column of any type; `defer` as for Bind. Always true.
  bool BindNull(bool defer = false);

  // Binds the buffer exactly as its last Bind asked, after a deferred Bind or after other
  // bindings (a batch's arrays) replaced it at the driver. Does nothing before the first Bind.
  void Rebind() {
    unbound_ = false;
    if (cType_ != 0) {
      SQLBindParameter(handle_, static_cast<SQLUSMALLINT>(number_), SQL_PARAM_INPUT, cType_,
                       sqlType_, storage_.columnSize, digits_, storage_.value,
                       storage_.bufferLength, &indicator_);
    }
  }
  // Whether a deferred Bind is still to reach the driver.
  bool Unbound() const { return unbound_; }
  // Whether the buffer holds a value (a Bind or BindNull was made).
  bool Held() const { return cType_ != 0; }

  // The value held now, as a batch copies it: its types and bytes (texts without their
  // terminator, wide texts as UTF-16). Meaningful once Held().
  struct Value {
    bool null;
    SQLSMALLINT cType;
    SQLSMALLINT sqlType;
    SQLSMALLINT digits;
    const void* bytes;
    std::size_t size;
  };
  Value Current() const {
    return {indicator_ == SQL_NULL_DATA, cType_, sqlType_, digits_, storage_.value, storage_.bytes};
  }

 private:
  // Where a stored value lies and how long it is, as SQLBindParameter wants it.
  struct Storage {
    SQLPOINTER value;
    SQLULEN columnSize;
    SQLLEN bufferLength;
    std::size_t bytes;  // of the value, a text's without its terminator
  };

  template <typename T>
  Storage Store(T number) {
    static_assert(sizeof(T) <= sizeof value_);
    std::memcpy(value_, &number, sizeof number);
    indicator_ = 0;
    return {value_, 0, 0, sizeof number};
  }
  // Inline: a text parameter is stored once per row.
  Storage Store(const std::string& text) {
    text_.assign(text);  // reuses the capacity of the previous value
    indicator_ = SQL_NTS;
    return {text_.data(), text_.size(), static_cast<SQLLEN>(text_.size() + 1), text_.size()};
  }
  Storage Store(const std::wstring& text);
  Storage Store(const std::vector<unsigned char>& bytes);

  // The stored copy has the value's bits: it compares unequal only for a NaN.
  template <typename T>
  static bool StoredEquals(T number) {
    if constexpr (std::is_floating_point_v<T>) {
      return !std::isnan(number);
    } else {
      return true;
    }
  }
  static bool StoredEquals(const std::string& /*text*/) { return true; }
  static bool StoredEquals(const std::wstring& /*text*/) { return true; }
  static bool StoredEquals(const std::vector<unsigned char>& /*bytes*/) { return true; }
  void Finish(bool defer) {
    if (defer) {
      unbound_ = true;
    } else {
      Rebind();
    }
  }

  SQLHSTMT handle_;
  int number_;
  std::string text_;
  std::u16string wideText_;  // UTF-16, as SQLWCHAR
  std::vector<unsigned char> bytes_;
  alignas(8) unsigned char value_[8] = {};
  SQLLEN indicator_ = 0;
  // The last binding, for Rebind and Current; cType_ 0 before the first Bind.
  Storage storage_{};
  SQLSMALLINT cType_ = 0;
  SQLSMALLINT sqlType_ = 0;
  SQLSMALLINT digits_ = 0;
  bool unbound_ = false;  // the last Bind was deferred and has not reached the driver
};

}  // namespace Vorna::Base::Database::Odbc

#endif  // VORNA_BASE_DATABASE_ODBC_PARAM_BUFFER_H
