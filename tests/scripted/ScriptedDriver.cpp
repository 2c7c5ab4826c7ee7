/*
 * Opens an ODBC test driver library in this process, tells it through its exported C functions how
 * to answer coming calls, and turns the log it keeps into DriverCall values for the tests. The
 * scripting methods fill a VtdRule and pass it to script_, while Result builds a result set
 * through functions of its own. For reading, Log copies the lines out and Parse splits them;
 * Calls, Names, Dump and TransactionCalls work on a new copy each time. The rules and the log live
 * in the library, so everyone who uses the same instance shares them.
 */
#include "ScriptedDriver.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace Vorna::Test {

namespace {

// Aborts the test program when the symbol is missing, so callers use the result unchecked. The
// cast cannot verify the signature: Function has to match what the library exports.
template <typename Function>
Function Resolve(void* library, const char* name) {
  void* symbol = dlsym(library, name);
  if (symbol == nullptr) {
    std::fprintf(stderr, "scripted driver: %s not found: %s\n", name, dlerror());
    std::abort();
  }
  return reinterpret_cast<Function>(symbol);
}

// Reads one value token at `pos`: null, a quoted string with C escapes, or a bare word.
std::optional<std::string> ParseValue(const std::string& line, std::size_t& pos) {
  // Only a bare null that ends at a space or at the end of the line is a null value; a quoted
  // "null" or a longer word such as nullable stays text.
  if (line.compare(pos, 4, "null") == 0 && (pos + 4 == line.size() || line[pos + 4] == ' ')) {
    pos += 4;
    return std::nullopt;
  }
  std::string value;
  if (line[pos] != '"') {
    const std::size_t end = line.find(' ', pos);
    value = line.substr(pos, end - pos);
    pos = end == std::string::npos ? line.size() : end;
    return value;
  }
  for (++pos; pos < line.size() && line[pos] != '"'; ++pos) {
    // The increment steps onto the escaped character. After an x exactly two hex digits are read,
    // so "a\x0ab" gives a, the byte 0x0a and b; pos then stands on the last digit and the loop
    // moves it on.
    if (line[pos] == '\\' && line[++pos] == 'x') {
      value += static_cast<char>(std::stoi(line.substr(pos + 1, 2), nullptr, 16));
      pos += 2;
      continue;
    }
    value += line[pos];  // a plain character, or the one a backslash escapes
  }
  ++pos;  // the closing quote
  return value;
}

// Splits a line such as `F a=1 b=null` into the name F and the arguments a, "1", and b, nullopt.
// ParseValue leaves pos at the next space or at the end of the line, which is what the loop tests.
// A key that comes twice keeps its last value.
DriverCall Parse(const std::string& line) {
  DriverCall call;
  call.line = line;
  std::size_t pos = line.find(' ');
  call.name = line.substr(0, pos);
  while (pos != std::string::npos && pos < line.size()) {
    ++pos;  // the space
    const std::size_t equals = line.find('=', pos);
    if (equals == std::string::npos) {
      break;
    }
    const std::string key = line.substr(pos, equals - pos);
    pos = equals + 1;
    call.args[key] = ParseValue(line, pos);
  }
  return call;
}

}  // namespace

// A missing key fails the test, while a logged null comes back as nullopt without a failure.
std::optional<std::string> DriverCall::Str(const std::string& key) const {
  const auto found = args.find(key);
  if (found == args.end()) {
    ADD_FAILURE() << "no argument " << key << " in: " << line;
    return std::nullopt;
  }
  return found->second;
}

long long DriverCall::Int(const std::string& key) const {
  const std::optional<std::string> text = Str(key);
  // Zero lets the test run on after the failure is recorded; a missing key is reported twice, here
  // and in Str.
  if (!text) {
    ADD_FAILURE() << "argument " << key << " is null in: " << line;
    return 0;
  }
  return std::stoll(*text);
}

// Opened on first use and then shared, so the log carries over between tests until it is reset.
ScriptedDriver& ScriptedDriver::Get() {
  static ScriptedDriver driver(VORNA_TEST_DRIVER_PATH);
  return driver;
}

ScriptedDriver& ScriptedDriver::GetWithoutCancel() {
  static ScriptedDriver driver(VORNA_TEST_DRIVER_NO_CANCEL_PATH);
  return driver;
}

// Returns -1, which no count can be, when the library does not open; the test fails but the
// program goes on.
int LookalikeCancelCalls() {
  // Loaded with the driver without its own SQLCancel, which depends on it.
  static void* const library = dlopen(VORNA_LOOKALIKE_CANCEL_PATH, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    ADD_FAILURE() << "cannot open " << VORNA_LOOKALIKE_CANCEL_PATH << ": " << dlerror();
    return -1;
  }
  return Resolve<int (*)()>(library, "vtl_cancel_calls")();
}

// The library is never closed, so the pointers resolved below stay valid for the life of the
// process. RTLD_LOCAL keeps its ODBC names from being picked up by libraries loaded later.
ScriptedDriver::ScriptedDriver(const char* path) {
  // The driver manager opens the same path, which yields this very instance.
  void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "scripted driver: cannot open %s: %s\n", path, dlerror());
    std::abort();
  }
  reset_ = Resolve<decltype(reset_)>(library, "vtd_reset");
  script_ = Resolve<decltype(script_)>(library, "vtd_script");
  resultColumns_ = Resolve<decltype(resultColumns_)>(library, "vtd_result_columns");
  resultRow_ = Resolve<decltype(resultRow_)>(library, "vtd_result_row");
  resultValue_ = Resolve<decltype(resultValue_)>(library, "vtd_result_value");
  noTotal_ = Resolve<decltype(noTotal_)>(library, "vtd_result_no_total");
  pieces_ = Resolve<decltype(pieces_)>(library, "vtd_result_pieces");
  resultName_ = Resolve<decltype(resultName_)>(library, "vtd_result_name");
  resultType_ = Resolve<decltype(resultType_)>(library, "vtd_result_type");
  rowCount_ = Resolve<decltype(rowCount_)>(library, "vtd_row_count");
  driverName_ = Resolve<decltype(driverName_)>(library, "vtd_driver_name");
  logCount_ = Resolve<decltype(logCount_)>(library, "vtd_log_count");
  logLine_ = Resolve<decltype(logLine_)>(library, "vtd_log_line");
  pending_ = Resolve<decltype(pending_)>(library, "vtd_pending");
  openHandles_ = Resolve<decltype(openHandles_)>(library, "vtd_open_handles");
}

void ScriptedDriver::Answer(const char* function, int nth, SQLRETURN rc, const char* sqlState,
                            const std::string& message) const {
  // Value-initialised, so the fields not set here, such as the delay, are zero. The message
  // pointer is good only as long as the caller's string.
  VtdRule rule{};
  rule.function = function;
  rule.nth = nth;
  rule.rc = rc;
  rule.sqlState = sqlState;
  rule.message = message.c_str();
  script_(&rule);
}

void ScriptedDriver::FailWithNative(const char* function, int nth, const char* sqlState,
                                    int nativeError, const std::string& message) const {
  VtdRule rule{};
  rule.function = function;
  rule.nth = nth;
  rule.rc = SQL_ERROR;
  rule.sqlState = sqlState;
  rule.message = message.c_str();
  rule.nativeError = nativeError;
  script_(&rule);
}

void ScriptedDriver::Delay(const char* function, int nth, int milliseconds) const {
  VtdRule rule{};
  rule.function = function;
  rule.nth = nth;
  // Leaves the outcome alone: the call is held up and then answers as it would have.
  rule.rc = VTD_USUAL_ANSWER;
  rule.delayMs = milliseconds;
  script_(&rule);
}

void ScriptedDriver::FailAfter(const char* function, int nth, int milliseconds,
                               const char* sqlState, const std::string& message) const {
  VtdRule rule{};
  rule.function = function;
  rule.nth = nth;
  rule.rc = SQL_ERROR;
  rule.sqlState = sqlState;
  rule.message = message.c_str();
  // The error comes only after the delay, which gives a test time to act while the call is still
  // pending.
  rule.delayMs = milliseconds;
  script_(&rule);
}

void ScriptedDriver::FailGetDataWithLength(int nth, SQLLEN length) const {
  VtdRule rule{};
  rule.function = "SQLGetData";
  rule.nth = nth;
  rule.rc = SQL_ERROR;
  rule.sqlState = "HY000";
  rule.message = "scripted failure with a length";
  // Sets a length although the call fails, to show whether the caller reads it in spite of the
  // error.
  rule.indicator = length;
  script_(&rule);
}

void ScriptedDriver::ClaimGetDataLength(int nth, SQLLEN length) const {
  VtdRule rule{};
  rule.function = "SQLGetData";
  rule.nth = nth;
  rule.rc = VTD_USUAL_ANSWER;
  rule.indicator = length;
  script_(&rule);
}

void ScriptedDriver::Result(int columns, const std::vector<std::vector<Cell>>& rows) const {
  resultColumns_(columns);
  for (const auto& row : rows) {
    resultRow_();
    for (const Cell& cell : row) {
      // An empty cell goes over as a null pointer, an empty string as a valid pointer with length
      // 0, so the two stay distinct.
      resultValue_(cell ? cell->data() : nullptr, cell ? static_cast<SQLLEN>(cell->size()) : 0);
    }
  }
}

std::vector<DriverCall> ScriptedDriver::Log() const {
  std::vector<DriverCall> calls;
  const int count = logCount_();
  for (int i = 0; i < count; ++i) {
    // The first call only asks for the length, without the terminator. For a line of 12 characters
    // the second call offers 13 bytes, and the terminator lands on the string's own.
    std::string line(static_cast<std::size_t>(logLine_(i, nullptr, 0)), '\0');
    logLine_(i, line.data(), static_cast<int>(line.size() + 1));
    calls.push_back(Parse(line));
  }
  return calls;
}

std::vector<DriverCall> ScriptedDriver::Calls(const std::string& name) const {
  std::vector<DriverCall> calls;
  for (DriverCall& call : Log()) {
    if (call.name == name) {
      // Moving is fine because Log returned a copy that is dropped after the loop.
      calls.push_back(std::move(call));
    }
  }
  return calls;
}

std::vector<std::string> ScriptedDriver::Names(const std::vector<std::string>& only) const {
  std::vector<std::string> names;
  for (const DriverCall& call : Log()) {
    // An empty filter lets all names through; order and repeats are kept.
    if (only.empty() || std::find(only.begin(), only.end(), call.name) != only.end()) {
      names.push_back(call.name);
    }
  }
  return names;
}

std::string ScriptedDriver::Dump() const {
  std::string text = "driver log:\n";
  for (const DriverCall& call : Log()) {
    text += "  " + call.line + "\n";
  }
  return text;
}

std::string HexOf(const void* bytes, std::size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  // Unsigned, so that bytes from 0x80 up do not give a negative index; 0x0a 0xff becomes "0aff".
  const auto* data = static_cast<const unsigned char*>(bytes);
  for (std::size_t i = 0; i < length; ++i) {
    hex += kDigits[data[i] >> 4];
    hex += kDigits[data[i] & 0xf];
  }
  return hex.empty() ? "-" : hex;
}

std::string HexOf(const std::string& bytes) { return HexOf(bytes.data(), bytes.size()); }

std::string HexOf(const std::u16string& units) {
  // Works on the bytes as they lie in memory, so on a little-endian machine u"A" gives "4100".
  return HexOf(units.data(), units.size() * sizeof(char16_t));
}

// Reduces the log to the calls that shape a transaction, in order and whether or not they
// succeeded. Other connection attributes are skipped, and disconnects are kept so that a test can
// see where a connection was given up.
std::vector<std::string> TransactionCalls(const ScriptedDriver& driver) {
  std::vector<std::string> calls;
  for (const DriverCall& call : driver.Log()) {
    if (call.name == "SQLSetConnectAttr" && call.Int("attribute") == SQL_ATTR_AUTOCOMMIT) {
      calls.push_back("autocommit " + *call.Str("value"));
    } else if (call.name == "SQLEndTran") {
      calls.push_back(call.Int("completion") == SQL_COMMIT ? "commit" : "rollback");
    } else if (call.name == "SQLDisconnect") {
      calls.push_back("disconnect");
    }
  }
  return calls;
}

}  // namespace Vorna::Test
