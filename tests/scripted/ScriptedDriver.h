// Test-side access to the scripted ODBC driver that the driver manager loads for the data source
// VornaTest: scripting its answers, serving a result set and reading its call log.
#ifndef VORNA_TESTS_SCRIPTED_SCRIPTED_DRIVER_H
#define VORNA_TESTS_SCRIPTED_SCRIPTED_DRIVER_H

#include <Vorna/Base/Database.h>
#include <gtest/gtest.h>
#include <sql.h>
#include <sqlext.h>

#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "VornaTestDriver.h"

namespace Vorna::Test {

inline constexpr const char* kScriptedDsn = "VornaTest";
inline constexpr const char* kNoCancelDsn = "VornaTestNoCancel";
// How often the look-alike SQLCancel of the driver without its own was called in this process.
int LookalikeCancelCalls();

// One call as the driver saw it, parsed from its log line. A null string argument has no value.
struct DriverCall {
  std::string name;
  std::map<std::string, std::optional<std::string>> args;
  std::string line;

  bool Has(const std::string& key) const { return args.count(key) > 0; }
  // The argument's text; fails the test when the call has no such argument.
  std::optional<std::string> Str(const std::string& key) const;
  long long Int(const std::string& key) const;
  bool IsNull(const std::string& key) const { return Has(key) && !args.at(key).has_value(); }
};

// A value of a scripted result set; nullopt is SQL NULL. Texts are UTF-8.
using Cell = std::optional<std::string>;

class ScriptedDriver {
 public:
  // The driver, opened once and kept loaded for the whole run, so that its state survives the
  // driver manager unloading it after the last connection.
  static ScriptedDriver& Get();
  // The same driver built without a SQLCancel of its own (data source kNoCancelDsn), whose
  // library depends on one that defines a look-alike SQLCancel (LookalikeCancelCalls).
  static ScriptedDriver& GetWithoutCancel();

  void Reset() const { reset_(); }

  // Call `nth` (1-based since the reset; 0: every call) of `function` answers `rc` with the
  // diagnostic record (`sqlState`, `message`) when `sqlState` is given.
  void Answer(const char* function, int nth, SQLRETURN rc, const char* sqlState = nullptr,
              const std::string& message = "") const;
  void Fail(const char* function, int nth, const char* sqlState = "HY000",
            const std::string& message = "scripted failure") const {
    Answer(function, nth, SQL_ERROR, sqlState, message);
  }
  // Call `nth` of `function` fails with a record that carries `nativeError`.
  void FailWithNative(const char* function, int nth, const char* sqlState, int nativeError,
                      const std::string& message) const;
  void Delay(const char* function, int nth, int milliseconds) const;
  // Call `nth` of `function` sleeps `milliseconds`, then fails with (`sqlState`, `message`).
  void FailAfter(const char* function, int nth, int milliseconds, const char* sqlState,
                 const std::string& message) const;
  // SQLGetData call `nth` fails and reports `length` in its indicator.
  void FailGetDataWithLength(int nth, SQLLEN length) const;
  // SQLGetData call `nth` delivers as usual but reports `length` in its indicator.
  void ClaimGetDataLength(int nth, SQLLEN length) const;

  // The result set that every following execution serves.
  void Result(int columns, const std::vector<std::vector<Cell>>& rows) const;
  void NoTotal(int column) const { noTotal_(column); }
  // How column `column` is cut into pieces: a VTD_PIECES_ mode.
  void Pieces(int column, int mode) const { pieces_(column, mode); }
  // Names the columns of the current result set; unnamed ones are "C1", "C2"...
  void ColumnName(int column, const std::string& name) const { resultName_(column, name.c_str()); }
  // The SQL type SQLDescribeCol reports for column `column` (see vtd_result_type).
  void ColumnType(int column, SQLSMALLINT sqlType) const { resultType_(column, sqlType); }
  // What SQLRowCount answers from now on.
  void RowCount(SQLLEN rows) const { rowCount_(rows); }
  // The file name SQL_DRIVER_NAME reports from now on (the library learns it once per
  // connection), so that the library takes the driver for another one.
  void DriverName(const char* name) const { driverName_(name); }

  std::vector<DriverCall> Log() const;
  std::vector<DriverCall> Calls(const std::string& name) const;
  // The names of the logged calls, in order, keeping only those in `only` (all when empty).
  std::vector<std::string> Names(const std::vector<std::string>& only = {}) const;
  // The whole log as text, for failure messages.
  std::string Dump() const;

  int Pending(const char* function) const { return pending_(function); }
  int OpenHandles(SQLSMALLINT type) const { return openHandles_(type); }

 private:
  explicit ScriptedDriver(const char* path);

  decltype(&vtd_reset) reset_;
  decltype(&vtd_script) script_;
  decltype(&vtd_result_columns) resultColumns_;
  decltype(&vtd_result_row) resultRow_;
  decltype(&vtd_result_value) resultValue_;
  decltype(&vtd_result_no_total) noTotal_;
  decltype(&vtd_result_pieces) pieces_;
  decltype(&vtd_result_name) resultName_;
  decltype(&vtd_result_type) resultType_;
  decltype(&vtd_row_count) rowCount_;
  decltype(&vtd_driver_name) driverName_;
  decltype(&vtd_log_count) logCount_;
  decltype(&vtd_log_line) logLine_;
  decltype(&vtd_pending) pending_;
  decltype(&vtd_open_handles) openHandles_;
};

// Resets the driver's script and log before every test.
class ScriptedDriverTest : public ::testing::Test {
 protected:
  void SetUp() override { driver_.Reset(); }

  const ScriptedDriver& driver_ = ScriptedDriver::Get();
};

// The transaction calls of the driver's log, in order: "autocommit <value>" for each switch of
// SQL_ATTR_AUTOCOMMIT, "commit" and "rollback" for SQLEndTran, "disconnect" for SQLDisconnect.
std::vector<std::string> TransactionCalls(const ScriptedDriver& driver);

// The bytes of a value as the driver logs them (lower-case hex).
std::string HexOf(const void* bytes, std::size_t length);
template <typename T>
std::string HexOf(const T& value) {
  return HexOf(&value, sizeof value);
}
std::string HexOf(const std::string& bytes);
std::string HexOf(const std::u16string& units);

struct ConnectorDeleter {
  void operator()(Base::Database::Connector::_Handle* handle) const {
    Base::Database::Connector::DestroyHandle(handle);
  }
};
using ConnectorPtr = std::unique_ptr<Base::Database::Connector::_Handle, ConnectorDeleter>;

inline ConnectorPtr MakeConnector() {
  return ConnectorPtr(Base::Database::Connector::CreateHandle());
}

// A test of one connector that prepares its statement first.
class PreparedStatementTest : public ScriptedDriverTest {
 protected:
  // Connects a fresh connector and prepares `sql` on it.
  void Prepare(const std::string& sql) {
    connector_ = MakeConnector();
    ASSERT_TRUE(Base::Database::Connector::Connect(connector_.get(), kScriptedDsn, "", ""));
    ASSERT_TRUE(Base::Database::Connector::Prepare(connector_.get(), sql));
  }
  Base::Database::Connector::_Handle* c() const { return connector_.get(); }

  ConnectorPtr connector_;
};

// Runs `action` with standard output captured and returns what it printed.
template <typename Action>
std::string CaptureStdout(Action action) {
  std::fflush(stdout);
  ::testing::internal::CaptureStdout();
  action();
  std::fflush(stdout);
  return ::testing::internal::GetCapturedStdout();
}

}  // namespace Vorna::Test

#endif  // VORNA_TESTS_SCRIPTED_SCRIPTED_DRIVER_H
