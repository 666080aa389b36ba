#include "base/interrupt.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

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

}  // namespace

void install_interrupt_handler() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  if (pipe(g_pipe) == 0) {
    for (int fd : g_pipe) {
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
      fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
  }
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
