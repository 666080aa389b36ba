#include "base/interrupt.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>

#include "base/failure.h"

namespace respaldo {
namespace {

std::atomic<bool> g_requested{false};
// Self-pipe: the handler writes one byte so that a poll() on the read end wakes.
int g_pipe[2] = {-1, -1};

void wake() {
  if (g_pipe[1] >= 0) {
    const char byte = 1;
    const int saved = errno;
    [[maybe_unused]] ssize_t ignored = write(g_pipe[1], &byte, 1);
    errno = saved;
  }
}

extern "C" void on_interrupt_signal(int) {
  g_requested.store(true);
  wake();
}

// Moves a descriptor to 3 or above. 0 to 2 are the standard streams' places: a
// pipe end there would take in the lines meant for standard output, and its
// read end would wake every wait at once, for ever.
int above_standard_streams(int fd) {
  if (fd > STDERR_FILENO) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  close(fd);
  return moved;
}

void make_wake_pipe() {
  int ends[2];
  if (pipe(ends) != 0) return;
  for (int& fd : ends) {
    fd = above_standard_streams(fd);
    if (fd < 0) continue;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  if (ends[0] >= 0 && ends[1] >= 0) {
    g_pipe[0] = ends[0];
    g_pipe[1] = ends[1];
    return;
  }
  for (const int fd : ends) {
    if (fd >= 0) close(fd);
  }
}

}  // namespace

void install_interrupt_handler() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  make_wake_pipe();
  struct sigaction action {};
  action.sa_handler = on_interrupt_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
  // A closed pipe on standard output must come back as a write failure (EPIPE),
  // not end the process without a word; the same holds for the socket.
  signal(SIGPIPE, SIG_IGN);
}

bool interrupt_requested() { return g_requested.load(); }

void throw_if_interrupted() {
  if (interrupt_requested()) throw Interrupted{};
}

int interrupt_wake_fd() { return g_pipe[0]; }

void pause_unless_interrupted(std::chrono::milliseconds how_long) {
  const auto until = std::chrono::steady_clock::now() + how_long;
  for (;;) {
    throw_if_interrupted();
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) return;
    // The wake pipe turns readable at the interruption; without it (no
    // handler installed) the wait is a plain sleep.
    pollfd wake{g_pipe[0], POLLIN, 0};
    const int slice = static_cast<int>(std::min<long long>(left.count(), 60 * 1000));
    ::poll(g_pipe[0] >= 0 ? &wake : nullptr, g_pipe[0] >= 0 ? 1 : 0, slice);
  }
}

void request_interrupt() {
  g_requested.store(true);
  wake();
}

void reset_interrupt() {
  g_requested.store(false);
  if (g_pipe[0] >= 0) {
    char buffer[64];
    while (read(g_pipe[0], buffer, sizeof buffer) > 0) {
    }
  }
}

}  // namespace respaldo
