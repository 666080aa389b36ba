// The TCP socket under the SSH session: connecting, and waiting for it while
// watching for the user's interruption. One implementation per platform.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <libssh2.h>

namespace respaldo {

// A connected socket, closed when the object goes.
class Socket {
 public:
  Socket() = default;
  explicit Socket(libssh2_socket_t handle) : handle_(handle) {}
  ~Socket();
  Socket(Socket&& other) noexcept : handle_(other.release()) {}
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  libssh2_socket_t handle() const { return handle_; }
  bool is_open() const { return handle_ != LIBSSH2_INVALID_SOCKET; }
  libssh2_socket_t release();

 private:
  libssh2_socket_t handle_ = LIBSSH2_INVALID_SOCKET;
};

// Resolves `host` and connects, non-blocking, to the first of its addresses
// that answers. The socket stays non-blocking, with Nagle's delay off.
Socket connect_tcp(const std::string& host, int port);

// Waits until the socket can be read from (`read`) or written to (`write`).
// Without a deadline the user's interruption ends the wait (Interrupted);
// with one, the interruption is ignored and the deadline ends it (Failure).
void wait_for_socket_ready(const Socket& socket, bool read, bool write,
                           const std::optional<std::chrono::steady_clock::time_point>& deadline,
                           const char* what);

}  // namespace respaldo
