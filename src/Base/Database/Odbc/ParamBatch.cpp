#include "Odbc/ParamBatch.h"

#include <algorithm>
#include <cstring>

namespace Vorna::Base::Database::Odbc {

namespace {

// The arrays of one execution stay within this many bytes (unless one row alone is larger):
// enough for 1000 rows of a few short texts, and a bound on what a batch of long texts makes
// each execution allocate.
constexpr std::size_t kArrayBudget = std::size_t{4} << 20;

// The bytes of a text's terminator, 0 for the fixed-size types.
std::size_t TerminatorSize(SQLSMALLINT cType) {
  return cType == SQL_C_CHAR ? 1 : cType == SQL_C_WCHAR ? sizeof(char16_t) : 0;
}

}  // namespace

bool ParamBatch::Add(Statement& statement) {
  int count = statement.ParamCount();
  if (count < 0) {
    // The driver cannot count the markers: the parameters are the values set from 1 upwards.
    count = 0;
    while (statement.FindParam(count + 1) != nullptr) {
      ++count;
    }
  }
  for (int number = 1; number <= count; ++number) {
    const ParamBuffer* buffer = statement.FindParam(number);
    if (buffer == nullptr || !buffer->Held()) {
      return false;
    }
  }
  if (rows_ == 0) {
    params_ = count;
    if (columns_.size() < static_cast<std::size_t>(count)) {
      columns_.resize(static_cast<std::size_t>(count));
      arrays_.resize(static_cast<std::size_t>(count));
    }
  }
  for (int number = 1; number <= params_; ++number) {
    const ParamBuffer::Value value = statement.FindParam(number)->Current();
    Column& column = columns_[static_cast<std::size_t>(number - 1)];
    const auto* bytes = static_cast<const unsigned char*>(value.bytes);
    const std::size_t size = value.null ? 0 : value.size;
    column.cells.push_back(Cell{column.bytes.size(), static_cast<std::uint32_t>(size), value.cType,
                                value.sqlType, value.null});
    column.bytes.insert(column.bytes.end(), bytes, bytes + size);
  }
  ++rows_;
  return true;
}

void ParamBatch::Clear() {
  for (Column& column : columns_) {
    column.bytes.clear();
    column.cells.clear();
  }
  rows_ = 0;
}

std::size_t ParamBatch::Plan(std::size_t begin, std::size_t maxRows, std::size_t slots) {
  const auto params = static_cast<std::size_t>(params_);
  for (std::size_t p = 0; p < params; ++p) {
    Array& array = arrays_[p];
    const Cell& first = columns_[p].cells[begin];
    array.cType = first.cType;
    array.sqlType = first.sqlType;
    array.width = 0;
    array.typed = false;
  }
  std::size_t end = begin;
  while (end < rows_ && end - begin < maxRows) {
    std::size_t rowBytes = 0;
    bool fits = true;
    for (std::size_t p = 0; p < params && fits; ++p) {
      const Cell& cell = columns_[p].cells[end];
      const Array& array = arrays_[p];
      if (!cell.null && array.typed && cell.cType != array.cType) {
        fits = false;
      }
      const SQLSMALLINT cType = cell.null ? array.cType : cell.cType;
      rowBytes +=
          std::max(static_cast<std::size_t>(array.width), cell.size + TerminatorSize(cType));
    }
    const std::size_t elements = slots != 0 ? slots : end - begin + 1;
    if (!fits || (end > begin && elements * rowBytes > kArrayBudget)) {
      break;
    }
    for (std::size_t p = 0; p < params; ++p) {
      const Cell& cell = columns_[p].cells[end];
      Array& array = arrays_[p];
      if (!cell.null && !array.typed) {
        array.cType = cell.cType;
        array.sqlType = cell.sqlType;
        array.typed = true;
      }
      const std::size_t width = cell.size + TerminatorSize(array.cType);
      array.width = std::max(array.width, static_cast<SQLLEN>(width));
    }
    ++end;
  }
  const std::size_t elements = slots != 0 ? slots : end - begin;
  for (std::size_t p = 0; p < params; ++p) {
    Array& array = arrays_[p];
    const std::size_t terminator = TerminatorSize(array.cType);
    if (terminator == 0) {
      // Fixed-size elements are as long as their C type, whatever the buffer length says.
      array.width = array.cType == SQL_C_SLONG || array.cType == SQL_C_FLOAT ? 4 : 8;
      array.columnSize = 0;
    } else {
      array.width = std::max(array.width, static_cast<SQLLEN>(terminator));
      array.columnSize = (static_cast<std::size_t>(array.width) - terminator) / terminator;
    }
    array.values.resize(elements * static_cast<std::size_t>(array.width));
    array.indicators.resize(elements);
  }
  statuses_.assign(elements, SQL_PARAM_UNUSED);
  return end;
}

void ParamBatch::Pack(std::size_t row, std::size_t slot) {
  for (std::size_t p = 0; p < static_cast<std::size_t>(params_); ++p) {
    const Cell& cell = columns_[p].cells[row];
    Array& array = arrays_[p];
    if (cell.null) {
      array.indicators[slot] = SQL_NULL_DATA;
      continue;
    }
    unsigned char* element = array.values.data() + slot * static_cast<std::size_t>(array.width);
    std::memcpy(element, columns_[p].bytes.data() + cell.offset, cell.size);
    const std::size_t terminator = TerminatorSize(cell.cType);
    std::memset(element + cell.size, 0, terminator);
    array.indicators[slot] = terminator == 0 ? 0 : static_cast<SQLLEN>(cell.size);
  }
}

}  // namespace Vorna::Base::Database::Odbc
