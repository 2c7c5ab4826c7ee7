/*
 * Controls the test servers from outside by running shell commands. Stopping and starting go
 * through the scripts/servers script, while ending or finding a session goes through the servers'
 * own command line clients. Both paths meet in Run, which turns the exit status into the bool that
 * callers get. SessionIdOf is the exception: it asks through the connector under test, and its
 * result is the id that KillSession and SessionExists take.
 */
#include "reliability/ServerControl.h"

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>

namespace vorna_test {

namespace {

// Single quotes for the shell; every value here comes from the servers' own files.
std::string Quoted(const std::string& text) {
  // Inside single quotes the shell treats every character as plain text except the quote itself,
  // so that one closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
  std::string quoted = "'";
  for (const char c : text) {
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return quoted + "'";
}

// Runs `command` through the shell; its standard output, or nothing when it failed.
bool Run(const std::string& command, std::string* output = nullptr) {
  // Puts the test's earlier lines ahead of anything the command writes to standard error, which is
  // not captured unless the command itself redirects it.
  std::fflush(stdout);
  FILE* raw = popen(command.c_str(), "r");
  if (raw == nullptr) {
    return false;
  }
  std::string text;
  std::array<char, 256> chunk{};
  std::size_t got = 0;
  // Reads up to end of file before pclose, so a command with much output is not cut off. The loop
  // ends only when every process holding the pipe's write end has closed it.
  while ((got = std::fread(chunk.data(), 1, chunk.size(), raw)) > 0) {
    text.append(chunk.data(), got);
  }
  const int status = pclose(raw);
  // The text is handed over whatever the exit status, which lets callers print it as the error
  // message.
  if (output != nullptr) {
    *output = text;
  } else {
    std::fputs(text.c_str(), stdout);
  }
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string ServersDir() {
  const char* env = std::getenv("VORNA_SERVERS_ENV");
  const std::string path = env == nullptr ? std::string() : env;
  const auto slash = path.rfind('/');
  // The directory part of the path: "work/pg/env" gives "work/pg". An unset variable or a path
  // without a slash gives ".".
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// Only the paths are quoted; `command` goes in as it is, as a plain word such as stop-pg.
std::string ServersScript(const std::string& command) {
  return Quoted(std::string(VORNA_SOURCE_DIR) + "/scripts/servers") + " " + command + " " +
         Quoted(ServersDir());
}

// One query as the server's administrator; its output, trimmed of the final newline.
bool AdminQuery(const std::string& backend, const std::string& sql, std::string* output) {
  std::string command;
  // Any backend name other than "maria" goes to psql. Both clients ignore the user's settings
  // files and print bare values without headers, so callers can compare the output directly.
  if (backend == "maria") {
    command = "mariadb --no-defaults --batch --skip-column-names --socket=" +
              Quoted(ServerSetting("VORNA_MARIA_SOCKET")) + " -u " +
              Quoted(ServerSetting("VORNA_MARIA_ADMIN_USER")) + " -e " + Quoted(sql);
  } else {
    command = "psql -X -q -tA -h " + Quoted(ServerSetting("VORNA_PG_SOCKET_DIR")) + " -p " +
              Quoted(ServerSetting("VORNA_PG_PORT")) + " -U " +
              Quoted(ServerSetting("VORNA_PG_ADMIN_USER")) + " -d postgres -c " + Quoted(sql);
  }
  const bool ran = Run(command + " 2>&1", output);
  // Turns "t\n" into "t", the form that KillSession compares with. `output` must not be null here.
  while (!output->empty() && output->back() == '\n') {
    output->pop_back();
  }
  if (!ran) {
    std::printf("admin query on %s failed: %s\n", backend.c_str(), output->c_str());
  }
  return ran;
}

}  // namespace

// Call it while the session is still alive, since a connector whose session has ended can no
// longer answer.
long long SessionIdOf(db::Connector::_Handle* connector, const std::string& backend) {
  long long id = -1;
  const char* sql = backend == "maria" ? "SELECT CONNECTION_ID()" : "SELECT pg_backend_pid()";
  if (!db::Connector::ExecuteSQL(connector, sql) || !db::Connector::Fetch(connector) ||
      !db::Connector::GetData(connector, 1, id)) {
    return -1;
  }
  return id;
}

bool KillSession(const std::string& backend, long long sessionId) {
  std::string output;
  if (backend == "maria") {
    return AdminQuery(backend, "KILL CONNECTION " + std::to_string(sessionId), &output);
  }
  // pg_terminate_backend reports a missing session as a result of "f" while psql still exits with
  // 0, so the value has to be checked too. KILL returns no rows and fails with an error instead.
  return AdminQuery(backend, "SELECT pg_terminate_backend(" + std::to_string(sessionId) + ")",
                    &output) &&
         output == "t";
}

bool SessionExists(const std::string& backend, long long sessionId) {
  std::string output;
  const std::string id = std::to_string(sessionId);
  const std::string sql =
      backend == "maria" ? "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " + id
                         : "SELECT COUNT(*) FROM pg_stat_activity WHERE pid = " + id;
  // False also covers a query that failed; AdminQuery has then printed the reason.
  return AdminQuery(backend, sql, &output) && output != "0";
}

// Like the wrappers below, passes no output string, so what the script prints lands in the test's
// own output.
bool StopPostgres() { return Run(ServersScript("stop-pg")); }

bool StartPostgres() { return Run(ServersScript("start-pg")); }

bool StopMariaDb() { return Run(ServersScript("stop-maria")); }

bool StartMariaDb() { return Run(ServersScript("start-maria")); }

bool StopBouncer() { return Run(ServersScript("stop-bouncer")); }

bool StartBouncer() { return Run(ServersScript("start-bouncer")); }

bool RebootBouncer() { return Run(ServersScript("reboot-bouncer")); }

bool ControlPair(const std::string& command) { return Run(ServersScript(command)); }

// The first line of the answer names the columns and each later one becomes a map keyed by those
// names. An answer with only a header gives an empty vector, as a failed command does, but only
// the failure prints a message.
std::vector<std::map<std::string, std::string>> BouncerShow(const std::string& what) {
  // Unaligned with a header line; the password comes from the passfile scripts/servers wrote.
  const std::string command = "PGPASSFILE=" + Quoted(ServerSetting("VORNA_PGBOUNCER_PASSFILE")) +
                              " psql -X -q -A -F '|' -P footer=off -h " +
                              Quoted(ServerSetting("VORNA_PGBOUNCER_SOCKET_DIR")) + " -p " +
                              Quoted(ServerSetting("VORNA_PGBOUNCER_PORT")) + " -U " +
                              Quoted(ServerSetting("VORNA_PGBOUNCER_ADMIN_USER")) +
                              " -d pgbouncer -c " + Quoted("SHOW " + what) + " 2>&1";
  std::string output;
  std::vector<std::map<std::string, std::string>> rows;
  if (!Run(command, &output)) {
    std::printf("PgBouncer admin console: SHOW %s failed: %s\n", what.c_str(), output.c_str());
    return rows;
  }
  const auto split = [](const std::string& line) {
    std::vector<std::string> fields;
    std::size_t at = 0;
    // Keeps empty fields, so that values stay under their column: "a||c" gives "a", "" and "c",
    // and a trailing bar gives a last empty field.
    for (std::size_t bar = line.find('|'); bar != std::string::npos; bar = line.find('|', at)) {
      fields.push_back(line.substr(at, bar - at));
      at = bar + 1;
    }
    fields.push_back(line.substr(at));
    return fields;
  };
  std::vector<std::string> names;
  std::size_t at = 0;
  while (at < output.size()) {
    std::size_t end = output.find('\n', at);
    if (end == std::string::npos) {
      end = output.size();
    }
    const std::vector<std::string> fields = split(output.substr(at, end - at));
    // Steps over the newline. For a last line without one, `end` is the size of the output, so
    // `at` passes it and the loop ends.
    at = end + 1;
    if (names.empty()) {
      names = fields;
      continue;
    }
    std::map<std::string, std::string> row;
    // Stops at the shorter of the two, so a line with fewer fields than the header leaves its last
    // columns out of the map.
    for (std::size_t i = 0; i < names.size() && i < fields.size(); ++i) {
      row[names[i]] = fields[i];
    }
    rows.push_back(row);
  }
  return rows;
}

}  // namespace vorna_test
