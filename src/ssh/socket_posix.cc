/*
 * Connects TCP sockets and waits on them with poll. connect_tcp resolves the host, then tries the
 * addresses in turn, each on a new non-blocking socket, and hands on the first that connects. Its
 * wait and that of wait_for_socket_ready both go through wait_for_fd, which either listens for the
 * user's interruption or keeps to a deadline.
 */
#include "ssh/socket.h"

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/failure.h"
#include "base/interrupt.h"

namespace respaldo {
namespace {

using Clock = std::chrono::steady_clock;

void wait_for_fd(int fd, short events, const std::optional<Clock::time_point>& deadline, const char* what) {
  for (;;) {
    if (!deadline) throw_if_interrupted();
    pollfd fds[2] = {{fd, events, 0}, {interrupt_wake_fd(), POLLIN, 0}};
    // Without a wake descriptor (a negative one) only the socket is polled; an interruption is
    // then noticed when a signal cuts poll short and the loop checks again at its top.
    const nfds_t count = (!deadline && interrupt_wake_fd() >= 0) ? 2 : 1;
    int timeout_ms = -1;
    if (deadline) {
      // Cut to whole milliseconds: 0.9 ms left counts as 0 and times out. A negative timeout must
      // not reach poll, which would take it as no limit.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) throw Failure(std::string(what) + ": timed out");
      timeout_ms = static_cast<int>(left);
    }
    const int ready = ::poll(fds, count, timeout_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw os_failure(what, errno);
    }
    if (ready == 0) continue;  // the deadline check above ends it
    if (count == 2 && fds[1].revents != 0) throw_if_interrupted();
    // Errors and hang-ups set revents too, whatever was asked for, so returning does not prove
    // that the socket is usable.
    if (fds[0].revents != 0) return;
  }
}

}  // namespace

Socket::~Socket() {
  if (is_open()) ::close(handle_);
}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    if (is_open()) ::close(handle_);
    handle_ = other.release();
  }
  return *this;
}

libssh2_socket_t Socket::release() {
  const libssh2_socket_t handle = handle_;
  handle_ = LIBSSH2_INVALID_SOCKET;
  return handle;
}

Socket connect_tcp(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int resolved = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  // Asked before the result is looked at, so that an interruption during the blocking lookup is
  // reported as one and not as a failed resolution.
  throw_if_interrupted();
  if (resolved != 0) {
    throw Failure("cannot resolve the host name " + host + ": " + ::gai_strerror(resolved));
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> addresses(found, ::freeaddrinfo);

  const std::string target = host + " port " + service;
  int last_error = 0;
  for (addrinfo* address = found; address != nullptr; address = address->ai_next) {
    Socket socket(::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol));
    if (!socket.is_open()) {
      last_error = errno;
      continue;
    }
    ::fcntl(socket.handle(), F_SETFL, ::fcntl(socket.handle(), F_GETFL) | O_NONBLOCK);
    if (::connect(socket.handle(), address->ai_addr, address->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        last_error = errno;
        continue;
      }
      wait_for_fd(socket.handle(), POLLOUT, std::nullopt, ("connecting to " + target).c_str());
      // A failed connect makes the socket writable as well; SO_ERROR tells the two apart and gives
      // the reason.
      int error = 0;
      socklen_t length = sizeof error;
      ::getsockopt(socket.handle(), SOL_SOCKET, SO_ERROR, &error, &length);
      if (error != 0) {
        last_error = error;
        continue;
      }
    }
    // Small SFTP requests must leave at once, not wait for Nagle's timer.
    const int on = 1;
    ::setsockopt(socket.handle(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return socket;
  }
  // Only the error of the last address that failed is told.
  throw os_failure("cannot connect to " + target, last_error != 0 ? last_error : ECONNREFUSED);
}

void wait_for_socket_ready(const Socket& socket, bool read, bool write,
                           const std::optional<Clock::time_point>& deadline, const char* what) {
  short events = 0;
  if (read) events |= POLLIN;
  if (write) events |= POLLOUT;
  wait_for_fd(socket.handle(), events, deadline, what);
}

}  // namespace respaldo
