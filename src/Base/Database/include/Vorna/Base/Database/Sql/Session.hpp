/// @file
/// Sessions: Session (what a connected connector offers), Transaction, Connection (owns a
/// connector) and Lease (a connector lent by a Pool). Part of <Vorna/Base/Database.hpp>.
#ifndef VORNA_BASE_DATABASE_SQL_SESSION_HPP
#define VORNA_BASE_DATABASE_SQL_SESSION_HPP

#include <Vorna/Base/Database.h>
#include <Vorna/Base/Database/Sql/Error.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

namespace Vorna::Base::Database::Sql {

/// The option numbers of SetOption and GetOption (see <Vorna/Base/Database/Options.h>), so that
/// everything a program of this layer names is in Sql.
namespace Option = ::Vorna::Base::Database::Option;

class Result;
class Statement;
class Transaction;

/// What Connection and Lease have in common: a connected connector and the operations on it.
/// Not an owner itself; see Connection and Lease.
class Session {
 public:
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  /// The flat connector handle, for calls this layer does not wrap; null when moved from.
  Connector::_Handle* Handle() const noexcept { return handle_; }

  /// Prepares `sql` for execution with Statement::Execute. Throws Error when the driver refuses
  /// the text (some drivers check it only at execution).
  Statement Prepare(std::string sql);

  /// Runs `sql` once: directly when no arguments are given, otherwise prepared, with the
  /// arguments bound to its markers in order. Throws Error when it is refused.
  template <typename... Args>
  Result Execute(const std::string& sql, const Args&... args);

  /// Whether the last failed operation lost the connection (see Error::IsConnectionLost).
  bool IsConnectionLost() const { return Connector::IsConnectionLost(handle_); }

  /// Begins a transaction, which the returned object rolls back when it goes out of scope
  /// unless its Commit() ended it. Throws Error when one is open already or the driver refuses.
  Transaction Begin();

  /// Sets an option of this connector (see Option::Type). Throws Error for a value or an
  /// option a connector does not take.
  void SetOption(Option::Type option, long long value) {
    Detail::Check(Connector::SetOption(handle_, option, value), handle_, "SetOption",
                  "a value or option a connector does not take");
  }
  /// The connector's value of `option`. Throws Error for an option a connector does not take.
  long long GetOption(Option::Type option) const {
    long long value = 0;
    Detail::Check(Connector::GetOption(handle_, option, value), handle_, "GetOption",
                  "an option a connector does not take");
    return value;
  }
  /// Bounds each execution: a statement still running after `timeout` is stopped and its call
  /// throws Error. Zero removes the bound.
  void SetQueryTimeout(std::chrono::seconds timeout) {
    SetOption(Option::kQueryTimeoutSeconds, timeout.count());
  }
  /// Stops the statement that another thread is running on this session now (see
  /// Connector::Cancel): that thread's call throws Error and the session stays usable. The one
  /// member that may be called while another thread uses the session; it does nothing when no
  /// statement runs. Returns false at once, stopping nothing, on a driver that cannot be stopped
  /// safely (SQLite, unknown drivers), and when the request failed.
  bool Cancel() const noexcept { return Connector::Cancel(handle_); }

 protected:
  /// @cond INTERNAL
  Session() = default;
  explicit Session(Connector::_Handle* handle) noexcept : handle_(handle) {}
  Session(Session&& other) noexcept
      : handle_(std::exchange(other.handle_, nullptr)),
        statement_(other.statement_),
        result_(other.result_) {}
  Session& operator=(Session&& other) noexcept {
    handle_ = std::exchange(other.handle_, nullptr);
    statement_ = other.statement_;
    result_ = other.result_;
    return *this;
  }
  ~Session() = default;

  // Marks the connector's current statement and result as replaced.
  void Reset() noexcept {
    ++statement_;
    ++result_;
  }

  Connector::_Handle* handle_ = nullptr;
  /// @endcond

 private:
  friend class Statement;
  friend class Result;
  friend class Row;
  friend class Transaction;

  // Tickets of the connector's current prepared statement and current result: a Statement or
  // Result whose ticket differs has been replaced on the connector.
  std::uint64_t statement_ = 0;
  std::uint64_t result_ = 0;
};

/// A transaction on one connection: begun by Session::Begin, rolled back when the object goes out
/// of scope (also during stack unwinding) unless Commit() ended it. Not copyable, not movable.
class Transaction {
 public:
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  Transaction(Transaction&&) = delete;
  Transaction& operator=(Transaction&&) = delete;
  /// Rolls back unless Commit() or Rollback() ended the transaction; a refusal is ignored here.
  ~Transaction() {
    if (open_) {
      Connector::Rollback(session_->handle_);
    }
  }

  /// Makes the transaction's changes permanent. Throws Error when the driver refuses; the
  /// transaction is then rolled back on scope exit.
  void Commit() {
    Detail::Check(Connector::Commit(session_->handle_), session_->handle_, "Commit", "refused");
    open_ = false;
  }
  /// Undoes the transaction's changes now. Throws Error when the driver refuses.
  void Rollback() {
    open_ = false;
    Detail::Check(Connector::Rollback(session_->handle_), session_->handle_, "Rollback", "refused");
  }
  /// Whether neither Commit() nor Rollback() has ended the transaction yet.
  bool IsOpen() const noexcept { return open_; }

 private:
  friend class Session;
  explicit Transaction(Session* session) : session_(session) {
    Detail::Check(Connector::BeginTransaction(session->handle_), session->handle_,
                  "BeginTransaction", "a transaction is open already");
  }

  Session* session_;
  bool open_ = true;
};

/// The rows a result is fetched by (kFetchRows) on the connections and pools the layer creates,
/// unless the program set a process default above 1 (SetDefaultOption), which they keep. Set 1 on
/// one (SetOption) to read its results row by row.
inline constexpr long long kLayerFetchRows = 64;

/// Owns a connector: created by the constructor, destroyed (disconnecting first) on scope exit.
class Connection : public Session {
 public:
  /// An unconnected connector; Connect it before use. Its failures are thrown, not printed:
  /// kPrintFailures is 0 on it. kFetchRows is kLayerFetchRows.
  Connection() : Session(Quiet(Connector::CreateHandle())) {}
  /// A connector connected to the data source `dsn`. Throws Error when the driver refuses.
  explicit Connection(const std::string& dsn, const std::string& user = "",
                      const std::string& password = "")
      : Connection() {
    Connect(dsn, user, password);
  }
  /// Takes over `other`'s connector; `other` is left without one.
  Connection(Connection&& other) noexcept = default;
  /// Destroys the connector held so far and takes over `other`'s.
  Connection& operator=(Connection&& other) noexcept {
    if (this != &other) {
      Connector::DestroyHandle(handle_);
      Session::operator=(std::move(other));
    }
    return *this;
  }
  ~Connection() { Connector::DestroyHandle(handle_); }

  /// Connects to `dsn`, dropping any earlier connection. Throws Error when the driver refuses.
  void Connect(const std::string& dsn, const std::string& user = "",
               const std::string& password = "") {
    Reset();
    Detail::Check(Connector::Connect(handle_, dsn, user, password), handle_, "Connect", "refused");
  }
  /// Bounds each later Connect, the server's handshake included. Zero removes the bound.
  void SetLoginTimeout(std::chrono::seconds timeout) {
    SetOption(Option::kLoginTimeoutSeconds, timeout.count());
  }

  /// Ends the connection, rolling back an open transaction; Connect may be called again.
  void Disconnect() {
    Reset();
    Connector::Disconnect(handle_);
  }

 private:
  /// `handle` with kPrintFailures 0 (the layer throws what the line would print) and the
  /// layer's kFetchRows.
  static Connector::_Handle* Quiet(Connector::_Handle* handle) {
    Connector::SetOption(handle, Option::kPrintFailures, 0);
    long long rows = 0;
    if (Connector::GetOption(handle, Option::kFetchRows, rows) && rows == 1) {
      Connector::SetOption(handle, Option::kFetchRows, kLayerFetchRows);
    }
    return handle;
  }
};

/// A connector lent by a Pool, given back to it on scope exit; a connector whose connection
/// was lost is disconnected first, so that the pool replaces it. An empty Lease holds none.
class Lease : public Session {
 public:
  /// Holds no connector.
  Lease() noexcept = default;
  /// Takes over `other`'s connector; `other` is left empty.
  Lease(Lease&& other) noexcept
      : Session(std::move(other)), pool_(std::exchange(other.pool_, nullptr)) {}
  /// Gives back the connector held so far and takes over `other`'s.
  Lease& operator=(Lease&& other) noexcept {
    if (this != &other) {
      Return();
      pool_ = std::exchange(other.pool_, nullptr);
      Session::operator=(std::move(other));
    }
    return *this;
  }
  ~Lease() { Return(); }

  /// Whether the lease holds a connector.
  explicit operator bool() const noexcept { return handle_ != nullptr; }

  /// Gives the connector back now (a lost connection disconnected first); the lease is then
  /// empty. Nothing happens for an empty lease.
  void Return() noexcept {
    if (handle_ == nullptr) {
      return;
    }
    if (Connector::IsConnectionLost(handle_)) {
      Connector::Disconnect(handle_);
    }
    ConnectorPool::PutBack(pool_, std::exchange(handle_, nullptr));
    pool_ = nullptr;
  }

 private:
  friend class Pool;
  Lease(ConnectorPool::_Handle* pool, Connector::_Handle* handle) noexcept
      : Session(handle), pool_(handle == nullptr ? nullptr : pool) {}

  ConnectorPool::_Handle* pool_ = nullptr;
};

inline Transaction Session::Begin() { return Transaction(this); }

/// Sets the value of `option` that connectors and pools created from now on start with.
/// Throws Error for a value or option it does not take.
inline void SetDefaultOption(Option::Type option, long long value) {
  if (!Database::SetDefaultOption(option, value)) {
    throw Error("SetDefaultOption", "", 0, "a value or option it does not take", false);
  }
}

}  // namespace Vorna::Base::Database::Sql

#endif  // VORNA_BASE_DATABASE_SQL_SESSION_HPP

// Session::Prepare and Session::Execute return a Statement and a Result, defined there.
#include <Vorna/Base/Database/Sql/Statement.hpp>
