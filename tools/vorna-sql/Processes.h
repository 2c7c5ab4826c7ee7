// Load mode over several processes, as several application servers would run it.
#ifndef VORNA_TOOLS_VORNA_SQL_PROCESSES_H
#define VORNA_TOOLS_VORNA_SQL_PROCESSES_H

#include <vector>

#include "Load.h"

namespace vorna_sql {

struct ProcessesResult {
  LoadResult combined;  // statements and latencies of all, from the first start to the last end
  std::vector<LoadResult> parts;  // one per process, in order
};

// Forks `options.processes` copies of this process, each with `options.threads` threads and a
// pool of its own, and shares `options.repeat` statements among them. They start together once
// every pool has connected (none starts when one cannot connect). Call it before any other
// thread runs.
ProcessesResult RunLoadInProcesses(const Statement& statement, const LoadOptions& options);

}  // namespace vorna_sql

#endif  // VORNA_TOOLS_VORNA_SQL_PROCESSES_H
