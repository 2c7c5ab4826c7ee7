// A server that accepts TCP and never sends a byte: without a login timeout a connect to it
// waits until the operating system gives up, and a pool that connects under its lock holds
// every caller that long. With the timeout set, each driver gives up in about that time.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/Backend.h"

namespace vorna_test {
namespace {

namespace connector = db::Connector;
namespace pool = db::ConnectorPool;
namespace Option = db::Option;
using Clock = std::chrono::steady_clock;

// Listens on 127.0.0.1:`port`, accepts every connection and keeps it open without a word.
class SilentListener {
 public:
  explicit SilentListener(int port) {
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
    for (const int fd : accepted_) {
      ::close(fd);
    }
    ::close(listener_);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  bool listening() const { return listening_; }
  int accepted() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(accepted_.size());
  }

 private:
  void Accept() {
    while (!stop_) {
      pollfd waiting{listener_, POLLIN, 0};
      if (::poll(&waiting, 1, 50) == 1) {
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd >= 0) {
          const std::lock_guard<std::mutex> lock(mutex_);
          accepted_.push_back(fd);
        }
      }
    }
  }

  int listener_ = -1;
  bool listening_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;  // guards accepted_
  std::vector<int> accepted_;
};

struct Target {
  const char* driver;
  const char* dsn;
};
const Target kTargets[] = {
    {"psqlODBC Unicode", "VornaPgWSilent"},
    {"psqlODBC ANSI", "VornaPgASilent"},
    {"MariaDB", "VornaMariaSilent"},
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
    const std::string port = ServerSetting("VORNA_SILENT_PORT");
    if (port.empty()) {
      const char* ci = std::getenv("CI");
      if (ci != nullptr && std::string(ci) == "true") {
        FAIL() << "no VORNA_SILENT_PORT in the servers' environment file";
      }
      GTEST_SKIP() << "no VORNA_SILENT_PORT: start the servers with scripts/servers";
    }
    listener_ = std::make_unique<SilentListener>(std::stoi(port));
    ASSERT_TRUE(listener_->listening()) << "cannot listen on 127.0.0.1:" << port;
  }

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

}  // namespace
}  // namespace vorna_test
