// The C++ layer (Database.hpp) against the flat calls it is made of, one row at a time on the
// embedded SQLite driver: a row of the INSERT workload bound and executed, and a row of the
// SELECT workload executed, fetched and read. Its code is inlined into the caller, so the
// instructions of the whole timed loop (callgrind) show what it adds, without the timing noise
// that decides the whole workloads on a busy machine.
#include <Vorna/Base/Database.hpp>

#include <string>

#include "Support.h"

namespace vorna_bench {

namespace {

namespace sql = db::Sql;

constexpr const char* kBindSql = "SELECT ?, ?, ?, ?, ?";
constexpr const char* kRowSql =
    "SELECT 7, 5000000000, 2.5, 'row-007-abcdefghijkl', 'wide-007-lmnopqrstuv'";

// One value of each column type of the workloads, as they bind and read them.
struct Values {
  int number = 0;
  long long big = 0;
  double ratio = 0;
  std::string text;
  std::wstring wide;
};

void BindFlat(benchmark::State& state) {
  Guarded(state, [&] {
    auto c = ConnectLibrary(SqliteBackend());
    Require(db::Connector::Prepare(c.get(), kBindSql), "prepare");
    const SampleRow& row = SampleRows().front();
    int n = 0;
    bool ok = true;
    {
      const CollectedScope collected;
      for (auto _ : state) {
        ok &= db::Connector::SetParam(c.get(), 1, ++n);
        ok &= db::Connector::SetParam(c.get(), 2, row.big);
        ok &= db::Connector::SetParam(c.get(), 3, row.ratio);
        ok &= db::Connector::SetParam(c.get(), 4, row.text);
        ok &= db::Connector::SetParam(c.get(), 5, row.wide);
        ok &= db::Connector::Execute(c.get());
      }
    }
    Require(ok, "bind and execute");
  });
}

void BindLayer(benchmark::State& state) {
  Guarded(state, [&] {
    const Backend& backend = SqliteBackend();
    sql::Connection c(backend.dsn, backend.user, backend.password);
    sql::Statement statement = c.Prepare(kBindSql);
    const SampleRow& row = SampleRows().front();
    int n = 0;
    const CollectedScope collected;
    for (auto _ : state) {
      statement.Execute(++n, row.big, row.ratio, row.text, row.wide);
    }
  });
}

void ReadFlat(benchmark::State& state) {
  Guarded(state, [&] {
    auto c = ConnectLibrary(SqliteBackend());
    Require(db::Connector::Prepare(c.get(), kRowSql), "prepare");
    Values v;
    bool ok = true;
    {
      const CollectedScope collected;
      for (auto _ : state) {
        ok &= db::Connector::Execute(c.get());
        while (db::Connector::Fetch(c.get())) {
          ok &= db::Connector::GetData(c.get(), 1, v.number);
          ok &= db::Connector::GetData(c.get(), 2, v.big);
          ok &= db::Connector::GetData(c.get(), 3, v.ratio);
          ok &= db::Connector::GetData(c.get(), 4, v.text);
          ok &= db::Connector::GetData(c.get(), 5, v.wide);
        }
      }
    }
    Require(ok && v.number == 7 && v.wide.size() == 20, "read");
  });
}

void ReadLayer(benchmark::State& state) {
  Guarded(state, [&] {
    const Backend& backend = SqliteBackend();
    sql::Connection c(backend.dsn, backend.user, backend.password);
    sql::Statement statement = c.Prepare(kRowSql);
    Values v;
    {
      const CollectedScope collected;
      for (auto _ : state) {
        for (const sql::Row& row : statement.Execute()) {
          row.Into(v.number, v.big, v.ratio, v.text, v.wide);
        }
      }
    }
    Require(v.number == 7 && v.wide.size() == 20, "read");
  });
}

void Register(const char* name, void (*fn)(benchmark::State&)) {
  auto* b = benchmark::RegisterBenchmark(name, fn);
  if (CountIterations() > 0) {
    b->Iterations(CountIterations())->Repetitions(1);
  } else {
    b->Iterations(50000)->Repetitions(15);
  }
}

}  // namespace

void RegisterLayer() {
  Register("layer/sqlite/insert_row/lib", BindFlat);
  Register("layer/sqlite/insert_row/cpp", BindLayer);
  Register("layer/sqlite/select_row/lib", ReadFlat);
  Register("layer/sqlite/select_row/cpp", ReadLayer);
}

}  // namespace vorna_bench
