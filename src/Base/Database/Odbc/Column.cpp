#include "Odbc/Column.h"

#include <algorithm>
#include <cstdint>

#include "Odbc/CType.h"
#include "Odbc/WideText.h"

namespace Vorna::Base::Database::Odbc {

namespace {

void MarkNull(const ColumnRef& ref) {
  if (ref.null != nullptr) {
    *ref.null = true;
  }
}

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
  } else {
    MarkNull(ref);
  }
  return true;
}

// The first read goes into a stack buffer of this many units, so that short texts cost one
// driver call and no allocation.
constexpr std::size_t kFirstUnits = 256;

// A length the driver reports is believed up to this many bytes; beyond it, what a read offers
// grows with what has arrived (at most doubling the text), so that a length the driver claims
// but does not deliver costs no more than this.
constexpr std::size_t kTrustedBytes = std::size_t{1} << 20;

// The first piece offered when the driver does not tell the length (SQL_NO_TOTAL), in units.
constexpr std::size_t kUntoldUnits = 4096;

// The most units offered to one read.
constexpr std::size_t kMaxPieceUnits = std::size_t{1} << 26;

constexpr std::size_t kNoTotal = SIZE_MAX;

// True when a successful read into `capacity` units left part of the value with the driver.
template <typename Unit>
bool Truncated(SQLRETURN rc, SQLLEN indicator, std::size_t capacity) {
  return rc == SQL_SUCCESS_WITH_INFO &&
         (indicator == SQL_NO_TOTAL || indicator >= static_cast<SQLLEN>(capacity * sizeof(Unit)));
}

template <typename Unit>
std::size_t Units(SQLLEN bytes) {
  return static_cast<std::size_t>(bytes) / sizeof(Unit);
}

// Every piece is measured up to its terminator: a driver may end a piece short of the buffer
// rather than split a character.
template <typename Unit>
std::size_t LengthToTerminator(const Unit* units, std::size_t limit) {
  const Unit* terminator = std::char_traits<Unit>::find(units, limit, Unit{0});
  return terminator == nullptr ? limit : static_cast<std::size_t>(terminator - units);
}

// Reads the pieces that the driver still holds of a value and appends them to `text`, which
// holds what arrived so far. `reported` is the indicator of the previous read: the bytes the
// driver held before that read's piece, or SQL_NO_TOTAL; `arrived` says whether that read
// delivered a piece at all, `shortPiece` whether its piece ended before the buffer did.
//
// False when a read fails, and for a driver that would never end the value: one whose piece
// adds nothing although it reports more, or whose text passes the first total it reported by
// more than a piece.
template <typename Unit>
bool ReadRest(const ColumnRef& ref, SQLSMALLINT cType, SQLLEN reported, bool arrived,
              bool shortPiece, std::basic_string<Unit>& text) {
  std::size_t total = reported >= 0 ? Units<Unit>(reported) : kNoTotal;
  std::size_t pieceStart = 0;  // where the previous read's piece begins in `text`
  for (;;) {
    const std::size_t done = text.size();
    const std::size_t delivered = done - pieceStart;
    std::size_t wanted;
    if (reported == SQL_NO_TOTAL) {
      wanted = std::max(done, kUntoldUnits);
    } else {
      const std::size_t held = Units<Unit>(reported);
      wanted = std::min(held > delivered ? held - delivered : 0,
                        std::max(done, kTrustedBytes / sizeof(Unit)));
    }
    const std::size_t capacity = std::min(wanted, kMaxPieceUnits) + 1;  // and a terminator
    text.resize(done + capacity);
    SQLLEN indicator = 0;
    const SQLRETURN rc = SQLGetData(ref.stmt, ref.column, cType, &text[done],
                                    static_cast<SQLLEN>(capacity * sizeof(Unit)), &indicator);
    if (rc == SQL_NO_DATA) {  // the previous piece ended exactly with the value
      text.resize(done);
      return arrived;
    }
    if (!Succeeded(rc)) {
      return false;
    }
    if (shortPiece && indicator >= 0 && reported > indicator &&
        Units<Unit>(reported - indicator) > delivered) {
      // The previous piece held more than up to its terminator: a NUL inside the value, where
      // the text ends.
      text.resize(done);
      return true;
    }
    const std::size_t piece = LengthToTerminator(&text[done], capacity - 1);
    text.resize(done + piece);
    // A warning with nothing delivered, while the driver still reports data, is no progress
    // even where the buffer had room for all it reported.
    const bool stalled = piece == 0 && rc == SQL_SUCCESS_WITH_INFO && indicator != 0;
    if (!stalled && !Truncated<Unit>(rc, indicator, capacity)) {
      return true;
    }
    const bool beyondTotal =
        total != kNoTotal && text.size() > total && text.size() - total > capacity - 1;
    if (stalled || beyondTotal) {
      return false;
    }
    if (total == kNoTotal && indicator >= 0) {
      total = done + Units<Unit>(indicator);
    }
    arrived = true;
    shortPiece = piece < capacity - 1;
    pieceStart = done;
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
  constexpr SQLSMALLINT kCType = CType<Target>::kValue;
  Unit first[kFirstUnits];
  first[0] = Unit{0};
  SQLLEN indicator = 0;
  const SQLRETURN rc = SQLGetData(ref.stmt, ref.column, kCType, first, sizeof first, &indicator);
  std::basic_string<Unit> text;
  bool arrived = false;
  bool shortPiece = false;
  if (!Succeeded(rc)) {
    // Some drivers refuse a buffer too small for the value but report its length. The value is
    // then read like the rest of a long one, which trusts that length only so far.
    if (indicator <= 0) {
      return false;
    }
  } else if (indicator == SQL_NULL_DATA) {
    value.clear();
    MarkNull(ref);
    return true;
  } else {
    const std::size_t length = LengthToTerminator(first, kFirstUnits - 1);
    if (!Truncated<Unit>(rc, indicator, kFirstUnits)) {
      Assign(first, length, value);
      return true;
    }
    // A long value: the driver keeps the rest for further reads. The pieces are joined before
    // converting, since a piece can end inside a character.
    text.assign(first, length);
    arrived = true;
    shortPiece = length < kFirstUnits - 1;
  }
  if (!ReadRest(ref, kCType, indicator, arrived, shortPiece, text)) {
    return false;
  }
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
