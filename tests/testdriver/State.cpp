/*
 * Keeps the scripted driver's handles, rules, result set and call log in one mutex-guarded object,
 * which the `vtd_` functions set up and read while `Call` works on it for the ODBC entry points. A
 * call passes through `Begin`, which logs it and picks its rule, then the work, then `Finish`,
 * which applies the rule, and last `End`, which completes the log line. The helpers before `Call`
 * take no lock themselves, so those that touch the state need the caller to hold it.
 */
#include "State.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace vtd {

namespace {

const char* KindName(SQLSMALLINT type) {
  switch (type) {
    case SQL_HANDLE_ENV:
      return "env";
    case SQL_HANDLE_DBC:
      return "dbc";
    case SQL_HANDLE_STMT:
      return "stmt";
    default:
      return "handle";
  }
}

}  // namespace

State& State::Get() {
  static State state;
  return state;
}

// The pointer serves only as a map key and is never dereferenced, so a freed or made-up handle
// yields null. So does a live handle of another type.
Handle* State::Find(SQLSMALLINT type, SQLHANDLE handle) {
  const auto found = handles.find(static_cast<const Handle*>(handle));
  if (found == handles.end() || found->second->type != type) {
    return nullptr;
  }
  return found->second.get();
}

Handle& State::Add(SQLSMALLINT type, Handle* parent) {
  auto handle = std::make_unique<Handle>();
  handle->type = type;
  // Each type has its own counter and ids start at 1, so the first statement is `stmt=1` however
  // many connections exist.
  handle->id = ++nextId[type - 1];
  handle->parent = parent;
  // Taken before the move empties `handle`; the object stays at this address, which is also its
  // key.
  Handle& added = *handle;
  handles.emplace(&added, std::move(handle));
  return added;
}

std::string Quote(const char* text, std::size_t length) {
  std::string quoted = "\"";
  for (std::size_t i = 0; i < length; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Quotes and backslashes are escaped so that a token's end stays unambiguous. Bytes outside
    // printable ASCII become hex: a tab turns into `\x09`.
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      // Backslash, `x`, two digits and the terminator fill the five bytes exactly.
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      quoted += escaped;
    } else {
      quoted += static_cast<char>(c);
    }
  }
  return quoted + "\"";
}

std::string Text(const SQLCHAR* text, SQLINTEGER length) {
  if (text == nullptr) {
    return "null";
  }
  const auto* chars = reinterpret_cast<const char*>(text);
  if (length == SQL_NTS) {
    return Quote(chars, std::strlen(chars));
  }
  // `SQL_NTS` is negative too, so it has to be handled before this test.
  return length < 0 ? "invalid" : Quote(chars, static_cast<std::size_t>(length));
}

std::string Hex(const void* bytes, std::size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  const auto* data = static_cast<const unsigned char*>(bytes);
  for (std::size_t i = 0; i < length; ++i) {
    hex += kDigits[data[i] >> 4];
    hex += kDigits[data[i] & 0xf];
  }
  return hex.empty() ? "-" : hex;
}

std::string Pointer(const void* pointer) {
  if (pointer == nullptr) {
    return "null";
  }
  char text[32];
  std::snprintf(text, sizeof text, "%p", pointer);
  return text;
}

void Post(Handle& handle, const char* sqlState, std::string message) {
  handle.diags.push_back({sqlState, std::move(message)});
}

bool Call::Begin(std::unique_lock<std::mutex>& lock, Handle*& handle) {
  State& state = State::Get();
  std::string line = function_;
  if (type_ != 0) {
    handle = state.Find(type_, handle_);
    line += ' ';
    line += KindName(type_);
    line += '=';
    line += handle ? Num(handle->id) : (handle_ ? "unknown" : "null");
  }
  for (const auto& [key, token] : args_) {
    line += ' ';
    line += key;
    line += '=';
    line += token;
  }
  state.log.push_back(std::move(line));
  line_ = state.log.size() - 1;
  generation_ = state.generation;
  ++state.pending[function_];
  // Incremented before the match, so `nth` 1 means the first call since the last reset; `nth` 0
  // matches every call.
  const int count = ++state.callCounts[function_];
  for (const Rule& rule : state.rules) {
    if (rule.function == function_ && (rule.nth == 0 || rule.nth == count)) {
      // The loop does not stop at a match, so the rule scripted last wins.
      rule_ = rule;
    }
  }
  // Tested only now, so a call on a bad handle is still logged, counted and pending; `Run` calls
  // `End` for it as well.
  if (type_ != 0 && handle == nullptr) {
    return false;
  }
  if (handle && !keepDiags_) {
    handle->diags.clear();
  }
  if (rule_ && rule_->delayMs > 0) {
    // Sleeps without the lock until the delay is over or SQLCancel on the handle wakes it.
    const Handle* sleeper = handle;
    ++state.asleep[sleeper];
    // The wait releases the mutex, so other calls may log, reset the state or free this handle
    // meanwhile. `sleeper` is afterwards used only as a key.
    state.wake.wait_for(lock, std::chrono::milliseconds(rule_->delayMs),
                        [&] { return state.cancelled.count(sleeper) > 0; });
    if (--state.asleep[sleeper] == 0) {
      state.asleep.erase(sleeper);
    }
    // Erasing consumes the mark, so it cannot cut short a later delay on this handle.
    cancelled_ = state.cancelled.erase(sleeper) > 0;
    if (type_ != 0) {  // freed meanwhile by a careless caller
      handle = state.Find(type_, handle_);
      return handle != nullptr;
    }
  }
  return true;
}

SQLRETURN Call::Finish(Handle* handle, SQLRETURN rc) {
  if (!rule_) {
    return rc;
  }
  // For a forced failure `Run` has skipped the work and `rc` is already the rule's code.
  const bool forced = rule_->rc != VTD_USUAL_ANSWER && !Succeeded(rule_->rc);
  if (!forced && !Succeeded(rc)) {
    return rc;  // the work failed on its own; a success rule does not hide that
  }
  // The work may have freed the handle, so its address is looked up before it is dereferenced.
  if (rule_->diag && handle && State::Get().handles.count(handle) > 0) {
    handle->diags.push_back(*rule_->diag);
  }
  if (indicator_ && rule_->indicator != 0) {
    *indicator_ = rule_->indicator;
  }
  // With a rule of `SQL_SUCCESS_WITH_INFO`, work that returned `SQL_SUCCESS` is reported as the
  // former; `VTD_USUAL_ANSWER` keeps the work's code even if a diagnostic was added.
  return rule_->rc == VTD_USUAL_ANSWER ? rc : rule_->rc;
}

// Looks the line up by index each time because a growing log may move its strings. Use the pointer
// before anything else is logged.
std::string* Call::Line() {
  State& state = State::Get();
  return state.generation == generation_ ? &state.log[line_] : nullptr;
}

void Call::End(SQLRETURN rc) {
  if (std::string* line = Line()) {
    *line += " rc=" + Num(rc);
  }
  // Runs even after a reset, which leaves `pending` alone so that calls still under way balance
  // out.
  --State::Get().pending[function_];
}

void Call::Out(const char* key, const std::string& token) {
  if (std::string* line = Line()) {
    *line += ' ';
    *line += key;
    *line += '=';
    *line += token;
  }
}

void Call::Note(std::string line) {
  if (Line()) {
    State::Get().log.push_back(std::move(line));
  }
}

}  // namespace vtd

using vtd::State;

extern "C" {

// Open handles and the bookkeeping of pending and sleeping calls survive.
void vtd_reset(void) {
  State& state = State::Get();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.rules.clear();
  state.callCounts.clear();
  state.result = vtd::Result{};
  state.log.clear();
  state.scriptedRowCount = -1;
  state.driverName = "libVornaTestDriver.so";
  ++state.generation;
  for (int& id : state.nextId) {
    id = 0;
  }
}

// Copies the strings, so the caller's need not outlive the call. Without a `sqlState` the rule
// posts no diagnostic and its message is ignored.
void vtd_script(const VtdRule* rule) {
  vtd::Rule copy;
  copy.function = rule->function ? rule->function : "";
  copy.nth = rule->nth;
  copy.rc = rule->rc;
  if (rule->sqlState) {
    copy.diag = vtd::Diag{rule->sqlState, rule->message ? rule->message : "", rule->nativeError};
  }
  copy.delayMs = rule->delayMs;
  copy.indicator = rule->indicator;
  State& state = State::Get();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.rules.push_back(std::move(copy));
}

// Discards the previous result with its rows and column settings, so call it before the other
// `vtd_result_` functions.
void vtd_result_columns(int columns) {
  State& state = State::Get();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.result = vtd::Result{};
  state.result.columns = columns;
}

void vtd_result_row(void) {
  State& state = State::Get();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.result.rows.emplace_back();
}

// Appends to the last row, starting one if there is none. Null `bytes` make an SQL null, while
// length 0 makes an empty string.
void vtd_result_value(const char* bytes, SQLLEN length) {
  vtd::Value value;
  value.null = bytes == nullptr;
  if (bytes) {
    value.bytes.assign(bytes,
                       length == SQL_NTS ? std::strlen(bytes) : static_cast<std::size_t>(length));
  }
  State& state = State::Get();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.result.rows.empty()) {
    state.result.rows.emplace_back();
  }
  state.result.rows.back().push_back(std::move(value));
}

void vtd_result_no_total(int column) {
  State& state = State::Get();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.result.noTotal.insert(column);
}

void vtd_result_pieces(int column, int mode) {
  State& state = State::Get();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.result.pieces[column] = mode;
}

void vtd_result_name(int column, const char* name) {
  State& state = State::Get();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.result.names[column] = name ? name : "";
}

void vtd_result_type(int column, SQLSMALLINT sqlType) {
  State& state = State::Get();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.result.types[column] = sqlType;
}

// Passing -1 withdraws the scripted count.
void vtd_row_count(SQLLEN rows) {
  State& state = State::Get();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.scriptedRowCount = rows;
}

int vtd_log_count(void) {
  State& state = State::Get();
  std::lock_guard<std::mutex> lock(state.mutex);
  return static_cast<int>(state.log.size());
}

// Returns the full length even when the copy is cut: for `SQLFetch` and size 4 it writes `SQL` and
// returns 8. A null `out` just asks for the length.
int vtd_log_line(int index, char* out, int size) {
  State& state = State::Get();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (index < 0 || static_cast<std::size_t>(index) >= state.log.size()) {
    return -1;
  }
  const std::string& line = state.log[static_cast<std::size_t>(index)];
  if (out && size > 0) {
    const std::size_t copied = std::min(line.size(), static_cast<std::size_t>(size - 1));
    std::memcpy(out, line.data(), copied);
    out[copied] = '\0';
  }
  return static_cast<int>(line.size());
}

// Counts calls begun but not ended, which another thread can observe while they sleep in a
// scripted delay.
int vtd_pending(const char* function) {
  State& state = State::Get();
  std::lock_guard<std::mutex> lock(state.mutex);
  const auto found = state.pending.find(function);
  return found == state.pending.end() ? 0 : found->second;
}

int vtd_open_handles(SQLSMALLINT type) {
  State& state = State::Get();
  std::lock_guard<std::mutex> lock(state.mutex);
  int open = 0;
  for (const auto& entry : state.handles) {
    open += entry.second->type == type ? 1 : 0;
  }
  return open;
}

}  // extern "C"

void vtd_driver_name(const char* name) {
  State& state = State::Get();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.driverName = name;
}
