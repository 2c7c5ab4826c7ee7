/*
 * Starts the command-line tool as a child process, collects what it prints and turns its end into
 * one status number. RunTool gives it plain pipes and reads both outputs side by side until each
 * has ended. RunToolOnTerminal gives it a pseudo-terminal and can answer a password prompt. Both
 * build the argument and environment arrays before the child starts and reap the child last, so a
 * returned ToolRun always describes a finished process.
 */
#include "Tool.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <thread>

extern char** environ;

namespace vorna_test {

namespace {

constexpr const char* kTool = VORNA_SQL_BINARY;
constexpr auto kTimeout = std::chrono::seconds(30);  // a terminal run waiting for input

// The environment of this process with `changes` applied, as execve wants it.
class EnvironmentBlock {
 public:
  explicit EnvironmentBlock(const Environment& changes) {
    // Seeded first so that a password in the caller's own environment never reaches the tool; an
    // entry in `changes` overwrites the seed.
    Environment merged{{"VORNA_SQL_PASSWORD", std::nullopt}};
    for (const auto& [key, value] : changes) {
      merged[key] = value;
    }
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string line = *entry;
      // Inherited variables named in `merged` are dropped here, and only those with a value are
      // added back below. LC_ALL set to C.UTF-8 thus appears once, and a nullopt entry not at all.
      if (merged.count(line.substr(0, line.find('='))) == 0) {
        lines_.push_back(line);
      }
    }
    for (const auto& [key, value] : merged) {
      if (value) {
        lines_.push_back(key + "=" + *value);
      }
    }
    pointers_.reserve(lines_.size() + 1);
    // Pointers are taken only once lines_ is complete, since growing the vector could move the
    // strings. They stay valid as long as this object lives.
    for (std::string& line : lines_) {
      pointers_.push_back(line.data());
    }
    pointers_.push_back(nullptr);
  }
  char** get() { return pointers_.data(); }

 private:
  std::vector<std::string> lines_;
  std::vector<char*> pointers_;
};

// The result points into `args`, which must outlive it and stay unchanged.
std::vector<char*> Argv(std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (std::string& arg : args) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  return argv;
}

int Status(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) {
    throw std::runtime_error("waitpid failed");
  }
  // A tool ended by SIGINT (2) gives 130, one that exits by itself its own code.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Reads what is available on `fd` into `into`; false at the end of the stream.
bool ReadSome(int fd, std::string& into) {
  char buffer[4096];
  const ssize_t got = read(fd, buffer, sizeof buffer);
  if (got <= 0) {
    return false;  // a pseudo-terminal whose child has gone reports EIO
  }
  into.append(buffer, static_cast<std::size_t>(got));
  return true;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const ToolRun& run) {
  return out << "status " << run.status << "\n--- stdout\n" << run.out << "--- stderr\n" << run.err;
}

ToolRun RunTool(const std::vector<std::string>& args, const Environment& env,
                std::optional<std::chrono::milliseconds> interruptEvery,
                const std::optional<std::string>& input) {
  std::vector<std::string> full{kTool};
  full.insert(full.end(), args.begin(), args.end());
  std::vector<char*> argv = Argv(full);
  EnvironmentBlock block(env);

  int out[2];
  int err[2];
  int in[2] = {-1, -1};
  // With O_CLOEXEC the child keeps only the copies made by dup2. If it inherited the write end of
  // its own input, it would never see that input end.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 ||
      (input && pipe2(in, O_CLOEXEC) != 0)) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (input) {
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, kTool, &actions, nullptr, argv.data(), block.get());
  posix_spawn_file_actions_destroy(&actions);
  // While this process held the write ends, the reads below would never reach the end of the
  // stream.
  close(out[1]);
  close(err[1]);
  if (input) {
    close(in[0]);
  }
  if (spawned != 0) {
    close(out[0]);
    close(err[0]);
    if (input) {
      close(in[1]);
    }
    throw std::runtime_error(std::string("cannot start ") + kTool + ": " +
                             std::generic_category().message(spawned));
  }
  // Written beside the reads, so that an input larger than the pipe cannot stall the tool's
  // output; a tool that ends without reading it all makes the writes fail, not this process.
  std::thread writer;
  if (input) {
    std::signal(SIGPIPE, SIG_IGN);
    writer = std::thread([fd = in[1], &text = *input] {
      std::size_t written = 0;
      while (written < text.size()) {
        const ssize_t put = write(fd, text.data() + written, text.size() - written);
        if (put <= 0) {
          break;
        }
        written += static_cast<std::size_t>(put);
      }
      // Closing is what tells the tool that its input is complete.
      close(fd);
    });
  }

  ToolRun run;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open = 2;
  // The fallback only fills the variable; without `interruptEvery` it is never compared.
  auto nextInterrupt = std::chrono::steady_clock::now() + interruptEvery.value_or(kTimeout);
  while (open > 0) {
    const int wait = interruptEvery ? static_cast<int>(interruptEvery->count()) : -1;
    if (poll(fds, 2, wait) < 0) {
      break;
    }
    // Output can wake poll early, so the clock decides: with 800 ms, signals fall due at about
    // 800, 1600 and 2400 ms. The child is not reaped before Status, so `pid` still names it.
    if (interruptEvery && std::chrono::steady_clock::now() >= nextInterrupt) {
      kill(pid, SIGINT);
      nextInterrupt += *interruptEvery;
    }
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, because a closed pipe may report only a hang-up. An fd of -1
      // makes poll skip that entry.
      if (fds[i].fd >= 0 && fds[i].revents != 0 && !ReadSome(fds[i].fd, *sinks[i])) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  if (writer.joinable()) {
    writer.join();
  }
  run.status = Status(pid);
  return run;
}

ToolRun RunToolOnTerminal(const std::vector<std::string>& args, const Environment& env,
                          const std::optional<std::string>& typed) {
  std::vector<std::string> full{kTool};
  full.insert(full.end(), args.begin(), args.end());
  std::vector<char*> argv = Argv(full);
  EnvironmentBlock block(env);

  int terminal = -1;
  const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
  if (pid < 0) {
    throw std::runtime_error("forkpty failed");
  }
  if (pid == 0) {
    // The arrays were built before the fork, so the child has nothing left to do but exec. If that
    // fails, the run reports status 127.
    execve(kTool, argv.data(), block.get());
    _exit(127);
  }

  ToolRun run;
  bool answered = !typed.has_value();
  const auto deadline = std::chrono::steady_clock::now() + kTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd fd{terminal, POLLIN, 0};
    // Waking each second lets the loop notice the deadline even when the tool is silent.
    if (poll(&fd, 1, 1000) <= 0) {
      continue;
    }
    if (!ReadSome(terminal, run.out)) {
      break;
    }
    // Searches everything received so far, as the prompt may arrive in pieces, and answers once,
    // after the ": " that follows the name.
    if (!answered && run.out.find("Password for ") != std::string::npos &&
        run.out.find(": ", run.out.find("Password for ")) != std::string::npos) {
      const std::string line = *typed + "\n";
      if (write(terminal, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        break;
      }
      answered = true;
    }
  }
  // Without the kill, Status would wait for a tool that may never end; a run killed here reports
  // 137 (128 + 9).
  if (std::chrono::steady_clock::now() >= deadline) {
    kill(pid, SIGKILL);
  }
  close(terminal);
  run.status = Status(pid);
  return run;
}

double NumberAfter(const std::string& text, const std::string& label) {
  // The first match counts, even inside a longer label: "gets " also matches within "empty gets ".
  // A missing label and a label without a number after it both give -1.
  const auto at = text.find(label);
  if (at == std::string::npos) {
    return -1;
  }
  const char* start = text.c_str() + at + label.size();
  char* end = nullptr;
  const double value = std::strtod(start, &end);
  return end == start ? -1 : value;
}

}  // namespace vorna_test
