// rclone's SFTP server (`rclone serve sftp`, Debian's rclone package), built
// on Go's pkg/sftp and rclone's own file layer, written apart from OpenSSH:
// it offers no fsync@openssh.com, answers reads with less than asked, and,
// without its write cache, takes each file's writes in order only (a copy
// written through several handles at once is refused).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/sftp_test_server.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace respaldo::testing {

// On 127.0.0.1 (a port the kernel picks), with an ed25519 host key, serving a
// folder of the temp folder as "/" with remote_root() in it, as the test
// account; it lets in test_account()'s name with its password, which it
// checks itself. Throws std::runtime_error if it does not start.
class RcloneTestServer final : public SftpTestServer {
 public:
  // Empty when rclone can run here, else why not.
  static std::string unavailable_reason();

  RcloneTestServer();
  // Stops the server and removes every file it made.
  ~RcloneTestServer() override;

  RcloneTestServer(const RcloneTestServer&) = delete;
  RcloneTestServer& operator=(const RcloneTestServer&) = delete;

  int port() const override { return port_; }
  std::string user() const override { return account_.user; }
  std::string password() const override { return account_.password; }
  std::string known_hosts_line() const override;
  std::string remote_root() const override { return "/remote"; }
  std::filesystem::path disk_path(const std::string& remote_path) const override;

  // Its log names no requests as the other servers' logs do.
  bool logs_requests() const override { return false; }
  std::vector<std::string> requests() const override { return {}; }
  void clear_requests() override {}
  std::string logs() const override;

 private:
  TestAccount account_;
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<Subprocess> server_;
};

}  // namespace respaldo::testing
