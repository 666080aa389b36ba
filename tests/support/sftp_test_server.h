// SFTP servers of different makes behind one face, so that one table of whole
// runs covers them all: OpenSSH's sftp-server (SshTestServer), ProFTPD's
// mod_sftp (ProftpdTestServer) and asyncssh's server (AsyncsshTestServer).
// Each runs on 127.0.0.1 with its own host key, config and logs in a temp
// folder, started by the test itself, and lets in one account by password.
// All need root (the test account, and the servers switch to it).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/ssh_test_server.h"

namespace respaldo::testing {

class SftpTestServer {
 public:
  virtual ~SftpTestServer() = default;

  std::string host() const { return "127.0.0.1"; }
  virtual int port() const = 0;
  virtual std::string user() const = 0;
  virtual std::string password() const = 0;

  // "[127.0.0.1]:PORT keytype base64" for the server's host key.
  virtual std::string known_hosts_line() const = 0;

  // A folder the account may write in, as a client names it (absolute, no
  // slash at the end). Empty at the start.
  virtual std::string remote_root() const = 0;

  // Where the remote path `remote_path` (as a client names it) is on this
  // machine's disk: the server is on loopback, so the test reads back what it
  // holds, and prepares remote trees, there.
  virtual std::filesystem::path disk_path(const std::string& remote_path) const = 0;
  std::string read_remote_file(const std::string& remote_path) const;

  // Whether the server logs the SFTP requests it gets; if it does, requests()
  // has one "OP PATH" (or "OP OLD NEW") per request since the start or the
  // last clear_requests(), in the server's own words (sftp-server's "stat",
  // "posix-rename"; ProFTPD's "STAT", "RENAME", "EXTENDED").
  virtual bool logs_requests() const = 0;
  virtual std::vector<std::string> requests() const = 0;
  virtual void clear_requests() = 0;

  // Everything the server logged, to show when a test fails.
  virtual std::string logs() const = 0;
};

// OpenSSH's sshd with its sftp-server, as SshTestServer runs them.
class OpenSshSftpTestServer final : public SftpTestServer {
 public:
  explicit OpenSshSftpTestServer(SshServerOptions options = {});

  // The server underneath, for what only OpenSSH offers.
  SshTestServer& ssh() { return server_; }

  int port() const override { return server_.port(); }
  std::string user() const override { return server_.account().user; }
  std::string password() const override { return server_.account().password; }
  std::string known_hosts_line() const override;
  std::string remote_root() const override;
  std::filesystem::path disk_path(const std::string& remote_path) const override;
  bool logs_requests() const override { return true; }
  std::vector<std::string> requests() const override;
  void clear_requests() override;
  std::string logs() const override;

 private:
  SshTestServer server_;
};

}  // namespace respaldo::testing
