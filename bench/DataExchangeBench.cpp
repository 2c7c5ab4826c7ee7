// Workloads 1-3 on real drivers: a prepared INSERT of N rows in one transaction, a SELECT of
// 100 000 rows with every column read, and one long text read whole. Each is written three
// times, for the library, for raw ODBC making the same driver calls, and for SOCI, and timed by
// hand around the work alone (connecting and cleaning up stay outside the measured time).
//
// The library has no transaction call, so the library and raw variants open and end the
// transaction with the statements BEGIN and COMMIT. SOCI uses its own begin() and commit(): a
// BEGIN sent through SOCI is prepared, psqlODBC does not see it as a transaction start and
// commits after the first INSERT, so the other rows would be committed one by one (seen in the
// server's statement log). SOCI 4.0 has no wide strings: its variants bind and read the wide
// column as narrow text (the same characters), which spares SOCI the UTF-16 conversion.
#include <string>
#include <vector>

#include "Support.h"

namespace vorna_bench {

namespace {

constexpr const char* kInsertTable = "vorna_bench_insert";
constexpr const char* kRowsTable = "vorna_bench_rows";
constexpr const char* kLongTable = "vorna_bench_long";
constexpr int kSelectRows = 100000;
const std::string kInsertSql =
    std::string("INSERT INTO ") + kInsertTable + " VALUES (?, ?, ?, ?, ?)";
const std::string kSelectSql = std::string("SELECT i, b, d, t, w FROM ") + kRowsTable;

// Rows per insert transaction: enough for a stable figure, few enough for the whole run to stay
// within minutes (psqlODBC wraps each statement in a savepoint and manages ~10k rows/s).
int InsertRows(const Backend& backend) { return backend.name == "sqlite" ? 20000 : 1500; }

std::string LongText(std::size_t length) {
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string text(length, ' ');
  for (std::size_t i = 0; i < length; ++i) {
    text[i] = kAlphabet[i % (sizeof kAlphabet - 1)];
  }
  return text;
}

struct LongValue {
  int id;
  const char* label;
  std::size_t length;
};
constexpr LongValue kLongValues[] = {{1, "1MB", 1U << 20}, {2, "10MB", 10U << 20}};

std::string LongSelect(const LongValue& value) {
  return std::string("SELECT t FROM ") + kLongTable + " WHERE id = " + std::to_string(value.id);
}

// Creates the tables and fills the read-only ones; run once per data source before timing.
void CreateTables(const Backend& backend) {
  auto c = ConnectLibrary(backend);
  auto run = [&](const std::string& sql) {
    if (!db::Connector::ExecuteSQL(c.get(), sql)) {
      throw BenchError("setup on " + backend.name + " failed: " + sql.substr(0, 80));
    }
  };
  for (const char* table : {kInsertTable, kRowsTable, kLongTable}) {
    run(std::string("DROP TABLE IF EXISTS ") + table);
  }
  run(std::string("CREATE TABLE ") + kInsertTable + " " + kRowColumns);
  run(std::string("CREATE TABLE ") + kRowsTable + " " + kRowColumns);
  run(std::string("CREATE TABLE ") + kLongTable + " (id INTEGER, t TEXT)");
  const std::string last = std::to_string(kSelectRows - 1);
  if (backend.name == "sqlite") {
    run(std::string("INSERT INTO ") + kRowsTable +
        " WITH RECURSIVE s(g) AS (SELECT 0 UNION ALL SELECT g + 1 FROM s WHERE g < " + last +
        ") SELECT g, 5000000000 + g * 7919, 0.5 + g * 0.125, "
        "printf('row-%03d-abcdefghijkl', g % 1000), printf('wide-%03d-lmnopqrstuv', g % 1000) "
        "FROM s");
  } else {
    run(std::string("INSERT INTO ") + kRowsTable +
        " SELECT g, 5000000000 + g * 7919, 0.5 + g * 0.125, "
        "'row-' || lpad((g % 1000)::text, 3, '0') || '-abcdefghijkl', "
        "'wide-' || lpad((g % 1000)::text, 3, '0') || '-lmnopqrstuv' "
        "FROM generate_series(0, " +
        last + ") AS g");
  }
  Require(
      db::Connector::Prepare(c.get(), std::string("INSERT INTO ") + kLongTable + " VALUES (?, ?)"),
      "prepare the long-text insert");
  for (const LongValue& value : kLongValues) {
    db::Connector::SetParam(c.get(), 1, value.id);
    db::Connector::SetParam(c.get(), 2, LongText(value.length));
    Require(db::Connector::Execute(c.get()), "insert a long text");
  }
}

// Checks, outside the timed part, that an insert run stored what it was given: `rows` rows with
// every column set, the wide text whole.
void VerifyInserted(const RawConnection& connection, int rows) {
  RawStatement check(connection);
  check.ExecDirect(std::string("SELECT COUNT(*), COUNT(b), COUNT(d), COUNT(t), COUNT(w), SUM(i), "
                               "MIN(LENGTH(w)), MAX(LENGTH(t)) FROM ") +
                   kInsertTable);
  Check(SQLFetch(check.get()), SQL_HANDLE_STMT, check.get(), "fetch the check");
  SQLBIGINT values[8] = {};
  for (SQLUSMALLINT column = 1; column <= 8; ++column) {
    SQLLEN indicator = 0;
    Check(SQLGetData(check.get(), column, SQL_C_SBIGINT, &values[column - 1], 0, &indicator),
          SQL_HANDLE_STMT, check.get(), "read the check");
  }
  const SQLBIGINT n = rows;
  const bool stored = values[0] == n && values[1] == n && values[2] == n && values[3] == n &&
                      values[4] == n && values[5] == n * (n - 1) / 2 && values[6] == 20 &&
                      values[7] == 20;
  Require(stored, "the inserted rows differ from what was bound");
}

void SetRowsProcessed(benchmark::State& state, int rows) {
  state.SetItemsProcessed(state.iterations() * rows);
  state.counters["rows"] = rows;
}

// --- 1. Prepared INSERT -------------------------------------------------------------------

void InsertLibrary(benchmark::State& state, const Backend& backend) {
  Guarded(state, [&] {
    auto c = ConnectLibrary(backend);
    const RawConnection verify(backend);
    const auto& rows = SampleRows();
    const int n = InsertRows(backend);
    const std::string clear = std::string("DELETE FROM ") + kInsertTable;
    for (auto _ : state) {
      const auto start = Clock::now();
      Require(db::Connector::ExecuteSQL(c.get(), "BEGIN"), "BEGIN");
      Require(db::Connector::Prepare(c.get(), kInsertSql), "prepare");
      bool ok = true;
      for (int r = 0; r < n; ++r) {
        const SampleRow& row = rows[static_cast<std::size_t>(r) % rows.size()];
        db::Connector::SetParam(c.get(), 1, r);
        db::Connector::SetParam(c.get(), 2, row.big);
        db::Connector::SetParam(c.get(), 3, row.ratio);
        db::Connector::SetParam(c.get(), 4, row.text);
        db::Connector::SetParam(c.get(), 5, row.wide);
        ok &= db::Connector::Execute(c.get());
      }
      Require(ok, "insert");
      Require(db::Connector::ExecuteSQL(c.get(), "COMMIT"), "COMMIT");
      state.SetIterationTime(SecondsSince(start));
      VerifyInserted(verify, n);
      Require(db::Connector::ExecuteSQL(c.get(), clear), "clear");
    }
    SetRowsProcessed(state, n);
  });
}

// The values of one row in the buffers a raw caller binds.
struct RawRow {
  SQLINTEGER number = 0;
  SQLBIGINT big = 0;
  double ratio = 0;
  std::string text;
  std::u16string wide;
  SQLLEN textIndicator = SQL_NTS;
  SQLLEN wideIndicator = SQL_NTS;
  SQLLEN numberIndicator = 0;
  SQLLEN bigIndicator = 0;
  SQLLEN ratioIndicator = 0;

  void Take(int r, const SampleRow& row) {
    number = r;
    big = row.big;
    ratio = row.ratio;
    text.assign(row.text);
    WideToUtf16(row.wide, wide);
  }

  // The bindings the library makes for these five values, with the same C and SQL types.
  void Bind(SQLHSTMT stmt) {
    SQLBindParameter(stmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &number, 0,
                     &numberIndicator);
    SQLBindParameter(stmt, 2, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_INTEGER, 0, 0, &big, 0,
                     &bigIndicator);
    SQLBindParameter(stmt, 3, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 0, 0, &ratio, 0,
                     &ratioIndicator);
    SQLBindParameter(stmt, 4, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_CHAR, text.size(), 0, text.data(),
                     static_cast<SQLLEN>(text.size() + 1), &textIndicator);
    SQLBindParameter(stmt, 5, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WCHAR, wide.size(), 0, wide.data(),
                     static_cast<SQLLEN>((wide.size() + 1) * sizeof(char16_t)), &wideIndicator);
  }
};

// `rebind`: bind every value again for each row, as SetParam does; otherwise bind once and only
// refresh the bound buffers (the cheapest a raw caller can do).
void InsertRaw(benchmark::State& state, const Backend& backend, bool rebind) {
  Guarded(state, [&] {
    RawConnection connection(backend);
    const auto& rows = SampleRows();
    const int n = InsertRows(backend);
    const std::string clear = std::string("DELETE FROM ") + kInsertTable;
    RawRow buffers;
    buffers.text.reserve(64);
    buffers.wide.reserve(64);
    for (auto _ : state) {
      const auto start = Clock::now();
      RawExecDirect(connection, "BEGIN");
      {
        RawStatement insert(connection);
        insert.Prepare(kInsertSql);
        buffers.Take(0, rows[0]);
        buffers.Bind(insert.get());
        bool ok = true;
        for (int r = 0; r < n; ++r) {
          buffers.Take(r, rows[static_cast<std::size_t>(r) % rows.size()]);
          if (rebind) {
            buffers.Bind(insert.get());
          }
          ok &= Ok(SQLExecute(insert.get()));
        }
        Require(ok, "insert");
      }
      RawExecDirect(connection, "COMMIT");
      state.SetIterationTime(SecondsSince(start));
      VerifyInserted(connection, n);
      RawExecDirect(connection, clear);
    }
    SetRowsProcessed(state, n);
  });
}

#if VORNA_BENCH_HAVE_SOCI
void InsertSoci(benchmark::State& state, const Backend& backend) {
  Guarded(state, [&] {
    soci::session sql(soci::odbc, SociConnectString(backend));
    const RawConnection verify(backend);
    const auto& rows = SampleRows();
    const int n = InsertRows(backend);
    int number = 0;
    long long big = 0;
    double ratio = 0;
    std::string text;
    std::string wide;  // the same characters, narrow
    std::vector<std::string> narrowed;
    for (const SampleRow& row : rows) {
      narrowed.emplace_back(row.wide.begin(), row.wide.end());
    }
    for (auto _ : state) {
      const auto start = Clock::now();
      sql.begin();
      {
        soci::statement insert =
            (sql.prepare << std::string("INSERT INTO ") + kInsertTable +
                                " VALUES (:i, :b, :d, :t, :w)",
             soci::use(number), soci::use(big), soci::use(ratio), soci::use(text), soci::use(wide));
        for (int r = 0; r < n; ++r) {
          const std::size_t k = static_cast<std::size_t>(r) % rows.size();
          number = r;
          big = rows[k].big;
          ratio = rows[k].ratio;
          text = rows[k].text;
          wide = narrowed[k];
          insert.execute(true);
        }
      }
      sql.commit();
      state.SetIterationTime(SecondsSince(start));
      VerifyInserted(verify, n);
      sql << std::string("DELETE FROM ") + kInsertTable;
    }
    SetRowsProcessed(state, n);
  });
}
#endif

// --- 2. SELECT of 100 000 rows ------------------------------------------------------------

void SelectLibrary(benchmark::State& state, const Backend& backend) {
  Guarded(state, [&] {
    auto c = ConnectLibrary(backend);
    int number = 0;
    long long big = 0;
    double ratio = 0;
    std::string text;
    std::wstring wide;
    for (auto _ : state) {
      const auto start = Clock::now();
      Require(db::Connector::ExecuteSQL(c.get(), kSelectSql), "select");
      int count = 0;
      bool ok = true;
      while (db::Connector::Fetch(c.get())) {
        ok &= db::Connector::GetData(c.get(), 1, number);
        ok &= db::Connector::GetData(c.get(), 2, big);
        ok &= db::Connector::GetData(c.get(), 3, ratio);
        ok &= db::Connector::GetData(c.get(), 4, text);
        ok &= db::Connector::GetData(c.get(), 5, wide);
        ++count;
      }
      state.SetIterationTime(SecondsSince(start));
      Require(ok && count == kSelectRows && text.size() == 20 && wide.size() == 20,
              "select read less than expected");
      benchmark::DoNotOptimize(number + big + ratio);
    }
    SetRowsProcessed(state, kSelectRows);
  });
}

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

void SelectRaw(benchmark::State& state, const Backend& backend) {
  Guarded(state, [&] {
    RawConnection connection(backend);
    SQLINTEGER number = 0;
    SQLBIGINT big = 0;
    double ratio = 0;
    std::string text;
    std::wstring wide;
    std::u16string scratch;
    for (auto _ : state) {
      const auto start = Clock::now();
      RawStatement select(connection);
      select.ExecDirect(kSelectSql);
      const SQLHSTMT stmt = select.get();
      int count = 0;
      bool ok = true;
      while (Ok(SQLFetch(stmt))) {
        ok &= RawReadNumber(stmt, 1, SQL_C_SLONG, number);
        ok &= RawReadNumber(stmt, 2, SQL_C_SBIGINT, big);
        ok &= RawReadNumber(stmt, 3, SQL_C_DOUBLE, ratio);
        ok &= RawReadText(stmt, 4, text);
        ok &= RawReadText(stmt, 5, scratch, wide);
        ++count;
      }
      state.SetIterationTime(SecondsSince(start));
      Require(ok && count == kSelectRows && text.size() == 20 && wide.size() == 20,
              "select read less than expected");
      benchmark::DoNotOptimize(number + big + ratio);
    }
    SetRowsProcessed(state, kSelectRows);
  });
}

#if VORNA_BENCH_HAVE_SOCI
void SelectSoci(benchmark::State& state, const Backend& backend) {
  Guarded(state, [&] {
    soci::session sql(soci::odbc, SociConnectString(backend));
    int number = 0;
    long long big = 0;
    double ratio = 0;
    std::string text;
    std::string wide;  // read as narrow text
    for (auto _ : state) {
      const auto start = Clock::now();
      soci::statement select = (sql.prepare << kSelectSql, soci::into(number), soci::into(big),
                                soci::into(ratio), soci::into(text), soci::into(wide));
      select.execute();
      int count = 0;
      while (select.fetch()) {
        ++count;
      }
      state.SetIterationTime(SecondsSince(start));
      Require(count == kSelectRows && text.size() == 20 && wide.size() == 20,
              "select read less than expected");
      benchmark::DoNotOptimize(number + big + ratio);
    }
    SetRowsProcessed(state, kSelectRows);
  });
}
#endif

// --- 3. One long text, read whole ---------------------------------------------------------

template <typename Text>
void LongLibrary(benchmark::State& state, const Backend& backend, const LongValue& value) {
  Guarded(state, [&] {
    auto c = ConnectLibrary(backend);
    const std::string sql = LongSelect(value);
    Text text;
    for (auto _ : state) {
      const auto start = Clock::now();
      Require(db::Connector::ExecuteSQL(c.get(), sql), "select");
      Require(db::Connector::Fetch(c.get()), "fetch");
      Require(db::Connector::GetData(c.get(), 1, text), "read");
      state.SetIterationTime(SecondsSince(start));
      Require(text.size() == value.length, "the text arrived cut");
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(value.length));
  });
}

template <typename Text>
void LongRaw(benchmark::State& state, const Backend& backend, const LongValue& value) {
  Guarded(state, [&] {
    RawConnection connection(backend);
    const std::string sql = LongSelect(value);
    Text text;
    std::u16string scratch;
    for (auto _ : state) {
      const auto start = Clock::now();
      RawStatement select(connection);
      select.ExecDirect(sql);
      Check(SQLFetch(select.get()), SQL_HANDLE_STMT, select.get(), "fetch");
      bool ok;
      if constexpr (std::is_same_v<Text, std::string>) {
        ok = RawReadText(select.get(), 1, text);
      } else {
        ok = RawReadText(select.get(), 1, scratch, text);
      }
      state.SetIterationTime(SecondsSince(start));
      Require(ok, "read");
      Require(text.size() == value.length, "the text arrived cut");
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(value.length));
  });
}

#if VORNA_BENCH_HAVE_SOCI
void LongSoci(benchmark::State& state, const Backend& backend, const LongValue& value) {
  Guarded(state, [&] {
    soci::session sql(soci::odbc, SociConnectString(backend));
    const std::string query = LongSelect(value);
    std::string text;
    for (auto _ : state) {
      const auto start = Clock::now();
      sql << query, soci::into(text);
      state.SetIterationTime(SecondsSince(start));
      Require(text.size() == value.length,
              ("SOCI read " + std::to_string(text.size()) + " characters").c_str());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(value.length));
  });
}
#endif

template <typename Fn, typename... Args>
benchmark::internal::Benchmark* Register(const std::string& name, Fn fn, Args... args) {
  return benchmark::RegisterBenchmark(name.c_str(), fn, args...)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
}

}  // namespace

void RegisterDataExchange(const std::vector<Backend>& backends) {
  for (const Backend& backend : backends) {
    try {
      if (!SkipSetup()) {
        CreateTables(backend);
      }
    } catch (const BenchError& e) {
      std::fprintf(stderr, "bench: %s; skipping its data workloads\n", e.what());
      continue;
    }
    const std::string b = backend.name;
    const int insertIterations = 2;
    Register("insert/" + b + "/lib", InsertLibrary, backend)->Iterations(insertIterations);
    Register("insert/" + b + "/raw", InsertRaw, backend, true)->Iterations(insertIterations);
    Register("insert/" + b + "/raw_bound_once", InsertRaw, backend, false)
        ->Iterations(insertIterations);
#if VORNA_BENCH_HAVE_SOCI
    Register("insert/" + b + "/soci", InsertSoci, backend)->Iterations(insertIterations);
#endif

    Register("select/" + b + "/lib", SelectLibrary, backend)->Iterations(2);
    Register("select/" + b + "/raw", SelectRaw, backend)->Iterations(2);
#if VORNA_BENCH_HAVE_SOCI
    Register("select/" + b + "/soci", SelectSoci, backend)->Iterations(2);
#endif

    for (const LongValue& value : kLongValues) {
      const std::string prefix = "longtext/" + b + "/" + value.label;
      const int iterations = value.length > (1U << 20) ? 3 : 10;
      Register(prefix + "/narrow/lib", LongLibrary<std::string>, backend, value)
          ->Iterations(iterations);
      Register(prefix + "/narrow/raw", LongRaw<std::string>, backend, value)
          ->Iterations(iterations);
#if VORNA_BENCH_HAVE_SOCI
      Register(prefix + "/narrow/soci", LongSoci, backend, value)->Iterations(iterations);
#endif
      Register(prefix + "/wide/lib", LongLibrary<std::wstring>, backend, value)
          ->Iterations(iterations);
      Register(prefix + "/wide/raw", LongRaw<std::wstring>, backend, value)->Iterations(iterations);
    }
  }
}

}  // namespace vorna_bench
