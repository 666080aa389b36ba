#include "base/console.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <poll.h>
#include <unistd.h>

#include "base/failure.h"
#include "base/status_line.h"
#include "base/interrupt.h"

namespace respaldo {
namespace {

// Waits until standard output takes bytes, or the user interrupts: a reader
// that stopped reading (a full pipe) must not keep Ctrl+C or the scheduler's
// SIGTERM from ending the run.
void wait_until_writable() {
  for (;;) {
    throw_if_interrupted();
    pollfd fds[2] = {{STDOUT_FILENO, POLLOUT, 0}, {interrupt_wake_fd(), POLLIN, 0}};
    const nfds_t count = interrupt_wake_fd() >= 0 ? 2 : 1;
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      throw os_failure("waiting to write to standard output", errno);
    }
    if (count == 2 && fds[1].revents != 0) throw_if_interrupted();
    // Writable, or an error or hang-up that the write then reports.
    if (fds[0].revents != 0) return;
  }
}

}  // namespace

void StdoutConsole::line(std::string_view text) {
  erase_status_line();
  std::string buffer(text);
  buffer.push_back('\n');
  std::string_view rest = buffer;
  while (!rest.empty()) {
    wait_until_writable();
    // A pipe that showed itself writable takes PIPE_BUF bytes without blocking;
    // a larger write could block again, out of the interruption's reach.
    const size_t chunk = std::min<size_t>(rest.size(), PIPE_BUF);
    const ssize_t written = ::write(STDOUT_FILENO, rest.data(), chunk);
    if (written < 0) {
      // The wait looks at the interruption again, and waits when standard
      // output is a non-blocking descriptor someone else made so.
      if (errno == EINTR || errno == EAGAIN) continue;
      throw os_failure("writing to standard output", errno);
    }
    rest.remove_prefix(static_cast<size_t>(written));
  }
}

}  // namespace respaldo
