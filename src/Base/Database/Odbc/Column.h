#ifndef VORNA_BASE_DATABASE_ODBC_COLUMN_H
#define VORNA_BASE_DATABASE_ODBC_COLUMN_H

#include <string>

#include "Odbc/Handle.h"

namespace Vorna::Base::Database::Odbc {

// One column of the current row of a statement; made afresh for every read.
struct ColumnRef {
  SQLHSTMT stmt = SQL_NULL_HSTMT;
  SQLUSMALLINT column = 0;
  bool* null = nullptr;  // when given: set to whether a successful read met SQL NULL
};

// Reads the column into `value`. A NULL column succeeds and leaves a number untouched or makes
// a text empty. Texts of any length arrive whole, cut at an embedded NUL; a length the driver
// reports sizes no buffer beyond 64 MiB. False when a driver call fails or the driver never
// ends the value; `value` keeps its content then.
bool ReadColumn(const ColumnRef& ref, int& value);
bool ReadColumn(const ColumnRef& ref, long long& value);
bool ReadColumn(const ColumnRef& ref, float& value);
bool ReadColumn(const ColumnRef& ref, double& value);
bool ReadColumn(const ColumnRef& ref, std::string& value);
bool ReadColumn(const ColumnRef& ref, std::wstring& value);

}  // namespace Vorna::Base::Database::Odbc

#endif  // VORNA_BASE_DATABASE_ODBC_COLUMN_H
