// Column reads against the ODBC rules for SQLGetData: NULLs, values longer than the first buffer,
// SQL_NO_TOTAL, reads that fail on the first call or on a continuation, and drivers that cut or
// claim lengths wrongly.
#include <Vorna/Base/Database.h>

#include <unistd.h>

#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "LargestAllocation.h"
#include "PoolSupport.h"
#include "ScriptedDriver.h"
#include "support/Utf8.h"

namespace Vorna::Test {
namespace {

namespace Connector = Base::Database::Connector;

using vorna_test::Utf8;

// A text of `length` bytes whose every position is recognisable.
std::string Pattern(std::size_t length) {
  std::string text;
  for (std::size_t i = 0; i < length; ++i) {
    text += static_cast<char>('!' + i % 90);
  }
  return text;
}

class ColumnTest : public ScriptedDriverTest {
 protected:
  // Connects, executes a query that serves `rows` and fetches the first row.
  void Open(int columns, const std::vector<std::vector<Cell>>& rows) {
    driver_.Result(columns, rows);
    connector_ = MakeConnector();
    ASSERT_TRUE(Connector::Connect(connector_.get(), kScriptedDsn, "", ""));
    ASSERT_TRUE(Connector::ExecuteSQL(connector_.get(), "select"));
    ASSERT_TRUE(Connector::Fetch(connector_.get()));
  }

  ConnectorPtr connector_;
};

TEST_F(ColumnTest, NullLeavesNumbersUntouchedAndEmptiesTexts) {
  Open(6, {{std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}});
  int i = 42;
  long long ll = 43;
  float f = 1.5f;
  double d = 2.5;
  std::string s = "old";
  std::wstring w = L"old";
  EXPECT_TRUE(Connector::GetData(connector_.get(), 1, i));
  EXPECT_TRUE(Connector::GetData(connector_.get(), 2, ll));
  EXPECT_TRUE(Connector::GetData(connector_.get(), 3, f));
  EXPECT_TRUE(Connector::GetData(connector_.get(), 4, d));
  EXPECT_TRUE(Connector::GetData(connector_.get(), 5, s));
  EXPECT_TRUE(Connector::GetData(connector_.get(), 6, w));
  EXPECT_EQ(i, 42);
  EXPECT_EQ(ll, 43);
  EXPECT_EQ(f, 1.5f);
  EXPECT_EQ(d, 2.5);
  EXPECT_EQ(s, "");
  EXPECT_EQ(w, L"");
}

// Texts arrive whole: up to 255 units in the first call into the 256-unit buffer, longer ones
// continued piece by piece, whether the driver reports the remaining length or SQL_NO_TOTAL.
// An embedded NUL ends the text.
TEST_F(ColumnTest, TextsArriveWholeWhateverTheirLength) {
  const std::wstring straddling =  // the first 255-unit piece ends on a high surrogate
      std::wstring(254, L'a') + L"\U0001F600" + std::wstring(300, L'\u00e9');
  struct Case {
    const char* what;
    bool wide;
    std::string sent;  // narrow: bytes; wide: UTF-8
    std::wstring expectedWide;
    std::string expectedNarrow;
    bool noTotal;
  };
  std::vector<Case> cases;
  for (const std::size_t length : {0, 1, 255, 256, 257, 510, 511, 4096, 10000}) {
    const std::string text = Pattern(length);
    cases.push_back({"narrow", false, text, {}, text, false});
    if (length > 255) {
      cases.push_back({"narrow, SQL_NO_TOTAL", false, text, {}, text, true});
    }
  }
  const std::string withNul = Pattern(300) + std::string(1, '\0') + Pattern(300);
  cases.push_back({"narrow with a NUL at 3", false, std::string("abc\0def", 7), {}, "abc", false});
  cases.push_back({"narrow with a NUL at 300", false, withNul, {}, Pattern(300), false});
  const std::string nulInFirstPiece = Pattern(100) + std::string(1, '\0') + Pattern(500);
  cases.push_back(
      {"narrow with a NUL at 100 of 601", false, nulInFirstPiece, {}, Pattern(100), false});
  for (const std::wstring& text :
       {std::wstring(), std::wstring(255, L'\u00e9'), std::wstring(256, L'\u00e9'),
        std::wstring(5000, L'\u4e2d'), straddling}) {
    cases.push_back({"wide", true, Utf8(text), text, {}, false});
    if (text.size() > 255) {
      cases.push_back({"wide, SQL_NO_TOTAL", true, Utf8(text), text, {}, true});
    }
  }
  for (const Case& c : cases) {
    const std::size_t units = c.wide ? c.expectedWide.size() : c.sent.size();
    SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(c.sent.size()) + " bytes sent");
    driver_.Reset();
    Open(1, {{c.sent}});
    if (c.noTotal) {
      driver_.NoTotal(1);
    }
    if (c.wide) {
      std::wstring value = L"old";
      EXPECT_TRUE(Connector::GetData(connector_.get(), 1, value));
      EXPECT_EQ(value, c.expectedWide);
    } else {
      std::string value = "old";
      EXPECT_TRUE(Connector::GetData(connector_.get(), 1, value));
      EXPECT_EQ(value, c.expectedNarrow);
    }
    const auto reads = driver_.Calls("SQLGetData");
    ASSERT_FALSE(reads.empty());
    EXPECT_EQ(reads[0].Int("cType"), c.wide ? SQL_C_WCHAR : SQL_C_CHAR);
    EXPECT_EQ(reads[0].Int("bufferLength"), c.wide ? 512 : 256);
    if (units <= 255) {
      EXPECT_EQ(reads.size(), 1u) << driver_.Dump();
    }
  }
}

// A long value whose length the driver tells is read in one more call, however long: the rest
// is offered whole (and its terminator), so that drivers which work through the whole value at
// every call (SQLite's) do it twice, not once per growing piece.
TEST_F(ColumnTest, ToldLengthsAreReadInOneMoreCall) {
  for (const std::size_t length : {std::size_t{1} << 20, std::size_t{10} << 20}) {
    for (const bool wide : {false, true}) {
      SCOPED_TRACE(std::to_string(length) + (wide ? " units, wide" : " units, narrow"));
      driver_.Reset();
      const std::string text = Pattern(length);
      Open(1, {{text}});
      if (wide) {
        std::wstring value;
        EXPECT_TRUE(Connector::GetData(connector_.get(), 1, value));
        EXPECT_TRUE(value == std::wstring(text.begin(), text.end()));
      } else {
        std::string value;
        EXPECT_TRUE(Connector::GetData(connector_.get(), 1, value));
        EXPECT_TRUE(value == text);
      }
      const auto reads = driver_.Calls("SQLGetData");
      ASSERT_EQ(reads.size(), 2u);
      const long long unit = wide ? 2 : 1;
      EXPECT_EQ(reads[1].Int("bufferLength"), static_cast<long long>(length - 255 + 1) * unit);
    }
  }
}

// A column whose last value was long (more than the first read's 256 units) starts its next
// read with room for that length and an eighth more, so that a run of long values takes one
// call each; a value that does not fit is read on as before, and a short or NULL value sends
// the column back to the 256-unit first read. The length lasts for the statement: the next
// execution of a prepared one keeps it, a new statement starts afresh.
TEST_F(ColumnTest, LongValuesAfterLongOnesTakeOneCall) {
  struct Step {
    std::optional<std::size_t> length;  // units (bytes for binary); nullopt: NULL
    std::size_t firstRoom;              // units the first call offers
    bool fits;                          // one call; else the rest in one more
  };
  // Texts: the room holds one unit fewer than it offers (the terminator). 10000 learns a room
  // of 11251 units, 11250 one of 12657, 12657 one of 14240, 300 one of 338.
  const std::vector<Step> texts = {
      {10000, 256, false},        {10000, 11251, true}, {11250, 11251, true}, {12657, 12657, false},
      {300, 14240, true},         {100, 338, true},     {100, 256, true},     {5000, 256, false},
      {std::nullopt, 5626, true}, {5000, 256, false},   {0, 5626, true},      {257, 256, false},
      {256, 290, true},           {255, 289, true},     {255, 256, true}};
  // Binary values have no terminator: 11251 fills the room learned from 10000 exactly.
  const std::vector<Step> binary = {
      {10000, 256, false}, {11251, 11251, true},       {12659, 12658, false},
      {300, 14242, true},  {256, 338, true},           {256, 256, true},
      {5000, 256, false},  {std::nullopt, 5626, true}, {5000, 256, false}};
  enum class Kind { kNarrow, kWide, kBinary };
  for (const Kind kind : {Kind::kNarrow, Kind::kWide, Kind::kBinary}) {
    for (const bool noTotal : {false, true}) {
      const std::vector<Step>& steps = kind == Kind::kBinary ? binary : texts;
      SCOPED_TRACE(std::string(kind == Kind::kNarrow ? "narrow"
                               : kind == Kind::kWide ? "wide"
                                                     : "binary") +
                   (noTotal ? ", SQL_NO_TOTAL" : ""));
      std::vector<std::vector<Cell>> rows;
      for (std::size_t i = 0; i < steps.size(); ++i) {
        if (steps[i].length) {
          std::string text = Pattern(*steps[i].length);
          if (!text.empty()) {
            text[0] = static_cast<char>('A' + i);  // each row differs from the one before
          }
          rows.push_back({text});
        } else {
          rows.push_back({std::nullopt});
        }
      }
      driver_.Reset();
      Open(1, rows);
      if (noTotal) {
        driver_.NoTotal(1);
      }
      const long long unit = kind == Kind::kWide ? 2 : 1;
      std::size_t callsBefore = 0;
      for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& step = steps[i];
        SCOPED_TRACE("row " + std::to_string(i));
        if (i > 0) {
          ASSERT_TRUE(Connector::Fetch(connector_.get()));
        }
        const std::string expected = rows[i][0] ? *rows[i][0] : std::string();
        if (kind == Kind::kNarrow) {
          std::string value = "old";
          EXPECT_TRUE(Connector::GetData(connector_.get(), 1, value));
          EXPECT_TRUE(value == expected) << value.size() << " units";
        } else if (kind == Kind::kWide) {
          std::wstring value = L"old";
          EXPECT_TRUE(Connector::GetData(connector_.get(), 1, value));
          EXPECT_TRUE(value == std::wstring(expected.begin(), expected.end()))
              << value.size() << " units";
        } else {
          Base::Database::Bytes value = {'o'};
          EXPECT_TRUE(Connector::GetData(connector_.get(), 1, value));
          EXPECT_TRUE(value == Base::Database::Bytes(expected.begin(), expected.end()))
              << value.size() << " bytes";
        }
        const auto reads = driver_.Calls("SQLGetData");
        ASSERT_GT(reads.size(), callsBefore);
        EXPECT_EQ(reads[callsBefore].Int("bufferLength"),
                  static_cast<long long>(step.firstRoom) * unit)
            << driver_.Dump();
        if (step.fits) {
          EXPECT_EQ(reads.size() - callsBefore, 1u);
        } else if (!noTotal) {
          EXPECT_EQ(reads.size() - callsBefore, 2u);
        }
        callsBefore = reads.size();
      }
    }
  }
}

TEST_F(ColumnTest, LearnedLengthsLastAsLongAsTheStatement) {
  const std::string text = Pattern(10000);
  driver_.Result(1, {{text}});
  connector_ = MakeConnector();
  ASSERT_TRUE(Connector::Connect(connector_.get(), kScriptedDsn, "", ""));
  const auto firstRoomOfLastRead = [this, &text] {
    std::string value;
    EXPECT_TRUE(Connector::Fetch(connector_.get()));
    const std::size_t before = driver_.Calls("SQLGetData").size();
    EXPECT_TRUE(Connector::GetData(connector_.get(), 1, value));
    EXPECT_TRUE(value == text);
    return driver_.Calls("SQLGetData")[before].Int("bufferLength");
  };
  ASSERT_TRUE(Connector::Prepare(connector_.get(), "select"));
  ASSERT_TRUE(Connector::Execute(connector_.get()));
  EXPECT_EQ(firstRoomOfLastRead(), 256);
  ASSERT_TRUE(Connector::Execute(connector_.get()));
  EXPECT_EQ(firstRoomOfLastRead(), 11251);
  ASSERT_TRUE(Connector::ExecuteSQL(connector_.get(), "select"));
  EXPECT_EQ(firstRoomOfLastRead(), 256);
  ASSERT_TRUE(Connector::Prepare(connector_.get(), "select"));
  ASSERT_TRUE(Connector::Execute(connector_.get()));
  EXPECT_EQ(firstRoomOfLastRead(), 256);
}

// A long value is handed to the variable by swapping it with a buffer its column keeps: the
// variable's former storage, which the next long value of the column is read into. So the third
// long value in a run read into the same variable allocates nothing (the second makes the other
// buffer), nor does a shorter one; a short value frees the column's buffer, and the run after it
// starts again from the variable's storage, which kept the capacity of a long value.
TEST_F(ColumnTest, RunsOfLongValuesReuseTheTargetsFormerStorage) {
  constexpr std::size_t kLong = 200000;
  struct Step {
    std::size_t length;
    bool allocates;  // an allocation of the value's size or more
  };
  const std::vector<Step> steps = {{kLong, true},
                                   {kLong, true},
                                   {kLong, false},
                                   {kLong, false},
                                   {kLong - 9, false},
                                   {100, false},
                                   {kLong, true},
                                   {kLong, false},
                                   {kLong, false},
                                   // longer than the buffer: read on, then the buffer grows
                                   {kLong + 1000, true},
                                   {kLong + 1000, false}};
  for (const bool binary : {false, true}) {
    SCOPED_TRACE(binary ? "Bytes" : "narrow");
    std::vector<std::vector<Cell>> rows;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      std::string text = Pattern(steps[i].length);
      text[0] = static_cast<char>('A' + i);
      rows.push_back({text});
    }
    driver_.Reset();
    Open(1, rows);
    std::string text;
    Base::Database::Bytes bytes;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      SCOPED_TRACE("row " + std::to_string(i));
      if (i > 0) {
        ASSERT_TRUE(Connector::Fetch(connector_.get()));
      }
      const std::size_t heldBefore = HeldThroughNew();
      std::size_t largest = 0;
      {
        LargestAllocation allocation;
        ASSERT_TRUE(binary ? Connector::GetData(connector_.get(), 1, bytes)
                           : Connector::GetData(connector_.get(), 1, text));
        largest = allocation.Bytes();
      }
      const std::string& expected = *rows[i][0];
      if (binary) {
        EXPECT_TRUE(bytes == Base::Database::Bytes(expected.begin(), expected.end()));
      } else {
        EXPECT_TRUE(text == expected) << text.size() << " units";
      }
      EXPECT_EQ(largest >= kLong - 9, steps[i].allocates) << largest << " bytes";
      if (steps[i].length < 256) {
        // The column's buffer, the former storage of a long value, went with the short value.
        EXPECT_LE(HeldThroughNew() + kLong, heldBefore);
      }
    }
  }
}

// The column's buffer is never anything a caller holds: long values read into two variables in
// turn, and two long columns of one row, keep what each read gave them.
TEST_F(ColumnTest, LongValuesStayTheirTargetsOwn) {
  constexpr std::size_t kRows = 6;
  std::vector<std::vector<Cell>> rows;
  for (std::size_t i = 0; i < kRows; ++i) {
    std::string first = Pattern(150000 + i);
    std::string second = Pattern(120000 - i);
    first[0] = static_cast<char>('A' + i);
    second[0] = static_cast<char>('a' + i);
    rows.push_back({first, second});
  }
  for (const bool binary : {false, true}) {
    SCOPED_TRACE(binary ? "Bytes" : "narrow");
    driver_.Reset();
    Open(2, rows);
    // Column 1 into the variables in turn, column 2 always into the third.
    std::string texts[3];
    Base::Database::Bytes bytes[3];
    std::string expected[3];
    for (std::size_t i = 0; i < kRows; ++i) {
      SCOPED_TRACE("row " + std::to_string(i));
      if (i > 0) {
        ASSERT_TRUE(Connector::Fetch(connector_.get()));
      }
      for (const int column : {1, 2}) {
        const std::size_t target = column == 2 ? 2 : i % 2;
        ASSERT_TRUE(binary ? Connector::GetData(connector_.get(), column, bytes[target])
                           : Connector::GetData(connector_.get(), column, texts[target]));
        expected[target] = *rows[i][column - 1];
      }
      for (std::size_t target = 0; target < 3 && target <= i + 1; ++target) {
        if (binary) {
          EXPECT_TRUE(bytes[target] ==
                      Base::Database::Bytes(expected[target].begin(), expected[target].end()))
              << "variable " << target;
        } else {
          EXPECT_TRUE(texts[target] == expected[target]) << "variable " << target;
        }
      }
    }
  }
}

// A read into the column's buffer that fails, on its one call or on the continuation of a value
// longer than the learned room, leaves the variable as the last read made it.
TEST_F(ColumnTest, FailedReadsIntoTheKeptBufferLeaveTheTargetUnchanged) {
  constexpr std::size_t kLong = 100000;
  struct Case {
    const char* what;
    std::size_t lastLength;  // of the value whose read fails
    int failingCall;         // of that read's calls
  };
  const Case cases[] = {{"the one call", kLong, 1},
                        {"the first call of a longer value", 2 * kLong, 1},
                        {"the continuation of a longer value", 2 * kLong, 2}};
  enum class Kind { kNarrow, kWide, kBinary };
  for (const Case& c : cases) {
    for (const Kind kind : {Kind::kNarrow, Kind::kWide, Kind::kBinary}) {
      SCOPED_TRACE(std::string(c.what) + (kind == Kind::kNarrow ? ", narrow"
                                          : kind == Kind::kWide ? ", wide"
                                                                : ", Bytes"));
      std::vector<std::vector<Cell>> rows;
      for (const std::size_t length : {kLong, kLong, kLong, c.lastLength}) {
        std::string text = Pattern(length);
        text[0] = static_cast<char>('A' + rows.size());
        rows.push_back({text});
      }
      driver_.Reset();
      Open(1, rows);
      std::string text;
      std::wstring wide;
      Base::Database::Bytes bytes;
      const auto read = [&] {
        switch (kind) {
          case Kind::kNarrow:
            return Connector::GetData(connector_.get(), 1, text);
          case Kind::kWide:
            return Connector::GetData(connector_.get(), 1, wide);
          case Kind::kBinary:
            break;
        }
        return Connector::GetData(connector_.get(), 1, bytes);
      };
      for (std::size_t i = 0; i + 1 < rows.size(); ++i) {
        if (i > 0) {
          ASSERT_TRUE(Connector::Fetch(connector_.get()));
        }
        ASSERT_TRUE(read());
      }
      ASSERT_TRUE(Connector::Fetch(connector_.get()));
      driver_.Fail("SQLGetData",
                   static_cast<int>(driver_.Calls("SQLGetData").size()) + c.failingCall);
      EXPECT_FALSE(read()) << driver_.Dump();
      const std::string& last = *rows[2][0];
      switch (kind) {
        case Kind::kNarrow:
          EXPECT_TRUE(text == last) << text.size() << " units";
          break;
        case Kind::kWide:
          EXPECT_TRUE(wide == std::wstring(last.begin(), last.end())) << wide.size() << " units";
          break;
        case Kind::kBinary:
          EXPECT_TRUE(bytes == Base::Database::Bytes(last.begin(), last.end()))
              << bytes.size() << " bytes";
          break;
      }
    }
  }
}

// A driver that tells a narrow text's whole length past a NUL it holds (MariaDB's, and any
// driver the library does not know) has the text cut at the NUL on every path of a long value:
// the first read, a learned room of the library's own, and the column's kept buffer.
TEST_F(ColumnTest, NulInsideAToldLengthEndsALongTextOnEveryPath) {
  const std::string head = Pattern(40000);
  const std::string withNul = head + std::string(1, '\0') + Pattern(9999);
  for (const char* driverName : {"", "libmaodbc.so"}) {
    SCOPED_TRACE(*driverName != '\0' ? driverName : "an unknown driver");
    driver_.Reset();
    if (*driverName != '\0') {
      driver_.DriverName(driverName);
    }
    const std::vector<std::vector<Cell>> rows(4, std::vector<Cell>{withNul});
    Open(1, rows);
    std::string value;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      SCOPED_TRACE("row " + std::to_string(i));
      if (i > 0) {
        ASSERT_TRUE(Connector::Fetch(connector_.get()));
      }
      ASSERT_TRUE(Connector::GetData(connector_.get(), 1, value));
      EXPECT_TRUE(value == head) << value.size() << " units";
    }
  }
}

// A connector that comes back to its pool keeps no buffer of a long value: an idle connector
// holds no value's memory.
TEST_F(ColumnTest, AConnectorBackInItsPoolKeepsNoValueBuffer) {
  constexpr std::size_t kLong = 300000;
  std::vector<std::vector<Cell>> rows(3, std::vector<Cell>{Pattern(kLong)});
  driver_.Result(1, rows);
  PoolPtr pool = MakePool(1, 1);
  Connector::_Handle* lent = Base::Database::ConnectorPool::Get(pool.get());
  ASSERT_NE(lent, nullptr);
  ASSERT_TRUE(Connector::ExecuteSQL(lent, "select"));
  std::string value;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ASSERT_TRUE(Connector::Fetch(lent));
    ASSERT_TRUE(Connector::GetData(lent, 1, value));
  }
  const std::size_t held = HeldThroughNew();
  Base::Database::ConnectorPool::PutBack(pool.get(), lent);
  EXPECT_LE(HeldThroughNew() + kLong, held);
  EXPECT_TRUE(value == *rows[0][0]);
}

// The memory the process holds, in bytes (what it touched, not what it reserved).
std::size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  std::size_t resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// A length the driver claims sizes the room offered up to 64 MiB; beyond, the room grows with
// what arrives. The room is not filled before the driver writes, so a claim that is never
// delivered costs no memory either.
constexpr std::size_t kTrustedBytes = std::size_t{64} << 20;
constexpr std::size_t kUntouchedBound = std::size_t{8} << 20;

// A driver that refuses the first buffer but reports the length is read in pieces like a long
// value: the length, in bytes like every indicator, sizes the next buffer up to 64 MiB, and
// the value arrives whole. A length far beyond what the driver holds (up to the largest an
// indicator can carry) neither throws nor allocates for the claim.
TEST_F(ColumnTest, FirstCallFailingWithALengthReadsTheValueWhole) {
  struct Case {
    bool wide;
    SQLLEN reported;      // bytes
    SQLLEN secondBuffer;  // what the second call offers, in bytes; 0: at most 64 MiB
  };
  const Case cases[] = {
      {false, 300, 301},
      {false, 500, 501},  // more than the value: still read whole
      {true, 600, SQLLEN{2} * (300 + 1)},
      {false, SQLLEN{1} << 40, 0},
      {false, INT64_MAX, 0},
      {true, SQLLEN{1} << 62, 0},
      {true, INT64_MAX, 0},
  };
  const std::string narrow = Pattern(300);
  const std::wstring wide(300, L'\u00e9');
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.wide ? "wide" : "narrow") + ", reported " +
                 std::to_string(c.reported));
    driver_.Reset();
    Open(1, {{c.wide ? Utf8(wide) : narrow}});
    driver_.FailGetDataWithLength(1, c.reported);
    const std::size_t residentBefore = ResidentBytes();
    LargestAllocation allocation;
    if (c.wide) {
      std::wstring value;
      EXPECT_TRUE(Connector::GetData(connector_.get(), 1, value));
      EXPECT_EQ(value, wide);
    } else {
      std::string value;
      EXPECT_TRUE(Connector::GetData(connector_.get(), 1, value));
      EXPECT_EQ(value, narrow);
    }
    EXPECT_LE(allocation.Bytes(), kTrustedBytes + 4096);
    EXPECT_LE(ResidentBytes(), residentBefore + kUntouchedBound);
    const auto reads = driver_.Calls("SQLGetData");
    ASSERT_EQ(reads.size(), 2u) << driver_.Dump();
    if (c.secondBuffer != 0) {
      EXPECT_EQ(reads[1].Int("bufferLength"), c.secondBuffer);
    } else {
      EXPECT_LE(reads[1].Int("bufferLength"), static_cast<long long>(kTrustedBytes + 2));
    }
  }
}

// A driver that claims a far longer value than it holds (here 2^50 bytes after the first
// piece of a 300-byte value) must not make the read allocate or touch memory for the claim, and
// the value comes whole.
TEST_F(ColumnTest, ClaimedLengthAloneNeverSizesTheBuffer) {
  constexpr SQLLEN kClaimed = SQLLEN{1} << 50;
  const std::string narrow = Pattern(300);
  const std::wstring wide(300, L'\u00e9');
  for (const bool isWide : {false, true}) {
    SCOPED_TRACE(isWide ? "wide" : "narrow");
    driver_.Reset();
    Open(1, {{isWide ? Utf8(wide) : narrow}});
    driver_.ClaimGetDataLength(1, kClaimed);
    const std::size_t residentBefore = ResidentBytes();
    LargestAllocation allocation;
    if (isWide) {
      std::wstring value;
      EXPECT_TRUE(Connector::GetData(connector_.get(), 1, value)) << driver_.Dump();
      EXPECT_EQ(value, wide);
    } else {
      std::string value;
      EXPECT_TRUE(Connector::GetData(connector_.get(), 1, value)) << driver_.Dump();
      EXPECT_EQ(value, narrow);
    }
    EXPECT_LE(allocation.Bytes(), kTrustedBytes + 4096);
    EXPECT_LE(ResidentBytes(), residentBefore + kUntouchedBound);
    const auto reads = driver_.Calls("SQLGetData");
    ASSERT_GE(reads.size(), 2u) << driver_.Dump();
    EXPECT_LE(reads[1].Int("bufferLength"), SQLLEN{1} << 28) << driver_.Dump();
  }
}

// The peak of the memory the process held (VmHWM), in bytes, 0 where the kernel does not tell;
// ResetPeakResident starts it again from what the process holds now.
void ResetPeakResident() { std::ofstream("/proc/self/clear_refs") << "5"; }
std::size_t PeakResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) {
      return std::stoul(line.substr(6)) * 1024;
    }
  }
  return 0;
}

// The room learned from a long value is only offered: a short value read into it after a
// 10 MiB one touches no more memory than it needs, and none of the room stays once it is read.
TEST_F(ColumnTest, ShortValueAfterALongOneTouchesNoRoom) {
  const std::string text = Pattern(std::size_t{10} << 20);
  Open(1, {{text}, {Pattern(100)}});
  std::string value;
  ASSERT_TRUE(Connector::GetData(connector_.get(), 1, value));
  ASSERT_TRUE(value == text);
  ASSERT_TRUE(Connector::Fetch(connector_.get()));
  ResetPeakResident();
  const std::size_t residentBefore = ResidentBytes();
  ASSERT_LE(PeakResidentBytes(), residentBefore + kUntouchedBound) << "VmHWM was not reset";
  const std::size_t heldBefore = HeldThroughNew();
  {
    LargestAllocation allocation;
    ASSERT_TRUE(Connector::GetData(connector_.get(), 1, value));
    EXPECT_EQ(value, Pattern(100));
    EXPECT_GE(allocation.Bytes(), text.size());  // the room was offered
  }
  EXPECT_LE(PeakResidentBytes(), residentBefore + kUntouchedBound);
  EXPECT_LE(HeldThroughNew(), heldBefore + 4096);  // and went with the read (the log grows)
  EXPECT_EQ(driver_.Calls("SQLGetData").back().Int("bufferLength"),
            static_cast<long long>(text.size() + text.size() / 8 + 1));
}

// Drivers cut long values differently. A piece that ends short of the buffer (so as not to
// split a character) is taken up to its terminator and the value still arrives whole; a driver
// that keeps answering 01004 without delivering, or never ends the value, makes the read fail
// after a bounded number of calls instead of growing the text until memory runs out.
TEST_F(ColumnTest, PiecesAreTakenAsDeliveredAndEndlessValuesFail) {
  struct Case {
    const char* what;
    int mode;
    bool noTotal;
    std::size_t length;
    bool read;
  };
  const Case cases[] = {
      {"short pieces", VTD_PIECES_SHORT, false, 300, true},
      {"short pieces", VTD_PIECES_SHORT, false, 5000, true},
      {"short pieces, SQL_NO_TOTAL", VTD_PIECES_SHORT, true, 10000, true},
      {"empty pieces", VTD_PIECES_EMPTY, false, 1000, false},
      {"empty pieces, SQL_NO_TOTAL", VTD_PIECES_EMPTY, true, 1000, false},
      {"endless value", VTD_PIECES_ENDLESS, false, 300, false},
      {"endless value", VTD_PIECES_ENDLESS, false, 5000, false},
  };
  for (const Case& c : cases) {
    for (const bool wide : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(c.length) +
                   (wide ? " units, wide" : " units, narrow"));
      driver_.Reset();
      const std::string text = Pattern(c.length);
      Open(1, {{text}});
      driver_.Pieces(1, c.mode);
      if (c.noTotal) {
        driver_.NoTotal(1);
      }
      if (wide) {
        std::wstring value = L"keep";
        EXPECT_EQ(Connector::GetData(connector_.get(), 1, value), c.read) << driver_.Dump();
        EXPECT_EQ(value, c.read ? std::wstring(text.begin(), text.end()) : L"keep");
      } else {
        std::string value = "keep";
        EXPECT_EQ(Connector::GetData(connector_.get(), 1, value), c.read) << driver_.Dump();
        EXPECT_EQ(value, c.read ? text : "keep");
      }
      EXPECT_LE(driver_.Calls("SQLGetData").size(), 20u);
    }
  }
}

// A read that fails returns false and leaves the target as it was, also when part of a long
// value had already arrived.
TEST_F(ColumnTest, FailedReadsLeaveTheTargetUnchanged) {
  struct Case {
    const char* what;
    std::size_t length;
    std::function<void(const ScriptedDriver&)> script;
    int readsBefore;  // successful reads of the column before the one that must fail
  };
  const Case cases[] = {
      {"first call fails without a length", 10,
       [](const ScriptedDriver& d) { d.Fail("SQLGetData", 1); }, 0},
      {"continuation fails", 1000, [](const ScriptedDriver& d) { d.Fail("SQLGetData", 2); }, 0},
      {"continuation after SQL_NO_TOTAL fails", 1000,
       [](const ScriptedDriver& d) {
         d.NoTotal(1);
         d.Fail("SQLGetData", 2);
       },
       0},
      {"column already read whole (SQL_NO_DATA)", 10, [](const ScriptedDriver&) {}, 1},
      {"first call fails with a length, and so does the next", 300,
       [](const ScriptedDriver& d) {
         d.FailGetDataWithLength(1, 300);
         d.Fail("SQLGetData", 2);
       },
       0},
  };
  for (const Case& c : cases) {
    for (const bool wide : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (wide ? ", wide" : ", narrow"));
      driver_.Reset();
      Open(1, {{Pattern(c.length)}});
      c.script(driver_);
      for (int i = 0; i < c.readsBefore; ++i) {
        std::string scratch;
        ASSERT_TRUE(Connector::GetData(connector_.get(), 1, scratch));
      }
      if (wide) {
        std::wstring value = L"keep";
        EXPECT_FALSE(Connector::GetData(connector_.get(), 1, value)) << driver_.Dump();
        EXPECT_EQ(value, L"keep");
      } else {
        std::string value = "keep";
        EXPECT_FALSE(Connector::GetData(connector_.get(), 1, value)) << driver_.Dump();
        EXPECT_EQ(value, "keep");
      }
    }
  }
}

// A column number outside the result is refused before it reaches the driver (some drivers crash
// on it); when the driver cannot count its columns, every number is passed on. A refusal of the
// library's own records no diagnostic; one of the driver (manager) does.
TEST_F(ColumnTest, NumbersOutsideTheResultNeverReachTheDriver) {
  struct Case {
    int number = 0;
    bool countKnown = false;
    std::optional<long long> driverColumn;  // nullopt: no SQLGetData reaches the driver
    bool read = false;
  };
  const Case cases[] = {
      {2, true, 2, true},
      {65538, true, 2, true},
      {0, true, std::nullopt, false},
      {-1, true, std::nullopt, false},
      {3, true, std::nullopt, false},
      {65535, true, std::nullopt, false},
      {65536, true, std::nullopt, false},
      {3, false, 3, false},  // the driver refuses it (07009)
      {65535, false, 65535, false},
      {0, false, std::nullopt, false},  // passed on; the driver manager refuses it (07009)
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("column " + std::to_string(c.number) +
                 (c.countKnown ? "" : ", SQLNumResultCols fails"));
    driver_.Reset();
    if (!c.countKnown) {
      driver_.Fail("SQLNumResultCols", 0);
    }
    Open(2, {{"1", "2"}});
    int value = -5;
    EXPECT_EQ(Connector::GetData(connector_.get(), c.number, value), c.read);
    EXPECT_EQ(value, c.read ? 2 : -5);
    std::string state;
    int native = 0;
    std::string message;
    EXPECT_EQ(Connector::GetDiagnostic(connector_.get(), state, native, message),
              !c.read && !c.countKnown)
        << state;
    const auto reads = driver_.Calls("SQLGetData");
    if (c.driverColumn) {
      ASSERT_EQ(reads.size(), 1u) << driver_.Dump();
      EXPECT_EQ(reads[0].Int("column"), *c.driverColumn);
    } else {
      EXPECT_TRUE(reads.empty()) << driver_.Dump();
    }
  }
}

// A prepared statement keeps its shape, so its column count is asked once, after it first ran,
// and not at every execution; a new statement, of a different shape, is judged by its own count.
TEST_F(ColumnTest, ColumnCountIsAskedOncePerStatement) {
  driver_.Result(1, {{"1"}});
  ConnectorPtr connector = MakeConnector();
  ASSERT_TRUE(Connector::Connect(connector.get(), kScriptedDsn, "", ""));
  ASSERT_TRUE(Connector::Prepare(connector.get(), "select"));
  int value = 0;
  for (int execution = 1; execution <= 3; ++execution) {
    SCOPED_TRACE("execution " + std::to_string(execution));
    ASSERT_TRUE(Connector::Execute(connector.get()));
    ASSERT_TRUE(Connector::Fetch(connector.get()));
    EXPECT_TRUE(Connector::GetData(connector.get(), 1, value));
    EXPECT_FALSE(Connector::GetData(connector.get(), 2, value));
  }
  EXPECT_EQ(driver_.Calls("SQLNumResultCols").size(), 1u) << driver_.Dump();

  driver_.Result(2, {{"1", "2"}});
  ASSERT_TRUE(Connector::Prepare(connector.get(), "select"));
  ASSERT_TRUE(Connector::Execute(connector.get()));
  ASSERT_TRUE(Connector::Fetch(connector.get()));
  EXPECT_TRUE(Connector::GetData(connector.get(), 2, value));
  EXPECT_EQ(value, 2);
}

}  // namespace
}  // namespace Vorna::Test
