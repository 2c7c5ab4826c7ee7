// A PostgreSQL primary lost under a pooled write load, and its standby promoted in its place,
// on the pair scripts/servers keeps for this (data sources VornaPgPrimary and VornaPgReplica
// over both hosts). No commit that succeeded may be lost, only the transactions in flight at
// the loss may fail, and the pool must serve again soon after the promotion; a read pool
// follows the standby away and back. Each test leaves a fresh pair behind.
#include <Vorna/Base/Database.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "reliability/ServerControl.h"
#include "support/Backend.h"

namespace vorna_test {
namespace {

namespace connector = db::Connector;
namespace pool = db::ConnectorPool;
namespace sql = db::Sql;
using Handle = connector::_Handle;
using Clock = std::chrono::steady_clock;

constexpr const char* kPrimaryDsn = "VornaPgPrimary";
constexpr const char* kReplicaDsn = "VornaPgReplica";
constexpr int kWriters = 16;

enum class Result { kCommitted, kFailed, kCommitUnknown, kNothingLent };

struct Attempt {
  long long id;
  Clock::time_point began;
  Clock::time_point ended;
  Result result;
};

// Writer threads that each loop one short transaction (two rows of one id) until stopped.
class Writers {
 public:
  using Work = std::function<Result(long long id)>;

  Writers(Work work, int count) : work_(std::move(work)), committedAt_(count) {
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this, i] { Write(static_cast<std::size_t>(i)); });
    }
  }
  ~Writers() { Stop(); }
  Writers(const Writers&) = delete;
  Writers& operator=(const Writers&) = delete;

  void Stop() {
    stop_ = true;
    for (std::thread& t : threads_) {
      if (t.joinable()) {
        t.join();
      }
    }
  }
  // Whether every writer committed a transaction that it began after `since`.
  bool AllCommittedSince(Clock::time_point since) const {
    return std::all_of(committedAt_.begin(), committedAt_.end(),
                       [since](const std::atomic<Clock::rep>& at) {
                         return at.load() >= since.time_since_epoch().count();
                       });
  }
  // The end of the first commit of a transaction begun after `since`; max() when none.
  Clock::time_point FirstCommitAfter(Clock::time_point since) const {
    std::lock_guard<std::mutex> lock(mutex_);
    Clock::time_point first = Clock::time_point::max();
    for (const Attempt& a : attempts_) {
      if (a.result == Result::kCommitted && a.began >= since) {
        first = std::min(first, a.ended);
      }
    }
    return first;
  }
  std::vector<Attempt> attempts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return attempts_;
  }

 private:
  void Write(std::size_t index) {
    while (!stop_) {
      const long long id = nextId_.fetch_add(1);
      Attempt a{id, Clock::now(), {}, Result::kNothingLent};
      a.result = work_(id);
      a.ended = Clock::now();
      if (a.result == Result::kCommitted) {
        committedAt_[index].store(a.began.time_since_epoch().count());
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        attempts_.push_back(a);
      }
      // A short pause between transactions, as in a server between requests; longer when
      // nothing was lent.
      std::this_thread::sleep_for(
          std::chrono::milliseconds(a.result == Result::kNothingLent ? 5 : 2));
    }
  }

  Work work_;
  std::vector<std::atomic<Clock::rep>> committedAt_;
  std::atomic<long long> nextId_{1};
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<Attempt> attempts_;
  std::vector<std::thread> threads_;
};

class FailoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    user_ = ServerSetting("VORNA_PAIR_USER");
    password_ = ServerSetting("VORNA_PAIR_PASSWORD");
    if (user_.empty()) {
      const char* ci = std::getenv("CI");
      if (ci != nullptr && std::string(ci) == "true") {
        FAIL() << "no PostgreSQL pair in the servers' environment file; CI runs every server";
      }
      GTEST_SKIP() << "no VORNA_PAIR_USER in the servers' environment file: start the servers "
                      "with scripts/servers start <build>/servers";
    }
    ASSERT_TRUE(ReadOnlyIs(kPrimaryDsn, false)) << "the pair's primary is not there";
    ASSERT_TRUE(ReadOnlyIs(kReplicaDsn, true)) << "the pair's standby is not there";
  }
  // Whatever a test did to the pair, the next one finds it whole.
  void TearDown() override {
    if (!user_.empty()) {
      EXPECT_TRUE(ControlPair("rebuild-pair"));
    }
  }

  ConnectorPtr Connect(const char* dsn) const {
    ConnectorPtr c(connector::CreateHandle());
    if (!connector::Connect(c.get(), dsn, user_, password_)) {
      return nullptr;
    }
    return c;
  }
  // Whether a new connection through `dsn` lands on a server that is (not) in recovery.
  bool ReadOnlyIs(const char* dsn, bool standby) const {
    ConnectorPtr c = Connect(dsn);
    return c != nullptr && InRecovery(c.get()) == (standby ? 1 : 0);
  }
  // pg_is_in_recovery() as 1 or 0; -1 when the query fails.
  static int InRecovery(Handle* c) {
    std::string answer;
    if (!connector::ExecuteSQL(c, "SELECT CAST(pg_is_in_recovery() AS INTEGER)") ||
        !connector::Fetch(c) || !connector::GetData(c, 1, answer)) {
      return -1;
    }
    return answer == "1" ? 1 : 0;
  }
  PoolPtr WritePool() const {
    PoolPtr p(pool::CreateHandle("failover", kPrimaryDsn, user_, password_, kWriters, kWriters, 0));
    EXPECT_TRUE(pool::SetOption(p.get(), db::Option::kValidateAfterIdleMilliseconds, 0));
    return p;
  }
  void CreateRows() const {
    ConnectorPtr c = Connect(kPrimaryDsn);
    ASSERT_NE(c, nullptr);
    connector::ExecuteSQL(c.get(), "DROP TABLE IF EXISTS failover_rows");
    ASSERT_TRUE(connector::ExecuteSQL(
        c.get(), "CREATE TABLE failover_rows (id BIGINT, part INTEGER, PRIMARY KEY (id, part))"));
  }
  // Rows per id on the server that VornaPgPrimary reaches now.
  std::map<long long, int> RowsPerId() const {
    std::map<long long, int> rows;
    ConnectorPtr c = Connect(kPrimaryDsn);
    EXPECT_NE(c, nullptr);
    if (c == nullptr) {
      return rows;
    }
    EXPECT_TRUE(
        connector::ExecuteSQL(c.get(), "SELECT id, COUNT(*) FROM failover_rows GROUP BY id"));
    while (connector::Fetch(c.get())) {
      long long id = 0;
      int count = 0;
      connector::GetData(c.get(), 1, id);
      connector::GetData(c.get(), 2, count);
      rows[id] = count;
    }
    return rows;
  }

  struct Run {
    std::vector<Attempt> attempts;
    Clock::time_point stopped;   // the primary is down
    Clock::time_point promoted;  // the standby takes writes
  };
  // The load, the primary's loss and the promotion; what every writer did.
  Run FailOver(const Writers::Work& work) {
    Run run;
    Writers writers(work, kWriters);
    const auto began = Clock::now();
    EXPECT_TRUE(WaitFor([&] { return writers.AllCommittedSince(began); }, std::chrono::seconds(30)))
        << "the load does not run before the failover";
    // Let the load run a little, so that transactions are in flight at the stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(ControlPair("stop-primary"));
    run.stopped = Clock::now();
    EXPECT_TRUE(ControlPair("promote-standby"));
    run.promoted = Clock::now();
    const bool served =
        WaitFor([&] { return writers.AllCommittedSince(run.promoted); }, std::chrono::seconds(30));
    const Clock::time_point first = writers.FirstCommitAfter(run.promoted);
    const Clock::time_point firstAfterStop = writers.FirstCommitAfter(run.stopped);
    EXPECT_TRUE(served) << "not every writer commits again after the promotion";
    auto after = [](Clock::time_point t, Clock::time_point since) {
      return t == Clock::time_point::max() ? -1.0 : Seconds(t - since);
    };
    std::printf(
        "[ figure   ] primary stopped to standby promoted: %.3f s; first commit %.3f s "
        "after the stop, %.3f s after the promotion; every writer again %.3f s after "
        "it\n",
        Seconds(run.promoted - run.stopped), after(firstAfterStop, run.stopped),
        after(first, run.promoted), Seconds(Clock::now() - run.promoted));
    // The bound says served again, not hung; the figure is the measurement.
    EXPECT_LT(first, run.promoted + std::chrono::seconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    writers.Stop();
    run.attempts = writers.attempts();
    return run;
  }

  // No committed row lost; failed ones wholly absent, those of an unknown commit whole or absent.
  // Counts per result.
  std::map<Result, int> CheckRows(const Run& run) const {
    const std::map<long long, int> rows = RowsPerId();
    std::map<Result, int> counts;
    for (const Attempt& a : run.attempts) {
      ++counts[a.result];
      const auto found = rows.find(a.id);
      const int present = found == rows.end() ? 0 : found->second;
      switch (a.result) {
        case Result::kCommitted:
          EXPECT_EQ(present, 2) << "committed id " << a.id << " lost";
          break;
        case Result::kCommitUnknown:
          EXPECT_TRUE(present == 0 || present == 2) << "id " << a.id << ": " << present << " rows";
          break;
        case Result::kFailed:
        case Result::kNothingLent:
          EXPECT_EQ(present, 0) << "id " << a.id << " failed but has rows";
          break;
      }
    }
    return counts;
  }

  std::string user_;
  std::string password_;
};

const char* const kInsert = "INSERT INTO failover_rows (id, part) VALUES (?, ?)";

TEST_F(FailoverTest, PoolLosesNoCommittedRowAndServesAgainAfterPromotion) {
  CreateRows();
  PoolPtr p = WritePool();
  const Writers::Work work = [&p](long long id) {
    Handle* c = pool::GetWait(p.get(), 2000);
    if (c == nullptr) {
      return Result::kNothingLent;
    }
    bool ok = false;
    bool commitSent = false;
    ok = connector::BeginTransaction(c) && connector::Prepare(c, kInsert) &&
         connector::SetParam(c, 1, id) && connector::SetParam(c, 2, 1) && connector::Execute(c) &&
         connector::SetParam(c, 2, 2) && connector::Execute(c);
    if (ok) {
      commitSent = true;
      ok = connector::Commit(c);
    }
    const Result r = ok                                             ? Result::kCommitted
                     : commitSent && connector::IsConnectionLost(c) ? Result::kCommitUnknown
                                                                    : Result::kFailed;
    pool::PutBack(p.get(), c);
    return r;
  };
  const Run run = FailOver(work);
  std::map<Result, int> counts = CheckRows(run);
  int failedAfterStop = 0;
  for (const Attempt& a : run.attempts) {
    if ((a.result == Result::kFailed || a.result == Result::kCommitUnknown) &&
        a.began > run.stopped) {
      ++failedAfterStop;
    }
  }
  std::printf("[ figure   ] flat: %d committed, %d failed, %d commit unknown, %d lent nothing\n",
              counts[Result::kCommitted], counts[Result::kFailed], counts[Result::kCommitUnknown],
              counts[Result::kNothingLent]);
  EXPECT_GT(counts[Result::kCommitted], kWriters * 2);
  // Only what was in flight at the stop fails: at most one transaction per writer, and none
  // that began once the primary was down (validation keeps the dead connectors from lending).
  EXPECT_LE(counts[Result::kFailed] + counts[Result::kCommitUnknown], kWriters);
  EXPECT_EQ(failedAfterStop, 0);
}

// The same load through RunTransaction: no transaction fails, except those whose commit lost
// its connection (CommitUnknown), and each of those is wholly there or wholly absent.
TEST_F(FailoverTest, RunTransactionRidesOutTheFailover) {
  CreateRows();
  sql::Pool p(kPrimaryDsn, user_, password_, kWriters, kWriters, "failover");
  p.SetOption(db::Option::kValidateAfterIdleMilliseconds, 0);
  // Sleeps of 20 ms doubling to 500 ms: together well past the outage.
  const sql::RetryPolicy policy{20, std::chrono::milliseconds(20), std::chrono::milliseconds(500),
                                std::chrono::milliseconds(5000)};
  std::atomic<int> retried{0};
  const Writers::Work work = [&](long long id) {
    int runs = 0;
    try {
      sql::RunTransaction(
          p,
          [&](sql::Session& session) {
            ++runs;
            sql::Statement insert = session.Prepare(kInsert);
            insert.Execute(id, 1);
            insert.Execute(id, 2);
          },
          policy);
      retried += runs > 1 ? 1 : 0;
      return Result::kCommitted;
    } catch (const sql::CommitUnknown&) {
      return Result::kCommitUnknown;
    } catch (const sql::Error& error) {
      std::printf("transaction %lld failed: %s\n", id, error.what());
      return Result::kFailed;
    }
  };
  const Run run = FailOver(work);
  std::map<Result, int> counts = CheckRows(run);
  std::printf(
      "[ figure   ] RunTransaction: %d committed (%d of them run again), %d failed, %d "
      "commit unknown\n",
      counts[Result::kCommitted], retried.load(), counts[Result::kFailed],
      counts[Result::kCommitUnknown]);
  EXPECT_GT(counts[Result::kCommitted], kWriters * 2);
  EXPECT_EQ(counts[Result::kFailed], 0);
  EXPECT_EQ(counts[Result::kNothingLent], 0);
  EXPECT_LE(counts[Result::kCommitUnknown], kWriters);
}

// Reads through VornaPgReplica (prefer-standby) go to the standby; while it is down the pool
// connects to the primary instead, and once the standby is back, connectors that reach their
// lifetime are replaced by ones on the standby again. Validation alone would keep the primary:
// its sessions stay healthy.
TEST_F(FailoverTest, ReadPoolFollowsTheStandbyAwayAndBack) {
  PoolPtr p(pool::CreateHandle("reads", kReplicaDsn, user_, password_, 2, 2, 0));
  ASSERT_TRUE(pool::SetOption(p.get(), db::Option::kValidateAfterIdleMilliseconds, 0));
  ASSERT_TRUE(pool::SetOption(p.get(), db::Option::kMaxLifetimeSeconds, 1));
  int failedReads = 0;
  auto read = [&] {
    Handle* c = pool::GetWait(p.get(), 2000);
    if (c == nullptr) {
      ++failedReads;
      return -1;
    }
    const int answer = InRecovery(c);
    failedReads += answer < 0 ? 1 : 0;
    pool::PutBack(p.get(), c);
    return answer;
  };
  auto readsFrom = [&](int inRecovery) {
    for (int i = 0; i < 5; ++i) {
      if (read() != inRecovery) {
        return false;
      }
    }
    return true;
  };
  EXPECT_TRUE(readsFrom(1)) << "reads do not reach the standby";

  ASSERT_TRUE(ControlPair("stop-standby"));
  const auto down = Clock::now();
  EXPECT_TRUE(WaitFor([&] { return readsFrom(0); }, std::chrono::seconds(10)))
      << "reads do not move to the primary";
  const double movedAway = Seconds(Clock::now() - down);
  const int failedWhileDown = failedReads;

  ASSERT_TRUE(ControlPair("start-standby"));
  const auto back = Clock::now();
  EXPECT_TRUE(WaitFor([&] { return readsFrom(1); }, std::chrono::seconds(20)))
      << "reads do not return to the standby";
  std::printf(
      "[ figure   ] reads on the primary %.2f s after the standby stopped (%d failed "
      "reads), back on the standby %.2f s after it started (lifetime 1 s)\n",
      movedAway, failedWhileDown, Seconds(Clock::now() - back));
  // Only reads on the connectors open at the stop fail: one each at most.
  EXPECT_LE(failedWhileDown, 2);
  EXPECT_EQ(failedReads, failedWhileDown);
}

}  // namespace
}  // namespace vorna_test
