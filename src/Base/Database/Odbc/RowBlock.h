#ifndef VORNA_BASE_DATABASE_ODBC_ROW_BLOCK_H
#define VORNA_BASE_DATABASE_ODBC_ROW_BLOCK_H

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "Odbc/CType.h"
#include "Odbc/Diagnostics.h"
#include "Odbc/DriverProfile.h"
#include "Odbc/Handle.h"

namespace Vorna::Base::Database::Odbc {

// The types read through the driver's text of the column (Values.h) are noted by these, and
// their cells are bound as SQL_C_CHAR: the block hands over the very text a read of one row
// converts.
inline constexpr SQLSMALLINT kReadAsDate = SQL_C_TYPE_DATE;
inline constexpr SQLSMALLINT kReadAsTime = SQL_C_TYPE_TIME;
inline constexpr SQLSMALLINT kReadAsTimestamp = SQL_C_TYPE_TIMESTAMP;
inline constexpr SQLSMALLINT kReadAsDecimal = SQL_C_NUMERIC;
inline constexpr SQLSMALLINT kReadAsBool = SQL_C_BIT;

// The C type a cell noted as `read` is bound as, but for a timestamp or date column whose struct
// the driver's profile takes (TimestampCells).
inline SQLSMALLINT BoundType(SQLSMALLINT read) {
  switch (read) {
    case kReadAsDate:
    case kReadAsTime:
    case kReadAsTimestamp:
    case kReadAsDecimal:
    case kReadAsBool:
      return SQL_C_CHAR;
    default:
      return read;
  }
}

// An allocator whose elements start uninitialised: a vector's resize then allocates only.
template <typename T>
struct UnfilledAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UnfilledAllocator<U>;
  };
  UnfilledAllocator() = default;
  template <typename U>
  explicit UnfilledAllocator(const UnfilledAllocator<U>& /*other*/) noexcept {}
  template <typename U>
  void construct(U* place) noexcept {
    ::new (static_cast<void*>(place)) U;
  }
};

// How the first row of a result read its columns: a block binds each column as the C type that
// row read it as, so that a bound cell holds what SQLGetData of that type would have given.
class ReadPattern {
 public:
  void Start(int columns) {
    types_.assign(static_cast<std::size_t>(columns), SQLSMALLINT{0});
    mixed_ = false;
  }
  void Clear() {
    types_.clear();
    mixed_ = false;
  }
  // A read of `column` as `cType` in the first row. A second read of a column, of whatever
  // type, leaves the result row by row: what a repeated SQLGetData answers differs by driver.
  void Note(SQLUSMALLINT column, SQLSMALLINT cType) {
    const std::size_t slot = column - 1U;
    if (slot >= types_.size() || types_[slot] != 0) {
      mixed_ = true;
      return;
    }
    types_[slot] = cType;
  }
  // A read the rows of a block cannot answer (the types read by their column's SQL type).
  void KeepRowByRow() { mixed_ = true; }
  // Every column read exactly once.
  bool Complete() const {
    if (mixed_ || types_.empty()) {
      return false;
    }
    for (const SQLSMALLINT type : types_) {
      if (type == 0) {
        return false;
      }
    }
    return true;
  }
  const std::vector<SQLSMALLINT>& types() const { return types_; }

 private:
  std::vector<SQLSMALLINT> types_;  // per column; 0: not read
  bool mixed_ = false;
};

// The longest text, in characters as the driver declares them, that a block holds. Longer or
// unbounded columns keep their result row by row.
inline constexpr SQLULEN kBlockTextCharacters = 255;

// Rows fetched together into the library's own column-wise buffers (SQL_ATTR_ROW_ARRAY_SIZE,
// SQL_ATTR_ROWS_FETCHED_PTR, SQL_ATTR_ROW_STATUS_PTR, one SQLBindCol per column). A cell is
// handed out only as the C type it was bound as, once per row; any other read is refused, since
// the rows are no longer the driver's to read again.
class RowBlock {
 public:
  // kNoData: a repeated read the driver would have answered with SQL_NO_DATA.
  enum class Outcome : unsigned char { kRead, kNoData, kRefused };

  bool Active() const { return active_; }

  // Binds the columns of `stmt` as `pattern` read them, `rows` at a time, from the result's row
  // `firstRow` on (the rows before it were read one at a time), each as the C type in `bound`;
  // `textBytes` holds per column the buffer a text or a struct needs (0 for a number). False, with
  // nothing left bound, when the driver refuses a step. A number read again in its row is answered
  // as the driver's SQLGetData answers it (`profile`); any other repeated read gets SQL_NO_DATA's
  // answer. A text the driver cut is read whole by the profile's recovery as the block arrives.
  bool Bind(SQLHSTMT stmt, const ReadPattern& pattern, const std::vector<SQLSMALLINT>& bound,
            const std::vector<SQLLEN>& textBytes, SQLULEN rows, FetchProfile profile,
            SQLLEN firstRow);
  // Undoes Bind on a handle that stays: the next result is read row by row until it qualifies.
  void Unbind(SQLHSTMT stmt);
  // Forgets the buffers of a handle that was freed.
  void Clear();

  // Moves to the next row of the block; false when the block has none left.
  bool Next() {
    ++row_;
    return row_ < fetched_;
  }
  // Fetches the next block and reads whole the texts the driver cut in it (the caller marks
  // the calls for Cancel). Afterwards the block stands on its first row.
  SQLRETURN Fetch(SQLHSTMT stmt);

  template <typename T>
  Outcome Read(SQLUSMALLINT column, T& value, bool& null) {
    Cell* cell = nullptr;
    const Outcome taken = Take(column, CType<T>::kValue, cell);
    if (taken != Outcome::kRead) {
      return taken;
    }
    const SQLLEN indicator = cell->indicators[row_];
    if (indicator == SQL_NULL_DATA) {
      Assign(nullptr, 0, 0, value);
      null = true;
      return Outcome::kRead;
    }
    if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::wstring>) {
      if (cell->Recovered(row_)) {
        value = std::move(WholeOf<T>(*cell)[row_]);
        return Outcome::kRead;
      }
    }
    const unsigned char* data = cell->data.data() + (row_ * cell->elementBytes);
    return Assign(data, indicator, cell->elementBytes, value) ? Outcome::kRead : Outcome::kRefused;
  }
  // The text of a cell noted as `read` (a kReadAs type), for the caller to convert as a read
  // of one row converts it; `text` is empty and `null` set for NULL. The view lasts until the
  // next read, move or fetch.
  Outcome ReadText(SQLUSMALLINT column, SQLSMALLINT read, std::string_view& text, bool& null);
  // A cell noted as `read` (kReadAsTimestamp, kReadAsDate): the driver's struct in `value`
  // (`isStruct` set) where the cell was bound as one and not read again as text; otherwise its
  // text, as ReadText gives it.
  template <typename Struct>
  Outcome ReadStruct(SQLUSMALLINT column, SQLSMALLINT read, Struct& value, bool& isStruct,
                     std::string_view& text, bool& null) {
    Cell* cell = nullptr;
    const Outcome taken = Take(column, read, cell);
    isStruct = false;
    if (taken != Outcome::kRead) {
      return taken;
    }
    if (!cell->IsStruct() || cell->Recovered(row_)) {
      return TextOf(*cell, text, null);
    }
    if (cell->indicators[row_] == SQL_NULL_DATA) {
      null = true;
      return Outcome::kRead;
    }
    std::memcpy(&value, cell->data.data() + (row_ * cell->elementBytes), sizeof value);
    isStruct = true;
    return Outcome::kRead;
  }
  // The driver's record for a row the block fetch reported in error, when the refused read met
  // one; null for a read the block could not answer for any other reason.
  const DiagRecord* RowError() const {
    return rowErrorMet_ && row_ < fetched_ && status_[row_] == SQL_ROW_ERROR ? &rowError_ : nullptr;
  }
  bool HasRow() const { return row_ < fetched_; }

 private:
  struct Cell {
    SQLSMALLINT read = 0;   // as the pattern noted it
    SQLSMALLINT cType = 0;  // as it is bound
    std::size_t elementBytes = 0;
    // Written by the driver before it is read: not zero-filled, which for a block of texts
    // would cost more than the rows it saves.
    std::vector<unsigned char, UnfilledAllocator<unsigned char>> data;
    std::vector<SQLLEN> indicators;
    SQLULEN readInRow = 0;  // row_ + 1 of the last read, 0 for none in this block
    // The texts of this block that the driver cut, read whole; per row, flagged in `recovered`.
    std::vector<unsigned char> recovered;
    bool anyRecovered = false;  // some row of this block's
    std::vector<std::string> whole;
    std::vector<std::wstring> wholeWide;

    bool Recovered(SQLULEN row) const { return row < recovered.size() && recovered[row] != 0; }
    bool IsText() const { return cType == SQL_C_CHAR || cType == SQL_C_WCHAR; }
    bool IsStamp() const { return cType == SQL_C_TYPE_TIMESTAMP; }
    bool IsStruct() const { return IsStamp() || cType == SQL_C_TYPE_DATE; }
    // The driver gives a zero date as NULL with the struct zero-filled (kStructZeroDateAsNull).
    bool zeroDateAsNull = false;
    // Whether the driver cut the text of `row` to its buffer.
    bool Cut(SQLULEN row) const;
    // Frees the whole text of `row`.
    void Release(SQLULEN row);
  };

  template <typename T>
  static std::vector<T>& WholeOf(Cell& cell) {
    if constexpr (std::is_same_v<T, std::string>) {
      return cell.whole;
    } else {
      return cell.wholeWide;
    }
  }

  // The cell of the current row into `cell`, when it may be read as `read` now. Inline: every
  // read of a block passes here.
  Outcome Take(SQLUSMALLINT column, SQLSMALLINT read, Cell*& cell) {
    const std::size_t slot = column - 1U;
    if (slot >= cells_.size() || row_ >= fetched_ || status_[row_] == SQL_ROW_ERROR ||
        cells_[slot].read != read) {
      return Outcome::kRefused;
    }
    cell = &cells_[slot];
    if (cell->readInRow == row_ + 1) {
      return TakeAgain(*cell);
    }
    cell->readInRow = row_ + 1;
    return Outcome::kRead;
  }
  // A second read of a cell in its row, answered as the driver answers one.
  Outcome TakeAgain(const Cell& cell) const;
  // The text of the current row's cell, taken, of a column bound as text or read again as text.
  Outcome TextOf(Cell& cell, std::string_view& text, bool& null) const;
  // Whether the cell of `row` is read again whole as the block arrives: a text the driver cut,
  // or a struct the driver may have put in the place of a value it could not convert.
  bool ReadAgain(const Cell& cell, SQLULEN row) const;
  // Whether any cell of the block is to be read again (ReadAgain), for the block that has none
  // (most) to be looked at once, column by column.
  bool AnyToReadAgain() const;
  // Gives the zero dates of the block's struct cells, which the driver flagged NULL, back their
  // zero struct (kStructZeroDateAsNull), so that they are refused as their text is.
  void RestoreZeroDates();
  // Reads whole every text of the block that the driver cut, standing the driver on its row
  // as the profile says, and leaves the driver where the next block follows.
  SQLRETURN RecoverCutTexts(SQLHSTMT stmt);
  // Stands the driver on row `row` of the block for SQLGetData.
  SQLRETURN Position(SQLHSTMT stmt, SQLULEN row, bool& moved);

  // A NULL (null data) leaves a number as it was and makes a text empty, as a read of one row
  // does. Numbers were written by the driver at their size.
  template <typename T>
  static bool Assign(const unsigned char* data, SQLLEN /*indicator*/, std::size_t /*room*/,
                     T& value) {
    if (data != nullptr) {
      std::memcpy(&value, data, sizeof value);
    }
    return true;
  }
  // A text that filled its buffer was cut by the driver: refused, never handed out short.
  static bool Assign(const unsigned char* data, SQLLEN indicator, std::size_t room,
                     std::string& value);
  static bool Assign(const unsigned char* data, SQLLEN indicator, std::size_t room,
                     std::wstring& value);

  std::vector<Cell> cells_;
  std::vector<SQLUSMALLINT> status_;
  SQLULEN fetched_ = 0;
  SQLULEN row_ = 0;
  SQLULEN capacity_ = 0;  // rows per block
  SQLLEN firstRow_ = 0;   // the number in the result of the block's first row
  SQLLEN nextRow_ = 0;    // and of the next block's
  bool active_ = false;
  FetchProfile profile_;
  DiagRecord rowError_;  // of the last block fetch that reported rows in error
  bool rowErrorMet_ = false;
  bool zeroDates_ = false;  // some cell is a struct whose zero date may arrive as NULL
  // The local dates (year * 10000 + month * 100 + day) around the bind within which a struct at
  // midnight is read again as text (kStructMidnightReadAgain); an empty range otherwise.
  int midnightFrom_ = 1;
  int midnightTo_ = 0;
};

}  // namespace Vorna::Base::Database::Odbc

#endif  // VORNA_BASE_DATABASE_ODBC_ROW_BLOCK_H
