// Workloads 1-3 on real drivers: a prepared INSERT of N rows in one transaction, a SELECT of
// 100 000 rows with every column read, and one long text read whole. Each is written for the
// library, for raw ODBC making the same driver calls, and for SOCI; one benchmark per workload
// runs the variants in turn (Paired), and only the work itself is timed: connecting, checking
// and cleaning up stay outside.
//
// Every variant uses its API's own transaction calls: the library BeginTransaction and Commit,
// raw ODBC the calls they make (autocommit off, SQLEndTran, autocommit on), SOCI begin() and
// commit(). A BEGIN sent as SQL is no substitute: through SOCI it is prepared, psqlODBC does not
// see it as a transaction start and commits after the first INSERT. SOCI 4.0 has no wide strings:
// its variants bind and read the wide column as narrow text (the same characters), which spares
// SOCI the UTF-16 conversion. The C++ layer (Database.hpp) runs the INSERT and SELECT beside
// the flat calls it is made of, in a Transaction object (BeginTransaction and Commit beneath).
#include <Vorna/Base/Database.hpp>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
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

// --- Pairs ------------------------------------------------------------------------------

// One variant of a workload: the library, raw ODBC or SOCI, connected before timing. `run` does
// the workload once and returns the seconds of its timed part; checking and cleaning up after it
// stay outside that part.
struct Variant {
  std::string name;
  std::function<double()> run;
};
using VariantFactory = std::function<Variant()>;

// Every iteration runs each variant once, one after the other in an order that rotates, so that
// the variants of a pair meet the same load of a busy machine within a second. A repetition
// reports each variant's mean time per run as the counter "<variant>_ns"; the report pairs the
// variants of a repetition.
void Paired(benchmark::State& state, const std::vector<VariantFactory>& factories) {
  Guarded(state, [&] {
    // The variants connect in an order that changes from run to run too: on PostgreSQL the
    // connection opened first in a process was measured 2-3 times slower per round trip than the
    // others, whichever variant it served.
    static std::size_t runs = 0;
    const std::size_t first = runs++ % factories.size();
    std::vector<Variant> variants(factories.size());
    for (std::size_t k = 0; k < factories.size(); ++k) {
      const std::size_t v = (first + k) % factories.size();
      variants[v] = factories[v]();
    }
    std::vector<double> seconds(variants.size(), 0.0);
    std::size_t turn = 0;
    for (auto _ : state) {
      double total = 0;
      for (std::size_t k = 0; k < variants.size(); ++k) {
        const std::size_t v = (turn + k) % variants.size();
        const double taken = variants[v].run();
        seconds[v] += taken;
        total += taken;
      }
      ++turn;
      state.SetIterationTime(total);
    }
    for (std::size_t v = 0; v < variants.size(); ++v) {
      state.counters[variants[v].name + "_ns"] =
          benchmark::Counter(seconds[v] * 1e9, benchmark::Counter::kAvgIterations);
    }
  });
}

// --- 1. Prepared INSERT -------------------------------------------------------------------

Variant InsertLibrary(const Backend& backend) {
  auto c = std::make_shared<ConnectorPtr>(ConnectLibrary(backend));
  auto verify = std::make_shared<RawConnection>(backend);
  return {"lib", [c, verify, n = InsertRows(backend)] {
            db::Connector::_Handle* h = c->get();
            const auto& rows = SampleRows();
            const auto start = Clock::now();
            Require(db::Connector::BeginTransaction(h), "BeginTransaction");
            Require(db::Connector::Prepare(h, kInsertSql), "prepare");
            bool ok = true;
            for (int r = 0; r < n; ++r) {
              const SampleRow& row = rows[static_cast<std::size_t>(r) % rows.size()];
              SetSampleParams(h, r, row);
              ok &= db::Connector::Execute(h);
            }
            Require(ok, "insert");
            Require(db::Connector::Commit(h), "Commit");
            const double taken = SecondsSince(start);
            VerifyInserted(*verify, n);
            Require(db::Connector::ExecuteSQL(h, std::string("DELETE FROM ") + kInsertTable),
                    "clear");
            return taken;
          }};
}

// The same work through the C++ layer: the statement's variadic Execute per row.
Variant InsertLayer(const Backend& backend) {
  auto c = std::make_shared<db::Sql::Connection>(backend.dsn, backend.user, backend.password);
  auto verify = std::make_shared<RawConnection>(backend);
  return {"cpp", [c, verify, n = InsertRows(backend)] {
            const auto& rows = SampleRows();
            const auto start = Clock::now();
            db::Sql::Transaction transaction = c->Begin();
            db::Sql::Statement insert = c->Prepare(kInsertSql);
            for (int r = 0; r < n; ++r) {
              const SampleRow& row = rows[static_cast<std::size_t>(r) % rows.size()];
              insert.Execute(r, row.big, row.ratio, row.text, row.wide);
            }
            transaction.Commit();
            const double taken = SecondsSince(start);
            VerifyInserted(*verify, n);
            c->Execute(std::string("DELETE FROM ") + kInsertTable);
            return taken;
          }};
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

  RawRow() {
    text.reserve(64);
    wide.reserve(64);
  }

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
Variant InsertRaw(const Backend& backend, bool rebind) {
  auto connection = std::make_shared<RawConnection>(backend);
  auto buffers = std::make_shared<RawRow>();
  return {rebind ? "raw" : "raw_bound_once",
          [connection, buffers, rebind, n = InsertRows(backend)] {
            const auto& rows = SampleRows();
            const auto start = Clock::now();
            RawBeginTransaction(*connection);
            {
              RawStatement insert(*connection);
              insert.Prepare(kInsertSql);
              buffers->Take(0, rows[0]);
              buffers->Bind(insert.get());
              bool ok = true;
              for (int r = 0; r < n; ++r) {
                buffers->Take(r, rows[static_cast<std::size_t>(r) % rows.size()]);
                if (rebind) {
                  buffers->Bind(insert.get());
                }
                ok &= Ok(SQLExecute(insert.get()));
              }
              Require(ok, "insert");
            }
            RawCommit(*connection);
            const double taken = SecondsSince(start);
            VerifyInserted(*connection, n);
            RawExecDirect(*connection, std::string("DELETE FROM ") + kInsertTable);
            return taken;
          }};
}

// --- 1b. The same INSERT as a batch ---------------------------------------------------------

// Rows of the batch workload: the same on every driver, row by row included.
constexpr int kBatchRows = 20000;

// Row by row through the library (`batch` false) or as one batch: the same SetParam calls, then
// Execute per row or AddBatch per row and one ExecuteBatch.
Variant BatchLibrary(const Backend& backend, bool batch) {
  auto c = std::make_shared<ConnectorPtr>(ConnectLibrary(backend));
  auto verify = std::make_shared<RawConnection>(backend);
  return {batch ? "lib_batch" : "lib_rows", [c, verify, batch] {
            db::Connector::_Handle* h = c->get();
            const auto& rows = SampleRows();
            const auto start = Clock::now();
            Require(db::Connector::BeginTransaction(h), "BeginTransaction");
            Require(db::Connector::Prepare(h, kInsertSql), "prepare");
            bool ok = true;
            for (int r = 0; r < kBatchRows; ++r) {
              const SampleRow& row = rows[static_cast<std::size_t>(r) % rows.size()];
              SetSampleParams(h, r, row);
              ok &= batch ? db::Connector::AddBatch(h) : db::Connector::Execute(h);
            }
            if (batch) {
              ok &= db::Connector::ExecuteBatch(h);
            }
            Require(ok, "insert");
            Require(db::Connector::Commit(h), "Commit");
            const double taken = SecondsSince(start);
            VerifyInserted(*verify, kBatchRows);
            Require(db::Connector::ExecuteSQL(h, std::string("DELETE FROM ") + kInsertTable),
                    "clear");
            return taken;
          }};
}

enum class RawBatch {
  kRows,        // one execution per row, the buffers bound once
  kArrays,      // arrays of kRawArrayRows, bound once
  kArraysAsLib  // the same arrays, and every value also bound on its own per row as SetParam does
};

Variant BatchRaw(const Backend& backend, RawBatch kind) {
  auto connection = std::make_shared<RawConnection>(backend);
  auto single = std::make_shared<RawRow>();
  auto many = std::make_shared<RawArrays>();
  const bool arrays = kind != RawBatch::kRows;
  const bool bindEach = kind == RawBatch::kArraysAsLib;
  const char* name = !arrays ? "raw_rows" : bindEach ? "raw_array_same_calls" : "raw_array";
  return {name, [connection, single, many, arrays, bindEach] {
            const auto& rows = SampleRows();
            const auto start = Clock::now();
            RawBeginTransaction(*connection);
            {
              RawStatement insert(*connection);
              insert.Prepare(kInsertSql);
              const SQLHSTMT stmt = insert.get();
              bool ok = true;
              if (arrays) {
                SQLSetStmtAttr(stmt, SQL_ATTR_PARAMSET_SIZE,
                               // NOLINTNEXTLINE(performance-no-int-to-ptr): ODBC's way
                               reinterpret_cast<SQLPOINTER>(SQLULEN{kRawArrayRows}), 0);
                many->Bind(stmt);
                for (int r = 0; r < kBatchRows; r += kRawArrayRows) {
                  for (int k = 0; k < kRawArrayRows; ++k) {
                    const SampleRow& row = rows[static_cast<std::size_t>(r + k) % rows.size()];
                    if (bindEach) {
                      single->Take(r + k, row);
                      single->Bind(stmt);
                    }
                    many->Take(static_cast<std::size_t>(k), r + k, row);
                  }
                  if (bindEach) {
                    many->Bind(stmt);
                  }
                  ok &= Ok(SQLExecute(stmt));
                  while (Ok(SQLMoreResults(stmt))) {
                  }
                }
              } else {
                single->Take(0, rows[0]);
                single->Bind(stmt);
                for (int r = 0; r < kBatchRows; ++r) {
                  single->Take(r, rows[static_cast<std::size_t>(r) % rows.size()]);
                  ok &= Ok(SQLExecute(stmt));
                }
              }
              Require(ok, "insert");
            }
            RawCommit(*connection);
            const double taken = SecondsSince(start);
            VerifyInserted(*connection, kBatchRows);
            RawExecDirect(*connection, std::string("DELETE FROM ") + kInsertTable);
            return taken;
          }};
}

#if VORNA_BENCH_HAVE_SOCI
struct SociInsert {
  soci::session sql;
  int number = 0;
  long long big = 0;
  double ratio = 0;
  std::string text;
  std::string wide;  // the same characters, narrow
  std::vector<std::string> narrowed;

  explicit SociInsert(const Backend& backend) : sql(soci::odbc, SociConnectString(backend)) {
    for (const SampleRow& row : SampleRows()) {
      narrowed.emplace_back(row.wide.begin(), row.wide.end());
    }
  }
};

Variant InsertSoci(const Backend& backend) {
  auto s = std::make_shared<SociInsert>(backend);
  auto verify = std::make_shared<RawConnection>(backend);
  return {"soci", [s, verify, n = InsertRows(backend)] {
            const auto& rows = SampleRows();
            const auto start = Clock::now();
            s->sql.begin();
            {
              soci::statement insert =
                  (s->sql.prepare << std::string("INSERT INTO ") + kInsertTable +
                                         " VALUES (:i, :b, :d, :t, :w)",
                   soci::use(s->number), soci::use(s->big), soci::use(s->ratio), soci::use(s->text),
                   soci::use(s->wide));
              for (int r = 0; r < n; ++r) {
                const std::size_t k = static_cast<std::size_t>(r) % rows.size();
                s->number = r;
                s->big = rows[k].big;
                s->ratio = rows[k].ratio;
                s->text = rows[k].text;
                s->wide = s->narrowed[k];
                insert.execute(true);
              }
            }
            s->sql.commit();
            const double taken = SecondsSince(start);
            VerifyInserted(*verify, n);
            s->sql << std::string("DELETE FROM ") + kInsertTable;
            return taken;
          }};
}
#endif

// --- 2. SELECT of 100 000 rows ------------------------------------------------------------

struct Row {
  int number = 0;
  long long big = 0;
  double ratio = 0;
  std::string text;
  std::wstring wide;
  std::string narrowWide;  // SOCI's stand-in for the wide column
  std::u16string scratch;
};

void CheckRows(int count, const Row& row, std::size_t wideLength) {
  Require(count == kSelectRows && row.text.size() == 20 && wideLength == 20,
          "select read less than expected");
  benchmark::DoNotOptimize(row.number);
  benchmark::DoNotOptimize(row.big);
  benchmark::DoNotOptimize(row.ratio);
}

// Frees the result a run read, after its timed part: the raw and SOCI variants free theirs with
// their statements after it too. Left to the next run's ExecuteSQL, the freeing of 100 000 rows
// would be timed, at a cost that swings by a quarter with the state of the heap.
void DropResult(db::Connector::_Handle* h) {
  Require(db::Connector::Prepare(h, "SELECT 1"), "drop the result");
}

Variant SelectLibrary(const Backend& backend) {
  auto c = std::make_shared<ConnectorPtr>(ConnectLibrary(backend));
  auto row = std::make_shared<Row>();
  return {"lib", [c, row] {
            db::Connector::_Handle* h = c->get();
            const auto start = Clock::now();
            Require(db::Connector::ExecuteSQL(h, kSelectSql), "select");
            int count = 0;
            bool ok = true;
            while (db::Connector::Fetch(h)) {
              ok &= db::Connector::GetData(h, 1, row->number);
              ok &= db::Connector::GetData(h, 2, row->big);
              ok &= db::Connector::GetData(h, 3, row->ratio);
              ok &= db::Connector::GetData(h, 4, row->text);
              ok &= db::Connector::GetData(h, 5, row->wide);
              ++count;
            }
            const double taken = SecondsSince(start);
            DropResult(h);
            Require(ok, "read");
            CheckRows(count, *row, row->wide.size());
            return taken;
          }};
}

// The same work through the C++ layer: a range-for over the rows, each read in place.
Variant SelectLayer(const Backend& backend) {
  auto c = std::make_shared<db::Sql::Connection>(backend.dsn, backend.user, backend.password);
  auto row = std::make_shared<Row>();
  return {"cpp", [c, row] {
            const auto start = Clock::now();
            int count = 0;
            for (const db::Sql::Row& r : c->Execute(kSelectSql)) {
              r.Into(row->number, row->big, row->ratio, row->text, row->wide);
              ++count;
            }
            const double taken = SecondsSince(start);
            DropResult(c->Handle());
            CheckRows(count, *row, row->wide.size());
            return taken;
          }};
}

Variant SelectRaw(const Backend& backend) {
  auto connection = std::make_shared<RawConnection>(backend);
  auto row = std::make_shared<Row>();
  return {"raw", [connection, row] {
            const auto start = Clock::now();
            RawStatement select(*connection);
            select.ExecDirect(kSelectSql);
            const SQLHSTMT stmt = select.get();
            int count = 0;
            bool ok = true;
            while (Ok(SQLFetch(stmt))) {
              ok &= RawReadNumber(stmt, 1, SQL_C_SLONG, row->number);
              ok &= RawReadNumber(stmt, 2, SQL_C_SBIGINT, row->big);
              ok &= RawReadNumber(stmt, 3, SQL_C_DOUBLE, row->ratio);
              ok &= RawReadText(stmt, 4, row->text);
              ok &= RawReadText(stmt, 5, row->scratch, row->wide);
              ++count;
            }
            const double taken = SecondsSince(start);
            Require(ok, "read");
            CheckRows(count, *row, row->wide.size());
            return taken;
          }};
}

#if VORNA_BENCH_HAVE_SOCI
Variant SelectSoci(const Backend& backend) {
  auto sql = std::make_shared<soci::session>(soci::odbc, SociConnectString(backend));
  auto row = std::make_shared<Row>();
  return {"soci", [sql, row] {
            const auto start = Clock::now();
            soci::statement select =
                (sql->prepare << kSelectSql, soci::into(row->number), soci::into(row->big),
                 soci::into(row->ratio), soci::into(row->text), soci::into(row->narrowWide));
            select.execute();
            int count = 0;
            while (select.fetch()) {
              ++count;
            }
            const double taken = SecondsSince(start);
            CheckRows(count, *row, row->narrowWide.size());
            return taken;
          }};
}
#endif

// --- 3. One long text, read whole ---------------------------------------------------------

template <typename Text>
Variant LongLibrary(const Backend& backend, const LongValue& value) {
  auto c = std::make_shared<ConnectorPtr>(ConnectLibrary(backend));
  auto text = std::make_shared<Text>();
  return {"lib", [c, text, value, sql = LongSelect(value)] {
            db::Connector::_Handle* h = c->get();
            const auto start = Clock::now();
            Require(db::Connector::ExecuteSQL(h, sql), "select");
            Require(db::Connector::Fetch(h), "fetch");
            Require(db::Connector::GetData(h, 1, *text), "read");
            const double taken = SecondsSince(start);
            Require(text->size() == value.length, "the text arrived cut");
            return taken;
          }};
}

template <typename Text>
Variant LongRaw(const Backend& backend, const LongValue& value) {
  auto connection = std::make_shared<RawConnection>(backend);
  auto text = std::make_shared<Text>();
  auto scratch = std::make_shared<std::u16string>();
  return {"raw", [connection, text, scratch, value, sql = LongSelect(value)] {
            const auto start = Clock::now();
            bool ok;
            {
              RawStatement select(*connection);
              select.ExecDirect(sql);
              Check(SQLFetch(select.get()), SQL_HANDLE_STMT, select.get(), "fetch");
              if constexpr (std::is_same_v<Text, std::string>) {
                ok = RawReadText(select.get(), 1, *text);
              } else {
                ok = RawReadText(select.get(), 1, *scratch, *text);
              }
            }
            const double taken = SecondsSince(start);
            Require(ok, "read");
            Require(text->size() == value.length, "the text arrived cut");
            return taken;
          }};
}

#if VORNA_BENCH_HAVE_SOCI
Variant LongSoci(const Backend& backend, const LongValue& value) {
  auto sql = std::make_shared<soci::session>(soci::odbc, SociConnectString(backend));
  auto text = std::make_shared<std::string>();
  return {"soci", [sql, text, value, query = LongSelect(value)] {
            const auto start = Clock::now();
            *sql << query, soci::into(*text);
            const double taken = SecondsSince(start);
            Require(text->size() == value.length,
                    ("SOCI read " + std::to_string(text->size()) + " characters").c_str());
            return taken;
          }};
}
#endif

void RegisterPaired(const std::string& name, int iterations,
                    const std::vector<VariantFactory>& factories) {
  benchmark::RegisterBenchmark(name.c_str(), Paired, factories)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(iterations);
}

void RegisterBatch(const Backend& b) {
  RegisterPaired(
      "batch/" + b.name, 1,
      {[b] { return BatchLibrary(b, false); }, [b] { return BatchLibrary(b, true); },
       [b] { return BatchRaw(b, RawBatch::kRows); }, [b] { return BatchRaw(b, RawBatch::kArrays); },
       [b] { return BatchRaw(b, RawBatch::kArraysAsLib); }});
}

// MariaDB runs the batch workload only: its insert table is all it needs.
void RegisterMariaDbBatch() {
  const Backend maria = MariaDbBackend();
  if (maria.name.empty()) {
    return;
  }
  try {
    if (!SkipSetup()) {
      auto c = ConnectLibrary(maria);
      const bool created =
          db::Connector::ExecuteSQL(c.get(), std::string("DROP TABLE IF EXISTS ") + kInsertTable) &&
          db::Connector::ExecuteSQL(
              c.get(), std::string("CREATE TABLE ") + kInsertTable + " " + kRowColumns);
      Require(created, "create the MariaDB insert table");
    }
  } catch (const BenchError& e) {
    std::fprintf(stderr, "bench: %s; skipping the MariaDB batch workload\n", e.what());
    return;
  }
  RegisterBatch(maria);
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
    const Backend& b = backend;
    benchmark::AddCustomContext("vorna_insert_rows_" + b.name, std::to_string(InsertRows(b)));
    RegisterPaired("insert/" + b.name, 2, {
      [b] { return InsertLibrary(b); }, [b] { return InsertRaw(b, true); },
          [b] { return InsertRaw(b, false); }, [b] { return InsertLayer(b); },
#if VORNA_BENCH_HAVE_SOCI
          [b] { return InsertSoci(b); }
#endif
    });
    RegisterBatch(b);
    RegisterPaired("select/" + b.name, 2, {
      [b] { return SelectLibrary(b); }, [b] { return SelectRaw(b); },
          [b] { return SelectLayer(b); },
#if VORNA_BENCH_HAVE_SOCI
          [b] { return SelectSoci(b); }
#endif
    });
    for (const LongValue& value : kLongValues) {
      const std::string prefix = "longtext/" + b.name + "/" + value.label;
      const int iterations = value.length > (1U << 20) ? 3 : 10;
      RegisterPaired(prefix + "/narrow", iterations, {
        [b, value] { return LongLibrary<std::string>(b, value); },
            [b, value] { return LongRaw<std::string>(b, value); },
#if VORNA_BENCH_HAVE_SOCI
            [b, value] { return LongSoci(b, value); }
#endif
      });
      RegisterPaired(prefix + "/wide", iterations,
                     {[b, value] { return LongLibrary<std::wstring>(b, value); },
                      [b, value] { return LongRaw<std::wstring>(b, value); }});
    }
  }
  RegisterMariaDbBatch();
}

}  // namespace vorna_bench
