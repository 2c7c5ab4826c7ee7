#ifndef VORNA_BASE_DATABASE_IMPL_CONNECTOR_H
#define VORNA_BASE_DATABASE_IMPL_CONNECTOR_H

#include <Vorna/Base/System.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "Impl/Options.h"
#include "Impl/UseCount.h"
#include "Odbc/Connection.h"
#include "Odbc/Diagnostics.h"
#include "Odbc/DriverProfile.h"
#include "Odbc/ParamBatch.h"
#include "Odbc/SessionCheck.h"
#include "Odbc/Statement.h"
#include "Odbc/Values.h"

namespace Vorna::Base::Database::Impl {

// The object behind every Connector::_Handle: one ODBC connection with one current statement,
// and the bookkeeping a pool judges it by. The exported functions and the pool reach it only
// through these virtual operations. Their slot order is kept from release to release, since
// code built against an earlier build of this class calls them by slot: new operations go
// after the existing ones. Nothing derives from it (final), so the library's own calls bind
// to the operations directly, without a look at the slot, on every call of a row's work.
class Connector final {
 public:
  Connector() = default;
  virtual ~Connector();

  Connector(const Connector&) = delete;
  Connector& operator=(const Connector&) = delete;

  virtual bool Connect(const std::string& dsn, const std::string& user,
                       const std::string& password);
  // Always true. Makes the connector not alive for good, even if it connects again.
  virtual bool Disconnect();
  virtual std::int64_t GetConnectTime() const { return connectTime_; }
  virtual std::int64_t GetLastUsedTime() const { return lastUsedTime_; }
  virtual int GetUseCount() const { return useCount_.Get(); }
  // False after Disconnect, and while the connector is broken (see EndTransaction).
  virtual bool IsAlive() const {
    return !closed_.load(std::memory_order_acquire) && !broken_.load(std::memory_order_acquire);
  }
  virtual bool Prepare(const std::string& sql);
  virtual bool Execute();
  virtual bool ExecuteSQL(const std::string& sql);
  virtual bool Fetch();
  virtual bool GetData(int column, std::wstring& value) { return Read(column, value); }
  virtual bool GetData(int column, std::string& value) { return Read(column, value); }
  virtual bool GetData(int column, double& value) { return Read(column, value); }
  virtual bool GetData(int column, float& value) { return Read(column, value); }
  virtual bool GetData(int column, long long& value) { return Read(column, value); }
  virtual bool GetData(int column, int& value) { return Read(column, value); }
  virtual bool SetParam(int number, const std::wstring& value) { return Bind(number, value); }
  virtual bool SetParam(int number, const std::string& value) { return Bind(number, value); }
  virtual bool SetParam(int number, double value) { return Bind(number, value); }
  virtual bool SetParam(int number, float value) { return Bind(number, value); }
  virtual bool SetParam(int number, long long value) { return Bind(number, value); }
  virtual bool SetParam(int number, int value) { return Bind(number, value); }

  virtual bool SetOption(Option::Type option, long long value);
  virtual bool GetOption(Option::Type option, long long& value);
  // Operations like the others: a driver's refusal is the last operation's diagnostic.
  virtual bool BeginTransaction();
  virtual bool Commit() { return EndTransaction(true); }
  virtual bool Rollback() { return EndTransaction(false); }

  bool InTransaction() const { return connection_.InTransaction(); }
  // 1 when the connected driver acts on `option`, 0 when it accepts and ignores it, -1 when
  // not connected or a connector does not take the option. Asks the driver its name once. Not
  // an operation: the last one's diagnostic stays.
  int HonoursOption(Option::Type option);

  // Makes `pool`'s values this connector's: now, and each time one of them changes, before the
  // connector's next connect, execution or option call. Only on the thread that drives the
  // connector (the pool calls it while it makes the connector, and in PutBack).
  void FollowPool(const OptionValues* pool) {
    // A connector that already follows `pool` and was given no value of its own has the
    // pool's values, or takes the pool's later changes before its next use (SyncOptions): a
    // PutBack, which calls this under the pool's lock, then costs nothing here.
    if (pool != pool_ || ownOptions_) {
      TakePoolOptions(pool);
    }
  }
  // Bumps `deaths` each time this connector stops being alive (Disconnect, or a transaction
  // that leaves it broken), so that a pool learns of it without asking each of its connectors.
  // Set by the pool before the connector is shared; `deaths` must outlive the connector's use.
  void ReportDeathsTo(std::atomic<unsigned int>* deaths) {
    deaths_.store(deaths, std::memory_order_relaxed);
  }
  // Whether the session still reaches its server, checked the cheapest way its driver allows.
  // Leaves the current statement alone; asks the driver its name once per connection.
  virtual bool CheckSession();
  // Whether CheckSession would ask the server (not for an embedded database or a closed
  // connector). Asks the driver its name once per connection, locally.
  bool CheckNeedsServer();

  // Copies the parameters set now into the batch as one more row.
  virtual bool AddBatch();
  // Executes and empties the batch.
  virtual bool ExecuteBatch();

  // Whether rows were added to a batch that was not executed since.
  bool HasPendingBatch() const { return batch_.Rows() > 0; }
  // Forgets those rows, freeing their storage past the batch's bound; a pool calls it when the
  // connector comes back.
  void DropPendingBatch() { DropBatch(prepared_); }
  // Frees the buffers its statement keeps for columns of long values, so that an idle connector
  // holds none; a pool calls it when the connector comes back.
  void FreeValueBuffers() { statement_.FreeValueBuffers(); }
  bool KeepsValueBuffers() const { return statement_.KeepsValueBuffers(); }

  // Whether the connector was connected with kStreamResults 1 and its statement may still hold
  // a result: the driver's cursor and, on psqlODBC, the server transaction it runs in (and so a
  // PgBouncer session). Asks the driver nothing.
  bool HoldsStreamedResult() const { return streamed_ && statement_.MayHoldResult(); }
  // Closes that result, if any, and frees the statement, prepared or not; a pool calls it when
  // the connector comes back. False when the driver refused the close: the server may still
  // hold the result. Not an operation.
  bool CloseStreamedResult() { return !HoldsStreamedResult() || statement_.CloseResult(); }

  // Rows changed by the last ExecuteBatch, or kept by it when it failed; -1 when unknown.
  long long batchRowCount() const { return batchRowCount_; }

  // The first diagnostic record of the handle that refused the last operation. Neither this nor
  // IsConnectionLost is an operation: both leave the last one as it is.
  virtual bool GetDiagnostic(std::string& state, int& nativeError, std::string& message);
  virtual bool IsConnectionLost();
  virtual bool SetParamNull(int number);
  virtual bool WasNull();
  virtual int GetColumnCount();
  virtual bool GetColumnName(int column, std::string& name);
  virtual long long GetRowCount();
  // Starts afresh as if no operation had been made; a pool calls it before lending.
  virtual void ForgetLastOperation() {
    // Only written when there is something to forget: a pool lends the connector on a thread
    // other than its last borrower's, and a read leaves that thread's copy of the line alone.
    if (failedInDriver_ || last_.Failed()) {
      last_.Clear();
      failedInDriver_ = false;
    }
  }

  // The one operation another thread may call while the owner is in another: stops the
  // owner's execution, fetch or read, if one is running. Not an operation of its own: it
  // leaves the last operation to the owner's call, which fails when stopped.
  virtual bool Cancel() { return statement_.Cancel(); }

  // Whether the last operation failed in a way worth running the same work again: a lost
  // connection, a serialization failure, a deadlock, a write refused by a server that no
  // longer takes writes. Like IsConnectionLost, not an operation.
  virtual bool IsTransient();

  // Whether the connection still stands as far as the driver knows without asking the server.
  // Only where a driver ends a transaction on a lost connection without reaching the server
  // (psqlODBC) is that a question to the driver, and only after a call failed in the driver
  // since the last ForgetLastOperation: only a failed call tells such a driver of the loss.
  bool ConnectionStands();
  // Whether a pool may lend this connector again: alive, its connection not lost
  // (IsConnectionLost) and standing (ConnectionStands). A loan in which nothing failed in the
  // driver asks neither the driver nor the diagnostics.
  bool FitToLendAgain() {
    if (!failedInDriver_ && !last_.Failed()) {
      return IsAlive() && connection_.connected();
    }
    return IsAlive() && !IsConnectionLost() && ConnectionStands();
  }

  // The value types beyond numbers and texts (Types.h).
  virtual bool SetParam(int number, const Date& value) { return BindText(number, value); }
  virtual bool SetParam(int number, const Time& value);
  virtual bool SetParam(int number, const Timestamp& value) { return BindText(number, value); }
  virtual bool SetParam(int number, const Decimal& value) { return BindText(number, value); }
  virtual bool SetParam(int number, const Bytes& value) { return Bind(number, value); }
  virtual bool SetParamBool(int number, bool value) { return Bind(number, value); }
  virtual bool GetData(int column, Date& value) { return Read(column, value); }
  virtual bool GetData(int column, Time& value) { return Read(column, value); }
  virtual bool GetData(int column, Timestamp& value) { return Read(column, value); }
  virtual bool GetData(int column, Decimal& value) { return Read(column, value); }
  virtual bool GetData(int column, Bytes& value) { return Read(column, value); }
  virtual bool GetData(int column, bool& value) { return Read(column, value); }
  virtual bool GetColumnType(int column, ColumnType::Type& type);

 private:
  // After closed_ or broken_ was set, for the pool that asked (ReportDeathsTo).
  void NoteDeath() {
    std::atomic<unsigned int>* deaths = deaths_.load(std::memory_order_relaxed);
    if (deaths != nullptr) {
      deaths->fetch_add(1, std::memory_order_release);
    }
  }
  void CountUse();
  void TakePoolOptions(const OptionValues* pool);
  // A broken connector refuses every call that would reach the server, each with the reason it
  // broke, until it connects again. True (and the reason recorded) when it is broken.
  bool RefusedAsBroken();
  // Prepare, ExecuteSQL, Connect and Disconnect leave no batch behind.
  void DropBatch(bool prepared);
  // A transaction that ended but left autocommit off is ended all the same (true: a commit is
  // stored, and a caller must not redo it), and the connector breaks: each later statement
  // would otherwise open a transaction that nothing ends.
  bool EndTransaction(bool commit);
  // Takes the values of a followed pool that changed since they were last taken.
  void SyncOptions();
  // Hands the current query timeout to the statement or the session, whichever the driver
  // needs, before an execution.
  void ApplyQueryTimeout();
  // Records the end of an operation: success, or a failure the driver explains on `handle`
  // (none: the library refused it).
  // Inline: every call of a row's work (each SetParam, AddBatch) ends here.
  bool Finish(bool succeeded, SQLSMALLINT handleType = 0, SQLHANDLE handle = SQL_NULL_HANDLE) {
    if (succeeded || handleType == 0) {
      last_.Clear();
    } else {
      last_.FailedOn(handleType, handle);
      failedInDriver_ = true;
    }
    return succeeded;
  }
  bool FinishOnStatement(bool succeeded) {
    return Finish(succeeded, SQL_HANDLE_STMT, statement_.handle());
  }
  void ApplyFetchRows();
  Odbc::Driver GetDriver();

  template <typename T>
  bool Read(int column, T& value) {
    // A read that succeeded was neither refused by a block nor by the library.
    if (statement_.GetData(column, value)) {
      return Finish(true);
    }
    if (statement_.ReadRefused()) {
      last_.FailedWith(statement_.RefusalRecord());
      return false;
    }
    if constexpr (Odbc::kReadsByType<T>) {
      if (statement_.Refusal() != nullptr) {
        return FinishRefused(statement_.Refusal());
      }
    }
    return statement_.ReachedDriver() ? FinishOnStatement(false) : Finish(false);
  }
  // A read the library refused for what the column holds: the state is the connector's own
  // diagnostic record, so that GetDiagnostic tells the reasons apart.
  bool FinishRefused(const char* state);
  // Dates, timestamps and decimals are bound as their checked text: an invalid value is refused
  // before any driver call.
  template <typename T>
  bool BindText(int number, const T& value) {
    if (!Odbc::Encode(value, Odbc::Driver::kUnknown, typedText_)) {
      return Finish(false);
    }
    return Finish(statement_.SetParam(number, typedText_));
  }
  // A refused SetParam never reached the driver: a NaN is bound all the same.
  template <typename T>
  bool Bind(int number, const T& value) {
    return Finish(statement_.SetParam(number, value));
  }

  Odbc::Connection connection_;
  Odbc::Statement statement_;
  Odbc::ParamBatch batch_;
  bool prepared_ = false;  // the statement is a prepared one that a batch can be added to
  bool streamed_ = false;  // connected with kStreamResults 1
  long long batchRowCount_ = -1;
  bool batchRanLast_ = false;  // the last execution was ExecuteBatch: it has the row count
  Odbc::LastOperation last_;
  bool failedInDriver_ = false;  // a call failed in the driver since ForgetLastOperation
  Odbc::TypedText typedText_;    // the text of the value being bound, its storage reused
  std::string dsn_;              // of the last Connect
  // Read by a pool on other threads while the borrower drives the connector.
  std::atomic<bool> closed_{false};
  std::atomic<bool> broken_{false};
  Odbc::DiagRecord brokenReason_;  // written before broken_ is set, by the owner only
  std::atomic<std::atomic<unsigned int>*> deaths_{nullptr};  // see ReportDeathsTo
  UseCount useCount_;              // executions (Execute, ExecuteSQL, ExecuteBatch) since Connect
  std::int64_t lastUsedTime_ = 0;  // seconds since the epoch, UTC
  std::int64_t connectTime_ = 0;   // seconds since the epoch, UTC
  System::Threading::CriticalSection lock_{4000};  // serialises Connect
  OptionValues options_{DefaultOptions()};
  const OptionValues* pool_ = nullptr;              // the pool whose values this connector follows
  std::array<long long, kOptionSlots> poolSeen_{};  // the pool's values when last taken
  unsigned long poolVersion_ = 0;
  bool ownOptions_ = false;  // a SetOption since the connector last took its pool's values
};

}  // namespace Vorna::Base::Database::Impl

#endif  // VORNA_BASE_DATABASE_IMPL_CONNECTOR_H
