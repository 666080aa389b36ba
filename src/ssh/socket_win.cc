#include "ssh/socket.h"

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

using Clock = std::chrono::steady_clock;

// How often a wait without a deadline looks at the user's interruption: the
// console's control handler runs on a thread of its own and can only set a flag.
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

// Waits in short slices so that the interruption flag is seen promptly. When
// `connecting`, a failed connect also ends the wait: some Windows versions'
// WSAPoll never report one, but the socket's error shows it.
void wait_for_socket(SOCKET socket, short events, const std::optional<Clock::time_point>& deadline,
                     const char* what, bool connecting = false) {
  for (;;) {
    if (!deadline) throw_if_interrupted();
    int timeout_ms = kInterruptCheckMs;
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) throw Failure(std::string(what) + ": timed out");
      timeout_ms = static_cast<int>(std::min<long long>(left, kInterruptCheckMs));
    }
    WSAPOLLFD entry{};
    entry.fd = socket;
    entry.events = events;
    const int ready = ::WSAPoll(&entry, 1, timeout_ms);
    if (ready == SOCKET_ERROR) throw windows_failure(what, static_cast<unsigned long>(::WSAGetLastError()));
    if (ready > 0 && entry.revents != 0) return;
    if (connecting && pending_connect_error(socket) != 0) return;
  }
}

void close_socket(libssh2_socket_t handle) { ::closesocket(handle); }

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

libssh2_socket_t Socket::release() {
  const libssh2_socket_t handle = handle_;
  handle_ = LIBSSH2_INVALID_SOCKET;
  return handle;
}

Socket connect_tcp(const std::string& host, int port) {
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
    throw Failure("cannot resolve the host name " + host + ": " + windows_error_text(static_cast<unsigned long>(resolved)));
  }
  std::unique_ptr<ADDRINFOW, void (*)(ADDRINFOW*)> addresses(found, ::FreeAddrInfoW);

  const std::string target = host + " port " + service;
  int last_error = 0;
  for (ADDRINFOW* address = found; address != nullptr; address = address->ai_next) {
    // Not inherited: a child process must not keep the connection open.
    Socket socket(::WSASocketW(address->ai_family, address->ai_socktype, address->ai_protocol, nullptr, 0,
                               WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
    if (!socket.is_open()) {
      last_error = ::WSAGetLastError();
      continue;
    }
    u_long non_blocking = 1;
    if (::ioctlsocket(socket.handle(), FIONBIO, &non_blocking) != 0) {
      last_error = ::WSAGetLastError();
      continue;
    }
    if (::connect(socket.handle(), address->ai_addr, static_cast<int>(address->ai_addrlen)) != 0) {
      const int error = ::WSAGetLastError();
      if (error != WSAEWOULDBLOCK) {
        last_error = error;
        continue;
      }
      wait_for_socket(socket.handle(), POLLOUT, std::nullopt, ("connecting to " + target).c_str(), true);
      if (const int failed = pending_connect_error(socket.handle())) {
        last_error = failed;
        continue;
      }
    }
    // Small SFTP requests must leave at once, not wait for Nagle's timer.
    const BOOL on = TRUE;
    ::setsockopt(socket.handle(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    return socket;
  }
  throw windows_failure("cannot connect to " + target,
                        static_cast<unsigned long>(last_error != 0 ? last_error : WSAECONNREFUSED));
}

void wait_for_socket_ready(const Socket& socket, bool read, bool write,
                           const std::optional<Clock::time_point>& deadline, const char* what) {
  short events = 0;
  if (read) events |= POLLRDNORM;
  if (write) events |= POLLWRNORM;
  wait_for_socket(socket.handle(), events, deadline, what);
}

}  // namespace respaldo
