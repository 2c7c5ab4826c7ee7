// Many borrowers writing through one small pool: every row a borrower was told was written is
// in the table exactly once, and nothing else is.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "reliability/ServerControl.h"
#include "support/Backend.h"

namespace vorna_test {
namespace {

namespace connector = db::Connector;
namespace pool = db::ConnectorPool;
using Clock = std::chrono::steady_clock;

constexpr int kThreads = 64;
constexpr int kRowsPerThread = 500;
constexpr int kMaximum = 16;
// Only a bound against a hang; the run takes a few seconds.
constexpr auto kDeadline = std::chrono::minutes(4);

using LoadTest = BackendTest;

TEST_P(LoadTest, SixtyFourThreadsThroughAPoolOfSixteenLoseNoRow) {
  CreateTable("(thread_no INTEGER NOT NULL, seq INTEGER NOT NULL)");
  const std::string table = Table();
  PoolPtr p(pool::CreateHandle("load", backend().dsn, backend().user, backend().password, 4,
                               kMaximum, 0));
  ASSERT_EQ(pool::GetPoolSize(p.get()), 4U);

  std::atomic<int> written{0};
  std::atomic<int> refused{0};  // Execute or Prepare answered false
  std::atomic<int> nothingLent{0};
  std::atomic<bool> late{false};
  const auto start = Clock::now();
  const auto deadline = start + kDeadline;
  const std::string insert = "INSERT INTO " + table + " (thread_no, seq) VALUES (?, ?)";
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int seq = 0; seq < kRowsPerThread;) {
        if (Clock::now() > deadline) {
          late = true;
          return;
        }
        connector::_Handle* c = pool::Get(p.get());
        if (c == nullptr) {  // all sixteen are lent: the pool does not wait, the caller does
          ++nothingLent;
          std::this_thread::sleep_for(std::chrono::microseconds(200));
          continue;
        }
        const bool done = connector::Prepare(c, insert) && connector::SetParam(c, 1, t) &&
                          connector::SetParam(c, 2, seq) && connector::Execute(c);
        pool::PutBack(p.get(), c);
        if (done) {
          ++written;
        } else {
          ++refused;
        }
        ++seq;  // a refused row is not tried again: it must then be missing from the table
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ASSERT_FALSE(late) << "the load did not finish within the bound";

  EXPECT_EQ(written.load(), kThreads * kRowsPerThread);
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(pool::GetUsingSize(p.get()), 0U);
  EXPECT_EQ(pool::GetDeadSize(p.get()), 0U);
  EXPECT_LE(pool::GetPoolSize(p.get()), static_cast<unsigned int>(kMaximum));
  EXPECT_LE(pool::GetMaxUsedSize(p.get()), static_cast<unsigned int>(kMaximum));
  EXPECT_EQ(pool::GetIdleSize(p.get()), pool::GetPoolSize(p.get()));

  // Counted on a connection of its own: all rows, distinct keys, and keys only in range.
  connector::_Handle* reader = Connected();
  ASSERT_TRUE(connector::ExecuteSQL(
      reader, "SELECT COUNT(*), (SELECT COUNT(*) FROM (SELECT DISTINCT thread_no, seq FROM " +
                  table + ") d), MIN(thread_no), MAX(thread_no), MIN(seq), MAX(seq) FROM " +
                  table));
  ASSERT_TRUE(connector::Fetch(reader));
  long long rows = -1, distinct = -1;
  int minThread = -1, maxThread = -1, minSeq = -1, maxSeq = -1;
  EXPECT_TRUE(connector::GetData(reader, 1, rows));
  EXPECT_TRUE(connector::GetData(reader, 2, distinct));
  EXPECT_TRUE(connector::GetData(reader, 3, minThread));
  EXPECT_TRUE(connector::GetData(reader, 4, maxThread));
  EXPECT_TRUE(connector::GetData(reader, 5, minSeq));
  EXPECT_TRUE(connector::GetData(reader, 6, maxSeq));
  EXPECT_EQ(rows, kThreads * kRowsPerThread);
  EXPECT_EQ(distinct, kThreads * kRowsPerThread);
  EXPECT_EQ(minThread, 0);
  EXPECT_EQ(maxThread, kThreads - 1);
  EXPECT_EQ(minSeq, 0);
  EXPECT_EQ(maxSeq, kRowsPerThread - 1);

  std::printf(
      "[ figure   ] %s: %d threads wrote %d rows (%d refused) through a pool of at most %d "
      "(%u held, %u lent at most, %d times nothing to lend) in %.2f s; table holds %lld rows, "
      "%lld distinct\n",
      backend().name.c_str(), kThreads, written.load(), refused.load(), kMaximum,
      pool::GetPoolSize(p.get()), pool::GetMaxUsedSize(p.get()), nothingLent.load(), seconds, rows,
      distinct);
}

// PostgreSQL (one of its two drivers is enough for the server) and MariaDB.
INSTANTIATE_TEST_SUITE_P(Backends, LoadTest, ::testing::Values("pgw", "maria"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           return info.param;
                         });

}  // namespace
}  // namespace vorna_test
