/*
 * Finds ports, probes and stops test servers, and makes and reads their keys by running
 * ssh-keygen. The process half rests on /proc: one pass gives a table of parents and start times,
 * the tree below a pid is walked in that table, and a signal goes to a child only if its pid still
 * has the start time seen then. The functions keep no state between calls.
 */
#include "support/server_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "support/temp_dir.h"

namespace respaldo::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Process id and start time (which tells a reused pid apart).
struct ProcessId {
  pid_t pid;
  unsigned long long start_time;
};

// Gives nullopt when the process has gone or its stat line lacks one of the fields read here.
std::optional<std::pair<pid_t, unsigned long long>> parent_and_start(
    pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return std::nullopt;
  // The command name (field 2) may hold spaces; fields after it are plain.
  const auto close_paren = stat.rfind(')');
  if (close_paren == std::string::npos) return std::nullopt;
  // Starts two past the parenthesis, at field 3: in "42 (my app) S 1 ..." the parenthesis is at 10
  // and the state at 12. Searching from the right keeps a ')' inside the name from ending it
  // early.
  std::istringstream fields(stat.substr(close_paren + 2));
  std::string state;
  long long ppid = 0;
  fields >> state >> ppid;
  std::string skip;
  for (int i = 5; i < 22; ++i) fields >> skip;  // fields 5..21
  unsigned long long start = 0;
  fields >> start;  // field 22
  // A failed read leaves the stream failed, so this one check covers all the reads above.
  if (!fields) return std::nullopt;
  return std::make_pair(static_cast<pid_t>(ppid), start);
}

// Walks one snapshot of /proc with a stack. The result leaves out `root` itself, whatever is
// forked later, and a process that ends between the listing and the read of its stat.
std::vector<ProcessId> descendant_processes(pid_t root) {
  std::map<pid_t, std::pair<pid_t, unsigned long long>> table;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Only all-digit names are processes; the test also keeps std::stol from throwing on names
    // such as "self".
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

}  // namespace

// Binds port 0, for which the kernel picks a free port, and reads the choice back with
// getsockname(). The socket is closed before the return so that the server can bind the port
// itself.
int pick_free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // close() may change errno, so the reason is kept first.
    const int saved = errno;
    ::close(fd);
    throw std::system_error(saved, std::generic_category(), "bind port 0");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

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
    // A connection alone proves little, since the kernel completes it for any listening socket; an
    // SSH server also sends its identification unasked.
    if (::poll(&p, 1, 2000) == 1) {
      char banner[8] = {};
      const ssize_t n = ::recv(fd, banner, sizeof banner, MSG_DONTWAIT);
      // Fewer than four bytes in this one read count as no answer.
      ok = n >= 4 && std::memcmp(banner, "SSH-", 4) == 0;
    }
  }
  ::close(fd);
  return ok;
}

void generate_ssh_key(const std::string& type, const fs::path& file) {
  std::vector<std::string> argv = {
      "ssh-keygen", "-q", "-t", type, "-N", "", "-C", "", "-f", file.string()};
  // 2048 bits is plenty for a test key and much faster to make.
  if (type == "rsa") {
    argv.push_back("-b");
    argv.push_back("2048");
  }
  const RunResult r = run_program(argv, {}, 60s);
  if (r.status != 0) {
    throw std::runtime_error("ssh-keygen -t " + type + " failed, exit " +
                             std::to_string(r.status) + ": " + r.err + r.out);
  }
}

std::string public_key_of(const fs::path& public_key_file) {
  const std::string text = read_file(public_key_file);
  std::istringstream in(text);
  std::string type, key;
  in >> type >> key;
  if (type.empty() || key.empty()) {
    throw std::runtime_error("not a public key: " + text);
  }
  return type + " " + key;
}

std::string fingerprint_of(const fs::path& public_key_file) {
  const RunResult listed =
      run_program({"ssh-keygen", "-lf", public_key_file.string()});
  // "256 SHA256:... comment (ED25519)"
  const auto start = listed.out.find("SHA256:");
  if (listed.status != 0 || start == std::string::npos) {
    throw std::runtime_error("ssh-keygen -lf " + public_key_file.string() +
                             " failed: " + listed.err);
  }
  // For "256 SHA256:abc me (ED25519)" the fingerprint starts at 4 and the next space is at 14, so
  // 10 characters are taken: "SHA256:abc".
  return listed.out.substr(start, listed.out.find(' ', start) - start);
}

std::vector<pid_t> descendants_of(pid_t root) {
  std::vector<pid_t> pids;
  for (const auto& process : descendant_processes(root)) {
    pids.push_back(process.pid);
  }
  return pids;
}

void stop_server_process(std::unique_ptr<Subprocess>& server,
                         std::chrono::milliseconds timeout) noexcept {
  if (!server) return;
  try {
    // Listed before any signal: once the server ends, its children get another parent and can no
    // longer be found below its pid.
    const std::vector<ProcessId> children = descendant_processes(server->pid());
    server->send_signal(SIGTERM);
    for (const auto& child : children) {
      signal_if_same(child, SIGTERM);
      signal_if_same(child, SIGCONT);  // a stopped one acts on it only then
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Waits for the server alone. Once it has exited, children still running are killed at once,
    // without the rest of `timeout`.
    while (!server->exited() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    for (const auto& child : children) signal_if_same(child, SIGKILL);
  } catch (const std::exception&) {
    // Best effort; the Subprocess destructor still kills and reaps the server.
  }
  // Reached after a caught exception too, so `server` is null on return either way.
  server.reset();
}

}  // namespace respaldo::testing
