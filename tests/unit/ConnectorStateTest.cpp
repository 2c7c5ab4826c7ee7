// The connector's bookkeeping (use count, time stamps, liveness) as a pool sees it, on the
// embedded SQLite data source.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>

#include "Impl/Connector.h"
#include "Impl/UseCount.h"

namespace {

using Vorna::Base::Database::Impl::Connector;

const std::string kDsn = "VornaSQLite";

std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

std::string CapturedStdout(const std::function<void()>& call) {
  std::fflush(stdout);
  testing::internal::CaptureStdout();
  call();
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

int LineCount(const std::string& output) {
  int lines = 0;
  for (auto at = output.find("\r\n"); at != std::string::npos; at = output.find("\r\n", at + 2)) {
    ++lines;
  }
  return lines;
}

// Runs `call` and checks that it stamped the last-used time with the clock of that moment.
template <typename Call>
void ExpectStampsLastUsed(const Connector& c, Call call) {
  const std::int64_t before = Now();
  call();
  const std::int64_t after = Now();
  EXPECT_GE(c.GetLastUsedTime(), before);
  EXPECT_LE(c.GetLastUsedTime(), after);
}

TEST(ConnectorStateTest, FreshConnectorIsAliveAndUnused) {
  Connector c;
  EXPECT_TRUE(c.IsAlive());
  EXPECT_EQ(c.GetUseCount(), 0);
  EXPECT_EQ(c.GetConnectTime(), 0);
  EXPECT_EQ(c.GetLastUsedTime(), 0);
}

// Only Connect, Execute and ExecuteSQL touch the bookkeeping; the other operations leave a
// never-used connector's zero stamps and count alone.
TEST(ConnectorStateTest, OnlyConnectAndExecutionsMoveTheBookkeeping) {
  struct Case {
    const char* name;
    std::function<void(Connector&)> call;
  };
  const Case untouched[] = {
      {"Prepare", [](Connector& c) { c.Prepare("SELECT 1"); }},
      {"Fetch", [](Connector& c) { c.Fetch(); }},
      {"SetParam", [](Connector& c) { c.SetParam(1, 5); }},
      {"GetData",
       [](Connector& c) {
         int value = 0;
         c.GetData(1, value);
       }},
      {"IsAlive", [](Connector& c) { c.IsAlive(); }},
      {"Disconnect", [](Connector& c) { c.Disconnect(); }},
  };
  Connector c;
  CapturedStdout([&] {
    for (const Case& test : untouched) {
      SCOPED_TRACE(test.name);
      test.call(c);
      EXPECT_EQ(c.GetUseCount(), 0);
      EXPECT_EQ(c.GetConnectTime(), 0);
      EXPECT_EQ(c.GetLastUsedTime(), 0);
    }
  });
}

TEST(ConnectorStateTest, ExecutionsCountAndStampEvenWhenTheyFail) {
  struct Case {
    const char* name;
    std::function<bool(Connector&)> call;
    bool result;
  };
  const Case cases[] = {
      {"Execute before Prepare", [](Connector& c) { return c.Execute(); }, false},
      {"ExecuteSQL unconnected", [](Connector& c) { return c.ExecuteSQL("SELECT 1"); }, false},
      {"Execute again", [](Connector& c) { return c.Execute(); }, false},
  };
  Connector c;
  int count = 0;
  const std::string output = CapturedStdout([&] {
    for (const Case& test : cases) {
      SCOPED_TRACE(test.name);
      bool result = !test.result;
      ExpectStampsLastUsed(c, [&] { result = test.call(c); });
      EXPECT_EQ(result, test.result);
      EXPECT_EQ(c.GetUseCount(), ++count);
      EXPECT_EQ(c.GetConnectTime(), 0) << "only Connect stamps the connect time";
    }
  });
  EXPECT_EQ(output, "") << "Execute and ExecuteSQL print nothing";
}

// Both stamps of a Connect lie between the clock readings around it; the last-used stamp is
// read second and may be one second later. Checked on a connector that has no earlier stamp.
void ExpectConnectStamps(const std::string& dsn, bool connects) {
  Connector c;
  const std::int64_t before = Now();
  CapturedStdout([&] { EXPECT_EQ(c.Connect(dsn, "", ""), connects); });
  const std::int64_t after = Now();
  EXPECT_GE(c.GetConnectTime(), before);
  EXPECT_LE(c.GetConnectTime(), after);
  EXPECT_GE(c.GetLastUsedTime(), c.GetConnectTime());
  EXPECT_LE(c.GetLastUsedTime(), c.GetConnectTime() + 1);
  EXPECT_LE(c.GetLastUsedTime(), after);
  EXPECT_EQ(c.GetUseCount(), 0);
}

TEST(ConnectorStateTest, ConnectResetsTheCountAndStampsBothTimes) {
  ExpectConnectStamps(kDsn, true);
  Connector c;
  c.ExecuteSQL("SELECT 1");
  c.Execute();
  ASSERT_EQ(c.GetUseCount(), 2);
  ASSERT_TRUE(c.Connect(kDsn, "", ""));
  EXPECT_EQ(c.GetUseCount(), 0);

  // Successful uses count like failed ones.
  const struct {
    const char* name;
    std::function<bool()> call;
    int countAfter;
  } uses[] = {
      {"ExecuteSQL", [&] { return c.ExecuteSQL("SELECT 1"); }, 1},
      {"Prepare", [&] { return c.Prepare("SELECT 1"); }, 1},
      {"Execute", [&] { return c.Execute(); }, 2},
      {"Fetch", [&] { return c.Fetch(); }, 2},
      {"Execute again", [&] { return c.Execute(); }, 3},
  };
  for (const auto& use : uses) {
    SCOPED_TRACE(use.name);
    EXPECT_TRUE(use.call());
    EXPECT_EQ(c.GetUseCount(), use.countAfter);
  }
  ASSERT_TRUE(c.Connect(kDsn, "", ""));
  EXPECT_EQ(c.GetUseCount(), 0) << "a second Connect";
}

TEST(ConnectorStateTest, FailedConnectStampsResetsAndPrintsOneLine) {
  ExpectConnectStamps("VornaNoSuchSource", false);
  Connector c;
  c.ExecuteSQL("SELECT 1");
  ASSERT_EQ(c.GetUseCount(), 1);
  bool connected = true;
  const std::string output =
      CapturedStdout([&] { connected = c.Connect("VornaNoSuchSource", "user", "secret-pw"); });
  EXPECT_FALSE(connected);
  EXPECT_EQ(LineCount(output), 1) << output;
  EXPECT_EQ(output.rfind("test ", 0), 0U) << output;
  EXPECT_GT(output.size(), std::string("test \r\n").size()) << "the driver's message is missing";
  EXPECT_EQ(output.find("secret-pw"), std::string::npos) << output;
  EXPECT_EQ(c.GetUseCount(), 0);
  EXPECT_TRUE(c.IsAlive()) << "a failed Connect is not a Disconnect";
  EXPECT_FALSE(c.ExecuteSQL("SELECT 1")) << "not connected";
}

TEST(ConnectorStateTest, DisconnectMakesTheConnectorDeadForGood) {
  struct Case {
    const char* name;
    bool connectFirst;
    int disconnects;
  };
  const Case cases[] = {
      {"never connected", false, 1},
      {"never connected, twice", false, 2},
      {"connected", true, 1},
      {"connected, twice", true, 2},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Connector c;
    if (test.connectFirst) {
      ASSERT_TRUE(c.Connect(kDsn, "", ""));
      ASSERT_TRUE(c.ExecuteSQL("SELECT 1"));
    }
    const int count = c.GetUseCount();
    const std::int64_t lastUsed = c.GetLastUsedTime();
    for (int i = 0; i < test.disconnects; ++i) {
      EXPECT_TRUE(c.Disconnect());
      EXPECT_FALSE(c.IsAlive());
    }
    EXPECT_EQ(c.GetUseCount(), count);
    EXPECT_EQ(c.GetLastUsedTime(), lastUsed);
    EXPECT_FALSE(c.Fetch()) << "the statement survived Disconnect";

    // Connecting again works, but the connector stays dead.
    ASSERT_TRUE(c.Connect(kDsn, "", ""));
    EXPECT_FALSE(c.IsAlive());
    ASSERT_TRUE(c.Prepare("SELECT 7"));
    ASSERT_TRUE(c.Execute());
    ASSERT_TRUE(c.Fetch());
    int value = 0;
    EXPECT_TRUE(c.GetData(1, value));
    EXPECT_EQ(value, 7);
    EXPECT_EQ(c.GetUseCount(), 1);
    EXPECT_FALSE(c.IsAlive());
  }
}

// Connect drops the statement with its parameters before it makes the new connection: the old
// statement cannot be executed, and parameters do not reach the next one.
TEST(ConnectorStateTest, ConnectDropsThePreparedStatement) {
  Connector c;
  ASSERT_TRUE(c.Connect(kDsn, "", ""));
  ASSERT_TRUE(c.Prepare("SELECT ?"));
  ASSERT_TRUE(c.SetParam(1, 5));
  ASSERT_TRUE(c.Connect(kDsn, "", ""));
  EXPECT_FALSE(c.Execute());
  EXPECT_FALSE(c.SetParam(1, 5));
  EXPECT_EQ(c.GetUseCount(), 1) << "the failed Execute still counts";
  ASSERT_TRUE(c.Prepare("SELECT 3"));
  ASSERT_TRUE(c.Execute());
  ASSERT_TRUE(c.Fetch());
  int value = 0;
  EXPECT_TRUE(c.GetData(1, value));
  EXPECT_EQ(value, 3);
}

// A pooled connector may execute more than 2^31 statements between two connects: the count wraps
// around like the unsigned counter it is (signed overflow would be undefined, and the sanitizer
// build stops at it) and still reads as an int.
TEST(UseCountTest, WrapsAroundInsteadOfOverflowing) {
  struct Case {
    std::uint32_t start;
    int afterOne;
  };
  const Case cases[] = {
      {0, 1},
      {static_cast<std::uint32_t>(INT32_MAX), INT32_MIN},
      {UINT32_MAX, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    Vorna::Base::Database::Impl::UseCount count(c.start);
    count.Add();
    EXPECT_EQ(count.Get(), c.afterOne);
    count.Reset();
    EXPECT_EQ(count.Get(), 0);
  }
}

}  // namespace
