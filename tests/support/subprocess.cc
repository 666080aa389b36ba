/*
 * Starts child programs for tests, captures their output in files and turns their end into a plain
 * status number. The constructor resolves the program and builds the argument and environment
 * arrays before fork, then learns through a close-on-exec pipe whether execve worked. From then
 * on, exited(), wait() and wait_for_output() poll through try_reap(), which fills status_ once. A
 * set status_ means the pid has been given back to the kernel, so signalling and the destructor
 * check it before they use pid_.
 */
#include "support/subprocess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

extern char** environ;

namespace respaldo::testing {

namespace {

std::string name_of(const std::string& entry) {
  // An entry without '=' is its own name, since substr with npos takes the whole string.
  return entry.substr(0, entry.find('='));
}

// Inherited entries that `extra` names again are dropped, then `extra` is appended. With
// HOME=/root and LANG=C inherited and an extra HOME=/tmp/x, the result is LANG=C, HOME=/tmp/x.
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

// The pointers refer into `strings`, which must stay alive and unmodified until execve has used
// them. The closing nullptr is the end mark execve requires.
std::vector<char*> as_c_array(std::vector<std::string>& strings) {
  std::vector<char*> result;
  result.reserve(strings.size() + 1);
  for (auto& s : strings) result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

// A stream sent elsewhere than to its file leaves no file to read, so a failed read counts as no
// output.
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
    // The delays run 1, 2, 4, 8, 16, 32 and then stay at 50 ms.
    delay_ = std::min(delay_ * 2, std::chrono::milliseconds(50));
  }

 private:
  std::chrono::milliseconds delay_{1};
};

// The program as execve needs it: PATH (from the child's environment) is
// searched for names without a slash, like execvp would. Empty if none.
std::string find_program(const std::string& name,
                         const std::vector<std::string>& env) {
  if (name.find('/') != std::string::npos) {
    return ::access(name.c_str(), X_OK) == 0 ? name : std::string();
  }
  // Used only when the child's environment has no PATH entry.
  std::string path = "/usr/local/bin:/usr/bin:/bin";
  for (const auto& entry : env) {
    if (entry.rfind("PATH=", 0) == 0) path = entry.substr(5);
  }
  std::size_t start = 0;
  // The comparison is <= so that an empty last element still counts. For "/bin:" the second round
  // starts at 5, equal to the size, and searches the current directory.
  while (start <= path.size()) {
    auto end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + name;
    struct stat st {};
    // Directories can pass the X_OK check too, so the candidate must also be a regular file.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    start = end + 1;
  }
  return {};
}

}  // namespace

// Exit code 3 gives 3, and an end by SIGTERM (15) gives 143. A status that is neither an exit nor
// a signal death gives -1.
int decode_wait_status(int raw_status) {
  if (WIFEXITED(raw_status)) return WEXITSTATUS(raw_status);
  if (WIFSIGNALED(raw_status)) return 128 + WTERMSIG(raw_status);
  return -1;
}

Subprocess::Subprocess(std::vector<std::string> argv,
                       std::vector<std::string> env,
                       std::filesystem::path working_dir,
                       SubprocessOptions options)
    : argv_(std::move(argv)), output_dir_("respaldo-proc") {
  if (argv_.empty()) throw std::invalid_argument("Subprocess: empty argv");

  std::vector<std::string> envs = merged_environment(env);
  const std::string program = find_program(argv_[0], envs);
  if (program.empty()) {
    throw std::runtime_error("cannot start " + argv_[0] +
                             ": not found or not executable");
  }
  // Everything the child needs is prepared here: between fork and exec
  // only async-signal-safe calls are allowed (the test binary has threads).
  std::vector<char*> c_env = as_c_array(envs);
  std::vector<char*> c_argv = as_c_array(argv_);
  const std::string out_path = (output_dir_.path() / "stdout").string();
  const std::string err_path = (output_dir_.path() / "stderr").string();
  const std::string dir = working_dir.string();
  const pid_t parent = ::getpid();

  int stdout_pipe[2] = {-1, -1};
  if (options.stdout_to_pipe && ::pipe2(stdout_pipe, O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::generic_category(), "pipe2");
  }
  const auto close_stdout_pipe = [&stdout_pipe] {
    for (const int fd : stdout_pipe) {
      if (fd >= 0) ::close(fd);
    }
  };
  // Carries the child's errno back if it cannot reach the new program. Close-on-exec makes a
  // successful execve close the child's write end, which the parent reads as end of file.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    // close() may overwrite errno, so it is kept before cleaning up.
    const int saved = errno;
    close_stdout_pipe();
    throw std::system_error(saved, std::generic_category(), "pipe2");
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int saved = errno;
    ::close(report[0]);
    ::close(report[1]);
    close_stdout_pipe();
    throw std::system_error(saved, std::generic_category(), "fork");
  }
  if (pid == 0) {
    ::close(report[0]);
    // Dies with the thread that started it, so a crashed or killed test
    // binary leaves no sshd or program behind.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would ever come; a changed
    // parent pid reveals that.
    if (::getppid() != parent) ::_exit(127);
    ::setpgid(0, 0);
    // The test binary may block or ignore signals (gtest, code under test
    // ignoring SIGPIPE); the child must start from a clean state.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    // execve keeps ignored signals ignored and keeps the signal mask, so both are reset here. The
    // calls for SIGKILL and SIGSTOP fail, which does no harm.
    for (int sig = 1; sig < NSIG; ++sig) {
      ::sigaction(sig, &default_action, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    const int in = ::open("/dev/null", O_RDONLY);
    const int out =
        options.stdout_to_pipe
            ? stdout_pipe[1]
            : ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = options.stderr_to >= 0
                        ? options.stderr_to
                        : ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int failure = 0;
    if (in < 0 || out < 0 || err < 0 || ::dup2(in, STDIN_FILENO) < 0 ||
        ::dup2(out, STDOUT_FILENO) < 0 || ::dup2(err, STDERR_FILENO) < 0 ||
        (!dir.empty() && ::chdir(dir.c_str()) != 0)) {
      failure = errno;
    } else {
      // Only the spare copies are closed; a descriptor numbered 0 to 2 may be one of the standard
      // streams just set up.
      if (in > STDERR_FILENO) ::close(in);
      if (out > STDERR_FILENO) ::close(out);
      if (err > STDERR_FILENO) ::close(err);
      // Closed last: until here every open above had them taken.
      if (options.close_stdin) ::close(STDIN_FILENO);
      if (options.close_stdout) ::close(STDOUT_FILENO);
      ::execve(program.c_str(), c_argv.data(), c_env.data());
      failure = errno;
    }
    [[maybe_unused]] auto n = ::write(report[1], &failure, sizeof failure);
    ::_exit(127);
  }
  ::close(report[1]);
  // While the parent held this write end, a reader of the pipe would never see end of file after
  // the child ended.
  if (stdout_pipe[1] >= 0) ::close(stdout_pipe[1]);
  ::setpgid(pid, pid);  // also here, so it holds before we might kill it
  int failure = 0;
  ssize_t n;
  // Blocks until the child has either replaced itself or reported a failure, so a constructed
  // object always has its program started.
  do {
    n = ::read(report[0], &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof failure)) {
    int raw = 0;
    // The destructor does not run when the constructor throws, so the failed child is reaped and
    // the pipe closed here.
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    if (stdout_pipe[0] >= 0) ::close(stdout_pipe[0]);
    throw std::runtime_error("cannot start " + argv_[0] + ": " +
                             std::strerror(failure));
  }
  pid_ = pid;
  stdout_pipe_ = stdout_pipe[0];
}

Subprocess::~Subprocess() {
  // The group goes first, to reach what the child started; the child itself is still unreaped, so
  // its pid cannot have been reused.
  if (pid_ > 0 && !status_) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int raw = 0;
    while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
  }
  if (stdout_pipe_ >= 0) ::close(stdout_pipe_);
}

void Subprocess::send_signal(int signal) {
  if (pid_ > 0 && !status_) ::kill(pid_, signal);
}

bool Subprocess::try_reap() {
  if (status_) return true;
  int raw = 0;
  pid_t r;
  struct rusage usage {};
  do {
    // With WNOHANG, wait4 returns 0 while the child runs. It also delivers the resource usage,
    // which waitpid would not.
    r = ::wait4(pid_, &raw, WNOHANG, &usage);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) {
    status_ = decode_wait_status(raw);
    peak_memory_kib_ = usage.ru_maxrss;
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
    // Checked after try_reap(), so a child that has already ended is not reported as a timeout,
    // even with a timeout of zero.
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      int raw = 0;
      while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
      }
      // Usually 128 + 9 = 137, but a child that ended just before the kill keeps its own status.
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

// Each round searches the whole output again, so text written in several pieces is still found.
// Unlike wait(), running out of time leaves the child running.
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
  // Read after wait(), because the value is only filled in when the child is reaped; it stays 0
  // after a timeout.
  result.peak_memory_kib = process.peak_memory_kib();
  result.out = process.out();
  result.err = process.err();
  return result;
}

}  // namespace respaldo::testing
