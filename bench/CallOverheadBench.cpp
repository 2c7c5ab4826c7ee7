// Workload 4: what one library call costs over the raw ODBC call it makes, on the scripted test
// driver (a driver that does little real work, so the difference is the library's). And the
// price of the range check on parameter and column numbers: the column count that the library
// asks the driver for, once per prepared statement, against a raw caller asking it at every
// execution.
//
// Raw variants make exactly the driver calls the library makes for the same request, minus the
// library's own additions, so lib - raw is the library's overhead per call.
#include <dlfcn.h>

#include <string>

#include "Support.h"

#if defined(VORNA_TEST_DRIVER_PATH)
#include "VornaTestDriver.h"
#endif

namespace vorna_bench {

namespace {

// --- The scripted driver's control functions, from the instance the driver manager loaded ----

#if defined(VORNA_TEST_DRIVER_PATH)
struct DriverControl {
  void (*reset)() = nullptr;
  void (*resultColumns)(int) = nullptr;
  void (*resultRow)() = nullptr;
  void (*resultValue)(const char*, SQLLEN) = nullptr;

  bool Load() {
    void* driver = dlopen(VORNA_TEST_DRIVER_PATH, RTLD_NOW);
    if (driver == nullptr) {
      return false;
    }
    reset = reinterpret_cast<void (*)()>(dlsym(driver, "vtd_reset"));
    resultColumns = reinterpret_cast<void (*)(int)>(dlsym(driver, "vtd_result_columns"));
    resultRow = reinterpret_cast<void (*)()>(dlsym(driver, "vtd_result_row"));
    resultValue =
        reinterpret_cast<void (*)(const char*, SQLLEN)>(dlsym(driver, "vtd_result_value"));
    return reset && resultColumns && resultRow && resultValue;
  }
};

DriverControl& Control() {
  static DriverControl control;
  return control;
}
#endif

// The scripted result: kColumns columns of `value` in each of kRows rows. Reading it through
// column by column spreads the Fetch and Execute of each pass over kColumns * kRows reads.
constexpr int kColumns = 64;
constexpr int kRows = 64;

// Forgets the driver's log and script (the log of a long run would grow without bound) and
// scripts the result every execution serves. Called before each run connects.
void ScriptResult(const char* value) {
#if defined(VORNA_TEST_DRIVER_PATH)
  DriverControl& control = Control();
  if (control.reset == nullptr) {
    return;  // not the scripted driver's run
  }
  control.reset();
  control.resultColumns(kColumns);
  for (int r = 0; r < kRows; ++r) {
    control.resultRow();
    for (int c = 0; c < kColumns; ++c) {
      control.resultValue(value, SQL_NTS);
    }
  }
#else
  (void)value;
#endif
}

constexpr const char* kShortText = "short text value";

// A driver the per-call workloads run on: the scripted one, whose calls do little real work, and
// the embedded SQLite one, a real driver whose calls are cheap enough to show tens of ns.
struct CallTarget {
  std::string name;  // testdriver, sqlite
  std::string dsn;

  bool Scripted() const { return dsn == kTestDsn; }

  // A statement without parameters whose execution is cheap.
  std::string Trivial() const {
    ScriptResult("1");
    return Scripted() ? "SELECT * FROM scripted" : "SELECT 1";
  }

  // A SELECT of kRows rows of kColumns columns, each `literal` (an SQL literal, e.g. 12345).
  std::string Grid(const std::string& literal) const {
    if (Scripted()) {
      const std::string value =
          literal.front() == '\'' ? literal.substr(1, literal.size() - 2) : literal;
      ScriptResult(value.c_str());
      return "SELECT * FROM scripted";
    }
    std::string sql = "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < " +
                      std::to_string(kRows) + ") SELECT ";
    for (int c = 0; c < kColumns; ++c) {
      sql += (c == 0 ? "" : ", ") + literal;
    }
    return sql + " FROM r";
  }
};

// --- Execute ------------------------------------------------------------------------------

void ExecuteLibrary(benchmark::State& state, const CallTarget& target) {
  Guarded(state, [&] {
    const std::string sql = target.Trivial();
    auto c = ConnectLibrary(target.dsn);
    Require(db::Connector::Prepare(c.get(), sql), "prepare");
    bool ok = true;
    {
      const CollectedScope collected;
      for (auto _ : state) {
        ok &= db::Connector::Execute(c.get());
      }
    }
    Require(ok, "execute");
  });
}

void ExecuteRaw(benchmark::State& state, const CallTarget& target) {
  Guarded(state, [&] {
    const std::string sql = target.Trivial();
    RawConnection connection(target.dsn, "", "");
    RawStatement stmt(connection);
    stmt.Prepare(sql);
    const SQLHSTMT h = stmt.get();
    bool ok = true;
    {
      const CollectedScope collected;
      for (auto _ : state) {
        // Re-executing needs the previous cursor closed on every driver.
        SQLFreeStmt(h, SQL_CLOSE);
        ok &= Ok(SQLExecute(h));
      }
    }
    Require(ok, "execute");
  });
}

// --- SetParam -----------------------------------------------------------------------------

void SetParamIntLibrary(benchmark::State& state, const CallTarget& target) {
  Guarded(state, [&] {
    target.Trivial();
    auto c = ConnectLibrary(target.dsn);
    Require(db::Connector::Prepare(c.get(), "SELECT ?"), "prepare");
    int n = 0;
    bool ok = true;
    {
      const CollectedScope collected;
      for (auto _ : state) {
        ok &= db::Connector::SetParam(c.get(), 1, ++n);
      }
    }
    Require(ok, "bind");
  });
}

void SetParamIntRaw(benchmark::State& state, const CallTarget& target) {
  Guarded(state, [&] {
    target.Trivial();
    RawConnection connection(target.dsn, "", "");
    RawStatement stmt(connection);
    stmt.Prepare("SELECT ?");
    const SQLHSTMT h = stmt.get();
    SQLINTEGER value = 0;
    SQLLEN indicator = 0;
    int n = 0;
    bool ok = true;
    {
      const CollectedScope collected;
      for (auto _ : state) {
        value = ++n;
        indicator = 0;
        ok &= Ok(SQLBindParameter(h, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &value, 0,
                                  &indicator));
      }
    }
    Require(ok, "bind");
  });
}

void SetParamTextLibrary(benchmark::State& state, const CallTarget& target) {
  Guarded(state, [&] {
    target.Trivial();
    auto c = ConnectLibrary(target.dsn);
    Require(db::Connector::Prepare(c.get(), "SELECT ?"), "prepare");
    const std::string text = kShortText;
    bool ok = true;
    {
      const CollectedScope collected;
      for (auto _ : state) {
        ok &= db::Connector::SetParam(c.get(), 1, text);
      }
    }
    Require(ok, "bind");
  });
}

void SetParamTextRaw(benchmark::State& state, const CallTarget& target) {
  Guarded(state, [&] {
    target.Trivial();
    RawConnection connection(target.dsn, "", "");
    RawStatement stmt(connection);
    stmt.Prepare("SELECT ?");
    const SQLHSTMT h = stmt.get();
    const std::string text = kShortText;
    std::string buffer;  // the value is copied, as the library copies it
    SQLLEN indicator = SQL_NTS;
    bool ok = true;
    {
      const CollectedScope collected;
      for (auto _ : state) {
        buffer.assign(text);
        indicator = SQL_NTS;
        ok &=
            Ok(SQLBindParameter(h, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_CHAR, buffer.size(), 0,
                                buffer.data(), static_cast<SQLLEN>(buffer.size() + 1), &indicator));
      }
    }
    Require(ok, "bind");
  });
}

// --- GetData ------------------------------------------------------------------------------

// Walks the scripted result column by column, row by row, executing again at its end; `read`
// reads one column. The same walk serves the library and the raw variants.
template <typename Next, typename Read>
void WalkColumns(benchmark::State& state, Next nextRow, Read read) {
  int column = kColumns;
  bool ok = true;
  {
    const CollectedScope collected;
    for (auto _ : state) {
      if (column == kColumns) {
        column = 0;
        if (!nextRow()) {
          state.SkipWithError("the scripted result ended early");
          break;
        }
      }
      ok &= read(++column);
    }
  }
  Require(ok, "read");
}

template <typename T>
void GetDataLibrary(benchmark::State& state, const CallTarget& target, const std::string& literal) {
  Guarded(state, [&] {
    const std::string sql = target.Grid(literal);
    auto c = ConnectLibrary(target.dsn);
    Require(db::Connector::Prepare(c.get(), sql), "prepare");
    T target{};
    auto nextRow = [&] {
      return db::Connector::Fetch(c.get()) ||
             (db::Connector::Execute(c.get()) && db::Connector::Fetch(c.get()));
    };
    Require(db::Connector::Execute(c.get()), "execute");
    WalkColumns(state, nextRow,
                [&](int column) { return db::Connector::GetData(c.get(), column, target); });
    benchmark::DoNotOptimize(target);
  });
}

template <typename T>
void GetDataRaw(benchmark::State& state, const CallTarget& target, const std::string& literal) {
  Guarded(state, [&] {
    const std::string sql = target.Grid(literal);
    RawConnection connection(target.dsn, "", "");
    RawStatement stmt(connection);
    stmt.Prepare(sql);
    const SQLHSTMT h = stmt.get();
    auto execute = [&] {
      SQLFreeStmt(h, SQL_CLOSE);
      return Ok(SQLExecute(h));
    };
    auto nextRow = [&] { return Ok(SQLFetch(h)) || (execute() && Ok(SQLFetch(h))); };
    Require(execute(), "execute");
    T target{};
    WalkColumns(state, nextRow, [&](int column) {
      const auto number = static_cast<SQLUSMALLINT>(column);
      if constexpr (std::is_same_v<T, int>) {
        SQLINTEGER read = 0;
        SQLLEN indicator = 0;
        if (!Ok(SQLGetData(h, number, SQL_C_SLONG, &read, sizeof read, &indicator))) {
          return false;
        }
        if (indicator != SQL_NULL_DATA) {
          target = read;
        }
        return true;
      } else {
        return RawReadText(h, number, target);
      }
    });
    benchmark::DoNotOptimize(target);
  });
}

// --- The range check: Execute + Fetch + GetData(int) per execution -------------------------

void RangeCheckLibrary(benchmark::State& state, const CallTarget& target) {
  Guarded(state, [&] {
    const std::string sql = target.Trivial();
    auto c = ConnectLibrary(target.dsn);
    Require(db::Connector::Prepare(c.get(), sql), "prepare");
    int value = 0;
    bool ok = true;
    {
      const CollectedScope collected;
      for (auto _ : state) {
        ok &= db::Connector::Execute(c.get()) && db::Connector::Fetch(c.get()) &&
              db::Connector::GetData(c.get(), 1, value);
      }
    }
    Require(ok, "execute and read");
  });
}

// `countColumns`: also ask SQLNumResultCols after each execution, as the library does, which
// prices the metadata call alone.
void RangeCheckRaw(benchmark::State& state, const CallTarget& target, bool countColumns) {
  Guarded(state, [&] {
    const std::string sql = target.Trivial();
    RawConnection connection(target.dsn, "", "");
    RawStatement stmt(connection);
    stmt.Prepare(sql);
    const SQLHSTMT h = stmt.get();
    SQLINTEGER value = 0;
    SQLLEN indicator = 0;
    SQLSMALLINT columns = 0;
    bool ok = true;
    {
      const CollectedScope collected;
      for (auto _ : state) {
        SQLFreeStmt(h, SQL_CLOSE);
        ok &= Ok(SQLExecute(h));
        if (countColumns) {
          ok &= Ok(SQLNumResultCols(h, &columns)) && columns >= 1;
        }
        ok &=
            Ok(SQLFetch(h)) && Ok(SQLGetData(h, 1, SQL_C_SLONG, &value, sizeof value, &indicator));
      }
    }
    Require(ok, "execute and read");
  });
}

// Small differences between two calls of ~1 us need more repetitions than the rest of the suite.
// Each repetition runs a fixed number of iterations, the same for the library and raw, so both
// leave the scripted driver with a call log of the same length.
constexpr int kCallRepetitions = 15;

template <typename Fn, typename... Args>
void Register(const std::string& name, int iterations, Fn fn, Args... args) {
  auto* b = benchmark::RegisterBenchmark(name.c_str(), fn, args...);
  if (CountIterations() > 0) {
    b->Iterations(CountIterations())->Repetitions(1);
  } else {
    b->Iterations(iterations)->Repetitions(kCallRepetitions);
  }
}

}  // namespace

void RegisterCallOverhead(const std::vector<Backend>& /*backends*/) {
  std::vector<CallTarget> targets;
#if defined(VORNA_TEST_DRIVER_PATH)
  if (Control().Load() && HaveTestDriver()) {
    targets.push_back({"testdriver", kTestDsn});
  } else {
    std::fprintf(stderr, "bench: the scripted test driver is not usable; SQLite only\n");
  }
#else
  std::fprintf(stderr, "bench: built without the scripted test driver; SQLite only\n");
#endif
  targets.push_back({"sqlite", SqliteBackend().dsn});
  const std::string text = std::string("'") + kShortText + "'";
  for (const CallTarget& t : targets) {
    // About 20 ms per repetition: the scripted driver's calls take ~1 us, SQLite's binds ~30 ns.
    const bool scripted = t.Scripted();
    const int execute = 20000;
    const int bind = scripted ? 20000 : 500000;
    const int read = scripted ? 20000 : 100000;
    const std::string call = "call/" + t.name + "/";
    Register(call + "Execute/lib", execute, ExecuteLibrary, t);
    Register(call + "Execute/raw", execute, ExecuteRaw, t);
    Register(call + "SetParam_int/lib", bind, SetParamIntLibrary, t);
    Register(call + "SetParam_int/raw", bind, SetParamIntRaw, t);
    Register(call + "SetParam_text/lib", bind, SetParamTextLibrary, t);
    Register(call + "SetParam_text/raw", bind, SetParamTextRaw, t);
    Register(call + "GetData_int/lib", read, GetDataLibrary<int>, t, std::string("12345"));
    Register(call + "GetData_int/raw", read, GetDataRaw<int>, t, std::string("12345"));
    Register(call + "GetData_text/lib", read, GetDataLibrary<std::string>, t, text);
    Register(call + "GetData_text/raw", read, GetDataRaw<std::string>, t, text);

    const std::string range = "rangecheck/" + t.name + "/";
    Register(range + "lib", execute, RangeCheckLibrary, t);
    Register(range + "raw", execute, RangeCheckRaw, t, false);
    Register(range + "raw_with_count", execute, RangeCheckRaw, t, true);
  }
}

}  // namespace vorna_bench
