// The SSH connection over libssh2: the socket, the session, the host-key check
// and the password login. libssh2 runs non-blocking, and every wait for the
// socket also watches for the user's interruption, so Ctrl+C is never stuck
// behind a silent server.
//
// Every wait has a limit: when the server sends nothing at all for `timeout`
// while it is waited for, the connection is given up (a Failure that says what
// was awaited), and every later call fails at once. While waiting, keepalives
// that ask for an answer go out, so a server that is only busy keeps showing
// signs of life.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <libssh2.h>

#include "base/clock.h"
#include "base/failure.h"
#include "net/socket.h"
#include "ssh/ssh_connection.h"

namespace respaldo {

struct SshLogin {
  std::string host;
  int port = 22;
  std::string user;
  std::string password;
  std::string known_hosts_file;
  // For the message of a refused login, which must say what to check: where
  // the password came from ("RESPALDO_PASSWORD", "the settings file FILE",
  // ...), and, when the user was not chosen by whoever wrote the settings, why
  // it was tried ("the default, as the settings name no user"). Never the
  // password itself.
  std::string password_source;
  std::string user_note;
  // The longest silence of the server while it is waited for, and the longest
  // a normal close may take.
  std::chrono::seconds timeout{60};
};

// The host key the server presented, as a person compares it with what the
// server's administrator reads out.
struct PresentedHostKey {
  std::string type;         // e.g. "ssh-ed25519"
  std::string fingerprint;  // "SHA256:..." as ssh-keygen -l shows it
  int known_hosts_line = 0; // the line of the known hosts file that admitted it
};

// Told about the host key once it was accepted, before the login.
using HostKeyAccepted = std::function<void(const PresentedHostKey&)>;

class Libssh2Connection : public SshConnection {
 public:
  // Connects, completes the key exchange, checks the server's host key against
  // the known hosts before anything else is sent, then logs in by password.
  // The server's silence is measured on `clock`, the one the SFTP session on
  // this connection is given too.
  explicit Libssh2Connection(const SshLogin& login, const HostKeyAccepted& host_key_accepted = {},
                             const Clock& clock = steady_clock());
  ~Libssh2Connection() override;
  Libssh2Connection(const Libssh2Connection&) = delete;
  Libssh2Connection& operator=(const Libssh2Connection&) = delete;

  void close() override;

  // The opening (the key exchange, the login, and the opening of the SFTP
  // session on top) gets kOpeningTimeoutFactor x `timeout` in all, whatever
  // the server sends meanwhile: a server that keeps a login going with
  // messages that mean nothing must not hold a run for ever. Whoever opens
  // the session says when the opening is over.
  void opening_finished() { opening_deadline_.reset(); }
  static constexpr int kOpeningTimeoutFactor = 2;

  // Called by every close: the closing gets `timeout` in all; once the run has
  // been interrupted, what is left to say to the server gets about a second,
  // and the interruption itself no longer cuts it short.
  void prepare_to_close();

  // While one lives, the user's interruption does not break off a wait on the
  // connection: it is noted, and from then on what is left to say to the
  // server gets kCloseAfterInterruptLimit in all, as on the way to the close,
  // so that a step that must not be left half done (a trial the check made
  // on the server, and its removal) ends first, or the connection is given
  // up. The holder throws the interruption once that step is done.
  class InterruptionHeld {
   public:
    explicit InterruptionHeld(Libssh2Connection& connection) : connection_(connection) {
      ++connection_.interruption_held_;
    }
    ~InterruptionHeld() { --connection_.interruption_held_; }
    InterruptionHeld(const InterruptionHeld&) = delete;
    InterruptionHeld& operator=(const InterruptionHeld&) = delete;

   private:
    Libssh2Connection& connection_;
  };

  LIBSSH2_SESSION* session() const { return session_; }
  std::chrono::seconds timeout() const { return timeout_; }

  // Repeats a non-blocking libssh2 call while it answers EAGAIN, waiting for the
  // socket in between; returns its final result. `step` names what the server
  // is to answer ("the login"), for the description of a wait that ran out.
  template <class Call>
  auto retry(Call&& call, std::string_view step) {
    for (;;) {
      throw_if_given_up();
      auto result = call();
      if (!would_block(result)) return result;
      wait_for_socket(step);
    }
  }

  // Waits until the socket is ready in the directions libssh2 last blocked on
  // (and for reading too, when `caller_reads`: a caller that takes in what
  // arrives each time round may hear from the server while it cannot send).
  // Returns early, without a failure, at `return_by`. Gives the connection up
  // when the server stays silent for `timeout` or the closing runs out of time.
  void wait_for_socket(std::string_view step, std::optional<Clock::time_point> return_by = std::nullopt,
                       bool caller_reads = false);

  // Throws the Failure that gave the connection up, if it was.
  void throw_if_given_up() const;

  // Bytes taken in from the server so far: what shows whether a round over
  // several channels saw them all as they stand (SftpChannel::received_so_far).
  std::uint64_t received_so_far() const { return received_so_far_; }

  // A Failure describing libssh2's last error, as "what: libssh2's text".
  Failure failure(const std::string& what) const;

  // libssh2 keeps the state of a channel opening in the session, so one
  // channel opens at a time: an opening takes the turn before it asks for
  // its channel and gives it back once the server has answered (and started
  // the subsystem on it: libssh2 would take the answer to one channel's
  // request, read while it waits for another's, as a failure). Returns
  // whether `opening` has the turn (another holds it: try again later). An
  // opening let go of in the middle spoils the session's state: every later
  // one is a Failure.
  bool take_channel_opening_turn(const void* opening);
  void give_back_channel_opening_turn(const void* opening, bool finished);

  static constexpr std::chrono::seconds kCloseAfterInterruptLimit{1};
  // What arrives before the server's identification line ("SSH-...") is
  // looked at up to this much; RFC 4253 allows other lines before it, but a
  // server sends at most a short notice there.
  static constexpr std::size_t kIdentificationLimit = 8 * 1024;

 private:
  const void* channel_opening_turn_ = nullptr;
  bool channel_opening_spoilt_ = false;
  bool would_block(int rc) const { return rc == LIBSSH2_ERROR_EAGAIN; }
  bool would_block(ssize_t rc) const { return rc == LIBSSH2_ERROR_EAGAIN; }
  template <class T>
  bool would_block(T* pointer) const {
    return pointer == nullptr && libssh2_session_last_errno(session_) == LIBSSH2_ERROR_EAGAIN;
  }
  void open(const SshLogin& login, const HostKeyAccepted& host_key_accepted);
  void check_host_key(const SshLogin& login, const HostKeyAccepted& host_key_accepted);
  [[noreturn]] void throw_handshake_failure(const SshLogin& login, const std::vector<std::string>& algorithms);
  [[noreturn]] void throw_login_refused(const SshLogin& login);
  std::string last_error_text() const;
  void install_socket_callbacks();
  void wait_for_identification();
  void send_keepalive_if_it_fits();
  [[noreturn]] void give_up(const std::string& reason);
  void free_session();

  static LIBSSH2_RECV_FUNC(on_receive);
  static LIBSSH2_SEND_FUNC(on_send);

  using ReceiveFunction = LIBSSH2_RECV_FUNC((*));
  using SendFunction = LIBSSH2_SEND_FUNC((*));

  std::string server_;  // "HOST port N"
  std::chrono::seconds timeout_;
  const Clock& clock_;
  Socket socket_;
  LIBSSH2_SESSION* session_ = nullptr;
  ReceiveFunction libssh2_receive_ = nullptr;
  SendFunction libssh2_send_ = nullptr;

  Clock::time_point connected_at_;
  // Time spent waiting for the server since libssh2 last read a byte from it:
  // a long stretch of the run's own work in between (reading a local file,
  // say) is no silence of the server's. The short time between two waits
  // counts, though: a libssh2 that went round without getting anywhere must
  // not keep a run alive.
  Clock::duration waited_in_silence_{};
  std::optional<Clock::time_point> last_wait_ended_;
  static constexpr std::chrono::seconds kBetweenWaits{1};
  // Until the server's identification line has arrived whole, libssh2 reads
  // nothing: it would read that line a byte per system call.
  bool awaiting_identification_ = true;
  // What the server sent up to the end of the key exchange, kept to tell,
  // should it fail, which host-key algorithms the server offered.
  std::string received_during_handshake_;
  bool keeping_handshake_ = true;
  static constexpr std::size_t kHandshakeKeptLimit = 64 * 1024;
  std::optional<std::chrono::seconds> keepalive_interval_;
  // The next keepalive goes once waited_in_silence_ reaches this.
  Clock::duration next_keepalive_{};
  std::optional<std::string> given_up_;
  // What the socket itself answered when it failed (a reset, the server's end
  // closed): nothing more can go or come, and a wait would wait for nothing.
  std::optional<std::string> socket_failed_;
  std::uint64_t received_so_far_ = 0;
  std::optional<Clock::time_point> close_deadline_;
  std::optional<Clock::time_point> opening_deadline_;
  bool interruptible_ = true;
  int interruption_held_ = 0;
};

}  // namespace respaldo
