#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace respaldo::testing {

bool running_as_root();

// Whether ctest runs this test as a unit test (labelled so in CMakeLists.txt,
// which sets RESPALDO_TEST_LABEL=unit for it): one that needs neither root nor
// a server of its own, and runs as any account.
bool labelled_unit_test();

// The explanation for a test labelled a unit test that asks for root.
#define RESPALDO_NOT_A_UNIT_TEST()                                              \
  do {                                                                          \
    if (::respaldo::testing::labelled_unit_test()) {                            \
      GTEST_FAIL() << "this test needs root or a server of its own, yet ctest " \
                      "runs it as a unit test: list it among the server tests " \
                      "in CMakeLists.txt";                                      \
    }                                                                           \
  } while (false)

// Creating the login account and starting sshd both need root.
#define RESPALDO_REQUIRE_ROOT()                                          \
  do {                                                                   \
    RESPALDO_NOT_A_UNIT_TEST();                                          \
    if (!::respaldo::testing::running_as_root()) {                       \
      GTEST_SKIP()                                                       \
          << "needs root to create the test account for the SSH server"; \
    }                                                                    \
  } while (false)

struct TestAccount {
  std::string user;
  std::string password;
  uid_t uid = 0;
  gid_t gid = 0;
  std::filesystem::path home;
};

// The local account the test servers let in (password and public key).
// Created on first use (needs root); if it already exists its password is
// reset, so a leftover from an older run works too. Throws on failure.
const TestAccount& test_account();

// Makes `path` and everything below it owned by test_account(), e.g. for a
// remote tree a test prepares directly on disk that the upload then has to
// change.
void give_to_test_account(const std::filesystem::path& path);

struct SshServerOptions {
  // ssh-keygen -t values: "ed25519", "rsa", "ecdsa". One host key of each.
  std::vector<std::string> host_key_types{"ed25519"};
  // Without the subsystem the server refuses SFTP sessions (logins work).
  bool sftp_subsystem = true;
  // sftp-server -l value. VERBOSE logs every request with its path;
  // DEBUG1 also logs each read and write.
  std::string sftp_log_level = "VERBOSE";
  // sftp-server -P value: requests it refuses with "permission denied", such
  // as "posix-rename,fsync" (it still names them among its extensions).
  std::string sftp_denied_requests = "";
  // sshd's MaxSessions: how many sessions (channels) one connection may
  // open; 0 leaves sshd's default (10).
  int max_sessions = 0;
  // Each sftp-server logs to a file of its own instead of the shared log, so
  // that a test can tell the sessions of one connection apart
  // (sftp_session_request_records()).
  bool sftp_log_per_session = false;
};

// One request found in sftp-server's log.
struct SftpRequest {
  std::string op;        // e.g. "open", "stat", "lstat", "mkdir", "close",
                         // "posix-rename", "remove", "fsync", "set", and
                         // "write"/"read" at DEBUG1 level
  std::string path;      // unquoted; the old path for rename / symlink
  std::string new_path;  // only for two-path requests (rename, symlink, ...)
  std::string details;   // what follows the path, e.g. "flags READ mode 0666"
  std::string error;     // status text sftp-server sent back when the
                         // request failed (e.g. "Permission denied")
};

// Parses sftp-server log text (as written with -e). Lines that are not
// requests (session start/end, client version, ...) are skipped.
std::vector<SftpRequest> parse_sftp_log(std::string_view log);

// A real OpenSSH server on 127.0.0.1 with its own host keys, config and
// logs in a temp folder, started by the test itself. Password and public
// key logins are allowed for test_account() only. Throws std::runtime_error
// if it cannot be started (after a few tries with different ports).
class SshTestServer {
 public:
  explicit SshTestServer(SshServerOptions options = {});
  // Stops sshd and its session processes (SIGTERM, then SIGKILL) and
  // removes every file it made.
  ~SshTestServer();

  SshTestServer(const SshTestServer&) = delete;
  SshTestServer& operator=(const SshTestServer&) = delete;

  int port() const { return port_; }
  std::string host() const { return "127.0.0.1"; }
  const TestAccount& account() const { return account_; }

  // A known_hosts file holding every host key of this server.
  std::filesystem::path known_hosts_file() const;
  // "[127.0.0.1]:PORT keytype base64" for the host key made with
  // ssh-keygen -t `key_type`.
  std::string known_hosts_line(const std::string& key_type) const;
  // "keytype base64" of that host key.
  std::string host_public_key(const std::string& key_type) const;
  // The SHA256 fingerprint ssh-keygen -lf gives for that host key, e.g.
  // "SHA256:..." (without the bits, comment and type around it).
  std::string host_key_fingerprint(const std::string& key_type) const;
  // known_hosts text (one line per host key) naming 127.0.0.1:`port`, for
  // clients that reach this server through a TcpProxy on another port.
  std::string known_hosts_text_for_port(int port) const;

  // Private key (mode 0600, no passphrase) the server accepts for the test
  // account, for driving OpenSSH's sftp with -i.
  std::filesystem::path client_key() const;

  // An empty folder owned by the test account, reachable by it, for remote
  // trees. Absolute path as the server sees it.
  std::filesystem::path remote_root() const;

  // sftp-server's log, raw and parsed. Requests are "OP PATH" (or
  // "OP OLD NEW" for two-path requests), e.g. "mkdir /tmp/x/remote/a".
  std::string sftp_log() const;
  std::vector<SftpRequest> sftp_request_records() const;
  std::vector<std::string> sftp_requests() const;
  void clear_sftp_log();
  // With sftp_log_per_session: the requests each sftp-server process got,
  // one list per process that logged any, in no particular order.
  std::vector<std::vector<SftpRequest>> sftp_session_request_records() const;

  std::string sshd_log() const;

  // The sftp-server processes this server runs right now (one per open SFTP
  // session), for tests that stop one (SIGSTOP) to play a stuck server. The
  // server's stop continues and ends them.
  std::vector<pid_t> sftp_server_pids() const;

 private:
  bool try_start(int port);
  void stop() noexcept;

  SshServerOptions options_;
  TestAccount account_;
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<Subprocess> sshd_;
};

// A new "keytype base64" public key unrelated to any server, for
// known_hosts files that name the wrong key.
std::string generate_other_public_key(const std::string& type);

}  // namespace respaldo::testing
