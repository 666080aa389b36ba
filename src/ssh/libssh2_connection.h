// The SSH connection over libssh2: the socket, the session, the host-key check
// and the password login. libssh2 runs non-blocking, and every wait for the
// socket also watches for the user's interruption, so Ctrl+C is never stuck
// behind a silent server.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <libssh2.h>

#include "base/failure.h"
#include "ssh/sftp_session.h"
#include "ssh/socket.h"

namespace respaldo {

struct SshLogin {
  std::string host;
  int port = 22;
  std::string user;
  std::string password;
  std::string known_hosts_file;
};

class Libssh2Connection : public SshConnection {
 public:
  // Connects, completes the key exchange, checks the server's host key against
  // the known hosts before anything else is sent, then logs in by password.
  explicit Libssh2Connection(const SshLogin& login);
  ~Libssh2Connection() override;
  Libssh2Connection(const Libssh2Connection&) = delete;
  Libssh2Connection& operator=(const Libssh2Connection&) = delete;

  void close() override;

  // Called by every close: once the run has been interrupted, what is left to
  // say to the server gets a few seconds, and the interruption itself no longer
  // cuts it short.
  void prepare_to_close();

  LIBSSH2_SESSION* session() const { return session_; }

  // Repeats a non-blocking libssh2 call while it answers EAGAIN, waiting for the
  // socket in between; returns its final result.
  template <class Call>
  auto retry(Call&& call) {
    for (;;) {
      auto result = call();
      if (!would_block(result)) return result;
      wait_for_socket();
    }
  }

  // Waits until the socket is ready in the directions libssh2 last blocked on.
  void wait_for_socket();

  // A Failure describing libssh2's last error, as "what: libssh2's text".
  Failure failure(const std::string& what) const;

  static constexpr std::chrono::seconds kCloseAfterInterruptLimit{5};

 private:
  bool would_block(int rc) const { return rc == LIBSSH2_ERROR_EAGAIN; }
  bool would_block(ssize_t rc) const { return rc == LIBSSH2_ERROR_EAGAIN; }
  template <class T>
  bool would_block(T* pointer) const {
    return pointer == nullptr && libssh2_session_last_errno(session_) == LIBSSH2_ERROR_EAGAIN;
  }
  void open(const SshLogin& login);
  void free_session();

  Socket socket_;
  LIBSSH2_SESSION* session_ = nullptr;
  std::optional<std::chrono::steady_clock::time_point> close_deadline_;
};

}  // namespace respaldo
