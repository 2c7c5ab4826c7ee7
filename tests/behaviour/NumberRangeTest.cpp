// Parameter and column numbers outside the current statement are refused before they reach the
// driver: psqlODBC crashes on parameter 65535 followed by another binding, MariaDB on column
// 65535, and MariaDB answers the column after the last with whatever lies past its buffers.
#include <string>
#include <type_traits>
#include <vector>

#include "support/Backend.h"

namespace vorna_test {
namespace {

namespace c = db::Connector;

// The statements below have two parameters and two result columns. The driver sees a number's
// low 16 bits: -1 is 65535, 65536 is 0, 65537 is 1.
const std::vector<int> kOutside = {0, -1, 65535, 65536, 3, 99};
constexpr int kWrapsToOne = 65537;

class NumberRangeTest : public BackendTest {
 protected:
  // Sets parameters by every number of kOutside (refused), then by 65537 (parameter 1), reads
  // the row back by every number of kOutside (refused, target untouched) and by 65537.
  template <typename T>
  void ExpectNumbersChecked(const std::string& suffix, const std::string& columnType,
                            const T& value) {
    SCOPED_TRACE(suffix);
    constexpr bool kWide = std::is_same_v<T, std::wstring>;
    const bool driverTakesType = !kWide || quirks().wideText;
    CreateTable("(a " + columnType + ", b INTEGER)", suffix);
    const std::string table = Table(suffix);
    auto* h = Connected();

    ASSERT_TRUE(c::Prepare(h, "INSERT INTO " + table + " (a, b) VALUES (?, ?)"));
    for (const int number : kOutside) {
      EXPECT_FALSE(c::SetParam(h, number, value)) << "parameter " << number;
    }
    EXPECT_TRUE(c::SetParam(h, kWrapsToOne, value));
    EXPECT_TRUE(c::SetParam(h, 2, 1));
    EXPECT_EQ(c::Execute(h), driverTakesType);
    if (!driverTakesType) {  // a row to read from all the same
      ASSERT_TRUE(c::SetParam(h, 1, std::string("narrow")));
      ASSERT_TRUE(c::Execute(h));
    }

    ASSERT_TRUE(c::ExecuteSQL(h, "SELECT a, b FROM " + table));
    ASSERT_TRUE(c::Fetch(h));
    for (const int number : kOutside) {
      T target = Untouched<T>();
      EXPECT_FALSE(c::GetData(h, number, target)) << "column " << number;
      EXPECT_EQ(target, Untouched<T>()) << "column " << number;
    }
    T target = Untouched<T>();
    EXPECT_EQ(c::GetData(h, kWrapsToOne, target), driverTakesType);
    EXPECT_EQ(target, driverTakesType ? value : Untouched<T>());
    int b = 0;
    EXPECT_TRUE(c::GetData(h, 2, b));
    EXPECT_EQ(b, 1);
    EXPECT_FALSE(c::Fetch(h));
  }
};

TEST_P(NumberRangeTest, NumbersOutsideTheStatementAreRefusedForEveryType) {
  ExpectNumbersChecked<int>("int", "INTEGER", 7);
  ExpectNumbersChecked<long long>("bigint", "BIGINT", 5000000000LL);
  ExpectNumbersChecked<float>("float", quirks().floatType, 1.5F);
  ExpectNumbersChecked<double>("double", "DOUBLE PRECISION", 0.25);
  ExpectNumbersChecked<std::string>("text", quirks().textType, "text");
  ExpectNumbersChecked<std::wstring>("wide", quirks().textType, L"wide \u00E9");
}

// The shape belongs to the current statement: a count learned for one statement must not
// refuse or admit numbers of the next.
TEST_P(NumberRangeTest, EachStatementHasItsOwnRange) {
  CreateTable("(a INTEGER, b INTEGER, c INTEGER)");
  const std::string table = Table();
  auto* h = Connected();

  ASSERT_TRUE(c::Prepare(h, "INSERT INTO " + table + " (a) VALUES (?)"));
  EXPECT_FALSE(c::SetParam(h, 2, 1));
  EXPECT_TRUE(c::SetParam(h, 1, 1));
  EXPECT_TRUE(c::Execute(h));

  ASSERT_TRUE(c::Prepare(h, "INSERT INTO " + table + " (a, b, c) VALUES (?, ?, ?)"));
  EXPECT_TRUE(c::SetParam(h, 3, 30));
  EXPECT_TRUE(c::SetParam(h, 2, 20));
  EXPECT_TRUE(c::SetParam(h, 1, 10));
  EXPECT_FALSE(c::SetParam(h, 4, 40));
  EXPECT_TRUE(c::Execute(h));

  ASSERT_TRUE(c::Prepare(h, "SELECT a FROM " + table + " WHERE a = 1"));
  EXPECT_FALSE(c::SetParam(h, 1, 1)) << "a statement without markers has no parameter 1";
  ASSERT_TRUE(c::Execute(h));
  ASSERT_TRUE(c::Fetch(h));
  int value = Untouched<int>();
  EXPECT_FALSE(c::GetData(h, 2, value));
  EXPECT_EQ(value, Untouched<int>());

  ASSERT_TRUE(c::ExecuteSQL(h, "SELECT a, b, c FROM " + table + " WHERE a = 10"));
  ASSERT_TRUE(c::Fetch(h));
  EXPECT_TRUE(c::GetData(h, 3, value));
  EXPECT_EQ(value, 30);
  EXPECT_FALSE(c::GetData(h, 4, value));
  EXPECT_EQ(value, 30);

  ASSERT_TRUE(c::ExecuteSQL(h, "SELECT a FROM " + table + " WHERE a = 10"));
  ASSERT_TRUE(c::Fetch(h));
  value = Untouched<int>();
  EXPECT_FALSE(c::GetData(h, 3, value)) << "the previous result had three columns, this one";
  EXPECT_EQ(value, Untouched<int>());
}

// A prepared query executed again: the column count is asked again after every execution, and
// the parameter count still holds.
TEST_P(NumberRangeTest, RangeHoldsAcrossExecutions) {
  CreateTable("(a INTEGER, b INTEGER)");
  const std::string table = Table();
  auto* h = Connected();
  ASSERT_TRUE(c::ExecuteSQL(h, "INSERT INTO " + table + " VALUES (1, 10)"));
  ASSERT_TRUE(c::ExecuteSQL(h, "INSERT INTO " + table + " VALUES (2, 20)"));
  ASSERT_TRUE(c::Prepare(h, "SELECT a, b FROM " + table + " WHERE a = ?"));
  for (const int a : {1, 2}) {
    SCOPED_TRACE(a);
    EXPECT_FALSE(c::SetParam(h, 2, a));
    EXPECT_TRUE(c::SetParam(h, 1, a));
    ASSERT_TRUE(c::Execute(h));
    ASSERT_TRUE(c::Fetch(h));
    int b = Untouched<int>();
    EXPECT_FALSE(c::GetData(h, 3, b));
    EXPECT_EQ(b, Untouched<int>());
    EXPECT_TRUE(c::GetData(h, 2, b));
    EXPECT_EQ(b, 10 * a);
  }
}

VORNA_INSTANTIATE_BACKENDS(NumberRangeTest);

}  // namespace
}  // namespace vorna_test
