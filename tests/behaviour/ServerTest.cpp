// What a caller sees when the data source refuses: a false result and exactly one diagnostic
// line carrying the driver's own message, never a credential.
#include <string>
#include <vector>

#include "support/Backend.h"

namespace vorna_test {
namespace {

namespace connector = db::Connector;
using Handle = connector::_Handle;

using ServerTest = BackendTest;

// Asserts that `output` is exactly one diagnostic line and returns its message.
std::string OneMessage(const std::string& output) {
  const std::vector<std::string> messages = DiagnosticMessages(output);
  EXPECT_EQ(messages.size(), 1U) << "output: \"" << output << "\"";
  return messages.empty() ? std::string() : messages.front();
}

TEST_P(ServerTest, FailedConnectPrintsTheDriverMessageOnce) {
  struct Case {
    const char* name;
    std::string dsn;
    std::string user;
    std::string password;
    bool refused;  // false where the driver accepts the attempt
  };
  const Backend& b = backend();
  const std::string wrongPassword = b.password + "-wrong-Xq7";
  const std::vector<Case> cases = {
      {"unknown data source", "VornaNoSuchSource", b.user, b.password, true},
      {"empty data source", "", b.user, b.password, true},
      {"empty data source, no credentials", "", "", "", true},
      {"wrong password", b.dsn, b.user, wrongPassword, quirks().checksCredentials},
      {"unknown user", b.dsn, "vorna_nobody", wrongPassword, quirks().checksCredentials},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    ConnectorPtr c(connector::CreateHandle());
    bool connected = true;
    const std::string output = CapturedStdout(
        [&] { connected = connector::Connect(c.get(), test.dsn, test.user, test.password); });
    if (!test.refused) {
      EXPECT_TRUE(connected) << "this driver ignores credentials";
      EXPECT_EQ(output, "");
      continue;
    }
    EXPECT_FALSE(connected);
    const std::string message = OneMessage(output);
    EXPECT_NE(message, "") << "the driver's message is missing";
    if (!test.password.empty()) {
      EXPECT_EQ(message.find(test.password), std::string::npos) << "the password was printed";
    }
    if (!b.password.empty()) {
      EXPECT_EQ(message.find(b.password), std::string::npos) << "the password was printed";
    }
    // Nothing of the failed attempt sticks: the same connector still connects.
    EXPECT_FALSE(connector::ExecuteSQL(c.get(), "SELECT 1"));
    ASSERT_TRUE(connector::Connect(c.get(), b.dsn, b.user, b.password));
    ASSERT_TRUE(connector::ExecuteSQL(c.get(), "SELECT 1"));
    EXPECT_TRUE(connector::Fetch(c.get()));
  }
}

TEST_P(ServerTest, WrongPasswordMessageNamesTheCause) {
  if (!quirks().checksCredentials) {
    GTEST_SKIP() << backend().name << " ignores credentials";
  }
  ConnectorPtr c(connector::CreateHandle());
  const std::string output = CapturedStdout([&] {
    EXPECT_FALSE(connector::Connect(c.get(), backend().dsn, backend().user, "not-the-password"));
  });
  const std::string message = Lower(OneMessage(output));
  // psqlODBC: "password authentication failed for user ..."; MariaDB: "Access denied for user".
  EXPECT_NE(message.find(quirks().wrongPasswordText), std::string::npos) << message;
  if (quirks().wrongPasswordNamesUser) {
    EXPECT_NE(message.find(Lower(backend().user)), std::string::npos) << message;
  }
  EXPECT_EQ(message.find("not-the-password"), std::string::npos) << message;
}

// SQLite and MariaDB refuse SQL already when it is prepared; psqlODBC only when it is executed.
// Either way the caller gets false exactly once, and only the failed Prepare prints.
TEST_P(ServerTest, RejectedSqlFailsAtPrepareOrExecute) {
  struct Case {
    const char* name;
    std::string sql;
    std::string named;  // what the message must mention, in lower case
  };
  const std::vector<Case> cases = {
      {"missing table", "SELECT id FROM t_vorna_missing_table", "t_vorna_missing_table"},
      {"syntax error", "SELECT 1 FROM WHERE", ""},
  };
  Handle* c = Connected();
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    bool prepared = false;
    const std::string prepareOutput =
        CapturedStdout([&] { prepared = connector::Prepare(c, test.sql); });
    if (quirks().rejectsAtPrepare) {
      EXPECT_FALSE(prepared);
      const std::string message = Lower(OneMessage(prepareOutput));
      EXPECT_NE(message, "") << "the statement's message is missing";
      EXPECT_NE(message.find(test.named), std::string::npos) << message;
    } else {
      EXPECT_TRUE(prepared);
      EXPECT_EQ(prepareOutput, "");
    }
    const std::string executeOutput = CapturedStdout([&] {
      EXPECT_FALSE(connector::Execute(c));
      EXPECT_FALSE(connector::Fetch(c));
      EXPECT_FALSE(connector::ExecuteSQL(c, test.sql));
      EXPECT_FALSE(connector::Fetch(c));
    });
    EXPECT_EQ(executeOutput, "") << "only Connect and Prepare print";
    // The connection is still good after the rejected statement.
    ASSERT_TRUE(connector::ExecuteSQL(c, "SELECT 1"));
    EXPECT_TRUE(connector::Fetch(c));
  }
}

TEST_P(ServerTest, PrepareWithoutConnectionPrintsOneLine) {
  ConnectorPtr c(connector::CreateHandle());
  bool prepared = true;
  const std::string output =
      CapturedStdout([&] { prepared = connector::Prepare(c.get(), "SELECT 1"); });
  EXPECT_FALSE(prepared);
  OneMessage(output);
}

TEST_P(ServerTest, SuccessfulCallsPrintNothing) {
  const std::string output = CapturedStdout([&] {
    Handle* c = Connected();
    EXPECT_TRUE(connector::Prepare(c, "SELECT 1"));
    EXPECT_TRUE(connector::Execute(c));
    EXPECT_TRUE(connector::Fetch(c));
    EXPECT_FALSE(connector::Fetch(c));
    connector::Disconnect(c);
  });
  EXPECT_EQ(output, "");
}

VORNA_INSTANTIATE_BACKENDS(ServerTest);

}  // namespace
}  // namespace vorna_test
