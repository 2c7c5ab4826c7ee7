/*
 * Gives the backend tests their data: a list of the databases they run against, each with its
 * driver quirks, plus helpers for SQL text, captured output and scratch tables. The settings file
 * is parsed on first use and feeds the list, which is also built once; both then stay fixed for
 * the process. A suite takes its parameters from the list's names, and SetUp turns the name back
 * into the entry that the other fixture methods connect with. Table records each name it hands out
 * so that TearDown can drop it.
 */
#include "support/Backend.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>

namespace vorna_test {

namespace {

// Only the exact value "true" counts; CI=1 or CI=TRUE still skips unavailable backends instead of
// failing them.
bool InCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

// An unset variable or a file that cannot be opened gives an empty map, so the servers count as
// unavailable and no error is raised here.
const std::map<std::string, std::string>& Settings() {
  static const std::map<std::string, std::string> settings = [] {
    std::map<std::string, std::string> read;
    const char* path = std::getenv("VORNA_SERVERS_ENV");
    if (path == nullptr) {
      return read;
    }
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
      const auto equals = line.find('=');
      if (equals != std::string::npos && line[0] != '#') {
        // The split is at the first '=', so a value may hold more of them: "K=a=b" stores "a=b"
        // under "K". Nothing is trimmed or unquoted, and the last of repeated keys wins.
        read[line.substr(0, equals)] = line.substr(equals + 1);
      }
    }
    return read;
  }();
  return settings;
}

Backend MakeServer(const std::string& name, const std::string& dsn, const std::string& prefix,
                   const Quirks& quirks) {
  Backend backend;
  backend.name = name;
  backend.dsn = dsn;
  backend.user = ServerSetting(prefix + "_USER");
  backend.password = ServerSetting(prefix + "_PASSWORD");
  backend.quirks = quirks;
  // The user name alone decides availability; an empty password does not make a server
  // unavailable.
  backend.available = !backend.user.empty();
  if (!backend.available) {
    backend.missing = "no " + prefix +
                      "_USER in the servers' environment file ($VORNA_SERVERS_ENV): "
                      "start the servers with scripts/servers start <build>/servers";
  }
  return backend;
}

std::vector<Backend> MakeBackends() {
  std::vector<Backend> backends;

  Quirks sqlite;
  sqlite.checksCredentials = false;
  sqlite.doubleDigits = 15;
  sqlite.isServer = false;
  sqlite.nulCharSql = "char(0)";
  sqlite.rereadsNumber = true;
  sqlite.sumOfInt64Max = 9;
  sqlite.statesByClass = false;
  sqlite.cancels = false;
  sqlite.seriesSql =
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < {n}) "
      "SELECT x FROM c";
  // hex writes two characters for each byte, so the byte count is rounded up and the text cut to
  // length: for 5, (5 + 1) / 2 = 3 bytes give 6 zeros, of which substr keeps 5.
  sqlite.longTextSql = "SELECT substr(hex(zeroblob(({n} + 1) / 2)), 1, {n})";
  sqlite.labelledSeriesSql =
      "WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < {n}) "
      "SELECT n, 'row ' || n || ' of the series' FROM s";
  sqlite.binaryType = "BLOB";
  sqlite.decimalType = "TEXT";
  sqlite.timeNanosecondsOf123456789 = 123456789;
  sqlite.timestampNanosecondsOf123456789 = 123456789;
  sqlite.numericColumnType = 4;  // kDouble
  sqlite.realColumnType = 4;
  Backend embedded;
  embedded.name = "sqlite";
  embedded.dsn = "VornaSQLite";
  embedded.quirks = sqlite;
  embedded.available = true;
  backends.push_back(embedded);

  Quirks pgw;
  pgw.rejectsAtPrepare = false;
  pgw.sleepFunction = "pg_sleep";
  pgw.sumOf5e9 = std::nullopt;
  pgw.bigintParameterSql = "CAST(? AS BIGINT)";
  pgw.yearBeyond9999Sql = "DATE '10000-01-01'";
  // Three ways to a NUL: a function, the bytes 61 00 62 decoded as UTF-8, and an octal escape. The
  // doubled backslashes are C++ escapes; the server receives single ones.
  pgw.nulRefusedSql = {"SELECT chr(0)", "SELECT convert_from('\\x610062'::bytea, 'UTF8')",
                       "SELECT E'a\\000b'"};
  backends.push_back(MakeServer("pgw", "VornaPgW", "VORNA_PG", pgw));

  // Starts as a copy, so a quirk set on pgw above this line applies here too. The same VORNA_PG
  // keys make both available or unavailable together.
  Quirks pga = pgw;
  pga.wideText = false;
  backends.push_back(MakeServer("pga", "VornaPgA", "VORNA_PG", pga));

  // psqlODBC Unicode through PgBouncer's transaction pooling, with the PostgreSQL role.
  Quirks bouncer = pgw;
  bouncer.wrongPasswordText = "authentication failed";
  bouncer.wrongPasswordNamesUser = false;
  bouncer.sessionFollowsClient = false;
  // Needed because the copy from pgw carries nullopt.
  bouncer.sumOf5e9 = 5000000001LL;  // its data source turns server-side prepares off
  Backend pooled = MakeServer("pgbouncer", "VornaPgBouncer", "VORNA_PG", bouncer);
  // The role's settings can be present without the pooler, hence the second check. When the role
  // itself is missing, the reason MakeServer gave is kept.
  if (pooled.available && ServerSetting("VORNA_PGBOUNCER_PORT").empty()) {
    pooled.available = false;
    pooled.missing =
        "no VORNA_PGBOUNCER_PORT in the servers' environment file: PgBouncer did not "
        "start (is it installed? scripts/deps test)";
  }
  backends.push_back(pooled);

  Quirks maria;
  maria.textType = "LONGTEXT";
  maria.floatType = "FLOAT";
  maria.nulCharSql = "CHAR(0 USING utf8mb4)";
  maria.wrongPasswordText = "access denied";
  maria.sleepFunction = "SLEEP";
  maria.quote = "`";
  maria.deadlockState = "40001";
  // The count is part of the name of a table from MariaDB's Sequence engine: 5 rows are read from
  // seq_1_to_5.
  maria.seriesSql = "SELECT seq FROM seq_1_to_{n}";
  maria.labelledSeriesSql = "SELECT seq, CONCAT('row ', seq, ' of the series') FROM seq_1_to_{n}";
  maria.streamsResults = false;
  maria.timeType = "TIME(6)";
  maria.timestampType = "DATETIME(6)";
  maria.binaryType = "LONGBLOB";
  maria.timeNanosecondsOf123456789 = 123456000;
  maria.timestampNanosecondsOf123456789 = 123456000;
  maria.decimalParameterSql = "CAST(? AS DECIMAL(10,1))";
  maria.boolColumnType = 1;  // kInteger
  backends.push_back(MakeServer("maria", "VornaMaria", "VORNA_MARIA", maria));
  return backends;
}

// The vector never changes once built, so references and pointers to its elements stay valid while
// tests run; BackendTest keeps such a pointer.
const std::vector<Backend>& Backends() {
  static const std::vector<Backend> backends = MakeBackends();
  return backends;
}

}  // namespace

std::vector<std::string> BackendNames() {
  std::vector<std::string> names;
  for (const Backend& backend : Backends()) {
    names.push_back(backend.name);
  }
  return names;
}

const Backend& GetBackend(const std::string& name) {
  const auto& backends = Backends();
  const auto found = std::find_if(backends.begin(), backends.end(),
                                  [&](const Backend& b) { return b.name == name; });
  if (found == backends.end()) {
    throw std::invalid_argument("unknown backend " + name);
  }
  return *found;
}

std::string ServerSetting(const std::string& key) {
  const auto& settings = Settings();
  const auto found = settings.find(key);
  return found == settings.end() ? std::string() : found->second;
}

// Without the first flush, text buffered before the call would land in the capture. GoogleTest
// allows one stdout capture at a time, so `call` must not capture stdout itself.
std::string CapturedStdout(const std::function<void()>& call) {
  std::fflush(stdout);
  ::testing::internal::CaptureStdout();
  call();
  std::fflush(stdout);
  return ::testing::internal::GetCapturedStdout();
}

// Walks the output line by line: in "test a\r\ntest b\r\n" the first end is 6, the message is the
// 6 - 0 - 5 = 1 character "a", and the next line starts at 8. A lone "\n" stays inside its
// message. At the first text that does not fit, the messages found so far are returned along with
// the failure.
std::vector<std::string> DiagnosticMessages(const std::string& output) {
  static const std::string kPrefix = "test ";
  static const std::string kEnd = "\r\n";
  std::vector<std::string> messages;
  std::size_t at = 0;
  while (at < output.size()) {
    const std::size_t end = output.find(kEnd, at);
    if (output.compare(at, kPrefix.size(), kPrefix) != 0 || end == std::string::npos) {
      ADD_FAILURE() << "not a diagnostic line: \"" << output.substr(at) << "\"";
      break;
    }
    messages.push_back(output.substr(at + kPrefix.size(), end - at - kPrefix.size()));
    at = end + kEnd.size();
  }
  return messages;
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string LongStatement(const Quirks& quirks) {
  if (!quirks.sleepFunction.empty()) {
    return "SELECT " + quirks.sleepFunction + "(30)";
  }
  return "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 4000000000) "
         "SELECT count(*) FROM c";
}

namespace {

std::string Filled(std::string pattern, long long n) {
  const std::string value = std::to_string(n);
  // A pattern may hold the mark more than once, as SQLite's longTextSql does. Resuming at the
  // replaced spot is enough, since digits cannot form a new mark.
  for (auto at = pattern.find("{n}"); at != std::string::npos; at = pattern.find("{n}", at)) {
    pattern.replace(at, 3, value);
  }
  return pattern;
}

}  // namespace

std::string SeriesSql(const Quirks& quirks, long long rows) {
  return Filled(quirks.seriesSql, rows);
}

std::string LongTextSql(const Quirks& quirks, long long length) {
  return Filled(quirks.longTextSql, length);
}

// FAIL and GTEST_SKIP return from this function only. GoogleTest then leaves out the test body but
// still runs TearDown; a derived SetUp that calls this one goes on unless it checks.
void BackendTest::SetUp() {
  backend_ = &GetBackend(GetParam());
  if (!backend_->available) {
    if (InCi()) {
      FAIL() << backend_->name << " is not available in CI: " << backend_->missing;
    }
    GTEST_SKIP() << backend_->name << " skipped: " << backend_->missing;
  }
}

void BackendTest::TearDown() {
  if (!tables_.empty() && backend_ != nullptr && backend_->available) {
    ConnectorPtr cleaner(db::Connector::CreateHandle());
    if (db::Connector::Connect(cleaner.get(), backend_->dsn, backend_->user, backend_->password)) {
      for (const std::string& table : tables_) {
        // IF EXISTS because Table only reserves a name; the test may never have created it.
        db::Connector::ExecuteSQL(cleaner.get(), "DROP TABLE IF EXISTS " + table);
      }
    }
  }
  connectors_.clear();
}

// Failures here are not fatal, so the handle comes back even when the connection failed. It stays
// valid across further calls: a growing vector moves the owning pointers, not the handles.
db::Connector::_Handle* BackendTest::Connected(
    std::initializer_list<std::pair<db::Option::Type, long long>> options) {
  connectors_.emplace_back(db::Connector::CreateHandle());
  db::Connector::_Handle* handle = connectors_.back().get();
  for (const auto& [option, value] : options) {
    EXPECT_TRUE(db::Connector::SetOption(handle, option, value)) << option;
  }
  EXPECT_TRUE(db::Connector::Connect(handle, backend_->dsn, backend_->user, backend_->password))
      << "cannot connect to " << backend_->dsn;
  return handle;
}

std::string BackendTest::Table(const std::string& suffix) {
  // Short enough for every server's identifier limit (MariaDB refuses more than 64 characters),
  // unique per test and process so that suites on one server can run side by side.
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  // The hash covers the full name, so tests whose names agree in the shortened part still get
  // different tables.
  const std::string full = std::string(info->test_suite_name()) + "." + info->name() + suffix;
  // At most 2 + 24 + 8 characters, then a tag of 10 plus the process id's digits, which stays
  // below 64. A parameterized test's name contains a '/', replaced below.
  std::string name = "t_" + std::string(info->name()).substr(0, 24) + suffix.substr(0, 8);
  std::replace_if(
      name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); },
      '_');
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  char tag[32];
  std::snprintf(tag, sizeof tag, "_%08zx_%d", std::hash<std::string>{}(full)&0xFFFFFFFFU,
                static_cast<int>(getpid()));
  name += tag;
  // Asking again with the same suffix gives the same name, which is how a test finds the table
  // CreateTable made; it is recorded once.
  if (std::find(tables_.begin(), tables_.end(), name) == tables_.end()) {
    tables_.push_back(name);
  }
  return name;
}

// The assertions end only this function, so after a failure the calling test goes on unless it
// checks for one. The table is made on a connection of its own, closed on return.
void BackendTest::CreateTable(const std::string& columns, const std::string& suffix) {
  const std::string table = Table(suffix);
  ConnectorPtr maker(db::Connector::CreateHandle());
  ASSERT_TRUE(
      db::Connector::Connect(maker.get(), backend_->dsn, backend_->user, backend_->password));
  // Clears a table left under the same name, for example by an earlier repetition of the test in
  // this process.
  db::Connector::ExecuteSQL(maker.get(), "DROP TABLE IF EXISTS " + table);
  ASSERT_TRUE(db::Connector::ExecuteSQL(maker.get(), "CREATE TABLE " + table + " " + columns))
      << "cannot create " << table << " " << columns;
}

}  // namespace vorna_test
