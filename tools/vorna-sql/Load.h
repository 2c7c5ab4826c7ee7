// Load mode: one statement run many times by several threads through a connector pool.
#ifndef VORNA_TOOLS_VORNA_SQL_LOAD_H
#define VORNA_TOOLS_VORNA_SQL_LOAD_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Query.h"

namespace vorna_sql {

// How long a statement waits for a connector by default: long enough that only a pool that
// cannot lend at all runs into it.
constexpr int kDefaultWaitMs = 60000;

struct LoadOptions {
  std::string dsn;
  std::string user;
  std::string password;
  std::size_t repeat = 1;  // statements in all
  std::size_t batch = 0;   // rows per ExecuteBatch; 0: one Execute per statement
  unsigned threads = 1;
  unsigned poolMaximum = 1;
  unsigned processes = 1;  // each with `threads` threads and a pool of its own
  int waitMs =
      kDefaultWaitMs;         // > 0: borrow with GetWait and this timeout; 0: ask again until lent
  long long validateMs = -1;  // the pool's kValidateAfterIdleMilliseconds; -1: off
  bool progress = false;      // draw a progress bar on standard error
  bool warn = true;           // write warnings to standard error (one process of several does)
  // Called once the pool has connected, just before the statements start; false aborts the run.
  std::function<bool()> beforeStart;
};

struct LoadResult {
  bool connected = false;  // the pool could connect at least once
  std::size_t statements = 0;
  std::size_t failed = 0;
  std::size_t batches = 0;  // executions, in batch mode
  double seconds = 0;
  std::vector<double> latencies;  // seconds per statement (per batch in batch mode), sorted
  unsigned poolSize = 0;          // after the run
  unsigned maxUsed = 0;
  unsigned deadAtMost = 0;   // the pool's dead count, highest seen right after a disconnect
  std::size_t replaced = 0;  // connectors given back disconnected, which the pool replaces
  std::vector<unsigned long long> statistics;  // the pool's, by Statistic::Type - 1
  std::string firstError;
  // When the statements started and ended, in nanoseconds of the system-wide steady clock, so
  // that runs in several processes can be laid side by side.
  std::int64_t startNs = 0;
  std::int64_t endNs = 0;
};

// Runs `statement` `repeat` times on `threads` threads, each statement (or each batch of up to
// `batch` rows) on a connector borrowed from one pool for it alone. A statement that fails may have
// met a broken connection, which only the borrower can see: its connector is disconnected before it
// goes back, so that the pool replaces it.
LoadResult RunLoad(const Statement& statement, const LoadOptions& options);

// Adds the pool statistics of one process's run to those of others: counts add up, the longest
// wait is the longest of any.
void AddStatistics(std::vector<unsigned long long>& into,
                   const std::vector<unsigned long long>& part);

// The summary: statements per second, latency percentiles, the pool's counts. With several
// processes, `result` is their combination and `parts` what each did.
void PrintSummary(const LoadResult& result, const LoadOptions& options, std::FILE* out,
                  const std::vector<LoadResult>& parts = {});

}  // namespace vorna_sql

#endif  // VORNA_TOOLS_VORNA_SQL_LOAD_H
