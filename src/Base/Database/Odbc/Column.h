#ifndef VORNA_BASE_DATABASE_ODBC_COLUMN_H
#define VORNA_BASE_DATABASE_ODBC_COLUMN_H

#include <Vorna/Base/Database/Types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "Odbc/CType.h"
#include "Odbc/Connection.h"
#include "Odbc/Handle.h"

namespace Vorna::Base::Database::Odbc {

// The length of the last value of each column of a statement that was longer than a first read
// takes, in the bytes the driver reported, so that the next value of a column that holds long
// values is read in one driver call instead of a probe and the rest. A short or NULL value
// forgets its column's length again.
//
// While a column's length is kept, so is one buffer of it: the storage the caller's text or
// Bytes held before a long value of the column was handed over by swapping. The next long value
// of the column is read into it and handed over the same way, so that a run of long values read
// into the same variable alternates between two buffers and neither copies nor fills one. A
// failed read leaves the caller's variable alone, since nothing of it is written before the
// swap. The buffer goes when the length is forgotten.
class ValueLengths {
 public:
  std::size_t Of(SQLUSMALLINT column) const {
    return column < columns_.size() ? columns_[column].bytes : 0;
  }
  // 0 forgets the column's length and frees its buffer.
  void Learn(SQLUSMALLINT column, std::size_t bytes) {
    if (column >= columns_.size()) {
      if (bytes == 0) {
        return;
      }
      columns_.resize(static_cast<std::size_t>(column) + 1);
    }
    Column& kept = columns_[column];
    kept.bytes = bytes;
    if (bytes == 0) {
      // Swapped out, not assigned: a string assigned an empty one keeps its storage.
      std::string().swap(kept.text);
      Bytes().swap(kept.binary);
    }
  }
  void Forget() { columns_.clear(); }
  // The connection of the statement, whose driver says whether a narrow text's told length can
  // pass a NUL (ReadProfile); kept here rather than in every ColumnRef, which short reads make.
  void SetConnection(const Connection* connection) { connection_ = connection; }
  const Connection* connection() const { return connection_; }
  // Whether a column keeps a buffer that holds memory.
  bool KeepsAny() const {
    const std::size_t empty = std::string().capacity();
    for (const Column& kept : columns_) {
      if (kept.text.capacity() > empty || kept.binary.capacity() != 0) {
        return true;
      }
    }
    return false;
  }
  // Frees the columns' buffers and keeps their lengths.
  void FreeBuffers() {
    for (Column& kept : columns_) {
      std::string().swap(kept.text);
      Bytes().swap(kept.binary);
    }
  }
  // The buffer of a column whose length is kept; null for any other.
  std::string* Text(SQLUSMALLINT column) { return Kept(column, &Column::text); }
  Bytes* Binary(SQLUSMALLINT column) { return Kept(column, &Column::binary); }

 private:
  struct Column {
    std::size_t bytes = 0;
    std::string text;
    Bytes binary;
  };
  template <typename Buffer>
  Buffer* Kept(SQLUSMALLINT column, Buffer Column::*buffer) {
    return column < columns_.size() && columns_[column].bytes != 0 ? &(columns_[column].*buffer)
                                                                   : nullptr;
  }

  std::vector<Column> columns_;
  const Connection* connection_ = nullptr;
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
// read first with room for a little more than that value, a narrow one into the column's kept
// buffer and handed over by a swap. False when a driver call fails or the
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
