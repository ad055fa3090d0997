/*
 * Passes on the process's arguments, tests streams for a terminal, and reads secrets from the
 * controlling terminal itself, so redirected standard streams don't matter.
 */
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "platform/console.h"

namespace platform {

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

bool isTerminal(std::FILE* stream) {
  return ::isatty(::fileno(stream)) == 1;
}

void useUTF8Console() {}

std::optional<std::string> readSecretLine(const std::string& prompt) {
  int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (tty < 0) return std::nullopt;
  termios saved{};
  bool quiet = ::tcgetattr(tty, &saved) == 0;
  if (quiet) {
    termios silent = saved;
    silent.c_lflag &= static_cast<tcflag_t>(~ECHO);
    // Enter's newline still shows, so later output starts on a fresh line.
    silent.c_lflag |= ECHONL;
    ::tcsetattr(tty, TCSAFLUSH, &silent);
  }
  [[maybe_unused]] auto shown = ::write(tty, prompt.data(), prompt.size());
  std::string line;
  char c;
  while (::read(tty, &c, 1) == 1 && c != '\n') line += c;
  if (quiet) ::tcsetattr(tty, TCSAFLUSH, &saved);
  ::close(tty);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // End of input or a read error also ends the line; nullopt means only that no terminal opened.
  return line;
}

}  // namespace platform
