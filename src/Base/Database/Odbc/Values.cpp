/*
 * Turns dates, times, timestamps, decimals and booleans into the text ODBC binds and back,
 * checking ranges both ways. Going out, an Encode overload validates the value, writes its text by
 * hand and sets the SQL type, size and digits to bind it with. Coming in, Takes says by column
 * type whether a pair is allowed, and Convert then parses the text or copies a driver struct,
 * answering null or an SQLSTATE. The parsers take fields from the front of a string_view, so
 * whatever is left at the end marks malformed input. Nothing is shared between calls, and a
 * Convert target is assigned after the last check has passed.
 */
#include "Odbc/Values.h"

namespace Vorna::Base::Database::Odbc {

namespace {

// Gregorian rule: 1900 is no leap year, 2000 is one because 400 divides it.
bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysIn(int year, int month) {
  // Indexed by month - 1, so the month must already be known to lie in 1 to 12; ValidDate tests
  // that before it calls here.
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

bool ValidDate(int year, int month, int day) {
  // Most days are in every month: the month's length is looked up only past the 28th.
  return year >= 1 && year <= 9999 && month >= 1 && month <= 12 && day >= 1 &&
         (day <= 28 || day <= DaysIn(year, month));
}

bool ValidTime(int hour, int minute, int second, int nanosecond) {
  // Seconds stop at 59, so a leap second written as 60 is refused, and so is 24:00:00.
  return hour >= 0 && hour <= 23 && minute >= 0 && minute <= 59 && second >= 0 && second <= 59 &&
         nanosecond >= 0 && nanosecond <= 999999999;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Each of these three tests accepts the ODBC 3 type code and its ODBC 2 counterpart, since a
// column may be described with either.
bool IsDate(SQLSMALLINT t) { return t == SQL_TYPE_DATE || t == SQL_DATE; }
bool IsTime(SQLSMALLINT t) { return t == SQL_TYPE_TIME || t == SQL_TIME; }
bool IsTimestamp(SQLSMALLINT t) { return t == SQL_TYPE_TIMESTAMP || t == SQL_TIMESTAMP; }
bool IsInteger(SQLSMALLINT t) {
  return t == SQL_TINYINT || t == SQL_SMALLINT || t == SQL_INTEGER || t == SQL_BIGINT;
}
bool IsApproximate(SQLSMALLINT t) { return t == SQL_REAL || t == SQL_FLOAT || t == SQL_DOUBLE; }
bool IsBinary(SQLSMALLINT t) {
  return t == SQL_BINARY || t == SQL_VARBINARY || t == SQL_LONGVARBINARY;
}

// Appends `value` (>= 0, validated) as exactly `width` digits: the texts are written by hand,
// since formatting them is most of what binding a value costs.
void AppendDigits(std::string& text, int value, int width) {
  // Ten characters bound `width`; the callers here use 2, 4 and 9.
  char digits[10];
  // Filled from the right, so short values get leading zeros: 7 with width 2 gives "07". A value
  // with more digits than `width` would lose its leading ones, which is why the ranges are checked
  // beforehand.
  for (int i = width - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  text.append(digits, static_cast<std::size_t>(width));
}

void AppendDate(std::string& text, int year, int month, int day) {
  AppendDigits(text, year, 4);
  text += '-';
  AppendDigits(text, month, 2);
  text += '-';
  AppendDigits(text, day, 2);
}

// "HH:MM:SS" and the fraction of a second without trailing zeros, none for 0.
void AppendTime(std::string& text, int hour, int minute, int second, int nanosecond) {
  AppendDigits(text, hour, 2);
  text += ':';
  AppendDigits(text, minute, 2);
  text += ':';
  AppendDigits(text, second, 2);
  if (nanosecond != 0) {
    text += '.';
    // Nine digits first, so that the zeros after the point survive: 1000 ns becomes "000001000"
    // and is then trimmed to "000001".
    AppendDigits(text, nanosecond, 9);
    // Ends before it reaches the point, because a nonzero fraction has at least one digit other
    // than 0.
    while (text.back() == '0') {
      text.pop_back();
    }
  }
}

// Reads exactly `count` digits from the front of `text`.
bool TakeDigits(std::string_view& text, std::size_t count, int& value) {
  // Checked up front so that the loop can index without a bound of its own.
  if (text.size() < count) {
    return false;
  }
  int read = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (!IsDigit(text[i])) {
      return false;
    }
    read = read * 10 + (text[i] - '0');
  }
  // `value` and `text` change together after all digits are read; a failed call leaves both as
  // they were.
  value = read;
  text.remove_prefix(count);
  return true;
}

bool TakeChar(std::string_view& text, char c) {
  if (text.empty() || text.front() != c) {
    return false;
  }
  text.remove_prefix(1);
  return true;
}

// "YYYY-MM-DD" from the front of `text`, checked.
bool TakeDate(std::string_view& text, Date& date) {
  // Read into a local so that `date` keeps its value on failure. `text` may by then have lost some
  // of its front, so a caller that wants to try another form must pass a copy.
  Date read;
  if (!TakeDigits(text, 4, read.year) || !TakeChar(text, '-') || !TakeDigits(text, 2, read.month) ||
      !TakeChar(text, '-') || !TakeDigits(text, 2, read.day) ||
      !ValidDate(read.year, read.month, read.day)) {
    return false;
  }
  date = read;
  return true;
}

// "HH:MM:SS" and an optional fraction of any length (digits past the ninth are dropped), from
// the front of `text`, checked.
bool TakeTime(std::string_view& text, Time& time) {
  Time read;
  if (!TakeDigits(text, 2, read.hour) || !TakeChar(text, ':') ||
      !TakeDigits(text, 2, read.minute) || !TakeChar(text, ':') ||
      !TakeDigits(text, 2, read.second)) {
    return false;
  }
  // The point commits to a fraction: "12:30:45." without a digit after it is refused further down.
  if (TakeChar(text, '.')) {
    std::size_t digits = 0;
    while (digits < text.size() && IsDigit(text[digits])) {
      // Nine digits are at most 999999999, which fits an int; later digits are counted so that
      // they can be removed, but add nothing to the value.
      if (digits < 9) {
        read.nanosecond = read.nanosecond * 10 + (text[digits] - '0');
      }
      ++digits;
    }
    if (digits == 0) {
      return false;
    }
    // Scales a short fraction to nanoseconds: ".25" was read as 25 and takes seven more factors of
    // ten, giving 250000000.
    for (std::size_t i = digits; i < 9; ++i) {
      read.nanosecond *= 10;
    }
    text.remove_prefix(digits);
  }
  if (!ValidTime(read.hour, read.minute, read.second, read.nanosecond)) {
    return false;
  }
  time = read;
  return true;
}

// A zone offset after a timestamp ("+01", "-05:30", "+00"): a server's time-zone-aware column in
// the session's zone. The civil time before it is what the session sees, so it is dropped.
bool TakeZone(std::string_view& text) {
  if (text.empty() || (text.front() != '+' && text.front() != '-')) {
    return false;
  }
  // Works on a copy, so `text` moves on only past a complete offset.
  std::string_view rest = text.substr(1);
  int hours = 0;
  int minutes = 0;
  if (!TakeDigits(rest, 2, hours)) {
    return false;
  }
  if (TakeChar(rest, ':') && !TakeDigits(rest, 2, minutes)) {
    return false;
  }
  if (TakeChar(rest, ':') && !TakeDigits(rest, 2, minutes)) {  // seconds of a historic offset
    return false;
  }
  text = rest;
  return true;
}

// A date, optionally followed by a time: what DATE, TIMESTAMP and text columns hand over.
bool ParseTimestamp(std::string_view text, SQLSMALLINT sqlType, Date& date, Time& time,
                    bool& hasTime) {
  if (!TakeDate(text, date)) {
    return false;
  }
  // Reset here so that a date alone means midnight, whatever the caller's `time` held before.
  time = Time{};
  hasTime = false;
  // Accepts a space or the 'T' of ISO 8601 between date and time. Any other character stays in
  // `text` and fails the final test for emptiness.
  if (!text.empty() && (text.front() == ' ' || text.front() == 'T')) {
    text.remove_prefix(1);
    if (!TakeTime(text, time)) {
      return false;
    }
    hasTime = true;
    if (IsTimestamp(sqlType)) {
      // The result can be ignored: without a readable offset the leftover text makes the return
      // below false. For other column types the offset is not consumed at all, so a text column
      // holding one is refused.
      TakeZone(text);
    }
  }
  return text.empty();
}

// The plain decimal form of a number's text: sign, digits, point, digits, exponent allowed in
// `text`; none of them but one '-' and one '.' in `out`.
bool PlainDecimal(std::string_view text, std::string& out) {
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // The digits are collected without their point, whose position is kept as a number; applying an
  // exponent is then just moving that number.
  std::string digits;
  long long point = -1;  // digits before the point
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    if (IsDigit(text[i])) {
      digits.push_back(text[i]);
    } else if (text[i] == '.' && point < 0) {
      point = static_cast<long long>(digits.size());
    } else {
      break;
    }
  }
  // Refuses an empty text, a lone sign and a lone point.
  if (digits.empty()) {
    return false;
  }
  if (point < 0) {
    point = static_cast<long long>(digits.size());
  }
  if (i < text.size()) {
    if (text[i] != 'e' && text[i] != 'E') {
      return false;
    }
    std::string_view exponentText = text.substr(i + 1);
    bool negativeExponent = false;
    if (!exponentText.empty() && (exponentText.front() == '-' || exponentText.front() == '+')) {
      negativeExponent = exponentText.front() == '-';
      exponentText.remove_prefix(1);
    }
    // At most four exponent digits, so the zero padding below stays near ten thousand characters
    // however large an exponent the text names.
    if (exponentText.empty() || exponentText.size() > 4) {
      return false;
    }
    long long exponent = 0;
    for (const char c : exponentText) {
      if (!IsDigit(c)) {
        return false;
      }
      exponent = exponent * 10 + (c - '0');
    }
    // A positive exponent moves the point right: "1.5e3" has digits "15" and point 1, which
    // becomes 4.
    point += negativeExponent ? -exponent : exponent;
  }
  // The point lies at or before the first digit, so zeros go in front until one digit precedes it.
  // "1.5e-3" has digits "15" and point -2; three zeros make "00015" with point 1, which reads
  // "0.0015".
  if (point <= 0) {
    digits.insert(0, static_cast<std::size_t>(1 - point), '0');
    point = 1;
  } else if (point > static_cast<long long>(digits.size())) {
    // The point lies past the last digit: "15" with point 4 becomes "1500".
    digits.append(static_cast<std::size_t>(point) - digits.size(), '0');
  }
  std::size_t lead = 0;  // leading zeros of the integer part, one kept
  while (lead + 1 < static_cast<std::size_t>(point) && digits[lead] == '0') {
    ++lead;
  }
  std::string plain;
  // The minus is dropped when every digit is 0, so "-0.00" becomes "0.00".
  if (negative && digits.find_first_not_of('0') != std::string::npos) {
    plain.push_back('-');
  }
  plain.append(digits, lead, static_cast<std::size_t>(point) - lead);
  // Trailing zeros of the fraction are kept, so "7.50" stays "7.50"; a point with nothing after it
  // is dropped, so "5." becomes "5".
  if (static_cast<std::size_t>(point) < digits.size()) {
    plain.push_back('.');
    plain.append(digits, static_cast<std::size_t>(point));
  }
  out.swap(plain);
  return true;
}

// Overload for a text: an optional sign and at least one digit. Its length is not limited, so the
// caller must not assume that the number fits an integer type.
bool IsInteger(std::string_view text) {
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return false;
  }
  for (const char c : text) {
    if (!IsDigit(c)) {
      return false;
    }
  }
  return true;
}

// Folds ASCII letters alone, independent of the locale; `lower` must already be in lower case.
bool EqualsIgnoringCase(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) {
    return false;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c =
        text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
    if (c != lower[i]) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool IsText(SQLSMALLINT t) {
  return t == SQL_CHAR || t == SQL_VARCHAR || t == SQL_LONGVARCHAR || t == SQL_WCHAR ||
         t == SQL_WVARCHAR || t == SQL_WLONGVARCHAR;
}

bool Encode(const Date& value, Driver /*driver*/, TypedText& out) {
  if (!ValidDate(value.year, value.month, value.day)) {
    return false;
  }
  // Cleared, not replaced, because the Append functions add to the end and `out` may be reused
  // from an earlier value.
  out.text.clear();
  AppendDate(out.text, value.year, value.month, value.day);
  out.sqlType = SQL_TYPE_DATE;
  out.columnSize = 10;
  out.digits = 0;
  return true;
}

bool IsValid(const Time& value) {
  return ValidTime(value.hour, value.minute, value.second, value.nanosecond);
}

bool Encode(const Time& value, Driver driver, TypedText& out) {
  if (!IsValid(value)) {
    return false;
  }
  out.text.clear();
  AppendTime(out.text, value.hour, value.minute, value.second, value.nanosecond);
  // MariaDB's driver parses a text bound as SQL_TYPE_TIME itself and refuses a fraction (22008);
  // as a plain text the server converts it and keeps the fraction.
  out.sqlType = driver == Driver::kMariaDb ? SQL_VARCHAR : SQL_TYPE_TIME;
  // Size and digits follow from the text: "12:30:45" has 8 characters, and a fraction adds the
  // point and its digits. "12:30:45.25" has 11, so the digits are 11 - 9 = 2.
  out.columnSize = out.text.size();
  out.digits = static_cast<SQLSMALLINT>(out.text.size() > 8 ? out.text.size() - 9 : 0);
  return true;
}

bool Encode(const Timestamp& value, Driver /*driver*/, TypedText& out) {
  if (!ValidDate(value.year, value.month, value.day) ||
      !ValidTime(value.hour, value.minute, value.second, value.nanosecond)) {
    return false;
  }
  out.text.clear();
  AppendDate(out.text, value.year, value.month, value.day);
  out.text += ' ';
  AppendTime(out.text, value.hour, value.minute, value.second, value.nanosecond);
  out.sqlType = SQL_TYPE_TIMESTAMP;
  out.columnSize = out.text.size();
  // The same reckoning with 19 characters up to the seconds: a text of 21 has one fractional
  // digit.
  out.digits = static_cast<SQLSMALLINT>(out.text.size() > 19 ? out.text.size() - 20 : 0);
  return true;
}

bool Encode(const Decimal& value, Driver /*driver*/, TypedText& out) {
  std::string_view text = value.text;
  if (!text.empty() && text.front() == '-') {
    text.remove_prefix(1);
  }
  // Without a point, find returns npos, and the substr below then takes the whole text as the
  // integer part.
  const std::size_t point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  const std::string_view fraction =
      point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
  const auto allDigits = [](std::string_view part) {
    for (const char c : part) {
      if (!IsDigit(c)) {
        return false;
      }
    }
    return !part.empty();
  };
  // Digits are required on both sides of a point, so "", "5.", ".5", "+5" and "1e3" are refused
  // here, although Convert accepts the last four from a column.
  if (!allDigits(whole) || (point != std::string_view::npos && !allDigits(fraction))) {
    return false;
  }
  out.text = value.text;
  out.sqlType = SQL_DECIMAL;
  // The precision counts digits without sign or point: "-12.50" gives size 4 and digits 2.
  out.columnSize = whole.size() + fraction.size();
  out.digits = static_cast<SQLSMALLINT>(fraction.size());
  return true;
}

// The pointer merely selects the overload in this family and is not read, so a null of the right
// type is enough.
bool Takes(SQLSMALLINT t, const Date* /*target*/) {
  return IsDate(t) || IsTimestamp(t) || IsText(t);
}
bool Takes(SQLSMALLINT t, const Time* /*target*/) {
  return IsTime(t) || IsTimestamp(t) || IsText(t);
}
bool Takes(SQLSMALLINT t, const Timestamp* /*target*/) {
  return IsDate(t) || IsTimestamp(t) || IsText(t);
}
bool Takes(SQLSMALLINT t, const Decimal* /*target*/) {
  return t == SQL_DECIMAL || t == SQL_NUMERIC || IsInteger(t) || IsApproximate(t) || IsText(t);
}
bool Takes(SQLSMALLINT t, const Bytes* /*target*/) { return IsBinary(t) || IsText(t); }
bool Takes(SQLSMALLINT t, const bool* /*target*/) {
  return t == SQL_BIT || IsInteger(t) || IsText(t);
}

namespace {

// A date's or a timestamp's text read into `value`, which takes what `keep` makes of its date
// and time (midnight for a date alone) and stays as it was when the text is neither.
template <typename T, typename Keep>
const char* ConvertDateTime(std::string_view text, SQLSMALLINT sqlType, T& value, Keep keep) {
  Date date;
  Time time;
  bool hasTime = false;
  if (!ParseTimestamp(text, sqlType, date, time, hasTime)) {
    return kBadDateTime;
  }
  value = keep(date, time);
  return nullptr;
}

}  // namespace

const char* Convert(std::string_view text, SQLSMALLINT sqlType, Date& value) {
  // The time of day is cut off, not rounded: "2024-01-31 23:59:59" gives 2024-01-31.
  return ConvertDateTime(text, sqlType, value, [](const Date& date, const Time&) { return date; });
}

const char* Convert(std::string_view text, SQLSMALLINT sqlType, Time& value) {
  Time time;
  // A timestamp column goes straight to the full parse. For the others a bare time is tried first,
  // and a time column has no second form to fall back on.
  if (!IsTimestamp(sqlType)) {
    // TakeTime may consume part of its argument before it fails, and the full parse below needs
    // the text from its start.
    std::string_view rest = text;
    if (TakeTime(rest, time) && rest.empty()) {
      value = time;
      return nullptr;
    }
    if (IsTime(sqlType)) {
      return kBadDateTime;
    }
  }
  Date date;
  bool hasTime = false;
  // A date alone parses but has no time to give, so it is refused instead of being read as
  // midnight.
  if (!ParseTimestamp(text, sqlType, date, time, hasTime) || !hasTime) {
    return kBadDateTime;
  }
  value = time;
  return nullptr;
}

const char* Convert(std::string_view text, SQLSMALLINT sqlType, Timestamp& value) {
  return ConvertDateTime(text, sqlType, value, [](const Date& date, const Time& time) {
    return Timestamp{date.year,   date.month,  date.day,       time.hour,
                     time.minute, time.second, time.nanosecond};
  });
}

const char* Convert(const SQL_TIMESTAMP_STRUCT& stamp, Timestamp& value) {
  // The struct's fraction is unsigned and counts nanoseconds. The comparison on the unsigned value
  // refuses what the cast to int could not represent.
  if (!ValidDate(stamp.year, stamp.month, stamp.day) ||
      !ValidTime(stamp.hour, stamp.minute, stamp.second, static_cast<int>(stamp.fraction)) ||
      stamp.fraction > 999999999U) {
    return kBadDateTime;
  }
  value = Timestamp{stamp.year,
                    stamp.month,
                    stamp.day,
                    stamp.hour,
                    stamp.minute,
                    stamp.second,
                    static_cast<int>(stamp.fraction)};
  return nullptr;
}

const char* Convert(const SQL_DATE_STRUCT& day, Date& value) {
  if (!ValidDate(day.year, day.month, day.day)) {
    return kBadDateTime;
  }
  value = Date{day.year, day.month, day.day};
  return nullptr;
}

const char* Convert(std::string_view text, SQLSMALLINT /*sqlType*/, Decimal& value) {
  // Built in a local and swapped in, so a refused text leaves the target's own text alone.
  std::string plain;
  if (!PlainDecimal(text, plain)) {
    return kBadCharacter;
  }
  value.text.swap(plain);
  return nullptr;
}

const char* Convert(std::string_view text, SQLSMALLINT /*sqlType*/, bool& value) {
  // Whole numbers are settled in this branch, where a wrong value is out of range; anything else
  // must be one of the words below, so "2" gives kOutOfRange but "1.0" gives kBadCharacter.
  if (IsInteger(text)) {
    std::string_view digits = text;
    if (digits.front() == '+' || digits.front() == '-') {
      digits.remove_prefix(1);
    }
    // Strips leading zeros but leaves one digit: "001" becomes "1" and "000" becomes "0".
    // Comparing text avoids overflow on a long number.
    while (digits.size() > 1 && digits.front() == '0') {
      digits.remove_prefix(1);
    }
    if (digits != "0" && digits != "1") {
      return kOutOfRange;
    }
    // "-1" is refused, while "-0" passes and reads as false.
    if (digits == "1" && text.front() == '-') {
      return kOutOfRange;
    }
    value = digits == "1";
    return nullptr;
  }
  if (EqualsIgnoringCase(text, "true") || EqualsIgnoringCase(text, "t")) {
    value = true;
  } else if (EqualsIgnoringCase(text, "false") || EqualsIgnoringCase(text, "f")) {
    value = false;
  } else {
    return kBadCharacter;
  }
  return nullptr;
}

ColumnType::Type ColumnTypeOf(SQLSMALLINT t, std::string_view typeName) {
  // Types with a single code are settled here; those with several codes fall through to the same
  // group tests that Takes uses, which keeps the reported type in line with what may be read.
  switch (t) {
    case SQL_TINYINT:
    case SQL_SMALLINT:
    case SQL_INTEGER:
      return ColumnType::kInteger;
    case SQL_BIGINT:
      return ColumnType::kBigInteger;
    case SQL_REAL:
      return ColumnType::kReal;
    case SQL_FLOAT:  // PostgreSQL's double precision
    case SQL_DOUBLE:
      return ColumnType::kDouble;
    case SQL_DECIMAL:
    case SQL_NUMERIC:
      return ColumnType::kDecimal;
    case SQL_BIT:
      return ColumnType::kBoolean;
    default:
      break;
  }
  if (IsText(t)) {
    // psqlODBC describes PostgreSQL's bool as a text by default (BoolsAsChar=1); its type name
    // tells.
    return EqualsIgnoringCase(typeName, "bool") ? ColumnType::kBoolean : ColumnType::kText;
  }
  if (IsBinary(t)) {
    return ColumnType::kBinary;
  }
  if (IsDate(t)) {
    return ColumnType::kDate;
  }
  if (IsTime(t)) {
    return ColumnType::kTime;
  }
  if (IsTimestamp(t)) {
    return ColumnType::kTimestamp;
  }
  // A type in none of the groups, such as a GUID, is reported as kOther and not refused.
  return ColumnType::kOther;
}

}  // namespace Vorna::Base::Database::Odbc
