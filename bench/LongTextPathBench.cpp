// One long value read whole, counted in instructions: the SELECT of a 1 MiB and a 10 MiB text
// (narrow and wide) and binary value, on every driver whose server runs. The baseline is raw
// ODBC at its best, a program that knows the length beforehand: one SQLGetData into a buffer of
// that size made outside the count (and, wide, a plain UTF-16 to wchar_t copy). The library is
// counted twice: on a fresh statement, where it has to learn the length from the driver
// ("lib"), and on the second execution of a prepared statement whose first one read a value of
// that length into the same variable ("again", the run of long values of a result or a
// prepared statement). The variable has held such a value before (as from the second iteration
// of the timed loop on, and in a loop over a result from its third row): the library then reads
// into the storage the variable held before its last value, and hands it over without a copy.
// scripts/bench counts everything that runs inside the workload (library, driver manager,
// driver) under callgrind, once per variant.
#include <iterator>
#include <string>
#include <vector>

#include "Support.h"

namespace vorna_bench {

namespace {

constexpr const char* kLongPathTable = "vorna_bench_longpath";

struct LongValue {
  int id;
  const char* label;
  std::size_t length;
};

constexpr LongValue kLongValues[] = {{1, "1MB", std::size_t{1} << 20}, {2, "10MB", 10U << 20}};

// The column types of a long text and a long binary value on each server.
struct LongPathBackend {
  Backend backend;
  const char* textType;
  const char* binaryType;
  bool wideText = true;  // psqlODBC's ANSI driver refuses SQL_C_WCHAR (07006)
};

std::vector<LongPathBackend> LongPathBackends() {
  std::vector<LongPathBackend> backends{{SqliteBackend(), "TEXT", "BLOB"}};
  for (const Backend& backend : DataBackends()) {
    if (backend.name == "pgw") {
      backends.push_back({backend, "TEXT", "BYTEA"});
      // The ANSI driver on the same server and credentials.
      backends.push_back(
          {{"pga", "VornaPgA", backend.user, backend.password}, "TEXT", "BYTEA", false});
    }
  }
  if (const Backend maria = MariaDbBackend(); !maria.name.empty()) {
    backends.push_back({maria, "LONGTEXT", "LONGBLOB"});
  }
  return backends;
}

enum class Kind { kNarrow, kWide, kBinary };

std::string Select(Kind kind, const LongValue& value) {
  return std::string("SELECT ") + (kind == Kind::kBinary ? "b" : "t") + " FROM " + kLongPathTable +
         " WHERE id = " + std::to_string(value.id);
}

std::string Text(std::size_t length) {
  std::string text(length, ' ');
  for (std::size_t i = 0; i < text.size(); ++i) {
    text[i] = static_cast<char>('a' + i % 26);
  }
  return text;
}

db::Bytes Binary(std::size_t length) {
  db::Bytes bytes(length);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<unsigned char>(i * 7 % 251);
  }
  return bytes;
}

// Once per process and backend, inside a workload: scripts/bench runs the counted workloads one
// at a time, and the others must not touch the table meanwhile.
void CreateLongPathTable(const LongPathBackend& target) {
  static std::vector<std::string> created;
  for (const std::string& name : created) {
    if (name == target.backend.name) {
      return;
    }
  }
  created.push_back(target.backend.name);
  auto owner = ConnectLibrary(target.backend);
  db::Connector::_Handle* c = owner.get();
  // A table that a previous process filled is kept: each counted variant runs in a process of
  // its own, and filling it under callgrind would cost more than the count itself.
  std::string filled = std::string("SELECT COUNT(*) FROM ") + kLongPathTable + " WHERE";
  for (const LongValue& value : kLongValues) {
    const std::string length = std::to_string(value.length);
    filled.append(value.id == kLongValues[0].id ? " (id = " : " OR (id = ")
        .append(std::to_string(value.id))
        .append(" AND length(t) = ")
        .append(length)
        .append(" AND length(b) = ")
        .append(length)
        .append(")");
  }
  long long rows = 0;
  if (db::Connector::ExecuteSQL(c, filled) && db::Connector::Fetch(c) &&
      db::Connector::GetData(c, 1, rows) &&
      rows == static_cast<long long>(std::size(kLongValues))) {
    return;
  }
  db::Connector::ExecuteSQL(c, std::string("DROP TABLE IF EXISTS ") + kLongPathTable);
  Require(db::Connector::ExecuteSQL(c, std::string("CREATE TABLE ") + kLongPathTable +
                                           " (id INTEGER, t " + target.textType + ", b " +
                                           target.binaryType + ")"),
          "create the long-value table");
  Require(
      db::Connector::Prepare(c, std::string("INSERT INTO ") + kLongPathTable + " VALUES (?, ?, ?)"),
      "prepare the long-value insert");
  for (const LongValue& value : kLongValues) {
    db::Connector::SetParam(c, 1, value.id);
    db::Connector::SetParam(c, 2, Text(value.length));
    db::Connector::SetParam(c, 3, Binary(value.length));
    Require(db::Connector::Execute(c), "insert a long value");
  }
}

template <typename Value>
void LongPathLibrary(benchmark::State& state, const LongPathBackend& target, Kind kind,
                     LongValue long_value, bool again) {
  Guarded(state, [&] {
    CreateLongPathTable(target);
    auto owner = ConnectLibrary(target.backend);
    db::Connector::_Handle* c = owner.get();
    const std::string sql = Select(kind, long_value);
    Value value;
    if (again) {
      Require(db::Connector::ExecuteSQL(c, sql) && db::Connector::Fetch(c) &&
                  db::Connector::GetData(c, 1, value),
              "read the value once before");
    }
    for (auto _ : state) {
      if (again) {
        // The first execution, neither counted nor timed, reads a value of the same length into
        // the same variable, as a loop over the rows of a result does; raw ODBC's buffers are
        // made outside the count too.
        state.PauseTiming();
        Require(db::Connector::Prepare(c, sql), "prepare");
        Require(db::Connector::Execute(c) && db::Connector::Fetch(c), "execute");
        Require(db::Connector::GetData(c, 1, value), "read");
        state.ResumeTiming();
      }
      {
        const CollectedScope collected;
        Require(again ? db::Connector::Execute(c) : db::Connector::ExecuteSQL(c, sql), "select");
        Require(db::Connector::Fetch(c), "fetch");
        Require(db::Connector::GetData(c, 1, value), "read");
      }
      Require(value.size() == long_value.length, "the value arrived cut");
    }
  });
}

// The raw read: one SQLGetData into a buffer of the value's size, then `afterRead` with the units
// that arrived, inside the count.
template <typename Body>
void LongPathRaw(benchmark::State& state, const LongPathBackend& target, Kind kind,
                 LongValue long_value, Body afterRead) {
  Guarded(state, [&] {
    CreateLongPathTable(target);
    RawConnection connection(target.backend);
    const std::string sql = Select(kind, long_value);
    const std::size_t unit = kind == Kind::kWide ? sizeof(char16_t) : 1;
    const std::size_t terminator = kind == Kind::kBinary ? 0 : 1;
    std::vector<char> buffer((long_value.length + terminator) * unit);
    SQLSMALLINT cType = SQL_C_CHAR;
    if (kind != Kind::kNarrow) {
      cType = kind == Kind::kWide ? SQLSMALLINT{SQL_C_WCHAR} : SQLSMALLINT{SQL_C_BINARY};
    }
    for (auto _ : state) {
      SQLLEN indicator = 0;
      {
        RawStatement select(connection);
        {
          const CollectedScope collected;
          select.ExecDirect(sql);
          Check(SQLFetch(select.get()), SQL_HANDLE_STMT, select.get(), "fetch");
          Check(SQLGetData(select.get(), 1, cType, buffer.data(),
                           static_cast<SQLLEN>(buffer.size()), &indicator),
                SQL_HANDLE_STMT, select.get(), "read");
          afterRead(buffer.data(), static_cast<std::size_t>(indicator) / unit);
        }
      }
      Require(static_cast<std::size_t>(indicator) == long_value.length * unit,
              "the value arrived cut");
    }
  });
}

}  // namespace

void RegisterLongTextPath() {
  const int iterations = CountIterations() > 0 ? 1 : 3;
  const int repetitions = CountIterations() > 0 ? 1 : 9;
  static const std::vector<LongPathBackend> backends = LongPathBackends();
  // A raw caller with std::wstring converts too: every unit one character (the text holds no
  // surrogates), into a string made outside the count.
  static std::wstring wide;
  for (const LongPathBackend& target : backends) {
    for (const LongValue& value : kLongValues) {
      const std::string prefix = "longpath/" + target.backend.name + "/" + value.label;
      const auto add = [&](const std::string& kind, const std::string& variant, auto fn) {
        std::string name = prefix;
        name.append("/").append(kind).append("/").append(variant);
        benchmark::RegisterBenchmark(name.c_str(), fn)
            ->Iterations(iterations)
            ->Repetitions(repetitions)
            ->Unit(benchmark::kMillisecond);
      };
      const LongPathBackend* t = &target;
      for (const bool again : {false, true}) {
        const std::string lib = again ? "again" : "lib";
        add("narrow", lib, [t, value, again](benchmark::State& state) {
          LongPathLibrary<std::string>(state, *t, Kind::kNarrow, value, again);
        });
        if (target.wideText) {
          add("wide", lib, [t, value, again](benchmark::State& state) {
            LongPathLibrary<std::wstring>(state, *t, Kind::kWide, value, again);
          });
        }
        add("binary", lib, [t, value, again](benchmark::State& state) {
          LongPathLibrary<db::Bytes>(state, *t, Kind::kBinary, value, again);
        });
      }
      add("narrow", "raw", [t, value](benchmark::State& state) {
        LongPathRaw(state, *t, Kind::kNarrow, value, [](const char*, std::size_t) {});
      });
      if (!target.wideText) {
        add("binary", "raw", [t, value](benchmark::State& state) {
          LongPathRaw(state, *t, Kind::kBinary, value, [](const char*, std::size_t) {});
        });
        continue;
      }
      add("wide", "raw", [t, value](benchmark::State& state) {
        wide.assign(value.length, L'\0');
        LongPathRaw(state, *t, Kind::kWide, value, [](const char* data, std::size_t count) {
          const auto* units = reinterpret_cast<const char16_t*>(data);
          wide.resize(count);
          for (std::size_t i = 0; i < count; ++i) {
            wide[i] = static_cast<wchar_t>(units[i]);
          }
        });
      });
      add("binary", "raw", [t, value](benchmark::State& state) {
        LongPathRaw(state, *t, Kind::kBinary, value, [](const char*, std::size_t) {});
      });
    }
  }
}

}  // namespace vorna_bench
