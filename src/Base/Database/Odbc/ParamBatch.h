#ifndef VORNA_BASE_DATABASE_ODBC_PARAM_BATCH_H
#define VORNA_BASE_DATABASE_ODBC_PARAM_BATCH_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Odbc/Handle.h"
#include "Odbc/Statement.h"

namespace Vorna::Base::Database::Odbc {

// The parameter rows of a batch, kept per parameter, and the column-wise arrays that a run of
// them is laid out in for one execution. Every vector keeps its capacity when the batch is
// emptied, so a batch reused at the same size allocates nothing per row, unless together they
// grew past a bound (4 MiB): then emptying the batch frees them all.
class ParamBatch {
 public:
  // One parameter of a laid-out run, as SQLBindParameter wants it: `rows` elements of `width`
  // bytes each (a text with room for its terminator) and one indicator per element.
  struct Array {
    SQLSMALLINT cType = 0;
    SQLSMALLINT sqlType = 0;
    SQLULEN columnSize = 0;
    SQLSMALLINT digits = 0;  // the most decimal digits of any of its values
    SQLLEN width = 0;
    std::vector<unsigned char> values;
    std::vector<SQLLEN> indicators;
    bool typed = false;  // while planning: a non-NULL value decided the types
  };

  ParamBatch() = default;
  ParamBatch(const ParamBatch&) = delete;
  ParamBatch& operator=(const ParamBatch&) = delete;

  // Appends the current value of every parameter of the prepared `statement` as one row.
  // False, adding nothing, when a parameter has no value.
  bool Add(Statement& statement);
  // Forgets every row; the storage stays for the next batch, up to the bound.
  void Clear();
  // The bytes the batch's storage holds now, rows or not.
  std::size_t StorageBytes() const;
  std::size_t Rows() const { return rows_; }
  // Whether a row's value of some parameter may be binary.
  bool MayHoldBinary() const;
  int Params() const { return params_; }

  // Decides the run of rows that starts at `begin`: at most `maxRows` rows, each parameter of
  // one C type throughout (a NULL fits any), and arrays of `slots` elements (`slots` 0: one per
  // row) that stay within a byte budget, though a run always holds at least one row. Sizes the
  // arrays for it and returns the row after its end.
  std::size_t Plan(std::size_t begin, std::size_t maxRows, std::size_t slots);
  // Copies rows `begin` to `end` - 1 of the planned run into the elements of every array, from
  // element 0 on.
  void Pack(std::size_t begin, std::size_t end);
  const Array& array(int param) const { return arrays_[static_cast<std::size_t>(param)]; }
  // One status per element of the planned run, for SQL_ATTR_PARAM_STATUS_PTR.
  std::vector<SQLUSMALLINT>& statuses() { return statuses_; }

 private:
  // One row's value of one parameter: a number's bytes themselves, a text's or binary value's
  // place in the column's bytes.
  struct Cell {
    union {
      unsigned char number[8];
      std::size_t offset;
    };
    std::uint32_t size;
    SQLSMALLINT cType;
    SQLSMALLINT sqlType;
    SQLSMALLINT digits;
    bool null;
  };
  struct Column {
    std::vector<unsigned char> bytes;  // every row's text, one after another
    std::vector<Cell> cells;           // one per row
    // Over every row added: the types of the non-NULL values (cType 0 while all are NULL),
    // whether they differ, and the largest value with its terminator. A batch whose columns
    // keep one type is laid out from these without looking at each row.
    SQLSMALLINT cType = 0;
    SQLSMALLINT sqlType = 0;
    bool mixed = false;
    std::size_t widest = 0;
    SQLSMALLINT digits = 0;
  };

  // Takes the parameters of the first row: those the statement has, each with a value. False
  // when one has none.
  bool Start(Statement& statement);
  // Plan for a batch whose every column keeps one type: the run from `begin` to `end` with
  // arrays as wide as the batch's largest values. False, deciding nothing, when a column mixes
  // types or the arrays would exceed the byte budget.
  bool PlanUniform(std::size_t begin, std::size_t end, std::size_t elements);
  // Sizes the arrays for `elements` elements, the widths and types decided.
  void Size(std::size_t elements);

  std::vector<Column> columns_;  // grown to the widest statement seen, never shrunk
  std::vector<Array> arrays_;
  std::vector<SQLUSMALLINT> statuses_;
  int params_ = 0;
  std::size_t rows_ = 0;
};

}  // namespace Vorna::Base::Database::Odbc

#endif  // VORNA_BASE_DATABASE_ODBC_PARAM_BATCH_H
