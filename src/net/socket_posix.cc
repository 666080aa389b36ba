/*
 * Makes TCP connections and waits on them with poll, against a deadline. The waits on a socket all
 * go through wait_for_fd, which can watch the interruption's wake descriptor beside the socket, so
 * that an interruption ends the wait with an exception. connect_tcp hands over a non-blocking
 * socket owned by a Socket; the other two public waits only borrow one, and peek_when_more_than
 * changes its receive mark for the length of the call.
 */
#include "net/socket.h"

#include <algorithm>
#include <cerrno>
#include <climits>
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

using Clock = SocketClock;

int milliseconds_until(Clock::time_point deadline) {
  // Rounding up keeps the last fraction of a millisecond from becoming a zero timeout, which would
  // make the caller's loop spin: 0.4 ms left gives 1. A past deadline gives 0, so poll still looks
  // once.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

bool wait_for_fd(int fd, short events, Clock::time_point deadline, bool interruptible) {
  for (;;) {
    if (interruptible) throw_if_interrupted();
    pollfd fds[2] = {{fd, events, 0}, {interrupt_wake_fd(), POLLIN, 0}};
    const nfds_t count = (interruptible && interrupt_wake_fd() >= 0) ? 2 : 1;
    const int ready = ::poll(fds, count, milliseconds_until(deadline));
    if (ready < 0) {
      // A signal leads back to the top, where an interruptible wait checks for the interruption
      // and the timeout is worked out anew from the fixed deadline.
      if (errno == EINTR) continue;
      throw os_failure("waiting for the network", errno);
    }
    if (count == 2 && fds[1].revents != 0) throw_if_interrupted();
    // Errors and hang-ups count as ready too, since poll reports them unasked; the caller learns
    // which from its next call on the socket.
    if (fds[0].revents != 0) return true;
    if (Clock::now() >= deadline) return false;
  }
}

std::string seconds_text(std::chrono::seconds limit) { return std::to_string(limit.count()) + " s"; }

}  // namespace

Socket::~Socket() {
  if (is_open()) ::close(handle_);
}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    if (is_open()) ::close(handle_);
    // release empties `other`, so its destructor does not close the handle now held here.
    handle_ = other.release();
  }
  return *this;
}

NativeSocket Socket::release() {
  const NativeSocket handle = handle_;
  handle_ = kNoSocket;
  return handle;
}

Socket connect_tcp(const std::string& host, int port, std::chrono::seconds limit) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int resolved = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  // The lookup can block for long, and an interruption meanwhile is to be reported as such rather
  // than as a failed lookup.
  throw_if_interrupted();
  if (resolved != 0) {
    throw Failure("cannot resolve the host name " + host + ": " + ::gai_strerror(resolved) +
                  "; check the host name and this machine's name service");
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> addresses(found, ::freeaddrinfo);

  const std::string target = host + " port " + service;
  // Nothing listening there: most often a mistyped port or a server that is down.
  const auto cannot_connect = [&](int error) {
    const Failure failure = os_failure("cannot connect to " + target, error);
    if (error != ECONNREFUSED) return failure;
    return Failure(failure.what() + std::string("; check the port, and that the SSH server runs"));
  };
  std::optional<Failure> last_failure;
  for (addrinfo* address = found; address != nullptr; address = address->ai_next) {
    // Declared inside the loop, so each `continue` closes the failed attempt's socket before the
    // next address is tried.
    Socket socket(::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol));
    if (!socket.is_open()) {
      last_failure = cannot_connect(errno);
      continue;
    }
    ::fcntl(socket.handle(), F_SETFL, ::fcntl(socket.handle(), F_GETFL) | O_NONBLOCK);
    if (::connect(socket.handle(), address->ai_addr, address->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        last_failure = cannot_connect(errno);
        continue;
      }
      // A host that drops the connection request never answers at all; only
      // the limit ends that wait.
      if (!wait_for_fd(socket.handle(), POLLOUT, Clock::now() + limit, true)) {
        last_failure = Failure("connecting to " + target + ": no answer within " + seconds_text(limit) +
                               "; check host and port, and that no firewall drops the connection");
        continue;
      }
      // POLLOUT says only that the attempt is over, not that it succeeded; SO_ERROR holds the
      // outcome, 0 for a connection.
      int error = 0;
      socklen_t length = sizeof error;
      ::getsockopt(socket.handle(), SOL_SOCKET, SO_ERROR, &error, &length);
      if (error != 0) {
        last_failure = cannot_connect(error);
        continue;
      }
    }
    // Small SFTP requests must leave at once, not wait for Nagle's timer.
    const int on = 1;
    ::setsockopt(socket.handle(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return socket;
  }
  throw last_failure ? *last_failure : cannot_connect(ECONNREFUSED);
}

bool wait_for_socket_ready(const Socket& socket, bool read, bool write, Clock::time_point deadline,
                           bool interruptible) {
  short events = 0;
  if (read) events |= POLLIN;
  if (write) events |= POLLOUT;
  return wait_for_fd(socket.handle(), events, deadline, interruptible);
}

std::optional<std::size_t> peek_when_more_than(const Socket& socket, char* buffer, std::size_t size,
                                               std::size_t already, Clock::time_point deadline,
                                               const std::string& what) {
  const int fd = socket.handle();
  // The bytes already seen stay in the socket, so it would look readable at
  // every poll: it is to look readable only once more have come (or the peer
  // closed, which always counts). Back to one byte afterwards, for libssh2.
  const int mark = static_cast<int>(std::min<std::size_t>(already + 1, INT_MAX));
  ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &mark, sizeof mark);
  // The destructor puts the mark back on every way out, the exceptions below included.
  struct OneByteMark {
    int fd;
    ~OneByteMark() {
      const int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
    }
  } restore{fd};

  for (;;) {
    if (!wait_for_fd(fd, POLLIN, deadline, true)) return std::nullopt;
    // Each look copies from the start of the unread bytes, so those already seen are in the count;
    // `size` has to exceed `already` for the result to do so.
    const ssize_t got = ::recv(fd, buffer, size, MSG_PEEK);
    if (got >= 0) return static_cast<std::size_t>(got);
    // A wake-up with nothing to read goes back to waiting, still bounded by the same deadline.
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) throw os_failure(what, errno);
  }
}

}  // namespace respaldo
