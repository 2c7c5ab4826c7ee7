// Parameter bindings as the driver receives them, and what it would send at execution.
#include <Vorna/Base/Database.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "ScriptedDriver.h"

namespace Vorna::Test {
namespace {

namespace Connector = Base::Database::Connector;

using SetParamFn = std::function<bool(Connector::_Handle*, int number)>;

template <typename T>
SetParamFn Set(T value) {
  return
      [value](Connector::_Handle* c, int number) { return Connector::SetParam(c, number, value); };
}

class ParamTest : public ScriptedDriverTest {
 protected:
  // Connects and prepares `sql`.
  void Prepare(const std::string& sql) {
    connector_ = MakeConnector();
    ASSERT_TRUE(Connector::Connect(connector_.get(), kScriptedDsn, "", ""));
    ASSERT_TRUE(Connector::Prepare(connector_.get(), sql));
  }

  // The "param" lines of the last execution.
  std::vector<DriverCall> SentParams() const {
    std::vector<DriverCall> sent;
    for (const DriverCall& call : driver_.Log()) {
      if (call.name == "SQLExecute" || call.name == "SQLExecDirect") {
        sent.clear();
      } else if (call.name == "param") {
        sent.push_back(call);
      }
    }
    return sent;
  }

  ConnectorPtr connector_;
};

// The binding table: C type, SQL type, ColumnSize, BufferLength and indicator for each value
// type, and the bytes the driver reads at execution. Wide text reaches the driver as UTF-16:
// ColumnSize counts UTF-16 units, BufferLength bytes.
TEST_F(ParamTest, EachValueTypeBindsAsTheBindingTableSays) {
  const float floatNaN = std::numeric_limits<float>::quiet_NaN();
  const double doubleNaN = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    SetParamFn set;
    bool result;
    SQLSMALLINT cType;
    SQLSMALLINT sqlType;
    SQLULEN columnSize;
    SQLLEN bufferLength;
    SQLLEN indicator;
    std::string bytes;
  };
  const Case cases[] = {
      {"int", Set(-7), true, SQL_C_SLONG, SQL_INTEGER, 0, 0, 0, HexOf(std::int32_t{-7})},
      {"64-bit beyond SQL_INTEGER", Set(5000000000LL), true, SQL_C_SBIGINT, SQL_INTEGER, 0, 0, 0,
       HexOf(std::int64_t{5000000000LL})},
      {"float", Set(1.5f), true, SQL_C_FLOAT, SQL_FLOAT, 0, 0, 0, HexOf(1.5f)},
      {"float NaN", Set(floatNaN), false, SQL_C_FLOAT, SQL_FLOAT, 0, 0, 0, HexOf(floatNaN)},
      {"double", Set(-2.25), true, SQL_C_DOUBLE, SQL_DOUBLE, 0, 0, 0, HexOf(-2.25)},
      {"double NaN", Set(doubleNaN), false, SQL_C_DOUBLE, SQL_DOUBLE, 0, 0, 0, HexOf(doubleNaN)},
      {"text", Set(std::string("hello")), true, SQL_C_CHAR, SQL_CHAR, 5, 6, SQL_NTS,
       HexOf(std::string("hello"))},
      {"empty text", Set(std::string()), true, SQL_C_CHAR, SQL_CHAR, 0, 1, SQL_NTS, "-"},
      {"wide text with a surrogate pair", Set(std::wstring(L"a\U0001F600b")), true, SQL_C_WCHAR,
       SQL_WCHAR, 4, 10, SQL_NTS, HexOf(std::u16string(u"a\U0001F600b"))},
      {"empty wide text", Set(std::wstring()), true, SQL_C_WCHAR, SQL_WCHAR, 0, 2, SQL_NTS, "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    driver_.Reset();
    Prepare("insert into t values (?)");
    EXPECT_EQ(c.set(connector_.get(), 1), c.result);
    ASSERT_TRUE(Connector::Execute(connector_.get())) << driver_.Dump();

    const auto binds = driver_.Calls("SQLBindParameter");
    ASSERT_EQ(binds.size(), 1u) << driver_.Dump();
    const DriverCall& bind = binds[0];
    EXPECT_EQ(bind.Int("number"), 1);
    EXPECT_EQ(bind.Int("ioType"), SQL_PARAM_INPUT);
    EXPECT_EQ(bind.Int("cType"), c.cType);
    EXPECT_EQ(bind.Int("sqlType"), c.sqlType);
    EXPECT_EQ(bind.Int("columnSize"), static_cast<long long>(c.columnSize));
    EXPECT_EQ(bind.Int("digits"), 0);
    EXPECT_EQ(bind.Int("bufferLength"), c.bufferLength);

    const auto sent = SentParams();
    ASSERT_EQ(sent.size(), 1u) << driver_.Dump();
    EXPECT_EQ(sent[0].Int("indicator"), c.indicator);
    EXPECT_EQ(sent[0].Str("bytes"), c.bytes);
  }
  // The analyzer loses track of the std::function copies in `cases` and reports them leaked.
}  // NOLINT(clang-analyzer-cplusplus.NewDeleteLeaks)

// Values set again for the same prepared statement reach the driver at the next execution, also
// when a longer text moves its storage or the type changes.
TEST_F(ParamTest, EachExecutionSendsTheValuesSetLast) {
  struct Case {
    const char* what;
    std::vector<std::pair<SetParamFn, std::string>> executions;  // value set, bytes sent
  };
  const std::string longText(1000, 'x');
  const std::wstring longWide(600, L'\u00e9');
  const Case cases[] = {
      {"int changed", {{Set(7), HexOf(std::int32_t{7})}, {Set(8), HexOf(std::int32_t{8})}}},
      {"text grows",
       {{Set(std::string("a")), HexOf(std::string("a"))},
        {Set(longText), HexOf(longText)},
        {Set(std::string("b")), HexOf(std::string("b"))}}},
      {"wide text grows",
       {{Set(std::wstring(L"\u00e9")), HexOf(std::u16string(u"\u00e9"))},
        {Set(longWide), HexOf(std::u16string(600, u'\u00e9'))}}},
      {"text, then int",
       {{Set(std::string("abc")), HexOf(std::string("abc"))}, {Set(9), HexOf(std::int32_t{9})}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    driver_.Reset();
    Prepare("insert into t values (?)");
    for (const auto& [set, bytes] : c.executions) {
      set(connector_.get(), 1);
      ASSERT_TRUE(Connector::Execute(connector_.get())) << driver_.Dump();
      const auto sent = SentParams();
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].Str("bytes"), bytes);
    }
  }
}

// Numbers reach the driver as their low 16 bits: 1 and 65537 are the same parameter, and the
// value set last is sent.
TEST_F(ParamTest, NumbersAliasingTheSameParameterSendTheLastValue) {
  for (const bool aliasLast : {true, false}) {
    SCOPED_TRACE(aliasLast ? "1, then 65537" : "65537, then 1");
    driver_.Reset();
    Prepare("insert into t values (?)");
    const int first = aliasLast ? 1 : 65537;
    const int second = aliasLast ? 65537 : 1;
    EXPECT_TRUE(Connector::SetParam(connector_.get(), first, 100));
    EXPECT_TRUE(Connector::SetParam(connector_.get(), second, 200));
    ASSERT_TRUE(Connector::Execute(connector_.get())) << driver_.Dump();
    for (const DriverCall& bind : driver_.Calls("SQLBindParameter")) {
      EXPECT_EQ(bind.Int("number"), 1);
    }
    const auto sent = SentParams();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Str("bytes"), HexOf(std::int32_t{200}));
  }
}

// A number outside the prepared statement's markers is refused before it reaches the driver
// (some drivers crash on it); when the driver cannot count its markers, every number is passed.
TEST_F(ParamTest, NumbersOutsideTheStatementNeverReachTheDriver) {
  struct Case {
    int number = 0;
    bool countKnown = false;
    bool accepted = false;
    std::optional<long long> driverNumber;  // nullopt: no SQLBindParameter reaches the driver
  };
  const Case cases[] = {
      {1, true, true, 1},
      {2, true, true, 2},
      {65538, true, true, 2},
      {0, true, false, std::nullopt},
      {-1, true, false, std::nullopt},
      {3, true, false, std::nullopt},
      {65535, true, false, std::nullopt},
      {65536, true, false, std::nullopt},
      {65539, true, false, std::nullopt},
      {3, false, true, 3},
      {65535, false, true, 65535},
      {0, false, true, std::nullopt},  // the driver manager refuses it (07009)
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("parameter " + std::to_string(c.number) +
                 (c.countKnown ? "" : ", SQLNumParams fails"));
    driver_.Reset();
    if (!c.countKnown) {
      driver_.Fail("SQLNumParams", 0);
    }
    Prepare("insert into t values (?, ?)");
    EXPECT_EQ(Connector::SetParam(connector_.get(), c.number, 5), c.accepted);
    const auto binds = driver_.Calls("SQLBindParameter");
    if (c.driverNumber) {
      ASSERT_EQ(binds.size(), 1u) << driver_.Dump();
      EXPECT_EQ(binds[0].Int("number"), *c.driverNumber);
    } else {
      EXPECT_TRUE(binds.empty()) << driver_.Dump();
    }
  }
}

// A new Prepare drops the earlier statement's buffers: values set afterwards bind the new
// statement, which then executes with them. A buffer kept from the earlier statement would bind
// its handle instead. Freed at once, that handle's address usually goes straight to the next
// statement (only AddressSanitizer's allocator holds it back), which hides the fault; a driver
// that refuses the first free keeps the earlier handle allocated while the next one is made, so
// the two never share an address.
TEST_F(ParamTest, ParametersSetAfterAnotherPrepareBindTheNewStatement) {
  for (const bool refusedFree : {false, true}) {
    SCOPED_TRACE(refusedFree ? "earlier handle freed after the next one is allocated"
                             : "earlier handle freed at once");
    driver_.Reset();
    Prepare("insert into t values (?)");
    ASSERT_TRUE(Connector::SetParam(connector_.get(), 1, 7));
    if (refusedFree) {
      driver_.Fail("SQLFreeHandle", static_cast<int>(driver_.Calls("SQLFreeHandle").size()) + 1);
    }
    ASSERT_TRUE(Connector::Prepare(connector_.get(), "insert into t values (?, ?)"));
    ASSERT_TRUE(Connector::SetParam(connector_.get(), 1, 8));
    ASSERT_TRUE(Connector::SetParam(connector_.get(), 2, std::string("x")));
    ASSERT_TRUE(Connector::Execute(connector_.get())) << driver_.Dump();

    const auto binds = driver_.Calls("SQLBindParameter");
    ASSERT_EQ(binds.size(), 3u) << driver_.Dump();
    EXPECT_EQ(binds[1].Str("stmt"), "2");
    EXPECT_EQ(binds[2].Str("stmt"), "2");
    const auto sent = SentParams();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].Str("bytes"), HexOf(std::int32_t{8}));
    EXPECT_EQ(sent[1].Str("bytes"), HexOf(std::string("x")));
  }
}

}  // namespace
}  // namespace Vorna::Test
