#include "base/process.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <string_view>
#include <unistd.h>

#include "base/interrupt.h"
#include "base/status_line.h"

namespace respaldo {

std::filesystem::path program_folder() {
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) return self.parent_path();
  return std::filesystem::current_path(error);
}

void open_missing_standard_streams() {
  // In order, so that each open lands on the lowest closed number, the one
  // being filled.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int null_device = ::open("/dev/null", O_RDWR);
    if (null_device < 0) return;
    if (null_device != fd) {
      ::dup2(null_device, fd);
      ::close(null_device);
    }
  }
}

void write_to_error_stream(const std::string& text) {
  // The status line's erasure goes with the message, in the same wait: a
  // terminal too busy for it now must not end up with the message after the
  // line.
  const std::string line = status_line_erasure() + text + "\n";
  std::string_view rest = line;
  while (!rest.empty()) {
    // Until the user interrupts, wait as long as it takes (and wake for the
    // interruption); after it, a second at most.
    const bool interrupted = interrupt_requested();
    pollfd fds[2] = {{STDERR_FILENO, POLLOUT, 0}, {interrupt_wake_fd(), POLLIN, 0}};
    const nfds_t count = !interrupted && interrupt_wake_fd() >= 0 ? 2 : 1;
    const int ready = ::poll(fds, count, interrupted ? 1000 : -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    if (fds[0].revents == 0) continue;
    const ssize_t written = ::write(STDERR_FILENO, rest.data(), std::min<size_t>(rest.size(), PIPE_BUF));
    if (written < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (written <= 0) return;
    rest.remove_prefix(static_cast<size_t>(written));
  }
}

std::vector<std::string> command_line_arguments(int argc, char** argv) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  return arguments;
}

std::optional<std::string> environment_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace respaldo
