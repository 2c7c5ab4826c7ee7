// Workload 6: heap allocations per operation in steady state, on the embedded SQLite driver.
// Every case runs a few warm-up operations first (the first binding of a parameter makes its
// buffer), then counts operator new calls of the timed loop (AllocationCounter.cpp). Raw ODBC
// doing the same work is the control: it allocates nothing in C++, so any count it shows would be
// the harness's. SOCI is shown beside for what a peer costs, the C++ layer (Database.hpp) for what
// it adds over the flat calls.
#include <Vorna/Base/Database.hpp>

#include <string>

#include "Support.h"

namespace vorna_bench {

namespace {

// Used by CountLoop only; the batch case needs a far longer warm-up and runs its own.
constexpr int kWarmUp = 16;
// Shared by the library, layer and raw cases, which bind the same int, 64-bit, float and double
// values, so their counts can be compared.
constexpr const char* kNumericParamSql = "SELECT ?, ?, ?, ?";
constexpr const char* kNumericRowSql = "SELECT 7, 5000000000, 2.5, 3.25";

// Built on the first call and kept for the whole run. Callers reach it before their counted loop,
// so its own allocation stays out of the count.
const std::string& Text255() {
  static const std::string text(255, 'q');
  return text;
}
// The text holds no quote character, so it can go between SQL quotes without escaping.
std::string Text255Sql() { return "SELECT '" + Text255() + "'"; }

// Runs `op` as both warm-up and counted operation. `op` must return true on success, and whatever
// it needs (connection, prepared statement, target variables) must exist before the call, or its
// setup would be counted too.
template <typename Op>
void CountLoop(benchmark::State& state, Op op) {
  for (int i = 0; i < kWarmUp; ++i) {
    // Checked on each warm-up call, so a case that cannot work at all stops here, before anything
    // is counted.
    Require(op(), "warm-up");
  }
  bool ok = true;
  // Created only after the warm-up, so buffers that grew there are not charged to the timed loop.
  const AllocationProbe probe;
  for (auto _ : state) {
    // `&=` does not short-circuit: `op` still runs after a failure, and one false result keeps
    // `ok` false to the end.
    ok &= op();
  }
  // Reported before the check below, so nothing the check does can enter the count.
  probe.Report(state);
  Require(ok, "operation failed");
}

// --- The library --------------------------------------------------------------------------

void SetParamExecuteLibrary(benchmark::State& state) {
  Guarded(state, [&] {
    auto c = ConnectLibrary(SqliteBackend());
    Require(db::Connector::Prepare(c.get(), kNumericParamSql), "prepare");
    int n = 0;
    CountLoop(state, [&] {
      ++n;
      bool ok = db::Connector::SetParam(c.get(), 1, n);
      ok &= db::Connector::SetParam(c.get(), 2, 5000000000LL + n);
      // The mask keeps the factor within 0 to 1023, so the float is always exact: n = 1025 gives 1
      // and binds 0.5, and the largest value is 511.5.
      ok &= db::Connector::SetParam(c.get(), 3, 0.5F * static_cast<float>(n & 1023));
      ok &= db::Connector::SetParam(c.get(), 4, 0.25 * n);
      // All four binds have run by now whatever their results; the execution is skipped if one of
      // them failed.
      return ok && db::Connector::Execute(c.get());
    });
  });
}

void SetParamTextLibrary(benchmark::State& state) {
  Guarded(state, [&] {
    auto c = ConnectLibrary(SqliteBackend());
    Require(db::Connector::Prepare(c.get(), "SELECT ?"), "prepare");
    // Fetched here rather than inside the lambda, so the string exists before counting starts.
    const std::string& text = Text255();
    // Binds the same parameter over and over and never executes, so the count is that of SetParam
    // alone.
    CountLoop(state, [&] { return db::Connector::SetParam(c.get(), 1, text); });
  });
}

// Rows added to a batch that has grown to its size before: every 1000th operation executes the
// batch (and empties it for reuse), so its cost is in the count too.
void AddBatchLibrary(benchmark::State& state) {
  Guarded(state, [&] {
    constexpr int kBatchRows = 1000;
    auto c = ConnectLibrary(SqliteBackend());
    Require(db::Connector::Prepare(c.get(), "SELECT ?, ?, ?, ?, ?"), "prepare");
    const std::string text(40, 't');
    const std::wstring wide(40, L'w');
    int n = 0;
    // Shared by the warm-up and the timed loop, with `n` running on across both, so the batch
    // boundaries stay at multiples of kBatchRows.
    const auto add = [&] {
      ++n;
      bool ok = db::Connector::SetParam(c.get(), 1, n);
      ok &= db::Connector::SetParam(c.get(), 2, 5000000000LL + n);
      ok &= db::Connector::SetParam(c.get(), 3, 0.25 * n);
      ok &= db::Connector::SetParam(c.get(), 4, text);
      ok &= db::Connector::SetParam(c.get(), 5, wide);
      ok &= db::Connector::AddBatch(c.get());
      // The remainder is 0 at n = 1000, 2000 and so on; only then does ExecuteBatch run, and its
      // result becomes the result of the operation.
      return ok && (n % kBatchRows != 0 || db::Connector::ExecuteBatch(c.get()));
    };
    bool ok = true;
    // CountLoop's 16 calls would never fill a batch. These 2000 rows fill and execute two, so the
    // timed loop starts at n = 2001 with a new batch, after the buffers have been both grown and
    // reused.
    for (int i = 0; i < 2 * kBatchRows; ++i) {
      ok &= add();
    }
    Require(ok, "warm-up");
    const AllocationProbe probe;
    for (auto _ : state) {
      ok &= add();
    }
    probe.Report(state);
    Require(ok, "operation failed");
  });
}

void ExecuteFetchLibrary(benchmark::State& state) {
  Guarded(state, [&] {
    auto c = ConnectLibrary(SqliteBackend());
    Require(db::Connector::Prepare(c.get(), kNumericRowSql), "prepare");
    // The query yields one row, so each operation has to execute again before it can fetch.
    CountLoop(state,
              [&] { return db::Connector::Execute(c.get()) && db::Connector::Fetch(c.get()); });
  });
}

// SQLite lets a numeric column be read again and again on one row, which isolates GetData.
void GetDataNumericLibrary(benchmark::State& state) {
  Guarded(state, [&] {
    auto c = ConnectLibrary(SqliteBackend());
    Require(db::Connector::Prepare(c.get(), kNumericRowSql), "prepare");
    // Executed and fetched once, outside the loop; the row stays current while the loop reads its
    // columns repeatedly.
    Require(db::Connector::Execute(c.get()) && db::Connector::Fetch(c.get()), "execute");
    int number = 0;
    long long big = 0;
    float single = 0;
    double ratio = 0;
    CountLoop(state, [&] {
      return db::Connector::GetData(c.get(), 1, number) &&
             db::Connector::GetData(c.get(), 2, big) &&
             db::Connector::GetData(c.get(), 3, single) &&
             db::Connector::GetData(c.get(), 4, ratio);
    });
    // The variables started at 0, so this shows that the reads really stored something. Comparing
    // doubles with == works because 3.25 is exact in binary.
    Require(number == 7 && big == 5000000000LL && ratio == 3.25, "unexpected values");
  });
}

// A text can be read once per row, so each operation is Execute + Fetch + GetData; compare with
// Execute + Fetch alone.
template <typename Text>
void GetDataTextLibrary(benchmark::State& state) {
  Guarded(state, [&] {
    auto c = ConnectLibrary(SqliteBackend());
    Require(db::Connector::Prepare(c.get(), Text255Sql()), "prepare");
    Text text;
    // Room for the 255 characters up front, so the caller's own string need not grow and cloud the
    // count.
    text.reserve(256);
    CountLoop(state, [&] {
      return db::Connector::Execute(c.get()) && db::Connector::Fetch(c.get()) &&
             db::Connector::GetData(c.get(), 1, text);
    });
    Require(text.size() == 255, "the text arrived cut");
  });
}

// --- The C++ layer --------------------------------------------------------------------------

void ExecuteNumericLayer(benchmark::State& state) {
  Guarded(state, [&] {
    db::Sql::Connection c(SqliteBackend().dsn);
    db::Sql::Statement select = c.Prepare(kNumericParamSql);
    int n = 0;
    CountLoop(state, [&] {
      ++n;
      // The arguments go to the four placeholders in order, with the same values as in
      // SetParamExecuteLibrary.
      select.Execute(n, 5000000000LL + n, 0.5F * static_cast<float>(n & 1023), 0.25 * n);
      return true;
    });
  });
}

void ReadNumericLayer(benchmark::State& state) {
  Guarded(state, [&] {
    db::Sql::Connection c(SqliteBackend().dsn);
    db::Sql::Result result = c.Execute(kNumericRowSql);
    Require(result.Fetch(), "fetch");
    // Taken once before the loop, so only Into is counted, not Fetch or Current.
    const db::Sql::Row row = result.Current();
    int number = 0;
    long long big = 0;
    float single = 0;
    double ratio = 0;
    CountLoop(state, [&] {
      row.Into(number, big, single, ratio);
      return true;
    });
    Require(number == 7 && big == 5000000000LL && ratio == 3.25, "unexpected values");
  });
}

// The harness's own check: CreateHandle makes the connector with operator new inside the shared
// library, so a count of 0 here would mean the counter misses the library's allocations.
void CreateDestroyLibrary(benchmark::State& state) {
  // No warm-up and no CountLoop: each iteration makes and destroys its own handle, so there is no
  // buffer to grow first.
  const AllocationProbe probe;
  for (auto _ : state) {
    db::Connector::DestroyHandle(db::Connector::CreateHandle());
  }
  probe.Report(state);
}

// --- Raw ODBC, the control ----------------------------------------------------------------

void SetParamExecuteRaw(benchmark::State& state) {
  Guarded(state, [&] {
    RawConnection connection(SqliteBackend());
    RawStatement stmt(connection);
    stmt.Prepare(kNumericParamSql);
    // ODBC keeps the addresses of bound variables and reads them at SQLExecute, so these and the
    // indicators must outlive every execution in the loop.
    SQLINTEGER number = 0;
    SQLBIGINT big = 0;
    float single = 0;
    double ratio = 0;
    // Zero marks the values as not null; for fixed-size C types the driver needs no length here.
    SQLLEN indicators[4] = {};
    int n = 0;
    CountLoop(state, [&] {
      ++n;
      number = n;
      big = 5000000000LL + n;
      single = 0.5F * static_cast<float>(n & 1023);
      ratio = 0.25 * n;
      const SQLHSTMT h = stmt.get();
      // Bound again in each operation, although the addresses never change, to match the library
      // case, which calls SetParam for every value each time.
      SQLBindParameter(h, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &number, 0,
                       &indicators[0]);
      SQLBindParameter(h, 2, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_INTEGER, 0, 0, &big, 0,
                       &indicators[1]);
      SQLBindParameter(h, 3, SQL_PARAM_INPUT, SQL_C_FLOAT, SQL_FLOAT, 0, 0, &single, 0,
                       &indicators[2]);
      SQLBindParameter(h, 4, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 0, 0, &ratio, 0,
                       &indicators[3]);
      // The previous SELECT left its cursor open, and executing again over an open cursor is an
      // error. SQL_CLOSE drops the cursor but keeps the prepared statement and its bindings; on
      // the first pass there is nothing to close.
      SQLFreeStmt(h, SQL_CLOSE);
      return Ok(SQLExecute(h));
    });
  });
}

void GetDataNumericRaw(benchmark::State& state) {
  Guarded(state, [&] {
    RawConnection connection(SqliteBackend());
    RawStatement stmt(connection);
    stmt.ExecDirect(kNumericRowSql);
    Check(SQLFetch(stmt.get()), SQL_HANDLE_STMT, stmt.get(), "fetch");
    SQLINTEGER number = 0;
    SQLBIGINT big = 0;
    float single = 0;
    double ratio = 0;
    SQLLEN indicator = 0;
    CountLoop(state, [&] {
      const SQLHSTMT h = stmt.get();
      // One indicator serves all four reads, since its value is not examined afterwards.
      return Ok(SQLGetData(h, 1, SQL_C_SLONG, &number, sizeof number, &indicator)) &&
             Ok(SQLGetData(h, 2, SQL_C_SBIGINT, &big, sizeof big, &indicator)) &&
             Ok(SQLGetData(h, 3, SQL_C_FLOAT, &single, sizeof single, &indicator)) &&
             Ok(SQLGetData(h, 4, SQL_C_DOUBLE, &ratio, sizeof ratio, &indicator));
    });
  });
}

template <typename Text>
void GetDataTextRaw(benchmark::State& state) {
  Guarded(state, [&] {
    RawConnection connection(SqliteBackend());
    RawStatement stmt(connection);
    stmt.Prepare(Text255Sql());
    Text text;
    text.reserve(256);
    // Used only by the wide variant, which hands it to RawReadText with the target. It lives
    // outside the loop so that its capacity is reused.
    std::u16string scratch;
    scratch.reserve(256);
    CountLoop(state, [&] {
      const SQLHSTMT h = stmt.get();
      SQLFreeStmt(h, SQL_CLOSE);
      if (!Ok(SQLExecute(h)) || !Ok(SQLFetch(h))) {
        return false;
      }
      // Settled at compile time: a std::string is read directly, other text types go through
      // `scratch`.
      if constexpr (std::is_same_v<Text, std::string>) {
        return RawReadText(h, 1, text);
      } else {
        return RawReadText(h, 1, scratch, text);
      }
    });
    Require(text.size() == 255, "the text arrived cut");
  });
}

#if VORNA_BENCH_HAVE_SOCI
// --- SOCI ---------------------------------------------------------------------------------

void SetParamExecuteSoci(benchmark::State& state) {
  Guarded(state, [&] {
    soci::session sql(soci::odbc, SociConnectString(SqliteBackend()));
    int number = 0;
    long long big = 0;
    double single = 0;  // SOCI has no float binding
    double ratio = 0;
    // soci::use binds by reference, so the loop only assigns the variables before each execute,
    // and they must live as long as the statement.
    soci::statement st = (sql.prepare << "SELECT :a, :b, :c, :d", soci::use(number), soci::use(big),
                          soci::use(single), soci::use(ratio));
    int n = 0;
    CountLoop(state, [&] {
      ++n;
      number = n;
      big = 5000000000LL + n;
      single = 0.5 * (n & 1023);
      ratio = 0.25 * n;
      // False executes without fetching a row, as the library and raw cases do.
      st.execute(false);
      return true;
    });
  });
}

void GetDataTextSoci(benchmark::State& state) {
  Guarded(state, [&] {
    soci::session sql(soci::odbc, SociConnectString(SqliteBackend()));
    std::string text;
    text.reserve(256);
    soci::statement st = (sql.prepare << Text255Sql(), soci::into(text));
    // True also fetches the first row into `text`, and the result tells whether there was one.
    CountLoop(state, [&] { return st.execute(true); });
    Require(text.size() == 255, "the text arrived cut");
  });
}
#endif

// The iteration count is fixed. For the batch case 20000 is a whole number of batches: the timed
// loop runs n = 2001 to 22000 and executes 20 of them. A count that is not a multiple of 1000
// would leave rows added but never executed.
void Register(const char* name, void (*fn)(benchmark::State&), int iterations = 20000) {
  // Counts do not vary between repetitions; one is enough.
  benchmark::RegisterBenchmark(name, fn)->Repetitions(1)->Iterations(iterations);
}

}  // namespace

// Names read alloc/case/variant; variants of one case share the middle part, so their counts can
// be set side by side.
void RegisterAllocations() {
  Register("alloc/harness_check_CreateHandle/lib", CreateDestroyLibrary, 2000);
  Register("alloc/SetParam_Execute_numeric/lib", SetParamExecuteLibrary);
  Register("alloc/SetParam_Execute_numeric/raw", SetParamExecuteRaw);
  Register("alloc/SetParam_text255/lib", SetParamTextLibrary);
  Register("alloc/SetParam_AddBatch/lib", AddBatchLibrary);
  Register("alloc/Execute_Fetch/lib", ExecuteFetchLibrary);
  Register("alloc/GetData_numeric/lib", GetDataNumericLibrary);
  Register("alloc/GetData_numeric/raw", GetDataNumericRaw);
  Register("alloc/layer_Execute_numeric/lib", ExecuteNumericLayer);
  Register("alloc/layer_Read_numeric/lib", ReadNumericLayer);
  Register("alloc/Execute_Fetch_GetData_text255/lib", GetDataTextLibrary<std::string>);
  Register("alloc/Execute_Fetch_GetData_text255/raw", GetDataTextRaw<std::string>);
  Register("alloc/Execute_Fetch_GetData_wtext255/lib", GetDataTextLibrary<std::wstring>);
  Register("alloc/Execute_Fetch_GetData_wtext255/raw", GetDataTextRaw<std::wstring>);
#if VORNA_BENCH_HAVE_SOCI
  Register("alloc/SetParam_Execute_numeric/soci", SetParamExecuteSoci);
  Register("alloc/Execute_Fetch_GetData_text255/soci", GetDataTextSoci);
#endif
}

}  // namespace vorna_bench
