// vorna-sql: runs one SQL statement on an ODBC data source and prints its rows, or runs it many
// times through a connector pool and prints throughput and latency.
//
// Exit status: 0 success, 1 the database refused (connect or statement), 2 usage (an empty
// statement and an unreadable statement file included).
#include <Vorna/Base/Database.h>
#include <CLI/CLI.hpp>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Interrupt.h"
#include "Load.h"
#include "Processes.h"
#include "Query.h"
#include "Terminal.h"

namespace {

constexpr int kOk = 0;
constexpr int kRefused = 1;
constexpr int kUsage = 2;

constexpr const char* kDefaultDsn = "VornaSQLite";
constexpr const char* kPasswordVariable = "VORNA_SQL_PASSWORD";

// Taken from the environment, or asked for on a terminal when a user is named. Never an
// argument: arguments show in the process list and in the shell's history.
std::string Password(const std::string& user) {
  if (const char* fromEnvironment = std::getenv(kPasswordVariable)) {
    return fromEnvironment;
  }
  if (user.empty()) {
    return std::string();
  }
  return vorna_sql::AskPassword("Password for " + user + ": ").value_or(std::string());
}

// The text of `path`, or of standard input for "-"; nullopt with `error` set when it cannot be
// read.
std::optional<std::string> ReadStatement(const std::string& path, std::string* error) {
  std::ostringstream text;
  if (path == "-") {
    text << std::cin.rdbuf();
    if (std::cin.bad()) {
      *error = "cannot read the statement from standard input";
      return std::nullopt;
    }
    return text.str();
  }
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    *error = "cannot read " + path + ": " + std::strerror(errno);  // NOLINT(concurrency-mt-unsafe)
    return std::nullopt;
  }
  text << file.rdbuf();
  return text.str();
}

// Only white space and semicolons: drivers answer such a statement with anything from success
// to "out of memory" (SQLite's).
bool IsBlank(const std::string& sql) {
  return sql.find_first_not_of(" \t\r\n\f\v;") == std::string::npos;
}

int RunOnce(const vorna_sql::Statement& statement, const std::string& dsn, const std::string& user,
            const std::string& password) {
  namespace db = Vorna::Base::Database;
  // Before the driver may start threads of its own, so that a Ctrl-C reaches only the thread
  // that cancels with it. Until here (the password prompt) and in load mode it ends the process.
  vorna_sql::BlockInterrupts();
  vorna_sql::ConnectorPtr connector(db::Connector::CreateHandle());
  if (!db::Connector::Connect(connector.get(), dsn, user, password)) {
    std::fprintf(stderr, "vorna-sql: cannot connect to %s: %s\n", dsn.c_str(),
                 vorna_sql::Refusal(connector.get(), "refused").c_str());
    return kRefused;
  }
  vorna_sql::WarnIgnoredBounds(connector.get(), dsn, stderr);
  vorna_sql::Result result;
  std::string error;
  bool ok = false;
  bool interrupted = false;
  {
    const vorna_sql::CancelOnInterrupt cancel(connector.get());
    ok = vorna_sql::Run(connector.get(), statement, &result, &error);
    interrupted = cancel.Interrupted();
  }
  db::Connector::Disconnect(connector.get());
  if (!ok) {
    std::fprintf(stderr, "vorna-sql: %s%s\n", interrupted ? "cancelled: " : "", error.c_str());
    return kRefused;
  }
  vorna_sql::PrintResult(result, stdout);
  return kOk;
}

int Main(int argc, char** argv) {
  // Display widths of the output follow the user's character set. No thread runs yet.
  std::setlocale(LC_CTYPE, "");  // NOLINT(concurrency-mt-unsafe)

  CLI::App app{
      "Runs one SQL statement on an ODBC data source and prints the rows it returns.\n"
      "The password comes from $VORNA_SQL_PASSWORD or, with --user on a terminal, is asked for."};
  app.set_version_flag("--version", [] {
    unsigned long major = 0, minor = 0, build = 0, revision = 0;
    Vorna::Base::Database::GetProductVersion(&major, &minor, &build, &revision);
    return "vorna-sql, Vorna.Base.Database " + std::to_string(major) + "." + std::to_string(minor) +
           "." + std::to_string(build) + "." + std::to_string(revision);
  });

  vorna_sql::Statement statement;
  std::string dsn = kDefaultDsn;
  std::string user;
  std::size_t repeat = 0;
  std::size_t batch = 0;
  unsigned threads = 0;
  unsigned poolMaximum = 0;
  unsigned processes = 0;
  int waitMs = vorna_sql::kDefaultWaitMs;
  long long validateMs = -1;
  long long loginTimeout = 0;
  long long queryTimeout = 0;
  std::string refusedPassword;

  std::string file;
  std::string nullText;
  bool askAgain = false;
  auto* sqlOption = app.add_option(
      "sql", statement.sql, "The statement; ? marks a parameter; - reads it from standard input");
  auto* fileOption =
      app.add_option("-f,--file", file, "Reads the statement from FILE (-: standard input)")
          ->type_name("FILE")
          ->excludes(sqlOption);
  app.add_option("--dsn", dsn, "ODBC data source name")->capture_default_str();
  app.add_option("--user", user, "User name (the data source's own when absent)");
  app.add_option("--param", statement.params,
                 "Value of the next ? marker, bound as text; give it once per marker")
      ->allow_extra_args(false);
  auto* nullOption = app.add_option("--null", nullText,
                                    "How a NULL prints (default NULL); a --param equal to it is "
                                    "bound as NULL");
  auto* repeatOption = app.add_option("--repeat", repeat, "Load mode: statements in all")
                           ->check(CLI::Range(std::size_t{1}, std::size_t{1} << 40));
  auto* batchOption =
      app.add_option("--batch", batch,
                     "Load mode: rows per batch, each batch one ExecuteBatch on one connector")
          ->check(CLI::Range(std::size_t{1}, std::size_t{1000000}));
  auto* threadsOption = app.add_option("--threads", threads, "Load mode: threads (default 1)")
                            ->check(CLI::Range(1U, 1024U));
  auto* poolOption =
      app.add_option("--pool", poolMaximum, "Load mode: the pool's maximum (default: threads)")
          ->check(CLI::Range(1U, 1024U));
  auto* processesOption =
      app.add_option("--processes", processes,
                     "Load mode: processes, each with --threads threads and a pool (default 1)")
          ->check(CLI::Range(1U, 256U));
  auto* waitOption =
      app.add_option("--wait-ms", waitMs,
                     "Load mode: how long a statement waits for a connector (GetWait) before it "
                     "fails")
          ->check(CLI::Range(1, 3600000))
          ->default_val(vorna_sql::kDefaultWaitMs);
  auto* askAgainOption = app.add_flag("--ask-again", askAgain,
                                      "Load mode: borrow with Get, asking again until lent, "
                                      "instead of waiting")
                             ->excludes(waitOption);
  auto* validateOption =
      app.add_option("--validate-ms", validateMs,
                     "Load mode: check an idle connector's session before lending it once it "
                     "sat idle this long (0: always)")
          ->check(CLI::Range(0LL, 3600000LL));
  app.add_option("--login-timeout", loginTimeout,
                 "Seconds each connect may take, the server's handshake included (0: no bound)")
      ->check(CLI::Range(0LL, 2147483647LL));
  app.add_option("--query-timeout", queryTimeout,
                 "Seconds each statement may run (0: no bound); Ctrl-C cancels a running one")
      ->check(CLI::Range(0LL, 2147483647LL));
  // Accepted only to refuse it with a reason instead of "unknown option".
  auto* passwordOption = app.add_option("--password,-p", refusedPassword)->group("");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int shown = app.exit(e);
    return shown == 0 ? kOk : kUsage;
  }
  if (passwordOption->count() > 0) {
    std::fprintf(stderr,
                 "vorna-sql: a password is never taken as an argument; set %s or give --user "
                 "and type it at the prompt\n",
                 kPasswordVariable);
    return kUsage;
  }
  const std::string source = fileOption->count() > 0 ? file
                             : statement.sql == "-"  ? "-"
                                                     : std::string();
  if (sqlOption->count() == 0 && fileOption->count() == 0) {
    std::fprintf(stderr,
                 "vorna-sql: no statement: give it as an argument, with -f FILE, or as - to read "
                 "it from standard input\n");
    return kUsage;
  }
  if (!source.empty()) {
    std::string error;
    std::optional<std::string> read = ReadStatement(source, &error);
    if (!read) {
      std::fprintf(stderr, "vorna-sql: %s\n", error.c_str());
      return kUsage;
    }
    statement.sql = std::move(*read);
  }
  if (IsBlank(statement.sql)) {
    std::fprintf(stderr, "vorna-sql: the statement is empty\n");
    return kUsage;
  }
  if (nullOption->count() > 0) {
    statement.nullText = nullText;
    statement.nullBinds = true;
  }

  // The tool reports every refusal on standard error itself; the library's line on standard
  // output would land among the rows.
  Vorna::Base::Database::SetDefaultOption(Vorna::Base::Database::Option::kPrintFailures, 0);
  // Process defaults: they reach the connector of one run and every connector of a load's pools
  // (also in forked processes).
  Vorna::Base::Database::SetDefaultOption(Vorna::Base::Database::Option::kLoginTimeoutSeconds,
                                          loginTimeout);
  Vorna::Base::Database::SetDefaultOption(Vorna::Base::Database::Option::kQueryTimeoutSeconds,
                                          queryTimeout);
  const std::string password = Password(user);
  const bool loadMode = repeatOption->count() > 0 || threadsOption->count() > 0 ||
                        poolOption->count() > 0 || processesOption->count() > 0 ||
                        batchOption->count() > 0 || waitOption->count() > 0 ||
                        validateOption->count() > 0 || askAgainOption->count() > 0;
  if (!loadMode) {
    return RunOnce(statement, dsn, user, password);
  }

  vorna_sql::LoadOptions options;
  options.dsn = dsn;
  options.user = user;
  options.password = password;
  options.repeat = repeat > 0 ? repeat : 1;
  options.batch = batch;
  options.threads = threads > 0 ? threads : 1;
  options.poolMaximum = poolMaximum > 0 ? poolMaximum : options.threads;
  options.waitMs = askAgain ? 0 : waitMs;
  options.validateMs = validateOption->count() > 0 ? validateMs : -1;
  options.processes = processes > 0 ? processes : 1;
  // One bar per process would overwrite each other: none with several.
  options.progress = options.processes == 1 && vorna_sql::IsTerminal(stderr);
  vorna_sql::LoadResult result;
  std::vector<vorna_sql::LoadResult> parts;
  if (options.processes > 1) {
    vorna_sql::ProcessesResult all = vorna_sql::RunLoadInProcesses(statement, options);
    result = std::move(all.combined);
    parts = std::move(all.parts);
  } else {
    result = vorna_sql::RunLoad(statement, options);
  }
  if (!result.connected) {
    std::fprintf(stderr, "vorna-sql: %s\n", result.firstError.c_str());
    return kRefused;
  }
  vorna_sql::PrintSummary(result, options, stdout, parts);
  if (result.failed > 0) {
    std::fprintf(stderr, "vorna-sql: %zu statements failed; the first: %s\n", result.failed,
                 result.firstError.c_str());
    return kRefused;
  }
  return kOk;
}
}  // namespace

int main(int argc, char** argv) {
  // Only std::bad_alloc leaves the library; CLI11 and the standard library may throw too.
  try {
    return Main(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vorna-sql: %s\n", e.what());
    return kRefused;
  }
}
