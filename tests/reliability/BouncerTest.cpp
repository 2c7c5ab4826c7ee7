// Several application processes with a pool each, through one PgBouncer to one PostgreSQL:
// more clients than the server's max_connections are all served on PgBouncer's few server
// sessions, every row arrives exactly once, and restarts of PgBouncer or of PostgreSQL behind
// it cost the clients no more than the calls the restart itself cuts off.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "reliability/Processes.h"
#include "reliability/ServerControl.h"
#include "support/Backend.h"

namespace vorna_test {
namespace {

namespace connector = db::Connector;
namespace pool = db::ConnectorPool;
using Clock = std::chrono::steady_clock;

long long Number(const std::map<std::string, std::string>& row, const std::string& column) {
  const auto found = row.find(column);
  return found == row.end() ? -1 : std::atoll(found->second.c_str());
}

// PgBouncer's own account of the vorna pool: clients and the server sessions behind them.
struct PoolView {
  long long clients = -1;  // connected, with or without a server session
  long long waiting = -1;  // clients queued for a server session
  long long servers = -1;  // server sessions open or opening
};

PoolView ViewOfPool(const Backend& b) {
  PoolView view;
  for (const auto& row : BouncerShow("POOLS")) {
    const auto user = row.find("user");
    if (user != row.end() && user->second == b.user) {
      view.clients = Number(row, "cl_active") + Number(row, "cl_waiting");
      view.waiting = Number(row, "cl_waiting");
      view.servers = Number(row, "sv_active") + Number(row, "sv_idle") + Number(row, "sv_used") +
                     Number(row, "sv_tested") + Number(row, "sv_login");
    }
  }
  return view;
}

bool Answers(connector::_Handle* c) {
  return connector::ExecuteSQL(c, "SELECT 1") && connector::Fetch(c);
}

bool QueryInt(connector::_Handle* c, const std::string& sql, long long& value) {
  return connector::ExecuteSQL(c, sql) && connector::Fetch(c) && connector::GetData(c, 1, value);
}

// What one load process did, sent to the test over its pipe.
struct LoadReport {
  int connected = 0;  // connectors its pool held before the load began
  int written = 0;
  int refused = 0;   // Prepare or Execute answered false
  int unserved = 0;  // borrowers the pool had nothing for
  int late = 0;
  double seconds = 0;
};

constexpr char kGo = 'g';

// Runs in a child: a pool of `clients` connectors, all connected first, then one borrower
// thread per connector inserting `rows` rows, each once.
int RunLoadProcess(int fromParent, int toParent, const Backend& b, const std::string& table,
                   int process, int clients, int rows, Clock::time_point deadline) {
  PoolPtr p(pool::CreateHandle("scale", b.dsn, b.user, b.password, clients, clients, 0));
  LoadReport report;
  report.connected = static_cast<int>(pool::GetPoolSize(p.get()));
  char go = 0;
  if (!WriteAll(toParent, &report.connected, sizeof report.connected) ||
      !ReadAll(fromParent, &go, 1) || go != kGo) {
    return 2;
  }
  std::atomic<int> written{0}, refused{0}, unserved{0}, late{0};
  const std::string insert =
      "INSERT INTO " + table + " (process_no, thread_no, seq) VALUES (?, ?, ?)";
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(clients));
  for (int t = 0; t < clients; ++t) {
    threads.emplace_back([&, t] {
      connector::_Handle* c = pool::Get(p.get());
      if (c == nullptr) {
        ++unserved;
        return;
      }
      bool prepared = connector::Prepare(c, insert);
      for (int seq = 0; seq < rows; ++seq) {
        if (Clock::now() > deadline) {
          ++late;
          break;
        }
        const bool done = prepared && connector::SetParam(c, 1, process) &&
                          connector::SetParam(c, 2, t) && connector::SetParam(c, 3, seq) &&
                          connector::Execute(c);
        ++(done ? written : refused);
        // A row that failed is not tried again: it must then be missing from the table.
        if (!prepared) {
          prepared = connector::Prepare(c, insert);
        }
      }
      pool::PutBack(p.get(), c);
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  report.seconds = Seconds(Clock::now() - start);
  report.written = written;
  report.refused = refused;
  report.unserved = unserved;
  report.late = late;
  return WriteAll(toParent, &report, sizeof report) ? 0 : 3;
}

using BouncerLoadTest = BackendTest;

TEST_P(BouncerLoadTest, MoreClientsThanMaxConnectionsAreServedOnThePoolsSessions) {
  const long long poolSize = std::atoll(ServerSetting("VORNA_PGBOUNCER_POOL_SIZE").c_str());
  ASSERT_GT(poolSize, 0) << "no VORNA_PGBOUNCER_POOL_SIZE in the servers' environment file";
  long long maxConnections = 0;
  ASSERT_TRUE(
      QueryInt(Connected(), "SELECT current_setting('max_connections')::int", maxConnections));
  constexpr int kProcesses = 4;
  constexpr int kRows = 25;
  // Together more clients than the server would let in.
  const int clients = static_cast<int>(maxConnections / kProcesses) + 8;
  const int total = kProcesses * clients;
  ASSERT_GT(total, maxConnections);
  CreateTable("(process_no INTEGER NOT NULL, thread_no INTEGER NOT NULL, seq INTEGER NOT NULL)");
  const std::string table = Table();
  const Backend& b = backend();
  const auto deadline = Clock::now() + std::chrono::seconds(120);

  std::vector<std::unique_ptr<ChildProcess>> children;
  for (int process = 0; process < kProcesses; ++process) {
    children.push_back(std::make_unique<ChildProcess>([&, process](int in, int out) {
      return RunLoadProcess(in, out, b, table, process, clients, kRows, deadline);
    }));
    ASSERT_TRUE(children.back()->started());
  }
  int connected = 0;
  for (auto& child : children) {
    int held = 0;
    ASSERT_TRUE(child->Receive(&held, sizeof held, deadline)) << "a load process did not start";
    connected += held;
  }
  const PoolView before = ViewOfPool(b);
  EXPECT_EQ(connected, total) << "PgBouncer refused some of the clients";
  EXPECT_GE(before.clients, total);

  // PgBouncer's view while the load runs, sampled by one thread (started after the forks).
  std::atomic<bool> loading{true};
  long long mostServers = 0, mostWaiting = 0, samples = 0;
  std::thread sampler([&] {
    while (loading) {
      const PoolView view = ViewOfPool(b);
      mostServers = std::max(mostServers, view.servers);
      mostWaiting = std::max(mostWaiting, view.waiting);
      ++samples;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  const auto start = Clock::now();
  for (auto& child : children) {
    EXPECT_TRUE(child->Send(&kGo, 1));
  }
  LoadReport sum;
  for (auto& child : children) {
    LoadReport report;
    EXPECT_TRUE(child->Receive(&report, sizeof report, deadline))
        << "a load process gave no report";
    EXPECT_EQ(child->Wait(deadline), 0);
    sum.written += report.written;
    sum.refused += report.refused;
    sum.unserved += report.unserved;
    sum.late += report.late;
    sum.seconds = std::max(sum.seconds, report.seconds);
  }
  const double seconds = Seconds(Clock::now() - start);
  loading = false;
  sampler.join();

  EXPECT_EQ(sum.late, 0) << "the load did not finish within the bound";
  EXPECT_EQ(sum.unserved, 0);
  EXPECT_EQ(sum.refused, 0);
  EXPECT_EQ(sum.written, total * kRows);
  EXPECT_GT(samples, 0);
  EXPECT_LE(mostServers, poolSize) << "PgBouncer opened more server sessions than its pool";
  EXPECT_GT(mostServers, 0);

  connector::_Handle* reader = Connected();
  ASSERT_TRUE(connector::ExecuteSQL(
      reader,
      "SELECT COUNT(*), (SELECT COUNT(*) FROM (SELECT DISTINCT process_no, thread_no, seq "
      "FROM " +
          table +
          ") d), MIN(process_no), MAX(process_no), MAX(thread_no), "
          "MAX(seq) FROM " +
          table));
  ASSERT_TRUE(connector::Fetch(reader));
  long long rows = -1, distinct = -1;
  int minProcess = -1, maxProcess = -1, maxThread = -1, maxSeq = -1;
  EXPECT_TRUE(connector::GetData(reader, 1, rows));
  EXPECT_TRUE(connector::GetData(reader, 2, distinct));
  EXPECT_TRUE(connector::GetData(reader, 3, minProcess));
  EXPECT_TRUE(connector::GetData(reader, 4, maxProcess));
  EXPECT_TRUE(connector::GetData(reader, 5, maxThread));
  EXPECT_TRUE(connector::GetData(reader, 6, maxSeq));
  EXPECT_EQ(rows, total * kRows);
  EXPECT_EQ(distinct, total * kRows);
  EXPECT_EQ(minProcess, 0);
  EXPECT_EQ(maxProcess, kProcesses - 1);
  EXPECT_EQ(maxThread, clients - 1);
  EXPECT_EQ(maxSeq, kRows - 1);

  // The clients leave PgBouncer with their pools; the server sessions stay in its pool.
  children.clear();
  PoolView after = ViewOfPool(b);
  const auto settle = Clock::now() + std::chrono::seconds(20);
  while (after.clients > 2 && Clock::now() < settle) {  // the fixture's reader and table maker
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    after = ViewOfPool(b);
  }
  EXPECT_LE(after.clients, 2) << "clients outlived the processes that held them";
  EXPECT_LE(after.servers, poolSize);

  std::printf(
      "[ figure   ] pgbouncer: %d processes x %d clients = %d clients (max_connections %lld), "
      "%d connected; %d rows inserted (%d refused) in %.2f s = %.0f statements/s on at most %lld "
      "server sessions (pool %lld; up to %lld clients queued, %lld samples); table holds %lld "
      "rows, %lld distinct\n",
      kProcesses, clients, total, maxConnections, connected, sum.written, sum.refused, seconds,
      sum.written / seconds, mostServers, poolSize, mostWaiting, samples, rows, distinct);
}

INSTANTIATE_TEST_SUITE_P(Backends, BouncerLoadTest, ::testing::Values("pgbouncer"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           return info.param;
                         });

// What one borrower saw on one call, as a child process sends it.
struct CallRecord {
  std::int64_t startNs;
  std::int64_t endNs;
  std::int32_t borrower;
  std::int32_t outcome;  // 0 answered, 1 failed, 2 nothing lent
  std::int32_t lost;     // a failed call: whether IsConnectionLost said so
  char state[6];         // a failed call: its SQLSTATE
};

std::int64_t Ns(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

constexpr int kAnswered = 0;
constexpr int kFailed = 1;
constexpr int kNothingLent = 2;
constexpr char kStop = 's';

constexpr int kIdle = 3;

// Lends each connector of a pool nobody used during the fault once; how many of them failed
// (a borrower that sees a failure disconnects the connector, and the pool replaces it).
std::int32_t StaleConnectors(pool::_Handle* untouched) {
  std::int32_t stale = 0;
  bool served = false;
  while (!served && stale <= kIdle) {
    connector::_Handle* c = pool::Get(untouched);
    if (c == nullptr) {
      return -1;
    }
    served = connector::ExecuteSQL(c, "SELECT 1") && connector::Fetch(c);
    if (!served) {
      ++stale;
      connector::Disconnect(c);
    }
    pool::PutBack(untouched, c);
  }
  return served ? stale : -1;
}

// Runs in a child: borrowers looping Get, SELECT 1, PutBack on one pool until the test says
// stop, beside a pool of kIdle connectors nobody touches; then the untouched pool's stale
// connectors are counted, and that count and every call go to the test. A borrower whose call
// fails because the connection is lost disconnects the connector before giving it back, so that
// the pool replaces it; any other failure leaves it as it is.
int RunBorrowerProcess(int fromParent, int toParent, const Backend& b, int borrowers, int maximum) {
  PoolPtr p(pool::CreateHandle("faults", b.dsn, b.user, b.password, borrowers, maximum, 0));
  PoolPtr untouched(pool::CreateHandle("untouched", b.dsn, b.user, b.password, kIdle, kIdle, 0));
  // Every Get checks an idle connector's session first, so that one cut while idle is replaced
  // before anyone borrows it.
  for (pool::_Handle* validated : {p.get(), untouched.get()}) {
    if (!pool::SetOption(validated, db::Option::kValidateAfterIdleMilliseconds, 0)) {
      return 4;
    }
  }
  std::atomic<bool> stop{false};
  std::vector<std::vector<CallRecord>> calls(static_cast<std::size_t>(borrowers));
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(borrowers));
  for (int i = 0; i < borrowers; ++i) {
    threads.emplace_back([&, i] {
      std::vector<CallRecord>& mine = calls[static_cast<std::size_t>(i)];
      while (!stop) {
        CallRecord call{Ns(Clock::now()), 0, i, kNothingLent, 0, {}};
        connector::_Handle* c = pool::Get(p.get());
        if (c != nullptr) {
          const bool answered = connector::ExecuteSQL(c, "SELECT 1") && connector::Fetch(c);
          call.outcome = answered ? kAnswered : kFailed;
          if (!answered) {
            std::string state, message;
            int native = 0;
            if (connector::GetDiagnostic(c, state, native, message)) {
              std::snprintf(call.state, sizeof call.state, "%s", state.c_str());
            }
            call.lost = connector::IsConnectionLost(c) ? 1 : 0;
            if (call.lost != 0) {
              connector::Disconnect(c);
            }
          }
          pool::PutBack(p.get(), c);
        }
        call.endNs = Ns(Clock::now());
        mine.push_back(call);
        std::this_thread::sleep_for(std::chrono::milliseconds(c == nullptr ? 10 : 2));
      }
    });
  }
  char ready = 'r';
  char command = 0;
  const bool told = WriteAll(toParent, &ready, 1) && ReadAll(fromParent, &command, 1);
  stop = true;
  for (std::thread& thread : threads) {
    thread.join();
  }
  if (!told || command != kStop) {
    return 2;
  }
  const std::int32_t stale = StaleConnectors(untouched.get());
  if (!WriteAll(toParent, &stale, sizeof stale)) {
    return 3;
  }
  for (const auto& mine : calls) {
    if (!mine.empty() && !WriteAll(toParent, mine.data(), mine.size() * sizeof(CallRecord))) {
      return 3;
    }
  }
  return 0;
}

// One fault and what the borrowers are allowed to see of it.
struct Fault {
  const char* name;
  std::function<bool()> inflict;  // returns once the fault is over (the server is back)
  // Whether calls may fail or find nothing to lend while the fault lasts; after it, at most a
  // connector's first use may fail (its connection was cut while it sat idle).
  bool clientsNotice;
};

struct FaultFigures {
  int answered = 0, failed = 0, nothingLent = 0;
  int failedNotLost = 0;               // failures IsConnectionLost did not recognise
  std::map<std::string, int> states;   // SQLSTATEs of the failed calls
  int failedAfter = 0;                 // calls started after the fault was over
  int borrowers = 0, servedAgain = 0;  // borrowers with an answered call after the fault
  double outage = 0;                   // first unanswered call's start to the last one's end
  double allServedAfter = 0;           // fault over to every borrower answered again
  double longest = 0;
};

FaultFigures Analyse(const std::vector<std::vector<CallRecord>>& processes, std::int64_t overNs) {
  FaultFigures f;
  std::int64_t firstBad = INT64_MAX, lastBad = INT64_MIN;
  for (const auto& calls : processes) {
    std::map<int, std::int64_t> firstAnswerAfter;
    std::map<int, bool> seen;
    for (const CallRecord& call : calls) {
      seen[call.borrower] = true;
      f.longest = std::max(f.longest, static_cast<double>(call.endNs - call.startNs) / 1e9);
      if (call.outcome == kAnswered) {
        ++f.answered;
        if (call.startNs >= overNs && firstAnswerAfter.count(call.borrower) == 0) {
          firstAnswerAfter[call.borrower] = call.endNs;
        }
        continue;
      }
      ++(call.outcome == kFailed ? f.failed : f.nothingLent);
      if (call.outcome == kFailed) {
        f.failedNotLost += call.lost == 0 ? 1 : 0;
        ++f.states[std::string(call.state, strnlen(call.state, sizeof call.state))];
      }
      f.failedAfter += call.outcome == kFailed && call.startNs >= overNs ? 1 : 0;
      firstBad = std::min(firstBad, call.startNs);
      lastBad = std::max(lastBad, call.endNs);
    }
    f.borrowers += static_cast<int>(seen.size());
    f.servedAgain += static_cast<int>(firstAnswerAfter.size());
    for (const auto& [borrower, at] : firstAnswerAfter) {
      f.allServedAfter = std::max(f.allServedAfter, static_cast<double>(at - overNs) / 1e9);
    }
  }
  f.outage = firstBad <= lastBad ? static_cast<double>(lastBad - firstBad) / 1e9 : 0.0;
  return f;
}

// Must run alone: it stops PgBouncer and the PostgreSQL every PostgreSQL backend uses (its own
// ctest entry holds the locks of all three).
TEST(BouncerFaultTest, RestartsCostOnlyTheCallsTheyCutOff) {
  const Backend& b = GetBackend("pgbouncer");
  if (!b.available) {
    GTEST_SKIP() << b.missing;
  }
  constexpr int kProcesses = 2;
  constexpr int kBorrowers = 6;
  constexpr int kMaximum = 8;
  struct Probe {
    connector::_Handle* connector = nullptr;
    bool asked = false, answered = false, lost = false;
    std::string state;
  } probe;
  ConnectorPtr idle(connector::CreateHandle());
  probe.connector = idle.get();
  const std::vector<Fault> faults = {
      {"online restart (pgbouncer -R)", [] { return RebootBouncer(); }, false},
      {"hard restart (SIGTERM, start again)", [] { return StopBouncer() && StartBouncer(); }, true},
      {"PostgreSQL restart behind PgBouncer",
       [&] {
         const bool stopped = StopPostgres();
         // A client of PgBouncer that was idle asks while PgBouncer cannot reach the server.
         probe.answered = Answers(probe.connector);
         std::string message;
         int native = 0;
         connector::GetDiagnostic(probe.connector, probe.state, native, message);
         probe.lost = connector::IsConnectionLost(probe.connector);
         probe.asked = true;
         std::this_thread::sleep_for(std::chrono::milliseconds(500));
         return StartPostgres() && stopped;
       },
       true},
  };
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.name);
    // Whatever fails below, both servers must run for what follows.
    struct Restorer {
      ~Restorer() {
        StartPostgres();
        StartBouncer();
      }
    } restorer;
    const auto deadline = Clock::now() + std::chrono::seconds(90);
    std::vector<std::unique_ptr<ChildProcess>> children;
    for (int process = 0; process < kProcesses; ++process) {
      children.push_back(std::make_unique<ChildProcess>(
          [&](int in, int out) { return RunBorrowerProcess(in, out, b, kBorrowers, kMaximum); }));
      ASSERT_TRUE(children.back()->started());
    }
    for (auto& child : children) {
      char ready = 0;
      ASSERT_TRUE(child->Receive(&ready, 1, deadline)) << "a borrower process did not start";
    }
    // Connected after the forks, so that no child holds its socket.
    ASSERT_TRUE(connector::Connect(idle.get(), b.dsn, b.user, b.password));
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    const auto began = Clock::now();
    ASSERT_TRUE(fault.inflict());
    const auto over = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));

    std::vector<std::vector<CallRecord>> processes;
    int stale = 0;
    for (auto& child : children) {
      EXPECT_TRUE(child->Send(&kStop, 1));
      std::int32_t staleHere = -1;
      EXPECT_TRUE(child->Receive(&staleHere, sizeof staleHere, deadline));
      EXPECT_GE(staleHere, 0) << "the untouched pool did not serve after the fault";
      EXPECT_EQ(staleHere, 0) << "with validation no idle connector may fail on its next use";
      stale += staleHere;
      std::string data;
      EXPECT_TRUE(child->ReceiveAll(data, deadline));
      EXPECT_EQ(child->Wait(deadline), 0);
      std::vector<CallRecord> calls(data.size() / sizeof(CallRecord));
      std::memcpy(calls.data(), data.data(), calls.size() * sizeof(CallRecord));
      processes.push_back(std::move(calls));
    }
    const FaultFigures f = Analyse(processes, Ns(over));
    if (probe.asked) {
      probe.asked = false;
      EXPECT_FALSE(probe.answered) << "a call answered while PostgreSQL was down";
      EXPECT_TRUE(probe.lost) << "an idle client's call during the outage failed with "
                              << probe.state << ", not taken for a lost connection";
      std::printf(
          "[ figure   ] pgbouncer, %s: an idle client's call during the outage failed "
          "with %s (%s)\n",
          fault.name, probe.state.c_str(), probe.lost ? "connection lost" : "not lost");
    }
    EXPECT_EQ(f.borrowers, kProcesses * kBorrowers);
    EXPECT_EQ(f.servedAgain, f.borrowers) << "not every borrower was served after the fault";
    EXPECT_LT(f.longest, 30.0) << "a call hung";
    std::string states;
    for (const auto& [state, count] : f.states) {
      states += (states.empty() ? "" : ", ") + (state.empty() ? "none" : state) + " x" +
                std::to_string(count);
    }
    // Through PgBouncer each of these faults ends connections; every failure must say so.
    EXPECT_EQ(f.failedNotLost, 0) << "failures not recognised as a lost connection: " << states;
    if (fault.clientsNotice) {
      // A connector cut while idle fails once on its next use, then the pool replaces it.
      EXPECT_LE(f.failedAfter, kProcesses * kMaximum);
    } else {
      EXPECT_EQ(f.failed, 0);
      EXPECT_EQ(f.nothingLent, 0);
    }
    std::printf(
        "[ figure   ] pgbouncer, %s: fault took %.2f s; %d calls answered, %d failed, %d found "
        "nothing to lend (%d failed after the fault; SQLSTATEs %s, %d not taken for a lost "
        "connection); clients saw %.2f s of outage; every borrower answered again %.2f s after "
        "the fault; longest call %.3f s; %d of %d idle connectors (validated) failed on their next "
        "use\n",
        fault.name, Seconds(over - began), f.answered, f.failed, f.nothingLent, f.failedAfter,
        states.empty() ? "none" : states.c_str(), f.failedNotLost, f.outage, f.allServedAfter,
        f.longest, stale, kProcesses * kIdle);
  }
}

}  // namespace
}  // namespace vorna_test
