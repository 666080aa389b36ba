#include "support/subprocess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <utility>

extern char** environ;

namespace respaldo::testing {

namespace {

std::string name_of(const std::string& entry) {
  return entry.substr(0, entry.find('='));
}

std::vector<std::string> merged_environment(
    const std::vector<std::string>& extra) {
  std::vector<std::string> result;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry(*e);
    bool overridden = false;
    for (const auto& x : extra) {
      if (name_of(x) == name_of(entry)) {
        overridden = true;
        break;
      }
    }
    if (!overridden) result.push_back(std::move(entry));
  }
  for (const auto& x : extra) result.push_back(x);
  return result;
}

std::vector<char*> as_c_array(std::vector<std::string>& strings) {
  std::vector<char*> result;
  result.reserve(strings.size() + 1);
  for (auto& s : strings) result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

std::string file_content_or_empty(const std::filesystem::path& file) {
  try {
    return read_file(file);
  } catch (const std::exception&) {
    return {};
  }
}

// Small sleeps first so short-lived children are noticed quickly, longer
// ones later so a long wait does not spin.
class Backoff {
 public:
  void sleep() {
    std::this_thread::sleep_for(delay_);
    delay_ = std::min(delay_ * 2, std::chrono::milliseconds(50));
  }

 private:
  std::chrono::milliseconds delay_{1};
};

}  // namespace

int decode_wait_status(int raw_status) {
  if (WIFEXITED(raw_status)) return WEXITSTATUS(raw_status);
  if (WIFSIGNALED(raw_status)) return 128 + WTERMSIG(raw_status);
  return -1;
}

Subprocess::Subprocess(std::vector<std::string> argv,
                       std::vector<std::string> env,
                       std::filesystem::path working_dir)
    : argv_(std::move(argv)), output_dir_("respaldo-proc") {
  if (argv_.empty()) throw std::invalid_argument("Subprocess: empty argv");

  std::vector<std::string> envs = merged_environment(env);
  std::vector<char*> c_env = as_c_array(envs);
  std::vector<char*> c_argv = as_c_array(argv_);
  const std::string out_path = (output_dir_.path() / "stdout").string();
  const std::string err_path = (output_dir_.path() / "stderr").string();
  const std::string dir = working_dir.string();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null",
                                   O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!dir.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  }

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The test binary may block or ignore signals (gtest death tests, code
  // under test ignoring SIGPIPE); the child must start from a clean state.
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGHUP);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETSIGDEF |
                                      POSIX_SPAWN_SETPGROUP);

  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, c_argv[0], &actions, &attr, c_argv.data(),
                                c_env.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    throw std::runtime_error("cannot start " + argv_[0] + ": " +
                             std::strerror(rc));
  }
  pid_ = pid;
}

Subprocess::~Subprocess() {
  if (pid_ > 0 && !status_) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int raw = 0;
    while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
  }
}

void Subprocess::send_signal(int signal) {
  if (pid_ > 0 && !status_) ::kill(pid_, signal);
}

bool Subprocess::try_reap() {
  if (status_) return true;
  int raw = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &raw, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) {
    status_ = decode_wait_status(raw);
    return true;
  }
  if (r < 0) {
    // Someone else reaped it (should not happen); report it as lost.
    status_ = -1;
    return true;
  }
  return false;
}

bool Subprocess::exited() { return try_reap(); }

int Subprocess::wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  Backoff backoff;
  while (!try_reap()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      int raw = 0;
      while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
      }
      status_ = decode_wait_status(raw);
      ADD_FAILURE() << argv_[0] << " (pid " << pid_ << ") still ran after "
                    << timeout.count() << " ms and was killed.\nstdout:\n"
                    << out() << "\nstderr:\n"
                    << err();
      break;
    }
    backoff.sleep();
  }
  return *status_;
}

std::string Subprocess::out() const {
  return file_content_or_empty(output_dir_.path() / "stdout");
}

std::string Subprocess::err() const {
  return file_content_or_empty(output_dir_.path() / "stderr");
}

bool Subprocess::wait_for_output(std::string_view text,
                                 std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  Backoff backoff;
  for (;;) {
    // Check for exit first: a child that wrote the text and then ended
    // must still count, so read the output after noticing the exit.
    const bool ended = try_reap();
    if (out().find(text) != std::string::npos) return true;
    if (ended || std::chrono::steady_clock::now() >= deadline) return false;
    backoff.sleep();
  }
}

RunResult run_program(std::vector<std::string> argv,
                      std::vector<std::string> env,
                      std::chrono::milliseconds timeout) {
  Subprocess process(std::move(argv), std::move(env));
  RunResult result;
  result.status = process.wait(timeout);
  result.out = process.out();
  result.err = process.err();
  return result;
}

}  // namespace respaldo::testing
