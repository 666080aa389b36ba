#include "support/rclone_test_server.h"

#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "support/server_process.h"

namespace respaldo::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kRclone = "/usr/bin/rclone";
constexpr auto kStartTimeout = 30s;
constexpr auto kStopTimeout = 3s;
constexpr const char* kListening = "SFTP server listening on 127.0.0.1:";

void set_mode(const fs::path& path, fs::perms mode) { fs::permissions(path, mode, fs::perm_options::replace); }

}  // namespace

std::string RcloneTestServer::unavailable_reason() {
  if (::access(kRclone, X_OK) != 0) {
    return std::string(kRclone) + " not found; scripts/install-deps.sh installs it (rclone)";
  }
  return {};
}

RcloneTestServer::RcloneTestServer() : account_(test_account()), dir_("respaldo-rclone") {
  const fs::path dir = dir_.path();
  // The server runs as the account, which must pass through to root/ and
  // read its key.
  set_mode(dir, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  generate_ssh_key("ed25519", dir / "ssh_host_ed25519_key");
  fs::create_directory(dir / "root");
  fs::create_directory(disk_path(remote_root()));
  give_to_test_account(dir / "root");
  give_to_test_account(dir / "ssh_host_ed25519_key");

  // Its log goes to standard error: to standard output here, where the test
  // waits for the line that names the port. The password is the account's
  // test password, on the command line of a server only tests start. The
  // tests prepare trees on its disk behind its back: no listing is cached.
  const std::string command =
      "exec setpriv --reuid=" + std::to_string(account_.uid) + " --regid=" + std::to_string(account_.gid) +
      " --init-groups " + kRclone + " serve sftp '" + (dir / "root").string() + "' --addr 127.0.0.1:0 --user '" +
      account_.user + "' --pass '" + account_.password + "' --key '" + (dir / "ssh_host_ed25519_key").string() +
      "' --authorized-keys /dev/null --config '" + (dir / "rclone.conf").string() + "' --cache-dir '" +
      (dir / "cache").string() + "' --dir-cache-time 0s 2>&1";
  server_ = std::make_unique<Subprocess>(std::vector<std::string>{"/bin/sh", "-c", command},
                                         std::vector<std::string>{"HOME=" + dir.string()});
  if (!server_->wait_for_output(kListening, kStartTimeout)) {
    const std::string why = server_->out() + server_->err();
    stop_server_process(server_, kStopTimeout);
    throw std::runtime_error("rclone serve sftp did not start: " + why);
  }
  // The port follows on the same line.
  for (int tries = 0; tries < 100; ++tries) {
    const std::string out = server_->out();
    const auto at = out.find(kListening);
    const auto end = out.find('\n', at);
    if (end != std::string::npos) {
      port_ = std::stoi(out.substr(at + std::string(kListening).size(), end - at - std::string(kListening).size()));
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
  stop_server_process(server_, kStopTimeout);
  throw std::runtime_error("rclone serve sftp named no port: " + server_->out());
}

RcloneTestServer::~RcloneTestServer() { stop_server_process(server_, kStopTimeout); }

std::string RcloneTestServer::known_hosts_line() const {
  return "[127.0.0.1]:" + std::to_string(port_) + " " + public_key_of(dir_.path() / "ssh_host_ed25519_key.pub");
}

fs::path RcloneTestServer::disk_path(const std::string& remote_path) const {
  return dir_.path() / "root" / fs::path(remote_path).relative_path();
}

std::string RcloneTestServer::logs() const { return "rclone serve sftp:\n" + (server_ ? server_->out() : ""); }

}  // namespace respaldo::testing
