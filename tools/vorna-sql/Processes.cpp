/*
 * Runs the load in forked children and merges their results. Each child has two pipes to the
 * parent: it sends kReady from its beforeStart hook and waits there for kGo or kCallOff, or sends
 * kNotConnected when RunLoad never came to that hook. Either way its result follows, a Header and
 * then the parts of variable length. The parent hears one word from each child before it answers
 * any, then collects the results in order, reaps the children and lets Combine merge them.
 */
#include "Processes.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <limits>

namespace vorna_sql {

namespace {

constexpr char kReady = 'r';
constexpr char kNotConnected = 'x';
constexpr char kGo = 'g';
constexpr char kCallOff = 'q';

// A pipe may take fewer bytes than offered, so the loop goes on where the last write stopped. A
// size of 0 succeeds without a system call, as for an empty error text.
bool WriteAll(int fd, const void* data, std::size_t size) {
  const char* at = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t wrote = write(fd, at, size);
    if (wrote < 0 && errno == EINTR) {
      continue;
    }
    if (wrote <= 0) {
      return false;
    }
    at += wrote;
    size -= static_cast<std::size_t>(wrote);
  }
  return true;
}

// End of file before `size` bytes is a failure; that is how the parent notices a child that ended
// early.
bool ReadAll(int fd, void* data, std::size_t size) {
  char* at = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t got = read(fd, at, size);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return false;
    }
    at += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

// The fixed part of a result as it crosses the pipe; the latencies, the pool statistics and the
// error follow it.
struct Header {
  std::uint8_t connected;
  std::uint64_t statements;
  std::uint64_t failed;
  std::uint64_t batches;
  double seconds;
  std::uint32_t poolSize;
  std::uint32_t maxUsed;
  std::uint32_t deadAtMost;
  std::uint64_t replaced;
  std::int64_t startNs;
  std::int64_t endNs;
  // Numbers of elements, not bytes: 1000 latencies announce 8000 bytes of doubles after the
  // header.
  std::uint64_t latencies;
  std::uint64_t statistics;
  std::uint64_t errorLength;
};

// Sends the struct's memory as it stands, which works because both ends are forks of one program
// with one layout. The order of the parts must match the reads in ReceiveResult.
bool SendResult(int fd, const LoadResult& r) {
  const Header h{r.connected ? std::uint8_t{1} : std::uint8_t{0},
                 r.statements,
                 r.failed,
                 r.batches,
                 r.seconds,
                 r.poolSize,
                 r.maxUsed,
                 r.deadAtMost,
                 r.replaced,
                 r.startNs,
                 r.endNs,
                 r.latencies.size(),
                 r.statistics.size(),
                 r.firstError.size()};
  return WriteAll(fd, &h, sizeof h) &&
         WriteAll(fd, r.latencies.data(), r.latencies.size() * sizeof(double)) &&
         WriteAll(fd, r.statistics.data(), r.statistics.size() * sizeof(unsigned long long)) &&
         WriteAll(fd, r.firstError.data(), r.firstError.size());
}

bool ReceiveResult(int fd, LoadResult& r) {
  Header h{};
  // The counts are checked before they size any buffer. After a false return `r` may be half
  // filled, so the caller resets it.
  if (!ReadAll(fd, &h, sizeof h) || h.latencies > (std::uint64_t{1} << 40) || h.statistics > 64 ||
      h.errorLength > (1U << 20)) {
    return false;
  }
  r.connected = h.connected != 0;
  r.statements = h.statements;
  r.failed = h.failed;
  r.batches = h.batches;
  r.seconds = h.seconds;
  r.poolSize = h.poolSize;
  r.maxUsed = h.maxUsed;
  r.deadAtMost = h.deadAtMost;
  r.replaced = h.replaced;
  r.startNs = h.startNs;
  r.endNs = h.endNs;
  r.latencies.resize(h.latencies);
  r.statistics.resize(h.statistics);
  r.firstError.resize(h.errorLength);
  return ReadAll(fd, r.latencies.data(), r.latencies.size() * sizeof(double)) &&
         ReadAll(fd, r.statistics.data(), r.statistics.size() * sizeof(unsigned long long)) &&
         ReadAll(fd, r.firstError.data(), r.firstError.size());
}

struct Child {
  pid_t pid = -1;
  int toChild = -1;
  int fromChild = -1;
};

// In the child: the run, with a start that waits for the parent's word.
[[noreturn]] void RunChild(const Statement& statement, LoadOptions options, int fromParent,
                           int toParent) {
  // Set once the hook has run, even if the run is then called off. The parent reads exactly one
  // word before the header, so a kNotConnected after kReady would be taken for the header's first
  // byte.
  bool told = false;
  options.beforeStart = [&] {
    char word = 0;
    told = true;
    return WriteAll(toParent, &kReady, 1) && ReadAll(fromParent, &word, 1) && word == kGo;
  };
  const LoadResult result = RunLoad(statement, options);
  const bool sent = (told || WriteAll(toParent, &kNotConnected, 1)) && SendResult(toParent, result);
  // _exit skips the stdio flush, along with the exit handlers and static destructors inherited
  // from the parent, so buffered output is written here.
  std::fflush(nullptr);
  _exit(sent ? 0 : 1);
}

LoadResult Combine(const std::vector<LoadResult>& parts) {
  LoadResult all;
  all.connected = !parts.empty();
  // Inverted limits: if no part ran a statement, first stays above last and the times stay 0.
  // Otherwise runs from 1.0 s to 3.0 s and from 1.5 s to 4.0 s give 3.0 seconds, not the sum 4.5.
  std::int64_t first = std::numeric_limits<std::int64_t>::max();
  std::int64_t last = std::numeric_limits<std::int64_t>::min();
  for (const LoadResult& part : parts) {
    all.connected = all.connected && part.connected;
    all.statements += part.statements;
    all.failed += part.failed;
    all.batches += part.batches;
    all.latencies.insert(all.latencies.end(), part.latencies.begin(), part.latencies.end());
    all.poolSize += part.poolSize;
    // A sum of peaks that need not have coincided, so an upper bound on the connectors in use at
    // one moment.
    all.maxUsed += part.maxUsed;
    all.deadAtMost = std::max(all.deadAtMost, part.deadAtMost);
    all.replaced += part.replaced;
    AddStatistics(all.statistics, part.statistics);
    if (all.firstError.empty()) {
      all.firstError = part.firstError;
    }
    if (part.statements > 0) {
      first = std::min(first, part.startNs);
      last = std::max(last, part.endNs);
    }
  }
  // Each part comes sorted, but their concatenation is not.
  std::sort(all.latencies.begin(), all.latencies.end());
  if (first <= last) {
    all.startNs = first;
    all.endNs = last;
    all.seconds = static_cast<double>(last - first) / 1e9;
  }
  return all;
}

}  // namespace

ProcessesResult RunLoadInProcesses(const Statement& statement, const LoadOptions& options) {
  ProcessesResult result;
  std::vector<Child> children;
  // The first `rest` children take one statement more: 10 statements over 4 processes give 3, 3, 2
  // and 2.
  const std::size_t share = options.repeat / options.processes;
  const std::size_t rest = options.repeat % options.processes;
  std::fflush(nullptr);  // or each child would write the parent's buffered output again
  for (unsigned i = 0; i < options.processes; ++i) {
    int down[2];
    int up[2];
    if (pipe(down) != 0) {
      break;
    }
    if (pipe(up) != 0) {
      close(down[0]);
      close(down[1]);
      break;
    }
    LoadOptions mine = options;
    mine.repeat = share + (i < rest ? 1 : 0);
    mine.processes = 1;
    mine.progress = false;
    mine.warn = i == 0;  // the same warning from every process would say nothing more
    const pid_t pid = fork();
    if (pid == 0) {
      close(down[1]);
      close(up[0]);
      // The pipes of the children forked before this one are theirs alone.
      for (const Child& sibling : children) {
        close(sibling.toChild);
        close(sibling.fromChild);
      }
      RunChild(statement, mine, down[0], up[1]);
    }
    // Closed before the next fork, so that this child alone holds the write end of `up` and its
    // exit gives the parent end of file.
    close(down[0]);
    close(up[1]);
    if (pid < 0) {
      close(down[1]);
      close(up[0]);
      break;
    }
    children.push_back({pid, down[1], up[0]});
  }

  // Every pool connected, or none starts.
  bool allReady = children.size() == options.processes;
  std::vector<bool> ready(children.size(), false);
  for (std::size_t i = 0; i < children.size(); ++i) {
    char word = 0;
    ready[i] = ReadAll(children[i].fromChild, &word, 1) && word == kReady;
    allReady = allReady && ready[i];
  }
  for (std::size_t i = 0; i < children.size(); ++i) {
    // Only a child that said kReady waits for a word. One that is called off still sends a result,
    // which is read below.
    if (ready[i]) {
      WriteAll(children[i].toChild, allReady ? &kGo : &kCallOff, 1);
    }
  }
  for (Child& child : children) {
    LoadResult part;
    // Read before waitpid: a child whose result exceeds the pipe's capacity cannot exit until it
    // is drained, and waiting first would block both.
    if (!ReceiveResult(child.fromChild, part)) {
      part = LoadResult{};
      part.firstError = "a load process ended without a result";
    }
    close(child.toChild);
    close(child.fromChild);
    int status = 0;
    while (waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.parts.push_back(std::move(part));
  }
  result.combined = Combine(result.parts);
  // The children that did start were called off above, since allReady demands the full number.
  if (children.size() < options.processes) {
    result.combined.connected = false;
    result.combined.firstError = "cannot start " + std::to_string(options.processes) + " processes";
  } else if (!allReady && result.combined.firstError.empty()) {
    result.combined.firstError = "not every process could connect to " + options.dsn;
  }
  return result;
}

}  // namespace vorna_sql
