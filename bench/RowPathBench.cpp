// The per-row path on a real driver, counted in instructions: a prepared INSERT of 4 000 rows of
// (int, double, text) in one transaction, then a SELECT of them with every column read, on the
// embedded SQLite data source; the typed variant adds a timestamp and a decimal column, which
// raw ODBC binds and reads as a program without the library would: the timestamp as the driver's
// struct, the decimal as text (SQL_C_NUMERIC loses digits on every driver). The library and raw
// ODBC making the same driver calls each run it once per iteration; scripts/bench counts the
// instructions of everything that runs inside the workload (library, driver manager and driver)
// under callgrind, where the timings of a shared machine would not settle a difference of a per
// cent.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "Support.h"

namespace vorna_bench {

namespace {

constexpr int kRowPathRows = 4000;
constexpr const char* kRowPathTable = "vorna_bench_rowpath";

std::string RowPathInsert(bool typed) {
  return std::string("INSERT INTO ") + kRowPathTable +
         (typed ? " VALUES (?, ?, ?, ?, ?)" : " VALUES (?, ?, ?)");
}
std::string RowPathSelect(bool typed) {
  return std::string("SELECT i, d, t") + (typed ? ", ts, m" : "") + " FROM " + kRowPathTable;
}

void CreateRowPathTable(db::Connector::_Handle* c, bool typed) {
  Require(db::Connector::ExecuteSQL(c, std::string("DROP TABLE IF EXISTS ") + kRowPathTable),
          "drop the row-path table");
  Require(db::Connector::ExecuteSQL(c, std::string("CREATE TABLE ") + kRowPathTable +
                                           " (i INTEGER, d DOUBLE PRECISION, t VARCHAR(40)" +
                                           (typed ? ", ts TIMESTAMP, m DECIMAL(20,2))" : ")")),
          "create the row-path table");
}

// The typed columns' values of row r, made before the counted part: a timestamp with
// milliseconds (what SQLite's struct binding keeps) and a decimal of two places.
db::Timestamp StampOf(int r) {
  return {2024, 1 + r % 12, 1 + r % 28, r % 24, r % 60, (r * 7) % 60, (r % 1000) * 1000000};
}
// No trailing zero: SQLite stores a DECIMAL column's value as a REAL, which drops it.
std::string DecimalOf(int r) { return std::to_string(r) + "." + std::to_string(r % 9 + 1) + "5"; }

// What a run read of the typed columns, to check outside the counted part.
struct TypedSums {
  long long minutes = 0;
  std::size_t decimalLength = 0;
};

// Checks, outside the counted part, what a run read, and empties the table for the next run.
void CheckAndClear(db::Connector::_Handle* c, long long readSum, std::size_t readLength, bool typed,
                   const TypedSums& sums) {
  const long long n = kRowPathRows;
  Require(readSum == n * (n - 1) / 2, "the rows read differ from the rows inserted");
  Require(readLength == static_cast<std::size_t>(n) * 20, "the texts read differ");
  if (typed) {
    long long minutes = 0;
    std::size_t length = 0;
    for (int r = 0; r < kRowPathRows; ++r) {
      minutes += StampOf(r).minute;
      length += DecimalOf(r).size();
    }
    Require(sums.minutes == minutes && sums.decimalLength == length,
            "the timestamps or decimals read differ");
  }
  Require(db::Connector::ExecuteSQL(c, std::string("DELETE FROM ") + kRowPathTable), "clear");
}

void RowPathLibrary(benchmark::State& state, bool typed) {
  Guarded(state, [&] {
    auto owner = ConnectLibrary(SqliteBackend());
    db::Connector::_Handle* c = owner.get();
    CreateRowPathTable(c, typed);
    const auto& rows = SampleRows();
    std::vector<db::Timestamp> stamps;
    std::vector<db::Decimal> decimals;
    for (int r = 0; typed && r < kRowPathRows; ++r) {
      stamps.push_back(StampOf(r));
      decimals.push_back({DecimalOf(r)});
    }
    const std::string insert = RowPathInsert(typed);
    const std::string select = RowPathSelect(typed);
    for (auto _ : state) {
      long long sum = 0;
      std::size_t length = 0;
      TypedSums sums;
      {
        const CollectedScope collected;
        Require(db::Connector::BeginTransaction(c), "BeginTransaction");
        Require(db::Connector::Prepare(c, insert), "prepare the insert");
        bool ok = true;
        for (int r = 0; r < kRowPathRows; ++r) {
          const SampleRow& row = rows[static_cast<std::size_t>(r) % rows.size()];
          db::Connector::SetParam(c, 1, r);
          db::Connector::SetParam(c, 2, row.ratio);
          db::Connector::SetParam(c, 3, row.text);
          if (typed) {
            ok &= db::Connector::SetParam(c, 4, stamps[static_cast<std::size_t>(r)]);
            ok &= db::Connector::SetParam(c, 5, decimals[static_cast<std::size_t>(r)]);
          }
          ok &= db::Connector::Execute(c);
        }
        Require(ok, "insert");
        Require(db::Connector::Commit(c), "Commit");
        Require(db::Connector::Prepare(c, select), "prepare the select");
        Require(db::Connector::Execute(c), "select");
        int number = 0;
        double ratio = 0;
        std::string text;
        db::Timestamp stamp;
        db::Decimal decimal;
        while (db::Connector::Fetch(c)) {
          ok &= db::Connector::GetData(c, 1, number);
          ok &= db::Connector::GetData(c, 2, ratio);
          ok &= db::Connector::GetData(c, 3, text);
          if (typed) {
            ok &= db::Connector::GetData(c, 4, stamp);
            ok &= db::Connector::GetData(c, 5, decimal);
            sums.minutes += stamp.minute;
            sums.decimalLength += decimal.text.size();
          }
          sum += number;
          length += text.size();
        }
        Require(ok, "read");
        benchmark::DoNotOptimize(ratio);
      }
      state.PauseTiming();
      CheckAndClear(c, sum, length, typed, sums);
      state.ResumeTiming();
    }
  });
}

// The same driver calls as the library makes per row: each parameter bound again before each
// execution (as SetParam does), the transaction's calls as BeginTransaction and Commit make
// them, and texts read as RawReadText does.
void RowPathRaw(benchmark::State& state, bool typed) {
  Guarded(state, [&] {
    auto setup = ConnectLibrary(SqliteBackend());
    CreateRowPathTable(setup.get(), typed);
    RawConnection connection(SqliteBackend());
    const auto& rows = SampleRows();
    std::vector<SQL_TIMESTAMP_STRUCT> stamps;
    std::vector<std::string> decimals;
    for (int r = 0; typed && r < kRowPathRows; ++r) {
      const db::Timestamp t = StampOf(r);
      stamps.push_back({static_cast<SQLSMALLINT>(t.year), static_cast<SQLUSMALLINT>(t.month),
                        static_cast<SQLUSMALLINT>(t.day), static_cast<SQLUSMALLINT>(t.hour),
                        static_cast<SQLUSMALLINT>(t.minute), static_cast<SQLUSMALLINT>(t.second),
                        static_cast<SQLUINTEGER>(t.nanosecond)});
      decimals.push_back(DecimalOf(r));
    }
    const std::string insertSql = RowPathInsert(typed);
    const std::string selectSql = RowPathSelect(typed);
    for (auto _ : state) {
      long long sum = 0;
      std::size_t length = 0;
      TypedSums sums;
      // Freed after the counted part, like the library's statement, which lives on until the
      // next Prepare or ExecuteSQL: freeing a result set is the driver's work, not the row path.
      std::optional<RawStatement> select;
      {
        const CollectedScope collected;
        RawBeginTransaction(connection);
        {
          RawStatement insert(connection);
          insert.Prepare(insertSql);
          SQLINTEGER number = 0;
          double ratio = 0;
          std::string text;
          SQL_TIMESTAMP_STRUCT stamp{};
          std::string decimal;
          SQLLEN numberLength = 0;
          SQLLEN ratioLength = 0;
          SQLLEN textLength = SQL_NTS;
          SQLLEN stampLength = 0;
          SQLLEN decimalLength = SQL_NTS;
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
            if (typed) {
              stamp = stamps[static_cast<std::size_t>(r)];
              decimal.assign(decimals[static_cast<std::size_t>(r)]);
              SQLBindParameter(insert.get(), 4, SQL_PARAM_INPUT, SQL_C_TYPE_TIMESTAMP,
                               SQL_TYPE_TIMESTAMP, 23, 3, &stamp, 0, &stampLength);
              SQLBindParameter(insert.get(), 5, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_DECIMAL,
                               decimal.size() - 1, 2, decimal.data(),
                               static_cast<SQLLEN>(decimal.size() + 1), &decimalLength);
            }
            ok &= Ok(SQLExecute(insert.get()));
          }
          Require(ok, "insert");
        }
        RawCommit(connection);
        select.emplace(connection);
        const SQLHSTMT stmt = select->get();
        select->Prepare(selectSql);
        Check(SQLExecute(stmt), SQL_HANDLE_STMT, stmt, "select");
        SQLINTEGER number = 0;
        double ratio = 0;
        std::string text;
        SQL_TIMESTAMP_STRUCT stamp{};
        std::string decimal;
        bool ok = true;
        while (Ok(SQLFetch(stmt))) {
          SQLLEN indicator = 0;
          ok &= Ok(SQLGetData(stmt, 1, SQL_C_SLONG, &number, sizeof number, &indicator));
          ok &= Ok(SQLGetData(stmt, 2, SQL_C_DOUBLE, &ratio, sizeof ratio, &indicator));
          ok &= RawReadText(stmt, 3, text);
          if (typed) {
            ok &= Ok(SQLGetData(stmt, 4, SQL_C_TYPE_TIMESTAMP, &stamp, sizeof stamp, &indicator));
            ok &= RawReadText(stmt, 5, decimal);
            sums.minutes += stamp.minute;
            sums.decimalLength += decimal.size();
          }
          sum += number;
          length += text.size();
        }
        Require(ok, "read");
        benchmark::DoNotOptimize(ratio);
      }
      state.PauseTiming();
      CheckAndClear(setup.get(), sum, length, typed, sums);
      state.ResumeTiming();
    }
  });
}

}  // namespace

void RegisterRowPath() {
  // Counted once per variant; timed like the data workloads otherwise.
  const int iterations = CountIterations() > 0 ? 1 : 5;
  const int repetitions = CountIterations() > 0 ? 1 : 9;
  const struct {
    const char* name;
    void (*fn)(benchmark::State&, bool);
    bool typed;
  } variants[] = {
      {"rowpath/sqlite/lib", &RowPathLibrary, false},
      {"rowpath/sqlite/raw", &RowPathRaw, false},
      {"rowpath/sqlite-typed/lib", &RowPathLibrary, true},
      {"rowpath/sqlite-typed/raw", &RowPathRaw, true},
  };
  for (const auto& variant : variants) {
    benchmark::RegisterBenchmark(variant.name, variant.fn, variant.typed)
        ->Iterations(iterations)
        ->Repetitions(repetitions)
        ->Unit(benchmark::kMillisecond);
  }
}

}  // namespace vorna_bench
