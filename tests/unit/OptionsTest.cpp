// The options' rules as callers meet them: which values and which handle kinds each option
// takes, that a refusal changes nothing, and that the documentation lists every option as the
// library's table has it.
#include <Vorna/Base/Database.h>
#include <Vorna/Base/System.h>
#include <gtest/gtest.h>

#include <climits>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "Impl/Options.h"

namespace {

namespace db = Vorna::Base::Database;
namespace connector = db::Connector;
namespace pool = db::ConnectorPool;
namespace runtime = Vorna::Base::System::Runtime;
using db::Option::Type;

// Each test that checks the error code stores this value just before the call and expects it
// afterwards, so a refused option is reported by the return value alone and an accepted one leaves
// the caller's last error as it was.
constexpr unsigned int kUnrelatedError = 0x1234ABCDU;

// One kind of handle an option can be set on, reached through the exported functions only.
struct Kind {
  // More than a label for traces: two tests compare it with "pool" to choose what they expect, so
  // a change to that text must be made there too.
  const char* name;
  // Returns whether the value was accepted.
  std::function<bool(Type, long long)> set;
  // Returns false for an option the kind does not take, and must then leave the output argument as
  // it was.
  std::function<bool(Type, long long&)> get;
};

// GoogleTest builds a new fixture object for each test, so every test starts with its own
// connector and pool. The process defaults are the one state that outlives a test, and TearDown
// puts them back.
class OptionsTest : public testing::Test {
 protected:
  void TearDown() override {
    // Without this a default set by one test would show in the handles of the next, and the test
    // of the initial values would depend on the order of tests. Rows that cannot be a process
    // default are refused, so the result is not checked.
    for (const auto& row : db::Impl::kOptionTable) {
      db::SetDefaultOption(row.option, row.initial);
    }
    connector::DestroyHandle(connector_);
    pool::DestroyHandle(pool_);
  }

  // The connector and pool lambdas capture this, so the returned list must not outlive the
  // fixture.
  std::vector<Kind> Kinds() {
    return {
        {"connector",
         [this](Type o, long long v) { return connector::SetOption(connector_, o, v); },
         [this](Type o, long long& v) { return connector::GetOption(connector_, o, v); }},
        {"pool", [this](Type o, long long v) { return pool::SetOption(pool_, o, v); },
         [this](Type o, long long& v) { return pool::GetOption(pool_, o, v); }},
        // A process default shows in the connectors created after it.
        {"process default", [](Type o, long long v) { return db::SetDefaultOption(o, v); },
         [](Type o, long long& v) {
           // The result is kept in a variable so that the temporary connector is destroyed whether
           // or not the option was found.
           connector::_Handle* fresh = connector::CreateHandle();
           const bool got = connector::GetOption(fresh, o, v);
           connector::DestroyHandle(fresh);
           return got;
         }},
    };
  }

  connector::_Handle* connector_ = connector::CreateHandle();
  // Capacity 0: the pool connects nothing.
  pool::_Handle* pool_ = pool::CreateHandle("", "VornaSQLite", "", "", 0, 1, 0);
};

// The value 7 is set before each case and is not among the cases. After a refusal 7 must still be
// there, and after an accepted value it must be gone, so neither outcome can pass by accident.
TEST_F(OptionsTest, TimeoutsTakeZeroToIntMaxOnEveryHandleKindAndRefusalsChangeNothing) {
  struct Case {
    long long value;
    bool accepted;
  };
  // The wide values catch a range check made after narrowing to int: the low 32 bits of LLONG_MIN
  // are 0, which would then look like an accepted timeout. The 1LL makes the sum a long long,
  // since INT_MAX + 1 would overflow int.
  const Case cases[] = {
      {0, true},   {1, true},          {INT_MAX, true},        {-1, false},
      {-2, false}, {LLONG_MIN, false}, {INT_MAX + 1LL, false}, {LLONG_MAX, false},
  };
  for (const Kind& kind : Kinds()) {
    for (const Type option : {db::Option::kLoginTimeoutSeconds, db::Option::kQueryTimeoutSeconds}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(kind.name) + ", option " + std::to_string(option) + ", value " +
                     std::to_string(c.value));
        ASSERT_TRUE(kind.set(option, 7));
        // Stored after the baseline call, so that only the call under test stands between this
        // line and the check.
        runtime::SetLastError(kUnrelatedError);
        EXPECT_EQ(kind.set(option, c.value), c.accepted);
        EXPECT_EQ(runtime::GetLastError(), kUnrelatedError);
        long long value = 0;
        ASSERT_TRUE(kind.get(option, value));
        EXPECT_EQ(value, c.accepted ? c.value : 7);
      }
    }
  }
}

// Switches take 0 and 1 only, on every handle kind.
TEST_F(OptionsTest, SwitchesTakeZeroOrOneOnEveryHandleKind) {
  for (const Kind& kind : Kinds()) {
    for (const Type option : {db::Option::kStreamResults, db::Option::kPrintFailures}) {
      for (const long long value : {0LL, 1LL, -1LL, 2LL, LLONG_MAX}) {
        SCOPED_TRACE(std::string(kind.name) + ", option " + std::to_string(option) + ", value " +
                     std::to_string(value));
        const bool accepted = value == 0 || value == 1;
        // For 1 the switch starts at 0; for 0 and for the refused values it starts at 1. Setting 2
        // therefore has to read back as 1.
        const long long before = value == 1 ? 0 : 1;  // so that an accepted value shows
        ASSERT_TRUE(kind.set(option, before));
        runtime::SetLastError(kUnrelatedError);
        EXPECT_EQ(kind.set(option, value), accepted);
        EXPECT_EQ(runtime::GetLastError(), kUnrelatedError);
        // No switch can hold -5, so a getter that returns true without writing is caught.
        long long got = -5;
        ASSERT_TRUE(kind.get(option, got));
        EXPECT_EQ(got, accepted ? value : before);
      }
    }
  }
}

// kFetchRows takes 1 to 4096 on every handle kind: 0 rows per fetch means nothing.
TEST_F(OptionsTest, FetchRowsTakeOneToFourThousandNinetySix) {
  for (const Kind& kind : Kinds()) {
    // 0 and 4097 lie just outside the two ends of the range, 1 and 4096 just on them.
    for (const long long value : {1LL, 64LL, 4096LL, 0LL, -1LL, 4097LL, LLONG_MAX}) {
      SCOPED_TRACE(std::string(kind.name) + ", value " + std::to_string(value));
      const bool accepted = value >= 1 && value <= 4096;
      ASSERT_TRUE(kind.set(db::Option::kFetchRows, 7));
      runtime::SetLastError(kUnrelatedError);
      EXPECT_EQ(kind.set(db::Option::kFetchRows, value), accepted);
      EXPECT_EQ(runtime::GetLastError(), kUnrelatedError);
      long long got = -5;
      ASSERT_TRUE(kind.get(db::Option::kFetchRows, got));
      EXPECT_EQ(got, accepted ? value : 7);
    }
  }
}

// The pool's own options: a pool takes them, only validation takes -1 (off); a connector and
// the process defaults take none of them.
TEST_F(OptionsTest, PoolUpkeepOptionsArePoolOnlyAndOnlyValidationCanBeSwitchedOffWithMinusOne) {
  struct Case {
    long long value;
    bool accepted;  // by the pool
    bool acceptedByValidation;
  };
  const Case cases[] = {
      {0, true, true},           {1, true, true},    {INT_MAX, true, true},
      {-1, false, true},         {-2, false, false}, {INT_MAX + 1LL, false, false},
      {LLONG_MIN, false, false},
  };
  const Type options[] = {db::Option::kValidateAfterIdleMilliseconds,
                          db::Option::kMaxLifetimeSeconds, db::Option::kIdleTimeoutSeconds,
                          db::Option::kLeakThresholdMilliseconds,
                          db::Option::kFairAfterMicroseconds};
  for (const Kind& kind : Kinds()) {
    // The std::string makes this a comparison of text; two const char pointers would be compared
    // by address.
    const bool isPool = kind.name == std::string("pool");
    for (const Type option : options) {
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(kind.name) + ", option " + std::to_string(option) + ", value " +
                     std::to_string(c.value));
        // Traced for -1: the pool accepts it for kValidateAfterIdleMilliseconds, refuses it for
        // the other four options, and the other two kinds refuse it for all five.
        const bool accepted =
            isPool && (option == db::Option::kValidateAfterIdleMilliseconds ? c.acceptedByValidation
                                                                            : c.accepted);
        // The other kinds refuse these options, so a baseline there would fail the assertion.
        if (isPool) {
          ASSERT_TRUE(kind.set(option, 7));
        }
        runtime::SetLastError(kUnrelatedError);
        EXPECT_EQ(kind.set(option, c.value), accepted);
        EXPECT_EQ(runtime::GetLastError(), kUnrelatedError);
        long long value = 42;
        EXPECT_EQ(kind.get(option, value), isPool);
        // Three outcomes: 42 means the getter refused and wrote nothing, the case's value means it
        // was stored, and 7 means the pool kept its baseline.
        EXPECT_EQ(value, !isPool ? 42 : accepted ? c.value : 7);
      }
    }
  }
}

TEST_F(OptionsTest, UnknownOptionsAreRefusedAndLeaveTheTargetAlone) {
  for (const Kind& kind : Kinds()) {
    // The enum's underlying type is int: any of these is a valid Type that names no option.
    for (const int number : {0, 6, 9, 15, 99, -1}) {
      SCOPED_TRACE(std::string(kind.name) + ", option " + std::to_string(number));
      const auto option = static_cast<Type>(number);
      runtime::SetLastError(kUnrelatedError);
      // 0 is a valid value for the timeouts, the switches and the pool's upkeep options, so a
      // refusal here points to the option number and not to the value.
      EXPECT_FALSE(kind.set(option, 0));
      long long value = 42;
      EXPECT_FALSE(kind.get(option, value));
      EXPECT_EQ(value, 42);
      EXPECT_EQ(runtime::GetLastError(), kUnrelatedError);
    }
  }
}

TEST_F(OptionsTest, NewHandlesStartWithTheTableDefault) {
  for (const Kind& kind : Kinds()) {
    for (const auto& row : db::Impl::kOptionTable) {
      // A process default is read back through a new connector, so it is held to the connector bit
      // like the connector itself. Options a kind does not take are skipped, as its getter would
      // refuse them.
      const bool taken =
          (row.kinds & (kind.name == std::string("pool") ? db::Impl::kPoolOption
                                                         : db::Impl::kConnectorOption)) != 0;
      if (!taken) {
        continue;
      }
      SCOPED_TRACE(std::string(kind.name) + ", " + row.name);
      long long value = -12345;
      ASSERT_TRUE(kind.get(row.option, value));
      EXPECT_EQ(value, row.initial);
    }
  }
}

// A file that cannot be opened gives an empty string, which the caller has to check for.
std::string ReadFile(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

std::string Trim(const std::string& text) {
  // Only spaces are removed. For "  yes " first is 2 and last is 4, so three characters are kept;
  // a blank cell finds no first character and becomes empty.
  const auto first = text.find_first_not_of(' ');
  const auto last = text.find_last_not_of(' ');
  return first == std::string::npos ? "" : text.substr(first, last - first + 1);
}

// The cells of the table row that starts with "| `name`" or "| name" in `text`; empty when
// there is none.
std::vector<std::string> RowOf(const std::string& text, const std::string& name) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> cells;
    // Everything up to the first bar is dropped, so a table inside a source comment reads like one
    // in plain text. A line without a bar gives an empty stream and therefore no cells.
    std::istringstream parts(
        line.substr(line.find('|') == std::string::npos ? line.size() : line.find('|') + 1));
    std::string cell;
    while (std::getline(parts, cell, '|')) {
      cells.push_back(Trim(cell));
    }
    // The whole first cell must match, so a name that merely begins with another option's name is
    // not taken for it. The first matching row wins.
    if (!cells.empty() && (cells[0] == name || cells[0] == "`" + name + "`")) {
      return cells;
    }
  }
  return {};
}

// Every row of the option table appears in the public header's table (and in the manual's)
// with the handle kinds, range and default the library applies.
TEST_F(OptionsTest, DocumentationListsEveryOptionAsTheTableHasIt) {
  const std::vector<std::string> documents = {VORNA_OPTIONS_HEADER, VORNA_OPTIONS_MANUAL};
  for (const std::string& path : documents) {
    const std::string text = ReadFile(path);
    ASSERT_FALSE(text.empty()) << "cannot read " << path;
    for (const auto& row : db::Impl::kOptionTable) {
      SCOPED_TRACE(path + ": " + row.name);
      const std::vector<std::string> cells = RowOf(text, row.name);
      // The checks below read up to cells[5], so a shorter row must stop the test before them.
      ASSERT_GE(cells.size(), 6U) << "no table row for " << row.name;
      const auto yesNo = [&](unsigned kind) { return (row.kinds & kind) != 0 ? "yes" : "no"; };
      EXPECT_EQ(cells[1], yesNo(db::Impl::kConnectorOption));
      EXPECT_EQ(cells[2], yesNo(db::Impl::kPoolOption));
      EXPECT_EQ(cells[3], yesNo(db::Impl::kDefaultOption));
      // The off value stands apart from the minimum: a row with offAllowed and limits 0 and 100
      // must be documented as "-1 (off), 0 .. 100", spaces included.
      const std::string range = (row.offAllowed ? "-1 (off), " : std::string()) +
                                std::to_string(row.minimum) + " .. " + std::to_string(row.maximum);
      EXPECT_EQ(cells[4], range);
      // Only the text before the first space is compared, so a cell such as "0 (off)" may explain
      // its number. Without a space find returns npos and the whole cell is used.
      EXPECT_EQ(cells[5].substr(0, cells[5].find(' ')), std::to_string(row.initial));
    }
  }
}

}  // namespace
