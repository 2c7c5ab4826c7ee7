/*
 * Runs one statement many times from several threads over a shared connector pool, then reports
 * throughput, latency and the pool's counters. RunLoad opens the pool and starts the workers,
 * which claim blocks of work from an atomic counter until the requested number is used up. Each
 * worker times its blocks into a vector of its own, and these are merged and sorted once the
 * workers are joined. The counters travel as plain numbers whose position gives their meaning, so
 * collecting, adding and printing them must agree on one table's order.
 */
#include "Load.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "Terminal.h"

namespace vorna_sql {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kConnectAttempts = 3;

// Lets PoolPtr destroy the pool on every way out of RunLoad, the early returns included.
struct PoolDeleter {
  void operator()(db::ConnectorPool::_Handle* pool) const {
    db::ConnectorPool::DestroyHandle(pool);
  }
};
using PoolPtr = std::unique_ptr<db::ConnectorPool::_Handle, PoolDeleter>;

// Nearest-rank percentile of sorted values.
double Percentile(const std::vector<double>& sorted, double percent) {
  // Without this the clamp below would yield index -1 of an empty vector.
  if (sorted.empty()) {
    return 0;
  }
  // With 4 values, p50 gives rank 2 and so index 1; p99 gives ceil(3.96) = 4, the largest value.
  const auto rank =
      static_cast<std::size_t>(std::ceil(percent / 100 * static_cast<double>(sorted.size())));
  // The lower clamp keeps percent 0 from giving rank 0, whose index would wrap around; the upper
  // one keeps the rank within the vector.
  return sorted[std::min(sorted.size(), std::max<std::size_t>(rank, 1)) - 1];
}

// The pool's statistics in the order the summary prints them.
struct StatisticLabel {
  db::Statistic::Type statistic;
  const char* label;
};
// An entry's position here is also its position in LoadResult::statistics, so reordering changes
// how stored numbers are read. A new entry that holds a maximum, not a count, also needs a case in
// AddStatistics.
constexpr StatisticLabel kStatistics[] = {
    {db::Statistic::kGets, "gets"},
    {db::Statistic::kEmptyGets, "empty gets"},
    {db::Statistic::kWaits, "waits"},
    {db::Statistic::kWaitTimeouts, "wait timeouts"},
    {db::Statistic::kWaitMicrosecondsTotal, "wait us total"},
    {db::Statistic::kWaitMicrosecondsMax, "wait us max"},
    {db::Statistic::kConnects, "connects"},
    {db::Statistic::kConnectFailures, "connect failures"},
    {db::Statistic::kValidations, "validations"},
    {db::Statistic::kValidationFailures, "validation failures"},
    {db::Statistic::kDropped, "dropped"},
    {db::Statistic::kRetired, "retired"},
    {db::Statistic::kClosedIdle, "closed idle"},
    {db::Statistic::kLeaksSuspected, "leaks suspected"},
};

const char* Plural(std::size_t count) { return count == 1 ? "" : "s"; }

// A failed exchange reloads `seen`. If the target holds 2, this thread brings 3 and another stores
// 5 first, the retry sees 5 and stops, so the target never goes down.
void UpdateMax(std::atomic<unsigned>& target, unsigned value) {
  unsigned seen = target.load();
  while (value > seen && !target.compare_exchange_weak(seen, value)) {
  }
}

// State shared by all workers of one run. It keeps references to the statement and options and
// does not own the pool, so all three must outlive it.
class Load {
 public:
  Load(const Statement& statement, const LoadOptions& options, db::ConnectorPool::_Handle* pool)
      : statement_(statement), options_(options), pool_(pool) {}

  // The vector belongs to the calling thread alone, which is why it is filled without a lock.
  void Worker(std::vector<double>& latencies) {
    const std::size_t step = std::max<std::size_t>(options_.batch, 1);
    std::size_t first = 0;
    // fetch_add returns the old value, so no two workers claim the same rows. With repeat 10 and
    // batch 4 the claims start at 0, 4 and 8, the last cut to 2 rows; a claim at 12 ends the loop.
    while ((first = next_.fetch_add(step)) < options_.repeat) {
      const std::size_t rows = std::min(step, options_.repeat - first);
      // The time covers waiting for a connector as well as the statement, and failed attempts are
      // recorded too.
      const auto start = Clock::now();
      const bool ok = RunOne(rows);
      latencies.push_back(std::chrono::duration<double>(Clock::now() - start).count());
      if (!ok) {
        // A failed batch counts all its rows as failed.
        failed_ += rows;
      }
      // Failed rows count as done as well: the progress loop in RunLoad waits for this to reach
      // the full repeat count.
      done_ += rows;
      ++executions_;
    }
  }

  std::size_t done() const { return done_.load(); }
  std::size_t failed() const { return failed_.load(); }
  unsigned deadAtMost() const { return deadAtMost_.load(); }
  std::size_t replaced() const { return replaced_.load(); }
  std::size_t executions() const { return executions_.load(); }
  std::string firstError() {
    std::lock_guard<std::mutex> lock(errorMutex_);
    return firstError_;
  }

 private:
  // One statement, or a batch of `rows` in batch mode, on a borrowed connector; waits while
  // every connector is lent.
  bool RunOne(std::size_t rows) {
    db::Connector::_Handle* connector = nullptr;
    // With a wait limit there is one GetWait, and running out of time fails the block. Without
    // one, the loop below keeps asking for as long as the pool is at its maximum.
    if (options_.waitMs > 0) {
      connector = db::ConnectorPool::GetWait(pool_, options_.waitMs);
      if (connector == nullptr) {
        RecordError("no connector within " + std::to_string(options_.waitMs) + " ms");
        return false;
      }
    }
    int refusals = 0;
    while (connector == nullptr && (connector = db::ConnectorPool::Get(pool_)) == nullptr) {
      // Below its maximum the pool refuses to lend only when its connect failed, or when a
      // dead connector was given back and destroyed just after this Get found none idle;
      // several refusals in a row tell the two apart.
      if (db::ConnectorPool::GetPoolSize(pool_) < options_.poolMaximum) {
        if (++refusals == kConnectAttempts) {
          RecordError("the pool could not connect to " + options_.dsn);
          return false;
        }
      } else {
        // At its maximum the pool is merely busy, so only refusals in a row below the maximum
        // count towards giving up.
        refusals = 0;
      }
      std::this_thread::yield();
    }
    if (options_.warn) {
      // On the first connector lent, so that the pool's counts stay the statements' own.
      std::call_once(warned_, [&] { WarnIgnoredBounds(connector, options_.dsn, stderr); });
    }
    std::string error;
    // The single run takes no row count; `rows` is 1 there, because Worker steps by 1 when batch
    // is 0.
    const bool ok = options_.batch > 0 ? RunBatch(connector, statement_, rows, &error)
                                       : Run(connector, statement_, nullptr, &error);
    if (!ok) {
      RecordError(error);
      // Disconnecting comes before PutBack, so the pool receives a dead connector and the next
      // borrower does not inherit the connection on which the statement failed. The dead count is
      // sampled while this thread still holds it.
      db::Connector::Disconnect(connector);
      UpdateMax(deadAtMost_, db::ConnectorPool::GetDeadSize(pool_));
      ++replaced_;
    }
    db::ConnectorPool::PutBack(pool_, connector);
    return ok;
  }

  void RecordError(const std::string& error) {
    std::lock_guard<std::mutex> lock(errorMutex_);
    // Later errors are dropped, since one cause often fails many statements.
    if (firstError_.empty()) {
      firstError_ = error;
    }
  }

  const Statement& statement_;
  const LoadOptions& options_;
  db::ConnectorPool::_Handle* pool_;
  // Next row to claim, not work finished: it runs past the repeat count as each worker makes its
  // last, fruitless claim.
  std::atomic<std::size_t> next_{0};
  std::atomic<std::size_t> done_{0};
  std::atomic<std::size_t> failed_{0};
  std::atomic<unsigned> deadAtMost_{0};
  std::atomic<std::size_t> replaced_{0};
  std::atomic<std::size_t> executions_{0};
  std::mutex errorMutex_;
  std::string firstError_;  // guarded by errorMutex_
  std::once_flag warned_;
};

}  // namespace

LoadResult RunLoad(const Statement& statement, const LoadOptions& options) {
  LoadResult result;
  // A worker holds at most one connector at a time, so 4 threads with a maximum of 10 need a
  // capacity of only 4.
  const unsigned capacity = std::min(options.threads, options.poolMaximum);
  PoolPtr pool(db::ConnectorPool::CreateHandle("vorna-sql", options.dsn, options.user,
                                               options.password, static_cast<int>(capacity),
                                               static_cast<int>(options.poolMaximum), 0));
  // A negative value leaves the pool's own setting alone; 0 is passed on.
  if (options.validateMs >= 0) {
    db::ConnectorPool::SetOption(pool.get(), db::Option::kValidateAfterIdleMilliseconds,
                                 options.validateMs);
  }
  if (db::ConnectorPool::GetPoolSize(pool.get()) == 0) {
    result.firstError = "cannot connect to " + options.dsn;
    return result;
  }
  result.connected = true;
  // Called once the pool has connected but before the clock starts, so time spent in it is not
  // measured. `connected` is already true, which tells a called-off run from a failed connect.
  if (options.beforeStart && !options.beforeStart()) {
    result.firstError = "the run was called off before it started";
    return result;
  }

  Load load(statement, options, pool.get());
  // Sized in full before any thread starts, so the references handed to the workers stay valid.
  std::vector<std::vector<double>> latencies(options.threads);
  const auto start = Clock::now();
  {
    std::vector<std::thread> workers;
    for (unsigned i = 0; i < options.threads; ++i) {
      workers.emplace_back([&load, &latencies, i] { load.Worker(latencies[i]); });
    }
    if (options.progress) {
      while (load.done() < options.repeat) {
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        DrawProgress(stderr, load.done(), options.repeat,
                     elapsed > 0 ? static_cast<double>(load.done()) / elapsed : 0.0);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      ClearProgress(stderr);
    }
    // The latency vectors may be read only after these joins.
    for (std::thread& worker : workers) {
      worker.join();
    }
  }
  const auto end = Clock::now();
  result.seconds = std::chrono::duration<double>(end - start).count();
  // Steady clock readings: they can be compared with other readings of that clock but are not
  // calendar times.
  result.startNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count();
  result.endNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(end.time_since_epoch()).count();

  for (const auto& part : latencies) {
    result.latencies.insert(result.latencies.end(), part.begin(), part.end());
  }
  // Percentile and the printed maximum both rely on ascending order.
  std::sort(result.latencies.begin(), result.latencies.end());
  result.statements = load.done();
  result.failed = load.failed();
  result.batches = options.batch > 0 ? load.executions() : 0;
  result.poolSize = db::ConnectorPool::GetPoolSize(pool.get());
  result.maxUsed = db::ConnectorPool::GetMaxUsedSize(pool.get());
  result.deadAtMost = load.deadAtMost();
  result.replaced = load.replaced();
  result.firstError = load.firstError();
  for (const StatisticLabel& entry : kStatistics) {
    result.statistics.push_back(db::ConnectorPool::GetStatistic(pool.get(), entry.statistic));
  }
  return result;
}

void AddStatistics(std::vector<unsigned long long>& into,
                   const std::vector<unsigned long long>& part) {
  // Lets `into` start out empty: missing entries begin at 0.
  into.resize(std::max(into.size(), part.size()), 0);
  for (std::size_t i = 0; i < part.size(); ++i) {
    // Counts add up, but the longest wait does not: 500 and 800 us in two pools give 800, while 3
    // and 4 waits give 7.
    const bool longest = i < std::size(kStatistics) &&
                         kStatistics[i].statistic == db::Statistic::kWaitMicrosecondsMax;
    into[i] = longest ? std::max(into[i], part[i]) : into[i] + part[i];
  }
}

void PrintSummary(const LoadResult& result, const LoadOptions& options, std::FILE* out,
                  const std::vector<LoadResult>& parts) {
  // Latencies are kept in seconds, hence the factor 1e3.
  const auto ms = [&](double percent) { return Percentile(result.latencies, percent) * 1e3; };
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const LoadResult& part = parts[i];
    std::fprintf(
        out, "process %zu: %zu statements in %.3f s, %.1f statements/s, %zu failed, p99 %.3f ms\n",
        i + 1, part.statements, part.seconds,
        part.seconds > 0 ? static_cast<double>(part.statements) / part.seconds : 0.0, part.failed,
        Percentile(part.latencies, 99) * 1e3);
  }
  if (options.processes > 1) {
    std::fprintf(out, "statements: %zu in %.3f s on %u processes x %u thread%s, %zu failed\n",
                 result.statements, result.seconds, options.processes, options.threads,
                 Plural(options.threads), result.failed);
  } else {
    std::fprintf(out, "statements: %zu in %.3f s on %u thread%s, %zu failed\n", result.statements,
                 result.seconds, options.threads, Plural(options.threads), result.failed);
  }
  if (options.batch > 0) {
    std::fprintf(out, "batches: %zu of up to %zu rows (latency per batch)\n", result.batches,
                 options.batch);
  }
  std::fprintf(out, "throughput: %.1f statements/s\n",
               result.seconds > 0 ? static_cast<double>(result.statements) / result.seconds : 0.0);
  std::fprintf(out, "latency ms: p50 %.3f  p90 %.3f  p99 %.3f  max %.3f\n", ms(50), ms(90), ms(99),
               result.latencies.empty() ? 0.0 : result.latencies.back() * 1e3);
  if (options.processes > 1) {
    // Sizes and max used added over the pools; dead at most is the highest of any pool.
    std::fprintf(out,
                 "pools: %u x maximum %u, size %u, max used %u in all, dead at most %u, replaced "
                 "%zu\n",
                 options.processes, options.poolMaximum, result.poolSize, result.maxUsed,
                 result.deadAtMost, result.replaced);
  } else {
    std::fprintf(out, "pool: maximum %u, size %u, max used %u, dead at most %u, replaced %zu\n",
                 options.poolMaximum, result.poolSize, result.maxUsed, result.deadAtMost,
                 result.replaced);
  }
  if (!result.statistics.empty()) {
    std::string line = "pool statistics:";
    // Labels are found by index, so the vector must follow kStatistics and be no longer than it.
    for (std::size_t i = 0; i < result.statistics.size(); ++i) {
      line += (i == 0 ? " " : ", ") + std::string(kStatistics[i].label) + " " +
              std::to_string(result.statistics[i]);
    }
    std::fprintf(out, "%s\n", line.c_str());
  }
}

}  // namespace vorna_sql
