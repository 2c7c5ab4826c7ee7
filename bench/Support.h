// Shared pieces of the benchmark suite: the data sources it runs on, a small raw ODBC layer for
// the baselines, the SOCI peer's session, and helpers that keep the timed loops free of setup.
#ifndef VORNA_BENCH_SUPPORT_H
#define VORNA_BENCH_SUPPORT_H

#include <Vorna/Base/Database.h>
#include <benchmark/benchmark.h>
#include <sql.h>
#include <sqlext.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define VORNA_BENCH_HAVE_CALLGRIND 1
#endif

#if VORNA_BENCH_HAVE_SOCI
#include <soci/odbc/soci-odbc.h>
#include <soci/soci.h>
#endif

namespace vorna_bench {

namespace db = Vorna::Base::Database;
using Clock = std::chrono::steady_clock;

// A data source the workloads run on.
struct Backend {
  std::string name;  // sqlite, pgw
  std::string dsn;
  std::string user;
  std::string password;
};

// SQLite always; PostgreSQL (Unicode driver) when the servers' environment file names its user.
std::vector<Backend> DataBackends();
// The embedded SQLite data source alone, for workloads that need a real but cheap driver.
const Backend& SqliteBackend();
// MariaDB, for the workloads that run there too; an empty name when its server does not run.
Backend MariaDbBackend();
// The scripted test driver's data source, when it is configured.
bool HaveTestDriver();
inline constexpr const char* kTestDsn = "VornaTest";

// Thrown by the helpers below; a benchmark that catches it is skipped with the message.
struct BenchError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Runs `body`, turning a BenchError into a skipped benchmark that names the reason.
template <typename Body>
void Guarded(benchmark::State& state, Body body) {
  try {
    body();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

inline void Require(bool ok, const char* what) {
  if (!ok) {
    throw BenchError(what);
  }
}

double SecondsSince(Clock::time_point start);

// --- The library --------------------------------------------------------------------------

struct ConnectorDeleter {
  void operator()(db::Connector::_Handle* handle) const { db::Connector::DestroyHandle(handle); }
};
using ConnectorPtr = std::unique_ptr<db::Connector::_Handle, ConnectorDeleter>;

ConnectorPtr ConnectLibrary(const std::string& dsn, const std::string& user = "",
                            const std::string& password = "");
inline ConnectorPtr ConnectLibrary(const Backend& backend) {
  return ConnectLibrary(backend.dsn, backend.user, backend.password);
}

// --- Raw ODBC: the same driver manager and driver, no wrapper -----------------------------

// Throws a BenchError with the handle's first diagnostic when `rc` is not a success.
void Check(SQLRETURN rc, SQLSMALLINT handleType, SQLHANDLE handle, const char* what);
inline bool Ok(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }
// One SQLGetData of a number as `cType` into `value`, left as it was for a NULL; false when the
// call failed.
template <typename T>
bool RawReadNumber(SQLHSTMT stmt, SQLUSMALLINT column, SQLSMALLINT cType, T& value) {
  T read{};
  SQLLEN indicator = 0;
  if (!Ok(SQLGetData(stmt, column, cType, &read, sizeof read, &indicator))) {
    return false;
  }
  if (indicator != SQL_NULL_DATA) {
    value = read;
  }
  return true;
}

// One environment and one connection, as each library connector has.
class RawConnection {
 public:
  RawConnection(const std::string& dsn, const std::string& user, const std::string& password);
  explicit RawConnection(const Backend& backend)
      : RawConnection(backend.dsn, backend.user, backend.password) {}
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  SQLHDBC dbc() const { return dbc_; }

 private:
  SQLHENV env_ = SQL_NULL_HANDLE;
  SQLHDBC dbc_ = SQL_NULL_HANDLE;
  bool connected_ = false;
};

class RawStatement {
 public:
  explicit RawStatement(const RawConnection& connection);
  ~RawStatement();
  RawStatement(const RawStatement&) = delete;
  RawStatement& operator=(const RawStatement&) = delete;

  SQLHSTMT get() const { return stmt_; }
  void Prepare(const std::string& sql);
  void ExecDirect(const std::string& sql);

 private:
  SQLHSTMT stmt_ = SQL_NULL_HANDLE;
};

// Executes `sql` on a statement handle of its own, as the library's ExecuteSQL does.
void RawExecDirect(const RawConnection& connection, const std::string& sql);

// A transaction with the calls the library's BeginTransaction and Commit make: autocommit off;
// then SQLEndTran and autocommit on again.
void RawBeginTransaction(const RawConnection& connection);
void RawCommit(const RawConnection& connection);

// UTF-32 wchar_t <-> UTF-16, the conversion a raw caller with std::wstring has to do too.
void WideToUtf16(const std::wstring& text, std::u16string& out);
void Utf16ToWide(const char16_t* units, std::size_t count, std::wstring& out);

// Reads a text column whole into `value` the way a careful raw caller would: one call into a
// stack buffer for short values, then one call for the rest straight into the result.
bool RawReadText(SQLHSTMT stmt, SQLUSMALLINT column, std::string& value);
bool RawReadText(SQLHSTMT stmt, SQLUSMALLINT column, std::u16string& scratch, std::wstring& value);

// --- SOCI 4.0, ODBC backend ---------------------------------------------------------------

#if VORNA_BENCH_HAVE_SOCI
std::string SociConnectString(const std::string& dsn, const std::string& user,
                              const std::string& password);
inline std::string SociConnectString(const Backend& backend) {
  return SociConnectString(backend.dsn, backend.user, backend.password);
}
#endif

// --- Instruction counts ------------------------------------------------------------------

// Under `valgrind --tool=callgrind --collect-atstart=no`, only what runs while a CollectedScope
// lives is counted, so that setup and connecting stay out of the figure. Elsewhere it costs a
// few instructions at construction and destruction.
class CollectedScope {
 public:
  // `counted` false: a scope that counts nothing of its own, for a workload that counts
  // another part.
  explicit CollectedScope(bool counted = true) : counted_(counted) {
    if (counted_) {
      Toggle();
    }
  }
  ~CollectedScope() {
    if (counted_) {
      Toggle();
    }
  }
  CollectedScope(const CollectedScope&) = delete;
  CollectedScope& operator=(const CollectedScope&) = delete;

 private:
  static void Toggle() {
#if VORNA_BENCH_HAVE_CALLGRIND
    CALLGRIND_TOGGLE_COLLECT;
#endif
  }

  bool counted_;
};

// VORNA_BENCH_COUNT_ITERATIONS=N: the run only counts instructions of the per-call workloads
// (scripts/bench runs it under callgrind): each runs once for exactly N iterations, and nothing
// that needs a database server or tables is set up. 0 when unset.
int CountIterations();

// VORNA_BENCH_NO_SETUP=1: the tables of the data workloads exist already (scripts/bench creates
// them in a first run and then runs each workload group in a process of its own).
bool SkipSetup();

// --- Heap allocations (operator new, counted per thread by AllocationCounter.cpp) ----------

std::uint64_t AllocationCount();

// Reports the allocations of the calling thread between construction and Report as the
// counter "allocs_per_op", per iteration of `state`.
class AllocationProbe {
 public:
  AllocationProbe() : start_(AllocationCount()) {}
  void Report(benchmark::State& state) const;

 private:
  std::uint64_t start_;
};

// --- Sample data --------------------------------------------------------------------------

// The row of the insert and select workloads: (int, bigint, double, 20-char text, 20-char wide
// text). A few dozen distinct rows are cycled through so that the values vary.
struct SampleRow {
  int number;
  long long big;
  double ratio;
  std::string text;
  std::wstring wide;
};
const std::vector<SampleRow>& SampleRows();
// Sets the five parameters of the INSERT workloads from `row`, with `id` for the first; the
// library's answers are checked by the caller's Execute or AddBatch (and its checks after the run).
inline void SetSampleParams(db::Connector::_Handle* h, int id, const SampleRow& row) {
  db::Connector::SetParam(h, 1, id);
  db::Connector::SetParam(h, 2, row.big);
  db::Connector::SetParam(h, 3, row.ratio);
  db::Connector::SetParam(h, 4, row.text);
  db::Connector::SetParam(h, 5, row.wide);
}
inline constexpr const char* kRowColumns =
    "(i INTEGER, b BIGINT, d DOUBLE PRECISION, t VARCHAR(40), w VARCHAR(40))";

// Rows per raw array execution, as a caller would pick without measuring per driver.
inline constexpr int kRawArrayRows = 1000;

// Column-wise arrays of kRawArrayRows sample rows, as raw ODBC binds them once and fills them
// anew for each execution.
struct RawArrays {
  static constexpr std::size_t kWidth = 41;  // VARCHAR(40) and its terminator
  std::vector<SQLINTEGER> numbers = std::vector<SQLINTEGER>(kRawArrayRows);
  std::vector<SQLBIGINT> bigs = std::vector<SQLBIGINT>(kRawArrayRows);
  std::vector<double> ratios = std::vector<double>(kRawArrayRows);
  std::vector<char> texts = std::vector<char>(kRawArrayRows * kWidth);
  std::vector<char16_t> wides = std::vector<char16_t>(kRawArrayRows * kWidth);
  std::vector<SQLLEN> fixedIndicators = std::vector<SQLLEN>(kRawArrayRows, 0);
  std::vector<SQLLEN> textIndicators = std::vector<SQLLEN>(kRawArrayRows);
  std::vector<SQLLEN> wideIndicators = std::vector<SQLLEN>(kRawArrayRows);
  std::u16string scratch;

  // Element `slot` becomes `row`, with `r` as its number.
  void Take(std::size_t slot, int r, const SampleRow& row);
  void Bind(SQLHSTMT stmt);
};

// Registration of each workload family, called by main once the data sources are known.
void RegisterDataExchange(const std::vector<Backend>& backends);
void RegisterCallOverhead(const std::vector<Backend>& backends);
void RegisterPool();
void RegisterAllocations();
void RegisterRowPath();
void RegisterLongTextPath();
void RegisterBatchPath();
void RegisterLayer();
void RegisterFetchRows();

}  // namespace vorna_bench

#endif  // VORNA_BENCH_SUPPORT_H
