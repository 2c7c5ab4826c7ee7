// Hostile and malformed input through the exported functions, one table per backend. Every row
// gets its defined false/0/null result (or the documented replacement of bad data), nothing
// crashes, and the connector is still usable afterwards. Leaks show under the ASan build.
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "support/Backend.h"

namespace vorna_test {
namespace {

namespace connector = db::Connector;
using Handle = connector::_Handle;

// Where a row starts from; each row gets a connector of its own brought to this state.
enum class Start {
  kUnconnected,
  kConnected,
  kInsertPrepared,   // INSERT INTO t (id, txt, num) VALUES (?, ?, ?)
  kSelectPrepared,   // SELECT id, txt, num FROM t, prepared, not executed
  kSelectExecuted,   // executed, nothing fetched
  kOnRow,            // on the first row (id 1, txt 'seed', num 1.5)
  kAfterDisconnect,  // on the first row, then disconnected
  kAfterFailedPrepare,
};

struct Case {
  std::string name;
  Start start;
  std::function<bool(Handle*)> call;
  bool expected;
  bool serverMayHangUp = false;  // the server may end the session in answer to this input
};

// A recognisable value for each target type, to see that a failed read leaves it untouched.
template <typename T>
T Sentinel();
template <>
int Sentinel<int>() {
  return 12345;
}
template <>
long long Sentinel<long long>() {
  return 1234567890123LL;
}
template <>
float Sentinel<float>() {
  return 2.5F;
}
template <>
double Sentinel<double>() {
  return 7.25;
}
template <>
std::string Sentinel<std::string>() {
  return "untouched";
}
template <>
std::wstring Sentinel<std::wstring>() {
  return L"untouched";
}

template <typename T>
const char* TypeName();
template <>
const char* TypeName<int>() {
  return "int";
}
template <>
const char* TypeName<long long>() {
  return "long long";
}
template <>
const char* TypeName<float>() {
  return "float";
}
template <>
const char* TypeName<double>() {
  return "double";
}
template <>
const char* TypeName<std::string>() {
  return "string";
}
template <>
const char* TypeName<std::wstring>() {
  return "wstring";
}

// Calls `add` once per value type with a default-constructed value of that type.
template <typename Add>
void ForEachType(Add add) {
  std::apply([&](auto... sample) { (add(sample), ...); },
             std::tuple<int, long long, float, double, std::string, std::wstring>{});
}

// GetData into a sentinel; a failed read must leave the sentinel as it was.
template <typename T>
bool ReadKeepsTargetOnFailure(Handle* c, int number) {
  T value = Sentinel<T>();
  const bool read = connector::GetData(c, number, value);
  if (!read) {
    EXPECT_EQ(value, Sentinel<T>()) << "a failed GetData wrote its target";
  }
  return read;
}

std::string Repeated(char c, std::size_t count) { return std::string(count, c); }

class BadInputTest : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
    table_ = Table();
    CreateTable("(id INTEGER, txt " + quirks().textType + ", num DOUBLE PRECISION)");
    Handle* c = Connected();
    ASSERT_TRUE(connector::ExecuteSQL(
        c, "INSERT INTO " + table_ + " (id, txt, num) VALUES (1, 'seed', 1.5)"));
  }

  std::string Sql(const std::string& head, const std::string& tail = "") const {
    return head + table_ + tail;
  }

  bool Connect(Handle* c) const {
    return connector::Connect(c, backend().dsn, backend().user, backend().password);
  }

  // Brings a new connector to `start`; null after a fatal failure.
  ConnectorPtr Started(Start start) {
    ConnectorPtr owner(connector::CreateHandle());
    Handle* c = owner.get();
    if (start == Start::kUnconnected) {
      return owner;
    }
    EXPECT_TRUE(Connect(c));
    switch (start) {
      case Start::kUnconnected:
      case Start::kConnected:
        break;
      case Start::kInsertPrepared:
        EXPECT_TRUE(connector::Prepare(c, Sql("INSERT INTO ", " (id, txt, num) VALUES (?, ?, ?)")));
        break;
      case Start::kSelectPrepared:
        EXPECT_TRUE(connector::Prepare(c, Sql("SELECT id, txt, num FROM ", " ORDER BY id")));
        break;
      case Start::kSelectExecuted:
        EXPECT_TRUE(connector::ExecuteSQL(c, Sql("SELECT id, txt, num FROM ", " ORDER BY id")));
        break;
      case Start::kOnRow:
      case Start::kAfterDisconnect:
        EXPECT_TRUE(connector::ExecuteSQL(c, Sql("SELECT id, txt, num FROM ", " ORDER BY id")));
        EXPECT_TRUE(connector::Fetch(c));
        if (start == Start::kAfterDisconnect) {
          connector::Disconnect(c);
        }
        break;
      case Start::kAfterFailedPrepare:
        // SQLite and MariaDB refuse a missing table at Prepare; psqlODBC only when it executes.
        EXPECT_EQ(connector::Prepare(c, "SELECT id FROM t_vorna_nowhere"),
                  !quirks().rejectsAtPrepare);
        break;
    }
    return owner;
  }

  // Binds the three insert parameters and executes; the result of Execute.
  template <typename Text>
  bool Insert(Handle* c, int id, const Text& text, double num = 0.0) {
    EXPECT_TRUE(connector::SetParam(c, 1, id));
    EXPECT_TRUE(connector::SetParam(c, 2, text));
    connector::SetParam(c, 3, num);  // false for a NaN, which is still bound
    return connector::Execute(c);
  }

  // Column `column` (1 id, 2 txt, 3 num) of the row with `id`, read as T on a new connector.
  template <typename T>
  T ReadBack(int id, int column, bool* found = nullptr) {
    ConnectorPtr reader(connector::CreateHandle());
    T value = Sentinel<T>();
    EXPECT_TRUE(Connect(reader.get()));
    EXPECT_TRUE(connector::ExecuteSQL(
        reader.get(), Sql("SELECT id, txt, num FROM ", " WHERE id = " + std::to_string(id))));
    const bool fetched = connector::Fetch(reader.get());
    if (found != nullptr) {
      *found = fetched;
    } else {
      EXPECT_TRUE(fetched) << "row " << id << " is missing";
    }
    if (fetched) {
      EXPECT_TRUE(connector::GetData(reader.get(), column, value));
    }
    return value;
  }

  // Whether a connector is still fit for work after a row: the connection answers a query, or
  // for a connector that is not connected, it connects and then answers. A server that closes
  // the connection on purpose (MariaDB does after a packet above max_allowed_packet) leaves a
  // connector that must connect again.
  void ExpectStillUsable(Handle* c, const Case& test) {
    const bool unconnected =
        test.start == Start::kUnconnected || test.start == Start::kAfterDisconnect;
    if (unconnected && !Connect(c)) {
      ADD_FAILURE() << "the connector no longer connects";
      return;
    }
    bool answered = connector::ExecuteSQL(c, "SELECT 1");
    if (!answered && test.serverMayHangUp) {
      std::printf("[ figure   ] %s: the server closed the connection after \"%s\"\n",
                  backend().name.c_str(), test.name.c_str());
      answered = Connect(c) && connector::ExecuteSQL(c, "SELECT 1");
    }
    if (!answered) {
      ADD_FAILURE() << "the connection no longer answers";
      return;
    }
    int one = 0;
    EXPECT_TRUE(connector::Fetch(c));
    EXPECT_TRUE(connector::GetData(c, 1, one));
    EXPECT_EQ(one, 1);
  }

  std::vector<Case> NumberCases();
  std::vector<Case> TextAndValueCases();
  std::vector<Case> CredentialCases();
  std::vector<Case> OrderCases();

  std::string table_;
  int nextId_ = 100;  // rows inserted by cases get their own ids
};

// Parameter and column numbers outside the statement never reach the driver (some drivers
// crash on them); 65537 is 1 in the driver's 16 bits.
std::vector<Case> BadInputTest::NumberCases() {
  std::vector<Case> cases;
  for (const int number : {0, -1, 65536}) {
    ForEachType([&](auto sample) {
      using T = decltype(sample);
      const std::string suffix = std::string(" ") + std::to_string(number) + " as " + TypeName<T>();
      cases.push_back(
          {"SetParam" + suffix, Start::kInsertPrepared,
           [number](Handle* c) { return connector::SetParam(c, number, Sentinel<T>()); }, false});
      cases.push_back({"GetData" + suffix, Start::kOnRow,
                       [number](Handle* c) { return ReadKeepsTargetOnFailure<T>(c, number); },
                       false});
    });
  }
  ForEachType([&](auto sample) {
    using T = decltype(sample);
    const bool readable = !std::is_same_v<T, std::wstring> || quirks().wideText;
    cases.push_back({std::string("GetData 65537 reads column 1 as ") + TypeName<T>(), Start::kOnRow,
                     [](Handle* c) { return ReadKeepsTargetOnFailure<T>(c, 65537); }, readable});
  });
  const int id = nextId_++;
  cases.push_back({"SetParam 65537 binds parameter 1", Start::kInsertPrepared,
                   [this, id](Handle* c) {
                     EXPECT_TRUE(connector::SetParam(c, 65537, id));
                     EXPECT_TRUE(connector::SetParam(c, 2, std::string("via 65537")));
                     EXPECT_TRUE(connector::SetParam(c, 3, 0.5));
                     const bool executed = connector::Execute(c);
                     EXPECT_EQ(ReadBack<std::string>(id, 2), "via 65537");
                     return executed;
                   },
                   true});
  // A number the statement would have if it had one more parameter or column.
  cases.push_back({"SetParam one past the last parameter", Start::kInsertPrepared,
                   [](Handle* c) { return connector::SetParam(c, 4, 1); }, false});
  cases.push_back({"GetData one past the last column", Start::kOnRow,
                   [](Handle* c) { return ReadKeepsTargetOnFailure<std::string>(c, 4); }, false});
  cases.push_back({"GetData of a statement without result columns", Start::kInsertPrepared,
                   [](Handle* c) { return ReadKeepsTargetOnFailure<int>(c, 1); }, false});
  return cases;
}

std::vector<Case> BadInputTest::TextAndValueCases() {
  std::vector<Case> cases;
  const bool wide = quirks().wideText;
  const auto add = [&](const std::string& name, const std::function<bool(Handle*, int)>& call,
                       bool expected) {
    const int id = nextId_++;
    cases.push_back(
        {name, Start::kInsertPrepared, [call, id](Handle* c) { return call(c, id); }, expected});
  };

  add(
      "text of 0 bytes",
      [this](Handle* c, int id) {
        const bool executed = Insert(c, id, std::string());
        EXPECT_EQ(ReadBack<std::string>(id, 2), "") << "an empty text is not NULL and not missing";
        return executed;
      },
      true);
  add(
      "wide text of 0 characters",
      [this, wide](Handle* c, int id) {
        const bool executed = Insert(c, id, std::wstring());
        if (executed) {
          EXPECT_EQ(ReadBack<std::wstring>(id, 2), L"");
        }
        return executed;
      },
      wide);

  // Once per backend: the value is copied by us, by the driver and by the server.
  add(
      "text of 100 MB",
      [this](Handle* c, int id) {
        const std::size_t size = 100U << 20U;
        std::string text = Repeated('v', size);
        text.back() = 'e';
        const bool bound = connector::SetParam(c, 2, text);
        EXPECT_TRUE(bound);
        EXPECT_TRUE(connector::SetParam(c, 1, id));
        EXPECT_TRUE(connector::SetParam(c, 3, 0.0));
        const bool executed = connector::Execute(c);
        // The server may refuse a value this long (MariaDB's max_allowed_packet is 16 MB here);
        // what it stored must come back whole.
        std::printf("[ figure   ] %s: 100 MB text %s\n", backend().name.c_str(),
                    executed ? "stored" : "refused by the server");
        if (executed) {
          text.clear();
          text.shrink_to_fit();
          const std::string back = ReadBack<std::string>(id, 2);
          EXPECT_EQ(back.size(), size);
          EXPECT_TRUE(!back.empty() && back.front() == 'v' && back.back() == 'e');
          EXPECT_EQ(back.find_first_not_of('v'), size - 1);
        }
        return bound;
      },
      true);
  cases.back().serverMayHangUp = true;

  // Code points that UTF-16 cannot carry go to the driver as U+FFFD, never as broken units.
  add(
      "wide text with 0x110000 and lone surrogates",
      [this, wide](Handle* c, int id) {
        const std::wstring bad{L'a',
                               wchar_t{0x110000},
                               wchar_t{0xD800},
                               L'b',
                               wchar_t{0xDFFF},
                               wchar_t{0x1F600},
                               static_cast<wchar_t>(-1)};
        const bool executed = Insert(c, id, bad);
        if (executed) {
          EXPECT_EQ(ReadBack<std::wstring>(id, 2), L"a\uFFFD\uFFFDb\uFFFD\U0001F600\uFFFD");
        }
        return executed;
      },
      wide);

  // Texts are zero-terminated: the value ends at the NUL, whatever follows it.
  add(
      "text with an embedded NUL",
      [this](Handle* c, int id) {
        const bool executed = Insert(c, id, std::string("ab\0cd", 5));
        EXPECT_EQ(ReadBack<std::string>(id, 2), "ab");
        return executed;
      },
      true);
  add(
      "wide text with an embedded NUL",
      [this, wide](Handle* c, int id) {
        const bool executed = Insert(c, id, std::wstring(L"ab\0cd", 5));
        if (executed) {
          EXPECT_EQ(ReadBack<std::wstring>(id, 2), L"ab");
        }
        return executed;
      },
      wide);

  // A NaN is refused by SetParam but still bound; whether the server stores it is its own
  // business, the connector must survive either way.
  using Double = std::numeric_limits<double>;
  using Float = std::numeric_limits<float>;
  cases.push_back({"double NaN", Start::kInsertPrepared,
                   [](Handle* c) { return connector::SetParam(c, 3, Double::quiet_NaN()); },
                   false});
  cases.push_back({"float NaN", Start::kInsertPrepared,
                   [](Handle* c) { return connector::SetParam(c, 3, Float::quiet_NaN()); }, false});
  add(
      "double NaN, executed",
      [](Handle* c, int id) {
        EXPECT_TRUE(connector::SetParam(c, 1, id));
        EXPECT_TRUE(connector::SetParam(c, 2, std::string("nan")));
        const bool bound = connector::SetParam(c, 3, Double::quiet_NaN());
        connector::Execute(c);
        return bound;
      },
      false);
  for (const double infinity : {Double::infinity(), -Double::infinity()}) {
    add(
        infinity > 0 ? "double +infinity" : "double -infinity",
        [this, infinity](Handle* c, int id) {
          EXPECT_TRUE(connector::SetParam(c, 1, id));
          EXPECT_TRUE(connector::SetParam(c, 2, std::string("inf")));
          const bool bound = connector::SetParam(c, 3, infinity);
          // Some servers have no infinity in their double type and refuse it; one that stores it
          // must give it back, not a large finite number or a NaN.
          if (connector::Execute(c)) {
            EXPECT_EQ(ReadBack<double>(id, 3), infinity);
          }
          return bound;
        },
        true);
  }
  cases.push_back({"float +infinity", Start::kInsertPrepared,
                   [](Handle* c) { return connector::SetParam(c, 3, Float::infinity()); }, true});
  return cases;
}

// Connect with empty and oversized credentials: the driver manager and the drivers refuse them
// without overrunning anything. SQLite ignores user and password.
std::vector<Case> BadInputTest::CredentialCases() {
  const Backend& b = backend();
  const std::string huge = Repeated('u', 10000);
  const bool credentialsIgnored = !quirks().checksCredentials;
  struct Credentials {
    const char* name;
    std::string dsn;
    std::string user;
    std::string password;
    bool expected;
  };
  const std::vector<Credentials> rows = {
      {"empty DSN", "", b.user, b.password, false},
      {"DSN of 10 000 characters", huge, b.user, b.password, false},
      {"empty user", b.dsn, "", b.password, credentialsIgnored},
      {"user of 10 000 characters", b.dsn, huge, b.password, credentialsIgnored},
      {"empty password", b.dsn, b.user, "", credentialsIgnored},
      {"password of 10 000 characters", b.dsn, b.user, huge, credentialsIgnored},
      {"all three empty", "", "", "", false},
      {"all three of 10 000 characters", huge, huge, huge, false},
  };
  std::vector<Case> cases;
  cases.reserve(rows.size());
  for (const Credentials& row : rows) {
    cases.push_back({std::string("Connect with ") + row.name, Start::kUnconnected,
                     [row](Handle* c) {
                       bool connected = false;
                       const std::string output = CapturedStdout([&] {
                         connected = connector::Connect(c, row.dsn, row.user, row.password);
                       });
                       EXPECT_EQ(DiagnosticMessages(output).size(), connected ? 0U : 1U);
                       return connected;
                     },
                     row.expected});
  }
  return cases;
}

std::vector<Case> BadInputTest::OrderCases() {
  std::vector<Case> cases = {
      {"Fetch before Execute", Start::kSelectPrepared,
       [](Handle* c) { return connector::Fetch(c); }, false},
      {"GetData before Fetch", Start::kSelectExecuted,
       [](Handle* c) { return ReadKeepsTargetOnFailure<int>(c, 1); }, false},
      {"Execute after a failed Prepare", Start::kAfterFailedPrepare,
       [](Handle* c) { return connector::Execute(c); }, false},
      {"Fetch after a failed Prepare", Start::kAfterFailedPrepare,
       [](Handle* c) { return connector::Fetch(c); }, false},
      {"ExecuteSQL of invalid SQL", Start::kConnected,
       [](Handle* c) { return connector::ExecuteSQL(c, "SELEKT 1 FROM"); }, false},
      {"ExecuteSQL of an unknown table", Start::kConnected,
       [](Handle* c) { return connector::ExecuteSQL(c, "SELECT * FROM t_vorna_nowhere"); }, false},
      {"Execute after Disconnect", Start::kAfterDisconnect,
       [](Handle* c) { return connector::Execute(c); }, false},
      {"Disconnect twice, then Fetch", Start::kAfterDisconnect,
       [](Handle* c) {
         connector::Disconnect(c);
         return connector::Fetch(c);
       },
       false},
  };
  ForEachType([&](auto sample) {
    using T = decltype(sample);
    cases.push_back({std::string("GetData after Disconnect as ") + TypeName<T>(),
                     Start::kAfterDisconnect,
                     [](Handle* c) { return ReadKeepsTargetOnFailure<T>(c, 1); }, false});
    cases.push_back({std::string("SetParam after a failed Prepare as ") + TypeName<T>(),
                     Start::kAfterFailedPrepare,
                     [](Handle* c) { return connector::SetParam(c, 1, Sentinel<T>()); }, false});
  });
  return cases;
}

TEST_P(BadInputTest, EveryBadInputGetsItsDefinedResult) {
  std::vector<Case> cases;
  for (std::vector<Case> part :
       {NumberCases(), TextAndValueCases(), CredentialCases(), OrderCases()}) {
    cases.insert(cases.end(), part.begin(), part.end());
  }
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    ConnectorPtr owner = Started(test.start);
    EXPECT_EQ(test.call(owner.get()), test.expected);
    ExpectStillUsable(owner.get(), test);
  }
  std::printf("[ figure   ] %s: %zu bad inputs tried\n", backend().name.c_str(), cases.size());
}

VORNA_INSTANTIATE_BACKENDS(BadInputTest);

}  // namespace
}  // namespace vorna_test
