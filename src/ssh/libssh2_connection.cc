#include "ssh/libssh2_connection.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/interrupt.h"
#include "ssh/known_hosts.h"
#include "ssh/libssh2_library.h"

namespace respaldo {
namespace {

using Clock = std::chrono::steady_clock;

// Waits until `fd` is ready for `events`, or the interruption comes (throws
// Interrupted, unless `deadline` is set: then the interruption is ignored and the
// wait ends with a Failure at the deadline).
void wait_for_fd(int fd, short events, const std::optional<Clock::time_point>& deadline, const char* what) {
  for (;;) {
    if (!deadline) throw_if_interrupted();
    pollfd fds[2] = {{fd, events, 0}, {interrupt_wake_fd(), POLLIN, 0}};
    const nfds_t count = (!deadline && interrupt_wake_fd() >= 0) ? 2 : 1;
    int timeout_ms = -1;
    if (deadline) {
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
    if (fds[0].revents != 0) return;
  }
}

std::string join(const std::vector<std::string>& items) {
  std::string text;
  for (const auto& item : items) {
    if (!text.empty()) text += ',';
    text += item;
  }
  return text;
}

}  // namespace

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

int Socket::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

Socket connect_tcp(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int resolved = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  throw_if_interrupted();
  if (resolved != 0) {
    throw Failure("cannot resolve the host name " + host + ": " + ::gai_strerror(resolved));
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> addresses(found, ::freeaddrinfo);

  const std::string target = host + " port " + service;
  int last_error = 0;
  for (addrinfo* address = found; address != nullptr; address = address->ai_next) {
    Socket socket(::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol));
    if (socket.fd() < 0) {
      last_error = errno;
      continue;
    }
    ::fcntl(socket.fd(), F_SETFL, ::fcntl(socket.fd(), F_GETFL) | O_NONBLOCK);
    if (::connect(socket.fd(), address->ai_addr, address->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        last_error = errno;
        continue;
      }
      wait_for_fd(socket.fd(), POLLOUT, std::nullopt, ("connecting to " + target).c_str());
      int error = 0;
      socklen_t length = sizeof error;
      ::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &length);
      if (error != 0) {
        last_error = error;
        continue;
      }
    }
    // Small SFTP requests must leave at once, not wait for Nagle's timer.
    const int on = 1;
    ::setsockopt(socket.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return socket;
  }
  throw os_failure("cannot connect to " + target, last_error != 0 ? last_error : ECONNREFUSED);
}

Libssh2Connection::Libssh2Connection(const SshLogin& login) {
  try {
    open(login);
  } catch (...) {
    free_session();  // the destructor does not run for a constructor that throws
    throw;
  }
}

void Libssh2Connection::open(const SshLogin& login) {
  ensure_libssh2_initialised();
  // Read before connecting: a file that holds no usable key for the server ends
  // the run before any traffic.
  const auto algorithms = host_key_preference(login.known_hosts_file, login.host, login.port);

  socket_ = connect_tcp(login.host, login.port);
  session_ = libssh2_session_init();
  if (session_ == nullptr) throw Failure("cannot set up an SSH session: out of memory");
  libssh2_session_set_blocking(session_, 0);

  // Offer the host-key algorithms of the keys we hold, so that a server with
  // several keys presents one we can check.
  const std::string preference = join(algorithms);
  if (libssh2_session_method_pref(session_, LIBSSH2_METHOD_HOSTKEY, preference.c_str()) != 0) {
    throw failure("cannot set the host key algorithms");
  }

  if (retry([&] { return libssh2_session_handshake(session_, socket_.fd()); }) != 0) {
    throw failure("SSH handshake with " + login.host + " failed");
  }

  // The key exchange has proven that the server holds the key it presented;
  // whether that key is the one we know is checked now, before the password
  // leaves this machine.
  size_t key_length = 0;
  int key_type = 0;
  const char* key = libssh2_session_hostkey(session_, &key_length, &key_type);
  if (key == nullptr) throw failure("the server presented no host key");
  const std::string name = known_hosts_name(login.host, login.port);
  if (!KnownHosts(session_, login.known_hosts_file).holds(name, key, key_length, key_type)) {
    throw Failure("the host key of " + name + " is not among the known host keys in " +
                  login.known_hosts_file + ": connection refused");
  }

  const int authenticated = retry([&] {
    return libssh2_userauth_password_ex(session_, login.user.data(), static_cast<unsigned>(login.user.size()),
                                        login.password.data(), static_cast<unsigned>(login.password.size()),
                                        nullptr);
  });
  if (authenticated != 0) throw failure("login as " + login.user + " failed");
}

Libssh2Connection::~Libssh2Connection() { free_session(); }

void Libssh2Connection::free_session() {
  if (session_ == nullptr) return;
  // Freeing may still want the socket; it gets a bounded chance, never a hang.
  close_deadline_ = Clock::now() + std::chrono::seconds(1);
  try {
    retry([&] { return libssh2_session_free(session_); });
  } catch (...) {
  }
  session_ = nullptr;
}

void Libssh2Connection::close() {
  if (session_ == nullptr) return;
  prepare_to_close();
  const int rc = retry([&] {
    return libssh2_session_disconnect_ex(session_, SSH_DISCONNECT_BY_APPLICATION, "backup done", "");
  });
  if (rc != 0) {
    Failure error = failure("closing the SSH connection");
    free_session();
    throw error;
  }
  free_session();
  socket_ = Socket();
}

void Libssh2Connection::prepare_to_close() {
  if (interrupt_requested() && !close_deadline_) close_deadline_ = Clock::now() + kCloseAfterInterruptLimit;
}

Failure Libssh2Connection::failure(const std::string& what) const {
  char* message = nullptr;
  int length = 0;
  libssh2_session_last_error(session_, &message, &length, 0);
  if (message == nullptr || length == 0) return Failure(what);
  return Failure(what + ": " + std::string(message, static_cast<size_t>(length)));
}

void Libssh2Connection::wait_for_socket() {
  const int directions = libssh2_session_block_directions(session_);
  short events = 0;
  if (directions & LIBSSH2_SESSION_BLOCK_INBOUND) events |= POLLIN;
  if (directions & LIBSSH2_SESSION_BLOCK_OUTBOUND) events |= POLLOUT;
  if (events == 0) events = POLLIN;
  wait_for_fd(socket_.fd(), events, close_deadline_, "waiting for the server");
}

}  // namespace respaldo
