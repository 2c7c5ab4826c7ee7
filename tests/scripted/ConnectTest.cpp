// What the driver receives from Connect and Prepare, and the diagnostic line they print when the
// driver refuses.
#include <Vorna/Base/Database.h>
#include <Vorna/Base/System.h>

#include <functional>
#include <memory>
#include <string>

#include "ScriptedDriver.h"

namespace Vorna::Test {
namespace {

namespace Database = Base::Database;
namespace Connector = Base::Database::Connector;
namespace Pool = Base::Database::ConnectorPool;
namespace Option = Base::Database::Option;

// A message of `length` characters that shows where it was cut.
std::string Message(std::size_t length) {
  std::string message;
  for (std::size_t i = 0; i < length; ++i) {
    message += static_cast<char>('a' + i % 26);
  }
  return message;
}

// unixODBC copies the driver's diagnostics of a refused SQLConnect into its own records and puts
// this in front of each message; statement diagnostics reach the caller unchanged.
const std::string kConnectPrefix = "[unixODBC]";

using ConnectTest = ScriptedDriverTest;

TEST_F(ConnectTest, EmptyUserAndPasswordReachTheDriverAsNullWithNts) {
  struct Case {
    const char* user = nullptr;
    const char* password = nullptr;
    std::optional<std::string> sentUser;
    std::optional<std::string> sentPassword;
  };
  const Case cases[] = {
      {"", "", std::nullopt, std::nullopt},
      {"alice", "", "alice", std::nullopt},
      {"", "secret", std::nullopt, "secret"},
      {"alice", "secret", "alice", "secret"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("user '") + c.user + "', password '" + c.password + "'");
    driver_.Reset();
    ConnectorPtr connector = MakeConnector();
    ASSERT_TRUE(Connector::Connect(connector.get(), kScriptedDsn, c.user, c.password));
    const auto connects = driver_.Calls("SQLConnect");
    ASSERT_EQ(connects.size(), 1u) << driver_.Dump();
    EXPECT_EQ(connects[0].Str("server"), std::string(kScriptedDsn));
    EXPECT_EQ(connects[0].Str("user"), c.sentUser);
    EXPECT_EQ(connects[0].Str("auth"), c.sentPassword);
    for (const char* length : {"serverLength", "userLength", "authLength"}) {
      EXPECT_EQ(connects[0].Int(length), SQL_NTS) << length;
    }
  }
}

TEST_F(ConnectTest, OnlyTheTwoSuccessCodesConnect) {
  struct Case {
    SQLRETURN answer;
    bool connected;
  };
  const Case cases[] = {
      {SQL_SUCCESS, true},
      {SQL_SUCCESS_WITH_INFO, true},
      {SQL_ERROR, false},
      {SQL_NO_DATA, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("driver answers " + std::to_string(c.answer));
    driver_.Reset();
    driver_.Answer("SQLConnect", 1, c.answer, "01000", "scripted answer");
    ConnectorPtr connector = MakeConnector();
    bool connected = false;
    const std::string printed = CaptureStdout(
        [&] { connected = Connector::Connect(connector.get(), kScriptedDsn, "", ""); });
    EXPECT_EQ(connected, c.connected);
    EXPECT_EQ(printed, c.connected ? "" : "test " + kConnectPrefix + "scripted answer\r\n");
  }
}

// Every Connect starts on a fresh connection handle: the old connection is ended and its handle
// freed first, also when the new attempt fails.
TEST_F(ConnectTest, SecondConnectEndsTheFirstConnectionBeforeTheNext) {
  for (const bool secondSucceeds : {true, false}) {
    SCOPED_TRACE(secondSucceeds ? "second connect succeeds" : "second connect refused");
    driver_.Reset();
    if (!secondSucceeds) {
      driver_.Fail("SQLConnect", 2, "08001", "refused");
    }
    ConnectorPtr connector = MakeConnector();
    ASSERT_TRUE(Connector::Connect(connector.get(), kScriptedDsn, "", ""));
    CaptureStdout([&] {
      EXPECT_EQ(Connector::Connect(connector.get(), kScriptedDsn, "", ""), secondSucceeds);
    });

    std::vector<std::string> sequence;
    for (const DriverCall& call : driver_.Log()) {
      if (call.name == "SQLConnect" || call.name == "SQLDisconnect" ||
          (call.name == "SQLFreeHandle" && call.Has("dbc"))) {
        sequence.push_back(call.name + " dbc=" + *call.Str("dbc"));
      }
    }
    const std::vector<std::string> expected = {"SQLConnect dbc=1", "SQLDisconnect dbc=1",
                                               "SQLFreeHandle dbc=1", "SQLConnect dbc=2"};
    ASSERT_GE(sequence.size(), expected.size()) << driver_.Dump();
    EXPECT_EQ(std::vector<std::string>(sequence.begin(), sequence.begin() + 4), expected)
        << driver_.Dump();
    EXPECT_EQ(driver_.OpenHandles(SQL_HANDLE_DBC), secondSucceeds ? 1 : 0);
  }
}

// The line carries the first 255 characters of the first diagnostic record.
TEST_F(ConnectTest, FailedConnectPrintsTheDriverMessageCutTo255) {
  for (const std::size_t length : {0, 1, 254, 255, 256, 300, 1000}) {
    SCOPED_TRACE("message of " + std::to_string(length) + " characters");
    driver_.Reset();
    const std::string message = Message(length);
    driver_.Fail("SQLConnect", 1, "08001", message);
    ConnectorPtr connector = MakeConnector();
    const std::string printed = CaptureStdout(
        [&] { EXPECT_FALSE(Connector::Connect(connector.get(), kScriptedDsn, "", "")); });
    EXPECT_EQ(printed, "test " + (kConnectPrefix + message).substr(0, 255) + "\r\n");
  }
}

TEST_F(ConnectTest, FailedConnectWithoutDiagnosticPrintsAnEmptyMessage) {
  driver_.Answer("SQLConnect", 1, SQL_ERROR);  // no record posted
  ConnectorPtr connector = MakeConnector();
  const std::string printed = CaptureStdout(
      [&] { EXPECT_FALSE(Connector::Connect(connector.get(), kScriptedDsn, "", "")); });
  EXPECT_EQ(printed, "test \r\n");
}

// A refused prepare reports the statement handle's message; when no statement handle could be
// made, the connection handle's. The message is printed as it stands, '%' included.
TEST_F(ConnectTest, FailedPreparePrintsTheMessageOfTheHandleThatFailed) {
  struct Case {
    const char* what;
    const char* function;
    int nth;  // SQLAllocHandle counts the environment and connection allocations first
    std::string message;
  };
  const Case cases[] = {
      {"prepare refused", "SQLPrepare", 1, "no such table: t"},
      {"message with format characters", "SQLPrepare", 1, "100% %s %n done"},
      {"long message", "SQLPrepare", 1, Message(300)},
      {"statement allocation refused", "SQLAllocHandle", 3, "out of statements"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    driver_.Reset();
    driver_.Fail(c.function, c.nth, "42S02", c.message);
    ConnectorPtr connector = MakeConnector();
    ASSERT_TRUE(Connector::Connect(connector.get(), kScriptedDsn, "", ""));
    const std::string printed =
        CaptureStdout([&] { EXPECT_FALSE(Connector::Prepare(connector.get(), "select 1")); });
    EXPECT_EQ(printed, "test " + c.message.substr(0, 255) + "\r\n") << driver_.Dump();
  }
}

TEST_F(ConnectTest, PrepareAnswersFollowTheSuccessTest) {
  struct Case {
    SQLRETURN answer;
    bool prepared;
    const char* printed;  // the driver manager reads no records after SQL_NO_DATA
  };
  const Case cases[] = {
      {SQL_SUCCESS_WITH_INFO, true, ""},
      {SQL_NO_DATA, false, "test \r\n"},
      {SQL_ERROR, false, "test scripted answer\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("driver answers " + std::to_string(c.answer));
    driver_.Reset();
    driver_.Answer("SQLPrepare", 1, c.answer, "01000", "scripted answer");
    ConnectorPtr connector = MakeConnector();
    ASSERT_TRUE(Connector::Connect(connector.get(), kScriptedDsn, "", ""));
    bool prepared = false;
    const std::string printed =
        CaptureStdout([&] { prepared = Connector::Prepare(connector.get(), "select 1"); });
    EXPECT_EQ(prepared, c.prepared);
    EXPECT_EQ(printed, c.printed);
  }
}

struct PoolDeleter {
  void operator()(Pool::_Handle* pool) const { Pool::DestroyHandle(pool); }
};
using PoolPtr = std::unique_ptr<Pool::_Handle, PoolDeleter>;

// The driver message of the connector's last failure, through GetDiagnostic.
std::string DiagnosticOf(Connector::_Handle* connector) {
  std::string state;
  int native = 0;
  std::string message;
  Connector::GetDiagnostic(connector, state, native, message);
  return message;
}

// With kPrintFailures 0, wherever it was set, a refused Connect or Prepare prints nothing; the
// message is still there for GetDiagnostic. A connector whose value is 1 prints as before.
TEST_F(ConnectTest, PrintFailuresZeroSilencesTheLineWhereverItIsSet) {
  struct Case {
    const char* name;
    bool printed;
    // Gives a connector, set up with the value under test, whose next Connect fails and whose
    // connect after that succeeds. `keep` holds what must outlive the case.
    std::function<Connector::_Handle*(std::shared_ptr<void>& keep)> make;
  };
  const auto own = [](long long value) {
    return [value](std::shared_ptr<void>& keep) {
      auto connector =
          std::shared_ptr<Connector::_Handle>(Connector::CreateHandle(), Connector::DestroyHandle);
      EXPECT_TRUE(Connector::SetOption(connector.get(), Option::kPrintFailures, value));
      keep = connector;
      return connector.get();
    };
  };
  // A lent connector; the pool's value changes while it is lent.
  const auto lent = [](std::shared_ptr<void>& keep) {
    auto pool = std::shared_ptr<Pool::_Handle>(
        Pool::CreateHandle("quiet", kScriptedDsn, "", "", 1, 1, 0), Pool::DestroyHandle);
    Connector::_Handle* connector = Pool::Get(pool.get());
    EXPECT_NE(connector, nullptr);
    EXPECT_TRUE(Pool::SetOption(pool.get(), Option::kPrintFailures, 0));
    keep = pool;
    return connector;
  };
  const Case cases[] = {
      {"connector value 1", true, own(1)},
      {"connector value 0", false, own(0)},
      {"process default 0", false,
       [](std::shared_ptr<void>& keep) {
         EXPECT_TRUE(Database::SetDefaultOption(Option::kPrintFailures, 0));
         auto connector = std::shared_ptr<Connector::_Handle>(Connector::CreateHandle(),
                                                              Connector::DestroyHandle);
         EXPECT_TRUE(Database::SetDefaultOption(Option::kPrintFailures, 1));
         keep = connector;
         return connector.get();
       }},
      {"pool value 0, set while lent", false, lent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    driver_.Reset();
    std::shared_ptr<void> keep;
    Connector::_Handle* connector = c.make(keep);
    driver_.Fail("SQLConnect", static_cast<int>(driver_.Calls("SQLConnect").size()) + 1, "08001",
                 "refused");
    std::string printed =
        CaptureStdout([&] { EXPECT_FALSE(Connector::Connect(connector, kScriptedDsn, "", "")); });
    EXPECT_EQ(printed, c.printed ? "test " + kConnectPrefix + "refused\r\n" : "");
    EXPECT_EQ(DiagnosticOf(connector), kConnectPrefix + "refused");

    ASSERT_TRUE(Connector::Connect(connector, kScriptedDsn, "", ""));
    driver_.Fail("SQLPrepare", static_cast<int>(driver_.Calls("SQLPrepare").size()) + 1, "42S02",
                 "no such table: t");
    printed = CaptureStdout([&] { EXPECT_FALSE(Connector::Prepare(connector, "select 1")); });
    EXPECT_EQ(printed, c.printed ? "test no such table: t\r\n" : "");
    EXPECT_EQ(DiagnosticOf(connector), "no such table: t");
  }
}

// The settings of the pool's creation hold for the connects it makes before it returns.
TEST_F(ConnectTest, PoolCreatedWithSettingsConnectsUnderThemOrNotAtAll) {
  driver_.Fail("SQLDriverConnect", 1, "08001", "refused");  // as a login timeout connects
  PoolPtr pool;
  const std::string printed = CaptureStdout([&] {
    pool.reset(
        Pool::CreateHandle("quiet", kScriptedDsn, "", "", 2, 2,
                           {{Option::kPrintFailures, 0}, {Option::kLoginTimeoutSeconds, 3}}));
  });
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(printed, "");
  // The first connect failed and ended the prefill; the login timeout reached the driver.
  EXPECT_EQ(Pool::GetPoolSize(pool.get()), 0U);
  EXPECT_EQ(Pool::GetCapacitySize(pool.get()), 2U);
  EXPECT_EQ(driver_.Calls("SQLDriverConnect").size(), 1U) << driver_.Dump();
  long long value = -1;
  ASSERT_TRUE(Pool::GetOption(pool.get(), Option::kPrintFailures, value));
  EXPECT_EQ(value, 0);

  // A setting the pool does not take: nothing is created, nothing connects.
  driver_.Reset();
  const std::vector<Database::OptionSetting> refused[] = {
      {{Option::kPrintFailures, 2}},
      {{Option::kQueryTimeoutSeconds, 1}, {static_cast<Option::Type>(99), 0}},
  };
  for (const auto& settings : refused) {
    EXPECT_EQ(Pool::CreateHandle("refused", kScriptedDsn, "", "", 1, 1, settings), nullptr);
  }
  EXPECT_EQ(driver_.OpenHandles(SQL_HANDLE_DBC), 0);
  EXPECT_TRUE(driver_.Calls("SQLConnect").empty()) << driver_.Dump();
}

// The scripted driver is none the library knows: it takes every option at its word. A connector
// that is not connected cannot say, nor can one asked about an option it does not take.
TEST_F(ConnectTest, IsOptionHonouredNeedsAConnectionAndAConnectorOption) {
  ConnectorPtr connector = MakeConnector();
  EXPECT_EQ(Connector::IsOptionHonoured(connector.get(), Option::kQueryTimeoutSeconds), -1);
  ASSERT_TRUE(Connector::Connect(connector.get(), kScriptedDsn, "", ""));
  EXPECT_EQ(Connector::IsOptionHonoured(connector.get(), Option::kQueryTimeoutSeconds), 1);
  EXPECT_EQ(Connector::IsOptionHonoured(connector.get(), Option::kPrintFailures), 1);
  EXPECT_EQ(Connector::IsOptionHonoured(connector.get(), Option::kMaxLifetimeSeconds), -1);
  EXPECT_EQ(driver_.Calls("SQLGetInfo").size(), 1U) << "the driver's name, asked once";
  EXPECT_EQ(Connector::IsOptionHonoured(connector.get(), Option::kQueryTimeoutSeconds), 1);
  EXPECT_EQ(driver_.Calls("SQLGetInfo").size(), 1U) << driver_.Dump();

  // Not an operation: a refusal's diagnostic outlives the question.
  driver_.Fail("SQLExecDirect", 1, "42S02", "no such table: t");
  EXPECT_FALSE(Connector::ExecuteSQL(connector.get(), "select 1"));
  EXPECT_EQ(Connector::IsOptionHonoured(connector.get(), Option::kQueryTimeoutSeconds), 1);
  EXPECT_EQ(DiagnosticOf(connector.get()), "no such table: t");

  Base::System::Runtime::SetLastError(0);
  EXPECT_EQ(Connector::IsOptionHonoured(nullptr, Option::kQueryTimeoutSeconds), -1);
  EXPECT_EQ(Base::System::Runtime::GetLastError(), Database::kInvalidHandleError);
}

}  // namespace
}  // namespace Vorna::Test
