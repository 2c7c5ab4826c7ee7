#include "Odbc/CancelPoint.h"

#include <chrono>
#include <thread>
#include <utility>

#include "Odbc/Connection.h"
#include "Odbc/DriverEntry.h"

namespace Vorna::Base::Database::Odbc {

CancelTarget CancelTarget::Learn(SQLHDBC dbc, const std::string& dsn, const std::string& user,
                                 const std::string& password, long long loginTimeoutSeconds) {
  CancelTarget target;
  target.connected = true;
  const std::string file = DriverFile(dbc);
  target.method = CancelOfDriverFile(file);
  target.driver = DriverFromFileName(file);
  if (target.method != CancelBy::kKillQuery) {
    return target;
  }
  StmtHandle stmt;
  SQLBIGINT id = 0;
  SQLLEN indicator = 0;
  if (!stmt.Allocate(dbc) ||
      !Succeeded(SQLExecDirect(stmt.get(), Chars(SessionIdSql(target.driver)), SQL_NTS)) ||
      !Succeeded(SQLFetch(stmt.get())) ||
      !Succeeded(SQLGetData(stmt.get(), 1, SQL_C_SBIGINT, &id, sizeof id, &indicator)) ||
      indicator == SQL_NULL_DATA || id <= 0) {
    // Without the id there is no safe way to stop this session's calls.
    target.method = CancelBy::kNothing;
    return target;
  }
  target.dsn = dsn;
  target.user = user;
  target.password = password;
  target.loginTimeoutSeconds = loginTimeoutSeconds > 0 ? loginTimeoutSeconds : kSideLoginSeconds;
  target.sessionId = id;
  return target;
}

void CancelPoint::SetTarget(CancelTarget target) {
  Shared& shared = *shared_;
  const bool refuses = target.connected && target.method == CancelBy::kNothing;
  {
    const std::lock_guard<std::mutex> guard(shared.targetLock);
    shared.target = std::move(target);
  }
  shared.refuses.store(refuses);
}

bool CancelPoint::Cancel() {
  // The canceller's own reference: everything below may outlive the connector.
  const std::shared_ptr<Shared> shared = shared_;
  if (shared->refuses.load()) {
    return false;
  }
  const std::uint64_t call = shared->running.load();
  if (call == 0) {
    return true;
  }
  CancelTarget target;
  {
    const std::lock_guard<std::mutex> guard(shared->targetLock);
    if (shared->target.method == CancelBy::kKillQuery) {
      target = shared->target;
    } else {
      target.connected = shared->target.connected;
      target.method = shared->target.method;
    }
  }
  switch (target.method) {
    case CancelBy::kDriverEntry:
      return CancelInDriver(*shared);
    case CancelBy::kKillQuery:
      return KillQuery(*shared, call, target);
    case CancelBy::kNothing:
      break;
  }
  // Connected meanwhile to a driver that cannot be stopped, or not connected yet.
  return !target.connected;
}

bool CancelPoint::CancelInDriver(Shared& shared) {
  // Counted before the check, so that the owner, who ends its call before it checks the
  // count, either sees this canceller or is seen to have ended the call.
  shared.inDriver.fetch_add(1);
  const bool asked = shared.running.load() == 0 || Odbc::CancelInDriver(shared.dbc, shared.stmt);
  shared.inDriver.fetch_sub(1);
  return asked;
}

bool CancelPoint::KillQuery(Shared& shared, std::uint64_t call, const CancelTarget& target) {
  // Nothing of the owner's: a connection of the canceller's own, bounded by the login timeout.
  Connection side;
  if (!side.Connect(target.dsn, target.user, target.password, {target.loginTimeoutSeconds})) {
    return false;
  }
  if (shared.running.load() != call) {
    return true;  // the call ended while the side connection opened; the next one is not ours
  }
  StmtHandle stmt;
  const std::string sql = KillQuerySql(target.driver, target.sessionId);
  return stmt.Allocate(side.dbc()) && Succeeded(SQLExecDirect(stmt.get(), Chars(sql), SQL_NTS));
}

void CancelPoint::Shared::WaitOutDriverCancels() const {
  // A driver's SQLCancel sends one request to its server: the owner yields, then naps.
  for (int round = 0; inDriver.load() != 0; ++round) {
    if (round < 64) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }
}

}  // namespace Vorna::Base::Database::Odbc
