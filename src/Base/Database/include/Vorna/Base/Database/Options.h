/// @file
/// Options: numeric settings of connectors and pools, one setter and one getter per handle kind
/// and a process-wide default. Included by <Vorna/Base/Database.h>.
///
/// Each option applies to some handle kinds only; a value outside the option's range, or an
/// option the handle kind does not take, is refused with false and changes nothing (no last
/// error is recorded; a null handle records kInvalidHandleError as everywhere).
///
/// | option                 | connector | pool | default | range            | default value |
/// |------------------------|-----------|------|---------|------------------|---------------|
/// | kLoginTimeoutSeconds   | yes       | yes  | yes     | 0 .. 2147483647  | 0 (no bound)  |
/// | kQueryTimeoutSeconds   | yes       | yes  | yes     | 0 .. 2147483647  | 0 (no bound)  |
/// | kFetchRows             | yes       | yes  | yes     | 1 .. 4096        | 1 (per row)   |
/// | kStreamResults         | yes       | yes  | yes     | 0 .. 1           | 0 (off)       |
/// | kPrintFailures         | yes       | yes  | yes     | 0 .. 1           | 1 (printed)   |
/// | kValidateAfterIdleMilliseconds | no | yes | no | -1 (off), 0 .. 2147483647 | -1 (off) |
/// | kMaxLifetimeSeconds    | no        | yes  | no      | 0 .. 2147483647  | 0 (off)       |
/// | kIdleTimeoutSeconds    | no        | yes  | no      | 0 .. 2147483647  | 0 (off)       |
/// | kLeakThresholdMilliseconds | no    | yes  | no      | 0 .. 2147483647  | 0 (off)       |
/// | kFairAfterMicroseconds | no        | yes  | no      | 0 .. 2147483647  | 1000          |
#ifndef VORNA_BASE_DATABASE_OPTIONS_H
#define VORNA_BASE_DATABASE_OPTIONS_H

#include <Vorna/Base/Database.h>

#include <vector>

namespace Vorna::Base::Database {

/// The settings SetOption and GetOption take.
namespace Option {
/// The option numbers; each applies to the handle kinds the table above names. The underlying
/// type is fixed, so any int converts to a Type and an unknown number is refused, not undefined.
enum Type : int {
  /// Bounds each Connect, the server's handshake included.
  kLoginTimeoutSeconds = 1,
  /// Bounds each execution (Execute, ExecuteSQL); the statement is stopped and the call fails.
  kQueryTimeoutSeconds = 2,
  /// Rows fetched per driver call from a result's second row on, into the library's own
  /// buffers; GetData answers from them exactly as from the driver. Results with long texts,
  /// or read otherwise than once per column as the first row did, stay row by row.
  kFetchRows = 3,
  /// 1: the next Connect asks the driver to hold only part of a result in memory at a time
  /// (psqlODBC fetches 1000 rows at a time through a cursor, SQLite steps row by row); MariaDB's
  /// driver has no such switch and connects as before. 0: the driver's default, whole results.
  /// A pool's PutBack of a connector connected at 1 closes its result and frees its statement.
  kStreamResults = 4,
  /// 1: a failed Connect or Prepare writes "test <driver message>\r\n" to standard output;
  /// 0: it writes nothing (the message stays with GetDiagnostic), for programs whose standard
  /// output is a protocol or a log.
  kPrintFailures = 5,
  /// Get and GetWait check the session of an idle connector that sat idle longer than this
  /// before lending it; one that fails is destroyed and the next tried. 0: every time.
  kValidateAfterIdleMilliseconds = 10,
  /// A connector older than this (less a random 0 to 2.5 %) is destroyed when it comes back or
  /// is found idle, and replaced on demand.
  kMaxLifetimeSeconds = 11,
  /// Maintain closes idle connectors beyond the capacity that sat idle longer than this.
  kIdleTimeoutSeconds = 12,
  /// A loan longer than this counts once in Statistic::kLeaksSuspected (seen by Maintain, or
  /// when the connector comes back).
  kLeakThresholdMilliseconds = 13,
  /// The bound on how long a running borrower may take a connector ahead of a GetWait: its
  /// turn comes at a twentieth of this, and from then on what comes free goes to the waiters in
  /// the order they queued, each while it runs. 0: always in order.
  kFairAfterMicroseconds = 14,
};
}  // namespace Option

/// One option and its value, for a pool that must have it before its first connect.
struct OptionSetting {
  Option::Type option;  ///< The option to set.
  long long value;      ///< Its value, within the option's range.
};

/// Sets the value that connectors and pools created after the call start with. Existing
/// handles keep theirs. Thread-safe. @return false for a value or option it does not take.
VORNA_DATABASE_API bool SetDefaultOption(Option::Type option, long long value);

namespace Connector {
/// Sets an option of this connector; it takes effect at the next Connect (login timeout) or
/// execution (query timeout). A connector lent by a pool keeps it until it is given back, when
/// the pool's values return. @return false for a value or option it does not take.
VORNA_DATABASE_API bool SetOption(_Handle* handle, Option::Type option, long long value);
/// Writes the connector's current value of `option` to `value`.
/// @return false, with `value` untouched, for an option a connector does not take.
VORNA_DATABASE_API bool GetOption(_Handle* handle, Option::Type option, long long& value);
/// Whether the connected driver acts on `option`, as the library knows its drivers: 1 when it
/// does, 0 when it accepts the value and ignores it (SQLite's driver and kQueryTimeoutSeconds,
/// MariaDB's and kStreamResults).
/// Leaves the last operation's diagnostic as it is.
/// @return -1 when the connector is not connected or does not take `option`.
VORNA_DATABASE_API int IsOptionHonoured(_Handle* handle, Option::Type option);
}  // namespace Connector

namespace ConnectorPool {
/// Sets an option of the pool; it applies to the pool's connectors from now on, idle and lent
/// ones included (a lent connector picks it up on its borrower's thread before its next
/// connect or execution). @return false for a value or option it does not take.
VORNA_DATABASE_API bool SetOption(_Handle* pool, Option::Type option, long long value);
/// Writes the pool's current value of `option` to `value`.
/// @return false, with `value` untouched, for an option a pool does not take.
VORNA_DATABASE_API bool GetOption(_Handle* pool, Option::Type option, long long& value);
/// As CreateHandle(name, dsn, user, password, capacity, maximum, 0), with `settings` applied
/// (in order) before the pool connects its first connector, so that they hold for the
/// connects at creation too. Owned by the caller.
/// @return null, having connected nothing, when the pool does not take a setting.
VORNA_DATABASE_API _Handle* CreateHandle(const std::string& name, const std::string& dsn,
                                         const std::string& user, const std::string& password,
                                         int capacity, int maximum,
                                         const std::vector<OptionSetting>& settings);
}  // namespace ConnectorPool

}  // namespace Vorna::Base::Database

#endif  // VORNA_BASE_DATABASE_OPTIONS_H
