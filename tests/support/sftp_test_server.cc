/*
 * Fits SshTestServer to the common SftpTestServer interface by handing each call on to the server
 * it owns; remote files are read straight from the disk, through the disk_path() of the server at
 * hand.
 */
#include "support/sftp_test_server.h"

#include "support/temp_dir.h"

namespace respaldo::testing {

namespace fs = std::filesystem;

std::string SftpTestServer::read_remote_file(const std::string& remote_path) const {
  return read_file(disk_path(remote_path));
}

OpenSshSftpTestServer::OpenSshSftpTestServer(SshServerOptions options)
    : server_(std::move(options)) {}

// Needs "ed25519" among the host key types in the options; without it host_public_key() throws
// std::invalid_argument.
std::string OpenSshSftpTestServer::known_hosts_line() const {
  return server_.known_hosts_line("ed25519");
}

std::string OpenSshSftpTestServer::remote_root() const {
  return server_.remote_root().string();
}

// sshd runs sftp-server with the real root: paths are the disk's own.
fs::path OpenSshSftpTestServer::disk_path(const std::string& remote_path) const {
  return fs::path(remote_path);
}

std::vector<std::string> OpenSshSftpTestServer::requests() const {
  return server_.sftp_requests();
}

void OpenSshSftpTestServer::clear_requests() { server_.clear_sftp_log(); }

std::string OpenSshSftpTestServer::logs() const {
  return "sshd:\n" + server_.sshd_log() + "\nsftp-server:\n" + server_.sftp_log();
}

}  // namespace respaldo::testing
