// Time bounds on the real drivers: a login timeout still connects with the right credentials,
// and a query timeout ends a long statement and leaves the connector usable. Timings are printed;
// the bounds asserted only prove "bounded, not hung".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>

#include "behaviour/TimeBound.h"
#include "support/Backend.h"

namespace vorna_test {
namespace {

namespace connector = db::Connector;
namespace Option = db::Option;
using Clock = std::chrono::steady_clock;
using Handle = connector::_Handle;

using TimeBoundTest = BackendTest;

// With a login timeout the library connects by connection string; the credentials must arrive
// as with SQLConnect, and wrong ones must still be refused.
TEST_P(TimeBoundTest, LoginTimeoutConnectsWithTheGivenCredentials) {
  const Backend& b = backend();
  ConnectorPtr c(connector::CreateHandle());
  ASSERT_TRUE(connector::SetOption(c.get(), Option::kLoginTimeoutSeconds, 5));
  ASSERT_TRUE(connector::Connect(c.get(), b.dsn, b.user, b.password));
  EXPECT_TRUE(Answers(c.get()));
  if (quirks().checksCredentials) {
    const std::string output = CapturedStdout(
        [&] { EXPECT_FALSE(connector::Connect(c.get(), b.dsn, b.user, b.password + "-wrong")); });
    EXPECT_EQ(DiagnosticMessages(output).size(), 1U);
  }
}

TEST_P(TimeBoundTest, QueryTimeoutEndsALongStatementAndTheConnectorGoesOn) {
  if (quirks().sleepFunction.empty()) {
    GTEST_SKIP() << "no sleep function; the driver ignores the query timeout (documented)";
  }
  const std::string sleep30 = "SELECT " + quirks().sleepFunction + "(30)";
  Handle* c = Connected();
  ASSERT_TRUE(connector::SetOption(c, Option::kQueryTimeoutSeconds, 1));
  struct Case {
    const char* name;
    bool prepared;
  };
  for (const Case& test : {Case{"ExecuteSQL", false}, Case{"Prepare + Execute", true}}) {
    SCOPED_TRACE(test.name);
    const auto start = Clock::now();
    const bool ran = test.prepared ? connector::Prepare(c, sleep30) && connector::Execute(c)
                                   : connector::ExecuteSQL(c, sleep30);
    const double took = SecondsSince(start);
    std::printf("[ timing ] %s: %s with a 1 s query timeout ended after %.3f s\n",
                backend().name.c_str(), test.name, took);
    EXPECT_FALSE(ran);
    EXPECT_LT(took, 10.0) << "the query timeout did not bound the statement";
    EXPECT_TRUE(Answers(c)) << "the connector is not usable after the timeout";
  }
}

// Taking the timeout back (0) must unbound the session again: MariaDB's is a session variable
// that the library has to reset.
TEST_P(TimeBoundTest, QueryTimeoutTakenBackNoLongerBounds) {
  if (quirks().sleepFunction.empty()) {
    GTEST_SKIP() << "no sleep function";
  }
  const std::string sleep = "SELECT " + quirks().sleepFunction + "(1.5)";
  Handle* c = Connected();
  ASSERT_TRUE(connector::SetOption(c, Option::kQueryTimeoutSeconds, 1));
  EXPECT_FALSE(connector::ExecuteSQL(c, sleep));
  ASSERT_TRUE(connector::SetOption(c, Option::kQueryTimeoutSeconds, 0));
  EXPECT_TRUE(connector::ExecuteSQL(c, sleep));
  EXPECT_TRUE(Answers(c));
}

// Where the driver ignores the timeout (SQLite), setting one must not disturb the statements.
TEST_P(TimeBoundTest, QueryTimeoutLeavesShortStatementsAlone) {
  Handle* c = Connected();
  ASSERT_TRUE(connector::SetOption(c, Option::kQueryTimeoutSeconds, 3));
  ASSERT_TRUE(connector::Prepare(c, "SELECT 41 + 1"));
  for (int i = 0; i < 3; ++i) {
    int value = 0;
    ASSERT_TRUE(connector::Execute(c));
    ASSERT_TRUE(connector::Fetch(c));
    ASSERT_TRUE(connector::GetData(c, 1, value));
    EXPECT_EQ(value, 42);
  }
  EXPECT_TRUE(Answers(c));
}

// IsOptionHonoured answers from the library's table of drivers; this holds it to what each
// driver does: a 1 s query timeout on a statement that runs for minutes ends it within about
// 1 s exactly where the answer is 1 (elsewhere a Cancel after 3 s ends it). A driver that cannot
// be cancelled runs a statement sized to take about 3.5 s instead, which must run to its end.
TEST_P(TimeBoundTest, IsOptionHonouredSaysWhetherTheQueryTimeoutEndsAStatement) {
  Handle* c = Connected();
  const int honoured = connector::IsOptionHonoured(c, Option::kQueryTimeoutSeconds);
  ASSERT_NE(honoured, -1);
  EXPECT_EQ(connector::IsOptionHonoured(c, Option::kLoginTimeoutSeconds), 1);
  std::string statement = LongStatement(quirks());
  if (!quirks().cancels) {
    // The fastest of a few samples, so that a sample slowed by a busy machine does not size a
    // statement that ends before the timeout could be told from its end.
    constexpr long long kSampleRows = 200000;
    double fastest = 1e9;
    for (int sample = 0; sample < 3; ++sample) {
      const auto sampled = Clock::now();
      ASSERT_TRUE(connector::ExecuteSQL(
          c, "SELECT count(*) FROM (" + SeriesSql(quirks(), kSampleRows) + ")"));
      fastest = std::min(fastest, SecondsSince(sampled));
    }
    const double perRow = std::max(fastest, 0.001) / kSampleRows;
    const auto rows = static_cast<long long>(3.5 / perRow);
    statement = "SELECT count(*) FROM (" + SeriesSql(quirks(), rows) + ")";
  }
  ASSERT_TRUE(connector::SetOption(c, Option::kQueryTimeoutSeconds, 1));
  std::promise<void> ended;
  std::thread canceller([c, finished = ended.get_future()] {
    if (finished.wait_for(std::chrono::seconds(3)) == std::future_status::timeout) {
      connector::Cancel(c);
    }
  });
  const auto start = Clock::now();
  const bool ran = connector::ExecuteSQL(c, statement);
  const double took = SecondsSince(start);
  ended.set_value();
  canceller.join();
  std::printf("[ timing ] %s: honoured %d, a 1 s query timeout ended the statement after %.3f s\n",
              backend().name.c_str(), honoured, took);
  EXPECT_EQ(ran, !quirks().cancels) << "only a statement nothing can stop runs to its end";
  if (honoured == 1) {
    EXPECT_LT(took, 2.5) << "the timeout did not end the statement";
  } else {
    EXPECT_GT(took, 1.5) << "a statement sized to outlast the timeout ended early";
  }
  EXPECT_TRUE(Answers(c));
}

VORNA_INSTANTIATE_BACKENDS(TimeBoundTest);

}  // namespace
}  // namespace vorna_test
