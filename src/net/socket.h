// The TCP socket under the SSH session: connecting, and waiting for it while
// watching for the user's interruption. One implementation per platform.
// Every wait here has a deadline: a run nobody watches must always end.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#ifdef _WIN32
#include <winsock2.h>
#endif

namespace respaldo {

using SocketClock = std::chrono::steady_clock;

// The system's own handle of a socket: what libssh2 takes as well.
#ifdef _WIN32
using NativeSocket = SOCKET;
inline constexpr NativeSocket kNoSocket = INVALID_SOCKET;
#else
using NativeSocket = int;
inline constexpr NativeSocket kNoSocket = -1;
#endif

// A connected socket, closed when the object goes.
class Socket {
 public:
  Socket() = default;
  explicit Socket(NativeSocket handle) : handle_(handle) {}
  ~Socket();
  Socket(Socket&& other) noexcept : handle_(other.release()) {}
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  NativeSocket handle() const { return handle_; }
  bool is_open() const { return handle_ != kNoSocket; }
  NativeSocket release();

 private:
  NativeSocket handle_ = kNoSocket;
};

// Resolves `host` and connects, non-blocking, to the first of its addresses
// that answers; each address gets `limit` to answer. The socket stays
// non-blocking, with Nagle's delay off. The user's interruption ends the wait
// (Interrupted).
Socket connect_tcp(const std::string& host, int port, std::chrono::seconds limit);

// Waits until the socket can be read from (`read`) or written to (`write`), or
// until `deadline`; false when the deadline came first (a deadline already
// past still looks at the socket once). When `interruptible`, the user's
// interruption ends the wait (Interrupted); otherwise it is not looked at.
bool wait_for_socket_ready(const Socket& socket, bool read, bool write, SocketClock::time_point deadline,
                           bool interruptible);

// Waits until more than `already` bytes have arrived on the socket, or the
// peer has closed the connection, and copies what has arrived (`size` bytes
// at most) into `buffer` without taking it from the socket: the next read
// still gets every byte. Returns how many bytes it copied, no more than
// `already` when the peer closed; nullopt when `deadline` came first. (A peer
// that closed after sending bytes still unread is not always reported on
// Windows; there the deadline ends that wait.) The user's interruption ends
// the wait (Interrupted); `what` names the reading in the description of a
// failing socket.
std::optional<std::size_t> peek_when_more_than(const Socket& socket, char* buffer, std::size_t size,
                                               std::size_t already, SocketClock::time_point deadline,
                                               const std::string& what);

}  // namespace respaldo
