#ifndef VORNA_TESTS_SUPPORT_BACKEND_H
#define VORNA_TESTS_SUPPORT_BACKEND_H

#include <Vorna/Base/Database.h>
#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/Utf8.h"

namespace vorna_test {

namespace db = Vorna::Base::Database;

// How a driver differs from the others where the difference is the driver's, not ours. Every
// test that depends on one of these reads it here instead of testing the backend's name.
struct Quirks {
  bool wideText = true;           // psqlODBC ANSI refuses SQL_C_WCHAR data
  bool checksCredentials = true;  // SQLite ignores user and password
  bool rejectsAtPrepare = true;   // psqlODBC validates SQL only at execution
  int doubleDigits = 17;          // SQLite reads doubles back with 15 significant digits
  bool isServer = true;
  // Column types that hold a text of any length and a 4-byte float (MariaDB's TEXT stops at
  // 64 KiB and its REAL is 8 bytes).
  std::string textType = "TEXT";
  std::string floatType = "REAL";
  // An SQL expression for a one-character text holding NUL; empty where texts cannot hold one.
  std::string nulCharSql;
  // Where texts cannot hold NUL: queries that would make one, each refused by the server.
  std::vector<std::string> nulRefusedSql;
  bool rereadsNumber = false;  // SQLite answers a second read of a numeric column with the value
  // The words a refused wrong password's message holds (lower case), and whether it names the
  // user: PgBouncer's refusal of a SCRAM login says only "SASL authentication failed".
  std::string wrongPasswordText = "password";
  bool wrongPasswordNamesUser = true;
  // Whether a client's session state (SET, temporary tables, advisory locks) and its server
  // session are its own. Under PgBouncer's transaction pooling a client holds a server session
  // only for a transaction: state set outside one stays on a session other clients get next, and
  // server sessions outlive their clients.
  bool sessionFollowsClient = true;
  // What `SELECT ? + 1` reads for a 64-bit parameter (bound as SQL_INTEGER) of 5 000 000 000
  // and of INT64_MAX; nullopt where the execution fails. psqlODBC's server-side prepare lets
  // PostgreSQL type the parameter as a 32-bit integer, so 5e9 fails (22003) whatever SQL type
  // is bound; SQLite reads the sum that overflows back as a wrong integer, without a warning.
  std::optional<long long> sumOf5e9 = 5000000001LL;
  std::optional<long long> sumOfInt64Max;
  // The form that types the parameter as 64-bit where the server types it from the statement;
  // empty where none is needed.
  std::string bigintParameterSql;
  // The server function that sleeps for its argument in seconds; empty where there is none.
  // SQLite has none, and its driver ignores the query timeout.
  std::string sleepFunction;
  // SQLite reports every failed statement as HY000 with its own result code as native error;
  // the servers' drivers report a SQLSTATE of the failure's class.
  bool statesByClass = true;
  std::string quote = "\"";  // MariaDB quotes identifiers with backticks
  // The SQLSTATE of a deadlock's victim: PostgreSQL's own 40P01; MariaDB rolls the victim's whole
  // transaction back and says 40001 (1213). SQLite has no deadlocks (a busy database instead).
  std::string deadlockState = "40P01";
  // Whether Cancel can stop the driver's calls: SQLite's driver cannot be stopped safely from
  // another thread, so the library refuses.
  bool cancels = true;
  // A query of one column holding the integers 1 to {n} in order, and one of a text of {n}
  // characters; SeriesSql and LongTextSql fill them in.
  std::string seriesSql = "SELECT x FROM generate_series(1, {n}) AS s(x)";
  std::string longTextSql = "SELECT repeat('x', {n})";
  // A query of the rows (n, 'row <n> of the series') for n from 1 to {n}, made by the server.
  std::string labelledSeriesSql =
      "SELECT n, 'row ' || n || ' of the series' FROM generate_series(1, {n}) AS s(n)";
  // Whether kStreamResults holds a result in bounded client memory (MariaDB's driver has no
  // way to).
  bool streamsResults = true;
  // Column types that keep what the value types of Types.h hold: microseconds (MariaDB's TIME
  // and DATETIME keep none without (6)), binary of 16 MiB, 38 exact digits (SQLite's NUMERIC is
  // a REAL: only a TEXT column keeps them) and a boolean.
  std::string timeType = "TIME";
  std::string timestampType = "TIMESTAMP";
  std::string binaryType = "BYTEA";
  std::string decimalType = "NUMERIC(38,10)";
  std::string boolType = "BOOLEAN";
  // What columns of timeType and timestampType keep of a bound fraction of .123456789:
  // PostgreSQL rounds a time to microseconds while psqlODBC cuts a timestamp's text to them
  // before sending it, MariaDB cuts both, SQLite stores the text as given.
  int timeNanosecondsOf123456789 = 123457000;
  int timestampNanosecondsOf123456789 = 123456000;
  // The expression that makes a bound Decimal take part in exact arithmetic: MariaDB's driver
  // sends it as a string, which the server adds as a double.
  std::string decimalParameterSql = "?";
  // GetColumnType of a boolType column and of a NUMERIC(20,5) column: MariaDB's BOOLEAN is a
  // TINYINT; SQLite describes NUMERIC as SQL_DOUBLE.
  int boolColumnType = 8;     // ColumnType::kBoolean
  int realColumnType = 3;     // of a floatType column: kReal; SQLite\'s REAL is SQL_DOUBLE
  int numericColumnType = 5;  // ColumnType::kDecimal
  // A date beyond year 9999 in the server's own syntax, which its driver hands back as text
  // only it can make (psqlODBC: 1000-00-00); empty where the server has no such date.
  std::string yearBeyond9999Sql;
};

struct Backend {
  std::string name;  // sqlite, pgw, pga, maria, pgbouncer
  std::string dsn;
  std::string user;
  std::string password;
  Quirks quirks;
  bool available = false;
  std::string missing;  // why it is not available
};

// Names of every backend, in the order suites are instantiated.
std::vector<std::string> BackendNames();
// The backend's data source and credentials, read from the servers' environment file.
const Backend& GetBackend(const std::string& name);
// The value of KEY in the servers' environment file, or "" when absent.
std::string ServerSetting(const std::string& key);

// Standard output written while `call` runs (flushed before and after, so nothing is lost in
// the stdio buffer).
std::string CapturedStdout(const std::function<void()>& call);
// The messages of the library's diagnostic lines "test <message>\r\n" in `output`, in order.
// Any other text in `output` is a test failure.
std::vector<std::string> DiagnosticMessages(const std::string& output);
// `text` in lower case, for messages whose case differs between drivers.
std::string Lower(std::string text);
// A statement that runs far longer than any test unless something stops it: the server's sleep
// where it has one, else (SQLite) a count that keeps the CPU busy for minutes.
std::string LongStatement(const Quirks& quirks);
std::string SeriesSql(const Quirks& quirks, long long rows);
std::string LongTextSql(const Quirks& quirks, long long length);

// A value that no test writes or reads back, to see that a read left its target alone.
template <typename T>
T Untouched();
template <>
inline int Untouched<int>() {
  return -12345;
}
template <>
inline long long Untouched<long long>() {
  return -77;
}
template <>
inline float Untouched<float>() {
  return 2.5F;
}
template <>
inline double Untouched<double>() {
  return -3.25;
}
template <>
inline std::string Untouched<std::string>() {
  return "untouched";
}
template <>
inline std::wstring Untouched<std::wstring>() {
  return L"untouched";
}

// Owns a connector handle for a test.
struct ConnectorDeleter {
  void operator()(db::Connector::_Handle* handle) const { db::Connector::DestroyHandle(handle); }
};
using ConnectorPtr = std::unique_ptr<db::Connector::_Handle, ConnectorDeleter>;

// The suite base for behaviour that must hold on every driver: the parameter is the backend's
// name. A backend whose server is not running is skipped with its reason, or fails under CI.
class BackendTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override;
  void TearDown() override;

  const Backend& backend() const { return *backend_; }
  const Quirks& quirks() const { return backend_->quirks; }

  // A connector connected to the backend, with `options` set before it connects; destroyed
  // with the test.
  db::Connector::_Handle* Connected(
      std::initializer_list<std::pair<db::Option::Type, long long>> options = {});
  // A table name unique to this test and process, dropped at the end of the test.
  std::string Table(const std::string& suffix = "");
  // Creates the table Table(suffix) with the given column list, e.g. "(id INTEGER)".
  void CreateTable(const std::string& columns, const std::string& suffix = "");

 private:
  const Backend* backend_ = nullptr;
  std::vector<ConnectorPtr> connectors_;
  std::vector<std::string> tables_;
};

}  // namespace vorna_test

#define VORNA_INSTANTIATE_BACKENDS(Suite)                                 \
  INSTANTIATE_TEST_SUITE_P(                                               \
      Backends, Suite, ::testing::ValuesIn(::vorna_test::BackendNames()), \
      [](const ::testing::TestParamInfo<std::string>& info) { return info.param; })

#endif  // VORNA_TESTS_SUPPORT_BACKEND_H
