#include "support/proftpd_test_server.h"

#include <unistd.h>

#include <chrono>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/server_process.h"

namespace respaldo::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kProftpd = "/usr/sbin/proftpd";
constexpr const char* kModuleFolder = "/usr/lib/proftpd";
constexpr int kStartAttempts = 5;
constexpr auto kStartTimeout = 10s;
constexpr auto kStopTimeout = 3s;

// The names mod_sftp logs SFTP requests under (reads and writes left out, as
// sftp-server leaves them out at its VERBOSE level). The rest of its
// ExtendedLog is the SSH layer (KEXINIT, USERAUTH_REQUEST, ...) and the FTP
// command each request also counts as (STOR, RNFR, RNTO, MKD, DELE, ...).
const std::set<std::string>& sftp_request_names() {
  static const std::set<std::string> names = {
      "OPEN",    "CLOSE",   "STAT",     "LSTAT",    "FSTAT",    "SETSTAT",
      "FSETSTAT", "OPENDIR", "READDIR", "REMOVE",  "MKDIR",    "RMDIR",
      "REALPATH", "RENAME",  "READLINK", "SYMLINK", "LINK",    "HARDLINK",
      "FSYNC",   "LOCK",    "UNLOCK",   "EXTENDED"};
  return names;
}

std::string read_or_empty(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(file, ec)) return {};
  return read_file(file);
}

}  // namespace

std::string ProftpdTestServer::unavailable_reason() {
  if (::access(kProftpd, X_OK) != 0) {
    return std::string(kProftpd) +
           " not found; scripts/install-deps.sh installs it (proftpd-core)";
  }
  if (!fs::exists(fs::path(kModuleFolder) / "mod_sftp.so")) {
    return std::string(kModuleFolder) +
           "/mod_sftp.so not found; scripts/install-deps.sh installs it "
           "(proftpd-mod-crypto)";
  }
  return {};
}

ProftpdTestServer::ProftpdTestServer(ProftpdOptions options)
    : options_(std::move(options)),
      account_(test_account()),
      dir_("respaldo-proftpd") {
  // Sessions run as the account, which must pass through to remote/.
  fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_exec |
                                   fs::perms::others_exec);
  // mod_sftp reads OpenSSH's own key format (since 1.3.7) and, built with
  // libsodium as Debian builds it, ed25519 keys.
  generate_ssh_key("ed25519", dir_.path() / "ssh_host_ed25519_key");
  fs::create_directory(dir_.path() / "remote");
  give_to_test_account(dir_.path() / "remote");

  std::string last_log;
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    if (try_start(pick_free_loopback_port())) return;
    last_log = logs();
    // Only a lost race for the port is worth another try.
    if (last_log.find("Address already in use") == std::string::npos) break;
  }
  throw std::runtime_error("proftpd did not start; its logs:\n" + last_log);
}

bool ProftpdTestServer::try_start(int port) {
  port_ = port;
  const fs::path dir = dir_.path();
  std::ostringstream config;
  // One server, no <VirtualHost>: its one listener speaks SSH, not FTP.
  config << "ServerName \"respaldo test\"\n"
         << "ServerType standalone\n"
         << "UseIPv6 off\n"
         << "DefaultAddress 127.0.0.1\n"
         << "SocketBindTight on\n"
         << "Port " << port << "\n"
         // Before the login a session runs as these; after it as the account.
         << "User nobody\n"
         << "Group nogroup\n"
         << "PidFile " << (dir / "proftpd.pid").string() << "\n"
         << "ScoreboardFile " << (dir / "proftpd.scoreboard").string() << "\n"
         << "DelayTable " << (dir / "proftpd.delay").string() << "\n"
         << "SystemLog " << (dir / "proftpd.log").string() << "\n"
         << "TransferLog none\n"
         << "WtmpLog off\n"
         << "UseReverseDNS off\n"
         // The password is checked against /etc/shadow, not through PAM.
         << "AuthPAM off\n"
         << "AuthOrder mod_auth_unix.c\n"
         // mod_delay would slow every login down to hide timing.
         << "DelayEngine off\n"
         << "ControlsEngine off\n"
         << "Umask 022 022\n"
         << "AllowOverwrite " << (options_.allow_overwrite ? "on" : "off") << "\n"
         << "ModulePath " << kModuleFolder << "\n"
         << "LoadModule mod_sftp.c\n"
         << "SFTPEngine on\n"
         << "SFTPLog " << (dir / "sftp.log").string() << "\n"
         << "SFTPHostKey " << (dir / "ssh_host_ed25519_key").string() << "\n"
         << "SFTPKeyBlacklist none\n"
         << "SFTPAuthMethods password\n";
  if (!options_.sftp_extensions.empty()) {
    config << "SFTPExtensions";
    for (const auto& extension : options_.sftp_extensions) config << " " << extension;
    config << "\n";
  }
  config << "LogFormat requests \"%m %J\"\n"
         << "ExtendedLog " << (dir / "requests.log").string() << " ALL requests\n";
  write_file(dir / "proftpd.conf", config.str());
  // Fresh logs per attempt, so a failure reason is about this attempt.
  for (const char* log : {"proftpd.log", "sftp.log", "requests.log"}) {
    write_file(dir / log, "");
  }

  proftpd_ = std::make_unique<Subprocess>(std::vector<std::string>{
      kProftpd, "-n", "-c", (dir / "proftpd.conf").string()});

  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (proftpd_->exited()) {
      // Its standard error goes with the Subprocess: keep it for the reason.
      write_file(dir / "stderr.log", proftpd_->err());
      proftpd_.reset();
      return false;
    }
    if (answers_ssh(port)) return true;
    std::this_thread::sleep_for(10ms);
  }
  stop();
  return false;
}

void ProftpdTestServer::stop() noexcept {
  if (proftpd_) {
    try {
      write_file(dir_.path() / "stderr.log", proftpd_->err());
    } catch (const std::exception&) {
      // Only for the failure message of a later start.
    }
  }
  stop_server_process(proftpd_, kStopTimeout);
}

ProftpdTestServer::~ProftpdTestServer() { stop(); }

std::string ProftpdTestServer::known_hosts_line() const {
  return "[127.0.0.1]:" + std::to_string(port_) + " " +
         public_key_of(dir_.path() / "ssh_host_ed25519_key.pub");
}

std::string ProftpdTestServer::remote_root() const {
  return (dir_.path() / "remote").string();
}

// No DefaultRoot: sessions see the real root.
fs::path ProftpdTestServer::disk_path(const std::string& remote_path) const {
  return fs::path(remote_path);
}

std::vector<std::string> ProftpdTestServer::requests() const {
  std::vector<std::string> result;
  std::istringstream lines(read_or_empty(dir_.path() / "requests.log"));
  for (std::string line; std::getline(lines, line);) {
    const std::string name = line.substr(0, line.find(' '));
    if (sftp_request_names().count(name) == 0) continue;
    // "%J" of a request without arguments is "-".
    if (line.size() > 2 && line.compare(line.size() - 2, 2, " -") == 0) {
      line.resize(line.size() - 2);
    }
    result.push_back(line);
  }
  return result;
}

void ProftpdTestServer::clear_requests() {
  // Truncate in place: the session processes keep appending to the file
  // they inherited.
  fs::resize_file(dir_.path() / "requests.log", 0);
}

std::string ProftpdTestServer::logs() const {
  const fs::path dir = dir_.path();
  std::string text = "proftpd.conf:\n" + read_or_empty(dir / "proftpd.conf") +
                     "\nsystem log:\n" + read_or_empty(dir / "proftpd.log") +
                     "\nmod_sftp log:\n" + read_or_empty(dir / "sftp.log") +
                     "\nstandard error:\n";
  text += proftpd_ ? proftpd_->err() : read_or_empty(dir / "stderr.log");
  return text;
}

}  // namespace respaldo::testing
