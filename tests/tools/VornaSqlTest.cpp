// vorna-sql from the outside: exit codes, the table it prints, parameters, the password rules,
// the terminal behaviour and the load mode, on the embedded SQLite data source and per backend.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/Backend.h"
#include "tools/Tool.h"

namespace vorna_test {
namespace {

using Args = std::vector<std::string>;

const Environment kUtf8{{"LC_ALL", "C.UTF-8"}};

struct ExitCase {
  const char* name;
  Args args;
  int status;
};

// Without --dsn the tool works on the embedded SQLite data source.
TEST(VornaSqlCommandLine, ExitStatus) {
  const ExitCase cases[] = {
      {"query", {"SELECT 1"}, 0},
      {"help", {"--help"}, 0},
      {"no statement", {}, 2},
      {"two statements", {"SELECT 1", "SELECT 2"}, 2},
      {"unknown option", {"SELECT 1", "--frobnicate"}, 2},
      {"param without value", {"SELECT ?", "--param"}, 2},
      {"repeat zero", {"SELECT 1", "--repeat", "0"}, 2},
      {"threads zero", {"SELECT 1", "--threads", "0"}, 2},
      {"pool not a number", {"SELECT 1", "--pool", "many"}, 2},
      {"processes zero", {"SELECT 1", "--processes", "0"}, 2},
      {"batch zero", {"SELECT 1", "--batch", "0"}, 2},
      {"statement and file", {"SELECT 1", "-f", "/dev/null"}, 2},
      {"waiting and asking again", {"SELECT 1", "--ask-again", "--wait-ms", "10"}, 2},
      {"syntax error", {"SELEC 1"}, 1},
      {"missing table", {"SELECT * FROM vorna_sql_no_such_table"}, 1},
      {"missing table, prepared",
       {"SELECT * FROM vorna_sql_no_such_table WHERE 1 = ?", "--param", "1"},
       1},
      {"more params than markers", {"SELECT ?", "--param", "a", "--param", "b"}, 1},
      {"fewer params than markers", {"SELECT ?, ?", "--param", "a"}, 1},
      {"unknown data source", {"SELECT 1", "--dsn", "VornaNoSuchDsn"}, 1},
      {"load mode, refused", {"SELEC 1", "--repeat", "3"}, 1},
      {"batch mode, refused",
       {"INSERT INTO vorna_sql_no_such_table VALUES (?)", "--param", "1", "--batch", "2"},
       1},
      {"load mode, unknown data source",
       {"SELECT 1", "--dsn", "VornaNoSuchDsn", "--repeat", "3"},
       1},
      {"load mode in processes, refused", {"SELEC 1", "--repeat", "4", "--processes", "2"}, 1},
      {"load mode in processes, unknown data source",
       {"SELECT 1", "--dsn", "VornaNoSuchDsn", "--repeat", "4", "--processes", "2"},
       1},
  };
  for (const ExitCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolRun run = RunTool(c.args);
    EXPECT_EQ(run.status, c.status) << run;
    if (c.status == 1) {
      EXPECT_NE(run.err.find("vorna-sql: "), std::string::npos) << run;
    }
    // The library's own line for a refused connect or prepare ("test ...\r\n") is off: the
    // tool reports on standard error, and its standard output is the rows.
    EXPECT_EQ(run.out.find("\r\n"), std::string::npos) << run;
  }
}

// Arguments show in the process list and the shell's history: every spelling is refused before
// anything connects, with a pointer to the ways that are accepted.
TEST(VornaSqlCommandLine, PasswordIsNeverAnArgument) {
  const Args spellings[] = {
      {"--password", "secret"}, {"--password=secret"}, {"-p", "secret"}, {"-psecret"}};
  for (const Args& spelling : spellings) {
    SCOPED_TRACE(spelling.front());
    Args args{"SELECT 1", "--user", "someone"};
    args.insert(args.end(), spelling.begin(), spelling.end());
    const ToolRun run = RunTool(args, {{"VORNA_SQL_PASSWORD", "from-environment"}});
    EXPECT_EQ(run.status, 2) << run;
    EXPECT_NE(run.err.find("VORNA_SQL_PASSWORD"), std::string::npos) << run;
    EXPECT_EQ(run.out, "") << run;
  }
}

struct TableCase {
  const char* name;
  std::string sql;
  std::string expected;
};

// A header line of the column names and a rule above the rows, each column padded to its widest
// name or value, numbers right-aligned; NULL and an empty text look different.
TEST(VornaSqlCommandLine, PrintsRowsAsAlignedTable) {
  const TableCase cases[] = {
      {"one value, a number right-aligned", "SELECT 42 AS answer",
       "answer\n------\n    42\n(1 row)\n"},
      {"padded to the widest name or value, NULL apart from empty",
       "SELECT 1 AS n, 'abc' AS t, NULL AS x, 'end' AS e UNION ALL SELECT 22, '', 3, 'e'",
       " n | t   | x    | e\n---+-----+------+----\n 1 | abc | NULL | end\n22 |     | 3    | e\n"
       "(2 rows)\n"},
      {"width in characters, not bytes",
       "SELECT 'Grüße' AS wort, 1 AS n UNION ALL SELECT 'abcdef', 2",
       "wort   | n\n-------+--\nGrüße  | 1\nabcdef | 2\n(2 rows)\n"},
      {"double-width characters", "SELECT '日本' AS \"名前\", 1 AS n UNION ALL SELECT 'abcde', 2",
       "名前  | n\n------+--\n日本  | 1\nabcde | 2\n(2 rows)\n"},
      {"no rows, still a header", "SELECT 1 AS a WHERE 1 = 0", "a\n-\n(0 rows)\n"},
      {"no result", "CREATE TEMPORARY TABLE vorna_sql_scratch (a INTEGER)", "(0 rows affected)\n"},
  };
  for (const TableCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolRun run = RunTool({c.sql}, kUtf8);
    EXPECT_EQ(run.status, 0) << run;
    EXPECT_EQ(run.out, c.expected) << run;
  }
}

TEST(VornaSqlCommandLine, ParametersAreBoundAsText) {
  const ToolRun run =
      RunTool({"SELECT ? || '|' || ? || '|' || ? || '|' || typeof(?) AS joined", "--param", "-5",
               "--param", "", "--param", "it's; DROP TABLE x; --", "--param", "7"});
  EXPECT_EQ(run.status, 0) << run;
  EXPECT_EQ(run.out,
            "joined\n-------------------------------\n-5||it's; DROP TABLE x; --|text\n(1 row)\n")
      << run;
}

// What the tool cannot run is refused before anything connects, with the reason and exit 2;
// drivers answer an empty statement with anything from success to "out of memory".
TEST(VornaSqlCommandLine, RefusesWhatItCannotRunWithAReason) {
  struct Case {
    const char* name;
    Args args;
    std::optional<std::string> input;
    std::string reason;
  };
  const Case cases[] = {
      {"empty statement", {""}, std::nullopt, "the statement is empty"},
      {"blank statement", {" \n\t ; "}, std::nullopt, "the statement is empty"},
      {"blank in load mode", {"  ", "--repeat", "3"}, std::nullopt, "the statement is empty"},
      {"empty file", {"-f", "/dev/null"}, std::nullopt, "the statement is empty"},
      {"empty standard input", {"-"}, "", "the statement is empty"},
      {"missing file",
       {"-f", "/nonexistent/vorna.sql"},
       std::nullopt,
       "cannot read /nonexistent/vorna.sql: No such file or directory"},
      {"no statement", {"--dsn", "VornaSQLite"}, std::nullopt, "no statement"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolRun run = RunTool(c.args, {}, std::nullopt, c.input);
    EXPECT_EQ(run.status, 2) << run;
    EXPECT_EQ(run.err.rfind("vorna-sql: " + c.reason, 0), 0U) << run;
    EXPECT_EQ(run.out, "") << run;
  }
}

// A statement too long for an argument list comes from a file or standard input, read whole.
TEST(VornaSqlCommandLine, ReadsTheStatementFromAFileOrStandardInput) {
  const std::string text(3 << 20, 'x');  // beyond a Linux argument's 128 KiB
  const std::string sql = "SELECT length('" + text + "') AS n, ? AS p";
  const std::string path = ::testing::TempDir() + "vorna-sql-statement.sql";
  {
    std::ofstream file(path, std::ios::binary);
    file << sql << ";\n";
  }
  struct Case {
    const char* name;
    Args args;
    std::optional<std::string> input;
  };
  const Case cases[] = {
      {"-f FILE", {"-f", path, "--param", "7"}, std::nullopt},
      {"--file=FILE", {"--file=" + path, "--param", "7"}, std::nullopt},
      {"-f -", {"--param", "7", "-f", "-"}, sql},
      {"-", {"-", "--param", "7"}, sql + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolRun run = RunTool(c.args, {}, std::nullopt, c.input);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "      n | p\n--------+--\n3145728 | 7\n(1 row)\n") << run.err;
  }
  std::remove(path.c_str());
}

// SQL NULL and the text 'NULL' print the same by default; --null names the text of a NULL, and a
// --param equal to it binds NULL.
TEST(VornaSqlCommandLine, NullTextTellsNullApartAndBindsIt) {
  const std::string sql = "SELECT NULL AS n, 'NULL' AS t, ? AS p, typeof(?) AS type, '' AS e";
  const TableCase cases[] = {
      {"default", sql,
       "n    | t    | p    | type | e\n-----+------+------+------+--\n"
       "NULL | NULL | NULL | text | \n(1 row)\n"},
      {"--null", sql,
       "n | t    | p | type | e\n--+------+---+------+--\n"
       "∅ | NULL | ∅ | null | \n(1 row)\n"},
      {"--null as empty", sql,
       "n | t    | p | type | e\n--+------+---+------+--\n"
       "  | NULL |   | null | \n(1 row)\n"},
  };
  const Args extra[] = {{"--param", "NULL", "--param", "NULL"},
                        {"--null", "∅", "--param", "∅", "--param", "∅"},
                        {"--null", "", "--param", "", "--param", ""}};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    Args args{cases[i].sql};
    args.insert(args.end(), extra[i].begin(), extra[i].end());
    const ToolRun run = RunTool(args, kUtf8);
    EXPECT_EQ(run.status, 0) << run;
    EXPECT_EQ(run.out, cases[i].expected) << run;
  }
}

// The summary's figures, read back from its lines.
struct Summary {
  double statements, failed, perSecond, p50, p90, p99, max, maximum, size, maxUsed, dead, replaced;
};

Summary ReadSummary(const std::string& out) {
  return {NumberAfter(out, "statements: "),  NumberAfter(out, "threads, "),
          NumberAfter(out, "throughput: "),  NumberAfter(out, "p50 "),
          NumberAfter(out, "p90 "),          NumberAfter(out, "p99 "),
          NumberAfter(out, "max "),          NumberAfter(out, "maximum "),
          NumberAfter(out, "size "),         NumberAfter(out, "max used "),
          NumberAfter(out, "dead at most "), NumberAfter(out, "replaced ")};
}

// On a terminal the prompt shows, the typed password does not, and the progress bar is drawn;
// without one (every other test) standard error stays empty in load mode.
TEST(VornaSqlCommandLine, TerminalPromptAndProgress) {
  const ToolRun prompted =
      RunToolOnTerminal({"SELECT 'after the prompt'", "--user", "someone"}, {}, "typed-secret");
  EXPECT_EQ(prompted.status, 0) << prompted;
  EXPECT_NE(prompted.out.find("Password for someone: "), std::string::npos) << prompted;
  EXPECT_EQ(prompted.out.find("typed-secret"), std::string::npos) << prompted;
  EXPECT_NE(prompted.out.find("after the prompt"), std::string::npos) << prompted;

  const ToolRun fromEnvironment =
      RunToolOnTerminal({"SELECT 1", "--user", "someone"}, {{"VORNA_SQL_PASSWORD", "set"}});
  EXPECT_EQ(fromEnvironment.status, 0) << fromEnvironment;
  EXPECT_EQ(fromEnvironment.out.find("Password"), std::string::npos) << fromEnvironment;

  const ToolRun load = RunToolOnTerminal({"SELECT 1", "--repeat", "2000", "--threads", "2"});
  EXPECT_EQ(load.status, 0) << load;
  EXPECT_NE(load.out.find("/2000 "), std::string::npos) << "no progress bar: " << load;
  EXPECT_NE(load.out.find("statements: 2000 "), std::string::npos) << load;
}

// Load mode borrows with GetWait unless told to ask again, so eight threads on one connector
// never come back empty-handed; the summary counts its threads in words that agree.
TEST(VornaSqlCommandLine, LoadModeWaitsForAConnectorByDefault) {
  struct Case {
    const char* name;
    Args args;
    std::string says;
  };
  const Case cases[] = {
      {"eight threads, one connector",
       {"SELECT 1", "--repeat", "400", "--threads", "8", "--pool", "1"},
       "statements: 400 in"},
      {"one thread", {"SELECT 1", "--repeat", "3"}, " on 1 thread, 0 failed"},
      {"processes of one thread",
       {"SELECT 1", "--repeat", "4", "--processes", "2"},
       " on 2 processes x 1 thread, 0 failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolRun run = RunTool(c.args);
    ASSERT_EQ(run.status, 0) << run;
    EXPECT_NE(run.out.find(c.says), std::string::npos) << run;
    EXPECT_EQ(NumberAfter(run.out, "empty gets "), 0) << run;
    EXPECT_EQ(NumberAfter(run.out, "wait timeouts "), 0) << run;
  }
}

// The tool on each backend, with the backend's data source and credentials.
class VornaSqlOnBackend : public BackendTest {
 protected:
  Args On(Args args) const {
    args.insert(args.end(), {"--dsn", backend().dsn});
    if (!backend().user.empty()) {
      args.insert(args.end(), {"--user", backend().user});
    }
    return args;
  }
  Environment Password() const { return {{"VORNA_SQL_PASSWORD", backend().password}}; }
};

TEST_P(VornaSqlOnBackend, InsertsWithParametersAndReadsBack) {
  CreateTable("(id INTEGER, name VARCHAR(100))");
  const std::string table = Table();
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"1", "plain"}, {"2", "it's; DROP TABLE " + table + "; --"}, {"3", "Grüße"}, {"10", "-5"}};
  for (const auto& [id, name] : rows) {
    SCOPED_TRACE(name);
    const ToolRun insert =
        RunTool(On({"INSERT INTO " + table + " VALUES (?, ?)", "--param", id, "--param", name}),
                Password());
    ASSERT_EQ(insert.status, 0) << insert;
    EXPECT_EQ(insert.out, "(1 row affected)\n") << insert;
  }
  Environment env = Password();
  env.insert(kUtf8.begin(), kUtf8.end());
  const ToolRun select = RunTool(On({"SELECT id, name FROM " + table + " ORDER BY id"}), env);
  EXPECT_EQ(select.status, 0) << select;
  const std::string wide = "it's; DROP TABLE " + table + "; --";
  EXPECT_EQ(select.out, "id | name\n---+-" + std::string(wide.size(), '-') + "\n 1 | plain\n 2 | " +
                            wide + "\n 3 | Grüße\n10 | -5\n(4 rows)\n")
      << select;

  const ToolRun filtered = RunTool(
      On({"SELECT name FROM " + table + " WHERE id > ? ORDER BY id", "--param", "2"}), Password());
  EXPECT_EQ(filtered.status, 0) << filtered;
  EXPECT_EQ(filtered.out, "name\n-----\nGrüße\n-5\n(2 rows)\n") << filtered;

  const ToolRun changed = RunTool(
      On({"UPDATE " + table + " SET name = NULL WHERE id >= ?", "--param", "3"}), Password());
  EXPECT_EQ(changed.status, 0) << changed;
  EXPECT_EQ(changed.out, "(2 rows affected)\n") << changed;
  const ToolRun nulls =
      RunTool(On({"SELECT name FROM " + table + " WHERE id >= 3 ORDER BY id"}), Password());
  EXPECT_EQ(nulls.out, "name\n----\nNULL\nNULL\n(2 rows)\n") << nulls;
}

// Every type as a person reads it: ISO dates and times with a fraction only where there is one,
// binary as \x and hex, booleans as true/false (MariaDB's are TINYINT: numbers), exact decimals.
TEST_P(VornaSqlOnBackend, ShowsEveryTypeAsAPersonReadsIt) {
  namespace c = db::Connector;
  const struct {
    std::string columnType;
    std::function<bool(c::_Handle*)> set;
    std::string shown;
  } cases[] = {
      {"DATE",
       [](auto* h) {
         return c::SetParam(h, 1, db::Date{2024, 2, 29});
       },
       "2024-02-29"},
      {quirks().timeType,
       [](auto* h) {
         return c::SetParam(h, 1, db::Time{23, 59, 59, 500000000});
       },
       "23:59:59.5"},
      {quirks().timeType,
       [](auto* h) {
         return c::SetParam(h, 1, db::Time{8, 0, 0, 0});
       },
       "08:00:00"},
      {quirks().timestampType,
       [](auto* h) {
         return c::SetParam(h, 1, db::Timestamp{2024, 2, 29, 12, 34, 56, 1000});
       },
       "2024-02-29 12:34:56.000001"},
      {quirks().decimalType,
       [](auto* h) { return c::SetParam(h, 1, db::Decimal{"-12345678901234567890.5000000000"}); },
       "-12345678901234567890.5000000000"},
      {quirks().binaryType,
       [](auto* h) {
         return c::SetParam(h, 1, db::Bytes{0x00, 0xFF, 0x27});
       },
       "\\x00ff27"},
      {quirks().boolType, [](auto* h) { return c::SetParamBool(h, 1, true); },
       quirks().boolColumnType == db::ColumnType::kBoolean ? "true" : "1"},
      {"DATE", [](auto* h) { return c::SetParamNull(h, 1); }, "NULL"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].shown);
    const std::string suffix = std::to_string(i);
    CreateTable("(v " + cases[i].columnType + ")", suffix);
    auto* h = Connected();
    ASSERT_TRUE(c::Prepare(h, "INSERT INTO " + Table(suffix) + " VALUES (?)"));
    ASSERT_TRUE(cases[i].set(h));
    ASSERT_TRUE(c::Execute(h));
    const ToolRun run = RunTool(On({"SELECT v FROM " + Table(suffix)}), Password());
    EXPECT_EQ(run.status, 0) << run;
    std::istringstream lines(run.out);
    std::string header, rule, value;
    std::getline(lines, header);
    std::getline(lines, rule);
    std::getline(lines, value);
    EXPECT_EQ(value, cases[i].shown) << run;
  }
}

// A refusal is reported as the driver's SQLSTATE, native error and message.
TEST_P(VornaSqlOnBackend, RefusalsExitWithOne) {
  const ToolRun missing = RunTool(On({"SELECT * FROM vorna_sql_no_such_table"}), Password());
  EXPECT_EQ(missing.status, 1) << missing;
  const std::string expected = quirks().statesByClass ? "42" : "HY000 (1) ";
  EXPECT_EQ(missing.err.rfind("vorna-sql: " + expected, 0), 0U) << missing;
  EXPECT_NE(missing.err.find("vorna_sql_no_such_table"), std::string::npos) << missing;
  if (quirks().checksCredentials) {
    const ToolRun wrong = RunTool(On({"SELECT 1"}), {{"VORNA_SQL_PASSWORD", "not-the-password"}});
    EXPECT_EQ(wrong.status, 1) << wrong;
    EXPECT_NE(wrong.err.find("cannot connect to " + backend().dsn), std::string::npos) << wrong;
  }
}

// The tool asks only when a user is named; SQLite takes any user and password.
TEST_P(VornaSqlOnBackend, TypedPasswordConnects) {
  const Args args{"SELECT 'in'", "--dsn", backend().dsn, "--user",
                  backend().user.empty() ? "anyone" : backend().user};
  const ToolRun right = RunToolOnTerminal(args, {}, backend().password);
  EXPECT_EQ(right.status, 0) << right;
  EXPECT_NE(right.out.find("in\r\n(1 row)"), std::string::npos) << right;
  if (!backend().password.empty()) {
    EXPECT_EQ(right.out.find(backend().password), std::string::npos) << "password echoed";
  }
  if (quirks().checksCredentials) {
    const ToolRun wrong = RunToolOnTerminal(args, {}, "not-the-password");
    EXPECT_EQ(wrong.status, 1) << wrong;
  }
}

// Ctrl-C cancels the running statement instead of killing the tool, which exits 1 with the
// driver's reason; on a driver that cannot be cancelled it ends the tool (130). --query-timeout
// bounds a statement where the driver can.
TEST_P(VornaSqlOnBackend, InterruptCancelsAndQueryTimeoutBounds) {
  const std::string statement = LongStatement(quirks());
  const auto seconds = [](std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  auto start = std::chrono::steady_clock::now();
  const ToolRun cancelled = RunTool(On({statement}), Password(), std::chrono::milliseconds(800));
  EXPECT_LT(seconds(start), 20.0) << "bounded, not hung";
  if (!quirks().cancels) {
    EXPECT_EQ(cancelled.status, 130) << cancelled;
    EXPECT_EQ(cancelled.err.rfind("vorna-sql: interrupted: ", 0), 0U) << cancelled;
    return;
  }
  EXPECT_EQ(cancelled.status, 1) << cancelled;
  EXPECT_EQ(cancelled.err.rfind("vorna-sql: cancelled: ", 0), 0U) << cancelled;
  if (quirks().sleepFunction.empty()) {
    return;  // SQLite's driver ignores the query timeout (documented)
  }
  start = std::chrono::steady_clock::now();
  const ToolRun timed = RunTool(On({statement, "--query-timeout", "1"}), Password());
  EXPECT_LT(seconds(start), 20.0) << "bounded, not hung";
  EXPECT_EQ(timed.status, 1) << timed;
  EXPECT_EQ(timed.err.find("cancelled"), std::string::npos) << timed;
}

// A bound the driver accepts and ignores is no bound: the user is told once, in either mode,
// and the statement still runs.
TEST_P(VornaSqlOnBackend, WarnsWhenTheDriverIgnoresTheQueryTimeout) {
  const bool ignores = quirks().sleepFunction.empty();  // SQLite's driver (documented)
  const Args modes[] = {
      {}, {"--repeat", "4", "--threads", "2"}, {"--repeat", "4", "--processes", "2"}};
  for (const Args& mode : modes) {
    SCOPED_TRACE(mode.empty() ? "one statement" : mode.back());
    Args args{"SELECT 1", "--query-timeout", "5"};
    args.insert(args.end(), mode.begin(), mode.end());
    const ToolRun run = RunTool(On(args), Password());
    EXPECT_EQ(run.status, 0) << run;
    const std::string warning =
        "vorna-sql: warning: the driver of " + backend().dsn + " ignores --query-timeout";
    const auto first = run.err.find(warning);
    EXPECT_EQ(first != std::string::npos, ignores) << run;
    if (first != std::string::npos) {
      EXPECT_EQ(run.err.find(warning, first + 1), std::string::npos) << "warned twice: " << run;
    }
  }
}

// Borrowing by asking again and by GetWait: either way each statement is one successful Get of
// the pool's, and the pool's counts agree with the summary.
TEST_P(VornaSqlOnBackend, LoadModeSummary) {
  for (const Args& borrowing : {Args{"--ask-again"}, Args{}, Args{"--wait-ms", "10000"},
                                Args{"--wait-ms", "10000", "--validate-ms", "0"}}) {
    SCOPED_TRACE(borrowing.empty() ? "default" : borrowing.back());
    const bool validating = borrowing.size() > 2;
    const bool asksAgain = !borrowing.empty() && borrowing[0] == "--ask-again";
    Args args{"SELECT ?", "--param", "1", "--repeat", "120", "--threads", "6", "--pool", "3"};
    args.insert(args.end(), borrowing.begin(), borrowing.end());
    const ToolRun run = RunTool(On(args), Password());
    ASSERT_EQ(run.status, 0) << run;
    EXPECT_EQ(run.err, "") << "a progress bar without a terminal";
    const Summary s = ReadSummary(run.out);
    EXPECT_EQ(s.statements, 120) << run;
    EXPECT_EQ(s.failed, 0) << run;
    EXPECT_GT(s.perSecond, 0) << run;
    EXPECT_GE(s.p50, 0) << run;
    EXPECT_LE(s.p50, s.p90) << run;
    EXPECT_LE(s.p90, s.p99) << run;
    EXPECT_LE(s.p99, s.max) << run;
    EXPECT_EQ(s.maximum, 3) << run;
    EXPECT_EQ(s.size, 3) << run;
    EXPECT_GE(s.maxUsed, 1) << run;
    EXPECT_LE(s.maxUsed, 3) << run;
    EXPECT_EQ(s.dead, 0) << run;
    EXPECT_EQ(s.replaced, 0) << run;
    const double gets = NumberAfter(run.out, "gets ");
    const double empty = NumberAfter(run.out, "empty gets ");
    EXPECT_EQ(gets - empty, 120) << run;
    EXPECT_EQ(NumberAfter(run.out, "connects "), 3) << run;
    EXPECT_EQ(NumberAfter(run.out, "wait timeouts "), 0) << run;
    if (!asksAgain) {
      EXPECT_EQ(empty, 0) << "GetWait returned null: " << run;
    }
    const double validations = NumberAfter(run.out, "validations ");
    EXPECT_EQ(validations > 0, validating) << run;
    EXPECT_LE(validations, gets) << run;
    EXPECT_EQ(NumberAfter(run.out, "validation failures "), 0) << run;
  }
}

// With --batch, each borrowed connector executes its rows as one batch: 25 rows in batches of
// 10 are three executions, and every row is stored.
TEST_P(VornaSqlOnBackend, LoadModeBatches) {
  CreateTable("(id INTEGER, name VARCHAR(20))");
  const ToolRun run =
      RunTool(On({"INSERT INTO " + Table() + " VALUES (?, ?)", "--param", "7", "--param", "seven",
                  "--repeat", "25", "--batch", "10", "--threads", "2"}),
              Password());
  ASSERT_EQ(run.status, 0) << run;
  const Summary s = ReadSummary(run.out);
  EXPECT_EQ(s.statements, 25) << run;
  EXPECT_EQ(s.failed, 0) << run;
  EXPECT_EQ(NumberAfter(run.out, "batches: "), 3) << run;
  const ToolRun count =
      RunTool(On({"SELECT COUNT(*) AS n FROM " + Table() + " WHERE name = 'seven'"}), Password());
  EXPECT_EQ(count.out, " n\n--\n25\n(1 row)\n") << count;
}

// A failed statement may have met a broken connection, so each one's connector goes back
// disconnected and the pool replaces it; the run still ends and says how many failed.
TEST_P(VornaSqlOnBackend, LoadModeReplacesConnectorsAfterFailures) {
  const ToolRun run = RunTool(On({"SELECT * FROM vorna_sql_no_such_table", "--repeat", "12",
                                  "--threads", "3", "--pool", "2"}),
                              Password());
  EXPECT_EQ(run.status, 1) << run;
  const Summary s = ReadSummary(run.out);
  EXPECT_EQ(s.statements, 12) << run;
  EXPECT_EQ(s.failed, 12) << run;
  EXPECT_EQ(s.replaced, 12) << run;
  EXPECT_GE(s.dead, 1) << run;
  EXPECT_LE(s.dead, 2) << run;
  EXPECT_LE(s.maxUsed, 2) << run;
  EXPECT_NE(run.err.find("12 statements failed"), std::string::npos) << run;
}

// The statements are shared among the processes, each runs its share once, and each process has
// a pool of its own: every row arrives once, and the pools' counts add up.
TEST_P(VornaSqlOnBackend, LoadModeInProcessesSharesTheStatements) {
  CreateTable("(v INTEGER)");
  const std::string table = Table();
  const ToolRun run =
      RunTool(On({"INSERT INTO " + table + " (v) VALUES (?)", "--param", "7", "--repeat", "100",
                  "--processes", "3", "--threads", "2", "--pool", "2"}),
              Password());
  ASSERT_EQ(run.status, 0) << run;
  EXPECT_EQ(run.err, "") << run;
  for (const char* part :
       {"process 1: 34 statements", "process 2: 33 statements", "process 3: 33 statements"}) {
    EXPECT_NE(run.out.find(part), std::string::npos) << part << "\n" << run;
  }
  EXPECT_EQ(run.out.find("process 4:"), std::string::npos) << run;
  EXPECT_NE(run.out.find("on 3 processes x 2 threads"), std::string::npos) << run;
  const Summary s = ReadSummary(run.out);
  EXPECT_EQ(s.statements, 100) << run;
  EXPECT_EQ(s.failed, 0) << run;
  EXPECT_EQ(s.maximum, 2) << run;
  EXPECT_EQ(s.size, 6) << "three pools of two: " << run;
  EXPECT_LE(s.maxUsed, 6) << run;
  EXPECT_LE(s.p99, s.max) << run;
  // The pools' statistics add up too: a loan for each statement, a connect for each connector.
  EXPECT_EQ(NumberAfter(run.out, "gets ") - NumberAfter(run.out, "empty gets "), 100) << run;
  EXPECT_EQ(NumberAfter(run.out, "connects "), 6) << run;

  const ToolRun count =
      RunTool(On({"SELECT COUNT(*) AS n, SUM(v) AS total FROM " + table}), Password());
  EXPECT_EQ(count.status, 0) << count;
  EXPECT_EQ(count.out, "  n | total\n----+------\n100 |   700\n(1 row)\n") << count;
}

INSTANTIATE_TEST_SUITE_P(Backends, VornaSqlOnBackend,
                         ::testing::Values("sqlite", "pgw", "pgbouncer"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           return info.param;
                         });

}  // namespace
}  // namespace vorna_test
