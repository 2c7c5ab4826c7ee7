// The scripted driver's state: its handles, the script, the result set and the call log, all
// guarded by one mutex, and Call, the frame that every ODBC entry point runs in.
#ifndef VORNA_TESTS_TESTDRIVER_STATE_H
#define VORNA_TESTS_TESTDRIVER_STATE_H

#include <sql.h>
#include <sqlext.h>

#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "VornaTestDriver.h"

namespace vtd {

inline bool Succeeded(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

struct Diag {
  std::string sqlState;
  std::string message;
  int nativeError = 0;
};

struct Binding {
  SQLSMALLINT cType;
  SQLSMALLINT sqlType;
  SQLULEN columnSize;
  SQLSMALLINT digits;
  SQLPOINTER value;
  SQLLEN bufferLength;
  SQLLEN* indicator;
};

// A column bound by SQLBindCol: where SQLFetch writes each row's value and indicator.
struct ColumnBinding {
  SQLSMALLINT cType;
  SQLPOINTER target;
  SQLLEN bufferLength;
  SQLLEN* indicator;
};

// How far SQLGetData has read one column of the current row.
struct ColumnRead {
  std::size_t offset = 0;  // bytes (narrow) or UTF-16 units (wide) delivered so far
  bool done = false;       // read whole: further reads answer SQL_NO_DATA
};

// One driver handle of any kind; the fields of the other kinds stay unused.
struct Handle {
  SQLSMALLINT type = 0;
  int id = 0;
  Handle* parent = nullptr;
  std::vector<Diag> diags;
  // Connection.
  bool connected = false;
  bool autocommit = true;
  bool transactionOpen = false;  // a statement ran with autocommit off and no SQLEndTran since
  // Statement.
  std::string text;
  bool prepared = false;
  std::map<SQLUSMALLINT, Binding> bindings;
  bool cursorOpen = false;
  std::size_t nextRow = 0;      // the row the next SQLFetch moves to
  std::size_t row = 0;          // the row SQLGetData reads, from 1 (SQLSetPos moves it in a rowset)
  std::size_t rowsetStart = 0;  // the first row of the last rowset, from 1
  SQLULEN rowsetFetched = 0;    // and how many it holds
  bool onRow = false;
  std::vector<ColumnRead> reads;  // per column of the current row
  // Parameter arrays (column-wise): the rows per execution and where their outcome goes.
  SQLULEN paramsetSize = 1;
  SQLUSMALLINT* paramStatus = nullptr;
  SQLULEN* paramsProcessed = nullptr;
  SQLLEN rowCount = -1;  // of the last execution: one row changed per parameter row
  // Row arrays (column-wise): the rows per SQLFetch, where their count and status go, and the
  // bound columns.
  SQLULEN rowArraySize = 1;
  SQLULEN* rowsFetched = nullptr;
  SQLUSMALLINT* rowStatus = nullptr;
  std::map<SQLUSMALLINT, ColumnBinding> columns;
};

struct Value {
  bool null = false;
  std::string bytes;
};

struct Result {
  int columns = 0;
  std::vector<std::vector<Value>> rows;
  std::set<int> noTotal;
  std::map<int, int> pieces;  // by column: a VTD_PIECES_ mode
  std::map<int, std::string> names;
  std::map<int, SQLSMALLINT> types;  // by column: what SQLDescribeCol reports, else SQL_VARCHAR
};

struct Rule {
  std::string function;
  int nth = 0;
  SQLRETURN rc = VTD_USUAL_ANSWER;
  std::optional<Diag> diag;
  int delayMs = 0;
  SQLLEN indicator = 0;
};

// Everything the driver knows. One instance per loaded driver.
struct State {
  std::mutex mutex;  // guards every member below
  std::map<const Handle*, std::unique_ptr<Handle>> handles;
  int nextId[4] = {};  // by handle type - 1
  std::vector<Rule> rules;
  std::map<std::string, int> callCounts;
  std::map<std::string, int> pending;
  Result result;
  SQLLEN scriptedRowCount = -1;  // what SQLRowCount answers instead of the handle's; -1: none
  std::string driverName = "libVornaTestDriver.so";  // what SQL_DRIVER_NAME answers
  std::vector<std::string> log;
  unsigned long generation = 0;  // counts resets: a call begun before one leaves the new log alone
  // Delayed calls sleep on `wake`; SQLCancel on a handle with one asleep marks it cancelled.
  std::condition_variable wake;
  std::map<const Handle*, int> asleep;  // delayed calls sleeping now, per handle
  std::set<const Handle*> cancelled;

  static State& Get();
  Handle* Find(SQLSMALLINT type, SQLHANDLE handle);
  Handle& Add(SQLSMALLINT type, Handle* parent);
  void Remove(Handle& handle) { handles.erase(&handle); }
};

// Log tokens: a quoted, escaped string or null; a number; a pointer.
std::string Quote(const char* text, std::size_t length);
std::string Text(const SQLCHAR* text, SQLINTEGER length);
std::string Hex(const void* bytes, std::size_t length);
std::string Pointer(const void* pointer);
template <typename T>
std::string Num(T value) {
  return std::to_string(value);
}

void Post(Handle& handle, const char* sqlState, std::string message);

// The frame of one ODBC call. Construct it with the function name and the handle it works on,
// add the arguments, then Run the call's work: Run validates the handle, clears its diagnostics,
// logs the call, applies the script (delay, forced answer) and runs `work` under the lock.
class Call {
 public:
  // `type` 0: the call takes no handle to validate (allocating an environment).
  Call(const char* function, SQLSMALLINT type, SQLHANDLE handle)
      : function_(function), type_(type), handle_(handle) {}

  Call& Arg(const char* key, std::string token) {
    args_.emplace_back(key, std::move(token));
    return *this;
  }
  // Diagnostic calls read the records that the previous call left.
  Call& KeepDiagnostics() {
    keepDiags_ = true;
    return *this;
  }
  // For SQLGetData: where a scripted failure writes its indicator.
  Call& Indicator(SQLLEN* indicator) {
    indicator_ = indicator;
    return *this;
  }

  // `work(Handle*)` runs under the lock; the handle is null for type 0.
  template <typename Work>
  SQLRETURN Run(Work work);

  // Adds an output to the call's log line; only from inside `work`.
  void Out(const char* key, const std::string& token);
  // Adds a line after the call's line; only from inside `work`.
  void Note(std::string line);

 private:
  // Validates, counts, logs and delays; false when the handle is invalid.
  bool Begin(std::unique_lock<std::mutex>& lock, Handle*& handle);
  // Applies the rule's answer and diagnostic to the result of the work.
  SQLRETURN Finish(Handle* handle, SQLRETURN rc);
  void End(SQLRETURN rc);
  // The call's log line, or null when the log was reset since the call began.
  std::string* Line();

  const char* function_;
  SQLSMALLINT type_;
  SQLHANDLE handle_;
  std::vector<std::pair<const char*, std::string>> args_;
  bool keepDiags_ = false;
  SQLLEN* indicator_ = nullptr;
  std::optional<Rule> rule_;  // a copy: the script may change while the call sleeps
  bool cancelled_ = false;    // SQLCancel ended the call's delay: it fails with HY008
  std::size_t line_ = 0;
  unsigned long generation_ = 0;
  std::vector<std::string> notes_;
};

template <typename Work>
SQLRETURN Call::Run(Work work) {
  State& state = State::Get();
  std::unique_lock<std::mutex> lock(state.mutex);
  Handle* handle = nullptr;
  SQLRETURN rc = SQL_INVALID_HANDLE;
  if (Begin(lock, handle)) {
    if (cancelled_) {
      Post(*handle, "HY008", "Operation canceled");
      rc = SQL_ERROR;
    } else {
      const bool forced = rule_ && rule_->rc != VTD_USUAL_ANSWER && !Succeeded(rule_->rc);
      rc = Finish(handle, forced ? rule_->rc : work(handle));
    }
  }
  End(rc);
  return rc;
}

}  // namespace vtd

#endif  // VORNA_TESTS_TESTDRIVER_STATE_H
