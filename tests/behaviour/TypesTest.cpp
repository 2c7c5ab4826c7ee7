// Dates, times, timestamps, exact decimals, binary and booleans in and out on every driver:
// values at their edges one by one and in batches, NULL of each, the column types the drivers
// describe, and the reads the library refuses rather than hand over a substitute.
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

#include "support/Backend.h"
#include "support/Types.h"

namespace vorna_test {
namespace {

namespace c = db::Connector;
using db::Bytes;
using db::Date;
using db::Decimal;
using db::Time;
using db::Timestamp;
namespace ct = db::ColumnType;

bool Set(c::_Handle* h, int number, const Date& v) { return c::SetParam(h, number, v); }
bool Set(c::_Handle* h, int number, const Time& v) { return c::SetParam(h, number, v); }
bool Set(c::_Handle* h, int number, const Timestamp& v) { return c::SetParam(h, number, v); }
bool Set(c::_Handle* h, int number, const Decimal& v) { return c::SetParam(h, number, v); }
bool Set(c::_Handle* h, int number, const Bytes& v) { return c::SetParam(h, number, v); }
bool Set(c::_Handle* h, int number, bool v) { return c::SetParamBool(h, number, v); }

// A value no test stores, to see that a NULL read leaves a target alone.
Date Untouched(const Date*) { return {1234, 5, 6}; }
Time Untouched(const Time*) { return {7, 8, 9, 10}; }
Timestamp Untouched(const Timestamp*) { return {1234, 5, 6, 7, 8, 9, 10}; }
Decimal Untouched(const Decimal*) { return {"untouched"}; }
Bytes Untouched(const Bytes*) { return {'u'}; }
bool Untouched(const bool*) { return true; }

// Bytes that differ by position, with NUL, quotes and backslashes among them.
Bytes Pattern(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<unsigned char>((i * 7 + i / 251) % 256);
  }
  return bytes;
}

template <typename T>
using Values = std::vector<std::optional<T>>;

class TypesTest : public BackendTest {
 protected:
  // Stores `values` (nullopt: NULL) in a fresh column of `columnType`, one execution per row or
  // as one batch, and reads them back in order. A NULL read must leave its target untouched,
  // except a Decimal's text and Bytes, which it empties.
  template <typename T>
  Values<T> StoreAndRead(const std::string& columnType, const Values<T>& values, bool batch,
                         const std::string& suffix) {
    CreateTable("(id INTEGER, v " + columnType + ")", suffix);
    auto* h = Connected();
    EXPECT_TRUE(c::Prepare(h, "INSERT INTO " + Table(suffix) + " (id, v) VALUES (?, ?)"));
    for (std::size_t i = 0; i < values.size(); ++i) {
      EXPECT_TRUE(c::SetParam(h, 1, static_cast<int>(i)));
      EXPECT_TRUE(values[i] ? Set(h, 2, *values[i]) : c::SetParamNull(h, 2));
      EXPECT_TRUE(batch ? c::AddBatch(h) : c::Execute(h)) << Diagnostic(h);
    }
    if (batch) {
      EXPECT_TRUE(c::ExecuteBatch(h)) << Diagnostic(h);
    }
    Values<T> read;
    EXPECT_TRUE(c::ExecuteSQL(h, "SELECT v FROM " + Table(suffix) + " ORDER BY id"));
    while (c::Fetch(h)) {
      T value = Untouched(static_cast<const T*>(nullptr));
      EXPECT_TRUE(c::GetData(h, 1, value)) << Diagnostic(h);
      if (c::WasNull(h)) {
        if constexpr (std::is_same_v<T, Decimal>) {
          EXPECT_TRUE(value.text.empty());
        } else if constexpr (std::is_same_v<T, Bytes>) {
          EXPECT_TRUE(value.empty());
        } else {
          EXPECT_EQ(value, Untouched(static_cast<const T*>(nullptr)));
        }
        read.emplace_back();
      } else {
        read.emplace_back(value);
      }
    }
    return read;
  }

  // Both ways of storing: row by row and as a batch.
  template <typename T>
  void ExpectRoundTrip(const std::string& columnType, const Values<T>& values,
                       const Values<T>& expected) {
    for (const bool batch : {false, true}) {
      SCOPED_TRACE(batch ? "batch" : "row by row");
      EXPECT_EQ(StoreAndRead(columnType, values, batch, batch ? "b" : "r"), expected);
    }
  }
  template <typename T>
  void ExpectRoundTrip(const std::string& columnType, const Values<T>& values) {
    ExpectRoundTrip(columnType, values, values);
  }

  static std::string Diagnostic(c::_Handle* h) {
    std::string state;
    int native = 0;
    std::string message;
    return c::GetDiagnostic(h, state, native, message) ? state + " " + message : "";
  }
};

TEST_P(TypesTest, DatesRoundTrip) {
  ExpectRoundTrip<Date>("DATE", {Date{1, 1, 1}, Date{9999, 12, 31}, Date{2024, 2, 29},
                                 Date{2000, 2, 29}, std::nullopt, Date{1970, 1, 1}});
}

TEST_P(TypesTest, TimesKeepMicroseconds) {
  const Values<Time> values = {Time{0, 0, 0, 0}, Time{23, 59, 59, 999999000}, Time{12, 30, 0, 1000},
                               std::nullopt, Time{1, 2, 3, 500000000}};
  ExpectRoundTrip(quirks().timeType, values);
}

TEST_P(TypesTest, TimestampsKeepMicroseconds) {
  const Values<Timestamp> values = {
      Timestamp{1, 1, 1, 0, 0, 0, 0}, Timestamp{9999, 12, 31, 23, 59, 59, 999999000},
      Timestamp{2024, 2, 29, 12, 34, 56, 1000}, std::nullopt, Timestamp{2000, 2, 29, 0, 0, 1, 0}};
  ExpectRoundTrip(quirks().timestampType, values);
}

// Digits beyond a column's microseconds: what the column keeps is per driver, never less than
// its precision.
TEST_P(TypesTest, FractionsBeyondMicrosecondsAreKeptToTheColumnsPrecision) {
  ExpectRoundTrip<Timestamp>(
      quirks().timestampType, {Timestamp{2024, 1, 2, 3, 4, 5, 123456789}},
      {Timestamp{2024, 1, 2, 3, 4, 5, quirks().timestampNanosecondsOf123456789}});
  ExpectRoundTrip<Time>(quirks().timeType, {Time{3, 4, 5, 123456789}},
                        {Time{3, 4, 5, quirks().timeNanosecondsOf123456789}});
}

TEST_P(TypesTest, DecimalsRoundTripExactly) {
  const std::string digits38 = "1234567890123456789012345678.9012345678";
  ExpectRoundTrip<Decimal>(quirks().decimalType,
                           {Decimal{"0.0000000000"}, Decimal{"-123.4500000000"}, Decimal{digits38},
                            Decimal{"-" + digits38}, std::nullopt, Decimal{"0.0000000001"}});
}

// A bound decimal is a decimal to the server: 0.1 + 0.2 as doubles would read
// 0.30000000000000004.
TEST_P(TypesTest, ABoundDecimalTakesPartInExactArithmetic) {
  auto* h = Connected();
  ASSERT_TRUE(c::Prepare(h, "SELECT " + quirks().decimalParameterSql + " + 0.2"));
  ASSERT_TRUE(c::SetParam(h, 1, Decimal{"0.1"}));
  ASSERT_TRUE(c::Execute(h)) << Diagnostic(h);
  ASSERT_TRUE(c::Fetch(h));
  Decimal sum;
  ASSERT_TRUE(c::GetData(h, 1, sum)) << Diagnostic(h);
  EXPECT_EQ(sum.text, "0.3");
}

// Integer columns read into a Decimal exactly, also beyond a double's 53 bits.
TEST_P(TypesTest, IntegersReadIntoDecimalsExactly) {
  CreateTable("(v BIGINT)");
  auto* h = Connected();
  ASSERT_TRUE(c::Prepare(h, "INSERT INTO " + Table() + " VALUES (?)"));
  for (const long long v : {9223372036854775807LL, -9007199254740993LL, 0LL}) {
    ASSERT_TRUE(c::SetParam(h, 1, v));
    ASSERT_TRUE(c::Execute(h)) << Diagnostic(h);
  }
  ASSERT_TRUE(c::ExecuteSQL(h, "SELECT v FROM " + Table()));
  std::vector<std::string> read;
  while (c::Fetch(h)) {
    Decimal d;
    ASSERT_TRUE(c::GetData(h, 1, d)) << Diagnostic(h);
    read.push_back(d.text);
  }
  EXPECT_EQ(read, (std::vector<std::string>{"9223372036854775807", "-9007199254740993", "0"}));
}

TEST_P(TypesTest, BinaryRoundTripsExactly) {
  const Bytes special = {0x00, '\'', '\\', '"', 0xFF, 0x00, 'x', 0x80};
  ExpectRoundTrip<Bytes>(quirks().binaryType, {Bytes{}, special, std::nullopt, Pattern(255),
                                               Pattern(256), Pattern(std::size_t{1} << 20)});
}

// A long value arrives whole through many pieces, row by row (a batch of it is one row alone).
TEST_P(TypesTest, SixteenMebibytesOfBinaryRoundTrip) {
  const Bytes big = Pattern(std::size_t{16} << 20);
  const Values<Bytes> read = StoreAndRead<Bytes>(quirks().binaryType, {big}, false, "");
  ASSERT_EQ(read.size(), 1U);
  ASSERT_TRUE(read[0].has_value());
  EXPECT_EQ(read[0]->size(), big.size());
  EXPECT_TRUE(*read[0] == big);
}

TEST_P(TypesTest, BooleansRoundTrip) {
  ExpectRoundTrip<bool>(quirks().boolType, {true, false, std::nullopt, false, true});
}

// What GetColumnType reports after an execution, before any fetch.
TEST_P(TypesTest, ColumnTypesFollowTheDriversDescriptions) {
  const struct {
    std::string column;
    int type;
  } cases[] = {
      {"INTEGER", ct::kInteger},
      {"BIGINT", ct::kBigInteger},
      {quirks().floatType, quirks().realColumnType},
      {"DOUBLE PRECISION", ct::kDouble},
      {"NUMERIC(20,5)", quirks().numericColumnType},
      {quirks().textType, ct::kText},
      {quirks().binaryType, ct::kBinary},
      {quirks().boolType, quirks().boolColumnType},
      {"DATE", ct::kDate},
      {quirks().timeType, ct::kTime},
      {quirks().timestampType, ct::kTimestamp},
  };
  std::string columns;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    columns += (i == 0 ? "(c" : ", c") + std::to_string(i) + " " + cases[i].column;
  }
  CreateTable(columns + ")");
  auto* h = Connected();
  ASSERT_TRUE(c::ExecuteSQL(h, "SELECT * FROM " + Table()));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    ct::Type type = ct::kOther;
    ASSERT_TRUE(c::GetColumnType(h, static_cast<int>(i) + 1, type)) << cases[i].column;
    EXPECT_EQ(type, cases[i].type) << cases[i].column;
  }
  ct::Type type = ct::kText;
  EXPECT_FALSE(c::GetColumnType(h, static_cast<int>(std::size(cases)) + 1, type));
  EXPECT_EQ(type, ct::kText);
}

// Reads whose answer a driver would make up (NULL, today's date, a wrong date) or that hold no
// value of the target's type fail, with the target untouched and the reason as the state of the
// connector's diagnostic.
TEST_P(TypesTest, ImpossibleReadsAreRefusedWithTheirState) {
  CreateTable("(t " + quirks().timeType + ", d DATE, i INTEGER, y " + quirks().binaryType + ", s " +
              quirks().textType + ", bad_date " + quirks().textType + ")");
  auto* h = Connected();
  ASSERT_TRUE(c::Prepare(h, "INSERT INTO " + Table() + " VALUES (?, ?, ?, ?, ?, ?)"));
  ASSERT_TRUE(c::SetParam(h, 1, Time{12, 0, 0, 0}));
  ASSERT_TRUE(c::SetParam(h, 2, Date{2024, 2, 29}));
  ASSERT_TRUE(c::SetParam(h, 3, 2));
  ASSERT_TRUE(c::SetParam(h, 4, Bytes{1, 2}));
  ASSERT_TRUE(c::SetParam(h, 5, std::string("abc")));
  ASSERT_TRUE(c::SetParam(h, 6, std::string("2023-02-29")));
  ASSERT_TRUE(c::Execute(h)) << Diagnostic(h);

  using Read = std::function<bool(c::_Handle*, bool& untouched)>;
  const auto into = [](int column, auto target) -> Read {
    return [column, target](c::_Handle* handle, bool& untouched) {
      auto value = target;
      const bool read = c::GetData(handle, column, value);
      untouched = value == target;
      return read;
    };
  };
  const struct {
    const char* what;
    std::string select;  // empty: the table's row
    Read read;
    const char* state;
  } cases[] = {
      {"TIME into Date", "", into(1, Untouched(static_cast<const Date*>(nullptr))), "07006"},
      {"TIME into Timestamp", "", into(1, Untouched(static_cast<const Timestamp*>(nullptr))),
       "07006"},
      {"DATE into Time", "", into(2, Untouched(static_cast<const Time*>(nullptr))), "07006"},
      {"INTEGER into Date", "", into(3, Untouched(static_cast<const Date*>(nullptr))), "07006"},
      {"binary into Decimal", "", into(4, Untouched(static_cast<const Decimal*>(nullptr))),
       "07006"},
      {"DATE into bool", "", into(2, false), "07006"},
      {"2 into bool", "", into(3, false), "22003"},
      {"abc into Decimal", "", into(5, Untouched(static_cast<const Decimal*>(nullptr))), "22018"},
      {"abc into bool", "", into(5, false), "22018"},
      {"abc into Timestamp", "", into(5, Untouched(static_cast<const Timestamp*>(nullptr))),
       "22007"},
      {"Feb 29 of 2023 into Date", "", into(6, Untouched(static_cast<const Date*>(nullptr))),
       "22007"},
      {"year 10000 into Date", quirks().yearBeyond9999Sql,
       into(1, Untouched(static_cast<const Date*>(nullptr))), "22007"},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.what);
    if (each.select.empty() && std::string(each.what).find("10000") != std::string::npos) {
      continue;  // the server has no such date
    }
    const std::string sql =
        each.select.empty() ? "SELECT * FROM " + Table() : "SELECT " + each.select;
    ASSERT_TRUE(c::ExecuteSQL(h, sql)) << Diagnostic(h);
    ASSERT_TRUE(c::Fetch(h));
    bool untouched = false;
    EXPECT_FALSE(each.read(h, untouched));
    EXPECT_TRUE(untouched);
    std::string state;
    int native = -1;
    std::string message;
    ASSERT_TRUE(c::GetDiagnostic(h, state, native, message));
    EXPECT_EQ(state, each.state) << message;
    EXPECT_FALSE(c::IsConnectionLost(h));
  }
}

// A text column holding a date, time or timestamp in ISO form reads into each target that its
// content has; the time zone PostgreSQL's timestamptz shows is the session's and dropped.
TEST_P(TypesTest, TextsInIsoFormReadIntoDatesAndTimes) {
  auto* h = Connected();
  ASSERT_TRUE(c::ExecuteSQL(h, "SELECT '2024-02-29 23:59:58.25', '2024-02-29', '07:08:09'"));
  ASSERT_TRUE(c::Fetch(h));
  Timestamp ts;
  ASSERT_TRUE(c::GetData(h, 1, ts)) << Diagnostic(h);
  EXPECT_EQ(ts, (Timestamp{2024, 2, 29, 23, 59, 58, 250000000}));
  Date d;
  ASSERT_TRUE(c::GetData(h, 2, d)) << Diagnostic(h);
  EXPECT_EQ(d, (Date{2024, 2, 29}));
  Time t;
  ASSERT_TRUE(c::GetData(h, 3, t)) << Diagnostic(h);
  EXPECT_EQ(t, (Time{7, 8, 9, 0}));
}

VORNA_INSTANTIATE_BACKENDS(TypesTest);

}  // namespace
}  // namespace vorna_test
