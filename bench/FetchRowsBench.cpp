// A SELECT of 100 000 rows of (int, bigint, double, varchar(40), timestamp) with every cell
// read, on each driver: raw ODBC with row arrays of 64 (column-wise SQLBindCol), raw ODBC with
// one SQLGetData per cell, and the library with kFetchRows at 1 (one driver call per cell) and
// at 64 (blocks of rows in its own buffers). scripts/bench times the four in randomly
// interleaved repetitions and counts their instructions under callgrind, where a difference of a
// few per cent settles; the report holds them against the targets for blocks of rows.
//
// Every variant reads each row into the same place, as a program would keep it (the text in a
// std::string, the timestamp as the library's Timestamp); after the counted part each row is
// compared with the value the table was filled with, so a variant that reads faster by reading
// wrong fails instead of winning. The SELECT has no ORDER BY (SQLite would sort in the client,
// inside the count): a row is identified by its integer, and every integer must come once.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "Support.h"

namespace vorna_bench {

namespace {

constexpr int kRows = 100000;
constexpr SQLULEN kArrayRows = 64;
constexpr std::size_t kTextWidth = 40;  // VARCHAR(40)
constexpr const char* kTable = "vorna_bench_fetchrows";
const std::string kSelect = std::string("SELECT i, b, d, t, ts FROM ") + kTable;
// A text of 10 to 40 characters: "row-", five digits, '-' and the first g % 31 of these.
constexpr const char kTail[] = "abcdefghijklmnopqrstuvwxyzABCDE";

// What row g holds, and what every variant must read back.
struct ReadRow {
  int number = 0;
  long long big = 0;
  double ratio = 0;
  std::string text;
  db::Timestamp stamp;
};

// Howard Hinnant's civil_from_days: the date `days` after 1970-01-01.
void CivilFromDays(long long days, int& year, int& month, int& day) {
  days += 719468;
  const long long era = (days >= 0 ? days : days - 146096) / 146097;
  const long long doe = days - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
}

ReadRow Expected(int g) {
  ReadRow row;
  row.number = g;
  row.big = 5000000000LL + g * 7919LL;
  row.ratio = 0.5 + g * 0.125;
  char digits[16];
  std::snprintf(digits, sizeof digits, "%05d", g);
  row.text =
      std::string("row-") + digits + "-" + std::string(kTail, static_cast<std::size_t>(g % 31));
  // 2024-01-01 00:00:00 plus g * 61 seconds and g % 1000 milliseconds.
  constexpr long long kStartDays = 19723;  // 2024-01-01
  const long long seconds = g * 61LL;
  CivilFromDays(kStartDays + seconds / 86400, row.stamp.year, row.stamp.month, row.stamp.day);
  row.stamp.hour = static_cast<int>(seconds % 86400 / 3600);
  row.stamp.minute = static_cast<int>(seconds % 3600 / 60);
  row.stamp.second = static_cast<int>(seconds % 60);
  row.stamp.nanosecond = (g % 1000) * 1000000;
  return row;
}

bool Same(const ReadRow& a, const ReadRow& b) {
  const db::Timestamp& s = a.stamp;
  const db::Timestamp& t = b.stamp;
  return a.number == b.number && a.big == b.big && a.ratio == b.ratio && a.text == b.text &&
         s.year == t.year && s.month == t.month && s.day == t.day && s.hour == t.hour &&
         s.minute == t.minute && s.second == t.second && s.nanosecond == t.nanosecond;
}

// The table and its rows, made by the server (or SQLite's engine) in one statement.
void CreateTable(const Backend& backend) {
  auto c = ConnectLibrary(backend);
  const auto run = [&](const std::string& sql) {
    if (!db::Connector::ExecuteSQL(c.get(), sql)) {
      throw BenchError("setup on " + backend.name + " failed: " + sql.substr(0, 80));
    }
  };
  const bool maria = backend.name == "maria";
  const std::string last = std::to_string(kRows - 1);
  run(std::string("DROP TABLE IF EXISTS ") + kTable);
  run(std::string("CREATE TABLE ") + kTable +
      " (i INTEGER, b BIGINT, d DOUBLE PRECISION, t VARCHAR(40), ts " +
      (maria ? "DATETIME(3))" : "TIMESTAMP)"));
  const std::string insert = std::string("INSERT INTO ") + kTable;
  const std::string tail = std::string("'") + kTail + "'";
  if (backend.name == "sqlite") {
    run(insert + " WITH RECURSIVE s(g) AS (SELECT 0 UNION ALL SELECT g + 1 FROM s WHERE g < " +
        last + ") SELECT g, 5000000000 + g * 7919, 0.5 + g * 0.125, printf('row-%05d-', g) || " +
        "substr(" + tail + ", 1, g % 31), printf('%s.%03d', datetime('2024-01-01 00:00:00', " +
        "'+' || (g * 61) || ' seconds'), g % 1000) FROM s");
  } else if (maria) {
    run(insert + " SELECT seq, 5000000000 + seq * 7919, 0.5 + seq * 0.125, CONCAT('row-', " +
        "LPAD(seq, 5, '0'), '-', SUBSTR(" + tail + ", 1, seq % 31)), TIMESTAMP " +
        "'2024-01-01 00:00:00' + INTERVAL (seq * 61) SECOND + INTERVAL ((seq % 1000) * 1000) " +
        "MICROSECOND FROM seq_0_to_" + last);
  } else {
    run(insert + " SELECT g, 5000000000 + g * 7919, 0.5 + g * 0.125, 'row-' || " +
        "lpad(g::text, 5, '0') || '-' || substr(" + tail + ", 1, g % 31), TIMESTAMP " +
        "'2024-01-01 00:00:00' + g * 61 * INTERVAL '1 second' + (g % 1000) * INTERVAL " +
        "'1 millisecond' FROM generate_series(0, " + last + ") AS g");
  }
}

// Where each variant reads its rows to; the texts have their room before the counted part, so
// that no variant counts the first allocation of 100 000 strings.
std::vector<ReadRow> MakeSink() {
  std::vector<ReadRow> sink(kRows);
  for (ReadRow& row : sink) {
    row.text.reserve(kTextWidth);
  }
  return sink;
}

// After the counted part: `count` rows read, each the row its integer names, every integer once.
void CheckSink(const std::vector<ReadRow>& sink, int count, bool ok) {
  Require(ok, "a read failed");
  Require(count == kRows, "the select read another number of rows");
  std::vector<bool> seen(kRows, false);
  for (const ReadRow& row : sink) {
    Require(row.number >= 0 && row.number < kRows && !seen[static_cast<std::size_t>(row.number)],
            "a row's integer is out of range or came twice");
    seen[static_cast<std::size_t>(row.number)] = true;
    Require(Same(row, Expected(row.number)), "a row read differs from the row stored");
  }
}

void TakeStamp(const SQL_TIMESTAMP_STRUCT& in, db::Timestamp& out) {
  out.year = in.year;
  out.month = in.month;
  out.day = in.day;
  out.hour = in.hour;
  out.minute = in.minute;
  out.second = in.second;
  out.nanosecond = static_cast<int>(in.fraction);
}

// --- The variants; each returns the rows it read and whether every read succeeded -----------

void Library(benchmark::State& state, const Backend& backend, long long fetchRows) {
  Guarded(state, [&] {
    auto owner = ConnectLibrary(backend);
    db::Connector::_Handle* h = owner.get();
    Require(db::Connector::SetOption(h, db::Option::kFetchRows, fetchRows), "set kFetchRows");
    std::vector<ReadRow> sink = MakeSink();
    for (auto _ : state) {
      int count = 0;
      bool ok = true;
      {
        const CollectedScope collected;
        Require(db::Connector::ExecuteSQL(h, kSelect), "select");
        while (db::Connector::Fetch(h)) {
          if (count == kRows) {
            ok = false;
            break;
          }
          ReadRow& row = sink[static_cast<std::size_t>(count++)];
          ok &= db::Connector::GetData(h, 1, row.number);
          ok &= db::Connector::GetData(h, 2, row.big);
          ok &= db::Connector::GetData(h, 3, row.ratio);
          ok &= db::Connector::GetData(h, 4, row.text);
          ok &= db::Connector::GetData(h, 5, row.stamp);
        }
      }
      state.PauseTiming();
      // Frees the result outside the count, as the raw variants free their statements.
      Require(db::Connector::Prepare(h, "SELECT 1"), "drop the result");
      CheckSink(sink, count, ok);
      state.ResumeTiming();
    }
  });
}

void RawCells(benchmark::State& state, const Backend& backend) {
  Guarded(state, [&] {
    RawConnection connection(backend);
    std::vector<ReadRow> sink = MakeSink();
    for (auto _ : state) {
      int count = 0;
      bool ok = true;
      std::optional<RawStatement> select;
      {
        const CollectedScope collected;
        select.emplace(connection);
        const SQLHSTMT stmt = select->get();
        select->ExecDirect(kSelect);
        while (Ok(SQLFetch(stmt))) {
          if (count == kRows) {
            ok = false;
            break;
          }
          ReadRow& row = sink[static_cast<std::size_t>(count++)];
          ok &= RawReadNumber(stmt, 1, SQL_C_SLONG, row.number);
          ok &= RawReadNumber(stmt, 2, SQL_C_SBIGINT, row.big);
          ok &= RawReadNumber(stmt, 3, SQL_C_DOUBLE, row.ratio);
          ok &= RawReadText(stmt, 4, row.text);
          SQL_TIMESTAMP_STRUCT stamp{};
          SQLLEN indicator = 0;
          ok &= Ok(SQLGetData(stmt, 5, SQL_C_TYPE_TIMESTAMP, &stamp, sizeof stamp, &indicator));
          if (indicator != SQL_NULL_DATA) {
            TakeStamp(stamp, row.stamp);
          }
        }
      }
      state.PauseTiming();
      select.reset();
      CheckSink(sink, count, ok);
      state.ResumeTiming();
    }
  });
}

// Column-wise arrays of kArrayRows, bound once per execution as a raw program binds them.
struct Arrays {
  std::vector<SQLINTEGER> numbers = std::vector<SQLINTEGER>(kArrayRows);
  std::vector<SQLBIGINT> bigs = std::vector<SQLBIGINT>(kArrayRows);
  std::vector<double> ratios = std::vector<double>(kArrayRows);
  std::vector<char> texts = std::vector<char>(kArrayRows * (kTextWidth + 1));
  std::vector<SQL_TIMESTAMP_STRUCT> stamps = std::vector<SQL_TIMESTAMP_STRUCT>(kArrayRows);
  std::vector<SQLLEN> indicators = std::vector<SQLLEN>(kArrayRows * 5);
  std::vector<SQLUSMALLINT> status = std::vector<SQLUSMALLINT>(kArrayRows);
  SQLULEN fetched = 0;

  SQLLEN* Indicators(int column) { return indicators.data() + (column - 1) * kArrayRows; }
  SQLLEN Indicator(int column, SQLULEN r) const {
    return indicators[(column - 1) * kArrayRows + r];
  }

  void Bind(SQLHSTMT stmt) {
    // NOLINTBEGIN(performance-no-int-to-ptr): ODBC's way
    Check(SQLSetStmtAttr(stmt, SQL_ATTR_ROW_BIND_TYPE, SQL_BIND_BY_COLUMN, 0), SQL_HANDLE_STMT,
          stmt, "column-wise binding");
    Check(
        SQLSetStmtAttr(stmt, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(kArrayRows), 0),
        SQL_HANDLE_STMT, stmt, "row array size");
    // NOLINTEND(performance-no-int-to-ptr)
    Check(SQLSetStmtAttr(stmt, SQL_ATTR_ROWS_FETCHED_PTR, &fetched, 0), SQL_HANDLE_STMT, stmt,
          "rows fetched");
    Check(SQLSetStmtAttr(stmt, SQL_ATTR_ROW_STATUS_PTR, status.data(), 0), SQL_HANDLE_STMT, stmt,
          "row status");
    Check(SQLBindCol(stmt, 1, SQL_C_SLONG, numbers.data(), sizeof(SQLINTEGER), Indicators(1)),
          SQL_HANDLE_STMT, stmt, "bind 1");
    Check(SQLBindCol(stmt, 2, SQL_C_SBIGINT, bigs.data(), sizeof(SQLBIGINT), Indicators(2)),
          SQL_HANDLE_STMT, stmt, "bind 2");
    Check(SQLBindCol(stmt, 3, SQL_C_DOUBLE, ratios.data(), sizeof(double), Indicators(3)),
          SQL_HANDLE_STMT, stmt, "bind 3");
    Check(SQLBindCol(stmt, 4, SQL_C_CHAR, texts.data(), kTextWidth + 1, Indicators(4)),
          SQL_HANDLE_STMT, stmt, "bind 4");
    Check(SQLBindCol(stmt, 5, SQL_C_TYPE_TIMESTAMP, stamps.data(), sizeof(SQL_TIMESTAMP_STRUCT),
                     Indicators(5)),
          SQL_HANDLE_STMT, stmt, "bind 5");
  }
};

void RawArrays64(benchmark::State& state, const Backend& backend) {
  Guarded(state, [&] {
    RawConnection connection(backend);
    std::vector<ReadRow> sink = MakeSink();
    Arrays arrays;
    for (auto _ : state) {
      int count = 0;
      bool ok = true;
      std::optional<RawStatement> select;
      {
        const CollectedScope collected;
        select.emplace(connection);
        const SQLHSTMT stmt = select->get();
        arrays.Bind(stmt);
        select->ExecDirect(kSelect);
        while (ok && Ok(SQLFetch(stmt))) {
          for (SQLULEN r = 0; r < arrays.fetched; ++r) {
            // A row in error, or a text the driver cut (longer than the table allows), fails the
            // run: what a careful raw program checks too.
            if (count == kRows || arrays.status[r] == SQL_ROW_ERROR ||
                arrays.Indicator(4, r) > static_cast<SQLLEN>(kTextWidth)) {
              ok = false;
              break;
            }
            ReadRow& row = sink[static_cast<std::size_t>(count++)];
            if (arrays.Indicator(1, r) != SQL_NULL_DATA) {
              row.number = arrays.numbers[r];
            }
            if (arrays.Indicator(2, r) != SQL_NULL_DATA) {
              row.big = arrays.bigs[r];
            }
            if (arrays.Indicator(3, r) != SQL_NULL_DATA) {
              row.ratio = arrays.ratios[r];
            }
            const SQLLEN length = arrays.Indicator(4, r);
            if (length == SQL_NULL_DATA) {
              row.text.clear();
            } else {
              row.text.assign(arrays.texts.data() + (r * (kTextWidth + 1)),
                              static_cast<std::size_t>(length));
            }
            if (arrays.Indicator(5, r) != SQL_NULL_DATA) {
              TakeStamp(arrays.stamps[r], row.stamp);
            }
          }
        }
      }
      state.PauseTiming();
      select.reset();
      CheckSink(sink, count, ok);
      state.ResumeTiming();
    }
  });
}

// The data sources this workload runs on: SQLite, psqlODBC Unicode and ANSI, MariaDB; those
// whose server does not answer are left out.
std::vector<Backend> FetchBackends() {
  std::vector<Backend> backends = DataBackends();
  for (const Backend& b : std::vector<Backend>(backends)) {
    if (b.name == "pgw") {
      backends.push_back({"pga", "VornaPgA", b.user, b.password});
    }
  }
  if (const Backend maria = MariaDbBackend(); !maria.name.empty()) {
    backends.push_back(maria);
  }
  std::vector<Backend> answering;
  for (const Backend& b : backends) {
    try {
      const RawConnection probe(b);
      answering.push_back(b);
    } catch (const BenchError&) {
      // Its server is not running.
    }
  }
  return answering;
}

}  // namespace

void RegisterFetchRows() {
  // Counted once per variant under callgrind (the table was made by the setup run); timed in
  // randomly interleaved repetitions otherwise.
  const bool counting = CountIterations() > 0;
  for (const Backend& backend : FetchBackends()) {
    if (!counting && !SkipSetup()) {
      try {
        CreateTable(backend);
      } catch (const BenchError& e) {
        std::fprintf(stderr, "bench: %s; skipping its fetchrows workload\n", e.what());
        continue;
      }
    }
    const std::string prefix = "fetchrows/" + backend.name + "/";
    const auto add = [&](const char* name, auto fn) {
      auto* run = benchmark::RegisterBenchmark(
          (prefix + name).c_str(), [backend, fn](benchmark::State& state) { fn(state, backend); });
      run->Iterations(1)->Unit(benchmark::kMillisecond);
      if (counting) {
        run->Repetitions(1);
      }
    };
    add("raw_arrays", &RawArrays64);
    add("raw_cells", &RawCells);
    add("lib_rows1", [](benchmark::State& s, const Backend& b) { Library(s, b, 1); });
    add("lib_rows64", [](benchmark::State& s, const Backend& b) { Library(s, b, 64); });
  }
}

}  // namespace vorna_bench
