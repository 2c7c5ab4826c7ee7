// Workload 5: the pool's Get + PutBack cycle from 1 to 16 threads, beside two bare std::mutex
// lock/unlock pairs (the least a pool with one lock can cost per cycle) and SOCI's
// connection_pool lease/give_back; and the library's CriticalSection against std::mutex under
// contention.
//
// The pools are connected to the embedded SQLite data source and filled to their maximum before
// timing, so no cycle connects. The library's Get does not wait: when every connector is lent it
// returns null, and the thread yields and asks again. GetWait queues instead, like SOCI's lease;
// for both, the time each loan took is sampled and its percentiles over all threads reported. Each
// iteration is one successful cycle; the misses are reported as a counter. Times are wall-clock:
// with T threads, the ns per cycle of the whole pool is the reported time divided by T.
//
// GetWait lets a running borrower take a connector ahead of a waiter until the waiter's turn
// (50 us, a twentieth of the 1 ms bound), then serves the waiters in order, each while it runs;
// SOCI always lets the thread that gave a session back take it again at once. The `work:10us`
// variants hold each loan for 10 us of busy work, about a short statement's time.
#include <Vorna/Base/System.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Support.h"
#include "WakeUpProbe.h"

namespace vorna_bench {

namespace {

constexpr int kPoolSizes[] = {4, 16};
constexpr int kThreadCounts[] = {1, 2, 4, 8, 16};
constexpr int kWorkMicroseconds = 10;

// What a borrower does with its loan in the work variants: runs for `micros` without sleeping.
void BusyFor(std::int64_t micros) {
  if (micros <= 0) {
    return;
  }
  const auto until = Clock::now() + std::chrono::microseconds(micros);
  while (Clock::now() < until) {
  }
}

// Built by the benchmark's Setup before its threads start and dropped by its Teardown after they
// end, so the threads share one pool.
std::unique_ptr<db::ConnectorPool::_Handle, void (*)(db::ConnectorPool::_Handle*)> libraryPool(
    nullptr, db::ConnectorPool::DestroyHandle);

void MakeLibraryPool(const benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  libraryPool.reset(
      db::ConnectorPool::CreateHandle("bench", SqliteBackend().dsn, "", "", size, size, 0));
}

// Beside the runs whose loan waits are sampled (GetWait's and SOCI's), from their Setup to their
// Teardown: the longest wait is held against the wake-ups of the same run.
WakeUpProbe wakeUps;

// For GetWait: range(2) is the pool's kFairAfterMicroseconds, or -1 for its default.
void MakeWaitingPool(const benchmark::State& state) {
  MakeLibraryPool(state);
  if (state.range(2) >= 0) {
    db::ConnectorPool::SetOption(libraryPool.get(), db::Option::kFairAfterMicroseconds,
                                 state.range(2));
  }
  wakeUps.Start();
}

void DropLibraryPool(const benchmark::State& /*state*/) {
  wakeUps.Stop();
  libraryPool.reset();
}

void PoolLibrary(benchmark::State& state) {
  db::ConnectorPool::_Handle* pool = libraryPool.get();
  if (db::ConnectorPool::GetPoolSize(pool) != static_cast<unsigned int>(state.range(0))) {
    state.SkipWithError("the pool could not connect all its connectors");
    return;
  }
  std::int64_t misses = 0;
  for (auto _ : state) {
    db::Connector::_Handle* lent;
    while ((lent = db::ConnectorPool::Get(pool)) == nullptr) {
      ++misses;
      std::this_thread::yield();
    }
    db::ConnectorPool::PutBack(pool, lent);
  }
  state.counters["misses_per_cycle"] =
      benchmark::Counter(static_cast<double>(misses) / static_cast<double>(state.iterations()),
                         benchmark::Counter::kAvgThreads);
}

// The loan times of one thread, pooled with the other threads' when it ends: the last thread of
// a run to finish reports the 50th, 99th and 99.9th percentile and the longest over all of them,
// and the longest wake-up the probe saw meanwhile.
// Only that thread sets the counters, and benchmark sums counters over threads, so they come
// out as that thread set them.
class LoanTimes {
 public:
  explicit LoanTimes(const benchmark::State& state) {
    samples_.reserve(static_cast<std::size_t>(
        std::min<benchmark::IterationCount>(state.max_iterations, kMaxSamples)));
  }
  void Add(Clock::duration loan) {
    if (samples_.size() < kMaxSamples) {
      samples_.push_back(std::chrono::duration<double, std::micro>(loan).count());
    }
  }
  void Report(benchmark::State& state) {
    const std::lock_guard<std::mutex> guard(pooledMutex);
    pooled.insert(pooled.end(), samples_.begin(), samples_.end());
    if (++pooledThreads < state.threads() || pooled.empty()) {
      return;
    }
    const auto percentile = [](double share) {
      const auto at = pooled.begin() +
                      static_cast<std::ptrdiff_t>(static_cast<double>(pooled.size() - 1) * share);
      std::nth_element(pooled.begin(), at, pooled.end());
      return *at;
    };
    state.counters["p50_loan_us"] = percentile(0.5);
    state.counters["p99_loan_us"] = percentile(0.99);
    state.counters["p999_loan_us"] = percentile(0.999);
    state.counters["max_loan_us"] = *std::max_element(pooled.begin(), pooled.end());
    state.counters["max_wakeup_us"] = wakeUps.TakeLongestMicros();
    pooled.clear();
    pooledThreads = 0;
  }

 private:
  static constexpr std::size_t kMaxSamples = 1 << 18;
  static inline std::mutex pooledMutex;
  static inline std::vector<double> pooled;
  static inline int pooledThreads = 0;
  std::vector<double> samples_;
};

void PoolLibraryWait(benchmark::State& state) {
  db::ConnectorPool::_Handle* pool = libraryPool.get();
  if (db::ConnectorPool::GetPoolSize(pool) != static_cast<unsigned int>(state.range(0))) {
    state.SkipWithError("the pool could not connect all its connectors");
    return;
  }
  const std::int64_t work = state.range(1);
  LoanTimes loans(state);
  std::int64_t misses = 0;
  for (auto _ : state) {
    const auto asked = Clock::now();
    db::Connector::_Handle* lent = db::ConnectorPool::GetWait(pool, 10000);
    loans.Add(Clock::now() - asked);
    if (lent == nullptr) {
      ++misses;
      continue;
    }
    BusyFor(work);
    db::ConnectorPool::PutBack(pool, lent);
  }
  loans.Report(state);
  state.counters["misses_per_cycle"] =
      benchmark::Counter(static_cast<double>(misses) / static_cast<double>(state.iterations()),
                         benchmark::Counter::kAvgThreads);
}

// GetWait + PutBack with nothing else in the loop, on one thread: what the uncontended cycle
// costs against the mutex baseline, without the two clock reads PoolLibraryWait samples with.
void PoolLibraryWaitCycle(benchmark::State& state) {
  db::ConnectorPool::_Handle* pool = libraryPool.get();
  if (db::ConnectorPool::GetPoolSize(pool) != static_cast<unsigned int>(state.range(0))) {
    state.SkipWithError("the pool could not connect all its connectors");
    return;
  }
  for (auto _ : state) {
    db::ConnectorPool::PutBack(pool, db::ConnectorPool::GetWait(pool, 10000));
  }
}

std::mutex baselineMutex;
std::int64_t baselineShared = 0;

// What a pool guarded by one mutex cannot avoid: one lock for the loan and one for the return.
void PoolMutexBaseline(benchmark::State& state) {
  for (auto _ : state) {
    baselineMutex.lock();
    ++baselineShared;
    baselineMutex.unlock();
    baselineMutex.lock();
    --baselineShared;
    baselineMutex.unlock();
  }
  benchmark::DoNotOptimize(baselineShared);
}

#if VORNA_BENCH_HAVE_SOCI
std::unique_ptr<soci::connection_pool> sociPool;

void MakeSociPool(const benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  sociPool = std::make_unique<soci::connection_pool>(size);
  for (std::size_t i = 0; i < size; ++i) {
    sociPool->at(i).open(soci::odbc, SociConnectString(SqliteBackend()));
  }
  wakeUps.Start();
}

void DropSociPool(const benchmark::State& /*state*/) {
  wakeUps.Stop();
  sociPool.reset();
}

void PoolSoci(benchmark::State& state) {
  soci::connection_pool& pool = *sociPool;
  const std::int64_t work = state.range(1);
  LoanTimes loans(state);
  for (auto _ : state) {
    const auto asked = Clock::now();
    const std::size_t position = pool.lease();  // waits while every session is leased
    loans.Add(Clock::now() - asked);
    BusyFor(work);
    pool.give_back(position);
  }
  loans.Report(state);
}
#endif

// --- The lock under contention ------------------------------------------------------------

// A short section, about what the pool does under its lock: touch a few shared words.
constexpr int kSectionWords = 8;
struct alignas(64) SharedWords {
  std::int64_t words[kSectionWords] = {};
};
SharedWords sectionData;

inline void ShortSection() {
  for (std::int64_t& word : sectionData.words) {
    ++word;
  }
  benchmark::ClobberMemory();
}

std::unique_ptr<Vorna::Base::System::Threading::CriticalSection> section;

void MakeSection(const benchmark::State& state) {
  section = std::make_unique<Vorna::Base::System::Threading::CriticalSection>(
      static_cast<unsigned int>(state.range(0)));
}

void DropSection(const benchmark::State& /*state*/) { section.reset(); }

void LockCriticalSection(benchmark::State& state) {
  auto& lock = *section;
  for (auto _ : state) {
    lock.Lock();
    ShortSection();
    lock.Unlock();
  }
}

std::mutex plainMutex;

void LockStdMutex(benchmark::State& state) {
  for (auto _ : state) {
    plainMutex.lock();
    ShortSection();
    plainMutex.unlock();
  }
}

void WithThreads(benchmark::internal::Benchmark* b) {
  for (const int threads : kThreadCounts) {
    b->Threads(threads);
  }
  b->UseRealTime()->MinTime(0.05);
}

}  // namespace

void RegisterPool() {
  for (const int size : kPoolSizes) {
    const std::string suffix = "/max:" + std::to_string(size);
    auto* lib = benchmark::RegisterBenchmark(("pool" + suffix + "/lib").c_str(), PoolLibrary)
                    ->Arg(size)
                    ->Setup(MakeLibraryPool)
                    ->Teardown(DropLibraryPool);
    WithThreads(lib);
    benchmark::RegisterBenchmark(("pool" + suffix + "/lib_wait_cycle").c_str(),
                                 PoolLibraryWaitCycle)
        ->Arg(size)
        ->Setup(MakeLibraryPool)
        ->Teardown(DropLibraryPool)
        ->UseRealTime()
        ->MinTime(0.05);
    for (const int work : {0, kWorkMicroseconds}) {
      // The names of the empty-loan runs stay as they were: earlier results compare with them.
      std::string variant;
      if (work != 0) {
        variant += "/work:";
        variant += std::to_string(work);
        variant += "us";
      }
      std::string waitName = "pool" + suffix;
      waitName += "/lib_wait";
      waitName += variant;
      auto* wait = benchmark::RegisterBenchmark(waitName.c_str(), PoolLibraryWait)
                       ->Args({size, work, -1})
                       ->Setup(MakeWaitingPool)
                       ->Teardown(DropLibraryPool);
      WithThreads(wait);
      // The same with the waiters always served in order, as before the bound.
      std::string inOrderName = "pool" + suffix;
      inOrderName += "/lib_wait_in_order";
      inOrderName += variant;
      WithThreads(benchmark::RegisterBenchmark(inOrderName.c_str(), PoolLibraryWait)
                      ->Args({size, work, 0})
                      ->Setup(MakeWaitingPool)
                      ->Teardown(DropLibraryPool));
#if VORNA_BENCH_HAVE_SOCI
      std::string sociName = "pool" + suffix;
      sociName += "/soci";
      sociName += variant;
      auto* soci = benchmark::RegisterBenchmark(sociName.c_str(), PoolSoci)
                       ->Args({size, work})
                       ->Setup(MakeSociPool)
                       ->Teardown(DropSociPool);
      WithThreads(soci);
#endif
    }
  }
  WithThreads(benchmark::RegisterBenchmark("pool/baseline/mutex", PoolMutexBaseline));

  WithThreads(benchmark::RegisterBenchmark("lock/critical_section", LockCriticalSection)
                  ->ArgName("spin")
                  ->Arg(4000)
                  ->Arg(0)
                  ->Setup(MakeSection)
                  ->Teardown(DropSection));
  WithThreads(benchmark::RegisterBenchmark("lock/std_mutex", LockStdMutex));
}

}  // namespace vorna_bench
