#include "Odbc/Column.h"

#include <algorithm>
#include <vector>

#include "Odbc/WideText.h"

namespace Vorna::Base::Database::Odbc {

namespace {

// The read table: the C type each target is read as.
template <typename T>
struct ReadType;
template <>
struct ReadType<int> {
  static constexpr SQLSMALLINT kCType = SQL_C_SLONG;
};
template <>
struct ReadType<long long> {
  static constexpr SQLSMALLINT kCType = SQL_C_SBIGINT;
};
template <>
struct ReadType<float> {
  static constexpr SQLSMALLINT kCType = SQL_C_FLOAT;
};
template <>
struct ReadType<double> {
  static constexpr SQLSMALLINT kCType = SQL_C_DOUBLE;
};
template <>
struct ReadType<char> {
  static constexpr SQLSMALLINT kCType = SQL_C_CHAR;
};
template <>
struct ReadType<char16_t> {
  static constexpr SQLSMALLINT kCType = SQL_C_WCHAR;
};

template <typename T>
bool ReadNumber(const ColumnRef& ref, T& value) {
  // Read into a local: some drivers (SQLite's) write 0 into the buffer for a NULL column, and
  // a NULL must leave the caller's variable as it was.
  T read{};
  SQLLEN indicator = 0;
  if (!Succeeded(
          SQLGetData(ref.stmt, ref.column, ReadType<T>::kCType, &read, sizeof read, &indicator))) {
    return false;
  }
  if (indicator != SQL_NULL_DATA) {
    value = read;
  }
  return true;
}

// The first read goes into a stack buffer of this many units, so that short texts cost one
// driver call and no allocation.
constexpr std::size_t kFirstUnits = 256;

// The most units offered to one continuation read. A longer value takes several reads, so that
// what is allocated follows what the driver delivers, not a length it merely reports.
constexpr std::size_t kMaxChunkUnits = std::size_t{1} << 26;

// True when a successful read into `capacityUnits` units left part of the value with the driver.
template <typename Unit>
bool Truncated(SQLRETURN rc, SQLLEN indicator, std::size_t capacityUnits) {
  return rc == SQL_SUCCESS_WITH_INFO &&
         (indicator == SQL_NO_TOTAL ||
          indicator >= static_cast<SQLLEN>(capacityUnits * sizeof(Unit)));
}

template <typename Unit>
std::size_t LengthToTerminator(const Unit* units, std::size_t limit) {
  const Unit* terminator = std::char_traits<Unit>::find(units, limit, Unit{0});
  return terminator == nullptr ? limit : static_cast<std::size_t>(terminator - units);
}

// Reads what the driver still holds of a column and appends it to `text`. `reported` is the
// driver's indicator from the previous piece: the bytes it held before that piece, or
// SQL_NO_TOTAL; `delivered` is how many units that piece gave. False when a continuation fails.
template <typename Unit>
bool ReadRemainder(const ColumnRef& ref, SQLLEN reported, std::size_t delivered,
                   std::basic_string<Unit>& text) {
  for (;;) {
    std::size_t chunk;  // units offered, terminator included
    if (reported == SQL_NO_TOTAL) {
      chunk = std::max<std::size_t>(text.size(), 4096);
    } else {
      const auto held = static_cast<std::size_t>(reported) / sizeof(Unit);
      chunk = std::max<std::size_t>(held > delivered ? held - delivered : 0, 1) + 1;
    }
    chunk = std::min(chunk, kMaxChunkUnits);
    const std::size_t done = text.size();
    text.resize(done + chunk);
    SQLLEN indicator = 0;
    const SQLRETURN rc = SQLGetData(ref.stmt, ref.column, ReadType<Unit>::kCType, &text[done],
                                    static_cast<SQLLEN>(chunk * sizeof(Unit)), &indicator);
    if (rc == SQL_NO_DATA) {  // the previous piece ended exactly with the value
      text.resize(done);
      return true;
    }
    if (!Succeeded(rc)) {
      return false;
    }
    if (!Truncated<Unit>(rc, indicator, chunk)) {
      text.resize(done + LengthToTerminator(text.data() + done, chunk - 1));
      return true;
    }
    delivered = chunk - 1;
    text.resize(done + delivered);
    reported = indicator;
  }
}

void Assign(const char* units, std::size_t count, std::string& value) {
  value.assign(units, count);
}

void Assign(const char16_t* units, std::size_t count, std::wstring& value) {
  FromUtf16(units, count, value);
}

// Hands a whole long value to the target: a narrow one without copying it again.
void Take(std::string& text, std::string& value) { value.swap(text); }

void Take(const std::u16string& text, std::wstring& value) {
  FromUtf16(text.data(), text.size(), value);
}

template <typename Unit, typename Target>
bool ReadText(const ColumnRef& ref, Target& value) {
  Unit first[kFirstUnits];
  first[0] = Unit{0};
  SQLLEN indicator = 0;
  const SQLRETURN rc =
      SQLGetData(ref.stmt, ref.column, ReadType<Unit>::kCType, first, sizeof first, &indicator);
  if (!Succeeded(rc)) {
    if (indicator <= 0) {
      return false;
    }
    // The driver refused the buffer but told the length: read the value whole in one call.
    const auto length = static_cast<std::size_t>(indicator);
    std::vector<Unit> whole(length + 1, Unit{0});
    SQLGetData(ref.stmt, ref.column, ReadType<Unit>::kCType, whole.data(),
               static_cast<SQLLEN>(whole.size() * sizeof(Unit)), &indicator);
    Assign(whole.data(), LengthToTerminator(whole.data(), length), value);
    return true;
  }
  if (indicator == SQL_NULL_DATA) {
    value.clear();
    return true;
  }
  if (!Truncated<Unit>(rc, indicator, kFirstUnits)) {
    Assign(first, LengthToTerminator(first, kFirstUnits - 1), value);
    return true;
  }
  // A long value: the driver filled the buffer and keeps the rest for further calls. Join the
  // pieces before converting, since a piece can end inside a character.
  std::basic_string<Unit> text;
  if (indicator != SQL_NO_TOTAL) {
    text.reserve(std::min(static_cast<std::size_t>(indicator) / sizeof(Unit) + 1, kMaxChunkUnits));
  }
  text.assign(first, kFirstUnits - 1);
  if (!ReadRemainder(ref, indicator, kFirstUnits - 1, text)) {
    return false;
  }
  text.resize(LengthToTerminator(text.data(), text.size()));
  Take(text, value);
  return true;
}

}  // namespace

bool ReadColumn(const ColumnRef& ref, int& value) { return ReadNumber(ref, value); }
bool ReadColumn(const ColumnRef& ref, long long& value) { return ReadNumber(ref, value); }
bool ReadColumn(const ColumnRef& ref, float& value) { return ReadNumber(ref, value); }
bool ReadColumn(const ColumnRef& ref, double& value) { return ReadNumber(ref, value); }
bool ReadColumn(const ColumnRef& ref, std::string& value) { return ReadText<char>(ref, value); }
bool ReadColumn(const ColumnRef& ref, std::wstring& value) {
  return ReadText<char16_t>(ref, value);
}

}  // namespace Vorna::Base::Database::Odbc
