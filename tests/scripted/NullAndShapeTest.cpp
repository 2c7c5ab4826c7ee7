// SQL NULL both ways (SetParamNull, WasNull) and what the library asks the driver about a result:
// its columns, their names and the rows a change touched.
#include <Vorna/Base/Database.h>

#include <functional>
#include <string>
#include <vector>

#include "ScriptedDriver.h"

namespace Vorna::Test {
namespace {

namespace Connector = Base::Database::Connector;

// Keeps one connector per test. As a member of the derived class it is destroyed before the
// members of the base fixture.
class NullAndShapeTest : public ScriptedDriverTest {
 protected:
  // A later call replaces the connector, as the row count test does after resetting the driver. A
  // failed ASSERT returns from this helper only, so the calling test carries on.
  void Prepare(const std::string& sql) {
    connector_ = MakeConnector();
    ASSERT_TRUE(Connector::Connect(connector_.get(), kScriptedDsn, "", ""));
    ASSERT_TRUE(Connector::Prepare(connector_.get(), sql));
  }

  // The "param" line of parameter `number` at the last execution.
  DriverCall Sent(int number) const {
    // Each match overwrites the one before, so the latest execution wins; with no match the caller
    // gets a default-constructed call.
    DriverCall found;
    for (const DriverCall& call : driver_.Log()) {
      if (call.name == "param" && call.Int("number") == number) {
        found = call;
      }
    }
    return found;
  }

  Connector::_Handle* c() const { return connector_.get(); }

  ConnectorPtr connector_;
};

// A NULL parameter is a text binding with the null indicator, sent at every execution until a
// value replaces it; the other parameters keep theirs.
TEST_F(NullAndShapeTest, NullParameterStaysNullUntilAValueReplacesIt) {
  Prepare("insert into t values (?, ?)");
  ASSERT_TRUE(Connector::SetParam(c(), 1, 7));
  ASSERT_TRUE(Connector::SetParam(c(), 2, 8));
  // Parameter 2 already holds 8, so the null has to displace a bound value and not merely fill an
  // empty place.
  ASSERT_TRUE(Connector::SetParamNull(c(), 2));
  // The second pass shows that executing does not use up the null.
  for (int execution = 1; execution <= 2; ++execution) {
    SCOPED_TRACE("execution " + std::to_string(execution));
    ASSERT_TRUE(Connector::Execute(c())) << driver_.Dump();
    EXPECT_EQ(Sent(1).Str("bytes"), HexOf(7));
    const DriverCall second = Sent(2);
    EXPECT_EQ(second.Int("indicator"), SQL_NULL_DATA) << driver_.Dump();
    EXPECT_EQ(second.Str("bytes"), "-");
    EXPECT_EQ(second.Int("cType"), SQL_C_CHAR);
    EXPECT_EQ(second.Int("sqlType"), SQL_VARCHAR);
  }
  ASSERT_TRUE(Connector::SetParam(c(), 2, std::string("back")));
  ASSERT_TRUE(Connector::Execute(c()));
  EXPECT_EQ(Sent(2).Str("bytes"), HexOf(std::string("back")));
  // The indicator has to change along with the bytes: had SQL_NULL_DATA stayed, the driver would
  // still take the parameter as NULL.
  EXPECT_EQ(Sent(2).Int("indicator"), SQL_NTS);
}

TEST_F(NullAndShapeTest, NullParameterNumbersFollowTheSetParamRules) {
  ConnectorPtr unprepared = MakeConnector();
  ASSERT_TRUE(Connector::Connect(unprepared.get(), kScriptedDsn, "", ""));
  EXPECT_FALSE(Connector::SetParamNull(unprepared.get(), 1)) << "nothing prepared";

  Prepare("select ?, ?");
  // With two markers in the statement, 3 is the first number past the end.
  for (const int number : {0, -1, 3, 65535}) {
    SCOPED_TRACE(number);
    EXPECT_FALSE(Connector::SetParamNull(c(), number));
  }
  EXPECT_TRUE(Connector::SetParamNull(c(), 65537)) << "the low 16 bits: parameter 1";
  EXPECT_TRUE(Connector::SetParamNull(c(), 2));
  // The log also covers the unprepared connector, so two binds mean that no refused call reached
  // the driver. 65537 is 65536 + 1 and arrives as parameter 1.
  const auto binds = driver_.Calls("SQLBindParameter");
  ASSERT_EQ(binds.size(), 2u) << driver_.Dump();
  EXPECT_EQ(binds[0].Int("number"), 1);
  EXPECT_EQ(binds[1].Int("number"), 2);
}

// WasNull answers for the last read only, and every execution, fetch or prepare forgets it.
TEST_F(NullAndShapeTest, WasNullDescribesTheLastReadOnly) {
  // The first row alternates null, value, null, so each successful read below has to turn the
  // previous answer round.
  driver_.Result(3, {{std::nullopt, "5", std::nullopt}, {"6", std::nullopt, "x"}});
  Prepare("select a, b, c from t");
  ASSERT_TRUE(Connector::Execute(c()));
  EXPECT_FALSE(Connector::WasNull(c())) << "before any read";
  ASSERT_TRUE(Connector::Fetch(c()));
  int number = 0;
  std::string text;
  std::wstring wide;
  ASSERT_TRUE(Connector::GetData(c(), 1, number));
  EXPECT_TRUE(Connector::WasNull(c()));
  EXPECT_TRUE(Connector::WasNull(c())) << "WasNull itself changes nothing";
  ASSERT_TRUE(Connector::GetData(c(), 2, text));
  EXPECT_FALSE(Connector::WasNull(c()));
  ASSERT_TRUE(Connector::GetData(c(), 3, wide));
  EXPECT_TRUE(Connector::WasNull(c()));
  // The read of column 3 left the answer true, so the false that follows shows that even a refused
  // read clears it.
  EXPECT_FALSE(Connector::GetData(c(), 9, number)) << "no such column";
  EXPECT_FALSE(Connector::WasNull(c())) << "after a refused read";

  const struct {
    const char* what;
    std::function<void()> call;
  } forgetting[] = {
      {"Fetch", [&] { Connector::Fetch(c()); }},
      {"Execute", [&] { Connector::Execute(c()); }},
      {"ExecuteSQL", [&] { Connector::ExecuteSQL(c(), "select 1"); }},
      {"Prepare", [&] { Connector::Prepare(c(), "select a, b, c from t"); }},
  };
  // Each pass first reads the null in column 1 of the first row, to make the answer true again;
  // otherwise a false could be left over from the previous pass.
  for (const auto& f : forgetting) {
    SCOPED_TRACE(f.what);
    ASSERT_TRUE(Connector::Prepare(c(), "select a, b, c from t"));
    ASSERT_TRUE(Connector::Execute(c()));
    ASSERT_TRUE(Connector::Fetch(c()));
    ASSERT_TRUE(Connector::GetData(c(), 1, text));
    ASSERT_TRUE(Connector::WasNull(c()));
    f.call();
    EXPECT_FALSE(Connector::WasNull(c()));
  }
}

// Names come from the driver whole, however long; numbers outside the result are refused
// without asking it.
TEST_F(NullAndShapeTest, ColumnNamesArriveWholeAndOnlyForColumnsOfTheResult) {
  // Around the first read's 256-byte buffer, which holds 255 bytes and the terminator.
  const std::vector<std::string> names = {
      "MixedCase", std::string("Gr\xc3\xb6\xc3\x9f") + "e\xe4\xb8\xad", std::string(255, 'n'),
      std::string(256, 'n'), std::string(300, 'n')};
  // Of the names above, the one of 255 bytes just fits the first buffer and the one of 256 is the
  // first that does not. The second name is joined from pieces because an e directly after \x9f
  // would be read as one more hex digit.
  const int columns = static_cast<int>(names.size());
  driver_.Result(columns, {std::vector<Cell>(names.size(), Cell("1"))});
  for (int column = 1; column <= columns; ++column) {
    driver_.ColumnName(column, names[static_cast<std::size_t>(column - 1)]);
  }
  Prepare("select a, b, c, d, e from t");
  EXPECT_EQ(Connector::GetColumnCount(c()), columns) << "known after Prepare";
  ASSERT_TRUE(Connector::Execute(c()));
  EXPECT_EQ(Connector::GetColumnCount(c()), columns);
  for (int column = 1; column <= columns; ++column) {
    SCOPED_TRACE(column);
    std::string name = "kept";
    EXPECT_TRUE(Connector::GetColumnName(c(), column, name)) << driver_.Dump();
    EXPECT_EQ(name, names[static_cast<std::size_t>(column - 1)]);
  }
  // Taken after the successful lookups, so that any describe call made for a refused number would
  // show as a higher count.
  const std::size_t described = driver_.Calls("SQLDescribeCol").size();
  for (const int column : {0, -1, columns + 1, 65535}) {
    SCOPED_TRACE(column);
    std::string name = "kept";
    EXPECT_FALSE(Connector::GetColumnName(c(), column, name));
    // A refused lookup leaves the caller's string as it was.
    EXPECT_EQ(name, "kept");
  }
  EXPECT_EQ(driver_.Calls("SQLDescribeCol").size(), described) << driver_.Dump();

  ConnectorPtr idle = MakeConnector();
  EXPECT_EQ(Connector::GetColumnCount(idle.get()), 0) << "no statement";
  std::string name = "kept";
  EXPECT_FALSE(Connector::GetColumnName(idle.get(), 1, name));
}

// The driver's count after a change; -1 wherever there is no change to count.
TEST_F(NullAndShapeTest, RowCountIsTheLastExecutionsChange) {
  Prepare("update t set a = ?");
  EXPECT_EQ(Connector::GetRowCount(c()), -1) << "prepared, not executed";
  driver_.RowCount(4);
  ASSERT_TRUE(Connector::SetParam(c(), 1, 1));
  ASSERT_TRUE(Connector::Execute(c()));
  EXPECT_EQ(Connector::GetRowCount(c()), 4);
  // Zero is a real answer, a change that touched no rows, and has to stay distinct from -1.
  driver_.RowCount(0);
  ASSERT_TRUE(Connector::ExecuteSQL(c(), "delete from t"));
  EXPECT_EQ(Connector::GetRowCount(c()), 0);

  driver_.Fail("SQLExecDirect", 0);
  EXPECT_FALSE(Connector::ExecuteSQL(c(), "delete from t"));
  // The previous execution left 0, so -1 shows that a failure does not leave the old count
  // standing.
  EXPECT_EQ(Connector::GetRowCount(c()), -1) << "failed execution";

  driver_.Reset();
  // The driver is scripted with a count of 2 for the select as well, so the -1 below cannot be the
  // driver's figure passed on.
  driver_.RowCount(2);
  driver_.Result(1, {{"1"}, {"2"}});
  Prepare("select a from t");
  ASSERT_TRUE(Connector::Execute(c()));
  EXPECT_EQ(Connector::GetRowCount(c()), -1) << "a result is not a change";

  // A connector that was never connected has no statement to ask and gives the same -1.
  ConnectorPtr idle = MakeConnector();
  EXPECT_EQ(Connector::GetRowCount(idle.get()), -1);
}

}  // namespace
}  // namespace Vorna::Test
