#include "Odbc/BatchExecution.h"

#include <algorithm>
#include <utility>

#include "Odbc/Attribute.h"
#include "Odbc/Diagnostics.h"

namespace Vorna::Base::Database::Odbc {

namespace {

// Row by row, the parameters stay bound to one element for this many rows at a time.
constexpr std::size_t kSingleRowWindow = 1000;

// As for a single execution, an UPDATE or DELETE that matches no row ran all the same.
bool Executed(SQLRETURN rc) { return Succeeded(rc) || rc == SQL_NO_DATA; }

void BindArrays(SQLHSTMT stmt, ParamBatch& batch) {
  for (int p = 0; p < batch.Params(); ++p) {
    const ParamBatch::Array& array = batch.array(p);
    SQLBindParameter(stmt, static_cast<SQLUSMALLINT>(p + 1), SQL_PARAM_INPUT, array.cType,
                     array.sqlType, array.columnSize, array.digits,
                     const_cast<unsigned char*>(array.values.data()), array.width,
                     const_cast<SQLLEN*>(array.indicators.data()));
  }
}

// Adds the row count of the current result to `total`; a count the driver cannot give makes
// the total unknown (-1).
void AddRowCount(SQLHSTMT stmt, long long& total) {
  SQLLEN count = -1;
  if (!Succeeded(SQLRowCount(stmt, &count)) || count < 0) {
    total = -1;
  } else if (total >= 0) {
    total += count;
  }
}

// Adds the row counts of every result an array execution left: drivers that count each
// parameter row (psqlODBC) leave one result per row, the others one with the sum.
void AddArrayRowCounts(SQLHSTMT stmt, long long& total) {
  do {
    AddRowCount(stmt, total);
  } while (Succeeded(SQLMoreResults(stmt)));
}

class Run {
 public:
  Run(SQLHSTMT stmt, SQLHDBC dbc, ParamBatch& batch, const BatchProfile& profile)
      : stmt_(stmt), dbc_(dbc), batch_(batch), profile_(profile) {}

  BatchOutcome Execute() {
    // The arrays replace every binding. Releasing the single-row ones first lets a driver free
    // what it keeps per binding: MariaDB's keeps the converted text of a wide parameter's last
    // single execution and loses it when an array execution follows (measured with raw ODBC
    // under LeakSanitizer: 4 bytes per UTF-16 unit of that text, once per batch).
    SQLFreeStmt(stmt_, SQL_RESET_PARAMS);
    rebindRows_ = profile_.binaryLengthAtBind && batch_.MayHoldBinary();
    bool arrays = profile_.arrayRows > 1 && !rebindRows_;
    if (arrays && profile_.changesSql != nullptr) {
      changesBefore_ = AskChanges();
    }
    std::size_t begin = 0;
    while (outcome_.succeeded && begin < batch_.Rows()) {
      if (arrays) {
        const std::size_t end = ExecuteArray(begin, arrays);
        begin = arrays ? end : begin;  // a refused array is executed again row by row
      } else {
        begin = ExecuteRows(begin);
      }
    }
    if (arraySize_ != 1) {
      SQLSetStmtAttr(stmt_, SQL_ATTR_PARAMSET_SIZE, IntegerAttribute(1), 0);
    }
    if (statusesSet_) {
      SQLSetStmtAttr(stmt_, SQL_ATTR_PARAM_STATUS_PTR, nullptr, 0);
    }
    SQLFreeStmt(stmt_, SQL_CLOSE);
    return outcome_;
  }

 private:
  // Executes the next run of rows as one array. `arrays` becomes false, with nothing executed,
  // when the driver refuses arrays of that size.
  std::size_t ExecuteArray(std::size_t begin, bool& arrays) {
    const std::size_t end = batch_.Plan(begin, static_cast<std::size_t>(profile_.arrayRows), 0);
    const std::size_t rows = end - begin;
    if (rows != arraySize_) {
      // SQL_SUCCESS_WITH_INFO (01S02) means the driver put in a size of its own.
      const SQLRETURN rc = SQLSetStmtAttr(stmt_, SQL_ATTR_PARAMSET_SIZE, IntegerAttribute(rows), 0);
      if (rc != SQL_SUCCESS) {
        // Whatever size the driver made of it, the single-row executions need 1.
        SQLSetStmtAttr(stmt_, SQL_ATTR_PARAMSET_SIZE, IntegerAttribute(1), 0);
        arrays = false;
        arraySize_ = 1;
        return begin;
      }
      arraySize_ = rows;
    }
    batch_.Pack(begin, end);
    SQLSetStmtAttr(stmt_, SQL_ATTR_PARAM_STATUS_PTR, batch_.statuses().data(), 0);
    statusesSet_ = true;
    BindArrays(stmt_, batch_);
    const SQLRETURN rc = SQLExecute(stmt_);
    const auto& statuses = batch_.statuses();
    const bool rowFailed =
        std::find(statuses.begin(), statuses.end(), SQL_PARAM_ERROR) != statuses.end();
    if (Executed(rc) && !rowFailed) {
      if (rc != SQL_NO_DATA) {
        AddArrayRowCounts(stmt_, outcome_.rowCount);
      }
      return end;
    }
    Fail();
    switch (Keeps()) {
      case FailedArrayKeeps::kNothing:
        break;
      case FailedArrayKeeps::kReportedSuccesses:
        if (std::any_of(statuses.begin(), statuses.end(), [](SQLUSMALLINT status) {
              return status == SQL_PARAM_SUCCESS || status == SQL_PARAM_SUCCESS_WITH_INFO;
            })) {
          outcome_.rowCount = -1;
        }
        break;
      case FailedArrayKeeps::kRowsBeforeCounted: {
        // Every row the batch changed so far, the earlier executions' included.
        const long long after = changesBefore_ >= 0 ? AskChanges() : -1;
        outcome_.rowCount = after >= 0 ? after - changesBefore_ : -1;
        break;
      }
      case FailedArrayKeeps::kUnknown:
        outcome_.rowCount = -1;
        break;
    }
    return end;
  }

  // The profile's count of the rows the session changed so far, on a statement handle of its
  // own (the batch's holds the failure's record); -1 when it cannot be read.
  long long AskChanges() const {
    StmtHandle query;
    if (!query.Allocate(dbc_)) {
      return -1;
    }
    SQLBIGINT changes = -1;
    SQLLEN indicator = 0;
    if (!Succeeded(SQLExecDirect(query.get(),
                                 reinterpret_cast<SQLCHAR*>(const_cast<char*>(profile_.changesSql)),
                                 SQL_NTS)) ||
        !Succeeded(SQLFetch(query.get())) ||
        !Succeeded(SQLGetData(query.get(), 1, SQL_C_SBIGINT, &changes, 0, &indicator)) ||
        indicator == SQL_NULL_DATA) {
      return -1;
    }
    return changes;
  }

  // Executes rows one at a time with the parameters bound once to one element per run.
  std::size_t ExecuteRows(std::size_t begin) {
    const std::size_t end = batch_.Plan(begin, kSingleRowWindow, 1);
    BindArrays(stmt_, batch_);
    for (std::size_t row = begin; row < end; ++row) {
      batch_.Pack(row, row + 1);
      if (rebindRows_) {
        BindArrays(stmt_, batch_);
      }
      const SQLRETURN rc = SQLExecute(stmt_);
      if (!Executed(rc)) {
        Fail();  // one statement is undone whole: the count so far is what stays
        return end;
      }
      if (rc == SQL_NO_DATA) {
        continue;
      }
      AddRowCount(stmt_, outcome_.rowCount);
    }
    return end;
  }

  void Fail() {
    outcome_.succeeded = false;
    DiagRecord record;
    if (ReadWholeFirstRecord(SQL_HANDLE_STMT, stmt_, record)) {
      outcome_.state = std::move(record.state);
      outcome_.nativeError = record.nativeError;
      outcome_.message = std::move(record.message);
    }
  }

  FailedArrayKeeps Keeps() const {
    if (profile_.keepsWithAutocommit == profile_.keepsInTransaction) {
      return profile_.keepsInTransaction;
    }
    SQLUINTEGER autocommit = SQL_AUTOCOMMIT_ON;
    if (!Succeeded(SQLGetConnectAttr(dbc_, SQL_ATTR_AUTOCOMMIT, &autocommit, 0, nullptr))) {
      return FailedArrayKeeps::kUnknown;
    }
    return autocommit == SQL_AUTOCOMMIT_OFF ? profile_.keepsInTransaction
                                            : profile_.keepsWithAutocommit;
  }

  SQLHSTMT stmt_;
  SQLHDBC dbc_;
  bool rebindRows_ = false;  // each row is bound again before it executes
  ParamBatch& batch_;
  const BatchProfile& profile_;
  BatchOutcome outcome_;
  std::size_t arraySize_ = 1;
  bool statusesSet_ = false;
  long long changesBefore_ = -1;  // the profile's count of changed rows before the batch
};

}  // namespace

BatchOutcome ExecuteBatch(Statement& statement, SQLHDBC dbc, ParamBatch& batch,
                          const BatchProfile& profile) {
  if (batch.Rows() == 0) {
    return {};
  }
  const SQLHSTMT stmt = statement.BeginExecution();
  if (stmt == SQL_NULL_HANDLE) {
    return {false, -1, {}, 0, {}};
  }
  BatchOutcome outcome;
  {
    const CancelPoint::Running running = statement.MarkRunning();
    outcome = Run(stmt, dbc, batch, profile).Execute();
  }
  statement.RestoreParams();
  return outcome;
}

}  // namespace Vorna::Base::Database::Odbc
