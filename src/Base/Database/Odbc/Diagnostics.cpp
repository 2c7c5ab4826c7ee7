#include "Odbc/Diagnostics.h"

#include <vector>

namespace Vorna::Base::Database::Odbc {

namespace {

constexpr SQLSMALLINT kFirstMessageBytes = 256;

// One SQLGetDiagRec call for record 1 into a message buffer of `bytes` bytes. `length` receives
// the message length the driver reported.
bool ReadRecord(SQLSMALLINT handleType, SQLHANDLE handle, SQLSMALLINT bytes, DiagRecord& record,
                SQLSMALLINT& length) {
  SQLCHAR state[6] = {};
  std::vector<SQLCHAR> text(static_cast<std::size_t>(bytes), 0);
  SQLINTEGER nativeError = 0;
  length = 0;
  const SQLRETURN rc =
      SQLGetDiagRec(handleType, handle, 1, state, &nativeError, text.data(), bytes, &length);
  if (!Succeeded(rc)) {
    return false;
  }
  record.state.assign(reinterpret_cast<const char*>(state));
  record.nativeError = static_cast<int>(nativeError);
  record.message.assign(reinterpret_cast<const char*>(text.data()));
  return true;
}

}  // namespace

bool ReadFirstRecord(SQLSMALLINT handleType, SQLHANDLE handle, DiagRecord& record, bool& whole) {
  SQLSMALLINT length = 0;
  DiagRecord read;
  if (!ReadRecord(handleType, handle, kFirstMessageBytes, read, length)) {
    return false;
  }
  whole = length < kFirstMessageBytes;
  record = std::move(read);
  return true;
}

bool ReadWholeFirstRecord(SQLSMALLINT handleType, SQLHANDLE handle, DiagRecord& record) {
  SQLSMALLINT length = 0;
  DiagRecord read;
  if (!ReadRecord(handleType, handle, kFirstMessageBytes, read, length)) {
    return false;
  }
  if (length >= kFirstMessageBytes) {
    // The driver manager reports lengths up to SQLSMALLINT's range; a second read at the
    // reported length keeps whatever it delivers, cut or not.
    const auto bytes =
        static_cast<SQLSMALLINT>(length < SQLSMALLINT{0x7FFF} ? length + 1 : SQLSMALLINT{0x7FFF});
    DiagRecord longer;
    SQLSMALLINT again = 0;
    if (ReadRecord(handleType, handle, bytes, longer, again)) {
      read = std::move(longer);
    }
  }
  record = std::move(read);
  return true;
}

std::string LastOperation::FirstMessage() {
  if (handleType_ == 0) {
    return {};
  }
  if (!record_) {
    DiagRecord read;
    bool whole = false;
    if (!ReadFirstRecord(handleType_, handle_, read, whole)) {
      return {};
    }
    record_ = std::move(read);
    whole_ = whole;
  }
  return record_->message;
}

const DiagRecord* LastOperation::Record() {
  if (handleType_ == 0) {
    return nullptr;
  }
  if (!record_ || !whole_) {
    DiagRecord read;
    if (!ReadWholeFirstRecord(handleType_, handle_, read)) {
      // A record read cut before is still the answer when the handle no longer holds it.
      return record_ ? &*record_ : nullptr;
    }
    record_ = std::move(read);
    whole_ = true;
  }
  return &*record_;
}

}  // namespace Vorna::Base::Database::Odbc
