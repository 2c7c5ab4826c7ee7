// Soak for leaks: many connector and pool lifetimes against one backend, with resident memory
// and open descriptors read from /proc before and after. Prints figures; run by scripts/soak.
//
//   vorna_soak BACKEND [CONNECTOR_CYCLES [POOL_CYCLES [keep]]]     defaults 10000 and 1000
//
// With `keep`, one more connector stays connected for the whole run, as in a program that holds
// a pool: then nothing that the driver manager and the driver load for the first connection
// is unloaded and loaded again by every cycle.
//
// Exit status 1 when a cycle failed or descriptors were left open.
#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "support/Backend.h"

namespace {

namespace db = Vorna::Base::Database;
namespace connector = db::Connector;
namespace pool = db::ConnectorPool;

long ResidentKilobytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      return std::strtol(line.c_str() + 6, nullptr, 10);
    }
  }
  return -1;
}

int OpenDescriptors() {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir("/proc/self/fd"), closedir);
  if (!dir) {
    return -1;
  }
  int count = 0;
  while (const dirent* entry = readdir(dir.get())) {
    if (entry->d_name[0] != '.') {
      ++count;
    }
  }
  return count - 1;  // the descriptor of the listing itself
}

struct Sample {
  long rssKb;
  int fds;
};

Sample Take() { return {ResidentKilobytes(), OpenDescriptors()}; }

// One connector lifetime: create, connect, query, read, disconnect, destroy.
bool ConnectorCycle(const vorna_test::Backend& b) {
  std::unique_ptr<connector::_Handle, void (*)(connector::_Handle*)> c(connector::CreateHandle(),
                                                                       connector::DestroyHandle);
  int one = 0;
  const bool ok = connector::Connect(c.get(), b.dsn, b.user, b.password) &&
                  connector::ExecuteSQL(c.get(), "SELECT 1") && connector::Fetch(c.get()) &&
                  connector::GetData(c.get(), 1, one) && one == 1;
  connector::Disconnect(c.get());
  return ok;
}

// One pool lifetime: create with two connectors, lend one, query, give it back, destroy.
bool PoolCycle(const vorna_test::Backend& b) {
  std::unique_ptr<pool::_Handle, void (*)(pool::_Handle*)> p(
      pool::CreateHandle("soak", b.dsn, b.user, b.password, 2, 4, 0), pool::DestroyHandle);
  connector::_Handle* c = pool::Get(p.get());
  const bool ok = c != nullptr && pool::GetPoolSize(p.get()) == 2U &&
                  connector::ExecuteSQL(c, "SELECT 1") && connector::Fetch(c);
  pool::PutBack(p.get(), c);
  return ok;
}

template <typename Cycle>
bool Soak(const char* what, const vorna_test::Backend& b, long cycles, Cycle cycle) {
  // A few cycles first, so that what the driver manager and the driver set up once per process
  // (driver loading, caches) is in the first sample and not counted as growth.
  for (int i = 0; i < 20; ++i) {
    cycle(b);
  }
  const Sample before = Take();
  Sample middle{};
  long failed = 0;
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < cycles; ++i) {
    failed += cycle(b) ? 0 : 1;
    if (i == cycles / 2) {
      middle = Take();
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const Sample after = Take();
  std::printf(
      "soak %s: %ld %s cycles (%ld failed) in %.1f s; resident memory %ld kB -> %ld kB (half "
      "way %ld kB, %+ld kB in all); open descriptors %d -> %d\n",
      b.name.c_str(), cycles, what, failed, seconds, before.rssKb, after.rssKb, middle.rssKb,
      after.rssKb - before.rssKb, before.fds, after.fds);
  std::fflush(stdout);
  return failed == 0 && after.fds == before.fds;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s BACKEND [CONNECTOR_CYCLES [POOL_CYCLES [keep]]]\n", argv[0]);
    return 2;
  }
  const auto names = vorna_test::BackendNames();
  if (std::find(names.begin(), names.end(), argv[1]) == names.end()) {
    std::fprintf(stderr, "soak: unknown backend %s\n", argv[1]);
    return 2;
  }
  const vorna_test::Backend& b = vorna_test::GetBackend(argv[1]);
  if (!b.available) {
    std::fprintf(stderr, "soak: %s is not available: %s\n", b.name.c_str(), b.missing.c_str());
    return 2;
  }
  const long connectorCycles = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 10000;
  const long poolCycles = argc > 3 ? std::strtol(argv[3], nullptr, 10) : 1000;
  const bool keep = argc > 4 && std::string(argv[4]) == "keep";
  std::unique_ptr<connector::_Handle, void (*)(connector::_Handle*)> kept(
      keep ? connector::CreateHandle() : nullptr, connector::DestroyHandle);
  if (keep && !connector::Connect(kept.get(), b.dsn, b.user, b.password)) {
    std::fprintf(stderr, "soak: the connector kept open does not connect\n");
    return 1;
  }
  std::printf("soak %s: %s\n", b.name.c_str(),
              keep ? "one more connection stays open throughout"
                   : "no other connection open: the first connect of every cycle loads afresh");
  const bool connectorsOk = Soak("connector", b, connectorCycles, ConnectorCycle);
  const bool poolsOk = Soak("pool", b, poolCycles, PoolCycle);
  return connectorsOk && poolsOk ? 0 : 1;
}
