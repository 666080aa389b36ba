#include "support/asyncssh_test_server.h"

#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "support/server_process.h"

namespace respaldo::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Debian's own interpreter: python3-asyncssh is installed for it, whatever
// python3 comes first in PATH (pyenv, a virtualenv).
constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kScript = RESPALDO_ASYNCSSH_SFTP_SERVER_SCRIPT;
// Python and asyncssh take about a second to load on a slow machine.
constexpr auto kStartTimeout = 30s;
constexpr auto kStopTimeout = 3s;

const char* misbehave_argument(AsyncsshMisbehaviour misbehaviour) {
  switch (misbehaviour) {
    case AsyncsshMisbehaviour::kNone:
      return "none";
    case AsyncsshMisbehaviour::kStallLogin:
      return "stall-login";
    case AsyncsshMisbehaviour::kSecondVersion:
      return "second-version";
  }
  return "none";
}

void set_mode(const fs::path& path, fs::perms mode) {
  fs::permissions(path, mode, fs::perm_options::replace);
}

}  // namespace

std::string AsyncsshTestServer::unavailable_reason() {
  if (::access(kPython, X_OK) != 0) {
    return std::string(kPython) +
           " not found; scripts/install-deps.sh installs it (python3)";
  }
  const RunResult r = run_program({kPython, kScript, "--check"}, {}, 60s);
  if (r.status != 0) {
    return std::string(kScript) +
           " cannot start (scripts/install-deps.sh installs python3-asyncssh), exit " +
           std::to_string(r.status) + ": " + r.err;
  }
  return {};
}

AsyncsshTestServer::AsyncsshTestServer(AsyncsshOptions options)
    : options_(options), account_(test_account()), dir_("respaldo-asyncssh") {
  const fs::path dir = dir_.path();
  // The server runs as the account, which must pass through to root/.
  set_mode(dir, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  generate_ssh_key("ed25519", dir / "ssh_host_ed25519_key");
  // Read by the server before it becomes the account: only root reads it.
  write_file(dir / "password", account_.password + "\n");
  set_mode(dir / "password", fs::perms::owner_read | fs::perms::owner_write);
  // The top of what clients see is root's; only remote/ is the account's.
  fs::create_directory(dir / "root");
  set_mode(dir / "root", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  fs::create_directory(disk_path(remote_root()));
  give_to_test_account(disk_path(remote_root()));

  server_ = std::make_unique<Subprocess>(std::vector<std::string>{
      kPython, kScript, "--host-key", (dir / "ssh_host_ed25519_key").string(), "--user",
      account_.user, "--password-file", (dir / "password").string(), "--root",
      (dir / "root").string(), "--run-as", account_.user, "--request-log",
      (dir / "requests.log").string(), "--misbehave", misbehave_argument(options_.misbehaviour)});
  // It prints one line, "listening on PORT", once it accepts connections.
  if (!server_->wait_for_output("\n", kStartTimeout)) {
    const std::string why = server_->out() + server_->err();
    stop_server_process(server_, kStopTimeout);
    throw std::runtime_error("the asyncssh server did not start: " + why);
  }
  const std::string line = server_->out();
  const std::string prefix = "listening on ";
  if (line.rfind(prefix, 0) != 0) {
    const std::string why = line + server_->err();
    stop_server_process(server_, kStopTimeout);
    throw std::runtime_error("the asyncssh server said: " + why);
  }
  port_ = std::stoi(line.substr(prefix.size()));
}

AsyncsshTestServer::~AsyncsshTestServer() { stop_server_process(server_, kStopTimeout); }

std::string AsyncsshTestServer::known_hosts_line() const {
  return "[127.0.0.1]:" + std::to_string(port_) + " " +
         public_key_of(dir_.path() / "ssh_host_ed25519_key.pub");
}

// Clients' paths are below the server's root folder, as asyncssh maps them.
fs::path AsyncsshTestServer::disk_path(const std::string& remote_path) const {
  return dir_.path() / "root" / fs::path(remote_path).relative_path();
}

std::vector<SftpRequest> AsyncsshTestServer::request_records() const {
  std::error_code ec;
  if (!fs::exists(dir_.path() / "requests.log", ec)) return {};
  return parse_sftp_log(read_file(dir_.path() / "requests.log"));
}

std::vector<std::string> AsyncsshTestServer::requests() const {
  std::vector<std::string> result;
  for (const auto& r : request_records()) {
    std::string entry = r.op + " " + r.path;
    if (!r.new_path.empty()) entry += " " + r.new_path;
    result.push_back(std::move(entry));
  }
  return result;
}

void AsyncsshTestServer::clear_requests() {
  // Truncate in place: the server keeps appending to the file it opened.
  std::error_code ec;
  if (fs::exists(dir_.path() / "requests.log", ec)) {
    fs::resize_file(dir_.path() / "requests.log", 0);
  }
}

std::string AsyncsshTestServer::server_log() const { return server_ ? server_->err() : ""; }

std::string AsyncsshTestServer::logs() const {
  return "asyncssh server:\n" + server_log();
}

}  // namespace respaldo::testing
