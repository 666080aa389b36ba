// ProFTPD with mod_sftp, the SFTP server many hosting and NAS backup servers
// run, started by the test on loopback (Debian's proftpd-core and
// proftpd-mod-crypto).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/sftp_test_server.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace respaldo::testing {

struct ProftpdOptions {
  // SFTPExtensions arguments, e.g. {"-fsync", "-posixRename"}. Empty keeps
  // mod_sftp's defaults, which offer fsync@openssh.com and
  // posix-rename@openssh.com among others.
  std::vector<std::string> sftp_extensions;
  // AllowOverwrite: whether an existing file may be replaced, by an open that
  // truncates it or by a rename onto it. Debian's own proftpd.conf turns it
  // on; ProFTPD's default is off.
  bool allow_overwrite = true;
};

// proftpd -n (in the foreground, a child of the test) serving only SFTP on
// 127.0.0.1: one listener, on a free port, with an ed25519 host key. The
// account test_account() logs in with its password (checked against the
// system's shadow file, no PAM); sessions see the real root, not a chroot.
// Its config, pid file, scoreboard, logs and host key are all in a temp
// folder: it never reads /etc/proftpd nor writes the system's pid or
// scoreboard files. Throws std::runtime_error if it does not start.
class ProftpdTestServer final : public SftpTestServer {
 public:
  // Empty when proftpd with mod_sftp can run here, else why not.
  static std::string unavailable_reason();

  explicit ProftpdTestServer(ProftpdOptions options = {});
  // Stops proftpd and its session processes (SIGTERM, then SIGKILL) and
  // removes every file it made.
  ~ProftpdTestServer() override;

  ProftpdTestServer(const ProftpdTestServer&) = delete;
  ProftpdTestServer& operator=(const ProftpdTestServer&) = delete;

  int port() const override { return port_; }
  std::string user() const override { return account_.user; }
  std::string password() const override { return account_.password; }
  std::string known_hosts_line() const override;
  std::string remote_root() const override;
  std::filesystem::path disk_path(const std::string& remote_path) const override;

  // From its ExtendedLog: the SFTP requests, without the FTP commands
  // mod_sftp also logs each as (STOR, RNFR, RNTO, MKD, ...) and without
  // reads and writes. A posix-rename shows as "RENAME OLD NEW" followed by
  // "EXTENDED posix-rename@openssh.com", a plain rename without the second.
  bool logs_requests() const override { return true; }
  std::vector<std::string> requests() const override;
  void clear_requests() override;

  // The config as written, the system log, mod_sftp's log and proftpd's
  // standard error.
  std::string logs() const override;

 private:
  bool try_start(int port);
  void stop() noexcept;

  ProftpdOptions options_;
  TestAccount account_;
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<Subprocess> proftpd_;
};

}  // namespace respaldo::testing
