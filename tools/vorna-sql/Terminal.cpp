#include "Terminal.h"

#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <iostream>

namespace vorna_sql {

namespace {

// The terminal settings to restore when a signal ends the program during the prompt, which
// would otherwise leave the user's terminal without echo.
struct termios savedTerminal;

extern "C" void RestoreTerminalAndDie(int signal) {
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedTerminal);
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

}  // namespace

bool IsTerminal(std::FILE* stream) { return isatty(fileno(stream)) == 1; }

std::optional<std::string> AskPassword(const std::string& prompt) {
  if (!IsTerminal(stdin) || tcgetattr(STDIN_FILENO, &savedTerminal) != 0) {
    return std::nullopt;
  }
  const auto oldInt = std::signal(SIGINT, RestoreTerminalAndDie);
  const auto oldTerm = std::signal(SIGTERM, RestoreTerminalAndDie);
  const auto oldHup = std::signal(SIGHUP, RestoreTerminalAndDie);
  struct termios silent = savedTerminal;
  silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  silent.c_lflag |= ECHONL;
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &silent);
  // Only now: whatever is typed after the prompt shows must not meet the flush above.
  std::fputs(prompt.c_str(), stderr);
  std::fflush(stderr);

  std::string password;
  const bool read = static_cast<bool>(std::getline(std::cin, password));

  tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedTerminal);
  std::signal(SIGINT, oldInt);
  std::signal(SIGTERM, oldTerm);
  std::signal(SIGHUP, oldHup);
  if (!read) {
    std::fputc('\n', stderr);
    return std::nullopt;
  }
  return password;
}

void DrawProgress(std::FILE* out, std::size_t done, std::size_t total, double perSecond) {
  constexpr std::size_t kWidth = 30;
  const std::size_t filled = total == 0 ? kWidth : done * kWidth / total;
  std::string bar(filled, '#');
  bar.append(kWidth - filled, '.');
  std::fprintf(out, "\r[%s] %zu/%zu %.0f/s\033[K", bar.c_str(), done, total, perSecond);
  std::fflush(out);
}

void ClearProgress(std::FILE* out) {
  std::fputs("\r\033[K", out);
  std::fflush(out);
}

}  // namespace vorna_sql
