// The batch INSERT of workload 1b in instructions: 20 000 sample rows on the embedded SQLite data
// source (and on MariaDB when its server answers), through the library's batch, row by row, and
// raw ODBC with arrays of 1000 or one execution per row. Only callgrind runs these
// (scripts/bench); the timings are workload 1b's.
//
// The "add" and "fill" variants count only a caller's per-row work before any execution (five
// SetParam and an AddBatch, against writing the row into raw arrays); the others count
// everything from the prepare to the last execution, so that what the library adds to the
// executions shows too.
#include <string>
#include <vector>

#include "Support.h"

namespace vorna_bench {

namespace {

constexpr int kBatchPathRows = 20000;
// A temporary table: the same name in every variant (SQLite's compile of an INSERT, which its
// driver makes for every row, costs more for some table names than for others) and no clash
// between the variants, which scripts/bench counts all at once on one database.
const std::string kBatchPathTable = "vorna_bench_batchpath";
const std::string kBatchPathInsert = "INSERT INTO " + kBatchPathTable + " VALUES (?, ?, ?, ?, ?)";
const std::string kCountSql = "SELECT COUNT(*), SUM(i) FROM " + kBatchPathTable;

enum class Counted {
  kAll,   // from the prepare to the last execution
  kAdds,  // the per-row work before any execution
};

void Run(db::Connector::_Handle* h, const std::string& sql) {
  Require(db::Connector::ExecuteSQL(h, sql), sql.c_str());
}
void Run(const RawConnection& connection, const std::string& sql) {
  RawExecDirect(connection, sql);
}

void CountAndSum(db::Connector::_Handle* h, long long& count, long long& sum) {
  Run(h, kCountSql);
  Require(db::Connector::Fetch(h) && db::Connector::GetData(h, 1, count) &&
              db::Connector::GetData(h, 2, sum),
          "read the count");
}
void CountAndSum(const RawConnection& connection, long long& count, long long& sum) {
  RawStatement select(connection);
  select.ExecDirect(kCountSql);
  SQLLEN indicator = 0;
  Require(Ok(SQLFetch(select.get())) &&
              Ok(SQLGetData(select.get(), 1, SQL_C_SBIGINT, &count, 0, &indicator)) &&
              Ok(SQLGetData(select.get(), 2, SQL_C_SBIGINT, &sum, 0, &indicator)),
          "read the count");
}

// Creates the table on `connection`, then runs `body(counted)` inside BEGIN ... COMMIT once
// uncounted, so that every buffer has grown to its size, and once per iteration counted; checks
// after each run that the table holds every row, and empties it.
template <typename Connection, typename Body>
void OnTable(benchmark::State& state, const Connection& connection, Body body) {
  Run(connection, "DROP TABLE IF EXISTS " + kBatchPathTable);
  Run(connection, "CREATE TEMPORARY TABLE " + kBatchPathTable + " " + kRowColumns);
  const auto once = [&](bool counted) {
    Run(connection, "BEGIN");
    body(counted);
    Run(connection, "COMMIT");
    long long count = 0;
    long long sum = 0;
    CountAndSum(connection, count, sum);
    const long long n = kBatchPathRows;
    Require(count == n && sum == n * (n - 1) / 2, "the rows stored differ from those inserted");
    Run(connection, "DELETE FROM " + kBatchPathTable);
  };
  once(false);
  for (auto _ : state) {
    once(true);
  }
}

// SetParam five times per row, then AddBatch (one ExecuteBatch at the end) or Execute.
void Library(benchmark::State& state, const Backend& backend, bool batch, Counted counted) {
  Guarded(state, [&] {
    auto owner = ConnectLibrary(backend);
    db::Connector::_Handle* h = owner.get();
    OnTable(state, h, [&](bool counting) {
      const auto& rows = SampleRows();
      bool ok = true;
      {
        const CollectedScope all(counting && counted == Counted::kAll);
        Require(db::Connector::Prepare(h, kBatchPathInsert), "prepare");
        const CollectedScope adds(counting && counted == Counted::kAdds);
        for (int r = 0; r < kBatchPathRows; ++r) {
          const SampleRow& row = rows[static_cast<std::size_t>(r) % rows.size()];
          SetSampleParams(h, r, row);
          ok &= batch ? db::Connector::AddBatch(h) : db::Connector::Execute(h);
        }
      }
      if (batch) {
        const CollectedScope all(counting && counted == Counted::kAll);
        ok &= db::Connector::ExecuteBatch(h);
      }
      Require(ok, "insert");
    });
  });
}

// Arrays of kRawArrayRows bound once and filled for each execution, or one row's buffers bound
// once and refreshed for each execution: the least a raw caller can do.
void Raw(benchmark::State& state, const Backend& backend, bool arrays, Counted counted) {
  Guarded(state, [&] {
    RawConnection connection(backend);
    RawArrays many;
    OnTable(state, connection, [&](bool counting) {
      const auto& rows = SampleRows();
      RawStatement insert(connection);
      const SQLHSTMT stmt = insert.get();
      bool ok = true;
      {
        const CollectedScope all(counting && counted == Counted::kAll);
        insert.Prepare(kBatchPathInsert);
        const SQLULEN size = arrays ? kRawArrayRows : 1;
        // NOLINTNEXTLINE(performance-no-int-to-ptr): ODBC's way
        SQLSetStmtAttr(stmt, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(size), 0);
        many.Bind(stmt);
        for (int r = 0; r < kBatchPathRows; r += static_cast<int>(size)) {
          {
            const CollectedScope adds(counting && counted == Counted::kAdds);
            for (std::size_t k = 0; k < size; ++k) {
              const int number = r + static_cast<int>(k);
              many.Take(k, number, rows[static_cast<std::size_t>(number) % rows.size()]);
            }
          }
          ok &= Ok(SQLExecute(stmt));
        }
      }
      Require(ok, "insert");
    });
  });
}

}  // namespace

void RegisterBatchPath() {
  if (CountIterations() == 0) {
    return;
  }
  std::vector<Backend> backends{SqliteBackend()};
  if (const Backend maria = MariaDbBackend(); !maria.name.empty()) {
    try {
      const RawConnection probe(maria);
      backends.push_back(maria);
    } catch (const BenchError&) {
      // Its server is not running: SQLite alone.
    }
  }
  struct Variant {
    const char* name;
    bool library;
    bool many;  // a batch, or raw arrays
    Counted counted;
  };
  const Variant variants[] = {
      {"lib_add", true, true, Counted::kAdds},  {"raw_fill", false, true, Counted::kAdds},
      {"lib_batch", true, true, Counted::kAll}, {"raw_array", false, true, Counted::kAll},
      {"lib_rows", true, false, Counted::kAll}, {"raw_rows", false, false, Counted::kAll},
  };
  for (const Backend& backend : backends) {
    for (const Variant& v : variants) {
      benchmark::RegisterBenchmark(("batchpath/" + backend.name + "/" + v.name).c_str(),
                                   [v, backend](benchmark::State& state) {
                                     (v.library ? Library : Raw)(state, backend, v.many, v.counted);
                                   })
          ->Iterations(1)
          ->Repetitions(1)
          ->Unit(benchmark::kMillisecond);
    }
  }
}

}  // namespace vorna_bench
