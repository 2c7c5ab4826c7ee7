// Batches as the driver receives them: the parameter arrays of each execution, the single-row
// fallback, and the bindings a batch leaves behind.
#include <Vorna/Base/Database.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "LargestAllocation.h"
#include "PoolSupport.h"
#include "ScriptedDriver.h"

namespace Vorna::Test {
namespace {

namespace Connector = Base::Database::Connector;

class BatchTest : public PreparedStatementTest {
 protected:
  // Adds `rows` rows of one int, the row's number, to the batch.
  void AddNumberedRows(int rows) const {
    for (int row = 0; row < rows; ++row) {
      ASSERT_TRUE(Connector::SetParam(c(), 1, row));
      ASSERT_TRUE(Connector::AddBatch(c()));
    }
  }

  // The values given to SQL_ATTR_PARAMSET_SIZE, in order.
  std::vector<long long> ParamsetSizes() const {
    std::vector<long long> sizes;
    for (const DriverCall& call : driver_.Calls("SQLSetStmtAttr")) {
      if (call.Int("attribute") == SQL_ATTR_PARAMSET_SIZE) {
        sizes.push_back(call.Int("value"));
      }
    }
    return sizes;
  }

  // The "param" lines of every execution, in order.
  std::vector<DriverCall> Sent() const { return driver_.Calls("param"); }
};

// Each row's values reach the driver as elements of column-wise arrays: one element per row, texts
// as long as the longest of the run with their lengths in bytes in the indicators, numbers at the
// size of their C type. Afterwards the single-row bindings are back exactly as SetParam would
// have made them for the last row.
TEST_F(BatchTest, RowsReachTheDriverAsColumnWiseArrays) {
  Prepare("insert into t values (?, ?, ?, ?, ?, ?)");
  struct Row {
    int i;
    long long ll;
    float f;
    double d;
    std::string text;
    std::wstring wide;
    std::u16string wideUnits;
  };
  const std::vector<Row> rows = {
      {1, 5000000000LL, 1.5F, -2.25, "", L"a\U0001F600", u"a\U0001F600"},
      {-2, -1, 0.0F, 1e300, std::string(300, 'x'), L"", u""},
      {3, 7, -3.5F, 0.5, "abc", L"\u00e9\u00e9", u"\u00e9\u00e9"},
  };
  for (const Row& row : rows) {
    ASSERT_TRUE(Connector::SetParam(c(), 1, row.i));
    ASSERT_TRUE(Connector::SetParam(c(), 2, row.ll));
    ASSERT_TRUE(Connector::SetParam(c(), 3, row.f));
    ASSERT_TRUE(Connector::SetParam(c(), 4, row.d));
    ASSERT_TRUE(Connector::SetParam(c(), 5, row.text));
    ASSERT_TRUE(Connector::SetParam(c(), 6, row.wide));
    ASSERT_TRUE(Connector::AddBatch(c()));
  }
  // Only the first row was bound: from the first AddBatch on, SetParam stores and defers.
  const auto singleBinds = driver_.Calls("SQLBindParameter");
  ASSERT_EQ(singleBinds.size(), 6U);
  driver_.Reset();

  ASSERT_TRUE(Connector::ExecuteBatch(c())) << driver_.Dump();

  // The single-row bindings are released before the arrays replace them, and bound again after.
  const auto onStatement =
      driver_.Names({"SQLFreeStmt", "SQLSetStmtAttr", "SQLBindParameter", "SQLExecute"});
  ASSERT_FALSE(onStatement.empty());
  EXPECT_EQ(onStatement.front(), "SQLFreeStmt") << driver_.Dump();
  EXPECT_EQ(driver_.Calls("SQLFreeStmt").front().Int("option"), SQL_RESET_PARAMS);
  EXPECT_EQ(ParamsetSizes(), (std::vector<long long>{3, 1}));
  ASSERT_EQ(driver_.Calls("SQLExecute").size(), 1U) << driver_.Dump();
  const auto binds = driver_.Calls("SQLBindParameter");
  ASSERT_EQ(binds.size(), 12U) << driver_.Dump();
  struct Array {
    SQLSMALLINT cType;
    SQLSMALLINT sqlType;
    long long columnSize;
    long long bufferLength;
  };
  const Array arrays[] = {
      {SQL_C_SLONG, SQL_INTEGER, 0, 4}, {SQL_C_SBIGINT, SQL_INTEGER, 0, 8},
      {SQL_C_FLOAT, SQL_FLOAT, 0, 4},   {SQL_C_DOUBLE, SQL_DOUBLE, 0, 8},
      {SQL_C_CHAR, SQL_CHAR, 300, 301}, {SQL_C_WCHAR, SQL_WCHAR, 3, 8},
  };
  for (int p = 0; p < 6; ++p) {
    SCOPED_TRACE("array " + std::to_string(p + 1));
    EXPECT_EQ(binds[p].Int("number"), p + 1);
    EXPECT_EQ(binds[p].Int("cType"), arrays[p].cType);
    EXPECT_EQ(binds[p].Int("sqlType"), arrays[p].sqlType);
    EXPECT_EQ(binds[p].Int("columnSize"), arrays[p].columnSize);
    EXPECT_EQ(binds[p].Int("bufferLength"), arrays[p].bufferLength);
  }
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 18U) << driver_.Dump();
  for (std::size_t r = 0; r < rows.size(); ++r) {
    SCOPED_TRACE("row " + std::to_string(r));
    const Row& row = rows[r];
    const std::string bytes[] = {HexOf(std::int32_t{row.i}),
                                 HexOf(std::int64_t{row.ll}),
                                 HexOf(row.f),
                                 HexOf(row.d),
                                 HexOf(row.text),
                                 HexOf(row.wideUnits)};
    const long long indicators[] = {0,
                                    0,
                                    0,
                                    0,
                                    static_cast<long long>(row.text.size()),
                                    static_cast<long long>(row.wideUnits.size() * 2)};
    for (int p = 0; p < 6; ++p) {
      const DriverCall& line = sent[r * 6 + static_cast<std::size_t>(p)];
      EXPECT_EQ(line.Int("row"), static_cast<long long>(r));
      EXPECT_EQ(line.Int("number"), p + 1);
      EXPECT_EQ(line.Int("indicator"), indicators[p]) << line.line;
      EXPECT_EQ(line.Str("bytes"), bytes[p]) << line.line;
    }
  }
  // The restored bindings are the first row's with the last row's lengths: the same types and
  // buffers, texts as long as "abc" and u"éé".
  const long long lastSizes[][2] = {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {3, 4}, {2, 6}};
  for (int p = 0; p < 6; ++p) {
    SCOPED_TRACE("restored " + std::to_string(p + 1));
    const DriverCall& restored = binds[6 + static_cast<std::size_t>(p)];
    const DriverCall& first = singleBinds[static_cast<std::size_t>(p)];
    for (const char* key : {"number", "cType", "sqlType", "indicatorPtr"}) {
      EXPECT_EQ(restored.Str(key), first.Str(key)) << key << ": " << restored.line;
    }
    if (p < 4) {
      EXPECT_EQ(restored.Str("value"), first.Str("value")) << restored.line;
    }
    EXPECT_EQ(restored.Int("columnSize"), lastSizes[p][0]) << restored.line;
    EXPECT_EQ(restored.Int("bufferLength"), lastSizes[p][1]) << restored.line;
  }
  driver_.Reset();
  ASSERT_TRUE(Connector::Execute(c()));
  EXPECT_TRUE(driver_.Calls("SQLBindParameter").empty()) << driver_.Dump();
  const auto single = Sent();
  ASSERT_EQ(single.size(), 6U);
  const Row& last = rows.back();
  const std::string lastBytes[] = {HexOf(std::int32_t{last.i}),
                                   HexOf(std::int64_t{last.ll}),
                                   HexOf(last.f),
                                   HexOf(last.d),
                                   HexOf(last.text),
                                   HexOf(last.wideUnits)};
  for (int p = 0; p < 6; ++p) {
    EXPECT_FALSE(single[static_cast<std::size_t>(p)].Has("row"));
    EXPECT_EQ(single[static_cast<std::size_t>(p)].Str("bytes"), lastBytes[p]);
  }
}

// While a batch is built (from its first AddBatch to ExecuteBatch or a Prepare), SetParam and
// SetParamNull bind nothing; an Execute in between binds first exactly the parameters set since
// their last binding, and sends the values set now. Once the batch is executed or dropped,
// SetParam binds at once again, as it does without batches.
TEST_F(BatchTest, SetParamDefersItsBindingWhileABatchIsBuilt) {
  const std::string text(100, 't');  // longer than the first text: its buffer moves
  struct Case {
    const char* what;
    std::function<void(Connector::_Handle*)> set;
    std::vector<long long> rebound;  // the numbers an Execute then binds, in order
    std::string sent1;
    long long indicator1;
    std::string sent2;
  };
  const Case cases[] = {
      {"nothing set since the AddBatch",
       [](Connector::_Handle*) {},
       {},
       HexOf(std::int32_t{1}),
       0,
       HexOf(std::string("a"))},
      {"the first parameter again",
       [](Connector::_Handle* h) { Connector::SetParam(h, 1, 42); },
       {1},
       HexOf(std::int32_t{42}),
       0,
       HexOf(std::string("a"))},
      {"both, the text longer",
       [&text](Connector::_Handle* h) {
         Connector::SetParam(h, 2, text);
         Connector::SetParam(h, 1, 7);
       },
       {1, 2},
       HexOf(std::int32_t{7}),
       0,
       HexOf(text)},
      {"NULL, then a value of another type",
       [](Connector::_Handle* h) {
         Connector::SetParamNull(h, 1);
         Connector::SetParam(h, 2, 2.5);
       },
       {1, 2},
       "-",
       SQL_NULL_DATA,
       HexOf(2.5)},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    driver_.Reset();
    Prepare("insert into t values (?, ?)");
    ASSERT_TRUE(Connector::SetParam(c(), 1, 1));
    ASSERT_TRUE(Connector::SetParam(c(), 2, std::string("a")));
    ASSERT_TRUE(Connector::AddBatch(c()));
    driver_.Reset();
    test.set(c());
    EXPECT_TRUE(driver_.Log().empty()) << driver_.Dump();

    ASSERT_TRUE(Connector::Execute(c()));

    std::vector<long long> rebound;
    for (const DriverCall& call : driver_.Calls("SQLBindParameter")) {
      rebound.push_back(call.Int("number"));
    }
    EXPECT_EQ(rebound, test.rebound) << driver_.Dump();
    const auto sent = Sent();
    ASSERT_EQ(sent.size(), 2U) << driver_.Dump();
    EXPECT_EQ(sent[0].Str("bytes"), test.sent1);
    EXPECT_EQ(sent[0].Int("indicator"), test.indicator1);
    EXPECT_EQ(sent[1].Str("bytes"), test.sent2);
    // Still deferred after that Execute: a second one binds nothing more.
    driver_.Reset();
    ASSERT_TRUE(Connector::Execute(c()));
    EXPECT_TRUE(driver_.Calls("SQLBindParameter").empty()) << driver_.Dump();

    // The batch holds its row, and the row added now; then SetParam binds at once again.
    ASSERT_TRUE(Connector::AddBatch(c()));
    driver_.Reset();
    ASSERT_TRUE(Connector::ExecuteBatch(c()));
    const auto batchSent = Sent();
    ASSERT_EQ(batchSent.size(), 4U) << driver_.Dump();
    EXPECT_EQ(batchSent[0].Str("bytes"), HexOf(std::int32_t{1}));
    EXPECT_EQ(batchSent[2].Str("bytes"), test.sent1);
    driver_.Reset();
    ASSERT_TRUE(Connector::SetParam(c(), 1, 5));
    EXPECT_EQ(driver_.Names(), (std::vector<std::string>{"SQLBindParameter"})) << driver_.Dump();
  }
}

// A Prepare ends the deferral with the batch: the new statement's SetParam binds at once.
TEST_F(BatchTest, APrepareEndsTheDeferral) {
  Prepare("insert into t values (?)");
  AddNumberedRows(2);
  ASSERT_TRUE(Connector::Prepare(c(), "insert into t values (?)"));
  driver_.Reset();
  ASSERT_TRUE(Connector::SetParam(c(), 1, 3));
  EXPECT_EQ(driver_.Names({"SQLBindParameter"}), (std::vector<std::string>{"SQLBindParameter"}))
      << driver_.Dump();
}

// A NULL element carries the null indicator and leaves the array's type to the other rows; a
// parameter NULL in every row of a run is sent as SetParamNull binds it, a one-byte text.
TEST_F(BatchTest, NullRowsSendTheNullIndicator) {
  Prepare("insert into t values (?, ?)");
  for (int row = 0; row < 3; ++row) {
    if (row == 1) {
      ASSERT_TRUE(Connector::SetParamNull(c(), 1));
    } else {
      ASSERT_TRUE(Connector::SetParam(c(), 1, row));
    }
    ASSERT_TRUE(Connector::SetParamNull(c(), 2));
    ASSERT_TRUE(Connector::AddBatch(c()));
  }
  driver_.Reset();

  ASSERT_TRUE(Connector::ExecuteBatch(c())) << driver_.Dump();

  const auto binds = driver_.Calls("SQLBindParameter");
  ASSERT_GE(binds.size(), 2U);
  EXPECT_EQ(binds[0].Int("cType"), SQL_C_SLONG);
  EXPECT_EQ(binds[1].Int("cType"), SQL_C_CHAR);
  EXPECT_EQ(binds[1].Int("sqlType"), SQL_VARCHAR);
  EXPECT_EQ(binds[1].Int("bufferLength"), 1);
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 6U) << driver_.Dump();
  const long long firstIndicators[] = {0, SQL_NULL_DATA, 0};
  const std::string firstBytes[] = {HexOf(std::int32_t{0}), "-", HexOf(std::int32_t{2})};
  for (std::size_t row = 0; row < 3; ++row) {
    SCOPED_TRACE("row " + std::to_string(row));
    EXPECT_EQ(sent[row * 2].Int("indicator"), firstIndicators[row]);
    EXPECT_EQ(sent[row * 2].Str("bytes"), firstBytes[row]);
    EXPECT_EQ(sent[row * 2 + 1].Int("indicator"), SQL_NULL_DATA);
  }
}

// What GetRowCount and GetDiagnostic tell after a batch. Row by row every count is known, and a
// failing row leaves exactly the rows before it; of a failing array, a driver the library does
// not know may have kept anything, so the count is unknown. The failure's record is read before
// the bindings are restored, which clears it.
TEST_F(BatchTest, RowCountAndDiagnosticAfterABatch) {
  struct Case {
    const char* what;
    int rows;
    bool arrays;         // false: the driver refuses arrays
    int failingExecute;  // 0: none
    long long rowCount;
  };
  const Case cases[] = {
      {"arrays", 2500, true, 0, 2500}, {"arrays, the second fails", 2500, true, 2, -1},
      {"row by row", 3, false, 0, 3},  {"row by row, the second fails", 3, false, 2, 1},
      {"empty", 0, true, 0, 0},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    driver_.Reset();
    Prepare("insert into t values (?)");
    AddNumberedRows(test.rows);
    driver_.Reset();
    if (!test.arrays) {
      driver_.Fail("SQLSetStmtAttr", 1, "HYC00", "arrays not supported");
    }
    if (test.failingExecute != 0) {
      driver_.Fail("SQLExecute", test.failingExecute, "23000", "duplicate key value");
    }

    EXPECT_EQ(Connector::ExecuteBatch(c()), test.failingExecute == 0);
    std::string state = "none";
    int nativeError = -1;
    std::string message = "none";
    EXPECT_EQ(Connector::GetDiagnostic(c(), state, nativeError, message), test.failingExecute != 0);
    EXPECT_EQ(state, test.failingExecute != 0 ? "23000" : "none");
    EXPECT_NE(message.find(test.failingExecute != 0 ? "duplicate key value" : "none"),
              std::string::npos)
        << message;
    EXPECT_EQ(Connector::GetRowCount(c()), test.rowCount);
  }
}

// Arrays hold at most 1000 rows on a driver the library does not know, and a parameter that
// changes its type starts a new array: each execution's elements are the rows in order.
TEST_F(BatchTest, RunsSplitAtTheArraySizeAndAtATypeChange) {
  struct Case {
    const char* what;
    std::function<void(Connector::_Handle*)> add;
    std::vector<long long> sizes;  // set only when the size changes
    std::size_t executions;
  };
  const Case cases[] = {
      {"2500 rows",
       [](Connector::_Handle* h) {
         for (int row = 0; row < 2500; ++row) {
           Connector::SetParam(h, 1, row);
           Connector::AddBatch(h);
         }
       },
       {1000, 500, 1},
       3},
      {"int, int, text, int",
       [](Connector::_Handle* h) {
         for (int row = 0; row < 4; ++row) {
           if (row == 2) {
             Connector::SetParam(h, 1, std::string("2"));
           } else {
             Connector::SetParam(h, 1, row);
           }
           Connector::AddBatch(h);
         }
       },
       {2, 1},
       3},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    driver_.Reset();
    Prepare("insert into t values (?)");
    test.add(c());
    driver_.Reset();
    ASSERT_TRUE(Connector::ExecuteBatch(c())) << driver_.Dump();
    EXPECT_EQ(ParamsetSizes(), test.sizes);
    EXPECT_EQ(driver_.Calls("SQLExecute").size(), test.executions);
    const auto sent = Sent();
    ASSERT_FALSE(sent.empty());
    // Row numbers restart with each execution; the values run on.
    std::vector<std::string> expected;
    for (std::size_t row = 0; row < sent.size(); ++row) {
      expected.push_back(row == 2 && sent.size() == 4 ? HexOf(std::string("2"))
                                                      : HexOf(static_cast<std::int32_t>(row)));
    }
    for (std::size_t row = 0; row < sent.size(); ++row) {
      EXPECT_EQ(sent[row].Str("bytes"), expected[row]) << sent[row].line;
    }
  }
}  // NOLINT(clang-analyzer-cplusplus.NewDeleteLeaks)

// A driver that refuses parameter arrays, or puts in a size of its own, gets the same rows one
// execution each, the parameters bound once to a single element.
TEST_F(BatchTest, ADriverWithoutArraysGetsOneExecutionPerRow) {
  for (const SQLRETURN refusal : {SQLRETURN{SQL_ERROR}, SQLRETURN{SQL_SUCCESS_WITH_INFO}}) {
    SCOPED_TRACE(refusal);
    driver_.Reset();
    Prepare("insert into t values (?, ?)");
    for (int row = 0; row < 3; ++row) {
      ASSERT_TRUE(Connector::SetParam(c(), 1, row));
      ASSERT_TRUE(Connector::SetParam(c(), 2, std::string(static_cast<std::size_t>(row), 'y')));
      ASSERT_TRUE(Connector::AddBatch(c()));
    }
    driver_.Reset();
    driver_.Answer("SQLSetStmtAttr", 1, refusal, refusal == SQL_ERROR ? "HYC00" : "01S02",
                   "arrays not supported");

    ASSERT_TRUE(Connector::ExecuteBatch(c())) << driver_.Dump();

    EXPECT_EQ(driver_.Calls("SQLExecute").size(), 3U);
    EXPECT_EQ(driver_.Calls("SQLBindParameter").size(), 2U + 2U) << driver_.Dump();
    const auto sent = Sent();
    ASSERT_EQ(sent.size(), 6U);
    for (std::size_t row = 0; row < 3; ++row) {
      EXPECT_FALSE(sent[row * 2].Has("row"));
      EXPECT_EQ(sent[row * 2].Str("bytes"), HexOf(static_cast<std::int32_t>(row)));
      EXPECT_EQ(sent[row * 2 + 1].Int("indicator"), static_cast<long long>(row));
      EXPECT_EQ(sent[row * 2 + 1].Str("bytes"), HexOf(std::string(row, 'y')));
    }
    // Whatever the driver made of the size, it is 1 before the first single execution.
    EXPECT_EQ(ParamsetSizes(), (std::vector<long long>{3, 1}));
  }
}

// A failing execution ends the batch: later arrays are not executed, the batch is empty, and the
// statement is ready for single executions with the values set last.
TEST_F(BatchTest, AFailingArrayEndsTheBatch) {
  Prepare("insert into t values (?)");
  AddNumberedRows(2500);
  driver_.Reset();
  driver_.Fail("SQLExecute", 2, "23000", "duplicate key");

  EXPECT_FALSE(Connector::ExecuteBatch(c()));

  EXPECT_EQ(driver_.Calls("SQLExecute").size(), 2U);
  EXPECT_EQ(ParamsetSizes().back(), 1);
  driver_.Reset();
  EXPECT_TRUE(Connector::ExecuteBatch(c()));
  EXPECT_TRUE(driver_.Log().empty()) << driver_.Dump();
  ASSERT_TRUE(Connector::Execute(c()));
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(sent[0].Str("bytes"), HexOf(std::int32_t{2499}));
}

// AddBatch refuses, adding nothing, whenever there is no prepared statement to add to or a
// parameter has no value; ExecuteBatch then has nothing to execute.
TEST_F(BatchTest, AddBatchRefusesWithoutAPreparedStatementOrAValue) {
  struct Case {
    const char* what;
    std::function<void(Connector::_Handle*)> before;
  };
  const Case cases[] = {
      {"never prepared", [](Connector::_Handle*) {}},
      {"second parameter missing",
       [](Connector::_Handle* h) {
         Connector::Prepare(h, "insert into t values (?, ?)");
         Connector::SetParam(h, 1, 1);
       }},
      {"after ExecuteSQL",
       [](Connector::_Handle* h) {
         Connector::Prepare(h, "insert into t values (?)");
         Connector::SetParam(h, 1, 1);
         Connector::ExecuteSQL(h, "delete from t");
       }},
      {"after Disconnect",
       [](Connector::_Handle* h) {
         Connector::Prepare(h, "insert into t values (?)");
         Connector::SetParam(h, 1, 1);
         Connector::Disconnect(h);
       }},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    driver_.Reset();
    const ConnectorPtr connector = MakeConnector();
    ASSERT_TRUE(Connector::Connect(connector.get(), kScriptedDsn, "", ""));
    test.before(connector.get());
    EXPECT_FALSE(Connector::AddBatch(connector.get()));
    driver_.Reset();
    EXPECT_TRUE(Connector::ExecuteBatch(connector.get()));
    EXPECT_TRUE(driver_.Calls("SQLExecute").empty()) << driver_.Dump();
  }
}  // NOLINT(clang-analyzer-cplusplus.NewDeleteLeaks)

// Prepare empties the batch (also when it fails); Execute leaves it alone and executes only the
// values set now.
TEST_F(BatchTest, PrepareEmptiesTheBatchAndExecuteIgnoresIt) {
  Prepare("insert into t values (?)");
  AddNumberedRows(3);
  ASSERT_TRUE(Connector::Execute(c()));
  EXPECT_TRUE(ParamsetSizes().empty());
  driver_.Reset();
  ASSERT_TRUE(Connector::ExecuteBatch(c()));
  EXPECT_EQ(Sent().size(), 3U) << driver_.Dump();

  for (const bool prepareFails : {false, true}) {
    SCOPED_TRACE(prepareFails ? "failed Prepare" : "Prepare");
    AddNumberedRows(2);
    if (prepareFails) {
      driver_.Fail("SQLPrepare", 0);
    }
    EXPECT_EQ(Connector::Prepare(c(), "insert into t values (?)"), !prepareFails);
    driver_.Reset();
    ASSERT_TRUE(Connector::SetParam(c(), 1, 1) || prepareFails);
    EXPECT_TRUE(Connector::ExecuteBatch(c()));
    EXPECT_TRUE(driver_.Calls("SQLExecute").empty()) << driver_.Dump();
  }
}

// After a batch, the statement's own executions answer for themselves: the row count is theirs,
// and an Execute sends the values set now, those set before the batch included (a parameter
// set once and left alone while the rows varied another), from the single-row buffers.
TEST_F(BatchTest, AnExecutionAfterABatchIsItsOwn) {
  struct Case {
    const char* what;
    std::function<bool(Connector::_Handle*)> execute;
    long long rowCount;
  };
  const Case cases[] = {
      {"Execute", [](Connector::_Handle* h) { return Connector::Execute(h); }, 1},
      {"ExecuteSQL", [](Connector::_Handle* h) { return Connector::ExecuteSQL(h, "select 1"); }, 1},
      {"an empty ExecuteBatch", [](Connector::_Handle* h) { return Connector::ExecuteBatch(h); },
       0},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    driver_.Reset();
    Prepare("insert into t values (?, ?)");
    ASSERT_TRUE(Connector::SetParam(c(), 1, std::string("set before the batch")));
    ASSERT_TRUE(Connector::SetParam(c(), 2, 7.5));
    for (int row = 0; row < 3; ++row) {
      ASSERT_TRUE(Connector::SetParam(c(), 2, static_cast<double>(row)));
      ASSERT_TRUE(Connector::AddBatch(c()));
    }
    ASSERT_TRUE(Connector::ExecuteBatch(c()));
    ASSERT_EQ(Connector::GetRowCount(c()), 3);
    driver_.Reset();
    ASSERT_TRUE(test.execute(c()));
    EXPECT_EQ(Connector::GetRowCount(c()), test.rowCount);
  }
  // The plain Execute after the batch, parameter 2 set anew and parameter 1 as it was.
  driver_.Reset();
  Prepare("insert into t values (?, ?)");
  ASSERT_TRUE(Connector::SetParam(c(), 1, std::string("set before the batch")));
  ASSERT_TRUE(Connector::SetParam(c(), 2, 7.5));
  const std::vector<DriverCall> singleBinds = driver_.Calls("SQLBindParameter");
  ASSERT_EQ(singleBinds.size(), 2U);
  for (int row = 0; row < 3; ++row) {
    ASSERT_TRUE(Connector::SetParam(c(), 2, static_cast<double>(row)));
    ASSERT_TRUE(Connector::AddBatch(c()));
  }
  ASSERT_TRUE(Connector::ExecuteBatch(c()));
  ASSERT_TRUE(Connector::SetParam(c(), 2, 9.25));
  driver_.Reset();
  ASSERT_TRUE(Connector::Execute(c()));
  const std::vector<DriverCall> sent = Sent();
  ASSERT_EQ(sent.size(), 2U) << driver_.Dump();
  EXPECT_EQ(sent[0].Str("bytes"), HexOf(std::string("set before the batch"))) << sent[0].line;
  EXPECT_EQ(sent[1].Str("bytes"), HexOf(9.25)) << sent[1].line;
  for (std::size_t p = 0; p < 2; ++p) {
    EXPECT_FALSE(sent[p].Has("row")) << sent[p].line;
    EXPECT_EQ(sent[p].Str("value"), singleBinds[p].Str("value")) << "not the single-row buffer";
  }
}

// A batch whose storage grew past 4 MiB gives it back when it ends, executed or not, so that a
// connector (a pooled one lives for hours) does not keep its largest batch resident. 600 rows
// of 10 KB: 6 MB of values, their arrays up to 4 MiB more.
TEST_F(BatchTest, ALargeBatchKeepsNoStorageOnceItEnds) {
  constexpr std::size_t kBound = std::size_t{4} << 20;
  const std::string value(10000, 'v');
  struct Case {
    const char* what;
    bool executed;
  };
  const Case cases[] = {{"executed", true}, {"given back to its pool unexecuted", false}};
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    driver_.Reset();
    PoolPtr pool = MakePool(1, 1);
    Connector::_Handle* lent = Base::Database::ConnectorPool::Get(pool.get());
    ASSERT_NE(lent, nullptr);
    ASSERT_TRUE(Connector::Prepare(lent, "insert into t values (?)"));
    ASSERT_TRUE(Connector::SetParam(lent, 1, value));
    const std::size_t before = HeldThroughNew();
    for (int row = 0; row < 600; ++row) {
      ASSERT_TRUE(Connector::SetParam(lent, 1, value));
      ASSERT_TRUE(Connector::AddBatch(lent));
    }
    ASSERT_GT(HeldThroughNew(), before + kBound) << "the rows are not where the test looks";
    if (test.executed) {
      ASSERT_TRUE(Connector::ExecuteBatch(lent));
      ASSERT_EQ(driver_.Calls("SQLExecute").size(), 2U) << "the arrays are over 4 MiB a run";
    }
    Base::Database::ConnectorPool::PutBack(pool.get(), lent);
    ASSERT_EQ(Base::Database::ConnectorPool::GetIdleSize(pool.get()), 1U);
    driver_.Reset();  // its log of the values
    const std::size_t after = HeldThroughNew();
    EXPECT_LT(after, before + kBound) << "held " << (after - before) << " bytes more";
  }
}

}  // namespace
}  // namespace Vorna::Test
