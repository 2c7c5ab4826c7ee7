// What a call tells its caller on every driver: the SQLSTATE of each kind of failure, NULL
// written and read back, the rows a change touched and the names of a result's columns.
#include <functional>
#include <string>
#include <vector>

#include "support/Backend.h"

namespace vorna_test {
namespace {

namespace connector = db::Connector;
using Handle = connector::_Handle;

struct Diagnostic {
  bool found = false;
  std::string state;
  int native = 0;
  std::string message;
};

Diagnostic DiagnosticOf(Handle* c) {
  Diagnostic d;
  d.found = connector::GetDiagnostic(c, d.state, d.native, d.message);
  return d;
}

// `pattern` with every "$t" replaced by `table`.
std::string WithTable(std::string sql, const std::string& table) {
  for (auto at = sql.find("$t"); at != std::string::npos; at = sql.find("$t", at + table.size())) {
    sql.replace(at, 2, table);
  }
  return sql;
}

using DiagnosticsTest = BackendTest;

// Each kind of refused statement, direct and prepared, reports its SQLSTATE class (SQLite: its
// result code as native error) and is no lost connection; the next success reports nothing.
TEST_P(DiagnosticsTest, EachFailureKindReportsItsStateAndKeepsTheConnection) {
  CreateTable("(id INTEGER PRIMARY KEY, name VARCHAR(20) NOT NULL)");
  Handle* c = Connected();
  ASSERT_TRUE(connector::ExecuteSQL(c, WithTable("INSERT INTO $t VALUES (1, 'one')", Table())));
  struct Case {
    const char* what;
    std::string sql;
    const char* stateClass;
    int sqliteNative;
  };
  const Case cases[] = {
      {"missing table", "SELECT * FROM no_such_table_here", "42", 1},
      {"syntax error", "SELEC 1", "42", 1},
      {"unique violation", "INSERT INTO $t VALUES (1, 'again')", "23", 19},
      {"NOT NULL violation", "INSERT INTO $t VALUES (2, NULL)", "23", 19},
  };
  for (const Case& k : cases) {
    for (const bool prepared : {false, true}) {
      SCOPED_TRACE(std::string(k.what) + (prepared ? ", prepared" : ", direct"));
      const std::string sql = WithTable(k.sql, Table());
      bool ok = false;
      if (prepared) {
        CapturedStdout([&] { ok = connector::Prepare(c, sql); });
        ok = ok && connector::Execute(c);
      } else {
        ok = connector::ExecuteSQL(c, sql);
      }
      ASSERT_FALSE(ok);
      const Diagnostic d = DiagnosticOf(c);
      ASSERT_TRUE(d.found);
      ASSERT_EQ(d.state.size(), 5U) << d.state;
      if (quirks().statesByClass) {
        EXPECT_EQ(d.state.substr(0, 2), k.stateClass) << d.state << " " << d.message;
      } else {
        EXPECT_EQ(d.state, "HY000") << d.message;
        EXPECT_EQ(d.native, k.sqliteNative) << d.message;
      }
      EXPECT_FALSE(d.message.empty());
      EXPECT_FALSE(connector::IsConnectionLost(c)) << d.state << " " << d.native;
    }
  }
  ASSERT_TRUE(connector::ExecuteSQL(c, "SELECT 1"));
  EXPECT_FALSE(DiagnosticOf(c).found);
}

TEST_P(DiagnosticsTest, WrongPasswordIsARefusalNotALostConnection) {
  if (!quirks().checksCredentials) {
    GTEST_SKIP() << "the driver ignores credentials";
  }
  ConnectorPtr c(connector::CreateHandle());
  CapturedStdout([&] {
    EXPECT_FALSE(connector::Connect(c.get(), backend().dsn, backend().user, "wrong-password"));
  });
  const Diagnostic d = DiagnosticOf(c.get());
  ASSERT_TRUE(d.found);
  // psqlODBC: 08001; MariaDB: 28000 (access denied).
  EXPECT_TRUE(d.state == "08001" || d.state == "28000") << d.state << " " << d.message;
  EXPECT_FALSE(connector::IsConnectionLost(c.get())) << d.state << " " << d.native;
}

// NULL through SetParamNull into each column type, by INSERT and by UPDATE, read back by every
// target type with WasNull; a comparison with a NULL parameter works where the type is given.
TEST_P(DiagnosticsTest, NullParametersReachEachColumnTypeAndReadBackAsNull) {
  const std::vector<std::string> types = {"INTEGER", "BIGINT", "DOUBLE PRECISION", "VARCHAR(20)",
                                          quirks().textType};
  std::string columns = "(id INTEGER";
  for (std::size_t i = 0; i < types.size(); ++i) {
    columns += ", c" + std::to_string(i) + " " + types[i];
  }
  CreateTable(columns + ")");
  Handle* c = Connected();
  ASSERT_TRUE(
      connector::Prepare(c, WithTable("INSERT INTO $t VALUES (?, ?, ?, ?, ?, ?)", Table())));
  ASSERT_TRUE(connector::SetParam(c, 1, 1));
  for (int p = 2; p <= 6; ++p) {
    ASSERT_TRUE(connector::SetParamNull(c, p));
  }
  ASSERT_TRUE(connector::Execute(c)) << DiagnosticOf(c).message;
  // A second row with values, then NULL over them by UPDATE.
  ASSERT_TRUE(connector::SetParam(c, 1, 2));
  ASSERT_TRUE(connector::SetParam(c, 2, 5));
  ASSERT_TRUE(connector::SetParam(c, 3, 6LL));
  ASSERT_TRUE(connector::SetParam(c, 4, 1.5));
  ASSERT_TRUE(connector::SetParam(c, 5, std::string("v")));
  ASSERT_TRUE(connector::SetParam(c, 6, std::string("t")));
  ASSERT_TRUE(connector::Execute(c)) << DiagnosticOf(c).message;
  for (std::size_t i = 0; i < types.size(); ++i) {
    SCOPED_TRACE("UPDATE of " + types[i]);
    ASSERT_TRUE(connector::Prepare(
        c, WithTable("UPDATE $t SET c" + std::to_string(i) + " = ? WHERE id = 2", Table())));
    ASSERT_TRUE(connector::SetParamNull(c, 1));
    ASSERT_TRUE(connector::Execute(c)) << DiagnosticOf(c).message;
  }

  // Every column of both rows is NULL now, whatever it is read as.
  const std::vector<std::function<bool(Handle*, int)>> reads = {
      [](Handle* h, int n) {
        int v = Untouched<int>();
        return connector::GetData(h, n, v) && v == Untouched<int>();
      },
      [](Handle* h, int n) {
        double v = Untouched<double>();
        return connector::GetData(h, n, v) && v == Untouched<double>();
      },
      [](Handle* h, int n) {
        std::string v = "x";
        return connector::GetData(h, n, v) && v.empty();
      },
  };
  for (std::size_t r = 0; r < reads.size(); ++r) {
    for (std::size_t i = 0; i < types.size(); ++i) {
      SCOPED_TRACE(types[i] + ", read " + std::to_string(r));
      ASSERT_TRUE(connector::ExecuteSQL(
          c, WithTable("SELECT c" + std::to_string(i) + ", id FROM $t ORDER BY id", Table())));
      for (int row = 1; row <= 2; ++row) {
        ASSERT_TRUE(connector::Fetch(c));
        EXPECT_TRUE(reads[r](c, 1));
        EXPECT_TRUE(connector::WasNull(c)) << "row " << row;
        int id = 0;
        ASSERT_TRUE(connector::GetData(c, 2, id));
        EXPECT_FALSE(connector::WasNull(c));
      }
    }
  }

  // A NULL parameter in a comparison: PostgreSQL needs the type spelled out.
  ASSERT_TRUE(connector::Prepare(
      c, WithTable("SELECT COUNT(*) FROM $t WHERE CAST(? AS INTEGER) IS NULL", Table())));
  ASSERT_TRUE(connector::SetParamNull(c, 1));
  ASSERT_TRUE(connector::Execute(c)) << DiagnosticOf(c).message;
  ASSERT_TRUE(connector::Fetch(c));
  int count = 0;
  ASSERT_TRUE(connector::GetData(c, 1, count));
  EXPECT_EQ(count, 2);
  ASSERT_TRUE(connector::SetParam(c, 1, 3));
  ASSERT_TRUE(connector::Execute(c));
  ASSERT_TRUE(connector::Fetch(c));
  ASSERT_TRUE(connector::GetData(c, 1, count));
  EXPECT_EQ(count, 0) << "a value replaces the NULL";
}

// Rows changed by INSERT, UPDATE and DELETE, direct and prepared; a change that matches nothing
// counts 0; a query is no change.
TEST_P(DiagnosticsTest, RowCountsOfEachKindOfChange) {
  CreateTable("(id INTEGER, n INTEGER)");
  Handle* c = Connected();
  struct Case {
    const char* sql;
    long long rows;
  };
  const Case cases[] = {
      {"INSERT INTO $t VALUES (1, 0), (2, 0), (3, 0)", 3},
      {"UPDATE $t SET n = 5 WHERE id >= 2", 2},
      {"UPDATE $t SET n = 1 WHERE id > 100", 0},
      {"DELETE FROM $t WHERE id = 3", 1},
      {"DELETE FROM $t WHERE id = 3", 0},
      {"INSERT INTO $t VALUES (3, 0)", 1},
  };
  for (const bool prepared : {false, true}) {
    ASSERT_TRUE(connector::ExecuteSQL(c, WithTable("DELETE FROM $t", Table())));
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(k.sql) + (prepared ? ", prepared" : ", direct"));
      const std::string sql = WithTable(k.sql, Table());
      if (prepared) {
        ASSERT_TRUE(connector::Prepare(c, sql));
        EXPECT_EQ(connector::GetRowCount(c), -1) << "nothing executed yet";
        ASSERT_TRUE(connector::Execute(c)) << DiagnosticOf(c).message;
      } else {
        ASSERT_TRUE(connector::ExecuteSQL(c, sql)) << DiagnosticOf(c).message;
      }
      EXPECT_EQ(connector::GetRowCount(c), k.rows);
    }
  }
  ASSERT_TRUE(connector::ExecuteSQL(c, WithTable("SELECT id FROM $t", Table())));
  EXPECT_EQ(connector::GetRowCount(c), -1);
}

// Names as written in the query, mixed case and non-ASCII included, after Prepare and after
// execution; numbers outside the result are refused.
TEST_P(DiagnosticsTest, ColumnNamesComeBackAsWritten) {
  Handle* c = Connected();
  const std::string& q = quirks().quote;
  const std::vector<std::string> names = {"MixedCase",
                                          "Gr\xc3\xb6\xc3\x9f"
                                          "e",
                                          "\xe5\x90\x8d\xe5\x89\x8d", "lower"};
  std::string sql = "SELECT ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    sql.append(i > 0 ? ", " : "").append(std::to_string(i)).append(" AS ");
    sql.append(q).append(names[i]).append(q);
  }
  ASSERT_TRUE(connector::Prepare(c, sql));
  for (const bool executed : {false, true}) {
    SCOPED_TRACE(executed ? "executed" : "prepared");
    if (executed) {
      ASSERT_TRUE(connector::Execute(c));
    }
    ASSERT_EQ(connector::GetColumnCount(c), static_cast<int>(names.size()));
    for (std::size_t i = 0; i < names.size(); ++i) {
      std::string name;
      EXPECT_TRUE(connector::GetColumnName(c, static_cast<int>(i) + 1, name));
      EXPECT_EQ(name, names[i]);
    }
    for (const int outside : {0, -1, static_cast<int>(names.size()) + 1}) {
      std::string name = "kept";
      EXPECT_FALSE(connector::GetColumnName(c, outside, name)) << outside;
      EXPECT_EQ(name, "kept");
    }
  }
  CreateTable("(id INTEGER)");
  ASSERT_TRUE(connector::ExecuteSQL(c, WithTable("DELETE FROM $t", Table())));
  EXPECT_EQ(connector::GetColumnCount(c), 0) << "a change has no result";
}

VORNA_INSTANTIATE_BACKENDS(DiagnosticsTest);

}  // namespace
}  // namespace vorna_test
