/*
 * Runs OpenSSH's sshd for tests and turns what sftp-server logs into request records. The
 * constructor gets the test account, lays out keys, logs and the remote folder in a temp folder,
 * and only then calls try_start(), whose config names those paths. Each attempt takes a new port,
 * and port_ keeps the latest for the known_hosts lines. The account's shell appends sftp-server's
 * stderr to log files, which the accessors read afresh on each call. The account is shared by the
 * whole process and made on first use.
 */
#include "support/ssh_test_server.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "support/server_process.h"

namespace respaldo::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kUser = "respaldotest";
constexpr const char* kPassword = "Respaldo-Test-Pw-7391";
// An absolute path is required: sshd executes itself again for connections and refuses to start
// without one.
constexpr const char* kSshd = "/usr/sbin/sshd";
constexpr const char* kSftpServer = "/usr/lib/openssh/sftp-server";
constexpr int kStartAttempts = 5;
// This and the next are upper limits: a start is over at the first SSH answer, a stop soon after
// the server has exited.
constexpr auto kStartTimeout = 10s;
constexpr auto kStopTimeout = 3s;

// The strings of the returned entry point into `storage`, so the caller must keep it alive, and
// another call with the same buffer invalidates the earlier entry. An unknown name is no error to
// getpwnam_r(): it returns 0 and leaves `found` null.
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

// Takes over an account that is already there, but sets its password in either case, so the
// returned credentials match it.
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
  // Each round looks before it creates, so a useradd that worked is confirmed by the next round's
  // lookup, without a sleep between.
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
  // Needed when the tenth useradd worked, as no further round looks the account up.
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
    // The line is passed as $1 ("sh" fills $0), so the shell does not parse it as code. A
    // pipeline's status is that of its last command, so r.status tells how chpasswd did.
    const RunResult r = run_program(
        {"/bin/sh", "-c", "printf '%s\\n' \"$1\" | chpasswd", "sh", line}, {},
        60s);
    if (r.status == 0) break;
    // Ten tries in all: attempts 0 to 8 sleep and go round again, attempt 9 throws.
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

std::string strip(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// substr() stops at the end of `s`, so an `s` shorter than the prefix just compares unequal.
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
  // Drops the word and its space but keeps the quote, so that the path is read like any other
  // below.
  if (starts_with(rest, "name \"")) rest.remove_prefix(5);

  if (starts_with(rest, "old \"")) {
    // rename / posix-rename / symlink / hardlink: old "A" new "B"
    rest.remove_prefix(5);
    // For /a" new "/b" the middle is at 2 and the last quote at 11: the old path is the first 2
    // characters, the new one the 2 from 9 on. A last quote at 8, which is middle + 6, would be
    // the one that opens the new path, left unclosed.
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
  // The only quote is the opening one, so the path is not closed.
  if (last == 0) return std::nullopt;
  // For open "/f" flags READ the last quote of the rest is at 3, which gives the path /f and the
  // details "flags READ".
  request.path = std::string(rest.substr(1, last - 1));
  request.details = strip(rest.substr(last + 1));
  return request;
}

}  // namespace

bool running_as_root() { return ::geteuid() == 0; }

// False when the variable is unset; only the exact text "unit" counts.
bool labelled_unit_test() {
  const char* label = std::getenv("RESPALDO_TEST_LABEL");
  return label != nullptr && std::string_view(label) == "unit";
}

// The lock lets one thread create the account while others wait for it. The returned reference
// stays good after the lock is released, because the account is not changed once set.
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
  // lchown() changes a symbolic link itself; chown() would change the file it points to, possibly
  // outside the tree.
  auto give = [&](const fs::path& p) {
    if (::lchown(p.c_str(), account.uid, account.gid) != 0) {
      throw std::system_error(errno, std::generic_category(),
                              "lchown " + p.string());
    }
  };
  give(path);
  // symlink_status() does not follow `path`, so a link to a folder is given away as a link and the
  // folder behind it is not walked.
  if (fs::is_directory(fs::symlink_status(path))) {
    for (const auto& entry : fs::recursive_directory_iterator(path)) {
      give(entry.path());
    }
  }
}

// Reads the log line by line and ties each status to the request recorded last before it. Lines
// that do not parse as a request are skipped without an error.
std::vector<SftpRequest> parse_sftp_log(std::string_view log) {
  std::vector<SftpRequest> requests;
  std::size_t pos = 0;
  while (pos < log.size()) {
    auto end = log.find('\n', pos);
    // A last line without a newline is still read; `pos` then goes past the end and the loop
    // stops.
    if (end == std::string_view::npos) end = log.size();
    std::string line = strip(log.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty()) continue;

    if (starts_with(line, "sent status ")) {
      const std::string status = line.substr(12);
      // Success leaves `error` empty, so an empty one means that no failure was logged. A status
      // before the first request has nothing to belong to and is dropped.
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
      // The search starts behind the marker's own ": ". In the example above the marker is at 6
      // and the colon after the 7 at 17, so 19 characters go and the body starts at "write".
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
  // The names ssh_host_TYPE_key tie this loop to the HostKey lines in try_start() and to the host
  // key accessors; change them together.
  for (const auto& type : options_.host_key_types) {
    generate_ssh_key(type, dir_.path() / ("ssh_host_" + type + "_key"));
  }
  generate_ssh_key("ed25519", dir_.path() / "client_key");
  // The client key's public half is the one key that may log in besides the password.
  write_file(dir_.path() / "authorized_keys",
             read_file(dir_.path() / "client_key.pub"));
  set_mode(dir_.path() / "authorized_keys", 0644);

  fs::create_directory(dir_.path() / "remote");
  chown_to(dir_.path() / "remote", account_);
  set_mode(dir_.path() / "remote", 0755);

  // The account's shell creates the per-session logs in here, so the account must own the folder.
  fs::create_directory(dir_.path() / "sftp-sessions");
  chown_to(dir_.path() / "sftp-sessions", account_);
  set_mode(dir_.path() / "sftp-sessions", 0755);

  // Made beforehand, because the account may only pass through the folder above and could not
  // create the file there; as its owner it can append.
  write_file(dir_.path() / "sftp-server.log", "");
  chown_to(dir_.path() / "sftp-server.log", account_);
  set_mode(dir_.path() / "sftp-server.log", 0644);

  std::string last_log;
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    if (try_start(pick_free_loopback_port())) {
      // Written only now, since the port is not settled until an attempt succeeds.
      write_file(dir_.path() / "known_hosts", known_hosts_text_for_port(port_));
      return;
    }
    // Must be read before the next attempt, which empties the log.
    last_log = sshd_log();
    // Only a lost race for the port is worth another try.
    if (last_log.find("Address already in use") == std::string::npos) break;
  }
  throw std::runtime_error("sshd did not start; its log:\n" + last_log);
}

// Writes the config for `port`, starts sshd and polls until it answers. On false no server is left
// in sshd_, so the next attempt starts afresh, while port_ already holds the port that failed.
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
  // The files named here lie in a temp folder instead of the account's home, and StrictModes no
  // keeps sshd from refusing a login over modes and owners. MaxStartups is set high because
  // connections that have not logged in count against it, and each answers_ssh() probe is one.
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
  // Zero or less writes no line and leaves sshd's own default in force.
  if (options_.max_sessions > 0) config << "MaxSessions " << options_.max_sessions << "\n";
  if (options_.sftp_subsystem) {
    // sshd runs the subsystem through the account's shell, so the
    // redirection of sftp-server's stderr works.
    config << "Subsystem sftp " << kSftpServer << " -e -l " << options_.sftp_log_level
           << (options_.sftp_denied_requests.empty() ? "" : " -P " + options_.sftp_denied_requests);
    // In this mode sftp-server.log stays empty, so sftp_requests() finds nothing; the requests are
    // in sftp_session_request_records().
    if (options_.sftp_log_per_session) {
      // The shell's $$ tells one session's log from another's.
      config << " 2>>" << (dir / "sftp-sessions").string() << "/session-$$.log";
    } else {
      config << " 2>>" << (dir / "sftp-server.log").string();
    }
    config << "\n";
  }
  write_file(dir / "sshd_config", config.str());
  // A fresh log per attempt, so a failure reason is about this attempt.
  write_file(dir / "sshd.log", "");

  // With -D sshd does not detach, so the Subprocess is the daemon itself: exited() tells of its
  // end, and the sessions are found below its pid.
  sshd_ = std::make_unique<Subprocess>(std::vector<std::string>{
      kSshd, "-D", "-e", "-f", (dir / "sshd_config").string(), "-E",
      (dir / "sshd.log").string()});

  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Asked before the probe: when another program holds the port, sshd exits, and an answer on
    // that port would not be its own.
    if (sshd_->exited()) {
      sshd_.reset();
      return false;
    }
    if (answers_ssh(port)) return true;
    std::this_thread::sleep_for(10ms);
  }
  // Still running but silent at the deadline. The constructor tries again only if the log names a
  // taken port, so a plain timeout ends the attempts.
  stop();
  return false;
}

// May be called again: the first call leaves sshd_ null, and then there is nothing to do.
void SshTestServer::stop() noexcept { stop_server_process(sshd_, kStopTimeout); }

// The body runs before the members are destroyed, so the server is stopped while dir_ still
// exists.
SshTestServer::~SshTestServer() { stop(); }

fs::path SshTestServer::known_hosts_file() const {
  return dir_.path() / "known_hosts";
}

// A type that was not among the options has no .pub file and throws std::invalid_argument.
std::string SshTestServer::host_public_key(const std::string& key_type) const {
  const fs::path pub = dir_.path() / ("ssh_host_" + key_type + "_key.pub");
  if (!fs::exists(pub)) {
    throw std::invalid_argument("server has no " + key_type + " host key");
  }
  return public_key_of(pub);
}

std::string SshTestServer::host_key_fingerprint(const std::string& key_type) const {
  return fingerprint_of(dir_.path() / ("ssh_host_" + key_type + "_key.pub"));
}

// The bracketed form with the port is how known_hosts names a host on a port other than 22.
std::string SshTestServer::known_hosts_line(const std::string& key_type) const {
  return "[127.0.0.1]:" + std::to_string(port_) + " " +
         host_public_key(key_type);
}

// One line for each host key type. The port is a parameter, so the text can also be made for a
// port other than the server's own.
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

// Flattens each record to "OP PATH", or "OP OLD NEW" where a second path was logged; details and
// errors are left out.
std::vector<std::string> SshTestServer::sftp_requests() const {
  std::vector<std::string> result;
  for (const auto& r : sftp_request_records()) {
    std::string entry = r.op + " " + r.path;
    if (!r.new_path.empty()) entry += " " + r.new_path;
    result.push_back(std::move(entry));
  }
  return result;
}

// The shell opened the log with >>, so a write goes to the current end: after the cut the next one
// lands at byte 0, not at the old offset. Per-session logs are not touched.
void SshTestServer::clear_sftp_log() {
  // Truncate in place: running sftp-server processes keep appending to the
  // same file.
  fs::resize_file(dir_.path() / "sftp-server.log", 0);
}

// One inner list per session that logged a request. The sessions come in the order the directory
// lists them, which need not be the order they began in.
std::vector<std::vector<SftpRequest>> SshTestServer::sftp_session_request_records() const {
  std::vector<std::vector<SftpRequest>> sessions;
  for (const auto& entry : fs::directory_iterator(dir_.path() / "sftp-sessions")) {
    auto requests = parse_sftp_log(read_file(entry.path()));
    if (!requests.empty()) sessions.push_back(std::move(requests));
  }
  return sessions;
}

std::string SshTestServer::sshd_log() const {
  return read_file(dir_.path() / "sshd.log");
}

// Makes a fresh key pair in a temp folder of its own and returns just the public half, read while
// the folder is still there.
std::string generate_other_public_key(const std::string& type) {
  TempDir dir("respaldo-key");
  generate_ssh_key(type, dir.path() / "key");
  return public_key_of(dir.path() / "key.pub");
}

// Gives an empty list when no server runs. The pids are a snapshot, and a session may end before
// the caller uses its pid.
std::vector<pid_t> SshTestServer::sftp_server_pids() const {
  std::vector<pid_t> pids;
  if (!sshd_) return pids;
  for (const pid_t pid : descendants_of(sshd_->pid())) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    // A process that has gone since the listing fails the read and is skipped. The kernel cuts
    // this name to 15 characters; "sftp-server" has 11 and fits.
    if (std::getline(comm, name) && name == "sftp-server") pids.push_back(pid);
  }
  return pids;
}

}  // namespace respaldo::testing
