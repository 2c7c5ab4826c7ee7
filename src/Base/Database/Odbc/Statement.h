#ifndef VORNA_BASE_DATABASE_ODBC_STATEMENT_H
#define VORNA_BASE_DATABASE_ODBC_STATEMENT_H

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "Odbc/CancelPoint.h"
#include "Odbc/Column.h"
#include "Odbc/Connection.h"
#include "Odbc/DriverProfile.h"
#include "Odbc/Handle.h"
#include "Odbc/ParamBuffer.h"
#include "Odbc/RowBlock.h"
#include "Odbc/Values.h"

namespace Vorna::Base::Database::Odbc {

// A count the driver reports of a statement: its parameter markers or its result columns.
// Asked once, when first needed, and kept until forgotten.
class StatementCount {
 public:
  // Asks `query` (an SQLNumParams or SQLNumResultCols call) unless the count is known already.
  template <typename Query>
  void Learn(Query query) {
    if (state_ == State::kUnasked) {
      SQLSMALLINT reported = 0;
      const bool told = Succeeded(query(&reported));
      state_ = told ? State::kKnown : State::kUnavailable;
      value_ = told ? reported : 0;
      below_ = told ? Below(reported) : kEveryNumber;
    }
  }
  void Set(SQLSMALLINT value) {
    state_ = State::kKnown;
    value_ = value;
    below_ = Below(value);
  }
  void Forget() {
    state_ = State::kUnasked;
    below_ = 0;
  }
  bool Unasked() const { return state_ == State::kUnasked; }

  // True when `number` lies within the count, or the driver could not tell it: then every
  // number passes, and the driver judges it.
  bool Admits(SQLUSMALLINT number) const {
    return state_ == State::kUnavailable || (number >= 1 && number <= value_);
  }
  // One comparison, for every parameter set and column read: true only where Admits is. False
  // for a count not asked yet, and for number 0 when the count is unavailable.
  bool SurelyAdmits(SQLUSMALLINT number) const { return number - 1U < below_; }
  // The count, or `fallback` when it is not known.
  int KnownOr(int fallback) const { return state_ == State::kKnown ? value_ : fallback; }
  // False only when the count is known to be 0.
  bool MayBeNonZero() const { return state_ != State::kKnown || value_ > 0; }
  // The count when the driver told it, else 0.
  int KnownValue() const { return state_ == State::kKnown ? value_ : 0; }

 private:
  enum class State : unsigned char { kUnasked, kKnown, kUnavailable };

  static constexpr unsigned kEveryNumber = ~0U;
  static unsigned Below(SQLSMALLINT count) { return count > 0 ? static_cast<unsigned>(count) : 0U; }

  State state_ = State::kUnasked;
  SQLSMALLINT value_ = 0;
  unsigned below_ = 0;  // numbers 1 to below_ pass SurelyAdmits
};

// The one current statement handle of a connector, with the buffers of the parameters bound
// to it. Every Prepare and ExecuteDirect starts from a fresh handle.
// The targets whose read depends on the column's SQL type, which is asked once per column and
// execution; the six original types read without asking it.
template <typename T>
inline constexpr bool kReadsByType =
    std::is_same_v<T, Date> || std::is_same_v<T, Time> || std::is_same_v<T, Timestamp> ||
    std::is_same_v<T, Decimal> || std::is_same_v<T, Bytes> || std::is_same_v<T, bool>;

// How a read of T is noted for blocks (RowBlock.h); 0 for Bytes, whose results stay row by
// row: binary data has no bound a block could hold.
template <typename T>
inline constexpr SQLSMALLINT kReadAs = std::is_same_v<T, Date>        ? kReadAsDate
                                       : std::is_same_v<T, Time>      ? kReadAsTime
                                       : std::is_same_v<T, Timestamp> ? kReadAsTimestamp
                                       : std::is_same_v<T, Decimal>   ? kReadAsDecimal
                                       : std::is_same_v<T, bool>      ? kReadAsBool
                                                                      : SQLSMALLINT{0};

class Statement {
 public:
  Statement() = default;
  ~Statement() { Reset(); }

  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Releases every parameter buffer, closes the cursor and frees the handle.
  void Reset();
  // Forgets the handles whose freeing the driver refused, once the connection they were
  // allocated on has ended: the driver manager freed them with it.
  void ForgetRefusedHandles() { stmt_.ForgetRefused(); }
  // Resets, allocates a handle on `connection` and prepares `sql` on it. The handle stays
  // allocated when only the prepare fails.
  bool Prepare(const Connection& connection, const std::string& sql);
  // Resets, allocates a handle on `connection` and executes `sql` on it without parameters.
  bool ExecuteDirect(const Connection& connection, const std::string& sql);
  // Executes the prepared handle again, closing the cursor a previous execution may have left
  // open and binding first the values that a deferral left unbound.
  bool Execute();
  // False at the end of the rows as on a failure; EndOfRows tells the two apart.
  bool Fetch();
  // Whether an execution since the last reset may have left a result open: a cursor the
  // driver keeps until the statement is closed. Asks the driver nothing.
  bool MayHoldResult() const { return stmt_ && executed_; }
  // Closes that result (SQLFreeStmt SQL_CLOSE) and resets, so that the driver ends all it holds
  // for it: SQLite's driver keeps the database file's read lock until the handle is freed.
  // False when the driver refused the close.
  bool CloseResult();
  // Whether the last Fetch found no more rows (SQL_NO_DATA) rather than failing.
  bool EndOfRows() const { return endOfRows_; }
  // The query timeout every later execution sets on its handle (SQL_ATTR_QUERY_TIMEOUT), when
  // the handle does not have it yet. 0, on a fresh handle, makes no call.
  void SetQueryTimeout(long long seconds) { queryTimeout_ = seconds; }
  // The rows every later result is fetched by, from its second row on, and what the driver's
  // blocks may answer. Above 1 the first row is read as always, and remembers how each column
  // was read: when each was read once, as a number, or (where the profile holds texts whole) as
  // a text of a character column declared at most kBlockTextCharacters long or a type read
  // through its text, the rest arrives in blocks bound as those reads. Every other result, and
  // every result at 1, is read row by row with exactly the calls of a row.
  void SetFetchRows(long long rows, const FetchProfile& profile) {
    fetchRows_ = rows;
    // The profile serves blocks only; at 1, which every execution sets by default, nothing is
    // copied.
    if (rows > 1) {
      fetchProfile_ = profile;
    }
  }

  // Binds `value` to parameter `number` (stores it only, while binding is deferred). False
  // without a handle, or when the statement is known to have no such parameter (nothing is
  // bound then); otherwise the buffer's result.
  template <typename T>
  bool SetParam(int number, const T& value) {
    if (!stmt_ || !HasParam(static_cast<SQLUSMALLINT>(number))) {
      return false;
    }
    bindsPending_ |= deferBinds_;
    return GetParamBuffer(number).Bind(value, deferBinds_);
  }

  // Parameter `number` is SQL NULL from now on; the same checks as SetParam.
  bool SetParamNull(int number);

  // Reads column `number` of the current row. False, with `value` untouched, without a handle
  // or when the result is known to have no such column; otherwise the read's result.
  template <typename T>
  bool GetData(int number, T& value) {
    readNull_ = false;
    reachedDriver_ = false;
    const auto column = static_cast<SQLUSMALLINT>(number);
    if (!stmt_ || !HasColumn(column)) {
      return false;
    }
    refused_ = false;
    if constexpr (kReadsByType<T>) {
      if (block_.Active()) {
        return ReadFromBlock(column, value);
      }
      if (learning_) {
        if constexpr (kReadAs<T> != 0) {
          pattern_.Note(column, kReadAs<T>);
        } else {
          pattern_.KeepRowByRow();
        }
      }
    } else {
      if (block_.Active()) {
        const RowBlock::Outcome outcome = block_.Read(column, value, readNull_);
        refused_ = outcome == RowBlock::Outcome::kRefused;
        return outcome == RowBlock::Outcome::kRead;
      }
      if (learning_) {
        pattern_.Note(column, CType<T>::kValue);
      }
    }
    reachedDriver_ = true;
    const CancelPoint::Running running = MarkRunning();
    if constexpr (kReadsByType<T>) {
      refusal_ = nullptr;
      SQLSMALLINT sqlType = SQL_UNKNOWN_TYPE;
      if (!DescribeType(column, sqlType)) {
        return false;
      }
      return ReadColumn(
          ColumnRef{stmt_.get(), column, &readNull_, sqlType, &refusal_, &valueLengths_}, value);
    } else {
      return ReadColumn(
          ColumnRef{stmt_.get(), column, &readNull_, SQL_UNKNOWN_TYPE, nullptr, &valueLengths_},
          value);
    }
  }
  // The state of the library's own refusal of the last GetData of a type read by its column's
  // type (Values.h); null when the last read was not refused by the library.
  const char* Refusal() const { return refusal_; }
  // The type of column `number` for GetColumnType. False for a column the result is known not
  // to have, or when the driver refuses.
  bool GetColumnType(int number, ColumnType::Type& type);
  // Whether the last GetData was one that the rows fetched in a block cannot answer as a read
  // of one row would (see SetFetchRows); RefusalRecord then says why. A repeated read that the
  // driver would answer with SQL_NO_DATA fails without being refused, as it would.
  bool ReadRefused() const { return refused_; }
  DiagRecord RefusalRecord() const;
  // Frees the buffers kept for the columns' long values (ValueLengths); their lengths stay.
  void FreeValueBuffers() { valueLengths_.FreeBuffers(); }
  bool KeepsValueBuffers() const { return valueLengths_.KeepsAny(); }
  // Whether the last GetData since the last execution, fetch or reset read SQL NULL.
  bool WasNull() const { return readNull_; }
  // Whether the last GetData or GetColumnName asked the driver, so that its failure was the
  // driver's and not a number the library refused.
  bool ReachedDriver() const { return reachedDriver_; }

  // The columns of the current result, 0 when there is none or the driver cannot tell.
  int GetColumnCount();
  // The name of column `number` as the driver reports it. False for a column the result is
  // known not to have, or when the driver refuses.
  bool GetColumnName(int number, std::string& name);
  // The rows changed by the last execution since the reset, as the driver counts them; -1 when
  // the last execution failed, returned rows or the driver cannot tell.
  long long GetRowCount();

  // The buffer of parameter `number`, made on first use with the current handle.
  ParamBuffer& GetParamBuffer(int number) {
    const unsigned slot = static_cast<unsigned>(number) - 1U;
    if (slot < kFirstParams && firstParams_[slot] != nullptr) {
      return *firstParams_[slot];
    }
    return MakeParamBuffer(number);
  }

  SQLHSTMT handle() const { return stmt_.get(); }

  // Any thread: stops the execution, fetch or read the owner is making now on this statement,
  // if any. Never touches a handle the owner may be freeing. See CancelPoint.
  bool Cancel() { return cancelPoint_.Cancel(); }
  // How the calls on the connection are stopped from now on (an empty target: no connection).
  void SetCancelTarget(CancelTarget target) { cancelPoint_.SetTarget(std::move(target)); }
  // Marks a driver call on the current handle that Cancel may stop, for as long as it lives.
  CancelPoint::Running MarkRunning() { return CancelPoint::Running(cancelPoint_); }

  // For executions with parameter arrays, which bind over the buffers for a while.
  // The parameter count the driver reports (asked once per statement), or -1 when it cannot
  // tell or no statement is allocated.
  int ParamCount();
  // The buffer of parameter `number`, or null when none was made.
  const ParamBuffer* FindParam(int number) const {
    const unsigned slot = static_cast<unsigned>(number) - 1U;
    return slot < kFirstParams ? firstParams_[slot] : FindLaterParam(number);
  }
  // What Execute does before it executes: closes a previous execution's cursor where there can
  // be one and applies the query timeout. Returns the handle to execute on (null without one).
  SQLHSTMT BeginExecution();
  // Binds every buffer again as it was, after a batch's arrays replaced the bindings.
  void RestoreParams();
  // While deferred, SetParam and SetParamNull only store their values, and each binding reaches
  // the driver before the next Execute, at RestoreParams or when the deferral ends, whichever
  // comes first. A batch being built defers them: its rows are copied from the buffers, and
  // only an execution reads the bindings. A reset ends the deferral.
  void DeferBinding(bool defer);

 private:
  bool Allocate(const Connection& connection);
  void ApplyQueryTimeout();
  // Numbers outside the statement never reach the driver: some drivers crash on a parameter or
  // column number past the end rather than refusing it.
  bool HasParam(SQLUSMALLINT number) {
    if (paramCount_.SurelyAdmits(number)) {
      return true;
    }
    if (paramCount_.Unasked()) {
      LearnParamCount();
    }
    return paramCount_.Admits(number);
  }
  bool HasColumn(SQLUSMALLINT number) {
    if (columnCount_.SurelyAdmits(number)) {
      return true;
    }
    if (columnCount_.Unasked()) {
      LearnColumnCount();
    }
    return columnCount_.Admits(number);
  }
  void LearnParamCount();
  void LearnColumnCount();
  // The SQL type of `column` as SQLDescribeCol reports it, kept until the next execution.
  bool DescribeType(SQLUSMALLINT column, SQLSMALLINT& sqlType);
  // A read through the column's text from the block: the cell's text converted as a read of
  // one row converts it, with the same refusals.
  template <typename T>
  bool ReadFromBlock(SQLUSMALLINT column, T& value) {
    refusal_ = nullptr;
    if constexpr (kReadAs<T> == 0) {
      refused_ = true;  // a result whose first row read such a type stays row by row
      return false;
    } else {
      std::string_view text;
      RowBlock::Outcome outcome = RowBlock::Outcome::kRead;
      if constexpr (std::is_same_v<T, Timestamp> || std::is_same_v<T, Date>) {
        std::conditional_t<std::is_same_v<T, Date>, SQL_DATE_STRUCT, SQL_TIMESTAMP_STRUCT> given{};
        bool isStruct = false;
        outcome = block_.ReadStruct(column, kReadAs<T>, given, isStruct, text, readNull_);
        if (outcome == RowBlock::Outcome::kRead && isStruct) {
          refusal_ = Convert(given, value);
          return refusal_ == nullptr;
        }
      } else {
        outcome = block_.ReadText(column, kReadAs<T>, text, readNull_);
      }
      if (outcome != RowBlock::Outcome::kRead) {
        refused_ = outcome == RowBlock::Outcome::kRefused;
        return false;
      }
      if (readNull_) {
        if constexpr (std::is_same_v<T, Decimal>) {
          value.text.clear();
        }
        return true;
      }
      // Described by the first row's read, which the block's binding required to be taken.
      SQLSMALLINT sqlType = SQL_UNKNOWN_TYPE;
      DescribeType(column, sqlType);
      refusal_ = Convert(text, sqlType, value);
      return refusal_ == nullptr;
    }
  }
  ParamBuffer& MakeParamBuffer(int number);
  const ParamBuffer* FindLaterParam(int number) const;
  // Binds the buffers whose values were stored while binding was deferred.
  void BindPending();
  // A new result: read row by row until its first row qualifies it for blocks.
  void StartResult(SQLHSTMT stmt);
  // After the first row of a result: binds the block when every column qualifies.
  void TryBlock();
  // What a column read as `read` (a text's C type or a kReadAs type) needs in a block, in
  // bytes; 0 when it cannot be held whole there.
  SQLLEN TextBytes(SQLUSMALLINT column, SQLSMALLINT read);
  bool FetchBlock();

  // Parameters 1 to kFirstParams find their buffers in firstParams_ without a search of the map: a
  // row looks its buffers up once per value.
  static constexpr unsigned kFirstParams = 16;

  StmtHandle stmt_;
  SQLHDBC dbc_ = SQL_NULL_HDBC;  // the connection the handle was allocated on
  CancelPoint cancelPoint_;
  std::map<int, std::unique_ptr<ParamBuffer>> params_;
  ParamBuffer* firstParams_[kFirstParams] = {};  // the buffers in params_ of numbers 1 to 16
  // Both counts belong to the handle and are forgotten at every reset. A prepared statement
  // keeps its shape from one execution to the next, so its columns are counted once after it
  // first ran, not at every execution.
  StatementCount paramCount_;
  StatementCount columnCount_;
  bool deferBinds_ = false;    // SetParam and SetParamNull store without binding
  bool bindsPending_ = false;  // some buffer's last value has not been bound yet
  bool executed_ = false;      // the handle was executed: a cursor may be open
  bool direct_ = false;        // by ExecuteDirect, not prepared
  long long queryTimeout_ = 0;
  long long handleQueryTimeout_ = 0;  // what the current handle has; 0 for a fresh one
  bool succeeded_ = false;            // the last execution since the reset succeeded
  bool readNull_ = false;             // forgotten at every reset, execution and fetch
  bool reachedDriver_ = false;        // by the last GetData or GetColumnName
  bool endOfRows_ = false;            // the last Fetch answered SQL_NO_DATA
  const char* refusal_ = nullptr;     // by the last GetData, see Refusal()
  // The described types of the current result's columns, by number; kUndescribed where not yet
  // asked. Forgotten at every reset and execution.
  static constexpr SQLSMALLINT kUndescribed = -32768;
  std::vector<SQLSMALLINT> columnTypes_;
  // The lengths of the columns' last long values: kept from one execution of a prepared
  // statement to the next, forgotten at every reset.
  ValueLengths valueLengths_;
  long long fetchRows_ = 1;
  FetchProfile fetchProfile_;
  // The first rows of a result are fetched one at a time, the block's buffers and bindings
  // only for a result that goes on past them: binding costs a short result (a lookup by key)
  // more than blocks could save it. The first row's reads decide how a block binds.
  static constexpr long long kRowsReadAlone = 16;
  long long rowsOfResult_ = 0;  // fetched of the current result, up to kRowsReadAlone + 1
  bool learning_ = false;       // the first row of a result that may qualify for blocks
  bool refused_ = false;        // the last GetData was refused by the block
  ReadPattern pattern_;
  RowBlock block_;  // bound to stmt_: unbound or cleared before the handle changes
};

}  // namespace Vorna::Base::Database::Odbc

#endif  // VORNA_BASE_DATABASE_ODBC_STATEMENT_H
