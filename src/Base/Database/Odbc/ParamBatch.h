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
// emptied, so a batch reused at the same size allocates nothing per row.
class ParamBatch {
 public:
  // One parameter of a laid-out run, as SQLBindParameter wants it: `rows` elements of `width`
  // bytes each (a text with room for its terminator) and one indicator per element.
  struct Array {
    SQLSMALLINT cType = 0;
    SQLSMALLINT sqlType = 0;
    SQLULEN columnSize = 0;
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
  // Forgets every row; the storage stays for the next batch.
  void Clear();
  std::size_t Rows() const { return rows_; }
  int Params() const { return params_; }

  // Decides the run of rows that starts at `begin`: at most `maxRows` rows, each parameter of
  // one C type throughout (a NULL fits any), and arrays of `slots` elements (`slots` 0: one per
  // row) that stay within a byte budget, though a run always holds at least one row. Sizes the
  // arrays for it and returns the row after its end.
  std::size_t Plan(std::size_t begin, std::size_t maxRows, std::size_t slots);
  // Copies row `row` of the planned run into element `slot` of every array.
  void Pack(std::size_t row, std::size_t slot);
  const Array& array(int param) const { return arrays_[static_cast<std::size_t>(param)]; }
  // One status per element of the planned run, for SQL_ATTR_PARAM_STATUS_PTR.
  std::vector<SQLUSMALLINT>& statuses() { return statuses_; }

 private:
  // Where one row's value of one parameter lies in that parameter's bytes.
  struct Cell {
    std::size_t offset;
    std::uint32_t size;
    SQLSMALLINT cType;
    SQLSMALLINT sqlType;
    bool null;
  };
  struct Column {
    std::vector<unsigned char> bytes;  // every row's value, one after another
    std::vector<Cell> cells;           // one per row
  };

  std::vector<Column> columns_;  // grown to the widest statement seen, never shrunk
  std::vector<Array> arrays_;
  std::vector<SQLUSMALLINT> statuses_;
  int params_ = 0;
  std::size_t rows_ = 0;
};

}  // namespace Vorna::Base::Database::Odbc

#endif  // VORNA_BASE_DATABASE_ODBC_PARAM_BATCH_H
