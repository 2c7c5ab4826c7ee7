#ifndef VORNA_BASE_DATABASE_ODBC_VALUES_H
#define VORNA_BASE_DATABASE_ODBC_VALUES_H

#include <Vorna/Base/Database/Types.h>

#include <string>
#include <string_view>

#include "Odbc/DriverProfile.h"
#include "Odbc/Handle.h"

// The value types that cross the ODBC boundary as text: dates, times, timestamps and decimals
// are bound as their text with an SQL type that tells the server what it is, and read as the
// text the driver makes of the column. The driver's structs are not used: drivers store invalid
// ones silently wrong and hand impossible dates back as valid-looking ones, where a text can be
// checked both ways; SQL_C_NUMERIC loses digits on every driver. Each conversion is one
// function per type, for single reads and for any path that has a cell's text in hand.
namespace Vorna::Base::Database::Odbc {

// A parameter value as text, with the SQL type, column size and decimal digits it is bound as.
struct TypedText {
  std::string text;
  SQLSMALLINT sqlType = SQL_VARCHAR;
  SQLULEN columnSize = 0;
  SQLSMALLINT digits = 0;
};

// The text form of a value for `driver`. False, leaving `out` unspecified, for an invalid value:
// a field outside its range, a day its month does not have, a decimal not of the documented
// form.
bool Encode(const Date& value, Driver driver, TypedText& out);
bool Encode(const Time& value, Driver driver, TypedText& out);
bool Encode(const Timestamp& value, Driver driver, TypedText& out);
bool Encode(const Decimal& value, Driver driver, TypedText& out);
// Whether Encode takes the time, for a caller that must know before it learns the driver.
bool IsValid(const Time& value);

// The SQLSTATEs of the library's own refusals of a column's value.
inline constexpr const char* kWrongType = "07006";     // the target cannot take the column
inline constexpr const char* kBadDateTime = "22007";   // impossible or malformed date or time
inline constexpr const char* kOutOfRange = "22003";    // a number no boolean
inline constexpr const char* kBadCharacter = "22018";  // a text not of the target's form

// Whether a column the driver describes as `sqlType` may be read into the target type at all.
// The pairs that are refused are those where drivers substitute a value (today's date, NULL) for
// the part the column does not have.
bool Takes(SQLSMALLINT sqlType, const Date* /*target*/);
bool Takes(SQLSMALLINT sqlType, const Time* /*target*/);
bool Takes(SQLSMALLINT sqlType, const Timestamp* /*target*/);
bool Takes(SQLSMALLINT sqlType, const Decimal* /*target*/);
bool Takes(SQLSMALLINT sqlType, const Bytes* /*target*/);
bool Takes(SQLSMALLINT sqlType, const bool* /*target*/);

// Converts the text a driver made of a column of `sqlType` (one that Takes the target) into
// `value`. Null on success; otherwise the state of the refusal, with `value` untouched.
const char* Convert(std::string_view text, SQLSMALLINT sqlType, Date& value);
const char* Convert(std::string_view text, SQLSMALLINT sqlType, Time& value);
const char* Convert(std::string_view text, SQLSMALLINT sqlType, Timestamp& value);
const char* Convert(std::string_view text, SQLSMALLINT sqlType, Decimal& value);
// A driver's timestamp struct into `value`, with the checks of the text's parse: null, or the
// refusal's state with `value` untouched.
const char* Convert(const SQL_TIMESTAMP_STRUCT& stamp, Timestamp& value);
const char* Convert(const SQL_DATE_STRUCT& day, Date& value);
const char* Convert(std::string_view text, SQLSMALLINT sqlType, bool& value);

// The type GetColumnType reports for a column described as `sqlType` whose type name (asked only
// where IsText(sqlType)) is `typeName`.
ColumnType::Type ColumnTypeOf(SQLSMALLINT sqlType, std::string_view typeName);
bool IsText(SQLSMALLINT sqlType);

}  // namespace Vorna::Base::Database::Odbc

#endif  // VORNA_BASE_DATABASE_ODBC_VALUES_H
