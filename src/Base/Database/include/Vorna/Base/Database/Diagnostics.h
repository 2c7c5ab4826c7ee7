/// @file
/// What a call tells its caller: why the last operation failed, whether the connection is gone,
/// SQL NULL in both directions, the shape of a result and the rows a change touched. Included by
/// <Vorna/Base/Database.h>.
///
/// The last operation of a connector is the last call made on it of any function here or in
/// Database.h, except GetDiagnostic, IsConnectionLost and IsTransient, which only look at it. A
/// connector that ConnectorPool::Get lends starts with none. As everywhere, a null handle records
/// kInvalidHandleError, gives false, 0 or -1 and leaves the outputs untouched; nothing else is
/// recorded as the last error.
#ifndef VORNA_BASE_DATABASE_DIAGNOSTICS_H
#define VORNA_BASE_DATABASE_DIAGNOSTICS_H

#include <Vorna/Base/Database.h>

#include <string>

namespace Vorna::Base::Database::Connector {

/// When the last operation returned false because the driver or the driver manager refused it:
/// true, with the first diagnostic record of the handle that refused (the statement's, else the
/// connection's): its five-character SQLSTATE, native error and whole message. False, with the
/// outputs untouched, after a success, at the end of the rows, when the library itself refused
/// (a number outside the statement, nothing prepared, an invalid value) and when the driver left
/// no record; except a GetData of Types.h that the library refused for what the column holds,
/// which answers with the library's own record (state 07006, 22007, 22003 or 22018, native 0).
VORNA_DATABASE_API bool GetDiagnostic(_Handle* handle, std::string& state, int& nativeError,
                                      std::string& message);
/// True when the last operation failed because the connection to the server is gone (killed
/// session, server stopped or restarted, network cut, login timeout), as judged from what the
/// connector's driver reports; false otherwise, a refused login included. No round trip.
VORNA_DATABASE_API bool IsConnectionLost(_Handle* handle);
/// True when the last operation failed in a way that makes running the same work again, from
/// the start of its transaction on a working connection, worth it: the connection was lost (as
/// IsConnectionLost), a serialization failure (40001), a deadlock (40P01), a write refused in a
/// read-only transaction after a failover (25006); what counts is judged per driver. False after
/// a success and for any other failure. No round trip; like IsConnectionLost, only looks.
VORNA_DATABASE_API bool IsTransient(_Handle* handle);

/// Parameter `number` of the prepared statement is SQL NULL at the following executions, until
/// SetParam gives it a value or a new statement is prepared.
/// @return false when no statement is prepared or the statement has no such parameter.
VORNA_DATABASE_API bool SetParamNull(_Handle* handle, int number);
/// True when the last GetData read SQL NULL; false after any other read and after Prepare,
/// Execute, ExecuteSQL and Fetch until the next read.
VORNA_DATABASE_API bool WasNull(_Handle* handle);

/// The number of columns of the current result: after Execute or ExecuteSQL, and after Prepare
/// where the driver can tell. 0 when there is none.
VORNA_DATABASE_API int GetColumnCount(_Handle* handle);
/// Writes the name of column `column` (1-based) of the current result, as UTF-8.
/// @return false, with `name` untouched, for a number outside the result or when the driver
///         refuses.
VORNA_DATABASE_API bool GetColumnName(_Handle* handle, int column, std::string& name);
/// The rows inserted, updated or deleted by the last Execute or ExecuteSQL (0 for a change that
/// matched none). -1 when there is no such execution since the last Prepare or ExecuteSQL, when
/// it failed, when it returned rows or when the driver cannot tell.
VORNA_DATABASE_API long long GetRowCount(_Handle* handle);

}  // namespace Vorna::Base::Database::Connector

#endif  // VORNA_BASE_DATABASE_DIAGNOSTICS_H
