/// @file
/// Statements and rows: Statement (prepared once, executed often), Result (the rows of an
/// execution, walked with a range-for) and Row. Part of <Vorna/Base/Database.hpp>.
#ifndef VORNA_BASE_DATABASE_SQL_STATEMENT_HPP
#define VORNA_BASE_DATABASE_SQL_STATEMENT_HPP

#include <Vorna/Base/Database.h>
#include <Vorna/Base/Database/Sql/Error.hpp>
#include <Vorna/Base/Database/Sql/Session.hpp>
#include <Vorna/Base/Database/Sql/TypeMapping.hpp>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace Vorna::Base::Database::Sql {

/// One row of a Result, valid until the next row is fetched. Each column may be read once.
class Row {
 public:
  /// Column `column` (from 1) as T: int, long long, float, double, std::string, std::wstring,
  /// Date, Time, Timestamp, Decimal, Bytes, std::vector<std::byte>, bool or
  /// system_clock::time_point (a UTC Timestamp), or std::optional of one of them, which is
  /// std::nullopt for NULL. Throws Error for NULL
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

// --- Definitions that need Session, Statement and Result complete ---------------------------

inline Statement Session::Prepare(std::string sql) { return {this, std::move(sql)}; }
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
    static_assert(
        Detail::kReadable<typename T::value_type>,
        "a column reads into int, long long, float, double, std::string, std::wstring, Date, "
        "Time, Timestamp, Decimal, Bytes, std::vector<std::byte>, bool or "
        "system_clock::time_point, or std::optional of one of them");
    const bool wasEmpty = !value;
    if (wasEmpty) {
      value.emplace();
    }
    if (!Detail::Column<typename T::value_type>::Get(handle, column, *value)) {
      if (wasEmpty) {
        value.reset();
      }
      Detail::Fail(handle, "GetData", "no such column, or no row");
    }
    if (Detail::ReadNull(handle, *value)) {
      value.reset();
    }
  } else {
    static_assert(
        Detail::kReadable<T>,
        "a column reads into int, long long, float, double, std::string, std::wstring, Date, "
        "Time, Timestamp, Decimal, Bytes, std::vector<std::byte>, bool or "
        "system_clock::time_point, or std::optional of one of them");
    Detail::Check(Detail::Column<T>::Get(handle, column, value), handle, "GetData",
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

#endif  // VORNA_BASE_DATABASE_SQL_STATEMENT_HPP
