#include "ssh/libssh2_connection.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "base/interrupt.h"
#include "hostkeys/key_blob.h"
#include "hostkeys/known_hosts.h"
#include "ssh/host_key_algorithms.h"
#include "ssh/libssh2_library.h"

namespace respaldo {
namespace {

std::string join(const std::vector<std::string>& items, std::string_view separator = ",") {
  std::string text;
  for (const auto& item : items) {
    if (!text.empty()) text += separator;
    text += item;
  }
  return text;
}

// What libssh2_hostkey_hash gives for LIBSSH2_HOSTKEY_HASH_SHA256.
constexpr std::size_t kSha256Length = 32;

std::string seconds_text(std::chrono::seconds limit) { return std::to_string(limit.count()) + " s"; }

// Whether `arrived` holds a whole line that starts with "SSH-": the server's
// identification, which libssh2 then reads without waiting.
bool holds_identification_line(std::string_view arrived) {
  std::size_t start = 0;
  for (std::size_t end = arrived.find('\n'); end != std::string_view::npos; end = arrived.find('\n', start)) {
    if (arrived.substr(start, end - start).substr(0, 4) == "SSH-") return true;
    start = end + 1;
  }
  return false;
}

// The keepalives ask for an answer ("want reply"), so the server's answers
// are signs of life too. libssh2 sends at most one every 2 s.
std::chrono::seconds keepalive_interval(std::chrono::seconds timeout) {
  return std::max(std::chrono::seconds(2), timeout / 4);
}

// What libssh2's socket functions answer: a negative errno, of which only
// these mean "not now" rather than a socket that failed.
bool is_socket_failure(ssize_t result) {
  return result < 0 && result != -EAGAIN && result != -EWOULDBLOCK && result != -EINTR;
}

}  // namespace

Libssh2Connection::Libssh2Connection(const SshLogin& login, const HostKeyAccepted& host_key_accepted,
                                     const Clock& clock)
    : server_(login.host + " port " + std::to_string(login.port)), timeout_(login.timeout), clock_(clock) {
  try {
    open(login, host_key_accepted);
  } catch (...) {
    free_session();  // the destructor does not run for a constructor that throws
    throw;
  }
}

void Libssh2Connection::open(const SshLogin& login, const HostKeyAccepted& host_key_accepted) {
  ensure_libssh2_initialised();
  // Read before connecting: a file that holds no usable key for the server ends
  // the run before any traffic.
  const auto algorithms = host_key_preference(login.known_hosts_file, login.host, login.port);

  socket_ = connect_tcp(login.host, login.port, timeout_);
  connected_at_ = clock_.now();
  opening_deadline_ = connected_at_ + kOpeningTimeoutFactor * timeout_;
  session_ = libssh2_session_init_ex(nullptr, nullptr, nullptr, this);
  if (session_ == nullptr) throw Failure("cannot set up an SSH session: out of memory");
  libssh2_session_set_blocking(session_, 0);
  install_socket_callbacks();

  // Offer the host-key algorithms of the keys we hold, so that a server with
  // several keys presents one we can check.
  const std::string preference = join(algorithms);
  if (libssh2_session_method_pref(session_, LIBSSH2_METHOD_HOSTKEY, preference.c_str()) != 0) {
    throw failure("cannot set the host key algorithms");
  }

  const int handshake =
      retry([&] { return libssh2_session_handshake(session_, socket_.handle()); }, "the key exchange");
  keeping_handshake_ = false;
  if (handshake != 0) throw_handshake_failure(login, algorithms);
  received_during_handshake_ = std::string();

  check_host_key(login, host_key_accepted);

  const int authenticated = retry(
      [&] {
        return libssh2_userauth_password_ex(session_, login.user.data(), static_cast<unsigned>(login.user.size()),
                                            login.password.data(), static_cast<unsigned>(login.password.size()),
                                            nullptr);
      },
      "the login");
  if (authenticated != 0) {
    // Only the server's own "no" is a refusal: libssh2 gives up by itself on
    // a login that gets no answer (a server busy with messages that mean
    // nothing).
    const int cause = libssh2_session_last_errno(session_);
    if (cause == LIBSSH2_ERROR_AUTHENTICATION_FAILED || cause == LIBSSH2_ERROR_PASSWORD_EXPIRED) {
      throw_login_refused(login);
    }
    throw failure("the login did not complete");
  }

  // Only now: OpenSSH answers requests before the login with a protocol error.
  keepalive_interval_ = keepalive_interval(timeout_);
  libssh2_keepalive_config(session_, 1, static_cast<unsigned>(keepalive_interval_->count()));
  next_keepalive_ = *keepalive_interval_;
}

void Libssh2Connection::check_host_key(const SshLogin& login, const HostKeyAccepted& host_key_accepted) {
  // The key exchange has proven that the server holds the key it presented;
  // whether that key is the one we know is checked now, before the password
  // leaves this machine.
  size_t key_length = 0;
  const char* key = libssh2_session_hostkey(session_, &key_length, nullptr);
  if (key == nullptr) throw failure("the server presented no host key");
  const std::string_view blob(key, key_length);
  const char* digest = libssh2_hostkey_hash(session_, LIBSSH2_HOSTKEY_HASH_SHA256);
  if (digest == nullptr) throw failure("cannot compute the fingerprint of the server's host key");
  PresentedHostKey presented;
  presented.type = key_blob_type(blob);
  presented.fingerprint = openssh_sha256_fingerprint(std::string_view(digest, kSha256Length));

  // A refusal names the key the server presented, so that whoever reads it
  // can compare it with the fingerprint the server's administrator gives, and
  // says that the password stayed here.
  const std::string name = known_hosts_name(login.host, login.port);
  const std::string file = login.known_hosts_file;
  const std::string presented_text =
      "the server presented the " + presented.type + " key " + presented.fingerprint + "; the password was not sent";
  const HostKeyVerdict verdict = known_host_key_verdict(file, login.host, login.port, blob);
  switch (verdict.status) {
    case HostKeyStatus::known:
      break;
    case HostKeyStatus::revoked:
      throw AccessRefused("the host key of " + name + " is revoked in the known hosts file " + file + ": " +
                          presented_text);
    case HostKeyStatus::unknown: {
      const std::string keyscan = keyscan_command(login.host, login.port, keyscan_type(presented.type));
      if (!verdict.file_has_key_for_server) {
        throw AccessRefused("the known hosts file " + file + " holds no key for " + name + ": " + presented_text +
                            "; " + how_to_add_host_key(file, keyscan));
      }
      std::string lines;
      for (const int line : verdict.lines_of_presented_type) {
        lines += (lines.empty() ? "" : ", ") + std::to_string(line);
      }
      const std::string where =
          lines.empty() ? "" : (verdict.lines_of_presented_type.size() == 1 ? " line " : " lines ") + lines;
      throw AccessRefused("the host key of " + name + " differs from the one in the known hosts file " + file +
                          (where.empty() ? "" : "," + where) + ": " + presented_text +
                          ". Someone may be posing as the server; only if its administrator confirms that the "
                          "server's key was changed, replace" + (where.empty() ? " its key" : where) + " with what \"" +
                          keyscan + "\" prints");
    }
  }
  presented.known_hosts_line = verdict.admitting_line.value_or(0);
  if (host_key_accepted) host_key_accepted(presented);
}

void Libssh2Connection::install_socket_callbacks() {
#if LIBSSH2_VERSION_NUM >= 0x010b01
  libssh2_receive_ = reinterpret_cast<ReceiveFunction>(libssh2_session_callback_set2(
      session_, LIBSSH2_CALLBACK_RECV, reinterpret_cast<libssh2_cb_generic*>(&Libssh2Connection::on_receive)));
  libssh2_send_ = reinterpret_cast<SendFunction>(libssh2_session_callback_set2(
      session_, LIBSSH2_CALLBACK_SEND, reinterpret_cast<libssh2_cb_generic*>(&Libssh2Connection::on_send)));
#else
  libssh2_receive_ = reinterpret_cast<ReceiveFunction>(libssh2_session_callback_set(
      session_, LIBSSH2_CALLBACK_RECV, reinterpret_cast<void*>(&Libssh2Connection::on_receive)));
  libssh2_send_ = reinterpret_cast<SendFunction>(libssh2_session_callback_set(
      session_, LIBSSH2_CALLBACK_SEND, reinterpret_cast<void*>(&Libssh2Connection::on_send)));
#endif
  if (libssh2_receive_ == nullptr || libssh2_send_ == nullptr) throw Failure("cannot set up an SSH session");
}

// libssh2's reads and writes go through these, to its own socket functions.
ssize_t Libssh2Connection::on_receive(libssh2_socket_t socket, void* buffer, size_t length, int flags,
                                      void** abstract) {
  auto& connection = *static_cast<Libssh2Connection*>(*abstract);
  // Nothing more reaches a connection that was given up.
  if (connection.given_up_) return -ECONNABORTED;
  if (connection.awaiting_identification_) return -EAGAIN;
  const ssize_t got = connection.libssh2_receive_(socket, buffer, length, flags, abstract);
  if (got == 0 && length > 0 && !connection.socket_failed_) {
    connection.socket_failed_ = "the server closed the connection";
  } else if (is_socket_failure(got) && !connection.socket_failed_) {
    connection.socket_failed_ = std::strerror(static_cast<int>(-got));
  }
  if (got > 0) {
    connection.received_so_far_ += static_cast<std::uint64_t>(got);
    auto& kept = connection.received_during_handshake_;
    if (connection.keeping_handshake_ && kept.size() < kHandshakeKeptLimit) {
      kept.append(static_cast<const char*>(buffer),
                  std::min(static_cast<std::size_t>(got), kHandshakeKeptLimit - kept.size()));
    }
    connection.waited_in_silence_ = {};
    if (connection.keepalive_interval_) connection.next_keepalive_ = *connection.keepalive_interval_;
  }
  return got;
}

ssize_t Libssh2Connection::on_send(libssh2_socket_t socket, const void* buffer, size_t length, int flags,
                                   void** abstract) {
  auto& connection = *static_cast<Libssh2Connection*>(*abstract);
  // Nothing more goes to a server that was given up; what libssh2 still wants
  // to say while it lets go of the session is taken as said, so that freeing
  // never waits for it.
  if (connection.given_up_) return static_cast<ssize_t>(length);
  // Likewise once the socket itself failed: what follows can never arrive,
  // and libssh2 lets go of a session only once no packet is left half sent.
  if (connection.socket_failed_) return static_cast<ssize_t>(length);
  const ssize_t sent = connection.libssh2_send_(socket, buffer, length, flags, abstract);
  if (is_socket_failure(sent)) {
    // So is the packet the socket failed under. Told of the failure, libssh2
    // would keep that packet as half sent while the channel that sent it
    // forgets it, and no call could finish it afterwards. The failure goes
    // to the next read, to any libssh2 error (failure()) and ends the next
    // wait.
    connection.socket_failed_ = std::strerror(static_cast<int>(-sent));
    return static_cast<ssize_t>(length);
  }
  return sent;
}

Libssh2Connection::~Libssh2Connection() { free_session(); }

void Libssh2Connection::free_session() {
  if (session_ == nullptr) return;
  // Freeing may still want the socket; it gets a bounded chance, never a hang.
  const auto deadline = clock_.now() + kCloseAfterInterruptLimit;
  close_deadline_ = close_deadline_ ? std::min(*close_deadline_, deadline) : deadline;
  interruptible_ = false;
  bool freed = false;
  try {
    for (;;) {
      const int rc = libssh2_session_free(session_);
      freed = rc != LIBSSH2_ERROR_EAGAIN;
      if (freed) break;
      // A session given up is not waited for: libssh2 answers at once unless
      // the connection broke in the middle of a packet, and then it never will.
      if (given_up_) break;
      wait_for_socket("closing the SSH connection");
    }
  } catch (...) {
  }
  // Once the connection is given up, whatever libssh2 still wants to send is
  // taken as sent and nothing more is read: a few more tries let it free
  // what it holds rather than leave it behind.
  for (int tries = 0; !freed && given_up_ && tries < 3; ++tries) {
    freed = libssh2_session_free(session_) != LIBSSH2_ERROR_EAGAIN;
  }
  session_ = nullptr;
}

void Libssh2Connection::close() {
  if (session_ == nullptr) return;
  prepare_to_close();
  const int rc = retry(
      [&] { return libssh2_session_disconnect_ex(session_, SSH_DISCONNECT_BY_APPLICATION, "backup done", ""); },
      "closing the SSH connection");
  if (rc != 0) {
    Failure error = failure("closing the SSH connection");
    free_session();
    throw error;
  }
  free_session();
  socket_ = Socket();
}

void Libssh2Connection::prepare_to_close() {
  const auto now = clock_.now();
  if (interrupt_requested() && interruptible_) {
    const auto deadline = now + kCloseAfterInterruptLimit;
    close_deadline_ = close_deadline_ ? std::min(*close_deadline_, deadline) : deadline;
    interruptible_ = false;
  } else if (!close_deadline_) {
    close_deadline_ = now + timeout_;
  }
}

std::string Libssh2Connection::last_error_text() const {
  char* message = nullptr;
  int length = 0;
  libssh2_session_last_error(session_, &message, &length, 0);
  if (message == nullptr || length == 0) return std::string();
  return std::string(message, static_cast<size_t>(length));
}

Failure Libssh2Connection::failure(const std::string& what) const {
  // Once the socket failed, libssh2's account ("transport read") says less
  // than the socket's own.
  if (socket_failed_) return Failure(what + ": the connection failed: " + *socket_failed_);
  const std::string cause = last_error_text();
  return Failure(cause.empty() ? what : what + ": " + cause);
}

void Libssh2Connection::throw_handshake_failure(const SshLogin& login, const std::vector<std::string>& algorithms) {
  // libssh2 says only that no key exchange was agreed on; what the server
  // offered tells whether the host key is why.
  const auto offered = offered_host_key_algorithms(received_during_handshake_);
  received_during_handshake_ = std::string();
  if (!offered) throw failure("SSH handshake with " + server_ + " failed");
  for (const auto& algorithm : algorithms) {
    if (std::find(offered->begin(), offered->end(), algorithm) != offered->end()) {
      throw failure("SSH handshake with " + server_ + " failed");
    }
  }
  std::string type;
  for (const auto& algorithm : *offered) {
    type = keyscan_type(algorithm);
    if (!type.empty()) break;
  }
  throw AccessRefused(
      "the server offers no host key of the types the known hosts file " + login.known_hosts_file + " holds for " +
      known_hosts_name(login.host, login.port) + " (known_hosts: " + join(algorithms, ", ") +
      "; the server offers: " + join(*offered, ", ") + "), so it cannot show that it is the server; the "
      "password was not sent. Should the server have such a key, someone may be posing as it; otherwise " +
      how_to_add_host_key(login.known_hosts_file, keyscan_command(login.host, login.port, type)));
}

void Libssh2Connection::throw_login_refused(const SshLogin& login) {
  // Neither the user nor the source is named when it holds the password: a
  // user name that happens to be the password would otherwise show it.
  const auto shows_password = [&](const std::string& text) {
    return !login.password.empty() && text.find(login.password) != std::string::npos;
  };
  std::string text = "the server refused the password login";
  const bool user_shown = !shows_password(login.user);
  if (user_shown) text += " of user " + login.user;
  if (user_shown && !login.user_note.empty()) text += " (" + login.user_note + ")";
  if (!login.password_source.empty() && !shows_password(login.password_source)) {
    text += " with the password from " + login.password_source;
  }
  const std::string cause = last_error_text();
  if (!cause.empty()) text += ": " + cause;
  throw AccessRefused(text + "; check the user and the password");
}

void Libssh2Connection::throw_if_given_up() const {
  if (given_up_) throw Failure("the connection was given up: " + *given_up_);
}

void Libssh2Connection::give_up(const std::string& reason) {
  given_up_ = reason;
  throw Failure(reason);
}

bool Libssh2Connection::take_channel_opening_turn(const void* opening) {
  if (channel_opening_spoilt_) {
    throw Failure("opening a further SFTP session: an earlier opening was left half done");
  }
  if (channel_opening_turn_ != nullptr && channel_opening_turn_ != opening) return false;
  channel_opening_turn_ = opening;
  return true;
}

void Libssh2Connection::give_back_channel_opening_turn(const void* opening, bool finished) {
  if (channel_opening_turn_ != opening) return;
  channel_opening_turn_ = nullptr;
  if (!finished) channel_opening_spoilt_ = true;
}

void Libssh2Connection::wait_for_socket(std::string_view step, std::optional<Clock::time_point> return_by,
                                        bool caller_reads) {
  throw_if_given_up();
  // libssh2 may answer EAGAIN on a socket that failed, while a packet of
  // another channel waits to be finished: the socket is ready at once, every
  // time, and the wait would spin until the timeout.
  if (socket_failed_) give_up("the connection failed: " + *socket_failed_);
  if (awaiting_identification_) {
    wait_for_identification();
    return;
  }
  const int directions = libssh2_session_block_directions(session_);
  const bool write = (directions & LIBSSH2_SESSION_BLOCK_OUTBOUND) != 0;
  const bool read = (directions & LIBSSH2_SESSION_BLOCK_INBOUND) != 0 || !write || caller_reads;
  for (;;) {
    // An interruption while it is held ends nothing: what is left gets a
    // second, as on the way to the close.
    if (interruption_held_ > 0 && interruptible_ && interrupt_requested()) prepare_to_close();
    const auto started = clock_.now();
    if (last_wait_ended_ && started - *last_wait_ended_ < kBetweenWaits) {
      waited_in_silence_ += started - *last_wait_ended_;
    }
    last_wait_ended_ = started;
    if (waited_in_silence_ >= timeout_) {
      give_up("waiting for the server's answer to " + std::string(step) + ": the server sent nothing for " +
              seconds_text(timeout_));
    }
    if (opening_deadline_ && started >= *opening_deadline_) {
      give_up(std::string(step) + ": the opening of the connection did not finish within " +
              seconds_text(kOpeningTimeoutFactor * timeout_));
    }
    if (close_deadline_ && started >= *close_deadline_) {
      give_up(std::string(step) + ": not finished within " +
              seconds_text(interruptible_ ? timeout_ : kCloseAfterInterruptLimit));
    }
    if (return_by && started >= *return_by) return;

    if (keepalive_interval_ && waited_in_silence_ >= next_keepalive_) {
      send_keepalive_if_it_fits();
      next_keepalive_ = waited_in_silence_ + *keepalive_interval_;
    }
    auto wake = started + (timeout_ - waited_in_silence_);
    if (keepalive_interval_) wake = std::min(wake, started + (next_keepalive_ - waited_in_silence_));
    if (close_deadline_) wake = std::min(wake, *close_deadline_);
    if (opening_deadline_) wake = std::min(wake, *opening_deadline_);
    if (return_by) wake = std::min(wake, *return_by);
    bool ready = false;
    try {
      ready = wait_for_socket_ready(socket_, read, write, wake, interruptible_);
    } catch (const Interrupted&) {
      if (interruption_held_ == 0) throw;
      continue;
    }
    last_wait_ended_ = clock_.now();
    waited_in_silence_ += *last_wait_ended_ - started;
    if (ready) return;
  }
}

void Libssh2Connection::send_keepalive_if_it_fits() {
  // libssh2 sends the keepalive from its own stack and keeps a packet it could
  // only send in part to finish later, insisting on the same buffer: a
  // keepalive sent in part would hold up every later packet. So one goes only
  // when nothing of libssh2's is still waiting to leave and the socket takes
  // it whole. A failure to send shows in the next call.
  if ((libssh2_session_block_directions(session_) & LIBSSH2_SESSION_BLOCK_OUTBOUND) != 0) return;
  if (!wait_for_socket_ready(socket_, false, true, clock_.now(), interruptible_)) return;
  int seconds_to_next = 0;
  libssh2_keepalive_send(session_, &seconds_to_next);
}

void Libssh2Connection::wait_for_identification() {
  // The whole wait gets `timeout`: a server sends its identification as soon
  // as it accepts the connection. Whatever arrives is looked at in blocks and
  // left in place for libssh2, which then finds it all there.
  const auto deadline = connected_at_ + timeout_;
  const std::string what = "waiting for " + server_ + " to identify itself as an SSH server";
  std::string arrived(kIdentificationLimit, '\0');
  std::size_t seen = 0;
  for (;;) {
    const auto got = peek_when_more_than(socket_, arrived.data(), arrived.size(), seen, deadline, what);
    if (!got) {
      give_up(what + (seen == 0 ? ": the server sent nothing for " + seconds_text(timeout_)
                                : ": no line starting with \"SSH-\" within " + seconds_text(timeout_)));
    }
    if (*got <= seen) give_up(server_ + " closed the connection before it identified itself as an SSH server");
    seen = *got;
    if (holds_identification_line(std::string_view(arrived).substr(0, seen))) {
      awaiting_identification_ = false;
      return;
    }
    if (seen >= arrived.size()) {
      give_up(server_ + " did not identify itself as an SSH server: " + std::to_string(seen) +
              " bytes arrived without a line starting with \"SSH-\"");
    }
  }
}

}  // namespace respaldo
