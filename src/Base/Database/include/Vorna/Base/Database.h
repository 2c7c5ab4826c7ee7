/// @file
/// Vorna.Base.Database: ODBC 3 connectors and connector pools behind opaque handles.
///
/// 1. Handles. Connector::CreateHandle and ConnectorPool::CreateHandle return handles that the
///    caller owns until it passes them to the matching DestroyHandle. A connector lent by a pool
///    (ConnectorPool::Get) belongs to the pool: give it back with ConnectorPool::PutBack and never
///    destroy it. Destroying a pool destroys every connector it holds, lent ones included.
/// 2. Null is the only handle recognised as invalid: every function except DestroyHandle answers
///    a null handle by recording kInvalidHandleError as the thread's last error
///    (Vorna::Base::System::Runtime::GetLastError) and returning false, 0 or null.
/// 3. Every other failure is reported by the false, 0 or null result alone; no error code is
///    recorded and the last error is never cleared. No exception leaves a function except
///    std::bad_alloc.
/// 4. A failed Connect or Prepare writes one line "test <driver message>\r\n" to standard output.
/// 5. Threads: one connector is driven by one thread at a time; different connectors may be used
///    on different threads freely. A pool may be used from any number of threads at once, but
///    must not be destroyed while another thread still uses it or a connector lent by it.
/// 6. Parameter and column numbers are 1-based and reach the driver as their low 16 bits
///    (65537 means 1). A number outside the current statement is refused with false.
/// 7. Text: std::string travels as narrow characters, std::wstring as UTF-16 at the driver.
///    Texts are zero-terminated, so an embedded NUL character ends the value.
#ifndef VORNA_BASE_DATABASE_H
#define VORNA_BASE_DATABASE_H

#include <string>

#if defined(VORNA_DATABASE_BUILDING)
#define VORNA_DATABASE_API __attribute__((visibility("default")))
#else
/// Marks the exported declarations: default visibility while the library itself is built.
#define VORNA_DATABASE_API
#endif

/// The database library: version queries, connectors and connector pools.
namespace Vorna::Base::Database {

/// Recorded as the last error when a function is given a null handle.
inline constexpr unsigned int kInvalidHandleError = 0x03000005U;
/// Recorded as the last error when ConnectorPool::PutBack is given a connector the pool has not
/// lent.
inline constexpr unsigned int kNotInPoolError = 0xFFFFFFFFU;

/// Writes the file version (0, 8, 1103, 23) through four valid pointers.
VORNA_DATABASE_API void GetVersion(unsigned long* major, unsigned long* minor, unsigned long* build,
                                   unsigned long* revision);
/// Writes the product version (0, 8, 1103, 29) through four valid pointers.
VORNA_DATABASE_API void GetProductVersion(unsigned long* major, unsigned long* minor,
                                          unsigned long* build, unsigned long* revision);

/// One connection to an ODBC data source and its current statement.
namespace Connector {

/// Opaque; callers only hold pointers to it.
struct _Handle;  // NOLINT(bugprone-reserved-identifier): the library's established handle name.

/// The database kinds a caller may name when it creates a connector.
namespace DatabaseType {
/// Accepted by CreateHandle for callers that name their database; the library reads no value of
/// it.
enum Type { kOdbc = 0, kSqlServer = 1, kPostgreSql = 2, kMySql = 3, kSqlite = 4 };
}  // namespace DatabaseType

/// A new, unconnected connector owned by the caller. Never null; throws std::bad_alloc.
VORNA_DATABASE_API _Handle* CreateHandle();
/// The same as CreateHandle(); the type is not used.
VORNA_DATABASE_API _Handle* CreateHandle(DatabaseType::Type type);
/// Disconnects and frees the connector and its ODBC handles. Null is ignored and records nothing.
VORNA_DATABASE_API void DestroyHandle(_Handle* handle);

/// Connects to the ODBC data source `dsn`; an empty user or password is passed to the driver as
/// absent. Any earlier connection and statement are dropped first.
/// @return false when the driver refuses.
VORNA_DATABASE_API bool Connect(_Handle* handle, const std::string& dsn, const std::string& user,
                                const std::string& password);
/// Ends the connection and drops the statement. The connector stays usable (it can connect
/// again), but a pool treats it as dead from now on and replaces it when it is given back.
VORNA_DATABASE_API void Disconnect(_Handle* handle);

/// Drops the current statement and its parameters, then prepares `sql` on a new statement.
/// @return false when the driver refuses the text (some drivers only check it at execution).
VORNA_DATABASE_API bool Prepare(_Handle* handle, const std::string& sql);
/// Executes the prepared statement with the parameters set since Prepare; may be repeated with
/// new parameter values. An UPDATE or DELETE that matches no row succeeds.
/// @return false without a prepared statement or when the driver refuses.
VORNA_DATABASE_API bool Execute(_Handle* handle);
/// Drops the current statement and its parameters, then executes `sql` directly. An UPDATE or
/// DELETE that matches no row succeeds.
/// @return false when the driver refuses.
VORNA_DATABASE_API bool ExecuteSQL(_Handle* handle, const std::string& sql);
/// Moves to the next row of the current result.
/// @return false at the end of the rows, for a statement without a result and on any error.
VORNA_DATABASE_API bool Fetch(_Handle* handle);

///@{
/// Sets parameter `number` of the prepared statement; the value is copied.
/// @return false when no statement is prepared, when the statement has no such parameter, or
///         for a NaN (which is still bound).
VORNA_DATABASE_API bool SetParam(_Handle* handle, int number, int value);
VORNA_DATABASE_API bool SetParam(_Handle* handle, int number, long long value);
VORNA_DATABASE_API bool SetParam(_Handle* handle, int number, float value);
VORNA_DATABASE_API bool SetParam(_Handle* handle, int number, double value);
VORNA_DATABASE_API bool SetParam(_Handle* handle, int number, const std::string& value);
VORNA_DATABASE_API bool SetParam(_Handle* handle, int number, const std::wstring& value);
///@}

///@{
/// Reads column `number` of the current row into `value`. A NULL column succeeds, leaves a
/// numeric target untouched and makes a text target empty. Texts arrive whole, whatever their
/// length. Each column may be read once per row unless the driver allows more.
/// @return false, with `value` untouched, without a row, for no such column or for a conversion
///         the driver refuses.
VORNA_DATABASE_API bool GetData(_Handle* handle, int number, int& value);
VORNA_DATABASE_API bool GetData(_Handle* handle, int number, long long& value);
VORNA_DATABASE_API bool GetData(_Handle* handle, int number, float& value);
VORNA_DATABASE_API bool GetData(_Handle* handle, int number, double& value);
VORNA_DATABASE_API bool GetData(_Handle* handle, int number, std::string& value);
VORNA_DATABASE_API bool GetData(_Handle* handle, int number, std::wstring& value);
///@}

}  // namespace Connector

/// A pool of connectors to one data source, shared by any number of threads.
namespace ConnectorPool {

/// Opaque; callers only hold pointers to it.
struct _Handle;  // NOLINT(bugprone-reserved-identifier): the library's established handle name.

/// A pool of connectors to `dsn`, owned by the caller; it connects min(capacity, maximum)
/// connectors before it returns (fewer when a connect fails, possibly none) and never fails
/// otherwise. The strings are copied. Sizes are taken as unsigned: a negative maximum is
/// unbounded. `name` and `reserved` are accepted and have no effect. Throws std::bad_alloc.
VORNA_DATABASE_API _Handle* CreateHandle(const std::string& name, const std::string& dsn,
                                         const std::string& user, const std::string& password,
                                         int capacity, int maximum, int reserved);
/// Destroys the pool and every connector it holds, lent ones included: their handles become
/// invalid. Null is ignored and records nothing.
VORNA_DATABASE_API void DestroyHandle(_Handle* pool);

/// Lends a connected connector: the most recently given back idle one, or a new one when none is
/// idle and the maximum allows. Disconnected idle connectors are dropped first.
/// @return null when there is none to lend; no last error is recorded then (only for a null
///         pool).
VORNA_DATABASE_API Connector::_Handle* Get(_Handle* pool);
/// Gives a lent connector back; a connector that was disconnected is destroyed instead, so that a
/// later Get replaces it. Records kNotInPoolError when this pool has not lent `connector`.
VORNA_DATABASE_API void PutBack(_Handle* pool, Connector::_Handle* connector);

/// @return the capacity given at creation.
VORNA_DATABASE_API unsigned int GetCapacitySize(_Handle* pool);
/// @return the connectors lent out now.
VORNA_DATABASE_API unsigned int GetUsingSize(_Handle* pool);
/// @return the idle connectors now, disconnected ones not yet dropped included.
VORNA_DATABASE_API unsigned int GetIdleSize(_Handle* pool);
/// @return the lent connectors that have been disconnected.
VORNA_DATABASE_API unsigned int GetDeadSize(_Handle* pool);
/// @return the connectors the pool holds, idle and lent.
VORNA_DATABASE_API unsigned int GetPoolSize(_Handle* pool);
/// @return the maximum minus the connectors lent out: Get calls that can still be served if
///         every connect they need succeeds.
VORNA_DATABASE_API unsigned int GetAvailableSize(_Handle* pool);
/// @return the largest number of connectors lent out at once since creation.
VORNA_DATABASE_API unsigned int GetMaxUsedSize(_Handle* pool);

}  // namespace ConnectorPool

}  // namespace Vorna::Base::Database

// The capabilities beyond the original API, each in its own header.
#include <Vorna/Base/Database/Batch.h>
#include <Vorna/Base/Database/Cancel.h>
#include <Vorna/Base/Database/Diagnostics.h>
#include <Vorna/Base/Database/Options.h>
#include <Vorna/Base/Database/PoolUpkeep.h>
#include <Vorna/Base/Database/Transactions.h>
#include <Vorna/Base/Database/Types.h>

#endif  // VORNA_BASE_DATABASE_H
