// The per-row path on a real driver, counted in instructions: a prepared INSERT of 4 000 rows of
// (int, double, text) in one transaction, then a SELECT of them with every column read, on the
// embedded SQLite data source. The library and raw ODBC making the same driver calls each run it
// once per iteration; scripts/bench counts the instructions of everything that runs inside the
// workload (library, driver manager and driver) under callgrind, where the timings of a shared
// machine would not settle a difference of a per cent.
#include <optional>
#include <string>

#include "Support.h"

namespace vorna_bench {

namespace {

constexpr int kRowPathRows = 4000;
constexpr const char* kRowPathTable = "vorna_bench_rowpath";
const std::string kRowPathInsert =
    std::string("INSERT INTO ") + kRowPathTable + " VALUES (?, ?, ?)";
const std::string kRowPathSelect = std::string("SELECT i, d, t FROM ") + kRowPathTable;

void CreateRowPathTable(db::Connector::_Handle* c) {
  Require(db::Connector::ExecuteSQL(c, std::string("DROP TABLE IF EXISTS ") + kRowPathTable),
          "drop the row-path table");
  Require(db::Connector::ExecuteSQL(c, std::string("CREATE TABLE ") + kRowPathTable +
                                           " (i INTEGER, d DOUBLE PRECISION, t VARCHAR(40))"),
          "create the row-path table");
}

// Checks, outside the counted part, what a run read, and empties the table for the next run.
void CheckAndClear(db::Connector::_Handle* c, long long readSum, std::size_t readLength) {
  const long long n = kRowPathRows;
  Require(readSum == n * (n - 1) / 2, "the rows read differ from the rows inserted");
  Require(readLength == static_cast<std::size_t>(n) * 20, "the texts read differ");
  Require(db::Connector::ExecuteSQL(c, std::string("DELETE FROM ") + kRowPathTable), "clear");
}

void RowPathLibrary(benchmark::State& state) {
  Guarded(state, [&] {
    auto owner = ConnectLibrary(SqliteBackend());
    db::Connector::_Handle* c = owner.get();
    CreateRowPathTable(c);
    const auto& rows = SampleRows();
    for (auto _ : state) {
      long long sum = 0;
      std::size_t length = 0;
      {
        const CollectedScope collected;
        Require(db::Connector::BeginTransaction(c), "BeginTransaction");
        Require(db::Connector::Prepare(c, kRowPathInsert), "prepare the insert");
        bool ok = true;
        for (int r = 0; r < kRowPathRows; ++r) {
          const SampleRow& row = rows[static_cast<std::size_t>(r) % rows.size()];
          db::Connector::SetParam(c, 1, r);
          db::Connector::SetParam(c, 2, row.ratio);
          db::Connector::SetParam(c, 3, row.text);
          ok &= db::Connector::Execute(c);
        }
        Require(ok, "insert");
        Require(db::Connector::Commit(c), "Commit");
        Require(db::Connector::Prepare(c, kRowPathSelect), "prepare the select");
        Require(db::Connector::Execute(c), "select");
        int number = 0;
        double ratio = 0;
        std::string text;
        while (db::Connector::Fetch(c)) {
          ok &= db::Connector::GetData(c, 1, number);
          ok &= db::Connector::GetData(c, 2, ratio);
          ok &= db::Connector::GetData(c, 3, text);
          sum += number;
          length += text.size();
        }
        Require(ok, "read");
        benchmark::DoNotOptimize(ratio);
      }
      state.PauseTiming();
      CheckAndClear(c, sum, length);
      state.ResumeTiming();
    }
  });
}

// The same driver calls as the library makes per row: each parameter bound again before each
// execution (as SetParam does), the transaction's calls as BeginTransaction and Commit make
// them, and texts read as RawReadText does.
void RowPathRaw(benchmark::State& state) {
  Guarded(state, [&] {
    auto setup = ConnectLibrary(SqliteBackend());
    CreateRowPathTable(setup.get());
    RawConnection connection(SqliteBackend());
    const auto& rows = SampleRows();
    for (auto _ : state) {
      long long sum = 0;
      std::size_t length = 0;
      // Freed after the counted part, like the library's statement, which lives on until the
      // next Prepare or ExecuteSQL: freeing a result set is the driver's work, not the row path.
      std::optional<RawStatement> select;
      {
        const CollectedScope collected;
        RawBeginTransaction(connection);
        {
          RawStatement insert(connection);
          insert.Prepare(kRowPathInsert);
          SQLINTEGER number = 0;
          double ratio = 0;
          std::string text;
          SQLLEN numberLength = 0;
          SQLLEN ratioLength = 0;
          SQLLEN textLength = SQL_NTS;
          bool ok = true;
          for (int r = 0; r < kRowPathRows; ++r) {
            const SampleRow& row = rows[static_cast<std::size_t>(r) % rows.size()];
            number = r;
            ratio = row.ratio;
            text.assign(row.text);
            SQLBindParameter(insert.get(), 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0,
                             &number, 0, &numberLength);
            SQLBindParameter(insert.get(), 2, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 0, 0,
                             &ratio, 0, &ratioLength);
            SQLBindParameter(insert.get(), 3, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_CHAR, text.size(), 0,
                             text.data(), static_cast<SQLLEN>(text.size() + 1), &textLength);
            ok &= Ok(SQLExecute(insert.get()));
          }
          Require(ok, "insert");
        }
        RawCommit(connection);
        select.emplace(connection);
        const SQLHSTMT stmt = select->get();
        select->Prepare(kRowPathSelect);
        Check(SQLExecute(stmt), SQL_HANDLE_STMT, stmt, "select");
        SQLINTEGER number = 0;
        double ratio = 0;
        std::string text;
        bool ok = true;
        while (Ok(SQLFetch(stmt))) {
          SQLLEN indicator = 0;
          ok &= Ok(SQLGetData(stmt, 1, SQL_C_SLONG, &number, sizeof number, &indicator));
          ok &= Ok(SQLGetData(stmt, 2, SQL_C_DOUBLE, &ratio, sizeof ratio, &indicator));
          ok &= RawReadText(stmt, 3, text);
          sum += number;
          length += text.size();
        }
        Require(ok, "read");
        benchmark::DoNotOptimize(ratio);
      }
      state.PauseTiming();
      CheckAndClear(setup.get(), sum, length);
      state.ResumeTiming();
    }
  });
}

}  // namespace

void RegisterRowPath() {
  // Counted once per variant; timed like the data workloads otherwise.
  const int iterations = CountIterations() > 0 ? 1 : 5;
  const int repetitions = CountIterations() > 0 ? 1 : 9;
  for (const auto& [name, fn] : {std::pair{"rowpath/sqlite/lib", &RowPathLibrary},
                                 std::pair{"rowpath/sqlite/raw", &RowPathRaw}}) {
    benchmark::RegisterBenchmark(name, fn)
        ->Iterations(iterations)
        ->Repetitions(repetitions)
        ->Unit(benchmark::kMillisecond);
  }
}

}  // namespace vorna_bench
