// Parameters in and columns out in the six value types, on every driver: values at their
// boundaries, texts of every length around the read buffer, NULL, and reads that must fail
// without touching their target.
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "support/Backend.h"

namespace vorna_test {
namespace {

namespace c = db::Connector;

// --- Texts -------------------------------------------------------------------------------

std::size_t Utf8Units(wchar_t point) {
  return point < 0x80 ? 1 : point < 0x800 ? 2 : point < 0x10000 ? 3 : 4;
}
std::size_t Utf16Units(wchar_t point) { return point < 0x10000 ? 1 : 2; }

// The driver hands a long value over in pieces of 255 units; the first piece ends at unit 254.
constexpr std::size_t kFirstPieceEnd = 254;

// A text of exactly `length` units: UTF-8 bytes when `narrow`, UTF-16 units otherwise. Each
// character depends on its position, so a piece that is lost, doubled or misplaced shows. With
// `multiByte`, every third character takes two to four UTF-8 bytes, and a four-byte character
// (a surrogate pair in UTF-16) starts at unit 254, so that the first piece ends inside it.
std::wstring MakeText(std::size_t length, bool multiByte, bool narrow) {
  static const wchar_t kOthers[] = {0x00E9, 0x0436, 0x4E2D, 0x20AC, 0x1F600};
  const auto units = narrow ? Utf8Units : Utf16Units;
  std::wstring text;
  std::size_t used = 0;
  for (std::size_t i = 0; used < length; ++i) {
    auto point = static_cast<wchar_t>(L'!' + (i * 31 + i / 94) % 94);  // printable ASCII
    if (multiByte) {
      if (used == kFirstPieceEnd) {
        point = 0x1F600;
      } else if (i % 3 == 1) {
        point = kOthers[(i / 3) % 5];
      }
      const bool crossesFirstPieceEnd =
          used < kFirstPieceEnd && used + units(point) > kFirstPieceEnd;
      if (crossesFirstPieceEnd || used + units(point) > length) {
        point = static_cast<wchar_t>(L'a' + i % 26);
      }
    }
    text.push_back(point);
    used += units(point);
  }
  return text;
}

// Compares long texts without printing them whole.
template <typename Text>
::testing::AssertionResult SameText(const Text& actual, const Text& expected) {
  if (actual == expected) {
    return ::testing::AssertionSuccess();
  }
  std::size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) {
    ++at;
  }
  return ::testing::AssertionFailure() << "length " << actual.size() << " instead of "
                                       << expected.size() << ", first difference at unit " << at;
}

struct TextCase {
  std::size_t length;  // bytes for a narrow text, UTF-16 units for a wide one
  bool multiByte;
  bool wide;
};

std::string Describe(const TextCase& text) {
  return std::to_string(text.length) + (text.wide ? " wide" : " narrow") +
         (text.multiByte ? " multi-byte" : " ASCII");
}

// --- Numbers -----------------------------------------------------------------------------

// What a double looks like after the driver kept `digits` significant digits of it.
double KeptDigits(double value, int digits) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*e", digits - 1, value);
  return std::strtod(text, nullptr);
}

class DataExchangeTest : public BackendTest {
 protected:
  // Writes `values` through one prepared INSERT and reads them back, through a prepared and
  // through a direct SELECT, expecting `stored(value)`.
  template <typename T>
  void ExpectRoundTrip(const std::string& suffix, const std::string& columnType,
                       const std::vector<T>& values, const std::function<T(T)>& stored) {
    SCOPED_TRACE(columnType);
    CreateTable("(id INTEGER, v " + columnType + ")", suffix);
    const std::string table = Table(suffix);
    auto* h = Connected();
    ASSERT_TRUE(c::Prepare(h, "INSERT INTO " + table + " (id, v) VALUES (?, ?)"));
    for (std::size_t i = 0; i < values.size(); ++i) {
      EXPECT_TRUE(c::SetParam(h, 1, static_cast<int>(i)));
      EXPECT_TRUE(c::SetParam(h, 2, values[i]));
      EXPECT_TRUE(c::Execute(h)) << "value " << i << ": " << values[i];
    }
    const std::string select = "SELECT v FROM " + table + " ORDER BY id";
    for (const bool prepared : {true, false}) {
      SCOPED_TRACE(prepared ? "prepared SELECT" : "direct SELECT");
      if (prepared) {
        ASSERT_TRUE(c::Prepare(h, select));
        ASSERT_TRUE(c::Execute(h));
      } else {
        ASSERT_TRUE(c::ExecuteSQL(h, select));
      }
      for (std::size_t i = 0; i < values.size(); ++i) {
        ASSERT_TRUE(c::Fetch(h)) << "row " << i;
        T read = Untouched<T>();
        EXPECT_TRUE(c::GetData(h, 1, read)) << "row " << i;
        EXPECT_EQ(read, stored(values[i])) << "row " << i << " written as " << values[i];
      }
      EXPECT_FALSE(c::Fetch(h));
    }
  }

  // Writes each text through one prepared INSERT, reads each back in the width it was written
  // in, and expects it whole. Wide texts fail cleanly where the driver has no wide data.
  void ExpectTextsRoundTrip(const std::vector<TextCase>& cases) {
    CreateTable("(id INTEGER, s " + quirks().textType + ")");
    auto* h = Connected();
    ASSERT_TRUE(c::Prepare(h, "INSERT INTO " + Table() + " (id, s) VALUES (?, ?)"));
    std::vector<TextCase> stored;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const TextCase& text = cases[i];
      SCOPED_TRACE(Describe(text));
      EXPECT_TRUE(c::SetParam(h, 1, static_cast<int>(i)));
      const std::wstring points = MakeText(text.length, text.multiByte, !text.wide);
      if (!text.wide) {
        EXPECT_TRUE(c::SetParam(h, 2, Utf8(points)));
      } else if (quirks().wideText) {
        EXPECT_TRUE(c::SetParam(h, 2, points));
      } else {
        c::SetParam(h, 2, points);  // the driver refuses wide data at execution
        EXPECT_FALSE(c::Execute(h));
        continue;
      }
      EXPECT_TRUE(c::Execute(h));
      stored.push_back(text);
    }

    ASSERT_TRUE(c::Prepare(h, "SELECT s FROM " + Table() + " ORDER BY id"));
    ASSERT_TRUE(c::Execute(h));
    for (const TextCase& text : stored) {
      SCOPED_TRACE(Describe(text));
      ASSERT_TRUE(c::Fetch(h));
      const std::wstring points = MakeText(text.length, text.multiByte, !text.wide);
      if (text.wide) {
        std::wstring read = L"untouched";
        EXPECT_TRUE(c::GetData(h, 1, read));
        EXPECT_TRUE(SameText(read, points));
      } else {
        std::string read = "untouched";
        EXPECT_TRUE(c::GetData(h, 1, read));
        EXPECT_TRUE(SameText(read, Utf8(points)));
      }
    }
    EXPECT_FALSE(c::Fetch(h));
  }

  // A table with one row holding a value of each type, and a connector on its SELECT.
  c::_Handle* OneRowOfEachType() {
    CreateTable("(i INTEGER, b BIGINT, f " + quirks().floatType + ", d DOUBLE PRECISION, s " +
                quirks().textType + ", w " + quirks().textType + ")");
    auto* h = Connected();
    EXPECT_TRUE(c::ExecuteSQL(
        h, "INSERT INTO " + Table() + " VALUES (41, 5000000000, 1.5, 0.25, 'short', 'wide')"));
    EXPECT_TRUE(c::ExecuteSQL(h, "SELECT i, b, f, d, s, w FROM " + Table()));
    return h;
  }
};

// --- Numbers -----------------------------------------------------------------------------

TEST_P(DataExchangeTest, NumbersRoundTripAtTheirBoundaries) {
  const auto same = [](auto value) { return value; };
  ExpectRoundTrip<int>("int", "INTEGER", {0, 1, -1, INT_MIN, INT_MAX, 65537}, same);
  // Bound as SQL_INTEGER, yet the drivers store the whole 64-bit value.
  ExpectRoundTrip<long long>("bigint", "BIGINT",
                             {0, 5000000000LL, -5000000000LL, static_cast<long long>(INT_MAX) + 1,
                              static_cast<long long>(INT_MIN) - 1, LLONG_MIN, LLONG_MAX},
                             same);
  ExpectRoundTrip<float>(
      "float", quirks().floatType,
      {0.0F, 1.5F, -1.5F, 0.1F, 3.14159274F, 16777216.0F, FLT_MIN, FLT_MAX, -FLT_MAX, 1e-40F},
      same);
  const int digits = quirks().doubleDigits;
  ExpectRoundTrip<double>("double", "DOUBLE PRECISION",
                          {0.0, 0.1, -2.5, 1.0 / 3.0, M_PI, 123456789012345678.0, 1e300, DBL_MIN,
                           DBL_MAX, -DBL_MAX, 1e-310},
                          [digits](double value) { return KeptDigits(value, digits); });
}

// A 64-bit parameter where the statement, not a column, gives it its type: the drivers differ
// (the quirk table records how, so that a change in a driver shows), and the cast the driver
// notes recommend gives the exact sum where one is needed.
TEST_P(DataExchangeTest, SixtyFourBitParameterTypedByTheStatement) {
  struct Case {
    std::string sql;
    long long value;
    std::optional<long long> expected;
  };
  std::vector<Case> cases = {
      {"SELECT ? + 1", 5000000000LL, quirks().sumOf5e9},
      {"SELECT ? + 1", LLONG_MAX, quirks().sumOfInt64Max},
  };
  if (!quirks().bigintParameterSql.empty()) {
    cases.push_back({"SELECT " + quirks().bigintParameterSql + " + 1", 5000000000LL, 5000000001LL});
  }
  auto* h = Connected();
  for (const Case& test : cases) {
    SCOPED_TRACE(test.sql + " with " + std::to_string(test.value));
    std::optional<long long> read;
    CapturedStdout([&] {
      long long sum = Untouched<long long>();
      if (c::Prepare(h, test.sql) && c::SetParam(h, 1, test.value) && c::Execute(h) &&
          c::Fetch(h) && c::GetData(h, 1, sum)) {
        read = sum;
      }
    });
    EXPECT_EQ(read, test.expected);
  }
}

TEST_P(DataExchangeTest, PreparedStatementsRunAgainWithNewValues) {
  CreateTable("(v INTEGER)");
  auto* h = Connected();
  ASSERT_TRUE(c::Prepare(h, "INSERT INTO " + Table() + " (v) VALUES (?)"));
  ASSERT_TRUE(c::SetParam(h, 1, 7));
  ASSERT_TRUE(c::Execute(h));
  ASSERT_TRUE(c::SetParam(h, 1, 8));
  ASSERT_TRUE(c::Execute(h));

  ASSERT_TRUE(c::Prepare(
      h, "SELECT v, (SELECT COUNT(*) FROM " + Table() + ") FROM " + Table() + " WHERE v = ?"));
  // Each value once: read to the end of the rows, then stop after the first row, then again,
  // so that the next execution finds the cursor in either state.
  struct Run {
    int value;
    bool toTheEnd;
  };
  for (const Run run : {Run{8, true}, Run{7, false}, Run{8, false}}) {
    SCOPED_TRACE(run.value);
    ASSERT_TRUE(c::SetParam(h, 1, run.value));
    ASSERT_TRUE(c::Execute(h));
    ASSERT_TRUE(c::Fetch(h));
    int value = 0;
    int count = 0;
    EXPECT_TRUE(c::GetData(h, 1, value));
    EXPECT_TRUE(c::GetData(h, 2, count));
    EXPECT_EQ(value, run.value);
    EXPECT_EQ(count, 2);
    if (run.toTheEnd) {
      EXPECT_FALSE(c::Fetch(h));
    }
  }
}

// One buffer serves every type of a parameter: whichever SetParam came last is bound.
TEST_P(DataExchangeTest, LastSetParamOfAnyTypeIsBound) {
  struct Case {
    const char* name;
    std::function<bool(c::_Handle*)> first;
    std::function<bool(c::_Handle*)> last;
    long long expected;
  };
  const std::vector<Case> cases = {
      {"text then int", [](auto* h) { return c::SetParam(h, 2, std::string("5")); },
       [](auto* h) { return c::SetParam(h, 2, 42); }, 42},
      {"int then text", [](auto* h) { return c::SetParam(h, 2, 42); },
       [](auto* h) { return c::SetParam(h, 2, std::string("5")); }, 5},
      {"double then 64-bit", [](auto* h) { return c::SetParam(h, 2, 2.5); },
       [](auto* h) { return c::SetParam(h, 2, 5000000000LL); }, 5000000000LL},
      {"64-bit then float", [](auto* h) { return c::SetParam(h, 2, 5000000000LL); },
       [](auto* h) { return c::SetParam(h, 2, 3.0F); }, 3},
  };
  CreateTable("(id INTEGER, v BIGINT)");
  auto* h = Connected();
  ASSERT_TRUE(c::Prepare(h, "INSERT INTO " + Table() + " (id, v) VALUES (?, ?)"));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_TRUE(c::SetParam(h, 1, static_cast<int>(i)));
    EXPECT_TRUE(cases[i].first(h));
    EXPECT_TRUE(cases[i].last(h));
    EXPECT_TRUE(c::Execute(h));
  }
  ASSERT_TRUE(c::ExecuteSQL(h, "SELECT v FROM " + Table() + " ORDER BY id"));
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    ASSERT_TRUE(c::Fetch(h));
    long long value = 0;
    EXPECT_TRUE(c::GetData(h, 1, value));
    EXPECT_EQ(value, test.expected);
  }
}

TEST_P(DataExchangeTest, NanParameterIsRefusedAndReplaceable) {
  CreateTable("(f " + quirks().floatType + ", d DOUBLE PRECISION)");
  auto* h = Connected();
  ASSERT_TRUE(c::Prepare(h, "INSERT INTO " + Table() + " (f, d) VALUES (?, ?)"));
  EXPECT_FALSE(c::SetParam(h, 1, std::numeric_limits<float>::quiet_NaN()));
  EXPECT_FALSE(c::SetParam(h, 2, std::numeric_limits<double>::quiet_NaN()));
  EXPECT_FALSE(c::SetParam(h, 2, -std::numeric_limits<double>::quiet_NaN()));
  EXPECT_TRUE(c::SetParam(h, 1, 1.5F));
  EXPECT_TRUE(c::SetParam(h, 2, 2.5));
  ASSERT_TRUE(c::Execute(h));
  ASSERT_TRUE(c::ExecuteSQL(h, "SELECT f, d FROM " + Table()));
  ASSERT_TRUE(c::Fetch(h));
  float f = 0;
  double d = 0;
  EXPECT_TRUE(c::GetData(h, 1, f));
  EXPECT_TRUE(c::GetData(h, 2, d));
  EXPECT_EQ(f, 1.5F);
  EXPECT_EQ(d, 2.5);
}

// --- Texts -------------------------------------------------------------------------------

TEST_P(DataExchangeTest, TextsOfEveryLengthArriveWhole) {
  std::vector<TextCase> cases;
  for (const std::size_t length : {0, 1, 254, 255, 256, 511, 512, 1000, 100000}) {
    for (const bool multiByte : {false, true}) {
      for (const bool wide : {false, true}) {
        cases.push_back({length, multiByte, wide});
      }
    }
  }
  ExpectTextsRoundTrip(cases);
}

TEST_P(DataExchangeTest, TenMegabyteTextsArriveWhole) {
  // 10 000 000 bytes at the driver either way: 5 000 000 UTF-16 units.
  ExpectTextsRoundTrip({{10000000, false, false}, {5000000, true, true}});
}

// Written in one width and read in the other: the driver converts between UTF-8 and UTF-16,
// and the library between UTF-16 and wchar_t, across the pieces of a long value.
TEST_P(DataExchangeTest, TextsReadInTheOtherWidthAreConverted) {
  const std::vector<std::size_t> lengths = {1, 255, 256, 1000};
  CreateTable("(id INTEGER, s " + quirks().textType + ")");
  auto* h = Connected();
  ASSERT_TRUE(c::Prepare(h, "INSERT INTO " + Table() + " (id, s) VALUES (?, ?)"));
  int id = 0;
  for (const std::size_t length : lengths) {
    ASSERT_TRUE(c::SetParam(h, 1, id++));
    ASSERT_TRUE(c::SetParam(h, 2, Utf8(MakeText(length, true, true))));
    EXPECT_TRUE(c::Execute(h));
  }
  if (quirks().wideText) {
    for (const std::size_t length : lengths) {
      ASSERT_TRUE(c::SetParam(h, 1, id++));
      ASSERT_TRUE(c::SetParam(h, 2, MakeText(length, true, false)));
      EXPECT_TRUE(c::Execute(h));
    }
  }

  ASSERT_TRUE(c::ExecuteSQL(h, "SELECT s FROM " + Table() + " ORDER BY id"));
  for (const std::size_t length : lengths) {
    SCOPED_TRACE("narrow " + std::to_string(length) + " bytes read wide");
    ASSERT_TRUE(c::Fetch(h));
    std::wstring read = L"untouched";
    if (quirks().wideText) {
      EXPECT_TRUE(c::GetData(h, 1, read));
      EXPECT_TRUE(SameText(read, MakeText(length, true, true)));
    } else {
      EXPECT_FALSE(c::GetData(h, 1, read));
      EXPECT_EQ(read, L"untouched");
    }
  }
  if (quirks().wideText) {
    for (const std::size_t length : lengths) {
      SCOPED_TRACE("wide " + std::to_string(length) + " units read narrow");
      ASSERT_TRUE(c::Fetch(h));
      std::string read = "untouched";
      EXPECT_TRUE(c::GetData(h, 1, read));
      EXPECT_TRUE(SameText(read, Utf8(MakeText(length, true, false))));
    }
  }
  EXPECT_FALSE(c::Fetch(h));
}

TEST_P(DataExchangeTest, NullTextReadsEmptyAndEmptyTextIsNotNull) {
  CreateTable("(id INTEGER, s " + quirks().textType + ")");
  auto* h = Connected();
  ASSERT_TRUE(c::ExecuteSQL(h, "INSERT INTO " + Table() + " (id) VALUES (1)"));
  ASSERT_TRUE(c::Prepare(h, "INSERT INTO " + Table() + " (id, s) VALUES (?, ?)"));
  ASSERT_TRUE(c::SetParam(h, 1, 2));
  ASSERT_TRUE(c::SetParam(h, 2, std::string()));
  ASSERT_TRUE(c::Execute(h));
  if (quirks().wideText) {
    ASSERT_TRUE(c::SetParam(h, 1, 3));
    ASSERT_TRUE(c::SetParam(h, 2, std::wstring()));
    ASSERT_TRUE(c::Execute(h));
  }

  ASSERT_TRUE(c::ExecuteSQL(h, "SELECT id FROM " + Table() + " WHERE s IS NULL"));
  int id = 0;
  ASSERT_TRUE(c::Fetch(h));
  EXPECT_TRUE(c::GetData(h, 1, id));
  EXPECT_EQ(id, 1);
  EXPECT_FALSE(c::Fetch(h)) << "an empty text was stored as NULL";

  ASSERT_TRUE(c::ExecuteSQL(h, "SELECT id, s, s FROM " + Table() + " ORDER BY id"));
  while (c::Fetch(h)) {
    ASSERT_TRUE(c::GetData(h, 1, id));
    SCOPED_TRACE(id);
    std::string narrow = "untouched";
    std::wstring wide = L"untouched";
    EXPECT_TRUE(c::GetData(h, 2, narrow));
    EXPECT_EQ(narrow, "");
    // A driver without wide data still answers NULL before it looks at the type.
    const bool wideRead = quirks().wideText || id == 1;
    EXPECT_EQ(c::GetData(h, 3, wide), wideRead);
    EXPECT_EQ(wide, wideRead ? L"" : L"untouched");
  }
  EXPECT_EQ(id, quirks().wideText ? 3 : 2);
}

TEST_P(DataExchangeTest, EmbeddedNulEndsTheText) {
  CreateTable("(id INTEGER, s " + quirks().textType + ")");
  auto* h = Connected();
  // A parameter ends at its first NUL.
  ASSERT_TRUE(c::Prepare(h, "INSERT INTO " + Table() + " (id, s) VALUES (?, ?)"));
  ASSERT_TRUE(c::SetParam(h, 1, 1));
  ASSERT_TRUE(c::SetParam(h, 2, std::string("ab\0cd", 5)));
  ASSERT_TRUE(c::Execute(h));
  if (quirks().wideText) {
    ASSERT_TRUE(c::SetParam(h, 1, 2));
    ASSERT_TRUE(c::SetParam(h, 2, std::wstring(L"ab\0cd", 5)));
    ASSERT_TRUE(c::Execute(h));
  }
  ASSERT_TRUE(c::ExecuteSQL(h, "SELECT s FROM " + Table() + " ORDER BY id"));
  while (c::Fetch(h)) {
    std::string read;
    EXPECT_TRUE(c::GetData(h, 1, read));
    EXPECT_EQ(read, "ab");
  }

  // A stored value holding NUL is read up to it, also past the first piece of a long value.
  if (quirks().nulCharSql.empty()) {
    // The library takes such a driver's told length of a text as its end: no route makes a
    // text that holds NUL.
    for (const std::string& sql : quirks().nulRefusedSql) {
      EXPECT_FALSE(c::ExecuteSQL(h, sql) && c::Fetch(h)) << sql;
    }
    return;
  }
  const std::string nul = quirks().nulCharSql;
  ASSERT_TRUE(c::ExecuteSQL(h, "DELETE FROM " + Table()));
  ASSERT_TRUE(c::Prepare(
      h, "INSERT INTO " + Table() + " (id, s) VALUES (?, REPLACE(?, '~', " + nul + "))"));
  // The last three, long, are read in a run: the column's learned room and its kept buffer take
  // the driver's told length as they find it, and SQLite's must stop at the NUL.
  const std::vector<std::string> values = {
      "ab~cd",
      std::string(300, 'x') + "~yz",
      std::string(600, 'x') + "~yz",
      std::string(100000, 'x') + "~" + std::string(50000, 'z'),
      std::string(100000, 'y') + "~" + std::string(50000, 'z'),
      std::string(100000, 'x') + "~" + std::string(50000, 'z')};
  for (std::size_t i = 0; i < values.size(); ++i) {
    ASSERT_TRUE(c::SetParam(h, 1, static_cast<int>(i)));
    ASSERT_TRUE(c::SetParam(h, 2, values[i]));
    ASSERT_TRUE(c::Execute(h));
  }
  // With kFetchRows 1 the connection does not know its driver and searches every text; above 1
  // it does, and takes SQLite's told length as the text's end.
  for (const long long fetchRows : {1LL, 64LL}) {
    SCOPED_TRACE(fetchRows);
    ASSERT_TRUE(c::SetOption(h, db::Option::kFetchRows, fetchRows));
    // The NUL is really stored, where the '~' was.
    ASSERT_TRUE(
        c::ExecuteSQL(h, "SELECT INSTR(s, " + nul + "), s, s FROM " + Table() + " ORDER BY id"));
    // Read into the same variables row after row, as a loop over a result does.
    std::string narrow;
    std::wstring wide;
    for (const std::string& value : values) {
      const std::string expected = value.substr(0, value.find('~'));
      SCOPED_TRACE(expected.size());
      ASSERT_TRUE(c::Fetch(h));
      int position = 0;
      EXPECT_TRUE(c::GetData(h, 1, position));
      EXPECT_EQ(position, static_cast<int>(expected.size()) + 1);
      EXPECT_TRUE(c::GetData(h, 2, narrow));
      EXPECT_TRUE(SameText(narrow, expected));
      EXPECT_TRUE(c::GetData(h, 3, wide));
      EXPECT_TRUE(SameText(wide, std::wstring(expected.begin(), expected.end())));
    }
  }
}

// --- NULL and failed reads ---------------------------------------------------------------

// The SQLite driver writes 0 into the buffer of a NULL number; the caller's variable must
// keep its value on every driver.
TEST_P(DataExchangeTest, NullNumbersLeaveTheTargetUntouched) {
  CreateTable("(id INTEGER, i INTEGER, b BIGINT, f " + quirks().floatType +
              ", d DOUBLE PRECISION)");
  auto* h = Connected();
  ASSERT_TRUE(c::ExecuteSQL(h, "INSERT INTO " + Table() + " (id) VALUES (1)"));
  for (const bool prepared : {true, false}) {
    SCOPED_TRACE(prepared ? "prepared SELECT" : "direct SELECT");
    const std::string select = "SELECT i, b, f, d FROM " + Table();
    if (prepared) {
      ASSERT_TRUE(c::Prepare(h, select));
      ASSERT_TRUE(c::Execute(h));
    } else {
      ASSERT_TRUE(c::ExecuteSQL(h, select));
    }
    ASSERT_TRUE(c::Fetch(h));
    int i = Untouched<int>();
    long long b = Untouched<long long>();
    float f = Untouched<float>();
    double d = Untouched<double>();
    EXPECT_TRUE(c::GetData(h, 1, i));
    EXPECT_TRUE(c::GetData(h, 2, b));
    EXPECT_TRUE(c::GetData(h, 3, f));
    EXPECT_TRUE(c::GetData(h, 4, d));
    EXPECT_EQ(i, Untouched<int>());
    EXPECT_EQ(b, Untouched<long long>());
    EXPECT_EQ(f, Untouched<float>());
    EXPECT_EQ(d, Untouched<double>());
  }
}

// Reads the six columns of OneRowOfEachType's SELECT, one per target type, expecting each to
// fail and leave its target as it was.
void ExpectEveryReadFails(c::_Handle* h) {
  int i = Untouched<int>();
  long long b = Untouched<long long>();
  float f = Untouched<float>();
  double d = Untouched<double>();
  std::string s = Untouched<std::string>();
  std::wstring w = Untouched<std::wstring>();
  EXPECT_FALSE(c::GetData(h, 1, i));
  EXPECT_FALSE(c::GetData(h, 2, b));
  EXPECT_FALSE(c::GetData(h, 3, f));
  EXPECT_FALSE(c::GetData(h, 4, d));
  EXPECT_FALSE(c::GetData(h, 5, s));
  EXPECT_FALSE(c::GetData(h, 6, w));
  EXPECT_EQ(i, Untouched<int>());
  EXPECT_EQ(b, Untouched<long long>());
  EXPECT_EQ(f, Untouched<float>());
  EXPECT_EQ(d, Untouched<double>());
  EXPECT_EQ(s, Untouched<std::string>());
  EXPECT_EQ(w, Untouched<std::wstring>());
}

TEST_P(DataExchangeTest, ReadsWithoutCurrentRowFailAndLeaveTheTarget) {
  struct State {
    const char* name;
    std::function<void(c::_Handle*, const std::string& table)> enter;
  };
  const std::vector<State> states = {
      {"no statement yet", [](auto*, const auto&) {}},
      {"prepared, not executed",
       [](auto* h, const auto& table) {
         ASSERT_TRUE(c::Prepare(h, "SELECT i, b, f, d, s, w FROM " + table));
       }},
      {"executed, not fetched",
       [](auto* h, const auto& table) {
         ASSERT_TRUE(c::ExecuteSQL(h, "SELECT i, b, f, d, s, w FROM " + table));
       }},
      {"past the last row",
       [](auto* h, const auto& table) {
         ASSERT_TRUE(c::ExecuteSQL(h, "SELECT i, b, f, d, s, w FROM " + table));
         ASSERT_TRUE(c::Fetch(h));
         ASSERT_FALSE(c::Fetch(h));
       }},
      {"statement without result",
       [](auto* h, const auto& table) {
         ASSERT_TRUE(c::ExecuteSQL(h, "UPDATE " + table + " SET i = 41"));
       }},
      {"disconnected on a row",
       [](auto* h, const auto& table) {
         ASSERT_TRUE(c::ExecuteSQL(h, "SELECT i, b, f, d, s, w FROM " + table));
         ASSERT_TRUE(c::Fetch(h));
         c::Disconnect(h);
       }},
  };
  OneRowOfEachType();
  for (const State& state : states) {
    SCOPED_TRACE(state.name);
    auto* h = Connected();
    state.enter(h, Table());
    ExpectEveryReadFails(h);
  }
  ConnectorPtr never(c::CreateHandle());
  SCOPED_TRACE("never connected");
  ExpectEveryReadFails(never.get());
}

// A column read whole once in a row has nothing more to give: the second read fails and leaves
// the target, except for numbers on drivers that deliver them again.
TEST_P(DataExchangeTest, ColumnReadTwiceInARow) {
  auto* h = OneRowOfEachType();
  ASSERT_TRUE(c::Fetch(h));
  const bool again = quirks().rereadsNumber;

  int i = 0;
  EXPECT_TRUE(c::GetData(h, 1, i));
  EXPECT_EQ(i, 41);
  i = Untouched<int>();
  EXPECT_EQ(c::GetData(h, 1, i), again);
  EXPECT_EQ(i, again ? 41 : Untouched<int>());

  long long b = 0;
  EXPECT_TRUE(c::GetData(h, 2, b));
  EXPECT_EQ(b, 5000000000LL);
  b = Untouched<long long>();
  EXPECT_EQ(c::GetData(h, 2, b), again);
  EXPECT_EQ(b, again ? 5000000000LL : Untouched<long long>());

  float f = 0;
  EXPECT_TRUE(c::GetData(h, 3, f));
  EXPECT_EQ(f, 1.5F);
  f = Untouched<float>();
  EXPECT_EQ(c::GetData(h, 3, f), again);
  EXPECT_EQ(f, again ? 1.5F : Untouched<float>());

  double d = 0;
  EXPECT_TRUE(c::GetData(h, 4, d));
  EXPECT_EQ(d, 0.25);
  d = Untouched<double>();
  EXPECT_EQ(c::GetData(h, 4, d), again);
  EXPECT_EQ(d, again ? 0.25 : Untouched<double>());

  std::string s;
  EXPECT_TRUE(c::GetData(h, 5, s));
  EXPECT_EQ(s, "short");
  s = Untouched<std::string>();
  EXPECT_FALSE(c::GetData(h, 5, s));
  EXPECT_EQ(s, Untouched<std::string>());

  if (quirks().wideText) {
    std::wstring w;
    EXPECT_TRUE(c::GetData(h, 6, w));
    EXPECT_EQ(w, L"wide");
    w = Untouched<std::wstring>();
    EXPECT_FALSE(c::GetData(h, 6, w));
    EXPECT_EQ(w, Untouched<std::wstring>());
  }
}

TEST_P(DataExchangeTest, LongTextReadTwiceInARow) {
  CreateTable("(s " + quirks().textType + ", w " + quirks().textType + ")");
  auto* h = Connected();
  const std::string text(1000, 'q');
  ASSERT_TRUE(c::Prepare(h, "INSERT INTO " + Table() + " (s, w) VALUES (?, ?)"));
  ASSERT_TRUE(c::SetParam(h, 1, text));
  ASSERT_TRUE(c::SetParam(h, 2, text));
  ASSERT_TRUE(c::Execute(h));
  ASSERT_TRUE(c::ExecuteSQL(h, "SELECT s, w FROM " + Table()));
  ASSERT_TRUE(c::Fetch(h));
  std::string s;
  EXPECT_TRUE(c::GetData(h, 1, s));
  EXPECT_TRUE(SameText(s, text));
  s = Untouched<std::string>();
  EXPECT_FALSE(c::GetData(h, 1, s));
  EXPECT_EQ(s, Untouched<std::string>());
  if (quirks().wideText) {
    std::wstring w;
    EXPECT_TRUE(c::GetData(h, 2, w));
    EXPECT_TRUE(SameText(w, std::wstring(text.begin(), text.end())));
    w = Untouched<std::wstring>();
    EXPECT_FALSE(c::GetData(h, 2, w));
    EXPECT_EQ(w, Untouched<std::wstring>());
  }
}

// A column whose last value was long is read first into room for about as much again (an
// eighth more): values around the edges of that room, shorter ones, NULL and empty ones after
// long ones, narrow, wide and binary, arrive whole and each its own, in one result, in the next
// execution of the prepared statement and through a fresh one.
TEST_P(DataExchangeTest, LongValuesArriveWholeWhateverCameBeforeThem) {
  CreateTable("(id INTEGER, s " + quirks().textType + ", w " + quirks().textType + ", b " +
              quirks().binaryType + ")");
  auto* h = Connected();
  // 11250 and 11251 end at the room learned from 10000 (11251 units and the terminator's),
  // 12657 and 12658 at the room learned from 11250.
  const std::vector<std::optional<std::size_t>> lengths = {
      10000, 10000,        11250, 11251, 12657, 12658, 300,   100, std::nullopt,
      5000,  std::nullopt, 0,     255,   256,   5000,  40000, 257};
  struct Row {
    std::string narrow;
    std::wstring wide;
    db::Bytes bytes;
  };
  std::vector<Row> rows;
  ASSERT_TRUE(c::Prepare(h, "INSERT INTO " + Table() + " (id, s, w, b) VALUES (?, ?, ?, ?)"));
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    Row row;
    EXPECT_TRUE(c::SetParam(h, 1, static_cast<int>(i)));
    if (lengths[i]) {
      // Each row differs from the one before at its start, so that a stale piece shows.
      row.narrow = Utf8(MakeText(*lengths[i], false, true));
      row.wide = MakeText(*lengths[i], true, false);
      row.bytes.resize(*lengths[i]);
      for (std::size_t j = 0; j < row.bytes.size(); ++j) {
        row.bytes[j] = static_cast<unsigned char>((j * 7 + i) % 251);
      }
      if (!row.narrow.empty()) {
        row.narrow[0] = static_cast<char>('A' + i);
        row.wide[0] = static_cast<wchar_t>(L'A' + i);
      }
      EXPECT_TRUE(c::SetParam(h, 2, row.narrow));
      EXPECT_TRUE(quirks().wideText ? c::SetParam(h, 3, row.wide) : c::SetParamNull(h, 3));
      EXPECT_TRUE(c::SetParam(h, 4, row.bytes));
    } else {
      EXPECT_TRUE(c::SetParamNull(h, 2));
      EXPECT_TRUE(c::SetParamNull(h, 3));
      EXPECT_TRUE(c::SetParamNull(h, 4));
    }
    ASSERT_TRUE(c::Execute(h)) << "row " << i;
    rows.push_back(row);
  }
  const std::string select = "SELECT s, w, b FROM " + Table() + " ORDER BY id";
  const char* const hows[] = {"prepared", "the prepared statement executed again", "direct"};
  for (int how = 0; how < 3; ++how) {
    SCOPED_TRACE(hows[how]);
    if (how == 2) {
      ASSERT_TRUE(c::ExecuteSQL(h, select));
    } else {
      if (how == 0) {
        ASSERT_TRUE(c::Prepare(h, select));
      }
      ASSERT_TRUE(c::Execute(h));
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
      SCOPED_TRACE("row " + std::to_string(i) + " of " +
                   (lengths[i] ? std::to_string(*lengths[i]) : std::string("NULL")));
      ASSERT_TRUE(c::Fetch(h));
      std::string narrow = "untouched";
      EXPECT_TRUE(c::GetData(h, 1, narrow));
      EXPECT_TRUE(SameText(narrow, rows[i].narrow));
      EXPECT_EQ(c::WasNull(h), !lengths[i]);
      if (quirks().wideText) {
        std::wstring wide = L"untouched";
        EXPECT_TRUE(c::GetData(h, 2, wide));
        EXPECT_TRUE(SameText(wide, rows[i].wide));
      }
      db::Bytes bytes = {'u'};
      EXPECT_TRUE(c::GetData(h, 3, bytes));
      EXPECT_TRUE(bytes == rows[i].bytes) << bytes.size() << " bytes";
      EXPECT_EQ(c::WasNull(h), !lengths[i]);
    }
    EXPECT_FALSE(c::Fetch(h));
  }
}

// psqlODBC's ANSI driver has no wide data: binding and reading wide text fail, and the
// connector goes on working with narrow text.
TEST_P(DataExchangeTest, WideTextFailsCleanlyWithoutDriverSupport) {
  if (quirks().wideText) {
    GTEST_SKIP() << backend().name << " has wide text";
  }
  CreateTable("(id INTEGER, s " + quirks().textType + ")");
  auto* h = Connected();
  ASSERT_TRUE(c::Prepare(h, "INSERT INTO " + Table() + " (id, s) VALUES (?, ?)"));
  ASSERT_TRUE(c::SetParam(h, 1, 1));
  c::SetParam(h, 2, std::wstring(L"wide \U0001F600"));
  EXPECT_FALSE(c::Execute(h));
  ASSERT_TRUE(c::SetParam(h, 2, std::string(300, 'n')));
  EXPECT_TRUE(c::Execute(h));

  ASSERT_TRUE(c::ExecuteSQL(h, "SELECT s, id FROM " + Table()));
  ASSERT_TRUE(c::Fetch(h));
  std::wstring wide = L"untouched";
  EXPECT_FALSE(c::GetData(h, 1, wide));
  EXPECT_EQ(wide, L"untouched");
  int id = 0;
  EXPECT_TRUE(c::GetData(h, 2, id));
  EXPECT_EQ(id, 1);
  EXPECT_FALSE(c::Fetch(h));
}

// --- Parameters without their statement ---------------------------------------------------

TEST_P(DataExchangeTest, SetParamWithoutStatementFails) {
  CreateTable("(v INTEGER)");
  struct State {
    const char* name;
    std::function<void(c::_Handle*)> enter;
  };
  const std::string insert = "INSERT INTO " + Table() + " (v) VALUES (?)";
  const std::vector<State> states = {
      {"connected, nothing prepared", [](auto*) {}},
      {"disconnected after a prepare",
       [&](auto* h) {
         ASSERT_TRUE(c::Prepare(h, insert));
         c::Disconnect(h);
       }},
  };
  for (const State& state : states) {
    SCOPED_TRACE(state.name);
    auto* h = Connected();
    state.enter(h);
    EXPECT_FALSE(c::SetParam(h, 1, 1));
    EXPECT_FALSE(c::SetParam(h, 1, 1LL));
    EXPECT_FALSE(c::SetParam(h, 1, 1.0F));
    EXPECT_FALSE(c::SetParam(h, 1, 1.0));
    EXPECT_FALSE(c::SetParam(h, 1, std::string("1")));
    EXPECT_FALSE(c::SetParam(h, 1, std::wstring(L"1")));
  }
}

// Values belong to the statement they were set for: the next Prepare starts with none bound,
// so executing it without setting them again fails instead of sending stale values.
TEST_P(DataExchangeTest, ParametersDoNotOutliveTheirStatement) {
  CreateTable("(v INTEGER)");
  const std::string insert = "INSERT INTO " + Table() + " (v) VALUES (?)";
  auto* h = Connected();
  EXPECT_FALSE(c::SetParam(h, 1, 5));  // before any statement
  ASSERT_TRUE(c::Prepare(h, insert));
  EXPECT_FALSE(c::Execute(h));

  ASSERT_TRUE(c::Prepare(h, insert));
  ASSERT_TRUE(c::SetParam(h, 1, 6));
  ASSERT_TRUE(c::Prepare(h, insert));
  EXPECT_FALSE(c::Execute(h));

  ASSERT_TRUE(c::ExecuteSQL(h, "SELECT COUNT(*) FROM " + Table()));
  ASSERT_TRUE(c::Fetch(h));
  int count = -1;
  EXPECT_TRUE(c::GetData(h, 1, count));
  EXPECT_EQ(count, 0);
}

VORNA_INSTANTIATE_BACKENDS(DataExchangeTest);

}  // namespace
}  // namespace vorna_test
