// Pools and leases of the C++ layer on every driver: a lease goes back on every way out of its
// scope, exceptions included, and one whose connection was lost is replaced, not lent again.
#include <Vorna/Base/Database.hpp>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "reliability/ServerControl.h"
#include "support/Backend.h"

namespace vorna_test {
namespace {

namespace sql = db::Sql;

class LeaseTest : public BackendTest {
 protected:
  // Each test builds its own pool on the backend under test. The tests rely on `capacity`
  // connectors being open before the first Get: MakePool(2, 2) must report a Size of 2 at once.
  sql::Pool MakePool(int capacity, int maximum) const {
    return {backend().dsn, backend().user, backend().password, capacity, maximum};
  }
};

// All cases run in turn on one pool of two, so a connector that one case leaks or loses also
// upsets the counts of the next.
TEST_P(LeaseTest, LeaseGoesBackOnEveryWayOut) {
  struct Case {
    const char* name;
    std::function<void(sql::Pool&)> use;
  };
  const std::vector<Case> cases = {
      {"end of scope", [](sql::Pool& p) { p.Get().Execute("SELECT 1"); }},
      {"refused statement",
       [](sql::Pool& p) {
         sql::Lease lease = p.Get();
         lease.Execute("SELECT * FROM vorna_no_such_table WHERE 1 = ?", 1);
       }},
      {"exception of the caller's own",
       [](sql::Pool& p) {
         sql::Lease lease = p.Get();
         lease.Execute("SELECT 1").Value<int>();
         throw std::runtime_error("the caller gives up");
       }},
      {"returned early, then moved",
       [](sql::Pool& p) {
         sql::Lease lease = p.Get();
         lease.Return();
         EXPECT_FALSE(lease);
         EXPECT_EQ(p.UsingSize(), 0U);
         // Moving from a returned lease gives another empty one. Destroying both must not give the
         // connector back a second time.
         sql::Lease other = std::move(lease);
       }},
      {"moved into another lease",
       [](sql::Pool& p) {
         sql::Lease first = p.Get();
         sql::Lease second = std::move(first);
         // The moved-from state is the point here.
         // NOLINTNEXTLINE(bugprone-use-after-move,clang-analyzer-cplusplus.Move)
         EXPECT_FALSE(first);
         EXPECT_EQ(p.UsingSize(), 1U);
         // The right side runs first, so both connectors are lent for a moment: UsingSize goes
         // from 1 to 2 and back to 1. With a maximum of 1 this Get would throw.
         second = p.Get();  // gives back the first connector, takes another
         EXPECT_EQ(p.UsingSize(), 1U);
       }},
  };
  sql::Pool pool = MakePool(2, 2);
  ASSERT_EQ(pool.Size(), 2U);
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    try {
      test.use(pool);
    } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): only the way out counts
    }
    // The counts are read after the catch, when unwinding has already destroyed the leases of the
    // case.
    EXPECT_EQ(pool.UsingSize(), 0U);
    EXPECT_EQ(pool.IdleSize(), 2U) << "a healthy connector was dropped";
    EXPECT_EQ(pool.Size(), 2U);
  }
}

TEST_P(LeaseTest, EmptyPoolThrowsOrGivesAnEmptyLease) {
  sql::Pool pool = MakePool(1, 1);
  sql::Lease held = pool.Get();
  ASSERT_TRUE(held);
  EXPECT_FALSE(pool.TryGet());
  EXPECT_THROW(pool.Get(), sql::Error);
  held.Return();
  // The refused attempts above must not have used up the pool's only place.
  EXPECT_EQ(pool.Get().Execute("SELECT 3").Value<int>(), 3);
}

TEST_P(LeaseTest, WaitingLeaseGetsTheConnectorThatComesBack) {
  using Clock = std::chrono::steady_clock;
  const auto wait = std::chrono::milliseconds(100);
  sql::Pool pool = MakePool(1, 1);
  sql::Lease held = pool.Get();
  ASSERT_TRUE(held);
  auto start = Clock::now();
  EXPECT_FALSE(pool.TryGet(wait));
  EXPECT_GE(Clock::now() - start, wait) << "gave up before the timeout";
  EXPECT_THROW(pool.Get(wait), sql::Error);
  // The TryGet and the Get that ran out of time count once each.
  EXPECT_EQ(pool.GetStatistic(db::Statistic::kWaitTimeouts), 2U);

  // The clock starts before the thread does, so the giver's 300 ms sleep lies wholly inside the
  // measured wait.
  start = Clock::now();
  // The closure takes over the lease and leaves `held` empty, so the connector comes back from
  // another thread. It is mutable because Return changes the lease.
  std::thread giver([lease = std::move(held)]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    lease.Return();
  });
  sql::Lease taken = pool.Get(std::chrono::seconds(10));
  const auto waited = Clock::now() - start;
  giver.join();
  ASSERT_TRUE(taken);
  EXPECT_GE(waited, std::chrono::milliseconds(300)) << "lent while another lease held it";
  EXPECT_LT(waited, std::chrono::seconds(10));
  EXPECT_EQ(taken.Execute("SELECT 4").Value<int>(), 4);
  EXPECT_EQ(pool.UsingSize(), 1U);
}

TEST_P(LeaseTest, LeaseOfALostConnectionIsReplaced) {
  if (!quirks().isServer || !quirks().sessionFollowsClient) {
    GTEST_SKIP() << "no server session of its own to end";
  }
  const std::string& name = backend().name;
  sql::Pool pool = MakePool(1, 1);
  // Declared outside the try block so that the replacement's session can be compared with it
  // afterwards.
  long long killed = -1;
  try {
    sql::Lease lease = pool.Get();
    killed = SessionIdOf(lease.Handle(), name);
    ASSERT_GT(killed, 0);
    ASSERT_TRUE(KillSession(name, killed));
    // Polls every 20 ms, for at most 20 s, until the server no longer lists the session, so that
    // the next statement meets a dead connection.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (SessionExists(name, killed) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    lease.Execute("SELECT 1").Value<int>();
    ADD_FAILURE() << "a killed session answered";
  } catch (const sql::Error& error) {
    EXPECT_TRUE(error.IsConnectionLost()) << error.what();
  }
  // The lease went back during the unwinding, disconnected: the pool dropped it.
  EXPECT_EQ(pool.UsingSize(), 0U);
  EXPECT_EQ(pool.Size(), 0U);
  // The pool's maximum is 1, so this Get can only open a new connection because the lost one no
  // longer counts.
  sql::Lease replacement = pool.Get();
  const long long session = SessionIdOf(replacement.Handle(), name);
  EXPECT_GT(session, 0);
  EXPECT_NE(session, killed);
}

VORNA_INSTANTIATE_BACKENDS(LeaseTest);

}  // namespace
}  // namespace vorna_test
