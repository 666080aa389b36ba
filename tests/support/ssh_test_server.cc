#include "support/ssh_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

namespace respaldo::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kUser = "respaldotest";
constexpr const char* kPassword = "Respaldo-Test-Pw-7391";
constexpr const char* kSshd = "/usr/sbin/sshd";
constexpr const char* kSftpServer = "/usr/lib/openssh/sftp-server";
constexpr int kStartAttempts = 5;
constexpr auto kStartTimeout = 10s;
constexpr auto kStopTimeout = 3s;

std::optional<passwd> lookup_user(const std::string& name,
                                  std::vector<char>& storage) {
  storage.assign(16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwnam_r(name.c_str(), &entry, storage.data(), storage.size(),
                   &found) != 0 ||
      found == nullptr) {
    return std::nullopt;
  }
  return entry;
}

std::string describe(const RunResult& r) {
  return "exit " + std::to_string(r.status) + ": " + r.err + r.out;
}

void check_run(const std::vector<std::string>& argv, const char* what) {
  const RunResult r = run_program(argv, {}, 60s);
  if (r.status != 0) {
    throw std::runtime_error(std::string(what) + " failed, " + describe(r));
  }
}

TestAccount create_test_account() {
  if (!running_as_root()) {
    throw std::runtime_error("creating the test account needs root");
  }
  TestAccount account;
  account.user = kUser;
  account.password = kPassword;

  // Test binaries may run in parallel and race on /etc/passwd's lock, so a
  // failed useradd is retried as long as the account does not show up.
  std::vector<char> storage;
  std::optional<passwd> entry;
  std::string last_error;
  for (int attempt = 0; attempt < 10; ++attempt) {
    entry = lookup_user(account.user, storage);
    if (entry) break;
    const RunResult r =
        run_program({"useradd", "--create-home", "--shell", "/bin/bash",
                     "--comment", "respaldo test account", account.user},
                    {}, 60s);
    last_error = describe(r);
    if (r.status != 0) std::this_thread::sleep_for(200ms);
  }
  if (!entry) entry = lookup_user(account.user, storage);
  if (!entry) {
    throw std::runtime_error("cannot create account " + account.user + ": " +
                             last_error);
  }
  account.uid = entry->pw_uid;
  account.gid = entry->pw_gid;
  account.home = entry->pw_dir;
  // A home folder is where sftp-server starts; make sure it is there.
  std::error_code ec;
  if (!fs::is_directory(account.home, ec)) {
    fs::create_directories(account.home, ec);
    if (::chown(account.home.c_str(), account.uid, account.gid) != 0) {
      throw std::system_error(errno, std::generic_category(),
                              "chown " + account.home.string());
    }
  }

  const std::string line = account.user + ":" + account.password;
  for (int attempt = 0;; ++attempt) {
    const RunResult r = run_program(
        {"/bin/sh", "-c", "printf '%s\\n' \"$1\" | chpasswd", "sh", line}, {},
        60s);
    if (r.status == 0) break;
    if (attempt == 9) {
      throw std::runtime_error("chpasswd failed, " + describe(r));
    }
    std::this_thread::sleep_for(200ms);
  }
  return account;
}

void chown_to(const fs::path& path, const TestAccount& account) {
  if (::chown(path.c_str(), account.uid, account.gid) != 0) {
    throw std::system_error(errno, std::generic_category(),
                            "chown " + path.string());
  }
}

void set_mode(const fs::path& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) {
    throw std::system_error(errno, std::generic_category(),
                            "chmod " + path.string());
  }
}

// Asks the kernel for a port nobody uses right now. Another process may
// take it before sshd binds it; the caller retries in that case.
int pick_free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const int saved = errno;
    ::close(fd);
    throw std::system_error(saved, std::generic_category(), "bind port 0");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// True when something on the port answers with an SSH identification
// string, i.e. sshd is accepting and serving connections.
bool answers_ssh(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) == 1) {
      char banner[8] = {};
      const ssize_t n = ::recv(fd, banner, sizeof banner, MSG_DONTWAIT);
      ok = n >= 4 && std::memcmp(banner, "SSH-", 4) == 0;
    }
  }
  ::close(fd);
  return ok;
}

std::string first_two_fields(const std::string& text) {
  std::istringstream in(text);
  std::string type, key;
  in >> type >> key;
  if (type.empty() || key.empty()) {
    throw std::runtime_error("not a public key: " + text);
  }
  return type + " " + key;
}

void generate_key(const std::string& type, const fs::path& file) {
  std::vector<std::string> argv = {
      "ssh-keygen", "-q", "-t", type, "-N", "", "-C", "", "-f", file.string()};
  // 2048 bits is plenty for a test key and much faster to make.
  if (type == "rsa") {
    argv.push_back("-b");
    argv.push_back("2048");
  }
  check_run(argv, ("ssh-keygen -t " + type).c_str());
}

// Process id and start time (which tells a reused pid apart).
struct ProcessId {
  pid_t pid;
  unsigned long long start_time;
};

std::optional<std::pair<pid_t, unsigned long long>> parent_and_start(
    pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return std::nullopt;
  // The command name (field 2) may hold spaces; fields after it are plain.
  const auto close_paren = stat.rfind(')');
  if (close_paren == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close_paren + 2));
  std::string state;
  long long ppid = 0;
  fields >> state >> ppid;
  std::string skip;
  for (int i = 5; i < 22; ++i) fields >> skip;  // fields 5..21
  unsigned long long start = 0;
  fields >> start;  // field 22
  if (!fields) return std::nullopt;
  return std::make_pair(static_cast<pid_t>(ppid), start);
}

// Every process below `root`: sshd handles each connection in a child
// that starts its own session, so signalling the listener's process group
// would miss them.
std::vector<ProcessId> descendants_of(pid_t root) {
  std::map<pid_t, std::pair<pid_t, unsigned long long>> table;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() ||
        name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (auto info = parent_and_start(pid)) table[pid] = *info;
  }
  std::vector<ProcessId> result;
  std::vector<pid_t> frontier = {root};
  while (!frontier.empty()) {
    const pid_t parent = frontier.back();
    frontier.pop_back();
    for (const auto& [pid, info] : table) {
      if (info.first == parent) {
        result.push_back({pid, info.second});
        frontier.push_back(pid);
      }
    }
  }
  return result;
}

void signal_if_same(const ProcessId& p, int signal) {
  const auto info = parent_and_start(p.pid);
  if (info && info->second == p.start_time) ::kill(p.pid, signal);
}

std::string strip(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// One request line, already without a "debug1: request N: " prefix.
std::optional<SftpRequest> parse_request_line(std::string_view line) {
  const auto space = line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  SftpRequest request;
  request.op = std::string(line.substr(0, space));
  std::string_view rest = line.substr(space + 1);
  if (starts_with(rest, "name \"")) rest.remove_prefix(5);

  if (starts_with(rest, "old \"")) {
    // rename / posix-rename / symlink / hardlink: old "A" new "B"
    rest.remove_prefix(5);
    const auto middle = rest.find("\" new \"");
    const auto last = rest.rfind('"');
    if (middle == std::string_view::npos || last <= middle + 6) {
      return std::nullopt;
    }
    request.path = std::string(rest.substr(0, middle));
    request.new_path =
        std::string(rest.substr(middle + 7, last - (middle + 7)));
    request.details = strip(rest.substr(last + 1));
    return request;
  }
  if (!starts_with(rest, "\"")) return std::nullopt;
  // The text after the path never holds a quote, so the last quote ends it.
  const auto last = rest.rfind('"');
  if (last == 0) return std::nullopt;
  request.path = std::string(rest.substr(1, last - 1));
  request.details = strip(rest.substr(last + 1));
  return request;
}

}  // namespace

bool running_as_root() { return ::geteuid() == 0; }

const TestAccount& test_account() {
  static std::mutex mutex;
  static std::optional<TestAccount> account;
  std::lock_guard lock(mutex);
  // Not a function-local static initialised by a lambda: a failure must
  // not be remembered, the next caller tries again.
  if (!account) account = create_test_account();
  return *account;
}

void give_to_test_account(const fs::path& path) {
  const TestAccount& account = test_account();
  auto give = [&](const fs::path& p) {
    if (::lchown(p.c_str(), account.uid, account.gid) != 0) {
      throw std::system_error(errno, std::generic_category(),
                              "lchown " + p.string());
    }
  };
  give(path);
  if (fs::is_directory(fs::symlink_status(path))) {
    for (const auto& entry : fs::recursive_directory_iterator(path)) {
      give(entry.path());
    }
  }
}

std::vector<SftpRequest> parse_sftp_log(std::string_view log) {
  std::vector<SftpRequest> requests;
  std::size_t pos = 0;
  while (pos < log.size()) {
    auto end = log.find('\n', pos);
    if (end == std::string_view::npos) end = log.size();
    std::string line = strip(log.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty()) continue;

    if (starts_with(line, "sent status ")) {
      const std::string status = line.substr(12);
      if (status != "Success" && !requests.empty()) {
        requests.back().error = status;
      }
      continue;
    }
    std::string_view body = line;
    if (starts_with(body, "debug")) {
      // At DEBUG levels reads and writes show up only here:
      // debug1: request 7: write "/p" (handle 0) off 0 len 6
      const auto marker = body.find(": request ");
      if (marker == std::string_view::npos) continue;
      const auto colon = body.find(": ", marker + 2);
      if (colon == std::string_view::npos) continue;
      body.remove_prefix(colon + 2);
      if (!starts_with(body, "write \"") && !starts_with(body, "read \"")) {
        continue;
      }
    }
    if (auto request = parse_request_line(body)) {
      requests.push_back(std::move(*request));
    }
  }
  return requests;
}

SshTestServer::SshTestServer(SshServerOptions options)
    : options_(std::move(options)),
      account_(test_account()),
      dir_("respaldo-sshd") {
  // The account reads authorized_keys, appends to the sftp log and works
  // in remote/, so it must be able to pass through this folder.
  set_mode(dir_.path(), 0711);

  std::error_code ec;
  fs::create_directories("/run/sshd", ec);  // sshd's privilege separation dir
  ::chmod("/run/sshd", 0755);

  if (options_.host_key_types.empty()) {
    throw std::invalid_argument("SshTestServer needs at least one host key");
  }
  for (const auto& type : options_.host_key_types) {
    generate_key(type, dir_.path() / ("ssh_host_" + type + "_key"));
  }
  generate_key("ed25519", dir_.path() / "client_key");
  write_file(dir_.path() / "authorized_keys",
             read_file(dir_.path() / "client_key.pub"));
  set_mode(dir_.path() / "authorized_keys", 0644);

  fs::create_directory(dir_.path() / "remote");
  chown_to(dir_.path() / "remote", account_);
  set_mode(dir_.path() / "remote", 0755);

  write_file(dir_.path() / "sftp-server.log", "");
  chown_to(dir_.path() / "sftp-server.log", account_);
  set_mode(dir_.path() / "sftp-server.log", 0644);

  std::string last_log;
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    if (try_start(pick_free_port())) {
      write_file(dir_.path() / "known_hosts", known_hosts_text_for_port(port_));
      return;
    }
    last_log = sshd_log();
    // Only a lost race for the port is worth another try.
    if (last_log.find("Address already in use") == std::string::npos) break;
  }
  throw std::runtime_error("sshd did not start; its log:\n" + last_log);
}

bool SshTestServer::try_start(int port) {
  port_ = port;
  const fs::path dir = dir_.path();
  std::ostringstream config;
  config << "ListenAddress 127.0.0.1\n"
         << "Port " << port << "\n";
  for (const auto& type : options_.host_key_types) {
    config << "HostKey " << (dir / ("ssh_host_" + type + "_key")).string()
           << "\n";
  }
  config << "PidFile none\n"
         << "LogLevel DEBUG\n"
         << "PasswordAuthentication yes\n"
         << "KbdInteractiveAuthentication no\n"
         << "PubkeyAuthentication yes\n"
         << "AuthorizedKeysFile " << (dir / "authorized_keys").string() << "\n"
         << "UsePAM no\n"
         << "StrictModes no\n"
         << "PermitRootLogin no\n"
         << "AllowUsers " << account_.user << "\n"
         << "UseDNS no\n"
         << "PrintMotd no\n"
         << "PrintLastLog no\n"
         << "X11Forwarding no\n"
         << "AllowTcpForwarding no\n"
         << "AllowAgentForwarding no\n"
         << "LoginGraceTime 60\n"
         << "MaxStartups 50:30:100\n";
  if (options_.sftp_subsystem) {
    // sshd runs the subsystem through the account's shell, so the
    // redirection of sftp-server's stderr works.
    config << "Subsystem sftp " << kSftpServer << " -e -l " << options_.sftp_log_level
           << (options_.sftp_denied_requests.empty() ? "" : " -P " + options_.sftp_denied_requests) << " 2>>"
           << (dir / "sftp-server.log").string() << "\n";
  }
  write_file(dir / "sshd_config", config.str());
  // A fresh log per attempt, so a failure reason is about this attempt.
  write_file(dir / "sshd.log", "");

  sshd_ = std::make_unique<Subprocess>(std::vector<std::string>{
      kSshd, "-D", "-e", "-f", (dir / "sshd_config").string(), "-E",
      (dir / "sshd.log").string()});

  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (sshd_->exited()) {
      sshd_.reset();
      return false;
    }
    if (answers_ssh(port)) return true;
    std::this_thread::sleep_for(10ms);
  }
  stop();
  return false;
}

void SshTestServer::stop() noexcept {
  if (!sshd_) return;
  try {
    const std::vector<ProcessId> children = descendants_of(sshd_->pid());
    sshd_->send_signal(SIGTERM);
    for (const auto& child : children) {
      signal_if_same(child, SIGTERM);
      signal_if_same(child, SIGCONT);  // a stopped one acts on it only then
    }
    const auto deadline = std::chrono::steady_clock::now() + kStopTimeout;
    while (!sshd_->exited() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    for (const auto& child : children) signal_if_same(child, SIGKILL);
  } catch (const std::exception&) {
    // Best effort; the Subprocess destructor still kills and reaps sshd.
  }
  sshd_.reset();
}

SshTestServer::~SshTestServer() { stop(); }

fs::path SshTestServer::known_hosts_file() const {
  return dir_.path() / "known_hosts";
}

std::string SshTestServer::host_public_key(const std::string& key_type) const {
  const fs::path pub = dir_.path() / ("ssh_host_" + key_type + "_key.pub");
  if (!fs::exists(pub)) {
    throw std::invalid_argument("server has no " + key_type + " host key");
  }
  return first_two_fields(read_file(pub));
}

std::string SshTestServer::host_key_fingerprint(const std::string& key_type) const {
  const fs::path pub = dir_.path() / ("ssh_host_" + key_type + "_key.pub");
  const RunResult listed = run_program({"ssh-keygen", "-lf", pub.string()});
  // "256 SHA256:... comment (ED25519)"
  const auto start = listed.out.find("SHA256:");
  if (listed.status != 0 || start == std::string::npos) {
    throw std::runtime_error("ssh-keygen -lf " + pub.string() + " failed: " + listed.err);
  }
  return listed.out.substr(start, listed.out.find(' ', start) - start);
}

std::string SshTestServer::known_hosts_line(const std::string& key_type) const {
  return "[127.0.0.1]:" + std::to_string(port_) + " " +
         host_public_key(key_type);
}

std::string SshTestServer::known_hosts_text_for_port(int port) const {
  std::string text;
  for (const auto& type : options_.host_key_types) {
    text += "[127.0.0.1]:" + std::to_string(port) + " " +
            host_public_key(type) + "\n";
  }
  return text;
}

fs::path SshTestServer::client_key() const {
  return dir_.path() / "client_key";
}

fs::path SshTestServer::remote_root() const { return dir_.path() / "remote"; }

std::string SshTestServer::sftp_log() const {
  return read_file(dir_.path() / "sftp-server.log");
}

std::vector<SftpRequest> SshTestServer::sftp_request_records() const {
  return parse_sftp_log(sftp_log());
}

std::vector<std::string> SshTestServer::sftp_requests() const {
  std::vector<std::string> result;
  for (const auto& r : sftp_request_records()) {
    std::string entry = r.op + " " + r.path;
    if (!r.new_path.empty()) entry += " " + r.new_path;
    result.push_back(std::move(entry));
  }
  return result;
}

void SshTestServer::clear_sftp_log() {
  // Truncate in place: running sftp-server processes keep appending to the
  // same file.
  fs::resize_file(dir_.path() / "sftp-server.log", 0);
}

std::string SshTestServer::sshd_log() const {
  return read_file(dir_.path() / "sshd.log");
}

std::string generate_other_public_key(const std::string& type) {
  TempDir dir("respaldo-key");
  generate_key(type, dir.path() / "key");
  return first_two_fields(read_file(dir.path() / "key.pub"));
}

std::vector<pid_t> SshTestServer::sftp_server_pids() const {
  std::vector<pid_t> pids;
  if (!sshd_) return pids;
  for (const auto& process : descendants_of(sshd_->pid())) {
    std::ifstream comm("/proc/" + std::to_string(process.pid) + "/comm");
    std::string name;
    if (std::getline(comm, name) && name == "sftp-server") pids.push_back(process.pid);
  }
  return pids;
}

}  // namespace respaldo::testing
