#ifndef VORNA_TESTS_RELIABILITY_SERVER_CONTROL_H
#define VORNA_TESTS_RELIABILITY_SERVER_CONTROL_H

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/Backend.h"

namespace vorna_test {

// Owns a pool handle for a test.
struct PoolDeleter {
  void operator()(db::ConnectorPool::_Handle* pool) const {
    db::ConnectorPool::DestroyHandle(pool);
  }
};
using PoolPtr = std::unique_ptr<db::ConnectorPool::_Handle, PoolDeleter>;

// Polls until `done` holds or `limit` has passed; whether it held.
template <typename Done>
bool WaitFor(Done done, std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A duration in seconds, for the figures the tests print.
inline double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// The server's id of the session behind `connector`, asked through the connector itself
// (pg_backend_pid(), CONNECTION_ID()); -1 when the query fails.
long long SessionIdOf(db::Connector::_Handle* connector, const std::string& backend);

// Breaks the throwaway servers on purpose, through the admin access that scripts/servers sets
// up (superuser and root over the unix sockets; no password involved). Every function answers
// whether the server did what was asked.

// Ends the server session with this id from the server side: pg_terminate_backend for
// PostgreSQL ("pgw", "pga"), KILL for MariaDB ("maria").
bool KillSession(const std::string& backend, long long sessionId);
// Whether the server still lists the session.
bool SessionExists(const std::string& backend, long long sessionId);

// Stops PostgreSQL (fast shutdown, data kept) and starts it again with its earlier options.
bool StopPostgres();
bool StartPostgres();
// The same for MariaDB (SIGTERM: a clean shutdown), on its port and socket.
bool StopMariaDb();
bool StartMariaDb();

// PgBouncer: stopped at once (every client loses its connection) and started again on its
// port, or restarted online (a new process takes the sockets over; clients keep theirs).
bool StopBouncer();
bool StartBouncer();
bool RebootBouncer();

// The PostgreSQL primary/standby pair: "stop-primary" (immediate), "start-primary",
// "promote-standby", "stop-standby", "start-standby", "rebuild-pair" (a fresh, healthy pair on
// the same port and credentials).
bool ControlPair(const std::string& command);

// One SHOW command on PgBouncer's admin console; each row of the answer as column name to
// value. Empty when the console cannot be reached.
std::vector<std::map<std::string, std::string>> BouncerShow(const std::string& what);

}  // namespace vorna_test

#endif  // VORNA_TESTS_RELIABILITY_SERVER_CONTROL_H
