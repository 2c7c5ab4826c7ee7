#ifndef VORNA_BASE_DATABASE_ODBC_C_TYPE_H
#define VORNA_BASE_DATABASE_ODBC_C_TYPE_H

#include <string>
#include <vector>

#include "Odbc/Handle.h"

namespace Vorna::Base::Database::Odbc {

// The C type each of the value types crosses the ODBC boundary as, the same for a bound
// parameter and for a column read. Wide texts travel as UTF-16 (SQLWCHAR).
template <typename T>
struct CType;
template <>
struct CType<int> {
  static constexpr SQLSMALLINT kValue = SQL_C_SLONG;
};
template <>
struct CType<long long> {
  static constexpr SQLSMALLINT kValue = SQL_C_SBIGINT;
};
template <>
struct CType<float> {
  static constexpr SQLSMALLINT kValue = SQL_C_FLOAT;
};
template <>
struct CType<double> {
  static constexpr SQLSMALLINT kValue = SQL_C_DOUBLE;
};
template <>
struct CType<std::string> {
  static constexpr SQLSMALLINT kValue = SQL_C_CHAR;
};
template <>
struct CType<std::wstring> {
  static constexpr SQLSMALLINT kValue = SQL_C_WCHAR;
};

template <>
struct CType<bool> {
  static constexpr SQLSMALLINT kValue = SQL_C_BIT;
};
template <>
struct CType<std::vector<unsigned char>> {
  static constexpr SQLSMALLINT kValue = SQL_C_BINARY;
};

}  // namespace Vorna::Base::Database::Odbc

#endif  // VORNA_BASE_DATABASE_ODBC_C_TYPE_H
