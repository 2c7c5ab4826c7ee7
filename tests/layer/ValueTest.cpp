// Values through the C++ layer on every driver: the variadic binding of each type, NULL as
// std::optional both ways, whole rows read into tuples, and the refusals a caller must see as
// exceptions rather than as values left alone.
#include <Vorna/Base/Database.hpp>

#include <chrono>
#include <climits>
#include <cmath>
#include <cstddef>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "support/Backend.h"
#include "support/Types.h"

namespace vorna_test {
namespace {

namespace sql = db::Sql;
using namespace std::string_literals;

class ValueTest : public BackendTest {
 protected:
  sql::Connection Connect() const {
    return sql::Connection(backend().dsn, backend().user, backend().password);
  }
};

TEST_P(ValueTest, TupleReadsEverySixTypesInTheirColumns) {
  const bool wide = quirks().wideText;
  CreateTable("(i INTEGER, b BIGINT, f " + quirks().floatType + ", d DOUBLE PRECISION, t " +
              quirks().textType + ", w VARCHAR(40))");
  sql::Connection c = Connect();
  // Values that tell the types apart: a BIGINT beyond a double's integers, a float and a
  // double that are exact in binary, texts beyond ASCII.
  const int i = INT_MIN;
  const long long b = 9007199254740993LL;
  const float f = -0.75F;
  const double d = 1234.5625;
  const std::string t = "na\xC3\xAFve, \xE2\x82\xAC";
  const std::wstring w = L"wide \u00E9\u4E2D\U0001F600";
  const std::string insert = "INSERT INTO " + Table() + " VALUES (?, ?, ?, ?, ?, ?)";
  if (!wide) {
    // This driver refuses wide text; the refusal is the driver's, with its diagnostic.
    try {
      c.Execute(insert, i, b, f, d, t, w);
      ADD_FAILURE() << "a wide parameter was accepted";
    } catch (const sql::Error& error) {
      EXPECT_EQ(error.State().size(), 5U) << error.what();
    }
    c.Execute(insert, i, b, f, d, t, "narrow"s);
  } else {
    c.Execute(insert, i, b, f, d, t, w);
  }

  sql::Result rows = c.Execute("SELECT i, b, f, d, t, w FROM " + Table());
  int count = 0;
  for (const sql::Row& row : rows) {
    ++count;
    if (wide) {
      EXPECT_EQ((row.As<int, long long, float, double, std::string, std::wstring>()),
                std::make_tuple(i, b, f, d, t, w));
    } else {
      EXPECT_EQ((row.As<int, long long, float, double, std::string>()),
                std::make_tuple(i, b, f, d, t));
    }
  }
  EXPECT_EQ(count, 1);

  // The same row read into variables, and as optionals.
  sql::Result again = c.Execute("SELECT i, b, f, d, t FROM " + Table());
  ASSERT_TRUE(again.Fetch());
  int i2 = 0;
  long long b2 = 0;
  float f2 = 0;
  double d2 = 0;
  std::optional<std::string> t2;
  again.Current().Into(i2, b2, f2, d2, t2);
  EXPECT_EQ(std::make_tuple(i2, b2, f2, d2, t2), std::make_tuple(i, b, f, d, std::optional(t)));
  EXPECT_FALSE(again.Fetch());
}

// Writes `value` and NULL through std::optional, reads both back as std::optional<T>, then
// reads the NULL as a plain T, which must throw.
template <typename T>
void RoundTrip(sql::Connection& c, const std::string& table, const T& value) {
  c.Execute("DELETE FROM " + table);
  sql::Statement insert = c.Prepare("INSERT INTO " + table + " (id, v) VALUES (?, ?)");
  insert.Execute(1, std::optional<T>(value));
  insert.Execute(2, std::optional<T>());
  insert.Execute(3, std::nullopt);
  insert.Execute(4, value);

  const std::vector<std::optional<T>> expected = {value, std::nullopt, std::nullopt, value};
  std::vector<std::optional<T>> read;
  for (const sql::Row& row : c.Execute("SELECT v FROM " + table + " ORDER BY id")) {
    read.push_back(row.Get<std::optional<T>>(1));
  }
  EXPECT_EQ(read, expected);
  // Read into one variable that goes from a value to NULL and back.
  std::optional<T> reused;
  read.clear();
  for (const sql::Row& row : c.Execute("SELECT v FROM " + table + " ORDER BY id")) {
    row.Read(1, reused);
    read.push_back(reused);
  }
  EXPECT_EQ(read, expected);

  sql::Result nullRow = c.Execute("SELECT v FROM " + table + " WHERE id = 2");
  ASSERT_TRUE(nullRow.Fetch());
  try {
    nullRow.Current().Get<T>(1);
    ADD_FAILURE() << "NULL was read into a plain value";
  } catch (const sql::Error& error) {
    EXPECT_EQ(error.State(), "22002") << error.what();
    EXPECT_FALSE(error.IsConnectionLost());
  }
}

TEST_P(ValueTest, NullRoundTripsThroughOptionalInEveryType) {
  struct Case {
    const char* name;
    std::string columnType;
    std::function<void(sql::Connection&, const std::string&)> roundTrip;
  };
  const std::vector<Case> cases = {
      {"int", "INTEGER", [](auto& c, auto& t) { RoundTrip(c, t, -7); }},
      {"long long", "BIGINT", [](auto& c, auto& t) { RoundTrip(c, t, LLONG_MAX); }},
      {"float", quirks().floatType, [](auto& c, auto& t) { RoundTrip(c, t, 2.5F); }},
      {"double", "DOUBLE PRECISION", [](auto& c, auto& t) { RoundTrip(c, t, -0.125); }},
      {"text", quirks().textType, [](auto& c, auto& t) { RoundTrip(c, t, "value"s); }},
      // An empty text is a value, not NULL.
      {"empty text", "VARCHAR(10)", [](auto& c, auto& t) { RoundTrip(c, t, ""s); }},
      {"wide text", "VARCHAR(10)", [](auto& c, auto& t) { RoundTrip(c, t, L"\u00E9t\u00E9"s); }},
      {"date", "DATE",
       [](auto& c, auto& t) {
         RoundTrip(c, t, db::Date{2024, 2, 29});
       }},
      {"time", quirks().timeType,
       [](auto& c, auto& t) {
         RoundTrip(c, t, db::Time{23, 59, 59, 999999000});
       }},
      {"timestamp", quirks().timestampType,
       [](auto& c, auto& t) {
         RoundTrip(c, t, db::Timestamp{1, 1, 1, 0, 0, 0, 1000});
       }},
      {"decimal", quirks().decimalType,
       [](auto& c, auto& t) { RoundTrip(c, t, db::Decimal{"-12345678901234567890.1234567890"}); }},
      {"bytes", quirks().binaryType,
       [](auto& c, auto& t) {
         RoundTrip(c, t, db::Bytes{0, 1, 0xFF});
       }},
      // Empty bytes are a value, not NULL.
      {"empty bytes", quirks().binaryType, [](auto& c, auto& t) { RoundTrip(c, t, db::Bytes{}); }},
      {"std::byte", quirks().binaryType,
       [](auto& c, auto& t) {
         RoundTrip(c, t, std::vector<std::byte>{std::byte{0}, std::byte{0x80}});
       }},
      {"bool", quirks().boolType, [](auto& c, auto& t) { RoundTrip(c, t, false); }},
      // A UTC instant, kept to the column's microseconds.
      {"system_clock::time_point", quirks().timestampType,
       [](auto& c, auto& t) {
         RoundTrip(c, t,
                   std::chrono::system_clock::time_point(std::chrono::microseconds(-1234567)));
       }},
  };
  sql::Connection c = Connect();
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    if (test.name == std::string("wide text") && !quirks().wideText) {
      continue;
    }
    const std::string suffix = "_" + std::to_string(&test - cases.data());
    CreateTable("(id INTEGER, v " + test.columnType + ")", suffix);
    test.roundTrip(c, Table(suffix));
  }
}

TEST_P(ValueTest, ConvertedParametersArriveAsTheirValues) {
  CreateTable("(id INTEGER, n BIGINT, t VARCHAR(20))");
  sql::Connection c = Connect();
  sql::Statement insert = c.Prepare("INSERT INTO " + Table() + " VALUES (?, ?, ?)");
  const std::string_view view = "a view, cut here";
  const char* const noText = nullptr;
  insert.Execute(short{-3}, 4000000000U, view.substr(0, 6));
  insert.Execute(static_cast<unsigned short>(65535), LONG_MIN, "literal");
  insert.Execute(0, 1L, noText);

  struct Expected {
    int id;
    long long n;
    std::optional<std::string> t;
    bool operator==(const Expected& other) const {
      return id == other.id && n == other.n && t == other.t;
    }
  };
  std::vector<Expected> read;
  for (const sql::Row& row : c.Execute("SELECT id, n, t FROM " + Table() + " ORDER BY id")) {
    auto [id, n, t] = row.As<int, long long, std::optional<std::string>>();
    read.push_back({id, n, t});
  }
  const std::vector<Expected> expected = {
      {-3, 4000000000LL, "a view"}, {0, 1, std::nullopt}, {65535, LONG_MIN, "literal"}};
  EXPECT_TRUE(read == expected);
}

// Refusals the library makes before the driver sees anything: thrown with an empty SQLSTATE
// and the call's name, never turned into a value.
TEST_P(ValueTest, LibraryRefusalsThrowWithTheCallsName) {
  struct Case {
    const char* name;
    const char* operation;
    std::function<void(sql::Connection&)> call;
  };
  const std::vector<Case> cases = {
      {"more arguments than markers", "SetParam",
       [](sql::Connection& c) { c.Execute("SELECT ?", 1, 2); }},
      {"a NaN", "SetParam",
       [](sql::Connection& c) { c.Execute("SELECT ?", std::numeric_limits<double>::quiet_NaN()); }},
      {"a column past the last", "GetData",
       [](sql::Connection& c) {
         sql::Result one = c.Execute("SELECT 1");
         ASSERT_TRUE(one.Fetch());
         one.Current().Get<int>(2);
       }},
  };
  sql::Connection c = Connect();
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    try {
      test.call(c);
      ADD_FAILURE() << "not refused";
    } catch (const sql::Error& error) {
      EXPECT_EQ(error.Operation(), test.operation);
      EXPECT_EQ(error.State(), "") << error.what();
      EXPECT_NE(error.Message(), "");
      EXPECT_FALSE(error.IsConnectionLost());
    }
    // The connection goes on working.
    EXPECT_EQ(c.Execute("SELECT 6 * 7").Value<int>(), 42);
  }
}

VORNA_INSTANTIATE_BACKENDS(ValueTest);

}  // namespace
}  // namespace vorna_test
