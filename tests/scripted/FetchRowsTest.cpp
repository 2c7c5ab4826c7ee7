// kFetchRows against the scripted driver: the exact row-array calls, none at all at 1, the
// bindings undone before a prepared statement runs again, the exact calls by which each driver's
// recovery reads a cut text whole (and where there is none), a cancel of that recovery, and a
// conversion the driver fails in the middle of a block.
#include <Vorna/Base/Database.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ScriptedDriver.h"

namespace Vorna::Test {
namespace {

namespace Connector = Base::Database::Connector;
namespace Option = Base::Database::Option;

// The first rows of a result are read one at a time; blocks begin after them.
constexpr int kRowsReadAlone = 16;
constexpr int kRowsInAll = kRowsReadAlone + 6;

class FetchRowsTest : public ScriptedDriverTest {
 protected:
  // The calls logged from call `from` on, each with the arguments that matter here.
  std::vector<std::string> CallsFrom(std::size_t from) const {
    std::vector<std::string> calls;
    const std::vector<DriverCall> log = driver_.Log();
    for (std::size_t i = from; i < log.size(); ++i) {
      const DriverCall& call = log[i];
      std::string text = call.name;
      if (call.name == "SQLSetStmtAttr") {
        const long long attribute = call.Int("attribute");
        text += " " + std::to_string(attribute);
        if (attribute == SQL_ATTR_ROW_ARRAY_SIZE) {
          text += "=" + std::to_string(call.Int("value"));
        } else {
          text += call.Int("value") == 0 ? "=null" : "=ptr";
        }
      } else if (call.name == "SQLBindCol") {
        text +=
            " " + *call.Str("column") + " " + *call.Str("cType") + " " + *call.Str("bufferLength");
      } else if ((call.name == "SQLFetch" || call.name == "SQLFetchScroll") && call.Has("rows")) {
        if (call.name == "SQLFetchScroll") {
          text += " " + *call.Str("orientation") + " " + *call.Str("offset");
        }
        text += " rows=" + *call.Str("rows");
      } else if (call.name == "SQLFetchScroll") {
        text += " " + *call.Str("orientation") + " " + *call.Str("offset");
      } else if (call.name == "SQLSetPos") {
        text += " " + *call.Str("row") + " " + *call.Str("operation") + " " + *call.Str("lock");
      } else if (call.name == "SQLGetData") {
        text += " " + *call.Str("column");
      } else if (call.name == "SQLFreeStmt") {
        text += " " + *call.Str("option");
      }
      calls.push_back(text);
    }
    return calls;
  }

  // Reads every row of the executed result as (int, long long) and returns them.
  std::vector<std::pair<int, long long>> ReadAll(Connector::_Handle* c) {
    std::vector<std::pair<int, long long>> rows;
    while (Connector::Fetch(c)) {
      int i = -1;
      long long ll = -1;
      EXPECT_TRUE(Connector::GetData(c, 1, i));
      EXPECT_TRUE(Connector::GetData(c, 2, ll));
      rows.emplace_back(i, ll);
    }
    return rows;
  }

  // The calls of the rows after the first that are read one at a time, each with `reads`.
  static std::vector<std::string> RowsReadAlone(const std::vector<std::string>& reads) {
    std::vector<std::string> calls;
    for (int row = 2; row <= kRowsReadAlone; ++row) {
      calls.emplace_back("SQLFetch");
      calls.insert(calls.end(), reads.begin(), reads.end());
    }
    return calls;
  }

  // A connector at kFetchRows 3 whose result's first row was read as (int, text) and whose
  // other rows read alone were fetched: its next Fetch fetches the first block.
  ConnectorPtr BeforeTheFirstBlock() {
    ConnectorPtr c = MakeConnector();
    EXPECT_TRUE(Connector::SetOption(c.get(), Option::kFetchRows, 3));
    EXPECT_TRUE(Connector::Connect(c.get(), kScriptedDsn, "", ""));
    EXPECT_TRUE(Connector::ExecuteSQL(c.get(), "select"));
    EXPECT_TRUE(Connector::Fetch(c.get()));
    int n = 0;
    std::string text;
    EXPECT_TRUE(Connector::GetData(c.get(), 1, n));
    EXPECT_TRUE(Connector::GetData(c.get(), 2, text));
    for (int row = 2; row <= kRowsReadAlone; ++row) {
      EXPECT_TRUE(Connector::Fetch(c.get())) << row;
    }
    return c;
  }

  // The rows read alone, then two blocks of 3.
  static std::vector<std::vector<Cell>> SomeRows() {
    std::vector<std::vector<Cell>> rows;
    for (int n = 1; n <= kRowsReadAlone + 6; ++n) {
      rows.push_back({std::to_string(n), std::to_string(n * 1000000000LL)});
    }
    return rows;
  }
};

std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(FetchRowsTest, BlocksAreFetchedWithColumnWiseArraysAfterTheRowsReadAlone) {
  driver_.Result(2, SomeRows());
  ConnectorPtr c = MakeConnector();
  ASSERT_TRUE(Connector::SetOption(c.get(), Option::kFetchRows, 3));
  ASSERT_TRUE(Connector::Connect(c.get(), kScriptedDsn, "", ""));
  ASSERT_TRUE(Connector::Prepare(c.get(), "select"));
  const std::size_t from = driver_.Log().size();
  ASSERT_TRUE(Connector::Execute(c.get()));
  const auto rows = ReadAll(c.get());
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(kRowsInAll));
  for (int n = 1; n <= kRowsInAll; ++n) {
    EXPECT_EQ(rows[n - 1], std::make_pair(n, n * 1000000000LL));
  }
  const std::vector<std::string> first =
      Join(Join(
               {
                   "SQLGetInfo",  // the driver's name, once per connection
                   "SQLExecute",
                   "SQLFetch",
                   "SQLNumResultCols",
                   "SQLGetData 1",
                   "SQLGetData 2",
               },
               RowsReadAlone({"SQLGetData 1", "SQLGetData 2"})),
           {
               "SQLSetStmtAttr 27=3", "SQLSetStmtAttr 26=ptr", "SQLSetStmtAttr 25=ptr",
               "SQLBindCol 1 -16 4", "SQLBindCol 2 -25 8",
               "SQLFetch rows=3",  // rows 17-19
               "SQLFetch rows=3",  // rows 20-22
               "SQLFetch rows=0",  // the end
           });
  EXPECT_EQ(CallsFrom(from), first) << driver_.Dump();

  // Executed again: the bindings go before the execution, and the first row is read alone.
  const std::size_t again = driver_.Log().size();
  ASSERT_TRUE(Connector::Execute(c.get()));
  ASSERT_TRUE(Connector::Fetch(c.get()));
  const std::vector<std::string> second = {
      "SQLFreeStmt 0",  // SQL_CLOSE
      "SQLFreeStmt 2",  // SQL_UNBIND
      "SQLSetStmtAttr 27=1",
      "SQLSetStmtAttr 26=null",
      "SQLSetStmtAttr 25=null",
      "SQLExecute",
      "SQLFetch",
  };
  EXPECT_EQ(CallsFrom(again), second) << driver_.Dump();

  // A result that ends among the rows read alone (a lookup by key) binds nothing.
  const std::size_t shortOne = driver_.Log().size();
  driver_.Result(2, {{"1", "2"}});
  ASSERT_TRUE(Connector::ExecuteSQL(c.get(), "select"));
  EXPECT_EQ(ReadAll(c.get()).size(), 1U);
  const std::vector<std::string> lookup = CallsFrom(shortOne);
  EXPECT_EQ(std::count_if(lookup.begin(), lookup.end(),
                          [](const std::string& call) {
                            return call.rfind("SQLBindCol", 0) == 0 ||
                                   call.rfind("SQLSetStmtAttr 27=3", 0) == 0;
                          }),
            0)
      << driver_.Dump();
}

// At 1, set or not, the calls are those of a row at a time; so too for a result that does not
// qualify (a column read twice in the first row).
TEST_F(FetchRowsTest, RowByRowCallsStayTheSame) {
  auto walk = [this](long long fetchRows, bool readTwice) {
    driver_.Reset();
    driver_.Result(2, SomeRows());
    ConnectorPtr c = MakeConnector();
    if (fetchRows != 0) {
      EXPECT_TRUE(Connector::SetOption(c.get(), Option::kFetchRows, fetchRows));
    }
    EXPECT_TRUE(Connector::Connect(c.get(), kScriptedDsn, "", ""));
    EXPECT_TRUE(Connector::ExecuteSQL(c.get(), "select"));
    for (bool first = true; Connector::Fetch(c.get()); first = false) {
      int i = 0;
      long long ll = 0;
      EXPECT_TRUE(Connector::GetData(c.get(), 1, i));
      if (readTwice && first) {
        EXPECT_FALSE(Connector::GetData(c.get(), 1, i));
      }
      EXPECT_TRUE(Connector::GetData(c.get(), 2, ll));
    }
    std::vector<std::string> calls = CallsFrom(0);
    c.reset();
    return calls;
  };
  const std::vector<std::string> unset = walk(0, false);
  EXPECT_EQ(walk(1, false), unset);
  std::vector<std::string> twice = walk(64, true);
  // Only what the option itself asks, the driver's name, and the repeated read.
  const auto named = std::find(twice.begin(), twice.end(), "SQLGetInfo");
  ASSERT_NE(named, twice.end());
  twice.erase(named);
  const auto reread = std::find(twice.begin(), twice.end(), "SQLGetData 1") + 1;
  ASSERT_EQ(*reread, "SQLGetData 1");
  twice.erase(reread);
  EXPECT_EQ(twice, unset);
  EXPECT_EQ(std::count(twice.begin(), twice.end(), "SQLFetch"), kRowsInAll + 1);
}

// Rows of (int, text): the texts of rows 18 (in the middle of the first block of 3) and 22 (the
// last row of the second) are longer than a block's buffer for a VARCHAR declared 255
// characters long (1021 bytes), as the scripted driver declares every column; so is one among
// the rows read alone.
std::vector<std::vector<Cell>> RowsWithLongTexts() {
  std::vector<std::vector<Cell>> rows;
  for (int n = 1; n <= kRowsInAll; ++n) {
    const bool longOne = n == 5 || n == kRowsReadAlone + 2 || n == kRowsInAll;
    const std::string text = longOne ? std::string(1100, char('a' + n % 26)) : "short";
    rows.push_back({std::to_string(n), text});
  }
  return rows;
}

// The exact calls by which a text longer than its buffer is read whole, on the drivers that
// can stand on its row again: psqlODBC positions the block's cursor on it, SQLite's driver
// fetches the row alone and then the block again. Every read gets the whole text.
TEST_F(FetchRowsTest, CutTextsAreReadWholeByTheDriversRecovery) {
  struct Case {
    const char* driverName;
    std::vector<std::string> calls;  // from the second Fetch on
  };
  const std::vector<std::string> bound = {
      "SQLSetStmtAttr 27=3", "SQLSetStmtAttr 26=ptr", "SQLSetStmtAttr 25=ptr",
      "SQLBindCol 1 -16 4",  "SQLBindCol 2 1 1021",
  };
  // Each row alone: its two reads, the text's read again (which the driver answers), and the
  // rest of the one long text among them.
  std::vector<std::string> alone = RowsReadAlone({"SQLGetData 1", "SQLGetData 2", "SQLGetData 2"});
  constexpr std::ptrdiff_t kRowFivesText = 4 * 3 + 2;           // row 5, the fourth alone: its read
  alone.insert(alone.begin() + kRowFivesText, "SQLGetData 2");  // its text in two pieces
  const Case cases[] = {
      {"psqlodbcw.so", Join(Join(alone, Join({"SQLDescribeCol"}, bound)),
                            {"SQLFetch rows=3", "SQLSetPos 2 0 0", "SQLGetData 2", "SQLGetData 2",
                             "SQLFetch rows=3", "SQLSetPos 3 0 0", "SQLGetData 2", "SQLGetData 2",
                             "SQLFetch rows=0"})},
      // The last row read is fetched again first: only a driver that holds the result can.
      {"sqlite3odbc.so",
       Join(Join(alone, Join({"SQLDescribeCol", "SQLFetchScroll 5 16"}, bound)),
            {"SQLFetch rows=3", "SQLSetStmtAttr 27=1", "SQLFetchScroll 5 18 rows=1", "SQLGetData 2",
             "SQLGetData 2", "SQLSetStmtAttr 27=3", "SQLFetchScroll 5 17 rows=3", "SQLFetch rows=3",
             "SQLSetStmtAttr 27=1", "SQLFetchScroll 5 22 rows=1", "SQLGetData 2", "SQLGetData 2",
             "SQLSetStmtAttr 27=3", "SQLFetchScroll 5 20 rows=3", "SQLFetch rows=0"})},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.driverName);
    driver_.Reset();
    driver_.DriverName(one.driverName);
    driver_.Result(2, RowsWithLongTexts());
    ConnectorPtr c = MakeConnector();
    ASSERT_TRUE(Connector::SetOption(c.get(), Option::kFetchRows, 3));
    ASSERT_TRUE(Connector::Connect(c.get(), kScriptedDsn, "", ""));
    ASSERT_TRUE(Connector::ExecuteSQL(c.get(), "select"));
    ASSERT_TRUE(Connector::Fetch(c.get()));
    int n = 0;
    std::string text;
    ASSERT_TRUE(Connector::GetData(c.get(), 1, n));
    ASSERT_TRUE(Connector::GetData(c.get(), 2, text));
    const std::size_t from = driver_.Log().size();
    for (int expected = 2; expected <= kRowsInAll; ++expected) {
      ASSERT_TRUE(Connector::Fetch(c.get()));
      ASSERT_TRUE(Connector::GetData(c.get(), 1, n));
      EXPECT_EQ(n, expected);
      ASSERT_TRUE(Connector::GetData(c.get(), 2, text));
      EXPECT_EQ(text, *RowsWithLongTexts()[expected - 1][1]);
      // Once per row, as the driver answers a text read again.
      EXPECT_FALSE(Connector::GetData(c.get(), 2, text));
    }
    EXPECT_FALSE(Connector::Fetch(c.get()));
    EXPECT_EQ(CallsFrom(from), one.calls) << driver_.Dump();
  }
}

// At 1, set or not, a result with long texts makes the calls of a row at a time on the drivers
// with a recovery too: no cursor is positioned, no row fetched again, no attribute set.
TEST_F(FetchRowsTest, AtOneTheDriversWithARecoveryGetTheCallsOfARow) {
  for (const char* name : {"psqlodbcw.so", "sqlite3odbc.so"}) {
    SCOPED_TRACE(name);
    auto walk = [this, name](long long fetchRows) {
      driver_.Reset();
      driver_.DriverName(name);
      driver_.Result(2, RowsWithLongTexts());
      ConnectorPtr c = MakeConnector();
      if (fetchRows != 0) {
        EXPECT_TRUE(Connector::SetOption(c.get(), Option::kFetchRows, fetchRows));
      }
      EXPECT_TRUE(Connector::Connect(c.get(), kScriptedDsn, "", ""));
      EXPECT_TRUE(Connector::ExecuteSQL(c.get(), "select"));
      while (Connector::Fetch(c.get())) {
        int n = 0;
        std::string text;
        EXPECT_TRUE(Connector::GetData(c.get(), 1, n));
        EXPECT_TRUE(Connector::GetData(c.get(), 2, text));
      }
      std::vector<std::string> calls = CallsFrom(0);
      c.reset();
      return calls;
    };
    const std::vector<std::string> unset = walk(0);
    EXPECT_EQ(walk(1), unset);
    for (const std::string& call : unset) {
      EXPECT_EQ(call.rfind("SQLSetStmtAttr", 0), std::string::npos) << call;
      EXPECT_EQ(call.rfind("SQLFetchScroll", 0), std::string::npos) << call;
      EXPECT_EQ(call.rfind("SQLSetPos", 0), std::string::npos) << call;
    }
  }
}

// Where the driver cannot stand on a row again, texts stay row by row: SQLite's driver with
// StepAPI refuses any fetch but the next. A recovery the driver fails fails the Fetch with the
// driver's record, and no text is handed out short.
TEST_F(FetchRowsTest, TextsStayRowByRowOrFailWithoutARecovery) {
  driver_.DriverName("sqlite3odbc.so");
  driver_.Result(2, RowsWithLongTexts());
  driver_.Fail("SQLFetchScroll", 1, "01000", "wrong fetch direction");
  {
    ConnectorPtr c = MakeConnector();
    ASSERT_TRUE(Connector::SetOption(c.get(), Option::kFetchRows, 3));
    ASSERT_TRUE(Connector::Connect(c.get(), kScriptedDsn, "", ""));
    ASSERT_TRUE(Connector::ExecuteSQL(c.get(), "select"));
    std::vector<std::string> texts;
    while (Connector::Fetch(c.get())) {
      int n = 0;
      std::string text;
      EXPECT_TRUE(Connector::GetData(c.get(), 1, n));
      EXPECT_TRUE(Connector::GetData(c.get(), 2, text));
      texts.push_back(text);
    }
    ASSERT_EQ(texts.size(), static_cast<std::size_t>(kRowsInAll));
    EXPECT_EQ(texts.back(), *RowsWithLongTexts().back()[1]);
    const std::vector<std::string> calls = CallsFrom(0);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "SQLFetchScroll 5 16"), 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "SQLFetch"), kRowsInAll + 1) << driver_.Dump();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "SQLBindCol 2 1 1021"), 0);
  }
  driver_.Reset();
  driver_.DriverName("psqlodbcw.so");
  driver_.Result(2, RowsWithLongTexts());
  driver_.Fail("SQLSetPos", 1, "08S01", "connection lost");
  ConnectorPtr c = BeforeTheFirstBlock();
  std::string text;
  EXPECT_FALSE(Connector::Fetch(c.get())) << driver_.Dump();
  std::string state;
  int native = 0;
  std::string message;
  ASSERT_TRUE(Connector::GetDiagnostic(c.get(), state, native, message));
  EXPECT_EQ(state, "08S01");
  EXPECT_FALSE(Connector::GetData(c.get(), 2, text));
}

// Cancel from another thread stops a block's recovery of a long text like the block's fetch:
// the owner's Fetch fails with HY008 at once, and the connector runs the next statement.
TEST_F(FetchRowsTest, CancelStopsTheRecoveryOfACutText) {
  struct Case {
    const char* function;
    int nth;  // since the reset: the first row's reads are SQLGetData 1 and 2
  };
  for (const Case& one : {Case{"SQLSetPos", 1}, Case{"SQLGetData", 3}}) {
    SCOPED_TRACE(one.function);
    driver_.Reset();
    driver_.DriverName("psqlodbcw.so");
    driver_.Result(2, RowsWithLongTexts());
    driver_.Delay(one.function, one.nth, 20000);
    ConnectorPtr c = BeforeTheFirstBlock();
    const auto start = std::chrono::steady_clock::now();
    auto owner = std::async(std::launch::async, [&] { return Connector::Fetch(c.get()); });
    const auto deadline = start + std::chrono::seconds(10);
    while (driver_.Pending(one.function) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(driver_.Pending(one.function), 1) << driver_.Dump();
    EXPECT_TRUE(Connector::Cancel(c.get()));
    EXPECT_FALSE(owner.get());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    std::string state;
    int native = 0;
    std::string message;
    ASSERT_TRUE(Connector::GetDiagnostic(c.get(), state, native, message));
    EXPECT_EQ(state, "HY008");
    EXPECT_TRUE(Connector::ExecuteSQL(c.get(), "select"));
  }
}

// A TIMESTAMP column read as a Timestamp is bound as the struct where the driver's struct gives
// what its text gives (psqlODBC, MariaDB), as text elsewhere (SQLite); psqlODBC's midnight of
// the current date, which it also gives for a year past 9999, is read again as text on its row.
// Every read answers as the read of one row: the value, NULL, and 22007 for a year past 9999.
TEST_F(FetchRowsTest, TimestampsAreBoundAsTheStructWhereItIsExact) {
  std::tm today{};
  const std::time_t now = std::time(nullptr);
  ASSERT_NE(localtime_r(&now, &today), nullptr);
  char midnight[64];
  std::snprintf(midnight, sizeof midnight, "%04d-%02d-%02d 00:00:00", today.tm_year + 1900,
                today.tm_mon + 1, today.tm_mday);
  std::vector<std::vector<Cell>> rows;
  for (int n = 1; n <= kRowsInAll; ++n) {
    // Row 18 is in the middle of the first block, 21 the first of the second.
    const Cell stamp = n == kRowsReadAlone + 2   ? Cell{std::string(midnight)}
                       : n == kRowsReadAlone + 5 ? Cell{std::nullopt}
                       : n == kRowsReadAlone + 6
                           ? Cell{"10000-01-01 00:00:00"}
                           : Cell{"2024-01-02 03:04:05." + std::to_string(10 + n)};
    rows.push_back({std::to_string(n), stamp});
  }
  struct Case {
    const char* driverName;
    std::vector<std::string> blocks;  // from the binding on
  };
  const std::vector<std::string> arrays = {"SQLSetStmtAttr 27=3", "SQLSetStmtAttr 26=ptr",
                                           "SQLSetStmtAttr 25=ptr", "SQLBindCol 1 -16 4"};
  const Case cases[] = {
      {"psqlodbcw.so", Join(arrays, {"SQLBindCol 2 93 16", "SQLFetch rows=3", "SQLSetPos 2 0 0",
                                     "SQLGetData 2", "SQLFetch rows=3", "SQLFetch rows=0"})},
      {"libmaodbc.so", Join(arrays, {"SQLBindCol 2 93 16", "SQLFetch rows=3", "SQLFetch rows=3",
                                     "SQLFetch rows=0"})},
      {"sqlite3odbc.so", Join({"SQLDescribeCol", "SQLFetchScroll 5 16"},
                              Join(arrays, {"SQLBindCol 2 1 258", "SQLFetch rows=3",
                                            "SQLFetch rows=3", "SQLFetch rows=0"}))},
  };
  const auto expected = [&](int n) {
    const Cell& cell = rows[static_cast<std::size_t>(n - 1)][1];
    if (!cell) {
      return std::string("null");
    }
    return n == kRowsReadAlone + 6 ? std::string("22007") : *cell;
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.driverName);
    driver_.Reset();
    driver_.DriverName(one.driverName);
    driver_.Result(2, rows);
    driver_.ColumnType(2, SQL_TYPE_TIMESTAMP);
    ConnectorPtr c = MakeConnector();
    ASSERT_TRUE(Connector::SetOption(c.get(), Option::kFetchRows, 3));
    ASSERT_TRUE(Connector::Connect(c.get(), kScriptedDsn, "", ""));
    ASSERT_TRUE(Connector::ExecuteSQL(c.get(), "select"));
    std::size_t from = 0;
    for (int n = 1; n <= kRowsInAll; ++n) {
      if (n == kRowsReadAlone + 1) {
        from = driver_.Log().size();
      }
      ASSERT_TRUE(Connector::Fetch(c.get())) << n;
      int i = 0;
      ASSERT_TRUE(Connector::GetData(c.get(), 1, i));
      EXPECT_EQ(i, n);
      Base::Database::Timestamp stamp;
      std::string answer;
      if (!Connector::GetData(c.get(), 2, stamp)) {
        std::string state;
        int native = 0;
        std::string message;
        EXPECT_TRUE(Connector::GetDiagnostic(c.get(), state, native, message));
        answer = state;
      } else if (Connector::WasNull(c.get())) {
        answer = "null";
      } else {
        char text[64];
        std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", stamp.year, stamp.month,
                      stamp.day, stamp.hour, stamp.minute, stamp.second);
        answer = text;
        if (stamp.nanosecond != 0) {
          answer += "." + std::to_string(stamp.nanosecond / 10000000);  // two digits given
        }
      }
      EXPECT_EQ(answer, expected(n)) << n;
    }
    EXPECT_FALSE(Connector::Fetch(c.get()));
    const std::vector<std::string> calls = CallsFrom(from);
    const auto bound = std::find(calls.begin(), calls.end(), "SQLSetStmtAttr 27=3");
    ASSERT_NE(bound, calls.end()) << driver_.Dump();
    const auto describes = std::find(calls.begin(), bound, "SQLDescribeCol");
    EXPECT_EQ(std::vector<std::string>(describes, calls.end()), one.blocks) << driver_.Dump();
  }
}

// A DATE column read as a Date is bound as the struct only on MariaDB: psqlODBC's struct gives
// today's date for values its text shows otherwise, SQLite's driver is read by its text.
TEST_F(FetchRowsTest, DatesAreBoundAsTheStructOnlyWhereItIsExact) {
  std::vector<std::vector<Cell>> rows;
  for (int n = 1; n <= kRowsInAll; ++n) {
    // Row 18 is NULL, row 20 no date at all, in the middle of the blocks of 3.
    rows.push_back(
        {std::to_string(n), n == kRowsReadAlone + 2 ? Cell{std::nullopt}
                            : n == kRowsReadAlone + 4
                                ? Cell{"2024-02-30"}
                                : Cell{(n < 10 ? "2024-01-0" : "2024-01-") + std::to_string(n)}});
  }
  const std::pair<const char*, const char*> cases[] = {
      {"libmaodbc.so", "SQLBindCol 2 91 6"},
      {"psqlodbcw.so", "SQLBindCol 2 1 258"},
      {"sqlite3odbc.so", "SQLBindCol 2 1 258"},
  };
  for (const auto& [driverName, binding] : cases) {
    SCOPED_TRACE(driverName);
    driver_.Reset();
    driver_.DriverName(driverName);
    driver_.Result(2, rows);
    driver_.ColumnType(2, SQL_TYPE_DATE);
    ConnectorPtr c = MakeConnector();
    ASSERT_TRUE(Connector::SetOption(c.get(), Option::kFetchRows, 3));
    ASSERT_TRUE(Connector::Connect(c.get(), kScriptedDsn, "", ""));
    ASSERT_TRUE(Connector::ExecuteSQL(c.get(), "select"));
    for (int n = 1; n <= kRowsInAll; ++n) {
      ASSERT_TRUE(Connector::Fetch(c.get())) << n;
      int i = 0;
      ASSERT_TRUE(Connector::GetData(c.get(), 1, i));
      Base::Database::Date date{7, 7, 7};
      const bool read = Connector::GetData(c.get(), 2, date);
      if (n == kRowsReadAlone + 4) {
        std::string state;
        int native = 0;
        std::string message;
        EXPECT_FALSE(read);
        EXPECT_TRUE(Connector::GetDiagnostic(c.get(), state, native, message));
        EXPECT_EQ(state, "22007");
      } else {
        EXPECT_TRUE(read) << n;
        EXPECT_EQ(Connector::WasNull(c.get()), n == kRowsReadAlone + 2) << n;
        EXPECT_EQ(date.day, n == kRowsReadAlone + 2 ? 7 : n) << n;
      }
    }
    EXPECT_FALSE(Connector::Fetch(c.get()));
    const std::vector<std::string> calls = CallsFrom(0);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), binding), 1) << driver_.Dump();
  }
}

// A cell the driver cannot convert fails its row in the block (SQL_ROW_ERROR); its read fails
// with the driver's record as it would row by row, and the rows after it still arrive.
TEST_F(FetchRowsTest, AConversionFailingInTheMiddleOfABlock) {
  std::vector<std::vector<Cell>> rows;
  std::vector<std::string> expected;
  for (int n = 1; n <= kRowsReadAlone + 6; ++n) {
    const bool bad = n == kRowsReadAlone + 3;  // the middle of the first block of 4
    rows.push_back({bad ? std::string("x") : std::to_string(n)});
    expected.push_back(bad ? std::string("22018") : std::to_string(n));
  }
  driver_.Result(1, rows);
  for (const long long fetchRows : {1LL, 4LL}) {
    SCOPED_TRACE(fetchRows);
    ConnectorPtr c = MakeConnector();
    ASSERT_TRUE(Connector::SetOption(c.get(), Option::kFetchRows, fetchRows));
    ASSERT_TRUE(Connector::Connect(c.get(), kScriptedDsn, "", ""));
    ASSERT_TRUE(Connector::ExecuteSQL(c.get(), "select"));
    std::vector<std::string> answers;
    while (Connector::Fetch(c.get())) {
      int i = -1;
      if (Connector::GetData(c.get(), 1, i)) {
        answers.push_back(std::to_string(i));
      } else {
        std::string state;
        int native = 0;
        std::string message;
        ASSERT_TRUE(Connector::GetDiagnostic(c.get(), state, native, message));
        answers.push_back(state);
      }
    }
    EXPECT_EQ(answers, expected);
  }
}

}  // namespace
}  // namespace Vorna::Test
