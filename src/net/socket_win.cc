#include "net/socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <memory>
#include <string>

#include "base/failure.h"
#include "base/interrupt.h"
#include "base/win32.h"

namespace respaldo {
namespace {

using Clock = SocketClock;

// How often a wait looks at the user's interruption: the console's control
// handler runs on a thread of its own and can only set a flag.
constexpr int kInterruptCheckMs = 100;

void start_winsock() {
  struct Winsock {
    Winsock() {
      WSADATA data;
      const int error = ::WSAStartup(MAKEWORD(2, 2), &data);
      if (error != 0) throw windows_failure("cannot start Windows sockets", static_cast<unsigned long>(error));
    }
    ~Winsock() { ::WSACleanup(); }
  };
  static Winsock winsock;
}

// The error a non-blocking connect ended with, 0 while it is still under way
// or once it has succeeded.
int pending_connect_error(SOCKET socket) {
  int error = 0;
  int length = sizeof error;
  if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0) {
    return ::WSAGetLastError();
  }
  return error;
}

// The next slice of a wait: up to the deadline, no longer than the
// interruption check allows when the wait is interruptible.
int slice_ms(Clock::time_point deadline, bool interruptible) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  const long long longest = interruptible ? kInterruptCheckMs : 0x7fffffff;
  return static_cast<int>(std::clamp<long long>(left, 0, longest));
}

// Waits in short slices so that the interruption flag is seen promptly. When
// `connecting`, a failed connect also ends the wait: some Windows versions'
// WSAPoll never report one, but the socket's error shows it. The returned
// events are empty when the deadline came first.
short wait_for_socket(SOCKET socket, short events, Clock::time_point deadline, bool interruptible,
                      bool connecting = false) {
  for (;;) {
    if (interruptible) throw_if_interrupted();
    WSAPOLLFD entry{};
    entry.fd = socket;
    entry.events = events;
    const int ready = ::WSAPoll(&entry, 1, slice_ms(deadline, interruptible));
    if (ready == SOCKET_ERROR) {
      throw windows_failure("waiting for the network", static_cast<unsigned long>(::WSAGetLastError()));
    }
    if (ready > 0 && entry.revents != 0) return entry.revents;
    if (connecting && pending_connect_error(socket) != 0) return POLLERR;
    if (Clock::now() >= deadline) return 0;
  }
}

std::string seconds_text(std::chrono::seconds limit) { return std::to_string(limit.count()) + " s"; }

void close_socket(NativeSocket handle) { ::closesocket(handle); }

}  // namespace

Socket::~Socket() {
  if (is_open()) close_socket(handle_);
}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    if (is_open()) close_socket(handle_);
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
  start_winsock();
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  // No AI_ADDRCONFIG: Windows ignores loopback addresses when it decides what
  // is configured, so 127.0.0.1 could not be resolved on a machine without
  // another IPv4 address.
  ADDRINFOW* found = nullptr;
  const std::string service = std::to_string(port);
  const int resolved = ::GetAddrInfoW(wide_from_utf8(host).c_str(), wide_from_utf8(service).c_str(), &hints, &found);
  throw_if_interrupted();
  if (resolved != 0) {
    throw Failure("cannot resolve the host name " + host + ": " + windows_error_text(static_cast<unsigned long>(resolved)) +
                  "; check the host name and this machine's name service");
  }
  std::unique_ptr<ADDRINFOW, void (*)(ADDRINFOW*)> addresses(found, ::FreeAddrInfoW);

  const std::string target = host + " port " + service;
  // Nothing listening there: most often a mistyped port or a server that is down.
  const auto refused = [&](int error) {
    const Failure failure = windows_failure("cannot connect to " + target, static_cast<unsigned long>(error));
    if (error != WSAECONNREFUSED) return failure;
    return Failure(failure.what() + std::string("; check the port, and that the SSH server runs"));
  };
  std::optional<Failure> last_failure;
  for (ADDRINFOW* address = found; address != nullptr; address = address->ai_next) {
    // Not inherited: a child process must not keep the connection open.
    Socket socket(::WSASocketW(address->ai_family, address->ai_socktype, address->ai_protocol, nullptr, 0,
                               WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
    if (!socket.is_open()) {
      last_failure = refused(::WSAGetLastError());
      continue;
    }
    u_long non_blocking = 1;
    if (::ioctlsocket(socket.handle(), FIONBIO, &non_blocking) != 0) {
      last_failure = refused(::WSAGetLastError());
      continue;
    }
    if (::connect(socket.handle(), address->ai_addr, static_cast<int>(address->ai_addrlen)) != 0) {
      const int error = ::WSAGetLastError();
      if (error != WSAEWOULDBLOCK) {
        last_failure = refused(error);
        continue;
      }
      // A host that drops the connection request never answers at all; only
      // the limit ends that wait.
      if (wait_for_socket(socket.handle(), POLLOUT, Clock::now() + limit, true, true) == 0) {
        last_failure = Failure("connecting to " + target + ": no answer within " + seconds_text(limit) +
                               "; check host and port, and that no firewall drops the connection");
        continue;
      }
      if (const int failed = pending_connect_error(socket.handle())) {
        last_failure = refused(failed);
        continue;
      }
    }
    // Small SFTP requests must leave at once, not wait for Nagle's timer.
    const BOOL on = TRUE;
    ::setsockopt(socket.handle(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    return socket;
  }
  throw last_failure ? *last_failure : refused(WSAECONNREFUSED);
}

bool wait_for_socket_ready(const Socket& socket, bool read, bool write, Clock::time_point deadline,
                           bool interruptible) {
  short events = 0;
  if (read) events |= POLLRDNORM;
  if (write) events |= POLLWRNORM;
  return wait_for_socket(socket.handle(), events, deadline, interruptible) != 0;
}

std::optional<std::size_t> peek_when_more_than(const Socket& socket, char* buffer, std::size_t size,
                                               std::size_t already, Clock::time_point deadline,
                                               const std::string& what) {
  // Windows has no receive low-water mark for waits: the bytes already seen
  // keep the socket readable, so between looks the wait sleeps a slice.
  const int wanted = static_cast<int>(std::min<std::size_t>(size, 0x7fffffff));
  for (;;) {
    const short events = wait_for_socket(socket.handle(), POLLRDNORM, deadline, true);
    if (events == 0) return std::nullopt;
    const int got = ::recv(socket.handle(), buffer, wanted, MSG_PEEK);
    if (got == SOCKET_ERROR) {
      const int error = ::WSAGetLastError();
      if (error != WSAEWOULDBLOCK) throw windows_failure(what, static_cast<unsigned long>(error));
    } else if (static_cast<std::size_t>(got) > already || (events & (POLLHUP | POLLERR)) != 0 || got == 0) {
      return static_cast<std::size_t>(got);
    }
    throw_if_interrupted();
    if (Clock::now() >= deadline) return std::nullopt;
    ::Sleep(static_cast<DWORD>(std::max(1, std::min(slice_ms(deadline, true), kInterruptCheckMs / 4))));
  }
}

}  // namespace respaldo
