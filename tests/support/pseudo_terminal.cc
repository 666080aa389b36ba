/*
 * Opens both sides of a pseudo-terminal, raw and of a given size, and collects what is written to
 * it. The object itself holds the terminal side open from construction, so close_terminal_side()
 * has to come before read_until_closed(): the end shows only once no descriptor of that side is
 * left.
 */
#include "support/pseudo_terminal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace respaldo::testing {

PseudoTerminal::PseudoTerminal(unsigned short columns, unsigned short rows) {
  controller_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (controller_ < 0) throw std::system_error(errno, std::generic_category(), "posix_openpt");
  if (::grantpt(controller_) != 0 || ::unlockpt(controller_) != 0) {
    // The close() that follows may change errno, so the reason is kept first.
    const int saved = errno;
    ::close(controller_);
    throw std::system_error(saved, std::generic_category(), "unlockpt");
  }
  const char* name = ::ptsname(controller_);
  terminal_ = name != nullptr ? ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
  if (terminal_ < 0) {
    const int saved = errno;
    ::close(controller_);
    throw std::system_error(saved, std::generic_category(), "opening the pseudo-terminal");
  }
  // Raw mode turns output processing off: a written "\n" is read back as "\n", not "\r\n".
  termios settings{};
  ::tcgetattr(terminal_, &settings);
  ::cfmakeraw(&settings);
  ::tcsetattr(terminal_, TCSANOW, &settings);
  winsize size{};
  size.ws_col = columns;
  size.ws_row = rows;
  if (::ioctl(terminal_, TIOCSWINSZ, &size) != 0) {
    const int saved = errno;
    ::close(terminal_);
    ::close(controller_);
    throw std::system_error(saved, std::generic_category(), "TIOCSWINSZ");
  }
}

PseudoTerminal::~PseudoTerminal() {
  close_terminal_side();
  if (controller_ >= 0) ::close(controller_);
}

void PseudoTerminal::close_terminal_side() {
  if (terminal_ >= 0) ::close(terminal_);
  // With -1 here, the destructor's call after an earlier one closes nothing twice.
  terminal_ = -1;
}

std::string PseudoTerminal::read_until_closed(std::chrono::milliseconds timeout) {
  std::string written;
  const auto give_up_at = std::chrono::steady_clock::now() + timeout;
  // Bounded by the time limit: every round waits for bytes or the end.
  while (std::chrono::steady_clock::now() < give_up_at) {
    pollfd fd{controller_, POLLIN, 0};
    // A hang-up is reported too, though only POLLIN is asked for. Each wait lasts up to a second,
    // so a silent terminal with a timeout of 2500 ms is given up after about 3000.
    const int ready = ::poll(&fd, 1, 1000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char buffer[4096];
    const ssize_t got = ::read(controller_, buffer, sizeof buffer);
    if (got > 0) {
      written.append(buffer, static_cast<std::size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    // EIO: the last program that had the terminal side closed it.
    return written;
  }
  ADD_FAILURE() << "the terminal was still open after " << timeout.count() << " ms";
  return written;
}

}  // namespace respaldo::testing
