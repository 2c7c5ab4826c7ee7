// kFetchRows: the same results read a row at a time and in blocks of 64 give the same answer
// for every read (value, NULL, failure and its SQLSTATE) on every driver; reads that rows in a
// block cannot answer as the driver would are refused, never answered otherwise.
#include <cfloat>
#include <climits>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "support/Backend.h"

namespace vorna_test {
namespace {

namespace c = db::Connector;

enum class As : unsigned char {
  kInt,
  kBig,
  kFloat,
  kDouble,
  kText,
  kWide,
  kDate,
  kTime,
  kTimestamp,
  kDecimal,
  kBytes,
  kBool
};

// One read of a column as one of the six types.
struct Read {
  int column;
  As as;
};

template <typename T>
std::string Bits(const T& value) {
  unsigned char bytes[sizeof value];
  std::memcpy(bytes, &value, sizeof value);
  std::string out;
  for (const unsigned char byte : bytes) {
    out += "0123456789abcdef"[byte >> 4];
    out += "0123456789abcdef"[byte & 15];
  }
  return out;
}

std::string Hex(const std::wstring& text) {
  std::string out;
  for (const wchar_t point : text) {
    out += Bits(static_cast<std::uint32_t>(point)) + ".";
  }
  return out;
}

// What one read answered: its result, the value (exact bits; a target that starts at a marker
// shows whether a NULL left it alone), WasNull, and the failure's SQLSTATE.
std::string Answer(c::_Handle* h, const Read& read) {
  std::string value;
  bool ok = false;
  switch (read.as) {
    case As::kInt: {
      int v = Untouched<int>();
      ok = c::GetData(h, read.column, v);
      value = std::to_string(v);
      break;
    }
    case As::kBig: {
      long long v = Untouched<long long>();
      ok = c::GetData(h, read.column, v);
      value = std::to_string(v);
      break;
    }
    case As::kFloat: {
      float v = Untouched<float>();
      ok = c::GetData(h, read.column, v);
      value = Bits(v);
      break;
    }
    case As::kDouble: {
      double v = Untouched<double>();
      ok = c::GetData(h, read.column, v);
      value = Bits(v);
      break;
    }
    case As::kText: {
      std::string v = Untouched<std::string>();
      ok = c::GetData(h, read.column, v);
      value = "'" + v + "'";
      break;
    }
    case As::kWide: {
      std::wstring v = Untouched<std::wstring>();
      ok = c::GetData(h, read.column, v);
      value = Hex(v);
      break;
    }
    case As::kDate: {
      db::Date v{7, 7, 7};
      ok = c::GetData(h, read.column, v);
      value = std::to_string(v.year) + "-" + std::to_string(v.month) + "-" + std::to_string(v.day);
      break;
    }
    case As::kTime: {
      db::Time v{7, 7, 7, 7};
      ok = c::GetData(h, read.column, v);
      for (const int field : {v.hour, v.minute, v.second, v.nanosecond}) {
        value += std::to_string(field) + ".";
      }
      break;
    }
    case As::kTimestamp: {
      db::Timestamp v{7, 7, 7, 7, 7, 7, 7};
      ok = c::GetData(h, read.column, v);
      for (const int field : {v.year, v.month, v.day, v.hour, v.minute, v.second, v.nanosecond}) {
        value += std::to_string(field) + ".";
      }
      break;
    }
    case As::kDecimal: {
      db::Decimal v{"untouched"};
      ok = c::GetData(h, read.column, v);
      value = v.text;
      break;
    }
    case As::kBytes: {
      db::Bytes v = {7};
      ok = c::GetData(h, read.column, v);
      value = Bits(v.size()) + std::string(v.begin(), v.end());
      break;
    }
    case As::kBool: {
      bool v = true;
      ok = c::GetData(h, read.column, v);
      value = v ? "true" : "false";
      break;
    }
  }
  std::string answer = ok ? "ok " + value + (c::WasNull(h) ? " null" : "") : "failed " + value;
  std::string state;
  int native = 0;
  std::string message;
  if (!ok && c::GetDiagnostic(h, state, native, message)) {
    answer += " " + state;
  }
  return answer;
}

// Every answer of a walk through the result of `sql`: each row's reads, then how the rows ended.
std::vector<std::string> Walk(c::_Handle* h, const std::string& sql,
                              const std::vector<std::vector<Read>>& rowReads) {
  std::vector<std::string> answers;
  if (!c::ExecuteSQL(h, sql)) {
    ADD_FAILURE() << sql;
    return answers;
  }
  for (std::size_t row = 0; c::Fetch(h); ++row) {
    for (const Read& read : rowReads[row % rowReads.size()]) {
      answers.push_back("row " + std::to_string(row + 1) + " column " +
                        std::to_string(read.column) + ": " + Answer(h, read));
    }
  }
  std::string state;
  int native = 0;
  std::string message;
  answers.push_back(c::GetDiagnostic(h, state, native, message) ? "ended with " + state : "ended");
  return answers;
}

// `times` copies of `unit`.
std::string Utf8Repeat(const std::string& unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) {
    out += unit;
  }
  return out;
}

// The first rows of a result are read one at a time; blocks begin after them.
constexpr int kRowsReadAlone = 16;
constexpr int kRows = 150;  // 16 rows alone, two whole blocks of 64 and a last one of 6

// Fetches the rows after the first that are read one at a time, reading nothing, so that the
// next Fetch is the first in a block (when the result goes in blocks).
void SkipRowsReadAlone(c::_Handle* h) {
  for (int row = 2; row <= kRowsReadAlone; ++row) {
    ASSERT_TRUE(c::Fetch(h)) << row;
  }
}

class FetchRowsTest : public BackendTest {
 protected:
  // id, int, bigint, float, double, two texts of at most 40 characters, a text column of any
  // length, and a text holding numbers and words: boundary values, NULLs and empty texts spread
  // over the blocks.
  std::string Fill() {
    CreateTable("(id INTEGER, i INTEGER, b BIGINT, f " + quirks().floatType +
                ", d DOUBLE PRECISION, t VARCHAR(40), w VARCHAR(40), l " + quirks().textType +
                ", n VARCHAR(20))");
    std::string table = Table();
    auto* h = Connected();
    EXPECT_TRUE(c::Prepare(h, "INSERT INTO " + table + " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)"));
    const int ints[] = {0, INT_MAX, INT_MIN, -1, 7};
    const long long bigs[] = {0, LLONG_MAX, LLONG_MIN, 5000000000LL, -3000000000LL};
    const float floats[] = {0.0F, FLT_MAX, -FLT_MIN, 1.5F, -0.1F};
    const double doubles[] = {0.0, 1e300, -DBL_MIN, 0.1, -2.5e-300};
    const char* numbers[] = {"12", "x", "-2147483649", "3000000000", " 42 ", "", "1e3"};
    for (int id = 1; id <= kRows; ++id) {
      EXPECT_TRUE(c::SetParam(h, 1, id));
      const bool null = id % 17 == 5;
      auto set = [&](int number, const auto& value) {
        EXPECT_TRUE(null ? c::SetParamNull(h, number) : c::SetParam(h, number, value));
      };
      set(2, ints[id % 5]);
      set(3, bigs[id % 5]);
      set(4, floats[id % 5]);
      set(5, doubles[id % 5]);
      const std::string text =
          id % 9 == 0 ? "" : std::string(static_cast<std::size_t>(id % 41), char('a' + id % 26));
      set(6, text);
      // Wide texts up to the declared 40 characters, some outside the BMP.
      std::wstring wide;
      for (int k = 0; k < id % 41; ++k) {
        wide.push_back(k % 7 == 3 ? wchar_t(0x1F600) : k % 5 == 1 ? wchar_t(0x4E2D) : L'q');
      }
      if (quirks().wideText) {
        set(7, wide);
      } else {
        set(7, text);
      }
      set(8, std::string(static_cast<std::size_t>(id * 3), 'L'));
      set(9, std::string(numbers[id % 7]));
      EXPECT_TRUE(c::Execute(h));
    }
    return table;
  }

  // The answers of `sql` read with kFetchRows 1 and 64 are the same, read by read.
  void ExpectSameAnswers(const std::string& sql, const std::vector<std::vector<Read>>& rowReads,
                         std::size_t expectedAnswers, long long streamResults = 0) {
    SCOPED_TRACE(sql);
    auto* one =
        Connected({{db::Option::kFetchRows, 1}, {db::Option::kStreamResults, streamResults}});
    auto* block =
        Connected({{db::Option::kFetchRows, 64}, {db::Option::kStreamResults, streamResults}});
    const std::vector<std::string> byRow = Walk(one, sql, rowReads);
    const std::vector<std::string> byBlock = Walk(block, sql, rowReads);
    if (streamResults != 0) {
      // psqlODBC's cursor holds its transaction, and the table with it, until it is closed.
      for (auto* h : {one, block}) {
        EXPECT_TRUE(c::ExecuteSQL(h, "SELECT 1"));
      }
    }
    if (byBlock.size() != byRow.size()) {
      ADD_FAILURE() << "block ended: " << byBlock.back();
    }
    ASSERT_EQ(byRow.size(), expectedAnswers);
    ASSERT_EQ(byBlock.size(), byRow.size());
    for (std::size_t i = 0; i < byRow.size(); ++i) {
      ASSERT_EQ(byBlock[i], byRow[i]) << "answer " << i;
    }
  }

  // id and a column of each of the newer types, with NULLs among them.
  std::string FillNewTypes() {
    CreateTable("(id INTEGER, d DATE, s " + quirks().timestampType + ", m " + quirks().decimalType +
                    ", y " + quirks().binaryType + ", o " + quirks().boolType + ")",
                "new");
    std::string table = Table("new");
    auto* h = Connected();
    EXPECT_TRUE(c::Prepare(h, "INSERT INTO " + table + " VALUES (?, ?, ?, ?, ?, ?)"));
    for (int id = 1; id <= kRows; ++id) {
      EXPECT_TRUE(c::SetParam(h, 1, id));
      const bool null = id % 13 == 4;
      auto set = [&](int number, const auto& value) {
        EXPECT_TRUE(null ? c::SetParamNull(h, number) : c::SetParam(h, number, value));
      };
      set(2, db::Date{1900 + id, 1 + id % 12, 1 + id % 28});
      set(3, db::Timestamp{2000 + id % 30, 2, 28, id % 24, id % 60, 59, 0});
      set(4, db::Decimal{(id % 2 != 0 ? "-" : "") + std::to_string(id) + ".25"});
      set(5, db::Bytes(static_cast<std::size_t>(id % 5), static_cast<unsigned char>(id)));
      EXPECT_TRUE(null ? c::SetParamNull(h, 6) : c::SetParamBool(h, 6, id % 3 == 0));
      EXPECT_TRUE(c::Execute(h));
    }
    return table;
  }

  // Whether the result of `sql`, its first row read as `first`, arrives in blocks: then a read
  // of the first column as a double in the first row of a block is refused.
  bool ArrivesInBlocks(const std::string& sql, const std::vector<Read>& first,
                       long long streamResults) {
    auto* h =
        Connected({{db::Option::kFetchRows, 64}, {db::Option::kStreamResults, streamResults}});
    EXPECT_TRUE(c::ExecuteSQL(h, sql));
    EXPECT_TRUE(c::Fetch(h));
    for (const Read& read : first) {
      Answer(h, read);
    }
    SkipRowsReadAlone(h);
    EXPECT_TRUE(c::Fetch(h));
    const bool refused = Answer(h, {1, As::kDouble}).find("HY000") != std::string::npos;
    EXPECT_TRUE(c::ExecuteSQL(h, "SELECT 1"));  // closes a streamed cursor
    return refused;
  }

  As WideOrNarrow() const { return quirks().wideText ? As::kWide : As::kText; }
};

TEST_P(FetchRowsTest, BlocksAnswerEveryReadAsRowsDo) {
  const std::string table = Fill();
  const std::string all = "SELECT id, i, b, f, d, t, w, l, n FROM " + table + " ORDER BY id";
  const std::string numbers = "SELECT id, i, b, f, d FROM " + table + " ORDER BY id";
  const std::string texts = "SELECT t, w FROM " + table + " ORDER BY id";
  const std::vector<Read> eachAsItsType = {
      {1, As::kInt}, {2, As::kInt}, {3, As::kBig}, {4, As::kFloat}, {5, As::kDouble}};
  struct Case {
    const char* name;
    std::string sql;
    std::vector<std::vector<Read>> rowReads;
    std::size_t answers;
  };
  const Case cases[] = {
      {"numbers as their types", numbers, {eachAsItsType}, kRows * 5 + 1},
      // Out-of-range and cross-type conversions, as the driver makes them.
      {"numbers as other types",
       numbers,
       {{{1, As::kDouble}, {2, As::kBig}, {3, As::kInt}, {4, As::kDouble}, {5, As::kFloat}}},
       kRows * 5 + 1},
      {"texts", texts, {{{1, As::kText}, {2, WideOrNarrow()}}}, kRows * 2 + 1},
      // Words among numbers, read as numbers: each driver's own conversion in the middle of a
      // block.
      {"texts as numbers",
       "SELECT n, n, n, n FROM " + table + " ORDER BY id",
       {{{1, As::kInt}, {2, As::kBig}, {3, As::kFloat}, {4, As::kDouble}}},
       kRows * 4 + 1},
      // 1e300 and -2.5e-300 in every fifth row, out of range of both integers.
      {"doubles as integers",
       "SELECT id, d, d FROM " + table + " ORDER BY id",
       {{{1, As::kInt}, {2, As::kInt}, {3, As::kBig}}},
       kRows * 3 + 1},
      // Words and numbers converted by the library in the middle of a block, refusals included.
      {"texts as the types read through their text",
       "SELECT n, n, n, n, n FROM " + table + " ORDER BY id",
       {{{1, As::kDate}, {2, As::kTime}, {3, As::kTimestamp}, {4, As::kDecimal}, {5, As::kBool}}},
       kRows * 5 + 1},
      {"numbers as decimals and booleans",
       "SELECT i, b, d, i FROM " + table + " ORDER BY id",
       {{{1, As::kDecimal}, {2, As::kDecimal}, {3, As::kDecimal}, {4, As::kBool}}},
       kRows * 4 + 1},
      {"numbers as texts",
       numbers,
       {{{1, As::kText}, {2, As::kText}, {3, As::kText}, {4, As::kText}, {5, As::kText}}},
       kRows * 5 + 1},
      {"every column, a long text among them",
       all,
       {{{1, As::kInt},
         {2, As::kInt},
         {3, As::kBig},
         {4, As::kFloat},
         {5, As::kDouble},
         {6, As::kText},
         {7, WideOrNarrow()},
         {8, As::kText},
         {9, As::kText}}},
       kRows * 9 + 1},
      // Numbers read twice in their row: some drivers give them again, the others nothing.
      {"columns read again in later rows",
       numbers,
       {eachAsItsType,
        {{1, As::kInt},
         {1, As::kInt},
         {2, As::kInt},
         {3, As::kBig},
         {4, As::kFloat},
         {5, As::kDouble},
         {5, As::kDouble}}},
       kRows / 2 * 5 + kRows / 2 * 7 + 1},
      {"texts read again in later rows",
       texts,
       {{{1, As::kText}, {2, WideOrNarrow()}},
        {{1, As::kText}, {1, As::kText}, {2, WideOrNarrow()}, {2, WideOrNarrow()}}},
       kRows / 2 * 2 + kRows / 2 * 4 + 1},
      // A column left unread in later rows.
      {"columns skipped in later rows",
       numbers,
       {eachAsItsType, {{2, As::kInt}, {5, As::kDouble}}},
       kRows / 2 * 5 + kRows / 2 * 2 + 1},
      {"one row", numbers + " LIMIT 1", {eachAsItsType}, 5 + 1},
      {"a block filled exactly",
       "SELECT id, i FROM " + table + " WHERE id <= 128 ORDER BY id",
       {{{1, As::kInt}, {2, As::kInt}}},
       128 * 2 + 1},
      {"no rows", "SELECT id, i FROM " + table + " WHERE id < 0", {{{1, As::kInt}}}, 1},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.name);
    ExpectSameAnswers(one.sql, one.rowReads, one.answers);
  }
}

// Texts longer than a block's buffer holds (SQLite stores any length in a VARCHAR(40),
// psqlODBC declares an unsized VARCHAR as 255 characters) are read whole by the driver's
// recovery, wherever they fall in a block, and the cells after them stay in place. The buffer
// holds 4 bytes per declared character and a terminator narrow, 2 units and one wide: the
// lengths at and one past it are the edges.
TEST_P(FetchRowsTest, TextsLongerThanTheirBufferReadWhole) {
  if (backend().name == "maria") {
    GTEST_SKIP() << "MariaDB holds texts to their declared length (BlocksAnswerEveryReadAsRowsDo)";
  }
  const bool sqlite = backend().name == "sqlite";
  const std::size_t declared = sqlite ? 40 : 255;
  CreateTable(std::string("(id INTEGER, t ") + (sqlite ? "VARCHAR(40)" : "VARCHAR") +
              ", n INTEGER)");
  const std::string table = Table();
  const std::size_t narrowRoom = declared * 4;  // characters that fit beside the terminator
  const std::size_t wideRoom = declared * 2;
  // Rows 17-80, 81-144 and 145-150 arrive in blocks; the rows before them are read alone.
  const std::map<int, std::string> special = {
      {10, std::string(narrowRoom + 1, 'a')},
      {26, std::string(narrowRoom, 'e')},
      {27, std::string(narrowRoom + 1, 'f')},
      {28, std::string(wideRoom, 'g')},
      {29, std::string(wideRoom + 1, 'h')},
      {36, "NULL"},
      {37, ""},
      {46, std::string(3000, 'm')},
      {56, std::string(narrowRoom + 7, 'c')},
      {57, std::string(narrowRoom + 9, 'd')},
      {66, Utf8Repeat("\xF0\x9F\x98\x80\xE4\xB8\xAD", 400)},
      {80, std::string(narrowRoom * 3, 'l')},
      {81, std::string(narrowRoom * 2, 'k')},
      {144, std::string(narrowRoom + 1, 'z')},
      {150, std::string(5000, 'y')},
  };
  auto* h = Connected();
  ASSERT_TRUE(c::Prepare(h, "INSERT INTO " + table + " VALUES (?, ?, ?)"));
  for (int id = 1; id <= kRows; ++id) {
    const auto found = special.find(id);
    const std::string text = found != special.end() ? found->second : "short " + std::to_string(id);
    ASSERT_TRUE(c::SetParam(h, 1, id));
    ASSERT_TRUE(text == "NULL" ? c::SetParamNull(h, 2) : c::SetParam(h, 2, text));
    ASSERT_TRUE(c::SetParam(h, 3, id * 7));
    ASSERT_TRUE(c::Execute(h));
  }
  const std::string sql = "SELECT id, t, n FROM " + table + " ORDER BY id";
  const std::vector<Read> narrow = {{1, As::kInt}, {2, As::kText}, {3, As::kInt}};
  struct Case {
    const char* name;
    std::vector<std::vector<Read>> rowReads;
    std::size_t answers;
    long long streamResults;
  };
  std::vector<Case> cases = {
      {"narrow", {narrow}, kRows * 3 + 1, 0},
      // A text read again in its row: the driver has nothing more to give.
      {"narrow, read again in every other row",
       {narrow, {{1, As::kInt}, {2, As::kText}, {2, As::kText}, {3, As::kInt}}},
       kRows / 2 * 3 + kRows / 2 * 4 + 1,
       0},
      // SQLite's StepAPI keeps these rows row by row; psqlODBC's cursor reads them in blocks.
      {"narrow, streamed", {narrow}, kRows * 3 + 1, 1},
  };
  if (quirks().wideText) {
    cases.push_back({"wide", {{{1, As::kInt}, {2, As::kWide}, {3, As::kInt}}}, kRows * 3 + 1, 0});
  }
  for (const Case& one : cases) {
    SCOPED_TRACE(one.name);
    ExpectSameAnswers(sql, one.rowReads, one.answers, one.streamResults);
    EXPECT_EQ(ArrivesInBlocks(sql, one.rowReads[0], one.streamResults),
              !(sqlite && one.streamResults != 0));
  }
}

// The SELECT of (int, bigint, double, varchar(40), timestamp) read as int, long long, double,
// text and timestamp arrives in blocks on every driver, streamed too but on SQLite (whose
// StepAPI cannot fetch a row again for a text longer than its buffer), and reads the same.
TEST_P(FetchRowsTest, TheFiveColumnSelectArrivesInBlocks) {
  CreateTable("(i INTEGER, b BIGINT, d DOUBLE PRECISION, t VARCHAR(40), s " +
              quirks().timestampType + ")");
  const std::string table = Table();
  auto* h = Connected();
  ASSERT_TRUE(c::Prepare(h, "INSERT INTO " + table + " VALUES (?, ?, ?, ?, ?)"));
  for (int id = 1; id <= kRows; ++id) {
    const bool null = id % 23 == 7;
    auto set = [&](int number, const auto& value) {
      EXPECT_TRUE(null ? c::SetParamNull(h, number) : c::SetParam(h, number, value));
    };
    set(1, id);
    set(2, id * 3000000000LL);
    set(3, id / 7.0);
    set(4, std::string(static_cast<std::size_t>(id % 41), 'v'));
    set(5, db::Timestamp{2026, 1 + id % 12, 1 + id % 28, id % 24, id % 60, id % 60, 0});
    ASSERT_TRUE(c::Execute(h));
  }
  const std::string sql = "SELECT i, b, d, t, s FROM " + table + " ORDER BY i";
  const std::vector<Read> reads = {
      {1, As::kInt}, {2, As::kBig}, {3, As::kDouble}, {4, As::kText}, {5, As::kTimestamp}};
  for (const long long streamResults : {0LL, 1LL}) {
    SCOPED_TRACE(streamResults);
    ExpectSameAnswers(sql, {reads}, kRows * 5 + 1, streamResults);
    EXPECT_EQ(ArrivesInBlocks(sql, reads, streamResults),
              streamResults == 0 || backend().name != "sqlite");
  }
}

// Timestamps and dates read as rows read them, in blocks bound as the driver's struct where it
// gives the same (timestamps on psqlODBC and MariaDB, dates on MariaDB) and as text elsewhere:
// fractions of every length each column keeps, the edge values each server stores, the values
// the struct cannot tell apart (psqlODBC's year past 9999 given as today's midnight, MariaDB's
// zero date given as NULL) beside the values they look like (today's midnight, NULL), and the
// values no read accepts (22007) in the middle of blocks. The DATE column takes each row's
// timestamp literal, cut to its date.
TEST_P(FetchRowsTest, DatesAndTimestampsReadAsRowsDo) {
  struct Columns {
    std::string types;                // of a, b, c, z
    std::vector<std::string> values;  // literals of a, b and c, one per row in turn
    std::vector<std::string> zoned;   // of z, one per row in turn
    const char* setup = nullptr;      // on the inserting session
  };
  Columns columns;
  const std::string& name = backend().name;
  if (name == "maria") {
    columns = {
        "DATETIME(6), DATETIME, DATETIME(3), TIMESTAMP NULL",
        {"'2024-01-02 03:04:05'", "'2024-01-02 03:04:05.123'", "'2024-01-02 03:04:05.123456'",
         "'0000-00-00 00:00:00'", "NULL", "'2024-00-00 00:00:00'", "'0000-01-01 10:00:00'",
         "'0000-00-00 12:34:56'", "'1000-01-01 00:00:00'", "'0999-12-31 23:59:59'",
         "'9999-12-31 23:59:59.999999'", "'2024-02-29 00:00:00'", "CURRENT_DATE"},
        {"'0000-00-00 00:00:00'", "NULL", "'1970-01-01 00:00:01'", "'2038-01-19 03:14:07'",
         "'2024-05-06 07:08:09'"},
        "SET SESSION sql_mode = ''"};
  } else if (name == "sqlite") {
    columns = {
        "TIMESTAMP, TIMESTAMP, TIMESTAMP, TIMESTAMP",
        {"'2024-01-02 03:04:05'", "'2024-01-02 03:04:05.123'", "'2024-01-02 03:04:05.123456789'",
         "'2024-01-02T03:04:05'", "NULL", "'10000-01-01 00:00:00'", "'0000-01-01 00:00:00'",
         "'2024-02-30 00:00:00'", "'2024-01-02 03:04:05+01'", "'x'"},
        {"'2024-01-02 03:04:05'", "NULL"}};
  } else {
    columns = {
        "TIMESTAMP(6), TIMESTAMP(0), TIMESTAMP(3), TIMESTAMPTZ",
        {"'2024-01-02 03:04:05'", "'2024-01-02 03:04:05.1'", "'2024-01-02 03:04:05.123'",
         "'2024-01-02 03:04:05.123456'", "'infinity'", "'-infinity'", "NULL",
         "'0001-01-01 00:00:00'", "'0044-03-15 12:00:00 BC'", "'10000-01-01 00:00:00'",
         "'294276-12-31 23:59:59'", "'9999-12-31 23:59:59.999999'", "CURRENT_DATE",
         "CURRENT_DATE + 1", "'1999-12-31 23:59:59.5'"},
        {"'2024-01-02 03:04:05+05'", "'2024-07-02 03:04:05.123456+00'", "'infinity'", "'-infinity'",
         "'1800-01-01 00:00:00+00'", "'20000-01-01 00:00:00+00'", "NULL", "CURRENT_DATE"},
        "SET TIME ZONE 'Europe/Amsterdam'"};
  }
  std::vector<std::string> types;
  for (std::size_t from = 0, to = 0; to != std::string::npos; from = to + 2) {
    to = columns.types.find(", ", from);
    types.push_back(columns.types.substr(from, to - from));
  }
  ASSERT_EQ(types.size(), 4U);
  CreateTable("(id INTEGER, a " + types[0] + ", b " + types[1] + ", c " + types[2] + ", z " +
              types[3] + ", d DATE)");
  const std::string table = Table();
  auto* h = Connected();
  if (columns.setup != nullptr) {
    ASSERT_TRUE(c::ExecuteSQL(h, columns.setup));
  }
  std::string insert = "INSERT INTO " + table + " VALUES ";
  for (int id = 1; id <= kRows; ++id) {
    const auto at = static_cast<std::size_t>(id);
    const std::string& value = columns.values[at % columns.values.size()];
    insert += id > 1 ? ", (" : "(";
    insert += std::to_string(id);
    for (int k = 0; k < 3; ++k) {
      insert += ", ";
      insert += value;
    }
    insert += ", ";
    insert += columns.zoned[at % columns.zoned.size()];
    insert += ", ";
    insert += value;
    insert += ")";
  }
  ASSERT_TRUE(c::ExecuteSQL(h, insert));
  const std::vector<Read> reads = {{1, As::kInt},       {2, As::kTimestamp}, {3, As::kTimestamp},
                                   {4, As::kTimestamp}, {5, As::kTimestamp}, {6, As::kDate}};
  const std::string sql = "SELECT id, a, b, c, z, d FROM " + table + " ORDER BY id";
  // Streamed too: psqlODBC's cursor then holds only part of the result when a cell is read again.
  for (const long long streamResults : {0LL, 1LL}) {
    SCOPED_TRACE(streamResults);
    ExpectSameAnswers(sql, {reads}, kRows * 6 + 1, streamResults);
    EXPECT_EQ(ArrivesInBlocks(sql, reads, streamResults), streamResults == 0 || name != "sqlite");
  }
  // A timestamp and a date read twice in their row: answered as the driver answers a text read
  // again.
  ExpectSameAnswers(sql,
                    {reads,
                     {{1, As::kInt},
                      {2, As::kTimestamp},
                      {2, As::kTimestamp},
                      {5, As::kTimestamp},
                      {6, As::kDate},
                      {6, As::kDate}}},
                    kRows / 2 * 6 + kRows / 2 * 6 + 1);
}

// Results read as the newer types go in blocks (but for binary data) and read the same.
TEST_P(FetchRowsTest, NewerTypesReadAsRowsDo) {
  const std::string table = FillNewTypes();
  ExpectSameAnswers("SELECT id, d, s, m, y, o FROM " + table + " ORDER BY id",
                    {{{1, As::kInt},
                      {2, As::kDate},
                      {3, As::kTimestamp},
                      {4, As::kDecimal},
                      {5, As::kBytes},
                      {6, As::kBool}}},
                    kRows * 6 + 1);
}

// After a result read in blocks, the same prepared statement and the same connector read the
// next results (in blocks or row by row) from their first row.
TEST_P(FetchRowsTest, NextResultsStartAfresh) {
  const std::string table = Fill();
  auto* h = Connected({{db::Option::kFetchRows, 64}});
  ASSERT_TRUE(c::Prepare(h, "SELECT id FROM " + table + " WHERE id <= ? ORDER BY id"));
  for (const int limit : {100, 3, 70, 0, 150}) {
    SCOPED_TRACE(limit);
    ASSERT_TRUE(c::SetParam(h, 1, limit));
    ASSERT_TRUE(c::Execute(h));
    int expected = 0;
    // Half read only partly: the next execution closes a result whose block is not used up.
    const int stop = limit % 20 == 10 ? limit / 2 : limit;
    while (expected < stop && c::Fetch(h)) {
      int id = 0;
      ASSERT_TRUE(c::GetData(h, 1, id));
      ASSERT_EQ(id, ++expected);
    }
    ASSERT_EQ(expected, stop);
  }
  // A text result that stays row by row, then the count of the rows changed.
  ASSERT_TRUE(c::ExecuteSQL(h, "SELECT l FROM " + table + " WHERE id = 150"));
  ASSERT_TRUE(c::Fetch(h));
  std::string l;
  ASSERT_TRUE(c::GetData(h, 1, l));
  EXPECT_EQ(l, std::string(450, 'L'));
  ASSERT_TRUE(c::ExecuteSQL(h, "UPDATE " + table + " SET i = 1 WHERE id <= 10"));
  EXPECT_EQ(c::GetRowCount(h), 10);
}

// A read the first row did not make (another type) on a row of a block is refused with a
// diagnostic of the library's: the driver can no longer be asked, and a converted value might
// differ from its own. So the refusal shows which results go in blocks: texts of columns
// declared at most 255 characters and the types read through their text on every driver, but
// not texts of long columns, binary data, nor, on SQLite with kStreamResults, texts (its StepAPI
// cannot fetch a row again to read a text longer than its buffer). Results that stay row by
// row answer such a read as the driver does.
TEST_P(FetchRowsTest, ReadsOtherThanTheFirstRowsAreRefusedInBlocks) {
  const std::string table = Fill();
  const std::string newTypes = FillNewTypes();
  struct Case {
    std::string sql;
    Read first;
    Read later;
    bool inBlocks;
    long long streamResults;
  };
  const bool stepping = backend().name == "sqlite";
  const Case cases[] = {
      {"SELECT i FROM " + table + " ORDER BY id", {1, As::kInt}, {1, As::kBig}, true, 0},
      {"SELECT d FROM " + table + " ORDER BY id", {1, As::kDouble}, {1, As::kText}, true, 0},
      {"SELECT i FROM " + table + " ORDER BY id", {1, As::kInt}, {1, As::kBool}, true, 0},
      {"SELECT t FROM " + table + " ORDER BY id", {1, As::kText}, {1, As::kInt}, true, 0},
      {"SELECT t FROM " + table + " ORDER BY id", {1, As::kText}, {1, As::kInt}, !stepping, 1},
      {"SELECT i FROM " + table + " ORDER BY id", {1, As::kInt}, {1, As::kBig}, true, 1},
      {"SELECT l FROM " + table + " ORDER BY id", {1, As::kText}, {1, As::kInt}, false, 0},
      {"SELECT s FROM " + newTypes + " ORDER BY id", {1, As::kTimestamp}, {1, As::kDate}, true, 0},
      {"SELECT d FROM " + newTypes + " ORDER BY id", {1, As::kDate}, {1, As::kText}, true, 0},
      // SQLite's decimals are held in a TEXT column here, a long one.
      {"SELECT m FROM " + newTypes + " ORDER BY id",
       {1, As::kDecimal},
       {1, As::kText},
       !stepping,
       0},
      {"SELECT o FROM " + newTypes + " ORDER BY id", {1, As::kBool}, {1, As::kText}, true, 0},
      {"SELECT y FROM " + newTypes + " ORDER BY id", {1, As::kBytes}, {1, As::kText}, false, 0},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.sql + " streamed " + std::to_string(one.streamResults));
    auto* h =
        Connected({{db::Option::kFetchRows, 64}, {db::Option::kStreamResults, one.streamResults}});
    ASSERT_TRUE(c::ExecuteSQL(h, one.sql));
    ASSERT_TRUE(c::Fetch(h));
    Answer(h, one.first);
    SkipRowsReadAlone(h);
    ASSERT_TRUE(c::Fetch(h));
    const std::string answer = Answer(h, one.later);
    if (one.inBlocks) {
      EXPECT_EQ(answer.rfind("failed", 0), 0U) << answer;
      std::string state;
      int native = -1;
      std::string message;
      ASSERT_TRUE(c::GetDiagnostic(h, state, native, message));
      EXPECT_EQ(state, "HY000");
      EXPECT_NE(message.find("kFetchRows"), std::string::npos) << message;
    } else {
      EXPECT_EQ(answer.rfind("ok", 0), 0U) << answer;
    }
    // The rest of the rows still arrive.
    int rows = kRowsReadAlone + 1;
    while (c::Fetch(h)) {
      ++rows;
    }
    EXPECT_EQ(rows, kRows);
  }
}

VORNA_INSTANTIATE_BACKENDS(FetchRowsTest);

}  // namespace
}  // namespace vorna_test
