// Dates, times, timestamps, decimals, binary and booleans as the driver receives them: the
// binding of each, invalid values refused before any driver call, batches of them, and long
// binary values read in pieces under the same guards as texts.
#include <Vorna/Base/Database.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "LargestAllocation.h"
#include "ScriptedDriver.h"

namespace Vorna::Test {
namespace {

namespace Connector = Base::Database::Connector;
namespace db = Base::Database;

using SetParamFn = std::function<bool(Connector::_Handle*, int number)>;

template <typename T>
SetParamFn Set(T value) {
  return
      [value](Connector::_Handle* c, int number) { return Connector::SetParam(c, number, value); };
}
SetParamFn SetBool(bool value) {
  return [value](Connector::_Handle* c, int number) {
    return Connector::SetParamBool(c, number, value);
  };
}

using TypesTest = PreparedStatementTest;

// Dates, times, timestamps and decimals travel as their text with the SQL type, size and digits
// that say what it is; binary as its bytes with their length; a boolean as SQL_BIT.
TEST_F(TypesTest, EachTypeBindsAsItsRowOfTheBindingTableSays) {
  const struct {
    const char* what;
    SetParamFn set;
    SQLSMALLINT cType;
    SQLSMALLINT sqlType;
    long long columnSize;
    long long digits;
    long long bufferLength;
    long long indicator;
    std::string bytes;
  } cases[] = {
      {"date", Set(db::Date{1, 2, 3}), SQL_C_CHAR, SQL_TYPE_DATE, 10, 0, 11, SQL_NTS,
       HexOf(std::string("0001-02-03"))},
      {"time", Set(db::Time{4, 5, 6, 0}), SQL_C_CHAR, SQL_TYPE_TIME, 8, 0, 9, SQL_NTS,
       HexOf(std::string("04:05:06"))},
      {"time with nanoseconds", Set(db::Time{23, 59, 59, 999999999}), SQL_C_CHAR, SQL_TYPE_TIME, 18,
       9, 19, SQL_NTS, HexOf(std::string("23:59:59.999999999"))},
      {"timestamp", Set(db::Timestamp{9999, 12, 31, 23, 59, 59, 0}), SQL_C_CHAR, SQL_TYPE_TIMESTAMP,
       19, 0, 20, SQL_NTS, HexOf(std::string("9999-12-31 23:59:59"))},
      {"timestamp with microseconds", Set(db::Timestamp{2024, 2, 29, 1, 2, 3, 1000}), SQL_C_CHAR,
       SQL_TYPE_TIMESTAMP, 26, 6, 27, SQL_NTS, HexOf(std::string("2024-02-29 01:02:03.000001"))},
      {"timestamp with half a second", Set(db::Timestamp{2024, 2, 29, 1, 2, 3, 500000000}),
       SQL_C_CHAR, SQL_TYPE_TIMESTAMP, 21, 1, 22, SQL_NTS,
       HexOf(std::string("2024-02-29 01:02:03.5"))},
      {"decimal", Set(db::Decimal{"-123.4500"}), SQL_C_CHAR, SQL_DECIMAL, 7, 4, 10, SQL_NTS,
       HexOf(std::string("-123.4500"))},
      {"integral decimal", Set(db::Decimal{"42"}), SQL_C_CHAR, SQL_DECIMAL, 2, 0, 3, SQL_NTS,
       HexOf(std::string("42"))},
      {"bytes", Set(db::Bytes{0x00, 0x27, 0x5C, 0xFF}), SQL_C_BINARY, SQL_LONGVARBINARY, 4, 0, 4, 4,
       "00275cff"},
      {"empty bytes, not NULL", Set(db::Bytes{}), SQL_C_BINARY, SQL_LONGVARBINARY, 1, 0, 0, 0, "-"},
      {"true", SetBool(true), SQL_C_BIT, SQL_BIT, 0, 0, 0, 0, "01"},
      {"false", SetBool(false), SQL_C_BIT, SQL_BIT, 0, 0, 0, 0, "00"},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.what);
    driver_.Reset();
    Prepare("insert into t values (?)");
    EXPECT_TRUE(each.set(c(), 1));
    ASSERT_TRUE(Connector::Execute(c())) << driver_.Dump();
    const auto binds = driver_.Calls("SQLBindParameter");
    ASSERT_EQ(binds.size(), 1U) << driver_.Dump();
    EXPECT_EQ(binds[0].Int("cType"), each.cType);
    EXPECT_EQ(binds[0].Int("sqlType"), each.sqlType);
    EXPECT_EQ(binds[0].Int("columnSize"), each.columnSize);
    EXPECT_EQ(binds[0].Int("digits"), each.digits);
    EXPECT_EQ(binds[0].Int("bufferLength"), each.bufferLength);
    const auto sent = driver_.Calls("param");
    ASSERT_EQ(sent.size(), 1U) << driver_.Dump();
    EXPECT_EQ(sent[0].Int("indicator"), each.indicator);
    EXPECT_EQ(sent[0].Str("bytes"), each.bytes);
  }
}

// An invalid value never reaches the driver: SetParam fails before any call, leaves no
// diagnostic, and the parameter keeps the value set before. The valid values at the edges pass.
TEST_F(TypesTest, InvalidValuesAreRefusedWithoutADriverCall) {
  const struct {
    const char* what;
    SetParamFn set;
    bool valid;
  } cases[] = {
      {"year 0", Set(db::Date{0, 1, 1}), false},
      {"year 10000", Set(db::Date{10000, 1, 1}), false},
      {"month 0", Set(db::Date{2024, 0, 1}), false},
      {"month 13", Set(db::Date{2024, 13, 1}), false},
      {"day 0", Set(db::Date{2024, 1, 0}), false},
      {"April 31", Set(db::Date{2024, 4, 31}), false},
      {"February 29 of 2023", Set(db::Date{2023, 2, 29}), false},
      {"February 29 of 1900", Set(db::Date{1900, 2, 29}), false},
      {"February 30 of 2024", Set(db::Date{2024, 2, 30}), false},
      {"February 29 of 2000", Set(db::Date{2000, 2, 29}), true},
      {"0001-01-01", Set(db::Date{1, 1, 1}), true},
      {"9999-12-31", Set(db::Date{9999, 12, 31}), true},
      {"hour 24", Set(db::Time{24, 0, 0, 0}), false},
      {"hour -1", Set(db::Time{-1, 0, 0, 0}), false},
      {"minute 60", Set(db::Time{0, 60, 0, 0}), false},
      {"second 60", Set(db::Time{0, 0, 60, 0}), false},
      {"nanosecond 1e9", Set(db::Time{0, 0, 0, 1000000000}), false},
      {"nanosecond -1", Set(db::Time{0, 0, 0, -1}), false},
      {"23:59:59.999999999", Set(db::Time{23, 59, 59, 999999999}), true},
      {"timestamp at hour 24", Set(db::Timestamp{2024, 1, 1, 24, 0, 0, 0}), false},
      {"timestamp in year 10000", Set(db::Timestamp{10000, 1, 1, 0, 0, 0, 0}), false},
      {"timestamp on February 30", Set(db::Timestamp{2024, 2, 30, 0, 0, 0, 0}), false},
      {"timestamp with a fraction of 1e9", Set(db::Timestamp{2024, 1, 1, 0, 0, 0, 1000000000}),
       false},
      {"empty decimal", Set(db::Decimal{""}), false},
      {"abc", Set(db::Decimal{"abc"}), false},
      {"exponent", Set(db::Decimal{"1e5"}), false},
      {"plus sign", Set(db::Decimal{"+1"}), false},
      {"point without digits after", Set(db::Decimal{"1."}), false},
      {"point without digits before", Set(db::Decimal{".5"}), false},
      {"two points", Set(db::Decimal{"1.2.3"}), false},
      {"a lone minus", Set(db::Decimal{"-"}), false},
      {"space", Set(db::Decimal{" 1"}), false},
      {"two minus signs", Set(db::Decimal{"--1"}), false},
      {"-0.5", Set(db::Decimal{"-0.5"}), true},
      {"38 digits", Set(db::Decimal{"12345678901234567890123456789012345678"}), true},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.what);
    driver_.Reset();
    Prepare("insert into t values (?)");
    ASSERT_TRUE(Connector::SetParam(c(), 1, 7));
    const std::size_t callsBefore = driver_.Log().size();
    EXPECT_EQ(each.set(c(), 1), each.valid);
    if (each.valid) {
      continue;
    }
    EXPECT_EQ(driver_.Log().size(), callsBefore) << driver_.Dump();
    std::string state;
    int native = 0;
    std::string message;
    EXPECT_FALSE(Connector::GetDiagnostic(c(), state, native, message));
    ASSERT_TRUE(Connector::Execute(c()));
    const auto sent = driver_.Calls("param");
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(sent[0].Str("bytes"), HexOf(std::int32_t{7}));
  }
}

// A batch takes every type: each row's value reaches the driver as an element of its column's
// array, a text type with the most decimal digits of its rows, binary values with their lengths,
// booleans one byte each, NULL with the null indicator.
TEST_F(TypesTest, BatchesCarryEveryType) {
  Prepare("insert into t values (?, ?, ?, ?)");
  struct Row {
    db::Timestamp ts;
    db::Decimal d;
    db::Bytes b;
    bool flag;
    int nullParam;  // 0: none
  };
  const std::vector<Row> rows = {
      {{2024, 1, 2, 3, 4, 5, 0}, {"1.5"}, {}, true, 0},
      {{2024, 1, 2, 3, 4, 5, 123456000}, {"-10.125"}, {0, 1, 2}, false, 0},
      {{1, 1, 1, 0, 0, 0, 0}, {"0"}, {0xFF}, true, 3},
  };
  for (const Row& row : rows) {
    ASSERT_TRUE(Connector::SetParam(c(), 1, row.ts));
    ASSERT_TRUE(Connector::SetParam(c(), 2, row.d));
    ASSERT_TRUE(Connector::SetParam(c(), 3, row.b));
    ASSERT_TRUE(Connector::SetParamBool(c(), 4, row.flag));
    if (row.nullParam != 0) {
      ASSERT_TRUE(Connector::SetParamNull(c(), row.nullParam));
    }
    ASSERT_TRUE(Connector::AddBatch(c()));
  }
  driver_.Reset();
  ASSERT_TRUE(Connector::ExecuteBatch(c())) << driver_.Dump();
  const auto binds = driver_.Calls("SQLBindParameter");
  ASSERT_GE(binds.size(), 4U) << driver_.Dump();
  const struct {
    SQLSMALLINT cType;
    SQLSMALLINT sqlType;
    long long digits;
    long long bufferLength;
  } arrays[] = {
      {SQL_C_CHAR, SQL_TYPE_TIMESTAMP, 6, 27},
      {SQL_C_CHAR, SQL_DECIMAL, 3, 8},
      {SQL_C_BINARY, SQL_LONGVARBINARY, 0, 3},
      {SQL_C_BIT, SQL_BIT, 0, 1},
  };
  for (int p = 0; p < 4; ++p) {
    SCOPED_TRACE("array " + std::to_string(p + 1));
    EXPECT_EQ(binds[p].Int("cType"), arrays[p].cType);
    EXPECT_EQ(binds[p].Int("sqlType"), arrays[p].sqlType);
    EXPECT_EQ(binds[p].Int("digits"), arrays[p].digits);
    EXPECT_EQ(binds[p].Int("bufferLength"), arrays[p].bufferLength);
  }
  const auto sent = driver_.Calls("param");
  ASSERT_EQ(sent.size(), 12U) << driver_.Dump();
  const std::string expected[3][4] = {
      {HexOf(std::string("2024-01-02 03:04:05")), HexOf(std::string("1.5")), "-", "01"},
      {HexOf(std::string("2024-01-02 03:04:05.123456")), HexOf(std::string("-10.125")), "000102",
       "00"},
      {HexOf(std::string("0001-01-01 00:00:00")), HexOf(std::string("0")), "-", "01"},
  };
  // The binary column's lengths: empty is 0, not NULL.
  const long long binaryIndicators[3] = {0, 3, SQL_NULL_DATA};
  for (std::size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE("row " + std::to_string(i / 4) + ", parameter " + std::to_string(i % 4 + 1));
    EXPECT_EQ(sent[i].Str("bytes"), expected[i / 4][i % 4]);
    if (i % 4 == 2) {
      EXPECT_EQ(sent[i].Int("indicator"), binaryIndicators[i / 4]);
    }
  }
}

// Long binary values arrive whole through pieces; a length the driver claims sizes no buffer
// beyond what arrives, and a driver that never ends the value or makes no progress fails the
// read with the target untouched.
TEST_F(TypesTest, LongBinaryIsReadInPiecesUnderTheTextsGuards) {
  std::string value(5000, '\0');
  for (std::size_t i = 0; i < value.size(); ++i) {
    value[i] = static_cast<char>(i * 13 % 256);
  }
  const db::Bytes expected(value.begin(), value.end());
  const struct {
    const char* what;
    int mode;
    bool noTotal;
    SQLLEN claimed;  // 0: the true length
    bool read;
  } cases[] = {
      {"usual pieces", VTD_PIECES_USUAL, false, 0, true},
      {"SQL_NO_TOTAL", VTD_PIECES_USUAL, true, 0, true},
      {"a claimed length of 2^50", VTD_PIECES_USUAL, false, SQLLEN{1} << 50, true},
      {"empty pieces", VTD_PIECES_EMPTY, false, 0, false},
      {"endless value", VTD_PIECES_ENDLESS, false, 0, false},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.what);
    driver_.Reset();
    connector_ = MakeConnector();
    ASSERT_TRUE(Connector::Connect(c(), kScriptedDsn, "", ""));
    driver_.Result(1, {{value}});
    ASSERT_TRUE(Connector::ExecuteSQL(c(), "select b from t"));
    ASSERT_TRUE(Connector::Fetch(c()));
    driver_.Pieces(1, each.mode);
    if (each.noTotal) {
      driver_.NoTotal(1);
    }
    if (each.claimed != 0) {
      driver_.ClaimGetDataLength(1, each.claimed);
    }
    db::Bytes read = {'k'};
    LargestAllocation allocation;
    EXPECT_EQ(Connector::GetData(c(), 1, read), each.read) << driver_.Dump();
    // As for texts: a claimed length is believed up to 64 MiB of room, which is not touched.
    EXPECT_LE(allocation.Bytes(), (std::size_t{64} << 20) + 4096);
    if (each.read) {
      EXPECT_TRUE(read == expected) << read.size() << " bytes";
    } else {
      EXPECT_EQ(read, db::Bytes{'k'});
    }
  }
}

}  // namespace
}  // namespace Vorna::Test
