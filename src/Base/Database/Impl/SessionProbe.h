#ifndef VORNA_BASE_DATABASE_IMPL_SESSION_PROBE_H
#define VORNA_BASE_DATABASE_IMPL_SESSION_PROBE_H

#include <chrono>
#include <memory>

namespace Vorna::Base::Database::Impl {

class Connector;

// A pool's check of an idle connector's session, bounded in time. A server that accepts bytes
// and never answers holds a driver's check (psqlODBC's SELECT 1, MariaDB's ping) for as long as
// the connection stays open, which TCP keepalives do not end while the peer acknowledges them:
// so the check runs on a thread of its own, and a caller that stops waiting gives the connector
// up to that thread, which destroys it whenever the driver returns. A driver whose check needs
// no server (SQLite) is checked at once on the caller's thread.
class SessionProbe {
 public:
  enum class Answer { kAlive, kDead, kNoAnswer };

  // Starts checking `connector`, which the caller keeps until Abandon.
  explicit SessionProbe(Connector& connector);
  ~SessionProbe();
  SessionProbe(const SessionProbe&) = delete;
  SessionProbe& operator=(const SessionProbe&) = delete;

  // Waits until the check answers or `deadline` passes.
  Answer Wait(std::chrono::steady_clock::time_point deadline);
  // After kNoAnswer: hands the connector to the check's thread. Returns it (for the caller to
  // destroy) when the check has ended meanwhile, null otherwise.
  std::unique_ptr<Connector> Abandon(std::unique_ptr<Connector> connector);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// How long a pool waits for a check: its query timeout when one is set, 5 s otherwise.
std::chrono::milliseconds ProbeBound(long long queryTimeoutSeconds);

}  // namespace Vorna::Base::Database::Impl

#endif  // VORNA_BASE_DATABASE_IMPL_SESSION_PROBE_H
