// A server restarted under a pooled workload that borrows with GetWait and validates every
// idle connector before lending it: no borrower may see a failed statement on a connector that
// sat idle across the restart. Only a statement running while the server went down may fail.
// Each server has its own ctest entry that holds every backend on it: the restart breaks them.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "reliability/ServerControl.h"
#include "support/Backend.h"

namespace vorna_test {
namespace {

namespace connector = db::Connector;
namespace pool = db::ConnectorPool;
namespace statistic = db::Statistic;
using Clock = std::chrono::steady_clock;

// Checks the fetched value as well as the calls, so a reply other than 1 counts as a failure. The
// chain stops at the first step that fails.
bool Answers(connector::_Handle* c) {
  int one = 0;
  return connector::ExecuteSQL(c, "SELECT 1") && connector::Fetch(c) &&
         connector::GetData(c, 1, one) && one == 1;
}

enum class Outcome { kAnswered, kFailed, kNothingLent };

// One turn of a borrower. `start` is taken before GetWait and `end` after PutBack, so the span
// includes the time spent waiting for a connector.
struct Call {
  Clock::time_point start;
  Clock::time_point end;
  Outcome outcome;
};

PoolPtr ValidatedPool(const Backend& b, int capacity, int maximum) {
  PoolPtr p(pool::CreateHandle("restart", b.dsn, b.user, b.password, capacity, maximum, 0));
  // A threshold of 0 has every idle connector checked before it is lent, however short its rest.
  // EXPECT is used because ASSERT can only return from a void function.
  EXPECT_TRUE(pool::SetOption(p.get(), db::Option::kValidateAfterIdleMilliseconds, 0));
  return p;
}

// Borrowers that loop GetWait, query, PutBack; a failed query's connector goes back
// disconnected, as the pool protocol asks.
class Borrowers {
 public:
  // `calls_` gets its full size before the first thread starts and never grows, so each thread can
  // append to its own inner vector without a lock. `count` may not exceed kMaxBorrowers, the fixed
  // size of `answeredAt_`.
  Borrowers(pool::_Handle* p, int count) : calls_(static_cast<std::size_t>(count)) {
    for (std::size_t i = 0; i < calls_.size(); ++i) {
      threads_.emplace_back([this, p, i] { Borrow(p, i); });
    }
  }
  ~Borrowers() { Stop(); }
  Borrowers(const Borrowers&) = delete;
  Borrowers& operator=(const Borrowers&) = delete;

  // May be called twice: the destructor calls it again after the test did, and joined threads are
  // skipped. Each borrower finishes its current turn first, so this can take as long as a GetWait
  // in progress.
  void Stop() {
    stop_ = true;
    for (std::thread& t : threads_) {
      if (t.joinable()) {
        t.join();
      }
    }
  }
  // Looks at the latest answered call of each borrower, by its start time. Failed calls leave that
  // time alone, and a borrower that has never been answered still has 0.
  bool AllAnsweredSince(Clock::time_point since) const {
    return std::all_of(answeredAt_.begin(), answeredAt_.begin() + calls_.size(),
                       [since](const std::atomic<Clock::rep>& at) {
                         return at.load() >= since.time_since_epoch().count();
                       });
  }
  // Read this only after Stop has returned: the threads append to these vectors without a lock,
  // and the join is what makes their entries visible here.
  const std::vector<std::vector<Call>>& calls() const { return calls_; }

 private:
  static constexpr std::size_t kMaxBorrowers = 16;

  void Borrow(pool::_Handle* p, std::size_t index) {
    while (!stop_) {
      Call call{Clock::now(), {}, Outcome::kNothingLent};
      connector::_Handle* c = pool::GetWait(p, 3000);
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
        // Stores the start, not the end: a call begun before the restart and answered after it
        // does not prove that the borrower got a connector since.
        answeredAt_[index].store(call.start.time_since_epoch().count());
      }
      calls_[index].push_back(call);
      // Short pauses leave connectors idle between loans, as in a server between requests.
      std::this_thread::sleep_for(std::chrono::milliseconds(c == nullptr ? 20 : 3));
    }
  }

  std::vector<std::vector<Call>> calls_;
  std::array<std::atomic<Clock::rep>, kMaxBorrowers> answeredAt_{};
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
};

// Ties a backend name, as GetBackend takes it, to the functions that stop and start its server.
struct Server {
  const char* backend;
  std::function<bool()> stop;
  std::function<bool()> start;
};

// Puts three pools through the same outage: a busy one under constant borrowing, and two left
// untouched, one with validation and one without. The recorded calls are then sorted by whether
// they began before or after the server was back. ASSERT leaves the function early, so cleanup
// rests on destructors.
void RestartUnderLoad(const Server& server) {
  const Backend& b = GetBackend(server.backend);
  if (!b.available) {
    GTEST_SKIP() << b.missing;
  }
  constexpr int kBorrowers = 16;
  constexpr unsigned int kIdle = 4;
  PoolPtr busy = ValidatedPool(b, 8, kBorrowers);
  // Pools nobody touches until the server is back: all their connectors go stale.
  PoolPtr idleValidated = ValidatedPool(b, kIdle, kIdle);
  PoolPtr idlePlain(pool::CreateHandle("plain", b.dsn, b.user, b.password, kIdle, kIdle, 0));
  ASSERT_EQ(pool::GetIdleSize(idleValidated.get()), kIdle);
  ASSERT_EQ(pool::GetIdleSize(idlePlain.get()), kIdle);

  // Declared after the pools, so an early return joins the threads before the pool they borrow
  // from is destroyed.
  auto borrowers = std::make_unique<Borrowers>(busy.get(), kBorrowers);
  const auto began = Clock::now();
  auto waitFor = [](const std::function<bool()>& done, Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    while (!done() && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Asks once more after the loop, so a condition that came true during the last sleep still
    // counts.
    return done();
  };
  ASSERT_TRUE(waitFor([&] { return borrowers->AllAnsweredSince(began); }, std::chrono::seconds(30)))
      << "the workload does not run before the restart";

  // Brings the server back if the stop step fails its ASSERT, since the tests that follow need it
  // running. It is disarmed just before the regular start, so start is not called a second time
  // when that one fails.
  struct Restarter {
    const Server& server;
    bool armed = true;
    ~Restarter() {
      if (armed) {
        server.start();
      }
    }
  } restarter{server};
  const auto stopAsked = Clock::now();
  ASSERT_TRUE(server.stop());
  const auto stopped = Clock::now();
  restarter.armed = false;
  ASSERT_TRUE(server.start());
  const auto started = Clock::now();
  EXPECT_TRUE(
      waitFor([&] { return borrowers->AllAnsweredSince(started); }, std::chrono::seconds(60)))
      << "not every borrower got a working connector again";
  // Lets the borrowers make more calls against the restarted server, so that the counts after the
  // restart rest on more than one answer each.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  borrowers->Stop();

  int answered = 0, failedAtRestart = 0, unlentAtRestart = 0, failedAfter = 0, unlentAfter = 0;
  for (const std::vector<Call>& calls : borrowers->calls()) {
    for (const Call& call : calls) {
      // Only the start decides. A call begun 1 ms before `started` that fails 2 s later belongs to
      // the restart, because its connector may have been lent while the server was down.
      const bool afterRestart = call.start >= started;
      if (call.outcome == Outcome::kAnswered) {
        ++answered;
      } else if (afterRestart) {
        ++(call.outcome == Outcome::kFailed ? failedAfter : unlentAfter);
      } else {
        // A call that failed must have ended after the stop was asked for; an earlier end means
        // that the workload was already failing without the restart.
        EXPECT_GE(call.end, stopAsked) << "a call failed before the restart began";
        ++(call.outcome == Outcome::kFailed ? failedAtRestart : unlentAtRestart);
      }
    }
  }
  EXPECT_EQ(failedAfter, 0) << "a connector idle across the restart failed its borrower";
  EXPECT_EQ(unlentAfter, 0) << "GetWait found nothing once the server was back";
  EXPECT_GT(answered, 0);

  // The untouched pools: the validated one lends a working connector at once; the plain one
  // lends each stale connector once, to fail.
  connector::_Handle* fresh = pool::Get(idleValidated.get());
  ASSERT_NE(fresh, nullptr);
  EXPECT_TRUE(Answers(fresh)) << "validation let a stale connector through";
  pool::PutBack(idleValidated.get(), fresh);
  const auto staleCaught = pool::GetStatistic(idleValidated.get(), statistic::kValidationFailures);
  // Every connector in this pool was opened before the restart, so the Get above had to reject at
  // least one to serve a working one.
  EXPECT_GE(staleCaught, 1U);
  unsigned int staleFailed = 0;
  // Borrows until a statement is answered. With kIdle at 4, four stale connectors may fail and the
  // fifth loan should be served; a fifth failure ends the loop, so it makes at most five rounds.
  for (bool served = false; !served && staleFailed <= kIdle;) {
    connector::_Handle* c = pool::Get(idlePlain.get());
    ASSERT_NE(c, nullptr);
    served = Answers(c);
    if (!served) {
      ++staleFailed;
      connector::Disconnect(c);
    }
    pool::PutBack(idlePlain.get(), c);
  }

  pool::_Handle* h = busy.get();
  std::printf(
      "[ figure   ] %s restart (stop %.2f s, start %.2f s): %d borrowers, %d statements answered; "
      "while it restarted %d failed and %d found nothing to lend; after it 0 may fail: %d failed, "
      "%d found nothing; validations %llu (%llu failed), connects %llu (%llu failed), dropped "
      "%llu, waits %llu, longest wait %.1f ms. Untouched pool of %u: validated, the first Get "
      "served (%llu stale caught); without validation %u borrowers failed first\n",
      server.backend, Seconds(stopped - stopAsked), Seconds(started - stopped), kBorrowers,
      answered, failedAtRestart, unlentAtRestart, failedAfter, unlentAfter,
      pool::GetStatistic(h, statistic::kValidations),
      pool::GetStatistic(h, statistic::kValidationFailures),
      pool::GetStatistic(h, statistic::kConnects),
      pool::GetStatistic(h, statistic::kConnectFailures),
      pool::GetStatistic(h, statistic::kDropped), pool::GetStatistic(h, statistic::kWaits),
      static_cast<double>(pool::GetStatistic(h, statistic::kWaitMicrosecondsMax)) / 1e3, kIdle,
      staleCaught, staleFailed);
}

TEST(ServerRestartTest, PostgreSql) { RestartUnderLoad({"pgw", StopPostgres, StartPostgres}); }

TEST(ServerRestartTest, MariaDb) { RestartUnderLoad({"maria", StopMariaDb, StartMariaDb}); }

}  // namespace
}  // namespace vorna_test
