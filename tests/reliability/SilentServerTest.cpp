// A server that accepts TCP and never sends a byte: without a login timeout a connect to it
// waits until the operating system gives up, and a pool that connects under its lock holds
// every caller that long. With the timeout set, each driver gives up in about that time. And a
// server that goes silent after a pool connected to it: one GetWait connecting there for the
// length of its login timeout holds none of the borrowers of the pool's other connectors.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/Backend.h"

namespace vorna_test {
namespace {

namespace connector = db::Connector;
namespace pool = db::ConnectorPool;
namespace Option = db::Option;
using Clock = std::chrono::steady_clock;

// Listens on 127.0.0.1:`port`, accepts every connection and keeps it open without a word. Given
// a `forwardPort`, it first passes each connection on to that port of 127.0.0.1 like a proxy,
// until GoSilent: the connections made until then keep working, the later ones hear nothing.
class SilentListener {
 public:
  explicit SilentListener(int port, int forwardPort = 0)
      : forwardPort_(forwardPort), forwarding_(forwardPort != 0) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int yes = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    listening_ =
        ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::listen(listener_, 16) == 0;
    if (listening_) {
      thread_ = std::thread([this] { Accept(); });
    }
  }
  ~SilentListener() {
    stop_ = true;
    if (thread_.joinable()) {
      thread_.join();
    }
    for (std::thread& pipe : pipes_) {
      pipe.join();
    }
    for (const int fd : forwarded_) {
      ::close(fd);
    }
    for (const int fd : accepted_) {
      ::close(fd);
    }
    ::close(listener_);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  bool listening() const { return listening_; }
  // The connections held silent so far.
  int accepted() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(accepted_.size());
  }
  void GoSilent() { forwarding_ = false; }
  // From now on each new connection is passed on only `milliseconds` after it was accepted.
  void HoldNewConnections(int milliseconds) { holdMs_ = milliseconds; }
  // The connections forwarded so far stay open and pass nothing on any more, either way: the
  // client's bytes are acknowledged by the kernel and never answered.
  void Mute() {
    GoSilent();
    muted_ = true;
  }

 private:
  void Accept() {
    while (!stop_) {
      pollfd waiting{listener_, POLLIN, 0};
      if (::poll(&waiting, 1, 50) == 1) {
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) {
          continue;
        }
        const std::lock_guard<std::mutex> lock(mutex_);
        if (!forwarding_) {
          accepted_.push_back(fd);
          continue;
        }
        if (holdMs_ > 0) {
          forwarded_.push_back(fd);
          pipes_.emplace_back([this, fd, hold = holdMs_.load()] {
            std::this_thread::sleep_for(std::chrono::milliseconds(hold));
            const int server = ConnectToForwardPort();
            if (server < 0) {
              ::shutdown(fd, SHUT_RDWR);
              return;
            }
            {
              const std::lock_guard<std::mutex> held(mutex_);
              forwarded_.push_back(server);
            }
            Pipe(fd, server);
          });
          continue;
        }
        // A server that is not there refuses: the client hears the end at once.
        const int server = ConnectToForwardPort();
        if (server < 0) {
          ::close(fd);
        } else {
          forwarded_.push_back(fd);
          forwarded_.push_back(server);
          pipes_.emplace_back([this, fd, server] { Pipe(fd, server); });
        }
      }
    }
  }

  int ConnectToForwardPort() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(forwardPort_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // Copies each side's bytes to the other until either closes; then shuts both down, so that
  // the other side sees the end too.
  void Pipe(int client, int server) {
    std::vector<char> buffer(1 << 16);
    pollfd sides[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    bool open = true;
    while (open && !stop_) {
      if (muted_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      if (::poll(sides, 2, 50) <= 0) {
        continue;
      }
      for (int i = 0; i < 2 && open; ++i) {
        if ((sides[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
          continue;
        }
        const ssize_t got = ::read(sides[i].fd, buffer.data(), buffer.size());
        open = got > 0 && WriteAll(sides[1 - i].fd, buffer.data(), static_cast<std::size_t>(got));
      }
    }
    ::shutdown(client, SHUT_RDWR);
    ::shutdown(server, SHUT_RDWR);
  }

  static bool WriteAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t wrote = ::write(fd, data, size);
      if (wrote <= 0) {
        return false;
      }
      data += wrote;
      size -= static_cast<std::size_t>(wrote);
    }
    return true;
  }

  int listener_ = -1;
  bool listening_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  const int forwardPort_;
  std::atomic<bool> forwarding_;
  std::atomic<int> holdMs_{0};
  std::atomic<bool> muted_{false};
  std::mutex mutex_;  // guards the three below
  std::vector<int> accepted_;
  std::vector<int> forwarded_;
  std::vector<std::thread> pipes_;
};

struct Target {
  const char* driver;
  const char* dsn;
  const char* backend;  // whose server and credentials the silent DSN reaches when forwarded
  const char* portSetting;
};
const Target kTargets[] = {
    {"psqlODBC Unicode", "VornaPgWSilent", "pgw", "VORNA_PG_PORT"},
    {"psqlODBC ANSI", "VornaPgASilent", "pga", "VORNA_PG_PORT"},
    {"MariaDB", "VornaMariaSilent", "maria", "VORNA_MARIA_PORT"},
};

// Runs `attempt` for every driver at once, so that the drivers' timeouts overlap; returns the
// seconds each took. The diagnostic lines of the failed connects are swallowed.
std::vector<double> ForEveryDriver(const std::function<void(const Target&)>& attempt) {
  std::vector<double> seconds(std::size(kTargets));
  CapturedStdout([&] {
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < std::size(kTargets); ++i) {
      threads.emplace_back([&, i] {
        const auto start = Clock::now();
        attempt(kTargets[i]);
        seconds[i] = std::chrono::duration<double>(Clock::now() - start).count();
      });
    }
    for (std::thread& thread : threads) {
      thread.join();
    }
  });
  return seconds;
}

class SilentServerTest : public testing::Test {
 protected:
  void SetUp() override {
    port_ = ServerSetting("VORNA_SILENT_PORT");
    if (port_.empty()) {
      const char* ci = std::getenv("CI");
      if (ci != nullptr && std::string(ci) == "true") {
        FAIL() << "no VORNA_SILENT_PORT in the servers' environment file";
      }
      GTEST_SKIP() << "no VORNA_SILENT_PORT: start the servers with scripts/servers";
    }
    listener_ = std::make_unique<SilentListener>(std::stoi(port_));
    ASSERT_TRUE(listener_->listening()) << "cannot listen on 127.0.0.1:" << port_;
  }

  // Puts a fresh listener that forwards to `target`'s server, until told otherwise, in place of
  // the silent one. Null when that backend does not run; `why` then says why.
  const Backend* ForwardTo(const Target& target, std::string& why) {
    const Backend& backend = GetBackend(target.backend);
    const std::string serverPort = ServerSetting(target.portSetting);
    if (!backend.available || serverPort.empty()) {
      why = std::string(target.driver) + ": " + backend.missing;
      return nullptr;
    }
    listener_.reset();
    listener_ = std::make_unique<SilentListener>(std::stoi(port_), std::stoi(serverPort));
    EXPECT_TRUE(listener_->listening());
    return listener_->listening() ? &backend : nullptr;
  }

  using PoolPtr = std::unique_ptr<pool::_Handle, void (*)(pool::_Handle*)>;
  // A pool of `capacity` connectors (growing to `maximum`) connected to `target`'s server
  // through a forwarding listener (ForwardTo), within a 20 s login timeout should the server be
  // slow to answer. Null when the backend does not run (said on standard output) or the pool
  // could not connect them all (a failure).
  PoolPtr ForwardedPool(const Target& target, int capacity, int maximum) {
    PoolPtr none(nullptr, pool::DestroyHandle);
    std::string why;
    const Backend* backend = ForwardTo(target, why);
    if (backend == nullptr) {
      std::printf("[ skipped  ] %s\n", why.c_str());
      return none;
    }
    EXPECT_TRUE(db::SetDefaultOption(Option::kLoginTimeoutSeconds, 20));
    PoolPtr p(pool::CreateHandle("silent", target.dsn, backend->user, backend->password, capacity,
                                 maximum, 0),
              pool::DestroyHandle);
    db::SetDefaultOption(Option::kLoginTimeoutSeconds, 0);
    EXPECT_EQ(pool::GetPoolSize(p.get()), static_cast<unsigned int>(capacity))
        << "the pool could not connect through the forwarding listener";
    return pool::GetPoolSize(p.get()) == static_cast<unsigned int>(capacity) ? std::move(p)
                                                                             : std::move(none);
  }

  std::string port_;
  std::unique_ptr<SilentListener> listener_;
};

TEST_F(SilentServerTest, ConnectWithALoginTimeoutGivesUpOnEveryDriver) {
  std::vector<int> connected(std::size(kTargets), 0);
  std::vector<int> lost(std::size(kTargets), 0);
  std::vector<std::string> states(std::size(kTargets));
  std::vector<std::string> messages(std::size(kTargets));
  const std::vector<double> seconds = ForEveryDriver([&](const Target& target) {
    ConnectorPtr c(connector::CreateHandle());
    ASSERT_TRUE(connector::SetOption(c.get(), Option::kLoginTimeoutSeconds, 2));
    const auto i = static_cast<std::size_t>(&target - kTargets);
    connected[i] = connector::Connect(c.get(), target.dsn, "vorna", "x") ? 1 : 0;
    int native = 0;
    connector::GetDiagnostic(c.get(), states[i], native, messages[i]);
    lost[i] = connector::IsConnectionLost(c.get()) ? 1 : 0;
  });
  for (std::size_t i = 0; i < std::size(kTargets); ++i) {
    SCOPED_TRACE(kTargets[i].driver);
    std::printf("[ timing ] %s: Connect with a 2 s login timeout gave up after %.3f s\n",
                kTargets[i].driver, seconds[i]);
    std::printf("[ timing ] %s: diagnostic %s \"%s\", connection lost: %s\n", kTargets[i].driver,
                states[i].c_str(), messages[i].c_str(), lost[i] != 0 ? "yes" : "no");
    EXPECT_EQ(connected[i], 0);
    EXPECT_LT(seconds[i], 10.0) << "the login timeout did not bound the connect";
    // A connection that never came up: the diagnostic says so (08001 or 08S01), and so does
    // IsConnectionLost.
    EXPECT_EQ(states[i].substr(0, 2), "08") << messages[i];
    EXPECT_EQ(lost[i], 1);
  }
  // Every driver reached the listener: the attempts failed by the timeout, not by a refusal.
  EXPECT_GE(listener_->accepted(), static_cast<int>(std::size(kTargets)));
}

TEST_F(SilentServerTest, PoolWithADefaultLoginTimeoutReturnsEmpty) {
  ASSERT_TRUE(db::SetDefaultOption(Option::kLoginTimeoutSeconds, 1));
  std::vector<unsigned int> sizes(std::size(kTargets), 99);
  const std::vector<double> seconds = ForEveryDriver([&](const Target& target) {
    pool::_Handle* p = pool::CreateHandle("silent", target.dsn, "vorna", "x", 2, 2, 0);
    sizes[&target - kTargets] = pool::GetPoolSize(p);
    pool::DestroyHandle(p);
  });
  db::SetDefaultOption(Option::kLoginTimeoutSeconds, 0);
  for (std::size_t i = 0; i < std::size(kTargets); ++i) {
    SCOPED_TRACE(kTargets[i].driver);
    // libpq raises a login timeout below 2 s to 2 s.
    std::printf("[ timing ] %s: pool with a 1 s default login timeout returned after %.3f s\n",
                kTargets[i].driver, seconds[i]);
    EXPECT_EQ(sizes[i], 0U);
    EXPECT_LT(seconds[i], 15.0) << "the pool's connect was not bounded";
  }
}

// A pool of 16 whose server goes silent once 15 are connected: the 16th loan's GetWait connects
// there for its 2 s login timeout, while 15 threads cycle GetWait/PutBack and the size queries on
// the 15 connected connectors. The cycle times are printed; only "bounded, not hung" is asserted.
TEST_F(SilentServerTest, AConnectToASilentServerLeavesTheOtherBorrowersCycling) {
  constexpr int kCyclers = 15;
  for (const Target& target : kTargets) {
    SCOPED_TRACE(target.driver);
    PoolPtr p = ForwardedPool(target, kCyclers, kCyclers + 1);
    if (p == nullptr) {
      continue;
    }
    ASSERT_TRUE(pool::SetOption(p.get(), Option::kLoginTimeoutSeconds, 2));
    std::vector<connector::_Handle*> held;
    held.reserve(kCyclers);
    for (int i = 0; i < kCyclers; ++i) {
      held.push_back(pool::Get(p.get()));
    }
    listener_->GoSilent();
    const auto began = Clock::now();
    auto hanging = std::async(std::launch::async, [&] { return pool::GetWait(p.get(), 20000); });
    const auto giveUpAt = Clock::now() + std::chrono::seconds(10);
    while (listener_->accepted() == 0 && Clock::now() < giveUpAt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(listener_->accepted(), 1) << "the 16th connect never reached the listener";
    for (connector::_Handle* c : held) {
      pool::PutBack(p.get(), c);
    }
    std::atomic<bool> connecting{true};
    std::vector<std::vector<float>> cycles(kCyclers);
    std::atomic<long long> cyclingUntil{0};  // microseconds after `began` the last cycle ended
    std::vector<std::thread> cyclers;
    cyclers.reserve(kCyclers);
    for (int i = 0; i < kCyclers; ++i) {
      cyclers.emplace_back([&, i] {
        auto& mine = cycles[static_cast<std::size_t>(i)];
        // Bounded in count as well: the samples stay small on a fast machine.
        mine.reserve(600000);
        auto end = Clock::now();
        for (int n = 0; n < 600000 && connecting.load(); ++n) {
          const auto start = Clock::now();
          connector::_Handle* c = pool::GetWait(p.get(), 20000);
          if (c != nullptr) {
            pool::PutBack(p.get(), c);
          }
          // The size queries take the pool's lock too.
          pool::GetUsingSize(p.get());
          pool::GetPoolSize(p.get());
          end = Clock::now();
          mine.push_back(std::chrono::duration<float, std::milli>(end - start).count());
        }
        const long long until =
            std::chrono::duration_cast<std::chrono::microseconds>(end - began).count();
        long long seen = cyclingUntil.load();
        while (until > seen && !cyclingUntil.compare_exchange_weak(seen, until)) {
        }
      });
    }
    connector::_Handle* grown = nullptr;
    // The failed connect's diagnostic line is swallowed.
    CapturedStdout([&] { grown = hanging.get(); });
    const double hungFor = std::chrono::duration<double>(Clock::now() - began).count();
    connecting = false;
    for (std::thread& t : cyclers) {
      t.join();
    }
    EXPECT_EQ(grown, nullptr) << "a connect to the silent server succeeded";
    EXPECT_EQ(pool::GetStatistic(p.get(), db::Statistic::kConnectFailures), 1U);
    std::vector<float> all;
    for (const auto& mine : cycles) {
      all.insert(all.end(), mine.begin(), mine.end());
    }
    ASSERT_FALSE(all.empty()) << "no cycle ran while the connect hung";
    std::sort(all.begin(), all.end());
    std::printf(
        "[ figure   ] %s: a GetWait connecting to a silent server for %.2f s: %zu "
        "GetWait/PutBack/size-query cycles of 15 threads in the first %.2f s of it, p50 %.4f ms, "
        "p99 %.4f "
        "ms, max %.3f ms\n",
        target.driver, hungFor, all.size(), static_cast<double>(cyclingUntil.load()) / 1e6,
        static_cast<double>(all[all.size() / 2]), static_cast<double>(all[all.size() * 99 / 100]),
        static_cast<double>(all.back()));
    EXPECT_GT(hungFor, 1.0) << "the connect did not reach the silent server";
    EXPECT_LT(all.back(), 1000.0F) << "a cycle waited for the hanging connect";
    p.reset();
  }
}

// MariaDB's cancel sends KILL QUERY on a side connection that the canceller opens itself. When
// that connection reaches a server that accepts and never answers, the owner's statement ends at
// its own time and the owner returns at once; the connector can even be destroyed while the
// canceller still waits out its login timeout, after which Cancel answers false.
TEST_F(SilentServerTest, ACancelStuckInItsSideConnectHoldsNeitherTheOwnerNorTheConnector) {
  const Target& target = kTargets[2];
  std::string why;
  const Backend* backend = ForwardTo(target, why);
  if (backend == nullptr) {
    GTEST_SKIP() << why;
  }
  constexpr long long kLoginSeconds = 3;  // bounds the side connection too
  connector::_Handle* c = connector::CreateHandle();
  ASSERT_TRUE(connector::SetOption(c, Option::kLoginTimeoutSeconds, kLoginSeconds));
  ASSERT_TRUE(connector::Connect(c, target.dsn, backend->user, backend->password));
  listener_->GoSilent();

  const auto start = Clock::now();
  auto owner = std::async(std::launch::async, [&] {
    long long slept = -1;
    return connector::ExecuteSQL(c, "SELECT SLEEP(1)") && connector::Fetch(c) &&
                   connector::GetData(c, 1, slept)
               ? slept
               : -1;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto canceller = std::async(std::launch::async, [&] { return connector::Cancel(c); });
  EXPECT_EQ(owner.get(), 0) << "the statement did not run to its end";
  const double ownerSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_LT(ownerSeconds, static_cast<double>(kLoginSeconds))
      << "the owner waited for the canceller";
  EXPECT_EQ(listener_->accepted(), 1) << "the side connection never reached the listener";
  EXPECT_NE(canceller.wait_for(std::chrono::seconds(0)), std::future_status::ready)
      << "the side connect ended early: the case does not show what it should";
  connector::DestroyHandle(c);
  EXPECT_FALSE(canceller.get());
  const double cancelSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("[ timing ] MariaDB: owner back after %.3f s, the stuck Cancel after %.3f s\n",
              ownerSeconds, cancelSeconds);
  EXPECT_LT(cancelSeconds, 20.0) << "the side connect was not bounded by the login timeout";
}

// A MariaDB cancel whose side connection opens only after the call it was meant for ended is
// not sent: it would stop the owner's next statement.
TEST_F(SilentServerTest, ACancelLateFromItsSideConnectStopsNoLaterStatement) {
  const Target& target = kTargets[2];
  std::string why;
  const Backend* backend = ForwardTo(target, why);
  if (backend == nullptr) {
    GTEST_SKIP() << why;
  }
  ConnectorPtr c(connector::CreateHandle());
  ASSERT_TRUE(connector::SetOption(c.get(), Option::kLoginTimeoutSeconds, 10));
  ASSERT_TRUE(connector::Connect(c.get(), target.dsn, backend->user, backend->password));
  listener_->HoldNewConnections(1000);
  const auto sleepFor = [&](const char* sql) {
    long long slept = -1;
    return connector::ExecuteSQL(c.get(), sql) && connector::Fetch(c.get()) &&
                   connector::GetData(c.get(), 1, slept)
               ? slept
               : -1;
  };
  // SLEEP answers 0 when it ran its time, 1 or an error when it was stopped.
  auto owner = std::async(std::launch::async, [&] {
    const long long first = sleepFor("SELECT SLEEP(0.3)");
    return std::make_pair(first, sleepFor("SELECT SLEEP(1.5)"));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto cancelled = Clock::now();
  EXPECT_TRUE(connector::Cancel(c.get())) << "nothing left to stop is no failure";
  const double cancelSeconds = std::chrono::duration<double>(Clock::now() - cancelled).count();
  const auto [first, second] = owner.get();
  EXPECT_EQ(first, 0) << "the first statement was stopped: the side connect was not held";
  EXPECT_EQ(second, 0) << "the late cancel stopped the next statement";
  EXPECT_GE(cancelSeconds, 0.9) << "the side connect was not held: the case shows nothing";
}

// A pooled connector whose server stops answering after it was given back: the check before
// its next loan (SELECT 1 on psqlODBC, the ping behind SQL_ATTR_CONNECTION_DEAD on MariaDB)
// waits for an answer that never comes. It is given up after the pool's query timeout (1 s
// here), the connector dropped, and the pool's connect to the silent server ends at its login
// timeout, so Get answers null within seconds instead of never.
TEST_F(SilentServerTest, AValidationOfASessionThatStoppedAnsweringIsBounded) {
  for (const Target& target : kTargets) {
    SCOPED_TRACE(target.driver);
    PoolPtr p = ForwardedPool(target, 1, 1);
    if (p == nullptr) {
      continue;
    }
    ASSERT_TRUE(pool::SetOption(p.get(), Option::kValidateAfterIdleMilliseconds, 0));
    ASSERT_TRUE(pool::SetOption(p.get(), Option::kQueryTimeoutSeconds, 1));
    ASSERT_TRUE(pool::SetOption(p.get(), Option::kLoginTimeoutSeconds, 2));
    connector::_Handle* c = pool::Get(p.get());
    ASSERT_NE(c, nullptr) << "the first validation failed";
    ASSERT_TRUE(connector::ExecuteSQL(c, "SELECT 1"));
    pool::PutBack(p.get(), c);
    listener_->Mute();

    const auto began = Clock::now();
    auto lent = std::async(std::launch::async, [&] {
      connector::_Handle* got = nullptr;
      CapturedStdout([&] { got = pool::Get(p.get()); });
      return got;
    });
    const bool returned = lent.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    if (!returned) {
      ADD_FAILURE() << "Get still waits for the check after 20 s";
      listener_.reset();  // closing the sockets ends the check
    }
    connector::_Handle* got = lent.get();
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    std::printf("[ timing ] %s: Get after the session went silent returned after %.3f s\n",
                target.driver, seconds);
    EXPECT_EQ(got, nullptr);
    EXPECT_EQ(pool::GetStatistic(p.get(), db::Statistic::kValidationFailures), 1U);
    EXPECT_EQ(pool::GetStatistic(p.get(), db::Statistic::kDropped), 1U);
    EXPECT_EQ(pool::GetPoolSize(p.get()), 0U);
    EXPECT_LT(seconds, 10.0);
    p.reset();
    // Closing the mute connections ends the given-up check, whose thread then destroys its
    // connector; it gets the moment it needs before the next driver's round or the process's end.
    listener_.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

}  // namespace
}  // namespace vorna_test
