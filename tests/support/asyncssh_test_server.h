// asyncssh's SFTP server (Debian's python3-asyncssh), an SSH implementation
// written apart from OpenSSH, that the test can also make misbehave: the
// server is tests/support/asyncssh_sftp_server.py, started on loopback.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/sftp_test_server.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace respaldo::testing {

enum class AsyncsshMisbehaviour {
  kNone,
  // The password check never ends; meanwhile the server sends an
  // SSH_MSG_IGNORE and an SSH_MSG_DEBUG every second, and never gives up on
  // its own.
  kStallLogin,
  // The SFTP session opens as usual; the first request after that is
  // answered with a second SSH_FXP_VERSION, and nothing is answered after.
  kSecondVersion,
};

struct AsyncsshOptions {
  AsyncsshMisbehaviour misbehaviour = AsyncsshMisbehaviour::kNone;
};

// The script on 127.0.0.1 (a port it has the kernel pick), with an ed25519
// host key. It lets in test_account()'s name with its password, which it
// checks itself (the system's account database plays no part), and runs as
// that account. Clients see a folder of the temp folder as "/" (asyncssh's
// chroot), with remote_root() in it. Throws std::runtime_error if it does not
// start.
class AsyncsshTestServer final : public SftpTestServer {
 public:
  // Empty when the script can run here, else why not.
  static std::string unavailable_reason();

  explicit AsyncsshTestServer(AsyncsshOptions options = {});
  // Stops the server (SIGTERM, then SIGKILL) and removes every file it made.
  ~AsyncsshTestServer() override;

  AsyncsshTestServer(const AsyncsshTestServer&) = delete;
  AsyncsshTestServer& operator=(const AsyncsshTestServer&) = delete;

  int port() const override { return port_; }
  std::string user() const override { return account_.user; }
  std::string password() const override { return account_.password; }
  std::string known_hosts_line() const override;
  std::string remote_root() const override { return "/remote"; }
  std::filesystem::path disk_path(const std::string& remote_path) const override;

  // The script logs requests as sftp-server does ("stat /remote/x",
  // "posix-rename /remote/a /remote/b"); request_records() has them with the
  // status text of those that failed.
  bool logs_requests() const override { return true; }
  std::vector<std::string> requests() const override;
  std::vector<SftpRequest> request_records() const;
  void clear_requests() override;

  // What the server did, from its standard error: "stalling the password
  // check of USER", "sent a second SSH_FXP_VERSION; ...".
  std::string server_log() const;
  std::string logs() const override;

 private:
  AsyncsshOptions options_;
  TestAccount account_;
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<Subprocess> server_;
};

}  // namespace respaldo::testing
