// Failures that are worth running the same transaction again, as the servers really report them:
// two serializable transactions whose writes skew, and a deadlock. The loser of each says so
// through IsTransient; the winner commits. (A killed session: LostConnectionTest.)
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <string>

#include "support/Backend.h"

namespace vorna_test {
namespace {

namespace connector = db::Connector;
using Handle = connector::_Handle;

struct Outcome {
  bool committed = false;
  bool transient = false;
  std::string state;
  int native = 0;
  std::string message;
};

// Runs `steps` on `c`; when a step fails, takes the verdict and rolls back, as a program that
// retries does (a PostgreSQL deadlock victim keeps its locks until then).
Outcome Finish(Handle* c, const std::function<bool(Handle*)>& steps) {
  Outcome o;
  // Neither execution nor commit prints a line: no capture, which is one per process.
  if (steps(c) && connector::Commit(c)) {
    o.committed = true;
    return o;
  }
  o.transient = connector::IsTransient(c);
  connector::GetDiagnostic(c, o.state, o.native, o.message);
  connector::Rollback(c);
  return o;
}

bool Execute(Handle* c, const std::string& sql) { return connector::ExecuteSQL(c, sql); }

int CountOf(Handle* c, const std::string& sql) {
  int count = -1;
  return connector::ExecuteSQL(c, sql) && connector::Fetch(c) && connector::GetData(c, 1, count)
             ? count
             : -1;
}

class TransientTest : public BackendTest {
 protected:
  // Two connectors in transactions over a table of two rows (1, 1) and (2, 1).
  void SetUpPair(bool serializable) {
    CreateTable("(id INTEGER PRIMARY KEY, on_call INTEGER)");
    table_ = Table();
    Handle* maker = Connected();
    ASSERT_TRUE(Execute(maker, "INSERT INTO " + table_ + " VALUES (1, 1), (2, 1)"));
    for (Handle*& c : pair_) {
      c = Connected();
      ASSERT_TRUE(connector::BeginTransaction(c));
      if (serializable) {
        ASSERT_TRUE(Execute(c, "SET TRANSACTION ISOLATION LEVEL SERIALIZABLE"));
      }
    }
  }

  void Report(const char* what, const Outcome& o) const {
    std::printf("[ figure   ] %s, %s: %s\n", backend().name.c_str(), what,
                o.committed
                    ? "committed"
                    : (o.state + " (" + std::to_string(o.native) + ") " + o.message).c_str());
  }

  std::string table_;
  Handle* pair_[2] = {nullptr, nullptr};
};

// Each sees both rows on call and takes a different one off: together they would leave nobody
// on call. One of them must fail, with a failure worth running again; the other commits.
TEST_P(TransientTest, WriteSkewOfTwoSerializableTransactionsFailsOneTransiently) {
  SetUpPair(true);
  const std::string count = "SELECT COUNT(*) FROM " + table_ + " WHERE on_call = 1";
  ASSERT_EQ(CountOf(pair_[0], count), 2);
  ASSERT_EQ(CountOf(pair_[1], count), 2);
  auto offCall = [this](int id) {
    return [this, id](Handle* c) {
      return Execute(c, "UPDATE " + table_ + " SET on_call = 0 WHERE id = " + std::to_string(id));
    };
  };
  // MariaDB's serializable reads lock what they read, so the first update waits for the second
  // transaction: its own thread.
  auto first = std::async(std::launch::async, [&] { return Finish(pair_[0], offCall(1)); });
  const Outcome second = Finish(pair_[1], offCall(2));
  ASSERT_EQ(first.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const Outcome one = first.get();
  Report("first of a write skew", one);
  Report("second of a write skew", second);
  EXPECT_NE(one.committed, second.committed);
  for (const Outcome* o : {&one, &second}) {
    if (!o->committed) {
      EXPECT_TRUE(o->transient) << o->state << " " << o->message;
      EXPECT_EQ(o->state, "40001");
    }
  }
  EXPECT_EQ(CountOf(Connected(), count), 1);
}

// Each holds a row the other wants next: the server picks a victim, whose failure is worth
// running again; once it rolled back, the other gets its row and commits.
TEST_P(TransientTest, DeadlockVictimFailsTransiently) {
  SetUpPair(false);
  auto set = [this](int id) {
    return "UPDATE " + table_ + " SET on_call = 0 WHERE id = " + std::to_string(id);
  };
  ASSERT_TRUE(Execute(pair_[0], set(1)));
  ASSERT_TRUE(Execute(pair_[1], set(2)));
  auto first = std::async(std::launch::async, [&] {
    return Finish(pair_[0], [&](Handle* c) { return Execute(c, set(2)); });
  });
  auto second = std::async(std::launch::async, [&] {
    return Finish(pair_[1], [&](Handle* c) { return Execute(c, set(1)); });
  });
  ASSERT_EQ(first.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  ASSERT_EQ(second.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const Outcome one = first.get();
  const Outcome two = second.get();
  Report("first of a deadlock", one);
  Report("second of a deadlock", two);
  EXPECT_NE(one.committed, two.committed);
  const Outcome& victim = one.committed ? two : one;
  EXPECT_TRUE(victim.transient) << victim.state << " " << victim.message;
  EXPECT_EQ(victim.state, quirks().deadlockState);
}

INSTANTIATE_TEST_SUITE_P(Backends, TransientTest, ::testing::Values("pgw", "pga", "maria"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           return info.param;
                         });

}  // namespace
}  // namespace vorna_test
