#include "base/run_command.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string_view>

#include "base/failure.h"
#include "base/interrupt.h"

extern char** environ;

namespace respaldo {
namespace {

using Clock = std::chrono::steady_clock;

// How often the wait for the output looks whether the program has ended.
constexpr int kSliceMs = 50;
// What of its output may still come once the program has ended.
constexpr auto kOutputAfterExit = std::chrono::milliseconds(200);

class Pipe {
 public:
  Pipe() {
    if (::pipe2(ends_, O_CLOEXEC) != 0) throw os_failure("cannot make a pipe for its output", errno);
  }
  ~Pipe() {
    close_read_end();
    close_write_end();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  int read_end() const { return ends_[0]; }
  int write_end() const { return ends_[1]; }
  void close_read_end() { close_end(0); }
  void close_write_end() { close_end(1); }

 private:
  void close_end(int which) {
    if (ends_[which] >= 0) ::close(ends_[which]);
    ends_[which] = -1;
  }
  int ends_[2] = {-1, -1};
};

class SpawnActions {
 public:
  SpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { ::posix_spawnattr_init(&attributes_); }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

// The started program until it has been waited for: whatever way this
// function is left, it is killed and reaped, never left running or a zombie.
// It leads a process group of its own, and the whole group is killed: a
// script's own children (the `sleep` of `sh -c "sleep 99"`) would otherwise
// go on, holding its output open.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  ~Child() {
    if (!status_) kill_and_reap();
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The raw wait status once it has ended; nothing while it runs.
  std::optional<int> try_reap() {
    if (status_) return status_;
    int raw = 0;
    pid_t reaped;
    do {
      reaped = ::waitpid(pid_, &raw, WNOHANG);
    } while (reaped < 0 && errno == EINTR);
    if (reaped < 0) throw os_failure("waiting for it", errno);
    if (reaped == pid_) status_ = raw;
    return status_;
  }

  void kill_and_reap() {
    if (status_) return;
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int raw = 0;
    while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
    status_ = raw;
  }

 private:
  pid_t pid_;
  std::optional<int> status_;
};

int milliseconds_left(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60 * 60 * 1000));
}

// Waits at most `ms` for `fd` to become readable (true); cut short by the
// user's interruption (throws Interrupted). A negative `fd` waits the whole
// slice, but for the interruption.
bool readable_within(int fd, int ms) {
  const auto until = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    throw_if_interrupted();
    pollfd fds[2] = {{fd, POLLIN, 0}, {interrupt_wake_fd(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, milliseconds_left(until));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) throw os_failure("waiting for it", errno);
    throw_if_interrupted();
    return fd >= 0 && fds[0].revents != 0;
  }
}

// This program's environment with `changes` made: "NAME=value" texts.
std::vector<std::string> changed_environment(const CommandEnvironment& changes) {
  const auto changed = [&changes](std::string_view entry) {
    const std::string_view name = entry.substr(0, entry.find('='));
    for (const auto& removed : changes.removed) {
      if (name == removed) return true;
    }
    for (const auto& [set, value] : changes.set) {
      if (name == set) return true;
    }
    return false;
  };
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!changed(*entry)) entries.emplace_back(*entry);
  }
  for (const auto& [name, value] : changes.set) entries.push_back(name + "=" + value);
  return entries;
}

// Starts `argv` with the file actions given; the rest as
// run_command_for_output says. Throws Failure when it cannot be started.
pid_t spawn(const std::vector<std::string>& argv, SpawnActions& actions, const CommandEnvironment& environment) {
  if (argv.empty() || argv.front().empty()) throw Failure("cannot start it: no program is named");
  // The child starts with every signal at its default and none blocked: this
  // program ignores SIGPIPE and SIGIO, which the helper must not inherit. Its
  // own process group lets it be stopped with everything it started; the
  // user's Ctrl+C reaches this program, which then stops the group.
  SpawnAttributes attributes;
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  ::posix_spawnattr_setsigdefault(attributes.get(), &all);
  ::posix_spawnattr_setsigmask(attributes.get(), &none);
  ::posix_spawnattr_setpgroup(attributes.get(), 0);
  ::posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> c_argv;
  std::vector<std::string> arguments = argv;
  for (auto& argument : arguments) c_argv.push_back(argument.data());
  c_argv.push_back(nullptr);
  std::vector<std::string> entries;
  std::vector<char*> c_environment;
  char** envp = environ;
  if (!environment.set.empty() || !environment.removed.empty()) {
    entries = changed_environment(environment);
    for (auto& entry : entries) c_environment.push_back(entry.data());
    c_environment.push_back(nullptr);
    envp = c_environment.data();
  }
  pid_t pid = -1;
  const int error = ::posix_spawnp(&pid, c_argv[0], actions.get(), attributes.get(), c_argv.data(), envp);
  if (error != 0) throw os_failure("cannot start it", error);
  return pid;
}

// Waits for `child`, whose output has ended or goes elsewhere, until the
// deadline. There is nothing to poll for its end portably, so it is looked at
// in short slices, which the interruption cuts short.
CommandOutcome wait_for_end(Child& child, Clock::time_point deadline) {
  CommandOutcome outcome;
  int slice_ms = 1;
  std::optional<int> status;
  while (!(status = child.try_reap())) {
    if (milliseconds_left(deadline) == 0) {
      child.kill_and_reap();
      outcome.end = CommandOutcome::End::kTimedOut;
      return outcome;
    }
    readable_within(-1, std::min(milliseconds_left(deadline), slice_ms));
    slice_ms = std::min(slice_ms * 2, kSliceMs);
  }
  if (WIFSIGNALED(*status)) {
    outcome.end = CommandOutcome::End::kSignalled;
    outcome.code = WTERMSIG(*status);
  } else {
    outcome.end = CommandOutcome::End::kExited;
    outcome.code = WEXITSTATUS(*status);
  }
  return outcome;
}

}  // namespace

CommandOutcome run_command_for_output(const std::vector<std::string>& argv, std::chrono::milliseconds time_limit,
                                      std::size_t most_output, const CommandEnvironment& environment) {
  const Clock::time_point deadline = Clock::now() + time_limit;

  Pipe output;
  SpawnActions actions;
  ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(actions.get(), output.write_end(), STDOUT_FILENO);
  Child child(spawn(argv, actions, environment));
  // Only the child holds the write end now, so the output ends when it does.
  output.close_write_end();

  CommandOutcome outcome;
  char buffer[16384];
  // The output ends when every process holding its pipe has ended or closed
  // it. A program it started may hold it far longer than the program itself
  // runs (an agent of a secret store that makes itself a daemon), so the
  // program's own end ends the wait too: what it wrote is in the pipe by
  // then, and whatever else comes within kOutputAfterExit is taken as well.
  // Its end is looked at between slices of the wait, as nothing portable
  // can be polled for it.
  std::optional<int> status;
  std::optional<Clock::time_point> output_until;
  for (;;) {
    if (!output_until && (status = child.try_reap())) output_until = std::min(deadline, Clock::now() + kOutputAfterExit);
    const Clock::time_point until = output_until.value_or(deadline);
    // Looked at before every read too: output that keeps trickling in does
    // not keep the wait going.
    const bool time_is_up = Clock::now() >= until;
    if (time_is_up || !readable_within(output.read_end(), std::min(milliseconds_left(until), kSliceMs))) {
      if (!time_is_up && Clock::now() < until) continue;
      if (output_until) break;
      child.kill_and_reap();
      outcome.end = CommandOutcome::End::kTimedOut;
      return outcome;
    }
    const ssize_t got = ::read(output.read_end(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw os_failure("reading its output", errno);
    if (got == 0) break;
    outcome.output.append(buffer, static_cast<std::size_t>(got));
    if (outcome.output.size() > most_output) {
      child.kill_and_reap();
      outcome.output.resize(most_output);
      outcome.end = CommandOutcome::End::kOutputTooLarge;
      return outcome;
    }
  }
  output.close_read_end();

  // Its output has ended; the program itself may still run for a while.
  const CommandOutcome ended = wait_for_end(child, deadline);
  outcome.end = ended.end;
  outcome.code = ended.code;
  return outcome;
}

CommandOutcome run_command(const std::vector<std::string>& argv, std::chrono::milliseconds time_limit,
                           const CommandEnvironment& environment) {
  const Clock::time_point deadline = Clock::now() + time_limit;
  SpawnActions actions;
  ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  Child child(spawn(argv, actions, environment));
  return wait_for_end(child, deadline);
}

}  // namespace respaldo
