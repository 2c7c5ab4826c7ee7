// Cancel from a second thread: it reaches the driver's own SQLCancel with the driver's handle of
// the statement that is running, stops each kind of call, does nothing without a running call,
// and never uses a handle that the owner frees or replaces meanwhile.
#include <Vorna/Base/Database.h>
#include <Vorna/Base/System.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "ScriptedDriver.h"

namespace Vorna::Test {
namespace {

namespace Connector = Base::Database::Connector;
namespace Runtime = Base::System::Runtime;

using Clock = std::chrono::steady_clock;
constexpr unsigned int kUnrelatedError = 0x1234ABCDU;
constexpr int kLongCallMs = 20000;  // far beyond the test's bound: only a cancel ends it early

// Waits until a call of `function` has entered the driver (bounded).
void WaitUntilPending(const ScriptedDriver& driver, const char* function) {
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (driver.Pending(function) == 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(driver.Pending(function), 1) << function << " never reached the driver";
}

class CancelTest : public ScriptedDriverTest {
 protected:
  void SetUp() override {
    ScriptedDriverTest::SetUp();
    driver_.Result(1, {{Cell("7")}, {Cell("8")}});
    ASSERT_TRUE(Connector::Connect(connector_.get(), kScriptedDsn, "", ""));
  }

  ConnectorPtr connector_ = MakeConnector();
};

TEST_F(CancelTest, StopsEachKindOfRunningCallThroughTheDriversOwnEntry) {
  using Step = std::function<bool(Connector::_Handle*)>;
  struct Case {
    const char* function;  // the driver call that runs long
    Step before;           // brings the connector to the call
    Step call;             // the owner's call that Cancel stops
  };
  const Step prepare = [](Connector::_Handle* c) { return Connector::Prepare(c, "SELECT 1"); };
  const Step execute = [](Connector::_Handle* c) { return Connector::Execute(c); };
  const Step prepareAndExecute = [=](Connector::_Handle* c) { return prepare(c) && execute(c); };
  const Step prepareExecuteFetch = [=](Connector::_Handle* c) {
    return prepareAndExecute(c) && Connector::Fetch(c);
  };
  const std::vector<Case> cases = {
      {"SQLExecute", prepare, execute},
      {"SQLExecDirect", [](Connector::_Handle*) { return true; },
       [](Connector::_Handle* c) { return Connector::ExecuteSQL(c, "SELECT 1"); }},
      {"SQLFetch", prepareAndExecute, [](Connector::_Handle* c) { return Connector::Fetch(c); }},
      {"SQLGetData", prepareExecuteFetch,
       [](Connector::_Handle* c) {
         int value = 0;
         return Connector::GetData(c, 1, value);
       }},
      // A batch's execution is marked like any other.
      {"SQLExecute",
       [](Connector::_Handle* c) {
         return Connector::Prepare(c, "INSERT INTO t VALUES (?)") && Connector::SetParam(c, 1, 5) &&
                Connector::AddBatch(c) && Connector::SetParam(c, 1, 6) && Connector::AddBatch(c);
       },
       [](Connector::_Handle* c) { return Connector::ExecuteBatch(c); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.function);
    ASSERT_TRUE(c.before(connector_.get()));
    driver_.Reset();
    driver_.Result(1, {{Cell("7")}, {Cell("8")}});
    driver_.Delay(c.function, 1, kLongCallMs);
    const auto start = Clock::now();
    auto owner = std::async(std::launch::async, [&] { return c.call(connector_.get()); });
    WaitUntilPending(driver_, c.function);
    Runtime::SetLastError(kUnrelatedError);
    EXPECT_TRUE(Connector::Cancel(connector_.get()));
    EXPECT_EQ(Runtime::GetLastError(), kUnrelatedError);
    EXPECT_FALSE(owner.get());
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10)) << "the cancel did not end the call";

    // The owner's failure is the stopped call's; the connector's last operation is that call.
    std::string state;
    int native = 0;
    std::string message;
    ASSERT_TRUE(Connector::GetDiagnostic(connector_.get(), state, native, message));
    EXPECT_EQ(state, "HY008");
    // The driver saw its own handle of the running statement: the same id as the call's.
    const std::vector<DriverCall> cancels = driver_.Calls("SQLCancel");
    const std::vector<DriverCall> stopped = driver_.Calls(c.function);
    ASSERT_EQ(cancels.size(), 1U) << driver_.Dump();
    ASSERT_EQ(stopped.size(), 1U) << driver_.Dump();
    EXPECT_EQ(*cancels[0].Str("stmt"), *stopped[0].Str("stmt"));
    EXPECT_EQ(cancels[0].Int("stopped"), 1);
    EXPECT_EQ(cancels[0].Int("rc"), SQL_SUCCESS);

    // Usable again at once.
    EXPECT_TRUE(Connector::ExecuteSQL(connector_.get(), "SELECT 1"));
  }
}

TEST_F(CancelTest, WithNothingRunningMakesNoDriverCallAndKeepsTheLastOperation) {
  ConnectorPtr unconnected = MakeConnector();
  EXPECT_TRUE(Connector::Cancel(unconnected.get()));

  // Idle states: connected only, prepared, a cursor open between fetches, after a failure.
  ASSERT_TRUE(Connector::Prepare(connector_.get(), "SELECT 1"));
  EXPECT_TRUE(Connector::Cancel(connector_.get()));
  ASSERT_TRUE(Connector::Execute(connector_.get()));
  ASSERT_TRUE(Connector::Fetch(connector_.get()));
  EXPECT_TRUE(Connector::Cancel(connector_.get()));
  int value = 0;
  EXPECT_TRUE(Connector::GetData(connector_.get(), 1, value));  // the cursor is untouched
  EXPECT_EQ(value, 7);
  EXPECT_TRUE(Connector::Fetch(connector_.get()));

  driver_.Fail("SQLExecute", 0, "42000", "scripted syntax error");
  EXPECT_FALSE(Connector::Execute(connector_.get()));
  EXPECT_TRUE(Connector::Cancel(connector_.get()));
  std::string state;
  int native = 0;
  std::string message;
  ASSERT_TRUE(Connector::GetDiagnostic(connector_.get(), state, native, message));
  EXPECT_EQ(state, "42000");
  EXPECT_TRUE(driver_.Calls("SQLCancel").empty()) << driver_.Dump();
}

// A canceller still inside the driver's SQLCancel when the call it was meant for ends: the
// owner's call returns at once, without waiting for the canceller, and the next call on the same
// handle starts only once the canceller is out, so the late cancel stops nothing.
TEST_F(CancelTest, ACancelOutlivingItsCallNeitherHoldsTheOwnerNorReachesTheNextCall) {
  constexpr int kFirstCallMs = 200;
  constexpr int kCancelMs = 800;  // the driver's SQLCancel takes this long
  ASSERT_TRUE(Connector::Prepare(connector_.get(), "SELECT 1"));
  driver_.Reset();
  driver_.Delay("SQLExecute", 1, kFirstCallMs);
  driver_.Delay("SQLCancel", 1, kCancelMs);
  driver_.Delay("SQLExecute", 2, 1500);  // running when the late SQLCancel acts
  const auto start = Clock::now();
  Clock::time_point firstEnded;
  auto owner = std::async(std::launch::async, [&] {
    const bool first = Connector::Execute(connector_.get());
    firstEnded = Clock::now();
    return first && Connector::Execute(connector_.get());
  });
  WaitUntilPending(driver_, "SQLExecute");
  auto canceller =
      std::async(std::launch::async, [&] { return Connector::Cancel(connector_.get()); });
  EXPECT_TRUE(owner.get()) << "the late cancel stopped the next call: " << driver_.Dump();
  EXPECT_TRUE(canceller.get());
  EXPECT_LT(firstEnded - start, std::chrono::milliseconds(kCancelMs - 200))
      << "the owner's call waited for the canceller";
  const std::vector<DriverCall> cancels = driver_.Calls("SQLCancel");
  ASSERT_EQ(cancels.size(), 1U) << driver_.Dump();
  EXPECT_EQ(cancels[0].Int("stopped"), 0);
}

// The owner keeps freeing and replacing its statement (ExecuteSQL and Prepare allocate a fresh
// handle each time) while another thread cancels without pause. Under TSan and ASan this shows
// that a Cancel never reaches a handle the owner has freed; everywhere it shows that every
// SQLCancel the driver saw named a live statement, and that the connector works afterwards.
TEST_F(CancelTest, NeverUsesAHandleTheOwnerFreesOrReplaces) {
  driver_.Delay("SQLExecute", 0, 1);
  driver_.Delay("SQLExecDirect", 0, 1);
  std::atomic<bool> done{false};
  std::thread canceller([&] {
    while (!done.load()) {
      Connector::Cancel(connector_.get());
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  const auto deadline = Clock::now() + std::chrono::seconds(2);
  int rounds = 0;
  for (; rounds < 400 && Clock::now() < deadline; ++rounds) {
    int value = 0;
    if (rounds % 2 == 0) {
      Connector::ExecuteSQL(connector_.get(), "SELECT 1");
    } else if (Connector::Prepare(connector_.get(), "SELECT 1")) {
      Connector::Execute(connector_.get());
    }
    Connector::Fetch(connector_.get());
    Connector::GetData(connector_.get(), 1, value);
  }
  done.store(true);
  canceller.join();

  int stoppedCalls = 0;
  for (const DriverCall& call : driver_.Calls("SQLCancel")) {
    EXPECT_NE(*call.Str("stmt"), "unknown") << call.line;
    EXPECT_EQ(call.Int("rc"), SQL_SUCCESS) << call.line;
    stoppedCalls += static_cast<int>(call.Int("stopped"));
  }
  EXPECT_GT(stoppedCalls, 0) << "no cancel met a running call in " << rounds << " rounds";
  driver_.Reset();
  driver_.Result(1, {{Cell("7")}});
  ASSERT_TRUE(Connector::ExecuteSQL(connector_.get(), "SELECT 1"));
  ASSERT_TRUE(Connector::Fetch(connector_.get()));
}

// A driver without a SQLCancel of its own, whose library depends on one that defines a
// look-alike (as the driver manager does): Cancel refuses at once and never calls the look-alike
// with the driver's statement handle, and the running call goes on to its end.
TEST(CancelWithoutDriverEntryTest, RefusesAndNeverCallsALookalikeFromADependency) {
  const ScriptedDriver& driver = ScriptedDriver::GetWithoutCancel();
  driver.Reset();
  ConnectorPtr connector = MakeConnector();
  ASSERT_TRUE(Connector::Connect(connector.get(), kNoCancelDsn, "", ""));
  const int lookalikeCallsBefore = LookalikeCancelCalls();
  constexpr int kCallMs = 1000;
  driver.Delay("SQLExecDirect", 1, kCallMs);
  const auto start = Clock::now();
  auto owner = std::async(std::launch::async,
                          [&] { return Connector::ExecuteSQL(connector.get(), "SELECT 1"); });
  WaitUntilPending(driver, "SQLExecDirect");
  EXPECT_FALSE(Connector::Cancel(connector.get()));
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(kCallMs)) << "Cancel waited";
  EXPECT_TRUE(owner.get()) << "the call was stopped although Cancel refused";
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(kCallMs));
  EXPECT_EQ(LookalikeCancelCalls(), lookalikeCallsBefore);
}

}  // namespace
}  // namespace Vorna::Test
