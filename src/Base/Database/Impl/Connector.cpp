#include "Impl/Connector.h"

#include <cstdio>
#include <ctime>
#include <string_view>

#include "Impl/ScopedLock.h"
#include "Odbc/BatchExecution.h"
#include "Odbc/LostConnection.h"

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
  broken_.store(false, std::memory_order_release);
  dsn_ = dsn;
  // No statement handle may outlive the connection handle it was allocated on.
  statement_.Reset();
  statement_.SetCancelTarget({});
  DropBatch(false);
  const long long loginTimeout = options_.Get(Option::kLoginTimeoutSeconds);
  const bool streamed = options_.Get(Option::kStreamResults) != 0;
  const bool connected = connection_.Connect(dsn, user, password, {loginTimeout, streamed});
  streamed_ = connected && streamed;
  statement_.ForgetRefusedHandles();
  Finish(connected, SQL_HANDLE_DBC, connection_.dbc());
  failedInDriver_ = !connected;
  if (connected) {
    statement_.SetCancelTarget(
        Odbc::CancelTarget::Learn(connection_.dbc(), dsn, user, password, loginTimeout));
  } else if (options_.Get(Option::kPrintFailures) != 0) {
    PrintDiagnostic(last_.FirstMessage());
  }
  guard.Unlock();
  return connected;
}

bool Connector::Disconnect() {
  closed_.store(true, std::memory_order_release);
  NoteDeath();
  statement_.Reset();
  statement_.SetCancelTarget({});
  DropBatch(false);
  connection_.Disconnect();
  statement_.ForgetRefusedHandles();
  return Finish(true);
}

bool Connector::Prepare(const std::string& sql) {
  if (RefusedAsBroken()) {
    SyncOptions();
    if (options_.Get(Option::kPrintFailures) != 0) {
      PrintDiagnostic(brokenReason_.message);
    }
    return false;
  }
  const bool prepared = statement_.Prepare(connection_, sql);
  DropBatch(prepared);
  if (FinishOnStatement(prepared)) {
    return true;
  }
  // Drivers record a failed prepare on the statement handle; the connection handle holds the
  // reason only when no statement handle could be allocated.
  std::string message = last_.FirstMessage();
  if (message.empty()) {
    Finish(false, SQL_HANDLE_DBC, connection_.dbc());
    message = last_.FirstMessage();
  }
  // Only a failure needs the option: a pool's later change is taken here, as before an execution.
  SyncOptions();
  if (options_.Get(Option::kPrintFailures) != 0) {
    PrintDiagnostic(message);
  }
  return false;
}

bool Connector::RefusedAsBroken() {
  if (!broken_.load(std::memory_order_relaxed)) {
    return false;
  }
  last_.FailedWith(brokenReason_);
  return true;
}

void Connector::CountUse() {
  useCount_.Add();
  lastUsedTime_ = Now();
}

// Flattened: a prepared statement runs once per row, and its option and timeout steps are
// cheaper inline than as calls of their own.
[[gnu::flatten]] bool Connector::Execute() {
  if (RefusedAsBroken()) {
    return false;
  }
  CountUse();
  ApplyQueryTimeout();
  batchRanLast_ = false;
  if (statement_.Execute()) {
    return Finish(true);
  }
  // Without a prepared statement the library refuses before any driver call.
  return statement_.handle() == SQL_NULL_HANDLE ? Finish(false) : FinishOnStatement(false);
}

bool Connector::ExecuteSQL(const std::string& sql) {
  if (RefusedAsBroken()) {
    return false;
  }
  CountUse();
  ApplyQueryTimeout();
  DropBatch(false);
  const bool executed = statement_.ExecuteDirect(connection_, sql);
  // A statement handle that could not be allocated leaves its reason on the connection.
  return statement_.handle() == SQL_NULL_HANDLE
             ? Finish(executed, SQL_HANDLE_DBC, connection_.dbc())
             : FinishOnStatement(executed);
}

bool Connector::SetOption(Option::Type option, long long value) {
  SyncOptions();
  Finish(true);
  const bool set = Impl::SetOption(options_, kConnectorOption, option, value);
  ownOptions_ = ownOptions_ || set;
  return set;
}

bool Connector::GetOption(Option::Type option, long long& value) {
  SyncOptions();
  Finish(true);
  return Impl::GetOption(options_, kConnectorOption, option, value);
}

int Connector::HonoursOption(Option::Type option) {
  if (FindOption(option, kConnectorOption) == nullptr || !connection_.connected()) {
    return -1;
  }
  if (option == Option::kQueryTimeoutSeconds) {
    return Odbc::HonoursQueryTimeout(connection_.GetDriver()) ? 1 : 0;
  }
  if (option == Option::kStreamResults) {  // a driver without keys for it reads results whole
    return Odbc::StreamResultsKeys(connection_.GetDriver()).empty() ? 0 : 1;
  }
  return 1;
}

bool Connector::BeginTransaction() {
  if (RefusedAsBroken()) {
    return false;
  }
  // Refused without asking the driver when there is no connection or a transaction is open.
  const bool asks = connection_.connected() && !connection_.InTransaction();
  return Finish(connection_.BeginTransaction(), asks ? SQL_HANDLE_DBC : 0, connection_.dbc());
}

bool Connector::EndTransaction(bool commit) {
  if (RefusedAsBroken()) {
    return false;
  }
  const bool asks = connection_.InTransaction();
  const Odbc::Connection::EndOutcome outcome = connection_.EndTransaction(commit);
  if (outcome == Odbc::Connection::EndOutcome::kEndedInManualCommit) {
    // Read now: the record is gone at the next call on the connection.
    Odbc::DiagRecord driverSays;
    const bool explained =
        Odbc::ReadWholeFirstRecord(SQL_HANDLE_DBC, connection_.dbc(), driverSays);
    brokenReason_.state = explained ? driverSays.state : "HY000";
    brokenReason_.nativeError = explained ? driverSays.nativeError : 0;
    brokenReason_.message =
        std::string(
            "the connector is broken: its transaction ended, but autocommit could not "
            "be turned back on") +
        (explained ? ": " + driverSays.message : std::string());
    broken_.store(true, std::memory_order_release);
    NoteDeath();
  }
  return Finish(outcome != Odbc::Connection::EndOutcome::kRefused, asks ? SQL_HANDLE_DBC : 0,
                connection_.dbc());
}

void Connector::TakePoolOptions(const OptionValues* pool) {
  ownOptions_ = false;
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
  ApplyFetchRows();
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

void Connector::ApplyFetchRows() {
  const long long rows = options_.Get(Option::kFetchRows);
  // At 1 the driver is not asked its name, so that the calls stay those of a row at a time.
  statement_.SetFetchRows(
      rows, rows > 1 ? Odbc::FetchProfileOf(connection_.GetDriver()) : Odbc::FetchProfile{});
}

bool Connector::Fetch() {
  if (statement_.Fetch()) {
    return Finish(true);
  }
  // The end of the rows is no failure: GetDiagnostic then answers without asking the driver
  // manager, which a caller telling the end from a failure does once per result.
  const bool failedInDriver = !statement_.EndOfRows() && statement_.handle() != SQL_NULL_HANDLE;
  return failedInDriver ? FinishOnStatement(false) : Finish(false);
}

bool Connector::GetDiagnostic(std::string& state, int& nativeError, std::string& message) {
  const Odbc::DiagRecord* record = last_.Record();
  if (record == nullptr) {
    return false;
  }
  state = record->state;
  nativeError = record->nativeError;
  message = record->message;
  return true;
}

Odbc::Driver Connector::GetDriver() {
  // A connection that never opened has no driver to ask; its data source still names one.
  return connection_.connected() ? connection_.GetDriver()
                                 : Odbc::DriverOfDataSource(connection_.env(), dsn_);
}

bool Connector::IsConnectionLost() {
  // The record first: learning the driver is a call on the connection handle, which clears its
  // records.
  const Odbc::DiagRecord* record = last_.Record();
  if (record == nullptr) {
    return false;
  }
  const Odbc::Driver driver = GetDriver();
  // Where the driver words the loss as some other failure (psqlODBC's "internal SAVEPOINT
  // failed"), its own dead flag, set by that failure, still tells.
  return Odbc::MeansConnectionLost(driver, *record) ||
         (connection_.connected() && !Odbc::ConnectionStands(connection_.dbc(), driver));
}

bool Connector::IsTransient() {
  const Odbc::DiagRecord* record = last_.Record();
  return record != nullptr && (Odbc::MeansTransient(GetDriver(), *record) || IsConnectionLost());
}

bool Connector::ConnectionStands() {
  if (!IsAlive() || !connection_.connected()) {
    return false;
  }
  return !failedInDriver_ || Odbc::ConnectionStands(connection_.dbc(), connection_.GetDriver());
}

bool Connector::SetParam(int number, const Time& value) {
  // Checked before the driver is learned: a refused value makes no driver call.
  if (!Odbc::IsValid(value)) {
    return Finish(false);
  }
  Odbc::Encode(value, connection_.connected() ? connection_.GetDriver() : Odbc::Driver::kUnknown,
               typedText_);
  return Finish(statement_.SetParam(number, typedText_));
}

bool Connector::FinishRefused(const char* state) {
  const std::string_view code = state;
  const char* message = code == Odbc::kWrongType ? "the column's type cannot be read as this type"
                        : code == Odbc::kBadDateTime ? "the column holds no valid date or time"
                        : code == Odbc::kOutOfRange
                            ? "the column's number is not a boolean"
                            : "the column's text is not of this type's form";
  last_.FailedWith(Odbc::DiagRecord{state, 0, message});
  return false;
}

bool Connector::GetColumnType(int column, ColumnType::Type& type) {
  const bool described = statement_.GetColumnType(column, type);
  return statement_.ReachedDriver() ? FinishOnStatement(described) : Finish(described);
}

bool Connector::SetParamNull(int number) { return Finish(statement_.SetParamNull(number)); }

bool Connector::WasNull() {
  Finish(true);
  return statement_.WasNull();
}

int Connector::GetColumnCount() {
  Finish(true);
  return statement_.GetColumnCount();
}

bool Connector::GetColumnName(int column, std::string& name) {
  const bool named = statement_.GetColumnName(column, name);
  return statement_.ReachedDriver() ? FinishOnStatement(named) : Finish(named);
}

long long Connector::GetRowCount() {
  Finish(true);
  return batchRanLast_ ? batchRowCount_ : statement_.GetRowCount();
}

void Connector::DropBatch(bool prepared) {
  batch_.Clear();
  statement_.DeferBinding(false);
  prepared_ = prepared;
  batchRanLast_ = false;
}

// Copying the parameters never asks the driver. From the first row on, until the batch is
// executed or dropped, SetParam only stores its value: the batch copies the values, and an
// Execute in between binds what it needs first. A row then costs no SQLBindParameter per
// value, a call that some drivers make expensive (MariaDB's opens a character converter for
// each wide text).
bool Connector::AddBatch() {
  const bool added = prepared_ && batch_.Add(statement_);
  if (added && batch_.Rows() == 1) {
    statement_.DeferBinding(true);
  }
  return Finish(added);
}

bool Connector::ExecuteBatch() {
  if (RefusedAsBroken()) {
    batch_.Clear();
    statement_.DeferBinding(false);
    return false;
  }
  CountUse();
  if (batch_.Rows() > 0) {
    ApplyQueryTimeout();
  }
  const Odbc::BatchOutcome outcome = Odbc::ExecuteBatch(
      statement_, connection_.dbc(), batch_, Odbc::BatchProfileOf(connection_.GetDriver()));
  batch_.Clear();
  statement_.DeferBinding(false);
  batchRowCount_ = outcome.rowCount;
  batchRanLast_ = true;
  // Restoring the single-row bindings cleared the record, so the batch read it already.
  Finish(outcome.succeeded);
  if (!outcome.succeeded && !outcome.state.empty()) {
    last_.FailedWith({outcome.state, outcome.nativeError, outcome.message});
    failedInDriver_ = true;
  }
  return outcome.succeeded;
}

bool Connector::CheckSession() {
  if (!IsAlive()) {
    return false;
  }
  const Odbc::Driver driver = connection_.GetDriver();
  return Odbc::SessionAnswers(connection_.dbc(), driver, Odbc::SessionCheckOf(driver));
}

bool Connector::CheckNeedsServer() {
  return IsAlive() && Odbc::SessionCheckOf(connection_.GetDriver()) != Odbc::SessionCheck::kNone;
}

}  // namespace Vorna::Base::Database::Impl
