#include "base/status_line.h"

#include <cerrno>
#include <string>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace respaldo {

bool error_stream_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

std::size_t status_line_columns() {
  winsize size{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

std::string rest_of_row_blanked(std::size_t) {
  // Erase to the end of the line (EL): every terminal since the VT100 knows
  // it, and it blanks whatever the row holds, however wide.
  return "\x1b[K";
}

bool write_to_terminal_now(std::string_view text) {
  while (!text.empty()) {
    // A terminal stopped with Ctrl+S takes nothing: the update is dropped
    // rather than the run held.
    pollfd fd{STDERR_FILENO, POLLOUT, 0};
    if (::poll(&fd, 1, 0) != 1 || (fd.revents & POLLOUT) == 0) return false;
    const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace respaldo
