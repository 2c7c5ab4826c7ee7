/*
 * Reads a query result many rows at a time into column-wise buffers that the driver fills, then
 * hands cells out one row at a time. Bind sizes and registers the buffers, Fetch fills them and
 * mends cut texts and doubtful dates, and the reads work on the row that row_ names. The driver
 * keeps the addresses of fetched_, status_ and the cell buffers, so while the handle lives Unbind
 * must run before they are freed.
 */
#include "Odbc/RowBlock.h"

#include <algorithm>
#include <ctime>

#include "Odbc/Attribute.h"
#include "Odbc/Column.h"
#include "Odbc/WideText.h"

namespace Vorna::Base::Database::Odbc {

namespace {

// Zero stands for "not a number": Bind then takes the size from textBytes, and TakeAgain applies
// the rule for texts.
std::size_t NumberBytes(SQLSMALLINT cType) {
  switch (cType) {
    case SQL_C_SLONG:
      return sizeof(SQLINTEGER);
    case SQL_C_SBIGINT:
      return sizeof(SQLBIGINT);
    case SQL_C_DOUBLE:
      return sizeof(SQLDOUBLE);
    default:
      return 0;
  }
}

// The terminator has to fit too: in 8 bytes of char, an indicator of 7 fits and 8 means a cut. A
// negative indicator never fits, so callers sort out NULL first.
template <typename Unit>
bool TextFits(SQLLEN indicator, std::size_t room) {
  return indicator >= 0 && static_cast<std::size_t>(indicator) + sizeof(Unit) <= room;
}

// Up to the first NUL, as a read of one row cuts a text.
template <typename Unit>
std::size_t TextUnits(const unsigned char* data, SQLLEN indicator) {
  const auto* units = reinterpret_cast<const Unit*>(data);
  const std::size_t told = static_cast<std::size_t>(indicator) / sizeof(Unit);
  const Unit* end = std::char_traits<Unit>::find(units, told, Unit{0});
  return end == nullptr ? told : static_cast<std::size_t>(end - units);
}

// The local date of `when` as year * 10000 + month * 100 + day, which orders as the dates do.
int LocalDate(std::time_t when) {
  std::tm day{};
  if (localtime_r(&when, &day) == nullptr) {
    return 0;
  }
  // tm_year counts from 1900 and tm_mon from 0, so 10 March 2024 (124, 2, 10) gives 20240310.
  return ((day.tm_year + 1900) * 10000) + ((day.tm_mon + 1) * 100) + day.tm_mday;
}

// Any byte but 0: a struct the driver left alone is not all zeros.
constexpr unsigned char kUnwritten = 0xFF;

}  // namespace

bool RowBlock::Bind(SQLHSTMT stmt, const ReadPattern& pattern,
                    const std::vector<SQLSMALLINT>& bound, const std::vector<SQLLEN>& textBytes,
                    SQLULEN rows, FetchProfile profile, SQLLEN firstRow) {
  profile_ = profile;
  const std::vector<SQLSMALLINT>& types = pattern.types();
  cells_.assign(types.size(), Cell{});
  status_.assign(rows, SQLUSMALLINT{0});
  capacity_ = rows;
  fetched_ = 0;
  row_ = 0;
  nextRow_ = firstRow;
  firstRow_ = nextRow_;
  rowErrorMet_ = false;
  zeroDates_ = false;
  midnightFrom_ = 1;
  midnightTo_ = 0;
  // Active from the first step on, so that Unbind undoes whichever steps the driver took.
  active_ = true;
  bool done = Succeeded(SQLSetStmtAttr(stmt, SQL_ATTR_ROW_ARRAY_SIZE, IntegerAttribute(rows), 0)) &&
              Succeeded(SQLSetStmtAttr(stmt, SQL_ATTR_ROWS_FETCHED_PTR, &fetched_, 0)) &&
              Succeeded(SQLSetStmtAttr(stmt, SQL_ATTR_ROW_STATUS_PTR, status_.data(), 0));
  for (std::size_t i = 0; done && i < types.size(); ++i) {
    Cell& cell = cells_[i];
    cell.read = types[i];
    cell.cType = bound[i];
    const std::size_t number = NumberBytes(cell.cType);
    cell.elementBytes = number != 0 ? number : static_cast<std::size_t>(textBytes[i]);
    // Row r starts at r * elementBytes: with 21 bytes a cell, row 2 begins at byte 42. The buffer
    // must not be resized once SQLBindCol has its address.
    cell.data.resize(cell.elementBytes * rows);
    cell.indicators.assign(rows, SQLLEN{0});
    const bool readAgain =
        cell.IsText() ||
        (cell.IsStamp() && profile_.timestamps == TimestampCells::kStructMidnightReadAgain);
    cell.zeroDateAsNull =
        (cell.IsStamp() && profile_.timestamps == TimestampCells::kStructZeroDateAsNull) ||
        (cell.cType == SQL_C_TYPE_DATE && profile_.dates == TimestampCells::kStructZeroDateAsNull);
    zeroDates_ = zeroDates_ || cell.zeroDateAsNull;
    // The first timestamp column sets the range; for later ones it is no longer empty, so they
    // share the same dates.
    if (cell.IsStamp() && readAgain && profile_.recovery != CutCellRecovery::kNone &&
        midnightFrom_ > midnightTo_) {
      // psqlODBC dates such a struct by the statement's local time: a day either side allows
      // for the zone and for a result read across midnight.
      constexpr std::time_t kTwoDays = std::time_t{2} * 24 * 60 * 60;
      const std::time_t now = std::time(nullptr);
      midnightFrom_ = LocalDate(now - kTwoDays);
      midnightTo_ = LocalDate(now + kTwoDays);
    }
    // AnyToReadAgain takes an empty recovered to mean the column is never read again. Only the
    // vector that ReadColumn will write to is sized.
    if (readAgain && profile_.recovery != CutCellRecovery::kNone) {
      cell.recovered.assign(rows, 0);
      if (cell.cType == SQL_C_WCHAR) {
        cell.wholeWide.resize(rows);
      } else {
        cell.whole.resize(rows);
      }
    }
    done =
        Succeeded(SQLBindCol(stmt, static_cast<SQLUSMALLINT>(i + 1), cell.cType, cell.data.data(),
                             static_cast<SQLLEN>(cell.elementBytes), cell.indicators.data()));
  }
  if (!done) {
    Unbind(stmt);
  }
  return done;
}

void RowBlock::Unbind(SQLHSTMT stmt) {
  if (!active_) {
    return;
  }
  // The driver drops its addresses before Clear frees the memory behind them; the other way round,
  // a later fetch could write into freed buffers.
  SQLFreeStmt(stmt, SQL_UNBIND);
  // Back to one row, or the row-by-row SQLFetch that follows would pass over the rest of each
  // rowset.
  SQLSetStmtAttr(stmt, SQL_ATTR_ROW_ARRAY_SIZE, IntegerAttribute(1), 0);
  SQLSetStmtAttr(stmt, SQL_ATTR_ROWS_FETCHED_PTR, nullptr, 0);
  SQLSetStmtAttr(stmt, SQL_ATTR_ROW_STATUS_PTR, nullptr, 0);
  Clear();
}

void RowBlock::Clear() {
  cells_.clear();
  status_.clear();
  fetched_ = 0;
  row_ = 0;
  capacity_ = 0;
  active_ = false;
  rowErrorMet_ = false;
}

SQLRETURN RowBlock::Fetch(SQLHSTMT stmt) {
  fetched_ = 0;
  row_ = 0;
  rowErrorMet_ = false;
  for (Cell& cell : cells_) {
    // readInRow holds row_ + 1, so a 1 left from the last block's first row would make the new
    // first row look already read.
    cell.readInRow = 0;
    // The long texts of the last block go with it, read or not.
    for (std::size_t row = 0; cell.anyRecovered && row < cell.recovered.size(); ++row) {
      if (cell.recovered[row] != 0) {
        cell.recovered[row] = 0;
        cell.Release(row);
      }
    }
    cell.anyRecovered = false;
  }
  // Refilled before each fetch, since zeros left by the last block would make a plain NULL pass
  // for a zero date.
  if (zeroDates_) {
    for (Cell& cell : cells_) {
      if (cell.zeroDateAsNull) {
        std::fill(cell.data.begin(), cell.data.end(), kUnwritten);
      }
    }
  }
  const SQLRETURN rc = SQLFetch(stmt);
  if (!Succeeded(rc)) {
    fetched_ = 0;
    return rc;
  }
  // Later loops use fetched_ as their bound into arrays of capacity_ elements.
  fetched_ = std::min(fetched_, capacity_);
  // These number rows of the whole result: bound from row 4 with 100 rows a block, a full first
  // fetch gives firstRow_ 4 and nextRow_ 104.
  firstRow_ = nextRow_;
  nextRow_ += static_cast<SQLLEN>(fetched_);
  // Rows in error come with SQL_SUCCESS_WITH_INFO while the others stay readable, so the block is
  // kept and RowError gives the record on such a row. This precedes RecoverCutTexts, whose own
  // calls would replace the diagnostics.
  if (rc == SQL_SUCCESS_WITH_INFO &&
      std::find(status_.begin(), status_.begin() + static_cast<std::ptrdiff_t>(fetched_),
                SQLUSMALLINT{SQL_ROW_ERROR}) !=
          status_.begin() + static_cast<std::ptrdiff_t>(fetched_)) {
    // Read now: the next call on the handle clears it.
    bool whole = false;
    rowErrorMet_ = ReadFirstRecord(SQL_HANDLE_STMT, stmt, rowError_, whole);
    if (rowErrorMet_ && !whole) {
      ReadWholeFirstRecord(SQL_HANDLE_STMT, stmt, rowError_);
    }
  }
  if (zeroDates_) {
    RestoreZeroDates();
  }
  if (profile_.recovery != CutCellRecovery::kNone) {
    const SQLRETURN recovered = RecoverCutTexts(stmt);
    if (!Succeeded(recovered)) {
      // A half-recovered block is not handed out: with fetched_ at 0, Take refuses its cells.
      fetched_ = 0;
      return recovered;
    }
  }
  return rc;
}

void RowBlock::Cell::Release(SQLULEN row) {
  if (!whole.empty()) {
    std::string().swap(whole[row]);
  }
  if (!wholeWide.empty()) {
    std::wstring().swap(wholeWide[row]);
  }
}

bool RowBlock::Cell::Cut(SQLULEN row) const {
  const SQLLEN indicator = indicators[row];
  // SQL_NULL_DATA is negative, which TextFits would report as a cut.
  if (indicator == SQL_NULL_DATA) {
    return false;
  }
  return cType == SQL_C_WCHAR ? !TextFits<char16_t>(indicator, elementBytes)
                              : !TextFits<char>(indicator, elementBytes);
}

void RowBlock::RestoreZeroDates() {
  for (Cell& cell : cells_) {
    if (!cell.zeroDateAsNull) {
      continue;
    }
    for (SQLULEN row = 0; row < fetched_; ++row) {
      if (cell.indicators[row] != SQL_NULL_DATA) {
        continue;
      }
      const unsigned char* data = cell.data.data() + (row * cell.elementBytes);
      if (std::all_of(data, data + cell.elementBytes,
                      [](unsigned char byte) { return byte == 0; })) {
        // No longer SQL_NULL_DATA, so ReadStruct hands out the zeroed struct. A real NULL still
        // holds the kUnwritten bytes and stays NULL.
        cell.indicators[row] = static_cast<SQLLEN>(cell.elementBytes);
      }
    }
  }
}

bool RowBlock::ReadAgain(const Cell& cell, SQLULEN row) const {
  if (cell.IsText()) {
    return cell.Cut(row);
  }
  if (!cell.IsStamp() || midnightFrom_ > midnightTo_ || cell.indicators[row] == SQL_NULL_DATA) {
    return false;
  }
  SQL_TIMESTAMP_STRUCT stamp{};
  std::memcpy(&stamp, cell.data.data() + (row * cell.elementBytes), sizeof stamp);
  // Only an exact midnight is in doubt. With a range of 20240308 to 20240312, 2024-03-10 00:00:00
  // is read again, while 00:00:01 that day, or midnight on 2024-03-20, is kept.
  if (stamp.hour != 0 || stamp.minute != 0 || stamp.second != 0 || stamp.fraction != 0) {
    return false;
  }
  const int date = (stamp.year * 10000) + (stamp.month * 100) + stamp.day;
  return date >= midnightFrom_ && date <= midnightTo_;
}

SQLRETURN RowBlock::Position(SQLHSTMT stmt, SQLULEN row, bool& moved) {
  if (profile_.recovery == CutCellRecovery::kSetPos) {
    // SQLSetPos counts from 1 within the block, so row 2 is position 3; the absolute fetch below
    // counts in the result, so in a block starting at 104 the same row is 106.
    return SQLSetPos(stmt, static_cast<SQLSETPOSIROW>(row + 1), SQL_POSITION, SQL_LOCK_NO_CHANGE);
  }
  // The row alone, into the first element of each buffer: the block is fetched again after.
  if (!moved) {
    // Set before the call, so that RecoverCutTexts restores the array size even when this change
    // fails.
    moved = true;
    const SQLRETURN rc = SQLSetStmtAttr(stmt, SQL_ATTR_ROW_ARRAY_SIZE, IntegerAttribute(1), 0);
    if (!Succeeded(rc)) {
      return rc;
    }
  }
  return SQLFetchScroll(stmt, SQL_FETCH_ABSOLUTE, firstRow_ + static_cast<SQLLEN>(row));
}

bool RowBlock::AnyToReadAgain() const {
  for (const Cell& cell : cells_) {
    if (cell.recovered.empty()) {
      continue;  // never read again
    }
    for (SQLULEN row = 0; row < fetched_; ++row) {
      if (ReadAgain(cell, row)) {
        return true;
      }
    }
  }
  return false;
}

SQLRETURN RowBlock::RecoverCutTexts(SQLHSTMT stmt) {
  if (!AnyToReadAgain()) {
    return SQL_SUCCESS;
  }
  // A fetch of one row rewrites the count and the first row's status and cells, which were
  // read before it.
  const SQLULEN fetched = fetched_;
  bool moved = false;
  SQLRETURN rc = SQL_SUCCESS;
  // Rows go upwards because a single-row fetch overwrites element 0: once row 5 has been fetched
  // there, row 0 must no longer be needed.
  for (SQLULEN row = 0; row < fetched && Succeeded(rc); ++row) {
    if (status_[row] == SQL_ROW_ERROR) {
      continue;
    }
    bool positioned = false;
    for (std::size_t i = 0; i < cells_.size() && Succeeded(rc); ++i) {
      Cell& cell = cells_[i];
      if (!ReadAgain(cell, row)) {
        continue;
      }
      if (!positioned) {
        rc = Position(stmt, row, moved);
        positioned = true;
        if (!Succeeded(rc)) {
          break;
        }
      }
      const ColumnRef ref{stmt, static_cast<SQLUSMALLINT>(i + 1)};
      // A doubtful timestamp is read as narrow text too, and ReadStruct then returns that text in
      // place of the struct.
      const bool read = cell.cType == SQL_C_WCHAR ? ReadColumn(ref, cell.wholeWide[row])
                                                  : ReadColumn(ref, cell.whole[row]);
      rc = read ? SQL_SUCCESS : SQL_ERROR;
      cell.recovered[row] = read ? 1 : 0;
      cell.anyRecovered = true;
    }
  }
  if (moved) {
    // Back to the whole block, so that the next SQLFetch goes on after it.
    const SQLRETURN resized =
        SQLSetStmtAttr(stmt, SQL_ATTR_ROW_ARRAY_SIZE, IntegerAttribute(capacity_), 0);
    // This puts the cut texts back into the buffers; whole, wholeWide and recovered lie apart from
    // them and keep what was read.
    const SQLRETURN back =
        Succeeded(resized) ? SQLFetchScroll(stmt, SQL_FETCH_ABSOLUTE, firstRow_) : resized;
    rc = Succeeded(rc) ? back : rc;
    fetched_ = std::min(fetched_, capacity_);
    if (Succeeded(rc) && fetched_ != fetched) {
      rc = SQL_ERROR;  // the result changed under the block
    }
  }
  return rc;
}

RowBlock::Outcome RowBlock::ReadText(SQLUSMALLINT column, SQLSMALLINT read, std::string_view& text,
                                     bool& null) {
  Cell* cell = nullptr;
  const Outcome taken = Take(column, read, cell);
  return taken == Outcome::kRead ? TextOf(*cell, text, null) : taken;
}

// null is set to true but never to false, so the caller clears it beforehand. The recovered text
// comes before the size check, because its indicator may still tell of a cut.
RowBlock::Outcome RowBlock::TextOf(Cell& cell, std::string_view& text, bool& null) const {
  const SQLLEN indicator = cell.indicators[row_];
  if (indicator == SQL_NULL_DATA) {
    text = {};
    null = true;
    return Outcome::kRead;
  }
  if (cell.Recovered(row_)) {
    text = cell.whole[row_];
    return Outcome::kRead;
  }
  if (!TextFits<char>(indicator, cell.elementBytes)) {
    return Outcome::kRefused;
  }
  const unsigned char* data = cell.data.data() + (row_ * cell.elementBytes);
  text = std::string_view(reinterpret_cast<const char*>(data), TextUnits<char>(data, indicator));
  return Outcome::kRead;
}

// readInRow stays as it is, so a third read gets the same answer. A text that is not NULL gets
// kNoData, which matters because Read moves a recovered string out the first time.
RowBlock::Outcome RowBlock::TakeAgain(const Cell& cell) const {
  const bool number = NumberBytes(cell.cType) != 0;
  const bool null = cell.indicators[row_] == SQL_NULL_DATA;
  const bool again = number ? profile_.rereadsNumbers || (null && profile_.rereadsNullNumbers)
                            : null && profile_.rereadsNullTexts;
  return again ? Outcome::kRead : Outcome::kNoData;
}

bool RowBlock::Assign(const unsigned char* data, SQLLEN indicator, std::size_t room,
                      std::string& value) {
  if (data == nullptr) {
    value.clear();
    return true;
  }
  if (!TextFits<char>(indicator, room)) {
    return false;
  }
  value.assign(reinterpret_cast<const char*>(data), TextUnits<char>(data, indicator));
  return true;
}

bool RowBlock::Assign(const unsigned char* data, SQLLEN indicator, std::size_t room,
                      std::wstring& value) {
  if (data == nullptr) {
    value.clear();
    return true;
  }
  if (!TextFits<char16_t>(indicator, room)) {
    return false;
  }
  // wchar_t may be wider than a UTF-16 unit, so the text is converted, not copied. The indicator
  // counts bytes: 6 means at most 3 units and needs 8 bytes of room.
  FromUtf16(reinterpret_cast<const char16_t*>(data), TextUnits<char16_t>(data, indicator), value);
  return true;
}

}  // namespace Vorna::Base::Database::Odbc
