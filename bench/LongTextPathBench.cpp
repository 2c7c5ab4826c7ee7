// One long text read whole, counted in instructions: the SELECT of a 1 MiB and a 10 MiB text,
// narrow and wide, on the embedded SQLite data source. The baseline is raw ODBC at its best, a
// program that knows the text's length beforehand: one SQLGetData into a buffer of that size
// (and, wide, a plain UTF-16 to wchar_t copy). scripts/bench counts everything that runs inside
// the workload (library, driver manager, driver) under callgrind, once per variant.
#include <string>

#include "Support.h"

namespace vorna_bench {

namespace {

constexpr const char* kLongPathTable = "vorna_bench_longpath";

struct LongText {
  int id;
  const char* label;
  std::size_t length;
};

constexpr LongText kLongTexts[] = {{1, "1MB", std::size_t{1} << 20}, {2, "10MB", 10U << 20}};

std::string Select(const LongText& text) {
  return std::string("SELECT t FROM ") + kLongPathTable + " WHERE id = " + std::to_string(text.id);
}

// Once per process, inside a workload: scripts/bench runs the counted workloads that share the
// SQLite file one at a time, and the others must not touch the table meanwhile.
void CreateLongPathTable() {
  static bool created = false;
  if (created) {
    return;
  }
  created = true;
  auto owner = ConnectLibrary(SqliteBackend());
  db::Connector::_Handle* c = owner.get();
  Require(db::Connector::ExecuteSQL(c, std::string("DROP TABLE IF EXISTS ") + kLongPathTable),
          "drop the long-text table");
  Require(db::Connector::ExecuteSQL(
              c, std::string("CREATE TABLE ") + kLongPathTable + " (id INTEGER, t TEXT)"),
          "create the long-text table");
  Require(
      db::Connector::Prepare(c, std::string("INSERT INTO ") + kLongPathTable + " VALUES (?, ?)"),
      "prepare the long-text insert");
  for (const LongText& text : kLongTexts) {
    std::string value(text.length, ' ');
    for (std::size_t i = 0; i < value.size(); ++i) {
      value[i] = static_cast<char>('a' + i % 26);
    }
    db::Connector::SetParam(c, 1, text.id);
    db::Connector::SetParam(c, 2, value);
    Require(db::Connector::Execute(c), "insert a long text");
  }
}

template <typename Text>
void LongPathLibrary(benchmark::State& state, LongText text) {
  Guarded(state, [&] {
    CreateLongPathTable();
    auto owner = ConnectLibrary(SqliteBackend());
    db::Connector::_Handle* c = owner.get();
    const std::string sql = Select(text);
    Text value;
    for (auto _ : state) {
      {
        const CollectedScope collected;
        Require(db::Connector::ExecuteSQL(c, sql), "select");
        Require(db::Connector::Fetch(c), "fetch");
        Require(db::Connector::GetData(c, 1, value), "read");
      }
      Require(value.size() == text.length, "the text arrived cut");
    }
  });
}

void LongPathRawNarrow(benchmark::State& state, LongText text) {
  Guarded(state, [&] {
    CreateLongPathTable();
    RawConnection connection(SqliteBackend());
    const std::string sql = Select(text);
    std::string value(text.length + 1, '\0');
    for (auto _ : state) {
      SQLLEN indicator = 0;
      {
        RawStatement select(connection);
        {
          const CollectedScope collected;
          select.ExecDirect(sql);
          Check(SQLFetch(select.get()), SQL_HANDLE_STMT, select.get(), "fetch");
          Check(SQLGetData(select.get(), 1, SQL_C_CHAR, value.data(),
                           static_cast<SQLLEN>(value.size()), &indicator),
                SQL_HANDLE_STMT, select.get(), "read");
        }
      }
      Require(static_cast<std::size_t>(indicator) == text.length, "the text arrived cut");
    }
  });
}

void LongPathRawWide(benchmark::State& state, LongText text) {
  Guarded(state, [&] {
    CreateLongPathTable();
    RawConnection connection(SqliteBackend());
    const std::string sql = Select(text);
    std::u16string units(text.length + 1, u'\0');
    std::wstring value(text.length, L'\0');
    for (auto _ : state) {
      SQLLEN indicator = 0;
      {
        RawStatement select(connection);
        {
          const CollectedScope collected;
          select.ExecDirect(sql);
          Check(SQLFetch(select.get()), SQL_HANDLE_STMT, select.get(), "fetch");
          Check(SQLGetData(select.get(), 1, SQL_C_WCHAR, units.data(),
                           static_cast<SQLLEN>(units.size() * sizeof(char16_t)), &indicator),
                SQL_HANDLE_STMT, select.get(), "read");
          // A plain conversion: every unit one character (the text holds no surrogates).
          const std::size_t count = static_cast<std::size_t>(indicator) / sizeof(char16_t);
          value.resize(count);
          for (std::size_t i = 0; i < count; ++i) {
            value[i] = static_cast<wchar_t>(units[i]);
          }
        }
      }
      Require(value.size() == text.length, "the text arrived cut");
    }
  });
}

}  // namespace

void RegisterLongTextPath() {
  const int iterations = CountIterations() > 0 ? 1 : 3;
  const int repetitions = CountIterations() > 0 ? 1 : 9;
  for (const LongText& text : kLongTexts) {
    const std::string prefix = std::string("longpath/sqlite/") + text.label;
    const auto add = [&](const std::string& name, void (*fn)(benchmark::State&, LongText)) {
      benchmark::RegisterBenchmark(name.c_str(), fn, text)
          ->Iterations(iterations)
          ->Repetitions(repetitions)
          ->Unit(benchmark::kMillisecond);
    };
    add(prefix + "/narrow/lib", &LongPathLibrary<std::string>);
    add(prefix + "/narrow/raw", &LongPathRawNarrow);
    add(prefix + "/wide/lib", &LongPathLibrary<std::wstring>);
    add(prefix + "/wide/raw", &LongPathRawWide);
  }
}

}  // namespace vorna_bench
