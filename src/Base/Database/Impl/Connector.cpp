#include "Impl/Connector.h"

#include <cstdio>
#include <ctime>

#include "Impl/ScopedLock.h"
#include "Odbc/BatchExecution.h"

namespace Vorna::Base::Database::Impl {

namespace {

std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// The one diagnostic line the library writes. The driver's message is an argument, never the
// format, so a '%' in it is printed as it stands.
void PrintDiagnostic(const std::string& message) { std::printf("test %s\r\n", message.c_str()); }

}  // namespace

Connector::~Connector() {
  closed_.store(true, std::memory_order_release);
  statement_.Reset();
  connection_.Disconnect();
  statement_.ForgetRefusedHandles();
}

bool Connector::Connect(const std::string& dsn, const std::string& user,
                        const std::string& password) {
  SyncOptions();
  ScopedLock guard(&lock_);
  connectTime_ = Now();
  lastUsedTime_ = Now();
  useCount_.Reset();
  // No statement handle may outlive the connection handle it was allocated on.
  statement_.Reset();
  DropBatch(false);
  const bool connected =
      connection_.Connect(dsn, user, password, options_.Get(Option::kLoginTimeoutSeconds));
  statement_.ForgetRefusedHandles();
  if (!connected) {
    PrintDiagnostic(connection_.GetErrorMessage());
  }
  guard.Unlock();
  return connected;
}

bool Connector::Disconnect() {
  closed_.store(true, std::memory_order_release);
  statement_.Reset();
  DropBatch(false);
  connection_.Disconnect();
  statement_.ForgetRefusedHandles();
  return true;
}

bool Connector::Prepare(const std::string& sql) {
  const bool prepared = statement_.Prepare(connection_, sql);
  DropBatch(prepared);
  if (prepared) {
    return true;
  }
  // Drivers record a failed prepare on the statement handle; the connection handle holds the
  // reason only when no statement handle could be allocated.
  std::string message = statement_.GetErrorMessage();
  if (message.empty()) {
    message = connection_.GetErrorMessage();
  }
  PrintDiagnostic(message);
  return false;
}

void Connector::CountUse() {
  useCount_.Add();
  lastUsedTime_ = Now();
}

bool Connector::Execute() {
  CountUse();
  ApplyQueryTimeout();
  return statement_.Execute();
}

bool Connector::ExecuteSQL(const std::string& sql) {
  CountUse();
  ApplyQueryTimeout();
  DropBatch(false);
  return statement_.ExecuteDirect(connection_, sql);
}

bool Connector::SetOption(Option::Type option, long long value) {
  SyncOptions();
  return Impl::SetOption(options_, kConnectorOption, option, value);
}

bool Connector::GetOption(Option::Type option, long long& value) {
  SyncOptions();
  return Impl::GetOption(options_, kConnectorOption, option, value);
}

void Connector::FollowPool(const OptionValues* pool) {
  pool_ = pool;
  poolVersion_ = pool->Version();
  options_.CopyFrom(*pool, kConnectorOption);
  for (const OptionRow& row : kOptionTable) {
    const auto slot = static_cast<std::size_t>(row.option);
    poolSeen_[slot] = pool->Get(row.option);
  }
}

void Connector::SyncOptions() {
  if (pool_ == nullptr) {
    return;
  }
  const unsigned long version = pool_->Version();
  if (version == poolVersion_) {
    return;
  }
  poolVersion_ = version;
  // Only what the pool changed: a value the borrower set on this connector stays until the
  // pool sets that option too.
  for (const OptionRow& row : kOptionTable) {
    const auto slot = static_cast<std::size_t>(row.option);
    const long long value = pool_->Get(row.option);
    if ((row.kinds & kConnectorOption) != 0 && value != poolSeen_[slot]) {
      poolSeen_[slot] = value;
      options_.Set(row.option, value);
    }
  }
}

void Connector::ApplyQueryTimeout() {
  SyncOptions();
  const long long seconds = options_.Get(Option::kQueryTimeoutSeconds);
  // Until a timeout is first wanted on this connection the driver is not even asked its name,
  // so a connector that never sets one makes exactly the calls it always made.
  if (seconds == 0 && !connection_.DriverKnown()) {
    statement_.SetQueryTimeout(0);
    return;
  }
  if (Odbc::QueryTimeoutOf(connection_.GetDriver()) == Odbc::QueryTimeoutBy::kSessionVariable) {
    connection_.SetSessionQueryTimeout(seconds);
    statement_.SetQueryTimeout(0);
  } else {
    statement_.SetQueryTimeout(seconds);
  }
}

bool Connector::Fetch() { return statement_.Fetch(); }

void Connector::DropBatch(bool prepared) {
  batch_.Clear();
  prepared_ = prepared;
}

bool Connector::AddBatch() { return prepared_ && batch_.Add(statement_); }

bool Connector::ExecuteBatch() {
  CountUse();
  if (batch_.Rows() > 0) {
    ApplyQueryTimeout();
  }
  const Odbc::BatchOutcome outcome = Odbc::ExecuteBatch(
      statement_, connection_.dbc(), batch_, Odbc::BatchProfileOf(connection_.GetDriver()));
  batch_.Clear();
  batchRowCount_ = outcome.rowCount;
  return outcome.succeeded;
}

}  // namespace Vorna::Base::Database::Impl
