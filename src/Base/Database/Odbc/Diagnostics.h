#ifndef VORNA_BASE_DATABASE_ODBC_DIAGNOSTICS_H
#define VORNA_BASE_DATABASE_ODBC_DIAGNOSTICS_H

#include <optional>
#include <string>
#include <utility>

#include "Odbc/Handle.h"

namespace Vorna::Base::Database::Odbc {

// Diagnostic record 1 of a handle.
struct DiagRecord {
  std::string state;  // the five-character SQLSTATE
  int nativeError = 0;
  std::string message;
};

// Reads diagnostic record 1 of `handle` with one SQLGetDiagRec call into a 256-byte buffer, so a
// longer message arrives cut; `whole` says whether it was not. False when there is no record
// (the outputs keep their contents).
bool ReadFirstRecord(SQLSMALLINT handleType, SQLHANDLE handle, DiagRecord& record, bool& whole);
// Reads diagnostic record 1 of `handle` with its whole message: a message that does not fit the
// first buffer is read again at the length the driver reported.
bool ReadWholeFirstRecord(SQLSMALLINT handleType, SQLHANDLE handle, DiagRecord& record);

// What a connector's last operation leaves for its caller to ask: nothing, or the handle whose
// first diagnostic record says why the driver refused it. The record is read when first asked
// for, so an operation makes no diagnostic calls of its own, and kept from then on, so that
// later calls on the handle (learning the driver, say) cannot wipe it.
class LastOperation {
 public:
  // The operation succeeded, or the library refused it without asking the driver.
  void Clear() {
    // Nothing to forget: a record is only ever held with the handle type it was read from. Most
    // operations follow one that succeeded, so this is the common way out of every call.
    if (handleType_ == 0) {
      return;
    }
    handleType_ = 0;
    handle_ = SQL_NULL_HANDLE;
    record_.reset();
    whole_ = false;
  }
  // The driver or the driver manager refused the operation on this handle.
  void FailedOn(SQLSMALLINT handleType, SQLHANDLE handle) {
    Clear();
    handleType_ = handleType;
    handle_ = handle;
  }

  // The driver refused the operation, and its record had to be read at once (before later
  // calls of the same operation cleared it).
  void FailedWith(DiagRecord record) {
    Clear();
    handleType_ = SQL_HANDLE_STMT;
    record_ = std::move(record);
    whole_ = true;
  }

  // The message of the handle's first record, read in one call as a failed operation has always
  // read it for its printed line; "" when there is none.
  std::string FirstMessage();
  // The whole first record of the handle that refused the last operation; null when the last
  // operation did not fail in the driver or the driver left no record.
  const DiagRecord* Record();
  // Whether the last operation failed in the driver (Record may still find no record).
  bool Failed() const { return handleType_ != 0; }

 private:
  SQLSMALLINT handleType_ = 0;  // 0: nothing to read
  SQLHANDLE handle_ = SQL_NULL_HANDLE;
  std::optional<DiagRecord> record_;  // read already
  bool whole_ = false;                // record_ holds the message uncut
};

}  // namespace Vorna::Base::Database::Odbc

#endif  // VORNA_BASE_DATABASE_ODBC_DIAGNOSTICS_H
