#include "Odbc/ParamBuffer.h"

#include "Odbc/WideText.h"

namespace Vorna::Base::Database::Odbc {

static_assert(sizeof(SQLWCHAR) == sizeof(char16_t), "SQLWCHAR must be a UTF-16 code unit");

ParamBuffer::Storage ParamBuffer::Store(const std::wstring& text) {
  ToUtf16(text, wideText_);
  indicator_ = SQL_NTS;
  return {wideText_.data(), wideText_.size(),
          static_cast<SQLLEN>((wideText_.size() + 1) * sizeof(char16_t)),
          wideText_.size() * sizeof(char16_t)};
}

ParamBuffer::Storage ParamBuffer::Store(const std::vector<unsigned char>& bytes) {
  bytes_.assign(bytes.begin(), bytes.end());
  const auto size = static_cast<SQLLEN>(bytes_.size());
  indicator_ = size;
  // Empty is a value, not NULL: it needs an address all the same, and a column size of at
  // least 1, which some drivers require of a binary parameter.
  void* data = bytes_.empty() ? static_cast<void*>(value_) : bytes_.data();
  return {data, bytes_.empty() ? 1 : bytes_.size(), size, bytes_.size()};
}

bool ParamBuffer::BindNull(bool defer) {
  text_.clear();
  indicator_ = SQL_NULL_DATA;
  storage_ = {text_.data(), 1, 0, 0};
  cType_ = SQL_C_CHAR;
  sqlType_ = SQL_VARCHAR;
  digits_ = 0;
  Finish(defer);
  return true;
}

}  // namespace Vorna::Base::Database::Odbc
