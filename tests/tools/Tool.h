#ifndef VORNA_TESTS_TOOLS_TOOL_H
#define VORNA_TESTS_TOOLS_TOOL_H

#include <chrono>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace vorna_test {

// What a run of vorna-sql left behind.
struct ToolRun {
  int status = -1;  // exit status, or 128 + signal
  std::string out;  // standard output (on a terminal: everything the terminal showed)
  std::string err;  // standard error (empty on a terminal)
};

std::ostream& operator<<(std::ostream& out, const ToolRun& run);

// Environment changes for a run: a value sets the variable, nullopt removes it. The password
// variable is removed unless a test sets it.
using Environment = std::map<std::string, std::optional<std::string>>;

// Runs vorna-sql with `args`, standard input from /dev/null (or `input` through a pipe) and the
// outputs in pipes. With `interruptEvery`, sends it SIGINT (a Ctrl-C) each time that much has
// passed, until it ends.
ToolRun RunTool(const std::vector<std::string>& args, const Environment& env = {},
                std::optional<std::chrono::milliseconds> interruptEvery = std::nullopt,
                const std::optional<std::string>& input = std::nullopt);

// Runs vorna-sql on a pseudo-terminal. When `typed` is given, waits for the password prompt and
// types it followed by a newline.
ToolRun RunToolOnTerminal(const std::vector<std::string>& args, const Environment& env = {},
                          const std::optional<std::string>& typed = std::nullopt);

// The number after `label` in `text` ("max used 3" -> 3), or -1.
double NumberAfter(const std::string& text, const std::string& label);

}  // namespace vorna_test

#endif  // VORNA_TESTS_TOOLS_TOOL_H
