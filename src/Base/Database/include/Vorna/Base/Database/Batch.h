/// @file
/// Batches: many parameter rows of one prepared statement sent in few executions. Included by
/// <Vorna/Base/Database.h>.
#ifndef VORNA_BASE_DATABASE_BATCH_H
#define VORNA_BASE_DATABASE_BATCH_H

#include <Vorna/Base/Database.h>

namespace Vorna::Base::Database::Connector {

/// Copies the current value of every parameter of the prepared statement into the batch as one
/// more row. The values stay set, so the next row needs only the parameters that differ.
/// @return false, adding nothing, when no statement is prepared or a parameter has no value.
VORNA_DATABASE_API bool AddBatch(_Handle* handle);
/// Executes every row of the batch in the order added, in as few executions as the driver
/// allows, then empties the batch either way; the parameters stay set as they were. It stops
/// at the first failing row (rows after it are not executed); what the failed execution leaves
/// stored depends on the driver. No result is open afterwards. An empty batch executes nothing.
/// @return true when every row succeeded.
VORNA_DATABASE_API bool ExecuteBatch(_Handle* handle);

}  // namespace Vorna::Base::Database::Connector

#endif  // VORNA_BASE_DATABASE_BATCH_H
