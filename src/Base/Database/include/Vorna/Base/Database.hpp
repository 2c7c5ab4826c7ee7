/// @file
/// Vorna.Base.Database for C++17 programs: owners, statements, rows and errors over the flat API.
///
/// 1. Header only. Every class calls the exported functions of <Vorna/Base/Database.h> and
///    nothing else, so a program depends on the library's ABI exactly as a flat caller does.
///    Handle() of each class gives the flat handle for anything this layer does not wrap.
/// 2. Ownership. Connection owns a connector and destroys it on scope exit. Lease holds a
///    connector lent by a Pool and gives it back on scope exit. Both are move-only.
/// 3. Errors. Where the flat call returns false (or null), the layer throws Error, which carries
///    the SQLSTATE, the native error, the driver's message and whether the connection is lost.
///    The end of the rows is not an error. Using a Statement, Result or Row after its Connection
///    or Lease was moved, closed or destroyed is undefined; using a Result after a later
///    statement replaced it throws std::logic_error.
/// 4. One statement at a time. A connector holds one prepared statement and one result: Prepare
///    and Execute on the same Connection replace the previous ones. A Statement prepared earlier
///    is prepared again when it is executed next; a Result that was replaced cannot be read.
/// 5. Threads: as the flat API. One thread drives a Connection or Lease and everything made from
///    it.
#ifndef VORNA_BASE_DATABASE_HPP
#define VORNA_BASE_DATABASE_HPP

#include <Vorna/Base/Database.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

/// The C++ layer over the flat API.
namespace Vorna::Base::Database::Sql {

/// A refusal by the database, the driver or the library, thrown where the flat call failed.
class Error : public std::runtime_error {
 public:
  /// `state` is empty when nobody left a diagnostic record (the library refused by itself).
  Error(const std::string& operation, std::string state, int nativeError, std::string message,
        bool connectionLost)
      : std::runtime_error(Describe(operation, state, nativeError, message)),
        operation_(operation),
        state_(std::move(state)),
        message_(std::move(message)),
        nativeError_(nativeError),
        connectionLost_(connectionLost) {}

  /// The call that failed, such as "Prepare" or "Execute".
  const std::string& Operation() const noexcept { return operation_; }
  /// The five-character SQLSTATE, or empty when the library refused without asking the driver.
  const std::string& State() const noexcept { return state_; }
  /// The driver's or server's own error number (0 when it gave none).
  int NativeError() const noexcept { return nativeError_; }
  /// The driver's message, or the library's reason when State() is empty.
  const std::string& Message() const noexcept { return message_; }
  /// True when the connection to the server is gone: reconnect before using it again.
  bool IsConnectionLost() const noexcept { return connectionLost_; }

 private:
  static std::string Describe(const std::string& operation, const std::string& state,
                              int nativeError, const std::string& message) {
    if (state.empty()) {
      return operation + ": " + message;
    }
    return operation + ": " + state + " (" + std::to_string(nativeError) + ") " + message;
  }

  std::string operation_;
  std::string state_;
  std::string message_;
  int nativeError_ = 0;
  bool connectionLost_ = false;
};

/// @cond INTERNAL
namespace Detail {

using Handle = Connector::_Handle;

// SQLSTATEs the layer reports for refusals of its own, as ODBC names them.
inline constexpr const char* kNullWithoutIndicator = "22002";
inline constexpr const char* kNoData = "02000";

// Throws the connector's diagnostic for the failed `operation`, or `refusal` when the driver left
// none (the library refused before reaching it).
[[noreturn]] inline void Fail(Handle* handle, const char* operation, const char* refusal) {
  std::string state;
  int nativeError = 0;
  std::string message;
  if (Connector::GetDiagnostic(handle, state, nativeError, message)) {
    throw Error(operation, std::move(state), nativeError, std::move(message),
                Connector::IsConnectionLost(handle));
  }
  throw Error(operation, "", 0, handle == nullptr ? "no connector (closed or moved)" : refusal,
              false);
}

inline void Check(bool ok, Handle* handle, const char* operation, const char* refusal) {
  if (!ok) {
    Fail(handle, operation, refusal);
  }
}

template <typename T>
inline constexpr bool kAlwaysFalse = false;

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

// How a C++ value becomes a parameter: one row per type. The six flat types pass through by
// reference; others are widened or copied into one of them.
template <typename T, typename = void>
struct Param {
  static_assert(kAlwaysFalse<T>,
                "a parameter binds int, long long, float, double, std::string, std::wstring "
                "(or a type that converts to one without loss), std::nullopt or std::optional");
};
template <typename T>
struct Exact {
  static bool Set(Handle* handle, int number, const T& value) {
    return Connector::SetParam(handle, number, value);
  }
};
template <>
struct Param<int> : Exact<int> {};
template <>
struct Param<long long> : Exact<long long> {};
template <>
struct Param<float> : Exact<float> {};
template <>
struct Param<double> : Exact<double> {};
template <>
struct Param<std::string> : Exact<std::string> {};
template <>
struct Param<std::wstring> : Exact<std::wstring> {};

template <typename From, typename To>
struct Widened {
  static bool Set(Handle* handle, int number, From value) {
    return Connector::SetParam(handle, number, static_cast<To>(value));
  }
};
template <>
struct Param<short> : Widened<short, int> {};
template <>
struct Param<unsigned short> : Widened<unsigned short, int> {};
template <>
struct Param<unsigned int> : Widened<unsigned int, long long> {};
template <>
struct Param<long> : Widened<long, long long> {};

template <typename Text, typename Char>
struct Copied {
  static bool Set(Handle* handle, int number, std::basic_string_view<Char> value) {
    return Connector::SetParam(handle, number, Text(value));
  }
};
template <>
struct Param<std::string_view> : Copied<std::string, char> {};
template <>
struct Param<std::wstring_view> : Copied<std::wstring, wchar_t> {};
template <std::size_t N>
struct Param<char[N]> : Copied<std::string, char> {};
template <std::size_t N>
struct Param<wchar_t[N]> : Copied<std::wstring, wchar_t> {};
// A null C string is SQL NULL.
template <typename Char>
struct Pointer {
  static bool Set(Handle* handle, int number, const Char* value) {
    if (value == nullptr) {
      return Connector::SetParamNull(handle, number);
    }
    return Connector::SetParam(handle, number, std::basic_string<Char>(value));
  }
};
template <>
struct Param<const char*> : Pointer<char> {};
template <>
struct Param<char*> : Pointer<char> {};
template <>
struct Param<const wchar_t*> : Pointer<wchar_t> {};
template <>
struct Param<wchar_t*> : Pointer<wchar_t> {};

template <>
struct Param<std::nullopt_t> {
  static bool Set(Handle* handle, int number, std::nullopt_t /*null*/) {
    return Connector::SetParamNull(handle, number);
  }
};
template <typename T>
struct Param<std::optional<T>> {
  static bool Set(Handle* handle, int number, const std::optional<T>& value) {
    if (!value) {
      return Connector::SetParamNull(handle, number);
    }
    return Param<T>::Set(handle, number, *value);
  }
};

template <typename T>
bool SetParam(Handle* handle, int number, const T& value) {
  return Param<std::remove_cv_t<T>>::Set(handle, number, value);
}

// Whether the read that just filled `value` found NULL. A NULL leaves a text empty, so a text
// that is not empty needs no WasNull call.
template <typename T>
bool ReadNull(Handle* handle, const T& value) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::wstring>) {
    if (!value.empty()) {
      return false;
    }
  }
  return Connector::WasNull(handle);
}

// The types a column reads into: the six of the flat API.
template <typename T>
inline constexpr bool kReadable =
    std::is_same_v<T, int> || std::is_same_v<T, long long> || std::is_same_v<T, float> ||
    std::is_same_v<T, double> || std::is_same_v<T, std::string> || std::is_same_v<T, std::wstring>;

}  // namespace Detail
/// @endcond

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
  /// statement runs. Returns false when the driver refused the request.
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

/// One row of a Result, valid until the next row is fetched. Each column may be read once.
class Row {
 public:
  /// Column `column` (from 1) as T: int, long long, float, double, std::string or std::wstring,
  /// or std::optional of one of them, which is std::nullopt for NULL. Throws Error for NULL
  /// read into a plain T (SQLSTATE 22002), a column that does not exist or a conversion the
  /// driver refuses.
  template <typename T>
  T Get(int column) const {
    T value{};
    Read(column, value);
    return value;
  }

  /// Column `column` into `value`, as Get would return it. A text read into a variable that
  /// already holds one reuses its storage, so a loop over rows need not allocate.
  template <typename T>
  void Read(int column, T& value) const;

  /// Columns 1 to sizeof...(T) as a tuple, each read as by Get.
  template <typename... T>
  std::tuple<T...> As() const {
    return AsFrom<T...>(std::index_sequence_for<T...>{});
  }

  /// Columns 1 to sizeof...(T) into `values`, each read as by Read.
  template <typename... T>
  void Into(T&... values) const {
    IntoFrom(std::index_sequence_for<T...>{}, values...);
  }

 private:
  friend class Result;
  Row(Session* session, std::uint64_t result) noexcept : session_(session), result_(result) {}

  template <typename... T, std::size_t... I>
  std::tuple<T...> AsFrom(std::index_sequence<I...> /*columns*/) const {
    // A braced list evaluates in order: the columns are read from left to right.
    return std::tuple<T...>{Get<T>(static_cast<int>(I) + 1)...};
  }
  template <std::size_t... I, typename... T>
  void IntoFrom(std::index_sequence<I...> /*columns*/, T&... values) const {
    (Read(static_cast<int>(I) + 1, values), ...);
  }

  Session* session_;
  std::uint64_t result_;
};

/// What an execution produced: its rows, to walk once with a range-for, and its row count.
class Result {
 public:
  /// An input iterator over the rows; reaching the end is not an error.
  class Iterator {
   public:
    /// @cond INTERNAL
    using iterator_category = std::input_iterator_tag;
    using value_type = Row;
    using difference_type = std::ptrdiff_t;
    using pointer = const Row*;
    using reference = const Row&;
    /// @endcond

    /// The current row.
    const Row& operator*() const noexcept { return row_; }
    /// The current row's members.
    const Row* operator->() const noexcept { return &row_; }
    /// Fetches the next row. Throws Error when the fetch fails for another reason than the end.
    Iterator& operator++() {
      if (!result_->Fetch()) {
        result_ = nullptr;
      }
      return *this;
    }
    /// Whether both iterators are at the end, or at the same row of the same result.
    bool operator==(const Iterator& other) const noexcept { return result_ == other.result_; }
    /// The negation of operator==.
    bool operator!=(const Iterator& other) const noexcept { return result_ != other.result_; }

   private:
    friend class Result;
    Iterator(Result* result, Row row) noexcept : result_(result), row_(row) {}
    Result* result_;
    Row row_;
  };

  /// Fetches the first row; a Result is walked once.
  Iterator begin() { return {Fetch() ? this : nullptr, Row(session_, result_)}; }
  /// The end of the rows.
  Iterator end() noexcept { return {nullptr, Row(session_, result_)}; }

  /// Moves to the next row: false at the end of the rows. Throws Error when the fetch fails
  /// for another reason.
  bool Fetch();
  /// The current row (after Fetch returned true).
  Row Current() const noexcept { return {session_, result_}; }

  /// Column 1 of the first row, as by Row::Get. Throws Error with SQLSTATE 02000 when there is
  /// no row.
  template <typename T>
  T Value() {
    if (!Fetch()) {
      throw Error("Fetch", Detail::kNoData, 0, "the statement returned no row", false);
    }
    return Current().Get<T>(1);
  }

  /// Rows inserted, updated or deleted by the execution; -1 when the driver cannot tell.
  long long RowCount() const;
  /// The number of columns of the rows (0 for a statement without rows).
  int ColumnCount() const;
  /// The name of column `column` (from 1), as UTF-8. Throws Error for a column that does not
  /// exist.
  std::string ColumnName(int column) const;
  /// The names of all columns, in order.
  std::vector<std::string> ColumnNames() const;

 private:
  friend class Session;
  friend class Statement;
  explicit Result(Session* session) noexcept : session_(session), result_(++session->result_) {}

  Connector::_Handle* Current(const char* operation) const;

  Session* session_;
  std::uint64_t result_;
};

/// A prepared statement: prepared once, executed as often as needed with new arguments.
class Statement {
 public:
  /// Binds `args` to the markers 1, 2, ... and executes. std::nullopt, an empty std::optional
  /// and a null C string bind SQL NULL; numbers bind without allocating. A marker not given an
  /// argument keeps the value of the previous execution. Throws Error when a value or the
  /// execution is refused (a NaN, more arguments than markers).
  template <typename... Args>
  Result Execute(const Args&... args) {
    Connector::_Handle* handle = Ready();
    BindFrom(handle, std::index_sequence_for<Args...>{}, args...);
    Detail::Check(Connector::Execute(handle), handle, "Execute", "nothing is prepared");
    return Result(session_);
  }

  /// Binds `value` to marker `number` (from 1) for the next executions, as Execute does.
  template <typename T>
  void Bind(int number, const T& value) {
    Connector::_Handle* handle = Ready();
    Detail::Check(Detail::SetParam(handle, number, value), handle, "SetParam",
                  "no such parameter, or a NaN");
  }

  /// The statement's SQL text.
  const std::string& Sql() const noexcept { return sql_; }

 private:
  friend class Session;
  Statement(Session* session, std::string sql)
      : session_(session), sql_(std::move(sql)), statement_(Prepare(session, sql_)) {}

  // Prepare drops the connector's previous statement and result even when it fails.
  static std::uint64_t Prepare(Session* session, const std::string& sql) {
    session->Reset();
    Detail::Check(Connector::Prepare(session->handle_, sql), session->handle_, "Prepare",
                  "the text is refused");
    return session->statement_;
  }

  // The connector, with this statement prepared on it again if another one replaced it.
  Connector::_Handle* Ready() {
    if (session_->statement_ != statement_) {
      statement_ = Prepare(session_, sql_);
    }
    return session_->handle_;
  }

  template <std::size_t... I, typename... Args>
  static void BindFrom([[maybe_unused]] Connector::_Handle* handle,
                       std::index_sequence<I...> /*markers*/, const Args&... args) {
    (Detail::Check(Detail::SetParam(handle, static_cast<int>(I) + 1, args), handle, "SetParam",
                   "no such parameter, or a NaN"),
     ...);
  }

  Session* session_;
  std::string sql_;
  std::uint64_t statement_;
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

/// Owns a connector: created by the constructor, destroyed (disconnecting first) on scope exit.
class Connection : public Session {
 public:
  /// An unconnected connector; Connect it before use.
  Connection() : Session(Connector::CreateHandle()) {}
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

/// Owns a connector pool: created by the constructor, destroyed on scope exit. Every Lease
/// taken from it must have been returned by then.
class Pool {
 public:
  /// A pool of connectors to `dsn` that connects `capacity` connectors at once (fewer when a
  /// connect fails: see Size) and grows to `maximum`.
  Pool(const std::string& dsn, const std::string& user, const std::string& password, int capacity,
       int maximum, const std::string& name = "")
      : pool_(ConnectorPool::CreateHandle(name, dsn, user, password, capacity, maximum, 0)) {}
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  /// Takes over `other`'s pool; `other` is left without one.
  Pool(Pool&& other) noexcept : pool_(std::exchange(other.pool_, nullptr)) {}
  /// Destroys the pool held so far and takes over `other`'s.
  Pool& operator=(Pool&& other) noexcept {
    if (this != &other) {
      ConnectorPool::DestroyHandle(std::exchange(pool_, std::exchange(other.pool_, nullptr)));
    }
    return *this;
  }
  ~Pool() { ConnectorPool::DestroyHandle(pool_); }

  /// The flat pool handle, for calls this layer does not wrap; null when moved from.
  ConnectorPool::_Handle* Handle() const noexcept { return pool_; }

  /// Lends a connector, or an empty Lease when the pool has none to lend at once.
  Lease TryGet() { return {pool_, ConnectorPool::Get(pool_)}; }
  /// Lends a connector. Throws Error when the pool has none to lend.
  Lease Get() {
    Lease lease = TryGet();
    if (!lease) {
      throw Error("Get", "", 0, "the pool has no connector to lend", false);
    }
    return lease;
  }

  /// Lends a connector, waiting up to `wait` for one to come back or for room to connect a new
  /// one (waiters are served first come, first served). Throws Error when none came in time or
  /// the connect it needed failed.
  Lease Get(std::chrono::milliseconds wait) {
    Lease lease = TryGet(wait);
    if (!lease) {
      throw Error(
          "GetWait", "", 0,
          "the pool had no connector to lend within " + std::to_string(wait.count()) + " ms",
          false);
    }
    return lease;
  }
  /// As Get(wait), but an empty Lease when none came in time.
  Lease TryGet(std::chrono::milliseconds wait) {
    const auto bounded = std::clamp<std::chrono::milliseconds::rep>(
        wait.count(), 0, std::numeric_limits<int>::max());
    return {pool_, ConnectorPool::GetWait(pool_, static_cast<int>(bounded))};
  }

  /// One round of upkeep (validation, lifetime, idle timeout, refill) for the caller's own
  /// timer; see ConnectorPool::Maintain.
  void Maintain() { ConnectorPool::Maintain(pool_); }
  /// The count of `statistic` since the pool was created.
  unsigned long long GetStatistic(Statistic::Type statistic) const {
    return ConnectorPool::GetStatistic(pool_, statistic);
  }

  /// Connectors held, idle and lent.
  unsigned int Size() const { return ConnectorPool::GetPoolSize(pool_); }
  /// Idle connectors.
  unsigned int IdleSize() const { return ConnectorPool::GetIdleSize(pool_); }
  /// Connectors lent out now.
  unsigned int UsingSize() const { return ConnectorPool::GetUsingSize(pool_); }

  /// Sets an option of the pool, for its connectors from now on, idle and lent ones included.
  /// Throws Error for a value or an option a pool does not take.
  void SetOption(Option::Type option, long long value) {
    if (!ConnectorPool::SetOption(pool_, option, value)) {
      throw Error("SetOption", "", 0, "a value or option a pool does not take", false);
    }
  }
  /// The pool's value of `option`. Throws Error for an option a pool does not take.
  long long GetOption(Option::Type option) const {
    long long value = 0;
    if (!ConnectorPool::GetOption(pool_, option, value)) {
      throw Error("GetOption", "", 0, "an option a pool does not take", false);
    }
    return value;
  }

 private:
  ConnectorPool::_Handle* pool_;
};

// --- Definitions that need the classes above complete -------------------------------------

inline Statement Session::Prepare(std::string sql) { return {this, std::move(sql)}; }

inline Transaction Session::Begin() { return Transaction(this); }

/// Sets the value of `option` that connectors and pools created from now on start with.
/// Throws Error for a value or option it does not take.
inline void SetDefaultOption(Option::Type option, long long value) {
  if (!Database::SetDefaultOption(option, value)) {
    throw Error("SetDefaultOption", "", 0, "a value or option it does not take", false);
  }
}

template <typename... Args>
Result Session::Execute(const std::string& sql, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    Reset();  // the prepared statement is gone, even when the text is refused
    Detail::Check(Connector::ExecuteSQL(handle_, sql), handle_, "ExecuteSQL", "refused");
    return Result(this);
  } else {
    return Prepare(sql).Execute(args...);
  }
}

template <typename T>
void Row::Read(int column, T& value) const {
  if (session_->result_ != result_) {
    throw std::logic_error("Row::Read: a later statement replaced this row's result");
  }
  Connector::_Handle* handle = session_->handle_;
  if constexpr (Detail::IsOptional<T>::value) {
    static_assert(Detail::kReadable<typename T::value_type>,
                  "a column reads into int, long long, float, double, std::string or "
                  "std::wstring, or std::optional of one of them");
    const bool wasEmpty = !value;
    if (wasEmpty) {
      value.emplace();
    }
    if (!Connector::GetData(handle, column, *value)) {
      if (wasEmpty) {
        value.reset();
      }
      Detail::Fail(handle, "GetData", "no such column, or no row");
    }
    if (Detail::ReadNull(handle, *value)) {
      value.reset();
    }
  } else {
    static_assert(Detail::kReadable<T>,
                  "a column reads into int, long long, float, double, std::string or "
                  "std::wstring, or std::optional of one of them");
    Detail::Check(Connector::GetData(handle, column, value), handle, "GetData",
                  "no such column, or no row");
    if (Detail::ReadNull(handle, value)) {
      throw Error("GetData", Detail::kNullWithoutIndicator, 0,
                  "column " + std::to_string(column) + " is NULL; read it as std::optional", false);
    }
  }
}

inline Connector::_Handle* Result::Current(const char* operation) const {
  if (session_->result_ != result_) {
    throw std::logic_error(std::string("Result::") + operation +
                           ": a later statement replaced this result");
  }
  return session_->handle_;
}

inline bool Result::Fetch() {
  Connector::_Handle* handle = Current("Fetch");
  if (Connector::Fetch(handle)) {
    return true;
  }
  std::string state;
  int nativeError = 0;
  std::string message;
  // The end of the rows leaves no diagnostic record; a failed fetch does.
  if (Connector::GetDiagnostic(handle, state, nativeError, message)) {
    throw Error("Fetch", std::move(state), nativeError, std::move(message),
                Connector::IsConnectionLost(handle));
  }
  return false;
}

inline long long Result::RowCount() const { return Connector::GetRowCount(Current("RowCount")); }

inline int Result::ColumnCount() const { return Connector::GetColumnCount(Current("ColumnCount")); }

inline std::string Result::ColumnName(int column) const {
  Connector::_Handle* handle = Current("ColumnName");
  std::string name;
  Detail::Check(Connector::GetColumnName(handle, column, name), handle, "GetColumnName",
                "no such column");
  return name;
}

inline std::vector<std::string> Result::ColumnNames() const {
  std::vector<std::string> names;
  const int count = ColumnCount();
  names.reserve(static_cast<std::size_t>(count > 0 ? count : 0));
  for (int column = 1; column <= count; ++column) {
    names.push_back(ColumnName(column));
  }
  return names;
}

}  // namespace Vorna::Base::Database::Sql

#endif  // VORNA_BASE_DATABASE_HPP
