#include "Odbc/ParamBatch.h"

#include <algorithm>
#include <cstring>

namespace Vorna::Base::Database::Odbc {

namespace {

// The arrays of one execution stay within this many bytes (unless one row alone is larger):
// enough for 1000 rows of a few short texts, and a bound on what a batch of long texts makes
// each execution allocate.
constexpr std::size_t kArrayBudget = std::size_t{4} << 20;

// A batch that grew its storage past this many bytes gives it all back when it is emptied, so
// that one large batch does not stay resident for the life of a (pooled) connector; below it the
// storage is kept for the next batch.
constexpr std::size_t kKeptStorage = std::size_t{4} << 20;

template <typename T>
std::size_t CapacityBytes(const std::vector<T>& vector) {
  return vector.capacity() * sizeof(T);
}

// The bytes of a text's terminator, 0 for binary data and the fixed-size types.
std::size_t TerminatorSize(SQLSMALLINT cType) {
  return cType == SQL_C_CHAR ? 1 : cType == SQL_C_WCHAR ? sizeof(char16_t) : 0;
}

// The size of a fixed-size C type's value; 0 for texts and binary data, whose cells point into
// their column's bytes.
std::size_t FixedSize(SQLSMALLINT cType) {
  switch (cType) {
    case SQL_C_SLONG:
    case SQL_C_FLOAT:
      return 4;
    case SQL_C_SBIGINT:
    case SQL_C_DOUBLE:
      return 8;
    case SQL_C_BIT:
      return 1;
    default:
      return 0;
  }
}

// Copies a fixed-size value with a constant size, which the compiler does without a call.
void CopyFixed(unsigned char* to, const unsigned char* from, std::size_t size) {
  if (size == 8) {
    std::memcpy(to, from, 8);
  } else if (size == 4) {
    std::memcpy(to, from, 4);
  } else {
    *to = *from;
  }
}

}  // namespace

bool ParamBatch::Add(Statement& statement) {
  // The first row decides the parameters. Their values stay set until the statement is reset,
  // which empties the batch, so the later rows need no check.
  if (rows_ == 0 && !Start(statement)) {
    return false;
  }
  for (int number = 1; number <= params_; ++number) {
    const ParamBuffer::Value value = statement.FindParam(number)->Current();
    Column& column = columns_[static_cast<std::size_t>(number - 1)];
    Cell& cell = column.cells.emplace_back();
    cell.cType = value.cType;
    cell.sqlType = value.sqlType;
    cell.digits = value.digits;
    cell.null = value.null;
    cell.size = value.null ? 0 : static_cast<std::uint32_t>(value.size);
    if (value.null) {
      continue;
    }
    if (column.cType == 0) {
      column.cType = value.cType;
      column.sqlType = value.sqlType;
    } else if (value.cType != column.cType || value.sqlType != column.sqlType) {
      // A text and a date are both narrow texts, but bound as different SQL types.
      column.mixed = true;
    }
    column.digits = std::max(column.digits, value.digits);
    const std::size_t terminator = TerminatorSize(value.cType);
    if (const std::size_t fixed = FixedSize(value.cType); fixed != 0) {
      CopyFixed(cell.number, static_cast<const unsigned char*>(value.bytes), fixed);
    } else {
      cell.offset = column.bytes.size();
      const auto* bytes = static_cast<const unsigned char*>(value.bytes);
      column.bytes.insert(column.bytes.end(), bytes, bytes + value.size);
      column.widest = std::max(column.widest, value.size + terminator);
    }
  }
  ++rows_;
  return true;
}

bool ParamBatch::Start(Statement& statement) {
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
  params_ = count;
  if (columns_.size() < static_cast<std::size_t>(count)) {
    columns_.resize(static_cast<std::size_t>(count));
    arrays_.resize(static_cast<std::size_t>(count));
  }
  return true;
}

std::size_t ParamBatch::StorageBytes() const {
  std::size_t bytes = CapacityBytes(statuses_);
  for (const Column& column : columns_) {
    bytes += CapacityBytes(column.bytes) + CapacityBytes(column.cells);
  }
  for (const Array& array : arrays_) {
    bytes += CapacityBytes(array.values) + CapacityBytes(array.indicators);
  }
  return bytes;
}

bool ParamBatch::MayHoldBinary() const {
  for (std::size_t p = 0; p < static_cast<std::size_t>(params_); ++p) {
    const Column& column = columns_[p];
    if (column.cType == SQL_C_BINARY || column.mixed) {
      return true;
    }
  }
  return false;
}

void ParamBatch::Clear() {
  if (StorageBytes() > kKeptStorage) {
    columns_ = {};
    arrays_ = {};
    statuses_ = {};
    rows_ = 0;
    return;
  }
  for (Column& column : columns_) {
    column.bytes.clear();
    column.cells.clear();
    column.cType = 0;
    column.sqlType = 0;
    column.mixed = false;
    column.widest = 0;
    column.digits = 0;
  }
  rows_ = 0;
}

bool ParamBatch::PlanUniform(std::size_t begin, std::size_t end, std::size_t elements) {
  const auto params = static_cast<std::size_t>(params_);
  std::size_t rowBytes = 0;
  for (std::size_t p = 0; p < params; ++p) {
    const Column& column = columns_[p];
    if (column.mixed) {
      return false;
    }
    rowBytes += column.widest;
  }
  if (end - begin > 1 && elements * rowBytes > kArrayBudget) {
    return false;
  }
  for (std::size_t p = 0; p < params; ++p) {
    const Column& column = columns_[p];
    Array& array = arrays_[p];
    // A column NULL in every row is bound as its first row's NULL was set.
    const Cell& first = column.cells[begin];
    array.cType = column.cType != 0 ? column.cType : first.cType;
    array.sqlType = column.cType != 0 ? column.sqlType : first.sqlType;
    array.width = static_cast<SQLLEN>(column.widest);
    array.digits = column.digits;
  }
  return true;
}

std::size_t ParamBatch::Plan(std::size_t begin, std::size_t maxRows, std::size_t slots) {
  std::size_t end = begin + std::min(maxRows, rows_ - begin);
  if (PlanUniform(begin, end, slots != 0 ? slots : end - begin)) {
    Size(slots != 0 ? slots : end - begin);
    return end;
  }
  const auto params = static_cast<std::size_t>(params_);
  for (std::size_t p = 0; p < params; ++p) {
    Array& array = arrays_[p];
    const Cell& first = columns_[p].cells[begin];
    array.cType = first.cType;
    array.sqlType = first.sqlType;
    array.width = 0;
    array.digits = 0;
    array.typed = false;
  }
  end = begin;
  while (end < rows_ && end - begin < maxRows) {
    std::size_t rowBytes = 0;
    bool fits = true;
    for (std::size_t p = 0; p < params && fits; ++p) {
      const Cell& cell = columns_[p].cells[end];
      const Array& array = arrays_[p];
      if (!cell.null && array.typed &&
          (cell.cType != array.cType || cell.sqlType != array.sqlType)) {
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
      array.digits = std::max(array.digits, cell.digits);
    }
    ++end;
  }
  Size(slots != 0 ? slots : end - begin);
  return end;
}

void ParamBatch::Size(std::size_t elements) {
  for (std::size_t p = 0; p < static_cast<std::size_t>(params_); ++p) {
    Array& array = arrays_[p];
    const std::size_t terminator = TerminatorSize(array.cType);
    if (const std::size_t fixed = FixedSize(array.cType); fixed != 0) {
      // Fixed-size elements are as long as their C type, whatever the buffer length says.
      array.width = static_cast<SQLLEN>(fixed);
      array.columnSize = 0;
    } else if (terminator == 0) {
      // Binary: the longest value, and room for at least one byte.
      array.width = std::max<SQLLEN>(array.width, 1);
      array.columnSize = static_cast<SQLULEN>(array.width);
    } else {
      // A decimal's precision is taken as its longest text, which is at least its digits.
      array.width = std::max(array.width, static_cast<SQLLEN>(terminator));
      array.columnSize = (static_cast<std::size_t>(array.width) - terminator) / terminator;
    }
    array.values.resize(elements * static_cast<std::size_t>(array.width));
    array.indicators.resize(elements);
  }
  statuses_.assign(elements, SQL_PARAM_UNUSED);
}

void ParamBatch::Pack(std::size_t begin, std::size_t end) {
  // Within a run every non-NULL value of a column has the array's C type.
  const auto params = static_cast<std::size_t>(params_);
  const auto pack = [](const Column& column, const Cell& cell, std::size_t terminator,
                       std::size_t width, unsigned char* element, SQLLEN& indicator) {
    if (cell.null) {
      indicator = SQL_NULL_DATA;
    } else if (const std::size_t fixed = FixedSize(cell.cType); fixed == 0) {
      if (cell.size != 0) {
        std::memcpy(element, column.bytes.data() + cell.offset, cell.size);
      }
      std::memset(element + cell.size, 0, terminator);
      indicator = static_cast<SQLLEN>(cell.size);
    } else {
      CopyFixed(element, cell.number, width);
      indicator = 0;
    }
  };
  if (end - begin == 1) {
    // Row by row (one element per execution), the cheapest is one pass over the parameters.
    for (std::size_t p = 0; p < params; ++p) {
      Array& array = arrays_[p];
      pack(columns_[p], columns_[p].cells[begin], TerminatorSize(array.cType),
           static_cast<std::size_t>(array.width), array.values.data(), array.indicators[0]);
    }
    return;
  }
  for (std::size_t p = 0; p < params; ++p) {
    const Column& column = columns_[p];
    Array& array = arrays_[p];
    const std::size_t terminator = TerminatorSize(array.cType);
    const auto width = static_cast<std::size_t>(array.width);
    unsigned char* element = array.values.data();
    SQLLEN* indicator = array.indicators.data();
    for (std::size_t row = begin; row < end; ++row, element += width, ++indicator) {
      pack(column, column.cells[row], terminator, width, element, *indicator);
    }
  }
}

}  // namespace Vorna::Base::Database::Odbc
