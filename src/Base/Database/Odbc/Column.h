#ifndef VORNA_BASE_DATABASE_ODBC_COLUMN_H
#define VORNA_BASE_DATABASE_ODBC_COLUMN_H

#include <Vorna/Base/Database/Types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "Odbc/CType.h"
#include "Odbc/Handle.h"

namespace Vorna::Base::Database::Odbc {

// The length of the last value of each column of a statement that was longer than a first read
// takes, in the bytes the driver reported, so that the next value of a column that holds long
// values is read in one driver call instead of a probe and the rest. Only a number per column
// is kept, no buffer: a value read with room learned this way gets a buffer of its own that goes
// when the read ends. A short or NULL value forgets its column's length again.
class ValueLengths {
 public:
  std::size_t Of(SQLUSMALLINT column) const { return column < bytes_.size() ? bytes_[column] : 0; }
  // 0 forgets the column's length.
  void Learn(SQLUSMALLINT column, std::size_t bytes) {
    if (column >= bytes_.size()) {
      if (bytes == 0) {
        return;
      }
      bytes_.resize(static_cast<std::size_t>(column) + 1, 0);
    }
    bytes_[column] = bytes;
  }
  void Forget() { bytes_.clear(); }

 private:
  std::vector<std::size_t> bytes_;
};

// One column of the current row of a statement; made afresh for every read.
struct ColumnRef {
  SQLHSTMT stmt = SQL_NULL_HSTMT;
  SQLUSMALLINT column = 0;
  bool* null = nullptr;  // when given: set to whether a successful read met SQL NULL
  // For the types read through their text (Values.h): the column's SQL type as the driver
  // describes it, and where the state of a refusal of the library's own goes.
  SQLSMALLINT sqlType = SQL_UNKNOWN_TYPE;
  const char** refusal = nullptr;
  // When given: learned and used by the reads of texts and binary data (see ValueLengths).
  ValueLengths* lengths = nullptr;
};

// Reads the column into `value`. A NULL column succeeds and leaves a number untouched or makes
// a text empty. Texts of any length arrive whole, cut at an embedded NUL; a length the driver
// reports sizes no buffer beyond 64 MiB. A column whose last value was long (ref.lengths) is
// read first with room for a little more than that value. False when a driver call fails or the
// driver never ends the value; `value` keeps its content then.
// Numbers are read inline: one driver call, and a read of every row.
template <typename T>
bool ReadNumber(const ColumnRef& ref, T& value) {
  // Read into a local: some drivers (SQLite's) write 0 into the buffer for a NULL column, and
  // a NULL must leave the caller's variable as it was.
  T read{};
  SQLLEN indicator = 0;
  if (!Succeeded(
          SQLGetData(ref.stmt, ref.column, CType<T>::kValue, &read, sizeof read, &indicator))) {
    return false;
  }
  if (indicator != SQL_NULL_DATA) {
    value = read;
  } else if (ref.null != nullptr) {
    *ref.null = true;
  }
  return true;
}
inline bool ReadColumn(const ColumnRef& ref, int& value) { return ReadNumber(ref, value); }
inline bool ReadColumn(const ColumnRef& ref, long long& value) { return ReadNumber(ref, value); }
inline bool ReadColumn(const ColumnRef& ref, float& value) { return ReadNumber(ref, value); }
inline bool ReadColumn(const ColumnRef& ref, double& value) { return ReadNumber(ref, value); }
bool ReadColumn(const ColumnRef& ref, std::string& value);
bool ReadColumn(const ColumnRef& ref, std::wstring& value);
// Binary data arrives whole like a text, in pieces under the same guards; NULL makes it empty.
// Dates, times, timestamps, decimals and booleans are read as the driver's text of the column
// and converted (Values.h): false with the state in `ref.refusal` when the column's type or its
// value cannot be the target's, `value` untouched. NULL leaves a date, time, timestamp or bool
// untouched and makes a decimal's text empty.
bool ReadColumn(const ColumnRef& ref, Bytes& value);
bool ReadColumn(const ColumnRef& ref, Date& value);
bool ReadColumn(const ColumnRef& ref, Time& value);
bool ReadColumn(const ColumnRef& ref, Timestamp& value);
bool ReadColumn(const ColumnRef& ref, Decimal& value);
bool ReadColumn(const ColumnRef& ref, bool& value);

}  // namespace Vorna::Base::Database::Odbc

#endif  // VORNA_BASE_DATABASE_ODBC_COLUMN_H
