/// @file
/// The value types beyond numbers and texts: dates, times, timestamps, exact decimals, binary
/// and booleans, and the type of a result column. Included by <Vorna/Base/Database.h>.
///
/// Same conventions as the other SetParam and GetData functions: false on failure with the
/// target untouched, a null handle records kInvalidHandleError; SetParamNull, WasNull and
/// batches (AddBatch) take every type. The details per driver are in docs/types.md.
#ifndef VORNA_BASE_DATABASE_TYPES_H
#define VORNA_BASE_DATABASE_TYPES_H

#include <Vorna/Base/Database.h>

#include <string>
#include <vector>

namespace Vorna::Base::Database {

/// A calendar date (proleptic Gregorian): year 1-9999, month 1-12, a day the month has.
struct Date {
  int year = 1;   ///< 1 to 9999
  int month = 1;  ///< 1 to 12
  int day = 1;    ///< 1 to the month's last day
};

/// A time of day: hour 0-23, minute and second 0-59, nanosecond 0-999 999 999.
struct Time {
  int hour = 0;        ///< 0 to 23
  int minute = 0;      ///< 0 to 59
  int second = 0;      ///< 0 to 59
  int nanosecond = 0;  ///< 0 to 999 999 999
};

/// A civil date and time as the session sees it (no time zone); the fields as in Date and Time.
struct Timestamp {
  int year = 1;        ///< 1 to 9999
  int month = 1;       ///< 1 to 12
  int day = 1;         ///< 1 to the month's last day
  int hour = 0;        ///< 0 to 23
  int minute = 0;      ///< 0 to 59
  int second = 0;      ///< 0 to 59
  int nanosecond = 0;  ///< 0 to 999 999 999
};

/// An exact decimal number as text, "-123.4500": an optional '-', digits, and optionally '.'
/// followed by digits. No exponent, no '+', no spaces.
struct Decimal {
  std::string text;  ///< the number, in the form above
};

/// Binary data: any bytes, 0x00 included; empty is not NULL.
using Bytes = std::vector<unsigned char>;

/// What GetColumnType reports of a result column.
namespace ColumnType {
/// The kinds of column; docs/types.md says which SQL types each driver reports as which.
enum Type : int {
  kOther = 0,       ///< none of the kinds below
  kInteger = 1,     ///< an integer that fits an int
  kBigInteger = 2,  ///< a 64-bit integer
  kReal = 3,        ///< a single-precision floating-point number
  kDouble = 4,      ///< a double-precision floating-point number
  kDecimal = 5,     ///< an exact decimal (NUMERIC, DECIMAL)
  kText = 6,        ///< a text, narrow or wide
  kBinary = 7,      ///< binary data
  kBoolean = 8,     ///< a boolean
  kDate = 9,        ///< a date
  kTime = 10,       ///< a time of day
  kTimestamp = 11   ///< a date and time
};
}  // namespace ColumnType

namespace Connector {

///@{
/// Sets parameter `number` of the prepared statement; the value is copied. An invalid value (a
/// field outside its range, a day the month does not have, a Decimal not of the form above) is
/// refused without reaching the driver, and leaves no diagnostic.
/// @return false for an invalid value, when no statement is prepared or when the statement has
///         no such parameter.
VORNA_DATABASE_API bool SetParam(_Handle* handle, int number, const Date& value);
VORNA_DATABASE_API bool SetParam(_Handle* handle, int number, const Time& value);
VORNA_DATABASE_API bool SetParam(_Handle* handle, int number, const Timestamp& value);
VORNA_DATABASE_API bool SetParam(_Handle* handle, int number, const Decimal& value);
VORNA_DATABASE_API bool SetParam(_Handle* handle, int number, const Bytes& value);
/// Binds a boolean as a boolean (not an overload of SetParam, so that a string literal never
/// binds as bool).
VORNA_DATABASE_API bool SetParamBool(_Handle* handle, int number, bool value);
///@}

///@{
/// Reads column `number` of the current row into `value`. A NULL column succeeds: it leaves a
/// Date, Time, Timestamp or bool untouched and makes a Decimal's text and Bytes empty (WasNull
/// tells). A Date reads from DATE, TIMESTAMP and text columns, a Time from TIME, TIMESTAMP and
/// text, a Timestamp from DATE, TIMESTAMP and text; a Decimal from numeric and text columns, in
/// the plain form above; Bytes from binary and text columns, whole, whatever their length; a
/// bool from boolean and integer columns (0 or 1) and texts true/false/t/f/1/0.
/// @return false, with `value` untouched, without a row, for no such column, when the driver
///         refuses, and when the library refuses what the column holds; GetDiagnostic then
///         tells the library's reason by its state: 07006 a column type the target cannot
///         take, 22007 an impossible date or time, 22003 a number that is no boolean, 22018 a
///         text that is not of the target's form.
VORNA_DATABASE_API bool GetData(_Handle* handle, int number, Date& value);
VORNA_DATABASE_API bool GetData(_Handle* handle, int number, Time& value);
VORNA_DATABASE_API bool GetData(_Handle* handle, int number, Timestamp& value);
VORNA_DATABASE_API bool GetData(_Handle* handle, int number, Decimal& value);
VORNA_DATABASE_API bool GetData(_Handle* handle, int number, Bytes& value);
VORNA_DATABASE_API bool GetData(_Handle* handle, int number, bool& value);
///@}

/// Writes the type of column `column` (1-based) of the current result as the driver describes
/// it, kOther for a type outside the list.
/// @return false, with `type` untouched, for a number outside the result or when the driver
///         refuses.
VORNA_DATABASE_API bool GetColumnType(_Handle* handle, int column, ColumnType::Type& type);

}  // namespace Connector

}  // namespace Vorna::Base::Database

#endif  // VORNA_BASE_DATABASE_TYPES_H
