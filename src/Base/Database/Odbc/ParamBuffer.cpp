#include "Odbc/ParamBuffer.h"

#include "Odbc/WideText.h"

namespace Vorna::Base::Database::Odbc {

static_assert(sizeof(SQLWCHAR) == sizeof(char16_t), "SQLWCHAR must be a UTF-16 code unit");

ParamBuffer::Storage ParamBuffer::Store(const std::string& text) {
  text_.assign(text);  // reuses the capacity of the previous value
  indicator_ = SQL_NTS;
  return {text_.data(), text_.size(), static_cast<SQLLEN>(text_.size() + 1)};
}

ParamBuffer::Storage ParamBuffer::Store(const std::wstring& text) {
  ToUtf16(text, wideText_);
  indicator_ = SQL_NTS;
  return {wideText_.data(), wideText_.size(),
          static_cast<SQLLEN>((wideText_.size() + 1) * sizeof(char16_t))};
}

}  // namespace Vorna::Base::Database::Odbc
