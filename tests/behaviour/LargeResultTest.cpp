// Results larger than a client should hold whole. With kStreamResults a million rows pass
// through bounded client memory on the drivers that can do it, and every row arrives in order:
// with autocommit, inside a transaction, and through PgBouncer's transaction pooling. A binary
// of its own, so that the peak memory it measures is its own tests'.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/Backend.h"

namespace vorna_test {
namespace {

namespace c = db::Connector;
namespace Option = db::Option;

constexpr long long kMiB = 1LL << 20;

std::string Series(const Quirks& quirks, long long rows) {
  std::string sql = quirks.labelledSeriesSql;
  sql.replace(sql.find("{n}"), 3, std::to_string(rows));
  return sql;
}

// A field of /proc/self/status ("VmHWM", "VmRSS") in bytes; -1 when it cannot be read.
long long StatusBytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string name;
  long long kib = 0;
  while (status >> name) {
    if (name == field + ":" && status >> kib) {
      return kib * 1024;
    }
  }
  return -1;
}

// Makes the peak resident memory (VmHWM) start again from the current one.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Reads a result of the series whole: every n in order, and the text of every 1000th row.
// Returns the rows read.
long long ReadSeries(c::_Handle* h) {
  long long rows = 0;
  while (c::Fetch(h)) {
    ++rows;
    long long n = 0;
    if (!c::GetData(h, 1, n) || n != rows) {
      ADD_FAILURE() << "row " << rows << " read n = " << n;
      return rows;
    }
    if (rows % 1000 == 1) {
      std::string text;
      EXPECT_TRUE(c::GetData(h, 2, text));
      EXPECT_EQ(text, "row " + std::to_string(rows) + " of the series");
    }
  }
  return rows;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMeasuresMemory = false;  // the sanitizer's shadow and quarantine swamp the figure
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kMeasuresMemory = false;
#else
constexpr bool kMeasuresMemory = true;
#endif
#else
constexpr bool kMeasuresMemory = true;
#endif

using LargeResultTest = BackendTest;

// A million rows of about 30 bytes: held whole, as every driver does by default, they take
// about 100 MB of client memory (measured: psqlODBC 105 MB, SQLite 92 MB, MariaDB 61 MB, which
// holds them whole all the same); streamed, under 1 MB.
TEST_P(LargeResultTest, MillionRowsStreamThroughBoundedMemory) {
  // Under a sanitizer, whose allocator makes the figure meaningless and every allocation slow
  // (SQLite's driver allocates per row), fewer rows still show that every row arrives.
  constexpr long long kRows = kMeasuresMemory ? 1000000 : 50000;
  constexpr long long kBound = 16 * kMiB;
  c::_Handle* h = Connected({{Option::kStreamResults, 1}});
  EXPECT_EQ(c::IsOptionHonoured(h, Option::kStreamResults), quirks().streamsResults ? 1 : 0);
  ResetPeak();
  const long long before = StatusBytes("VmRSS");
  ASSERT_TRUE(c::ExecuteSQL(h, Series(quirks(), kRows)));
  EXPECT_EQ(ReadSeries(h), kRows);
  const long long peak = StatusBytes("VmHWM");
  ASSERT_GT(before, 0);
  const long long grown = peak - before;
  std::printf("peak resident memory grew by %lld KiB\n", grown / 1024);
  if (kMeasuresMemory && quirks().streamsResults) {
    EXPECT_LE(grown, kBound);
  }
}

// psqlODBC's cursor lives in a transaction of its own under autocommit and in the caller's
// otherwise; both read every row, across many blocks of the cursor, and the connector runs
// the next statement after a result it left unfinished.
TEST_P(LargeResultTest, StreamedResultsInAndOutsideTransactions) {
  constexpr long long kRows = 5500;
  c::_Handle* h = Connected({{Option::kStreamResults, 1}});
  ASSERT_TRUE(c::ExecuteSQL(h, Series(quirks(), kRows)));
  EXPECT_EQ(ReadSeries(h), kRows);

  CreateTable("(id INTEGER)");
  ASSERT_TRUE(c::BeginTransaction(h));
  ASSERT_TRUE(c::ExecuteSQL(h, "INSERT INTO " + Table() + " VALUES (7)"));
  ASSERT_TRUE(c::ExecuteSQL(h, Series(quirks(), kRows)));
  EXPECT_EQ(ReadSeries(h), kRows);
  // Left after its first rows: the next statement runs, in the same transaction.
  ASSERT_TRUE(c::ExecuteSQL(h, Series(quirks(), kRows)));
  ASSERT_TRUE(c::Fetch(h));
  ASSERT_TRUE(c::ExecuteSQL(h, "SELECT COUNT(*) FROM " + Table()));
  ASSERT_TRUE(c::Fetch(h));
  int count = 0;
  EXPECT_TRUE(c::GetData(h, 1, count));
  EXPECT_EQ(count, 1);
  EXPECT_TRUE(c::Rollback(h));

  ASSERT_TRUE(c::ExecuteSQL(h, "SELECT COUNT(*) FROM " + Table()));
  ASSERT_TRUE(c::Fetch(h));
  EXPECT_TRUE(c::GetData(h, 1, count));
  EXPECT_EQ(count, 0) << "the rollback did not reach the transaction the cursor ran in";

  // Unfinished under autocommit, then a statement that changes data: it stays.
  ASSERT_TRUE(c::ExecuteSQL(h, Series(quirks(), kRows)));
  ASSERT_TRUE(c::Fetch(h));
  ASSERT_TRUE(c::ExecuteSQL(h, "INSERT INTO " + Table() + " VALUES (8)"));
  c::_Handle* other = Connected();
  ASSERT_TRUE(c::ExecuteSQL(other, "SELECT COUNT(*) FROM " + Table()));
  ASSERT_TRUE(c::Fetch(other));
  EXPECT_TRUE(c::GetData(other, 1, count));
  EXPECT_EQ(count, 1) << "an autocommitted insert after a streamed result was not committed";
}

VORNA_INSTANTIATE_BACKENDS(LargeResultTest);

}  // namespace
}  // namespace vorna_test
