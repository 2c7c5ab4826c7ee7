#ifndef VORNA_BASE_DATABASE_ODBC_ATTRIBUTE_H
#define VORNA_BASE_DATABASE_ODBC_ATTRIBUTE_H

#include <sql.h>

namespace Vorna::Base::Database::Odbc {

// SQLSetConnectAttr and SQLSetStmtAttr take an integer attribute's value in their pointer
// argument.
inline SQLPOINTER IntegerAttribute(SQLULEN value) {
  return reinterpret_cast<SQLPOINTER>(value);  // NOLINT(performance-no-int-to-ptr): ODBC's way
}

}  // namespace Vorna::Base::Database::Odbc

#endif  // VORNA_BASE_DATABASE_ODBC_ATTRIBUTE_H
