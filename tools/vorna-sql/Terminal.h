// The little the tool needs from a terminal: a password prompt and a progress bar.
#ifndef VORNA_TOOLS_VORNA_SQL_TERMINAL_H
#define VORNA_TOOLS_VORNA_SQL_TERMINAL_H

#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>

namespace vorna_sql {

bool IsTerminal(std::FILE* stream);

// Prompts on standard error and reads one line from standard input with echo switched off.
// Nothing when standard input is not a terminal (nothing is read then) or at end of input.
std::optional<std::string> AskPassword(const std::string& prompt);

// Draws "[####....] done/total rate/s" over the current line of `out`.
void DrawProgress(std::FILE* out, std::size_t done, std::size_t total, double perSecond);
// Clears the line the progress bar used.
void ClearProgress(std::FILE* out);

}  // namespace vorna_sql

#endif  // VORNA_TOOLS_VORNA_SQL_TERMINAL_H
