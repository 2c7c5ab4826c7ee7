#include "Odbc/Statement.h"

#include <algorithm>
#include <iterator>
#include <string>

#include "Odbc/Attribute.h"
#include "Odbc/Values.h"

namespace Vorna::Base::Database::Odbc {

namespace {

// An UPDATE or DELETE that matches no row ran all the same: SQLite and psqlODBC answer it with
// SQL_NO_DATA where MariaDB answers SQL_SUCCESS, so an execution treats both as success.
bool Executed(SQLRETURN rc) { return Succeeded(rc) || rc == SQL_NO_DATA; }

// The name of a column into `buffer` (zero-terminated by the driver); `length` is the whole
// name's length in bytes.
bool DescribeName(SQLHSTMT stmt, SQLUSMALLINT column, std::string& buffer, SQLSMALLINT& length) {
  SQLSMALLINT type = 0;
  SQLULEN size = 0;
  SQLSMALLINT digits = 0;
  SQLSMALLINT nullable = 0;
  length = 0;
  const bool described = Succeeded(SQLDescribeCol(
      stmt, column, reinterpret_cast<SQLCHAR*>(&buffer[0]), static_cast<SQLSMALLINT>(buffer.size()),
      &length, &type, &size, &digits, &nullable));
  length = std::max<SQLSMALLINT>(length, 0);
  return described;
}

}  // namespace

void Statement::Reset() {
  // Buffers made while no handle was allocated go too, so none stays bound to a null handle
  // across the next Prepare. The buffers go before the handle they are bound to.
  params_.clear();
  std::fill(std::begin(firstParams_), std::end(firstParams_), nullptr);
  // A driver's SQLCancel may still be using the handle of the last marked call.
  cancelPoint_.WaitForDriverCancel();
  if (stmt_) {
    SQLCloseCursor(stmt_.get());
    stmt_.Free();
    cancelPoint_.SetHandles(dbc_, SQL_NULL_HSTMT);
  }
  block_.Clear();  // its buffers were bound to the freed handle
  StartResult(SQL_NULL_HSTMT);
  paramCount_.Forget();
  columnCount_.Forget();
  deferBinds_ = false;
  bindsPending_ = false;
  executed_ = false;
  direct_ = false;
  handleQueryTimeout_ = 0;
  succeeded_ = false;
  readNull_ = false;
  columnTypes_.clear();
  valueLengths_.Forget();
}

void Statement::ApplyQueryTimeout() {
  if (queryTimeout_ == handleQueryTimeout_) {
    return;
  }
  // A driver that refuses the attribute still executes: the bound is what it can do, and the
  // option's documentation says per driver what that is.
  SQLSetStmtAttr(stmt_.get(), SQL_ATTR_QUERY_TIMEOUT,
                 IntegerAttribute(static_cast<SQLULEN>(queryTimeout_)), 0);
  handleQueryTimeout_ = queryTimeout_;
}

bool Statement::Allocate(const Connection& connection) {
  Reset();
  dbc_ = connection.dbc();
  valueLengths_.SetConnection(&connection);  // the connection outlives its statement
  const bool allocated = stmt_.Allocate(dbc_);
  cancelPoint_.SetHandles(dbc_, stmt_.get());
  return allocated;
}

bool Statement::Prepare(const Connection& connection, const std::string& sql) {
  if (!Allocate(connection)) {
    return false;
  }
  if (Succeeded(SQLPrepare(stmt_.get(), Chars(sql), SQL_NTS))) {
    return true;
  }
  // A refused statement has no parameters or columns. Without this, drivers that cannot count
  // them on a failed statement would let every number through to a binding that goes nowhere.
  paramCount_.Set(0);
  columnCount_.Set(0);
  return false;
}

bool Statement::ExecuteDirect(const Connection& connection, const std::string& sql) {
  if (!Allocate(connection)) {
    return false;
  }
  ApplyQueryTimeout();
  executed_ = true;
  direct_ = true;
  StartResult(stmt_.get());
  const CancelPoint::Running running = MarkRunning();
  succeeded_ = Executed(SQLExecDirect(stmt_.get(), Chars(sql), SQL_NTS));
  return succeeded_;
}

SQLHSTMT Statement::BeginExecution() {
  if (!stmt_) {
    return SQL_NULL_HANDLE;
  }
  // Some drivers (psqlODBC) refuse to execute again while the previous result's cursor is
  // open, even after its last row was fetched; all refuse after a partial fetch. Only an
  // execution with result columns leaves a cursor, so a prepared statement without them is not
  // closed. A statement executed directly is: closed, the driver manager refuses to execute it
  // again, where some drivers would otherwise run it a second time.
  if (direct_) {
    SQLFreeStmt(stmt_.get(), SQL_CLOSE);
  } else if (executed_) {
    LearnColumnCount();
    if (columnCount_.MayBeNonZero()) {
      SQLFreeStmt(stmt_.get(), SQL_CLOSE);
    }
  } else {
    // A count asked before the first execution, or set by a failed prepare, is asked again
    // once the statement has run.
    columnCount_.Forget();
    executed_ = true;
  }
  StartResult(stmt_.get());
  ApplyQueryTimeout();
  return stmt_.get();
}

// Flattened: it runs once per row of a prepared statement, and what it does before the driver
// call is cheaper inline than as calls of their own.
[[gnu::flatten]] bool Statement::Execute() {
  const SQLHSTMT stmt = BeginExecution();
  BindPending();
  readNull_ = false;
  if (stmt == SQL_NULL_HANDLE) {
    succeeded_ = false;
    return false;
  }
  columnTypes_.clear();
  const CancelPoint::Running running = MarkRunning();
  succeeded_ = Executed(SQLExecute(stmt));
  return succeeded_;
}

bool Statement::Fetch() {
  readNull_ = false;
  if (!stmt_) {
    endOfRows_ = false;
    return false;
  }
  if (block_.Active()) {
    if (block_.Next()) {
      endOfRows_ = false;
      return true;
    }
    return FetchBlock();
  }
  if (rowsOfResult_ != 0) {
    learning_ = false;  // the first row's reads are over
    if (rowsOfResult_ == kRowsReadAlone) {
      ++rowsOfResult_;  // tried once
      TryBlock();
      if (block_.Active()) {
        return FetchBlock();
      }
    }
  }
  const CancelPoint::Running running = MarkRunning();
  const SQLRETURN rc = SQLFetch(stmt_.get());
  endOfRows_ = rc == SQL_NO_DATA;
  const bool fetched = Succeeded(rc);
  if (fetched && fetchRows_ > 1 && rowsOfResult_ < kRowsReadAlone && ++rowsOfResult_ == 1) {
    LearnColumnCount();
    pattern_.Start(columnCount_.KnownValue());
    learning_ = true;
  }
  return fetched;
}

bool Statement::CloseResult() {
  if (!MayHoldResult()) {
    return true;
  }
  const bool closed = Succeeded(SQLFreeStmt(stmt_.get(), SQL_CLOSE));
  Reset();
  return closed;
}

void Statement::StartResult(SQLHSTMT stmt) {
  if (stmt != SQL_NULL_HSTMT && block_.Active()) {
    block_.Unbind(stmt);  // the last result was read in blocks
  }
  rowsOfResult_ = 0;
  learning_ = false;
  pattern_.Clear();
}

void Statement::TryBlock() {
  if (!pattern_.Complete()) {
    return;
  }
  const std::vector<SQLSMALLINT>& types = pattern_.types();
  std::vector<SQLLEN> textBytes(types.size(), 0);
  std::vector<SQLSMALLINT> bound(types.size(), 0);
  bool texts = false;
  for (std::size_t i = 0; i < types.size(); ++i) {
    const auto column = static_cast<SQLUSMALLINT>(i + 1);
    bound[i] = BoundType(types[i]);
    // Numbers but floats: SQLite's and MariaDB's drivers lay a column bound as SQL_C_FLOAT out
    // 8 bytes apart, past the end of an array of 4-byte floats.
    if (types[i] == SQL_C_SLONG || types[i] == SQL_C_SBIGINT || types[i] == SQL_C_DOUBLE) {
      continue;
    }
    // Timestamps and dates of their own columns as the driver's struct where the profile takes
    // it, described already by the first row's read.
    const bool stamp =
        types[i] == kReadAsTimestamp && fetchProfile_.timestamps != TimestampCells::kText;
    const bool day = types[i] == kReadAsDate && fetchProfile_.dates != TimestampCells::kText;
    SQLSMALLINT sqlType = SQL_UNKNOWN_TYPE;
    if ((stamp || day) && DescribeType(column, sqlType) &&
        sqlType == (stamp ? SQL_TYPE_TIMESTAMP : SQL_TYPE_DATE)) {
      bound[i] = stamp ? SQL_C_TYPE_TIMESTAMP : SQL_C_TYPE_DATE;
      textBytes[i] = stamp ? sizeof(SQL_TIMESTAMP_STRUCT) : sizeof(SQL_DATE_STRUCT);
      continue;
    }
    textBytes[i] = TextBytes(column, types[i]);
    if (textBytes[i] == 0) {
      return;
    }
    texts = true;
  }
  // A driver that recovers a cut text by fetching its row again must hold the whole result:
  // the last row read is fetched again (SQLite's StepAPI refuses it, and the rows stay row by
  // row), which leaves the next fetch where it was.
  if (texts && fetchProfile_.recovery == CutCellRecovery::kAbsoluteFetch &&
      !Succeeded(SQLFetchScroll(stmt_.get(), SQL_FETCH_ABSOLUTE, kRowsReadAlone))) {
    return;
  }
  block_.Bind(stmt_.get(), pattern_, bound, textBytes, static_cast<SQLULEN>(fetchRows_),
              fetchProfile_, kRowsReadAlone + 1);
}

namespace {

bool IsCharacter(SQLSMALLINT type) {
  return type == SQL_CHAR || type == SQL_VARCHAR || type == SQL_WCHAR || type == SQL_WVARCHAR;
}

// Whether a column of `sqlType` may be read as `read` (a kReadAs type) at all.
bool TakenAs(SQLSMALLINT sqlType, SQLSMALLINT read) {
  switch (read) {
    case kReadAsDate:
      return Takes(sqlType, static_cast<const Date*>(nullptr));
    case kReadAsTime:
      return Takes(sqlType, static_cast<const Time*>(nullptr));
    case kReadAsTimestamp:
      return Takes(sqlType, static_cast<const Timestamp*>(nullptr));
    case kReadAsDecimal:
      return Takes(sqlType, static_cast<const Decimal*>(nullptr));
    case kReadAsBool:
      return Takes(sqlType, static_cast<const bool*>(nullptr));
    default:
      return false;
  }
}

// The room a block gives the driver's text of a column that is no character column (a date, a
// time, a number): every such text the drivers make is shorter, but for a decimal's digits.
constexpr SQLULEN kFormattedBytes = 64;

}  // namespace

SQLLEN Statement::TextBytes(SQLUSMALLINT column, SQLSMALLINT read) {
  // A text longer than its buffer is either impossible (the driver holds texts to their declared
  // length) or read whole by the driver's recovery; on any other driver texts stay row by row.
  if (!fetchProfile_.textsWithinDeclaredLength &&
      fetchProfile_.recovery == CutCellRecovery::kNone) {
    return 0;
  }
  SQLSMALLINT type = 0;
  SQLULEN size = 0;
  SQLSMALLINT digits = 0;
  SQLSMALLINT nullable = 0;
  if (!Succeeded(SQLDescribeCol(stmt_.get(), column, nullptr, 0, nullptr, &type, &size, &digits,
                                &nullable))) {
    return 0;
  }
  const bool text = read == SQL_C_CHAR || read == SQL_C_WCHAR;
  if (!text && !TakenAs(type, read)) {
    return 0;
  }
  if (!IsCharacter(type)) {
    // Texts only of character columns: the text of a number or of a date is the driver's own
    // formatting, whose length nothing declares. Those read as dates, decimals or booleans are
    // that formatting, bounded but for a decimal's declared digits.
    if (text || IsText(type)) {
      return 0;
    }
    return static_cast<SQLLEN>(std::max<SQLULEN>(kFormattedBytes, size + 3));
  }
  if (size == 0 || size > kBlockTextCharacters) {
    return 0;
  }
  // A character takes up to 4 bytes in UTF-8 and 2 units in UTF-16, and a terminator follows.
  const auto characters = static_cast<SQLLEN>(size);
  return read == SQL_C_WCHAR ? (characters * 2 + 1) * 2 : characters * 4 + 1;
}

bool Statement::FetchBlock() {
  const CancelPoint::Running running = MarkRunning();
  const SQLRETURN rc = block_.Fetch(stmt_.get());
  endOfRows_ = rc == SQL_NO_DATA || (Succeeded(rc) && !block_.HasRow());
  return Succeeded(rc) && block_.HasRow();
}

DiagRecord Statement::RefusalRecord() const {
  if (const DiagRecord* error = block_.RowError()) {
    return *error;
  }
  return {"HY000", 0,
          "The rows are fetched in blocks (kFetchRows): a column is read from them once per row "
          "and only as the type the result's first row read it as"};
}

bool Statement::SetParamNull(int number) {
  if (!stmt_ || !HasParam(static_cast<SQLUSMALLINT>(number))) {
    return false;
  }
  bindsPending_ |= deferBinds_;
  return GetParamBuffer(number).BindNull(deferBinds_);
}

int Statement::GetColumnCount() {
  if (!stmt_) {
    return 0;
  }
  LearnColumnCount();
  return columnCount_.KnownValue();
}

bool Statement::GetColumnName(int number, std::string& name) {
  reachedDriver_ = false;
  const auto column = static_cast<SQLUSMALLINT>(number);
  if (!stmt_ || !HasColumn(column)) {
    return false;
  }
  reachedDriver_ = true;
  std::string read(256, '\0');
  SQLSMALLINT length = 0;
  if (!DescribeName(stmt_.get(), column, read, length)) {
    return false;
  }
  if (static_cast<std::size_t>(length) >= read.size()) {  // asked again at its whole length
    read.assign(static_cast<std::size_t>(length) + 1, '\0');
    if (!DescribeName(stmt_.get(), column, read, length)) {
      return false;
    }
  }
  read.resize(std::char_traits<char>::length(read.c_str()));
  name.swap(read);
  return true;
}

long long Statement::GetRowCount() {
  // A result's row count is not a change, and drivers disagree on what they report for it.
  if (!stmt_ || !succeeded_ || GetColumnCount() > 0) {
    return -1;
  }
  SQLLEN rows = -1;
  if (!Succeeded(SQLRowCount(stmt_.get(), &rows))) {
    return -1;
  }
  return rows;
}

ParamBuffer& Statement::MakeParamBuffer(int number) {
  auto found = params_.find(number);
  if (found == params_.end()) {
    found = params_.emplace(number, std::make_unique<ParamBuffer>(stmt_.get(), number)).first;
  }
  const unsigned slot = static_cast<unsigned>(number) - 1U;
  if (slot < kFirstParams) {
    firstParams_[slot] = found->second.get();
  }
  return *found->second;
}

int Statement::ParamCount() {
  if (!stmt_) {
    return -1;
  }
  HasParam(1);  // asks the driver once
  return paramCount_.KnownOr(-1);
}

const ParamBuffer* Statement::FindLaterParam(int number) const {
  const auto found = params_.find(number);
  return found == params_.end() ? nullptr : found->second.get();
}

void Statement::RestoreParams() {
  for (const auto& [number, buffer] : params_) {
    buffer->Rebind();
  }
  bindsPending_ = false;
}

void Statement::DeferBinding(bool defer) {
  if (!defer) {
    BindPending();
  }
  deferBinds_ = defer;
}

void Statement::BindPending() {
  if (!bindsPending_) {
    return;
  }
  bindsPending_ = false;
  for (const auto& [number, buffer] : params_) {
    if (buffer->Unbound()) {
      buffer->Rebind();
    }
  }
}

bool Statement::DescribeType(SQLUSMALLINT column, SQLSMALLINT& sqlType) {
  if (column < columnTypes_.size() && columnTypes_[column] != kUndescribed) {
    sqlType = columnTypes_[column];
    return true;
  }
  SQLSMALLINT type = SQL_UNKNOWN_TYPE;
  SQLULEN size = 0;
  SQLSMALLINT digits = 0;
  SQLSMALLINT nullable = 0;
  if (!Succeeded(SQLDescribeCol(stmt_.get(), column, nullptr, 0, nullptr, &type, &size, &digits,
                                &nullable))) {
    return false;
  }
  if (column >= columnTypes_.size()) {
    columnTypes_.resize(static_cast<std::size_t>(column) + 1, kUndescribed);
  }
  columnTypes_[column] = type;
  sqlType = type;
  return true;
}

bool Statement::GetColumnType(int number, ColumnType::Type& type) {
  reachedDriver_ = false;
  const auto column = static_cast<SQLUSMALLINT>(number);
  if (!stmt_ || !HasColumn(column)) {
    return false;
  }
  reachedDriver_ = true;
  SQLSMALLINT sqlType = SQL_UNKNOWN_TYPE;
  if (!DescribeType(column, sqlType)) {
    return false;
  }
  char typeName[64] = {};
  if (IsText(sqlType)) {
    // Where the SQL type hides the server's type (psqlODBC's bool), its name tells. A driver
    // that cannot name it leaves the column a text.
    SQLSMALLINT length = 0;
    if (!Succeeded(SQLColAttribute(stmt_.get(), column, SQL_DESC_TYPE_NAME, typeName,
                                   sizeof typeName, &length, nullptr))) {
      typeName[0] = '\0';
    }
  }
  type = ColumnTypeOf(sqlType, typeName);
  return true;
}

void Statement::LearnParamCount() {
  paramCount_.Learn([this](SQLSMALLINT* n) { return SQLNumParams(stmt_.get(), n); });
}

void Statement::LearnColumnCount() {
  columnCount_.Learn([this](SQLSMALLINT* n) { return SQLNumResultCols(stmt_.get(), n); });
}

}  // namespace Vorna::Base::Database::Odbc
