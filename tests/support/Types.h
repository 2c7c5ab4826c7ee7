// Comparison and printing of the value types of Types.h, for the tests' expectations.
#ifndef VORNA_TESTS_SUPPORT_TYPES_H
#define VORNA_TESTS_SUPPORT_TYPES_H

#include <Vorna/Base/Database.h>

#include <ostream>

namespace Vorna::Base::Database {
// For the tests' comparisons and failure messages.
inline bool operator==(const Date& a, const Date& b) {
  return a.year == b.year && a.month == b.month && a.day == b.day;
}
// Equality is exact down to the nanosecond, so a value that lost its fraction on the way through a
// driver does not match.
inline bool operator==(const Time& a, const Time& b) {
  return a.hour == b.hour && a.minute == b.minute && a.second == b.second &&
         a.nanosecond == b.nanosecond;
}
inline bool operator==(const Timestamp& a, const Timestamp& b) {
  return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour &&
         a.minute == b.minute && a.second == b.second && a.nanosecond == b.nanosecond;
}
// Compares the texts and not the numbers they stand for: "1.0" and "1.00" are different here.
inline bool operator==(const Decimal& a, const Decimal& b) { return a.text == b.text; }
// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stay in the namespace of the
// types.
inline void PrintTo(const Date& d, std::ostream* out) {
  *out << d.year << '-' << d.month << '-' << d.day;
}
// The nanoseconds are a plain count without zero padding: 5 ns prints as ".5", not as half a
// second.
inline void PrintTo(const Time& t, std::ostream* out) {
  *out << t.hour << ':' << t.minute << ':' << t.second << '.' << t.nanosecond;
}
inline void PrintTo(const Timestamp& t, std::ostream* out) {
  *out << t.year << '-' << t.month << '-' << t.day << ' ' << t.hour << ':' << t.minute << ':'
       << t.second << '.' << t.nanosecond;
}
// The quotes make an empty text or a stray blank visible.
inline void PrintTo(const Decimal& d, std::ostream* out) { *out << '"' << d.text << '"'; }
}  // namespace Vorna::Base::Database

#endif  // VORNA_TESTS_SUPPORT_TYPES_H
