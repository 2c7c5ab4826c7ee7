// Faults on the real servers: a pooled session killed by the server, and PostgreSQL stopped and
// started again under a pooled workload. The library cannot prevent either; what it must do is
// answer false while the session is gone, never crash or hang, and let a borrower that gives
// back its failed connector get a working one once the server answers again.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <ostream>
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

struct Counts {
  unsigned int pool, idle, inUse, dead;
  bool operator==(const Counts& o) const {
    return pool == o.pool && idle == o.idle && inUse == o.inUse && dead == o.dead;
  }
};

std::ostream& operator<<(std::ostream& out, const Counts& c) {
  return out << "{pool " << c.pool << ", idle " << c.idle << ", in use " << c.inUse << ", dead "
             << c.dead << "}";
}

Counts CountsOf(pool::_Handle* p) {
  return {pool::GetPoolSize(p), pool::GetIdleSize(p), pool::GetUsingSize(p), pool::GetDeadSize(p)};
}

bool Answers(connector::_Handle* c) {
  return connector::ExecuteSQL(c, "SELECT 1") && connector::Fetch(c);
}

using KilledSessionTest = BackendTest;

TEST_P(KilledSessionTest, PoolReplacesTheConnectorWhoseSessionTheServerKilled) {
  const std::string& name = backend().name;
  constexpr int kMaximum = 4;
  PoolPtr p(pool::CreateHandle("killed", backend().dsn, backend().user, backend().password, 2,
                               kMaximum, 0));
  ASSERT_EQ(pool::GetPoolSize(p.get()), 2U);
  connector::_Handle* victim = pool::Get(p.get());
  connector::_Handle* bystander = pool::Get(p.get());
  ASSERT_NE(victim, nullptr);
  ASSERT_NE(bystander, nullptr);
  const long long session = SessionIdOf(victim, name);
  ASSERT_GT(session, 0);

  ASSERT_TRUE(KillSession(name, session));
  // The server ends the session asynchronously after the kill was accepted.
  ASSERT_TRUE(WaitFor([&] { return !SessionExists(name, session); }, std::chrono::seconds(20)))
      << "session " << session << " outlived the kill";

  EXPECT_FALSE(Answers(victim)) << "the next use after the kill must fail";
  EXPECT_FALSE(Answers(victim)) << "a killed session must not come back by itself";
  EXPECT_TRUE(Answers(bystander)) << "only the killed session is affected";
  // The pool cannot know yet: only Disconnect marks a connector dead.
  EXPECT_EQ(CountsOf(p.get()), (Counts{2, 0, 2, 0}));

  connector::Disconnect(victim);
  EXPECT_EQ(CountsOf(p.get()), (Counts{2, 0, 2, 1}));
  pool::PutBack(p.get(), victim);
  EXPECT_EQ(CountsOf(p.get()), (Counts{1, 0, 1, 0}));
  pool::PutBack(p.get(), bystander);
  EXPECT_EQ(CountsOf(p.get()), (Counts{1, 1, 0, 0}));

  // The idle bystander first, then a replacement for the killed one.
  connector::_Handle* first = pool::Get(p.get());
  connector::_Handle* replacement = pool::Get(p.get());
  ASSERT_NE(first, nullptr);
  ASSERT_NE(replacement, nullptr);
  EXPECT_EQ(CountsOf(p.get()), (Counts{2, 0, 2, 0}));
  EXPECT_EQ(pool::GetAvailableSize(p.get()), kMaximum - 2U);
  EXPECT_EQ(pool::GetMaxUsedSize(p.get()), 2U);
  EXPECT_TRUE(Answers(first));
  const long long newSession = SessionIdOf(replacement, name);
  EXPECT_GT(newSession, 0) << "the replacement does not work";
  EXPECT_NE(newSession, session);
  pool::PutBack(p.get(), first);
  pool::PutBack(p.get(), replacement);
  EXPECT_EQ(CountsOf(p.get()), (Counts{2, 2, 0, 0}));
  std::printf("[ figure   ] %s: killed session %lld, replaced by session %lld\n", name.c_str(),
              session, newSession);
}

// With validation on every loan, the pool finds the killed session itself: the borrower gets a
// working connector, the killed one is dropped, and nothing failed on the borrower's side.
TEST_P(KilledSessionTest, ValidationDropsTheIdleConnectorWhoseSessionWasKilled) {
  const std::string& name = backend().name;
  PoolPtr p(
      pool::CreateHandle("validated", backend().dsn, backend().user, backend().password, 2, 2, 0));
  ASSERT_EQ(pool::GetPoolSize(p.get()), 2U);
  ASSERT_TRUE(pool::SetOption(p.get(), db::Option::kValidateAfterIdleMilliseconds, 0));
  connector::_Handle* victim = pool::Get(p.get());
  ASSERT_NE(victim, nullptr);
  const long long session = SessionIdOf(victim, name);
  ASSERT_GT(session, 0);
  pool::PutBack(p.get(), victim);
  ASSERT_TRUE(KillSession(name, session));
  ASSERT_TRUE(WaitFor([&] { return !SessionExists(name, session); }, std::chrono::seconds(20)))
      << "session " << session << " outlived the kill";

  const auto failuresBefore = pool::GetStatistic(p.get(), db::Statistic::kValidationFailures);
  for (int round = 0; round < 2; ++round) {
    connector::_Handle* lent = pool::Get(p.get());
    ASSERT_NE(lent, nullptr);
    EXPECT_TRUE(Answers(lent)) << "round " << round << ": the pool lent a dead session";
    EXPECT_NE(SessionIdOf(lent, name), session);
    pool::PutBack(p.get(), lent);
  }
  EXPECT_EQ(pool::GetStatistic(p.get(), db::Statistic::kValidationFailures) - failuresBefore, 1U);
  EXPECT_EQ(pool::GetStatistic(p.get(), db::Statistic::kDropped), 1U);
  EXPECT_EQ(pool::GetPoolSize(p.get()), 1U) << "the survivor served both rounds";
  pool::Maintain(p.get());
  EXPECT_EQ(pool::GetPoolSize(p.get()), 2U) << "Maintain refills to the capacity";
}

INSTANTIATE_TEST_SUITE_P(Backends, KilledSessionTest, ::testing::Values("pgw", "pga", "maria"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           return info.param;
                         });

// What one borrower saw on one call.
enum class Outcome { kAnswered, kFailed, kNothingLent };

struct Call {
  Clock::time_point start;
  Clock::time_point end;
  Outcome outcome;
};

// Borrowers that loop Get, query, PutBack on one pool; a borrower whose query fails disconnects
// the connector before it gives it back, as a caller must for the pool to replace it.
class Workload {
 public:
  Workload(pool::_Handle* p, int borrowers) : calls_(borrowers) {
    for (int i = 0; i < borrowers; ++i) {
      threads_.emplace_back([this, p, i] { Borrow(p, static_cast<std::size_t>(i)); });
    }
  }
  ~Workload() { Stop(); }
  Workload(const Workload&) = delete;
  Workload& operator=(const Workload&) = delete;

  void Stop() {
    stop_ = true;
    for (std::thread& t : threads_) {
      if (t.joinable()) {
        t.join();
      }
    }
  }

  // The calls of each borrower; only after Stop.
  const std::vector<std::vector<Call>>& calls() const { return calls_; }

  // Whether every borrower has had a call answered that started at or after `since`.
  bool AllAnsweredSince(Clock::time_point since) const {
    return std::all_of(answeredAt_.begin(), answeredAt_.begin() + calls_.size(),
                       [since](const std::atomic<Clock::rep>& at) {
                         return at.load() >= since.time_since_epoch().count();
                       });
  }

 private:
  static constexpr int kMaxBorrowers = 16;

  void Borrow(pool::_Handle* p, std::size_t index) {
    std::vector<Call>& calls = calls_[index];
    while (!stop_) {
      Call call{Clock::now(), {}, Outcome::kNothingLent};
      connector::_Handle* c = pool::Get(p);
      if (c != nullptr) {
        const bool answered = Answers(c);
        call.outcome = answered ? Outcome::kAnswered : Outcome::kFailed;
        if (!answered) {
          connector::Disconnect(c);
        }
        pool::PutBack(p, c);
      }
      call.end = Clock::now();
      if (call.outcome == Outcome::kAnswered) {
        answeredAt_[index].store(call.start.time_since_epoch().count());
      }
      calls.push_back(call);
      std::this_thread::sleep_for(std::chrono::milliseconds(c == nullptr ? 10 : 2));
    }
  }

  std::vector<std::vector<Call>> calls_;
  // When each borrower's last answered call started, readable while the borrowers run.
  std::array<std::atomic<Clock::rep>, kMaxBorrowers> answeredAt_{};
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
};

// Must run alone against PostgreSQL (its own ctest entry holds the locks of both PostgreSQL
// backends): it stops the server every other PostgreSQL test needs.
TEST(PostgresOutageTest, PooledWorkloadFailsDuringTheOutageAndRecoversAfterIt) {
  for (const char* name : {"pgw", "pga"}) {
    if (!GetBackend(name).available) {
      GTEST_SKIP() << GetBackend(name).missing;
    }
  }
  constexpr int kBorrowers = 6;
  constexpr int kMaximum = 8;
  struct Pooled {
    const Backend* backend;
    PoolPtr pool;
    std::unique_ptr<Workload> workload;
  };
  std::vector<Pooled> pools;
  for (const char* name : {"pgw", "pga"}) {
    const Backend& b = GetBackend(name);
    PoolPtr p(pool::CreateHandle("outage", b.dsn, b.user, b.password, 4, kMaximum, 0));
    ASSERT_EQ(pool::GetPoolSize(p.get()), 4U) << name;
    auto workload = std::make_unique<Workload>(p.get(), kBorrowers);
    pools.push_back({&b, std::move(p), std::move(workload)});
  }
  const auto began = Clock::now();
  for (Pooled& pooled : pools) {
    ASSERT_TRUE(
        WaitFor([&] { return pooled.workload->AllAnsweredSince(began); }, std::chrono::seconds(30)))
        << pooled.backend->name << ": the workload does not run before the outage";
  }
  // A pool nobody touches during the outage: its idle connectors go stale unnoticed.
  constexpr unsigned int kIdle = 3;
  const Backend& pgw = GetBackend("pgw");
  PoolPtr untouched(
      pool::CreateHandle("untouched", pgw.dsn, pgw.user, pgw.password, kIdle, kIdle, 0));
  ASSERT_EQ(pool::GetIdleSize(untouched.get()), kIdle);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  // Whatever fails below, the server must come back for the tests that follow.
  struct Restarter {
    bool armed = true;
    ~Restarter() {
      if (armed) {
        StartPostgres();
      }
    }
  } restarter;
  const auto stopAsked = Clock::now();
  ASSERT_TRUE(StopPostgres());
  const auto stopped = Clock::now();

  // While the server is down: a new pool is empty and lends nothing, promptly.
  for (const char* name : {"pgw", "pga"}) {
    SCOPED_TRACE(name);
    const Backend& b = GetBackend(name);
    const auto t0 = Clock::now();
    PoolPtr refused(pool::CreateHandle("refused", b.dsn, b.user, b.password, 3, 5, 0));
    const auto t1 = Clock::now();
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(pool::GetPoolSize(refused.get()), 0U);
    EXPECT_EQ(pool::GetCapacitySize(refused.get()), 3U);
    EXPECT_EQ(pool::Get(refused.get()), nullptr);
    const auto t2 = Clock::now();
    EXPECT_EQ(CountsOf(refused.get()), (Counts{0, 0, 0, 0}));
    EXPECT_EQ(pool::GetAvailableSize(refused.get()), 5U);
    // A bound far above any refused connect, only so that a hang fails instead of blocking.
    EXPECT_LT(Seconds(t2 - t0), 30.0);
    std::printf("[ figure   ] %s, server stopped: pool creation %.1f ms, Get %.1f ms\n", name,
                Seconds(t1 - t0) * 1e3, Seconds(t2 - t1) * 1e3);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));

  const auto startAsked = Clock::now();
  restarter.armed = false;
  ASSERT_TRUE(StartPostgres());
  const auto started = Clock::now();
  for (Pooled& pooled : pools) {
    EXPECT_TRUE(WaitFor([&] { return pooled.workload->AllAnsweredSince(started); },
                        std::chrono::seconds(60)))
        << pooled.backend->name << ": not every borrower got a working connector again";
  }
  const auto recovered = Clock::now();

  // Each stale connector fails once and is replaced after its borrower gives it back.
  unsigned int stale = 0;
  bool served = false;
  while (!served && stale <= kIdle) {
    connector::_Handle* c = pool::Get(untouched.get());
    ASSERT_NE(c, nullptr);
    served = Answers(c);
    if (!served) {
      ++stale;
      connector::Disconnect(c);
    }
    pool::PutBack(untouched.get(), c);
  }
  EXPECT_TRUE(served);
  EXPECT_EQ(stale, kIdle) << "every idle connector lost its session in the outage";
  EXPECT_EQ(CountsOf(untouched.get()), (Counts{1, 1, 0, 0}));
  std::printf("[ figure   ] untouched pool: %u stale connectors failed once each, then served\n",
              stale);

  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto ended = Clock::now();

  std::printf("[ figure   ] PostgreSQL stop took %.2f s, down for %.2f s, start took %.2f s\n",
              Seconds(stopped - stopAsked), Seconds(startAsked - stopped),
              Seconds(started - startAsked));
  for (Pooled& pooled : pools) {
    SCOPED_TRACE(pooled.backend->name);
    pooled.workload->Stop();
    int answered = 0, failedInOutage = 0, unlentInOutage = 0, failedAfter = 0, answeredLate = 0;
    int answeredInOutage = 0;
    Clock::duration longest{};
    Clock::time_point firstAnswer = Clock::time_point::max();
    for (const std::vector<Call>& calls : pooled.workload->calls()) {
      for (const Call& call : calls) {
        longest = std::max(longest, call.end - call.start);
        // Down: from the end of the stop to the start command. While the stop runs, the server
        // still answers until the fast shutdown reaches the session; failures there count.
        const bool inOutage = call.start >= stopped && call.end <= startAsked;
        const bool failingAllowed = call.start >= stopAsked && call.end <= startAsked;
        const bool afterStart = call.start >= started;
        if (call.outcome == Outcome::kAnswered) {
          ++answered;
          answeredInOutage += inOutage ? 1 : 0;
          if (afterStart) {
            firstAnswer = std::min(firstAnswer, call.end);
            answeredLate += call.start >= recovered ? 1 : 0;
          }
        } else if (failingAllowed) {
          ++(call.outcome == Outcome::kFailed ? failedInOutage : unlentInOutage);
        } else if (afterStart && call.outcome == Outcome::kFailed) {
          ++failedAfter;
        }
      }
    }
    EXPECT_EQ(answeredInOutage, 0) << "a call answered while the server was down";
    EXPECT_GT(failedInOutage + unlentInOutage, 0) << "no call was made during the outage";
    // A connector left idle through the outage fails once when it is next used and is then
    // replaced; none fails twice, so at most one failure per connector the pool can hold.
    EXPECT_LE(failedAfter, kMaximum);
    EXPECT_GT(answeredLate, 0) << "the workload stopped working after the recovery";
    EXPECT_LT(Seconds(longest), 30.0) << "a call hung";
    const Counts after = CountsOf(pooled.pool.get());
    EXPECT_EQ(after.inUse, 0U);
    EXPECT_EQ(after.dead, 0U);
    EXPECT_EQ(after.idle, after.pool);
    EXPECT_LE(after.pool, static_cast<unsigned int>(kMaximum));
    EXPECT_LE(pool::GetMaxUsedSize(pooled.pool.get()), static_cast<unsigned int>(kMaximum));
    std::printf(
        "[ figure   ] %s: %d calls answered; from the stop to the restart %d failed and %d found "
        "nothing to lend, none answered while down; %d stale connectors failed after the restart; "
        "first answer "
        "%.2f s after the server was up, every borrower served again after %.2f s; longest "
        "call %.3f s; %.1f s in all\n",
        pooled.backend->name.c_str(), answered, failedInOutage, unlentInOutage, failedAfter,
        firstAnswer == Clock::time_point::max() ? -1.0 : Seconds(firstAnswer - started),
        Seconds(recovered - started), Seconds(longest), Seconds(ended - began));
  }
}

}  // namespace
}  // namespace vorna_test
