#include "ssh/libssh2_connection.h"

#include "base/interrupt.h"
#include "ssh/known_hosts.h"
#include "ssh/libssh2_library.h"

namespace respaldo {
namespace {

using Clock = std::chrono::steady_clock;

std::string join(const std::vector<std::string>& items) {
  std::string text;
  for (const auto& item : items) {
    if (!text.empty()) text += ',';
    text += item;
  }
  return text;
}

}  // namespace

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

  if (retry([&] { return libssh2_session_handshake(session_, socket_.handle()); }) != 0) {
    throw failure("SSH handshake with " + login.host + " failed");
  }

  // The key exchange has proven that the server holds the key it presented;
  // whether that key is the one we know is checked now, before the password
  // leaves this machine.
  size_t key_length = 0;
  const char* key = libssh2_session_hostkey(session_, &key_length, nullptr);
  if (key == nullptr) throw failure("the server presented no host key");
  const std::string name = known_hosts_name(login.host, login.port);
  switch (known_host_key_status(login.known_hosts_file, login.host, login.port, std::string_view(key, key_length))) {
    case HostKeyStatus::known:
      break;
    case HostKeyStatus::revoked:
      throw Failure("the host key of " + name + " is revoked in " + login.known_hosts_file + ": connection refused");
    case HostKeyStatus::unknown:
      throw Failure("the host key of " + name + " is not among the known host keys in " +
                    login.known_hosts_file + ": connection refused");
  }

  const int authenticated = retry([&] {
    return libssh2_userauth_password_ex(session_, login.user.data(), static_cast<unsigned>(login.user.size()),
                                        login.password.data(), static_cast<unsigned>(login.password.size()),
                                        nullptr);
  });
  if (authenticated != 0) {
    // Neither the password nor the user name goes into the text: a user name
    // that happens to be the password would otherwise show it.
    throw failure("the server refused the password login");
  }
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
  const bool write = (directions & LIBSSH2_SESSION_BLOCK_OUTBOUND) != 0;
  const bool read = (directions & LIBSSH2_SESSION_BLOCK_INBOUND) != 0 || !write;
  wait_for_socket_ready(socket_, read, write, close_deadline_, "waiting for the server");
}

}  // namespace respaldo
