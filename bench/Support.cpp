/*
 * Connects the benchmarks to their data sources, through the library or through plain ODBC, and
 * gives both sides the same sample rows and text conversions. Server credentials come from a
 * settings file named by the environment, and a server without a user there is left out. The raw
 * ODBC wrappers turn a failed return code into a BenchError through Check, while RawReadText
 * reports failure as false, so that a row loop can gather the results and test them once. A
 * statement borrows its connection's handle and has to be destroyed before that connection.
 */
#include "Support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>

namespace vorna_bench {

namespace {

// Read once, at the first call; later changes to the variable or the file go unnoticed. An unset
// variable or a file that cannot be opened gives an empty map, which callers see as no servers
// configured.
const std::map<std::string, std::string>& ServerSettings() {
  static const std::map<std::string, std::string> settings = [] {
    std::map<std::string, std::string> read;
    const char* path = std::getenv("VORNA_SERVERS_ENV");
    if (path == nullptr) {
      return read;
    }
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
      // Splits at the first '=', so a value may itself contain one: "K=a=b" gives "a=b". Nothing
      // is trimmed or unquoted, and a repeated key keeps its last value.
      const auto equals = line.find('=');
      if (equals != std::string::npos && !line.empty() && line[0] != '#') {
        read[line.substr(0, equals)] = line.substr(equals + 1);
      }
    }
    return read;
  }();
  return settings;
}

std::string ServerSetting(const std::string& key) {
  const auto found = ServerSettings().find(key);
  return found == ServerSettings().end() ? std::string() : found->second;
}

// ODBC takes non-const pointers even for text it only reads, hence the const_cast. The pointer
// holds only while the string lives unchanged.
SQLCHAR* Chars(const std::string& text) {
  return reinterpret_cast<SQLCHAR*>(const_cast<char*>(text.c_str()));
}

SQLCHAR* CharsOrNull(const std::string& text) { return text.empty() ? nullptr : Chars(text); }

// Reads the first diagnostic record only. It must run before the handle is freed and before
// another ODBC call on it, which would replace the record.
std::string Diagnostic(SQLSMALLINT handleType, SQLHANDLE handle) {
  SQLCHAR state[8] = {};
  SQLCHAR text[512] = {};
  SQLINTEGER native = 0;
  SQLSMALLINT length = 0;
  if (handle == SQL_NULL_HANDLE ||
      !Ok(SQLGetDiagRec(handleType, handle, 1, state, &native, text, sizeof text, &length))) {
    return "no diagnostic";
  }
  return std::string(reinterpret_cast<const char*>(state)) + " " +
         reinterpret_cast<const char*>(text);
}

// Size of the first read's stack buffer in units, terminator included: a text of up to 255 units
// needs one SQLGetData call.
constexpr std::size_t kFirstUnits = 256;

}  // namespace

std::vector<Backend> DataBackends() {
  std::vector<Backend> backends{SqliteBackend()};
  const std::string pgUser = ServerSetting("VORNA_PG_USER");
  if (!pgUser.empty()) {
    backends.push_back({"pgw", "VornaPgW", pgUser, ServerSetting("VORNA_PG_PASSWORD")});
  }
  return backends;
}

// Without a configured user the result is an empty Backend, which the caller has to test for
// before connecting.
Backend MariaDbBackend() {
  const std::string user = ServerSetting("VORNA_MARIA_USER");
  if (user.empty()) {
    return {};
  }
  return {"maria", "VornaMaria", user, ServerSetting("VORNA_MARIA_PASSWORD")};
}

const Backend& SqliteBackend() {
  static const Backend sqlite{"sqlite", "VornaSQLite", "", ""};
  return sqlite;
}

// Finds out by really connecting; the probe is closed again on return.
bool HaveTestDriver() {
  try {
    RawConnection probe(kTestDsn, "", "");
    return true;
  } catch (const BenchError&) {
    return false;
  }
}

// Zero when the variable is unset or is not a number; the value is fixed at the first call.
int CountIterations() {
  static const int iterations = [] {
    const char* text = std::getenv("VORNA_BENCH_COUNT_ITERATIONS");
    return text == nullptr ? 0 : std::atoi(text);
  }();
  return iterations;
}

bool SkipSetup() {
  const char* text = std::getenv("VORNA_BENCH_NO_SETUP");
  return text != nullptr && std::string(text) == "1";
}

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

ConnectorPtr ConnectLibrary(const std::string& dsn, const std::string& user,
                            const std::string& password) {
  ConnectorPtr connector(db::Connector::CreateHandle());
  if (!db::Connector::Connect(connector.get(), dsn, user, password)) {
    throw BenchError("the library cannot connect to " + dsn);
  }
  return connector;
}

void Check(SQLRETURN rc, SQLSMALLINT handleType, SQLHANDLE handle, const char* what) {
  if (!Ok(rc)) {
    throw BenchError(std::string(what) + ": " + Diagnostic(handleType, handle));
  }
}

RawConnection::RawConnection(const std::string& dsn, const std::string& user,
                             const std::string& password) {
  SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_);
  // The ODBC version has to be set on the environment before a connection handle can be allocated
  // from it.
  SQLSetEnvAttr(env_, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  SQLAllocHandle(SQL_HANDLE_DBC, env_, &dbc_);
  const SQLRETURN rc = SQLConnect(dbc_, Chars(dsn), SQL_NTS, CharsOrNull(user), SQL_NTS,
                                  CharsOrNull(password), SQL_NTS);
  if (!Ok(rc)) {
    // The destructor does not run when a constructor throws, so both handles are freed here. The
    // reason is fetched first, since it is read from the connection handle.
    const std::string reason = Diagnostic(SQL_HANDLE_DBC, dbc_);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
    SQLFreeHandle(SQL_HANDLE_ENV, env_);
    throw BenchError("raw ODBC cannot connect to " + dsn + ": " + reason);
  }
  connected_ = true;
}

// ODBC requires this order: disconnect, free the connection, then free the environment it came
// from.
RawConnection::~RawConnection() {
  if (connected_) {
    SQLDisconnect(dbc_);
  }
  SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
  SQLFreeHandle(SQL_HANDLE_ENV, env_);
}

RawStatement::RawStatement(const RawConnection& connection) {
  // A failed allocation leaves no statement to ask, so the diagnostic is taken from the
  // connection.
  Check(SQLAllocHandle(SQL_HANDLE_STMT, connection.dbc(), &stmt_), SQL_HANDLE_DBC, connection.dbc(),
        "SQLAllocHandle(STMT)");
}

RawStatement::~RawStatement() { SQLFreeHandle(SQL_HANDLE_STMT, stmt_); }

void RawStatement::Prepare(const std::string& sql) {
  Check(SQLPrepare(stmt_, Chars(sql), SQL_NTS), SQL_HANDLE_STMT, stmt_, "SQLPrepare");
}

void RawStatement::ExecDirect(const std::string& sql) {
  Check(SQLExecDirect(stmt_, Chars(sql), SQL_NTS), SQL_HANDLE_STMT, stmt_, "SQLExecDirect");
}

void RawExecDirect(const RawConnection& connection, const std::string& sql) {
  RawStatement statement(connection);
  statement.ExecDirect(sql);
}

namespace {

void RawAutocommit(const RawConnection& connection, bool on) {
  const SQLULEN value = on ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF;
  // The attribute is an integer passed in the pointer argument itself, not the address of one.
  Check(SQLSetConnectAttr(connection.dbc(), SQL_ATTR_AUTOCOMMIT,
                          reinterpret_cast<SQLPOINTER>(value),  // NOLINT(performance-no-int-to-ptr)
                          0),
        SQL_HANDLE_DBC, connection.dbc(), "autocommit");
}

}  // namespace

void RawBeginTransaction(const RawConnection& connection) { RawAutocommit(connection, false); }

// Commits before restoring autocommit, because switching autocommit on would itself commit the
// open transaction and hide which call failed.
void RawCommit(const RawConnection& connection) {
  Check(SQLEndTran(SQL_HANDLE_DBC, connection.dbc(), SQL_COMMIT), SQL_HANDLE_DBC, connection.dbc(),
        "SQLEndTran");
  RawAutocommit(connection, true);
}

// Takes each wchar_t as one code point. Surrogates and values above 0x10FFFF become U+FFFD, so the
// output is well-formed UTF-16.
void WideToUtf16(const std::wstring& text, std::u16string& out) {
  out.clear();
  for (const wchar_t wide : text) {
    auto point = static_cast<char32_t>(wide);
    if (point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
      point = 0xFFFD;
    }
    if (point < 0x10000) {
      out.push_back(static_cast<char16_t>(point));
    } else {
      // For example U+1F600 leaves 0xF600: the upper ten bits, 0x3D, give 0xD83D and the lower
      // ten, 0x200, give 0xDE00.
      point -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (point >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (point & 0x3FF)));
    }
  }
}

void Utf16ToWide(const char16_t* units, std::size_t count, std::wstring& out) {
  out.clear();
  for (std::size_t i = 0; i < count; ++i) {
    const char32_t unit = units[i];
    const bool high = unit >= 0xD800 && unit <= 0xDBFF;
    // The bound is tested before the next unit is read, so a high surrogate at the very end falls
    // through to U+FFFD, as does any other unpaired one.
    if (high && i + 1 < count && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      const char32_t low = units[++i];
      out.push_back(static_cast<wchar_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00)));
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      out.push_back(static_cast<wchar_t>(0xFFFD));
    } else {
      out.push_back(static_cast<wchar_t>(unit));
    }
  }
}

namespace {

// Reads a text whose first `done` units already sit in `text`, with the length the driver
// reported for what it still held (`reported`, in bytes, or SQL_NO_TOTAL).
template <typename Unit>
bool ReadRest(SQLHSTMT stmt, SQLUSMALLINT column, SQLSMALLINT cType, SQLLEN reported,
              std::basic_string<Unit>& text) {
  for (;;) {
    const std::size_t done = text.size();
    // A known length is the total, so the rest is fetched in one go: 600 bytes of char with 255
    // done leaves 345. Without a total the text grows by at least 4096 units and then doubles, 255
    // to 4351 to 8702, which keeps the number of calls low.
    const std::size_t rest = reported == SQL_NO_TOTAL
                                 ? std::max<std::size_t>(done, 4096)
                                 : static_cast<std::size_t>(reported) / sizeof(Unit) - done;
    text.resize(done + rest);
    SQLLEN indicator = 0;
    // The extra unit is for the driver's terminator, which lands on the string's own one past its
    // last unit.
    const SQLRETURN rc = SQLGetData(stmt, column, cType, &text[done],
                                    static_cast<SQLLEN>((rest + 1) * sizeof(Unit)), &indicator);
    // The earlier calls had already delivered everything, so the space just added is dropped.
    if (rc == SQL_NO_DATA) {
      text.resize(done);
      return true;
    }
    if (!Ok(rc)) {
      return false;
    }
    if (rc == SQL_SUCCESS) {
      // The indicator counts the bytes that were left before this call, not the whole text, so it
      // is added to what was done.
      text.resize(done + static_cast<std::size_t>(indicator) / sizeof(Unit));
      return true;
    }
    // Truncated again: adding the bytes done before this call turns the remainder back into a
    // total, which is what the next round subtracts from.
    reported = indicator == SQL_NO_TOTAL ? SQL_NO_TOTAL
                                         : indicator + static_cast<SQLLEN>(done * sizeof(Unit));
  }
}

}  // namespace

// A NULL reads as an empty string and counts as success. On a driver error the result is false and
// the value should not be used.
bool RawReadText(SQLHSTMT stmt, SQLUSMALLINT column, std::string& value) {
  char first[kFirstUnits];
  SQLLEN indicator = 0;
  const SQLRETURN rc = SQLGetData(stmt, column, SQL_C_CHAR, first, sizeof first, &indicator);
  if (!Ok(rc)) {
    return false;
  }
  if (indicator == SQL_NULL_DATA) {
    value.clear();
    return true;
  }
  if (rc == SQL_SUCCESS) {
    value.assign(first, static_cast<std::size_t>(indicator));
    return true;
  }
  // A truncated read fills the buffer but for its terminator, so 255 characters are kept.
  value.assign(first, kFirstUnits - 1);
  return ReadRest(stmt, column, SQL_C_CHAR, indicator, value);
}

bool RawReadText(SQLHSTMT stmt, SQLUSMALLINT column, std::u16string& scratch, std::wstring& value) {
  char16_t first[kFirstUnits];
  SQLLEN indicator = 0;
  const SQLRETURN rc = SQLGetData(stmt, column, SQL_C_WCHAR, first, sizeof first, &indicator);
  if (!Ok(rc)) {
    return false;
  }
  if (indicator == SQL_NULL_DATA) {
    value.clear();
    return true;
  }
  if (rc == SQL_SUCCESS) {
    Utf16ToWide(first, static_cast<std::size_t>(indicator) / sizeof(char16_t), value);
    return true;
  }
  // The pieces are joined as UTF-16 and converted once at the end, so a surrogate pair split
  // between two reads still becomes one character.
  scratch.assign(first, kFirstUnits - 1);
  if (!ReadRest(stmt, column, SQL_C_WCHAR, indicator, scratch)) {
    return false;
  }
  Utf16ToWide(scratch.data(), scratch.size(), value);
  return true;
}

#if VORNA_BENCH_HAVE_SOCI
std::string SociConnectString(const std::string& dsn, const std::string& user,
                              const std::string& password) {
  std::string text = "DSN=" + dsn;
  if (!user.empty()) {
    text += ";UID=" + user + ";PWD=" + password;
  }
  return text;
}
#endif

void AllocationProbe::Report(benchmark::State& state) const {
  const auto count = static_cast<double>(AllocationCount() - start_);
  const auto iterations = static_cast<double>(state.iterations());
  // Averages every allocation counted since start_ over the iterations; a run with none reports 0
  // instead of dividing by zero.
  state.counters["allocs_per_op"] = benchmark::Counter(iterations > 0 ? count / iterations : 0);
}

// Both texts are 20 characters long in all 64 rows, and the row-path check multiplies by that 20,
// so a changed format must be changed there too. The big values exceed 32 bits, and the ratios are
// multiples of 0.125, which a double holds exactly.
const std::vector<SampleRow>& SampleRows() {
  static const std::vector<SampleRow> rows = [] {
    std::vector<SampleRow> made;
    for (int i = 0; i < 64; ++i) {
      char text[32];
      std::snprintf(text, sizeof text, "row-%03d-abcdefghijkl", i);
      wchar_t wide[32];
      std::swprintf(wide, 32, L"wide-%03d-lmnopqrstuv", i);
      made.push_back({i, 5'000'000'000LL + i * 7919LL, 0.5 + i * 0.125, text, wide});
    }
    return made;
  }();
  return rows;
}

// Copies one row into place `slot` of every column array; `r` is the number stored, which may run
// past the slots. Each text with its terminator has to fit in kWidth units.
void RawArrays::Take(std::size_t slot, int r, const SampleRow& row) {
  numbers[slot] = r;
  bigs[slot] = row.big;
  ratios[slot] = row.ratio;
  std::memcpy(&texts[slot * kWidth], row.text.c_str(), row.text.size() + 1);
  textIndicators[slot] = static_cast<SQLLEN>(row.text.size());
  WideToUtf16(row.wide, scratch);
  std::memcpy(&wides[slot * kWidth], scratch.c_str(), (scratch.size() + 1) * sizeof(char16_t));
  // Indicators are in bytes without the terminator: 20 UTF-16 units give 40.
  wideIndicators[slot] = static_cast<SQLLEN>(scratch.size() * sizeof(char16_t));
}

// ODBC keeps these addresses and reads them at execution, so the arrays must not be reallocated in
// between. For the two text columns the buffer length, in bytes, is also the step from one row to
// the next.
void RawArrays::Bind(SQLHSTMT stmt) {
  SQLBindParameter(stmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, numbers.data(), 0,
                   fixedIndicators.data());
  SQLBindParameter(stmt, 2, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_INTEGER, 0, 0, bigs.data(), 0,
                   fixedIndicators.data());
  SQLBindParameter(stmt, 3, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 0, 0, ratios.data(), 0,
                   fixedIndicators.data());
  SQLBindParameter(stmt, 4, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_CHAR, kWidth - 1, 0, texts.data(),
                   kWidth, textIndicators.data());
  SQLBindParameter(stmt, 5, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WCHAR, kWidth - 1, 0, wides.data(),
                   kWidth * sizeof(char16_t), wideIndicators.data());
}

}  // namespace vorna_bench
