#ifndef VORNA_BASE_DATABASE_ODBC_BATCH_EXECUTION_H
#define VORNA_BASE_DATABASE_ODBC_BATCH_EXECUTION_H

#include <string>

#include "Odbc/DriverProfile.h"
#include "Odbc/Handle.h"
#include "Odbc/ParamBatch.h"
#include "Odbc/Statement.h"

namespace Vorna::Base::Database::Odbc {

// What executing a batch came to.
struct BatchOutcome {
  bool succeeded = true;
  // Rows changed in all; after a failure the rows changed by the parameter rows the database
  // kept. -1 when the driver does not tell for sure.
  long long rowCount = 0;
  // After a failure: the statement's first diagnostic record, read before the single-row
  // bindings were restored (restoring them clears it). Empty state: none was left.
  std::string state;
  int nativeError = 0;
  std::string message;
};

// Executes the rows of `batch` in order on the prepared `statement` of connection `dbc`: in
// arrays of the profile's size, or row by row where the profile or the driver's refusal of an
// array says so. Stops at the first failing execution. Afterwards the parameters are bound as
// before and no result is open; the batch keeps its rows (the caller empties it).
BatchOutcome ExecuteBatch(Statement& statement, SQLHDBC dbc, ParamBatch& batch,
                          const BatchProfile& profile);

}  // namespace Vorna::Base::Database::Odbc

#endif  // VORNA_BASE_DATABASE_ODBC_BATCH_EXECUTION_H
