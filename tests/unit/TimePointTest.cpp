// The C++ layer's conversions between Timestamp (as UTC) and system_clock::time_point: days
// before and after 1970, leap days, nanoseconds, and timestamps beyond the clock's range.
#include <gtest/gtest.h>
#include <Vorna/Base/Database.hpp>

#include <chrono>
#include <stdexcept>

#include "support/Types.h"

namespace {

namespace db = Vorna::Base::Database;
using std::chrono::nanoseconds;
using std::chrono::system_clock;

// Each row is checked in both directions, so a pair of conversions with matching errors would
// still fail against the written count. The row at -1 ns shows the rounding before 1970: the
// instant belongs to second -1, 23:59:59, with a positive fraction of 999999999.
TEST(TimePointTest, TimestampsAndInstantsConvertBothWays) {
  const struct {
    db::Timestamp timestamp;
    long long nanosecondsSinceEpoch = 0;
  } cases[] = {
      {{1970, 1, 1, 0, 0, 0, 0}, 0},
      {{1969, 12, 31, 23, 59, 59, 999999999}, -1},
      {{2000, 2, 29, 12, 0, 0, 0}, 951825600LL * 1000000000LL},
      {{2024, 3, 1, 0, 0, 0, 1}, 1709251200LL * 1000000000LL + 1},
      {{1900, 3, 1, 0, 0, 0, 0}, -2203891200LL * 1000000000LL},
      {{2262, 4, 11, 23, 47, 15, 999999999}, 9223372035LL * 1000000000LL + 999999999},
      {{1677, 9, 21, 0, 12, 44, 0}, -9223372036LL * 1000000000LL},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.nanosecondsSinceEpoch);
    const system_clock::time_point instant{nanoseconds(each.nanosecondsSinceEpoch)};
    EXPECT_EQ(db::Sql::ToTimePoint(each.timestamp), instant);
    EXPECT_EQ(db::Sql::ToTimestamp(instant), each.timestamp);
  }
}

// These rows sit just past the limits of 64-bit nanoseconds, about 9223372036.85 s either side of
// 1970. 23:47:16 is second 9223372036, refused as a whole, while 23:47:15.999999999 converts;
// 00:12:43 is second -9223372037.
TEST(TimePointTest, TimestampsBeyondTheClocksRangeAreRefused) {
  for (const db::Timestamp timestamp :
       {db::Timestamp{1, 1, 1, 0, 0, 0, 0}, db::Timestamp{9999, 12, 31, 23, 59, 59, 0},
        db::Timestamp{2262, 4, 11, 23, 47, 16, 0}, db::Timestamp{1677, 9, 21, 0, 12, 43, 0}}) {
    EXPECT_THROW(db::Sql::ToTimePoint(timestamp), std::out_of_range) << timestamp.year;
  }
}

}  // namespace
