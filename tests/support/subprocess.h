#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.h"

namespace respaldo::testing {

// How a child's standard streams start where a test needs other than the
// defaults (stdin /dev/null, stdout to a file).
struct SubprocessOptions {
  // Started with descriptor 0 / 1 closed.
  bool close_stdin = false;
  bool close_stdout = false;
  // Stdout goes into a pipe whose read end the test holds
  // (Subprocess::stdout_pipe()) and need never read; out() is then empty.
  bool stdout_to_pipe = false;
  // Stderr goes to this descriptor (a pseudo-terminal's side, say) instead of
  // a file; err() is then empty. The caller keeps and closes it.
  int stderr_to = -1;
};

// A child process (fork + execve): stdin is /dev/null, stdout and stderr go
// to files in a private temp folder so they can be read at any time without
// a draining thread (SubprocessOptions changes stdin and stdout). The child gets its own process group so a timeout can
// kill everything it started, and it is killed (SIGKILL) when the thread
// that created it ends, so a crashed or killed test binary leaves nothing
// running. Create it on a thread that outlives it (gtest's test thread).
class Subprocess {
 public:
  // `argv[0]` is looked up in PATH when it has no slash. `env` entries are
  // "NAME=value" and are added to, or replace, the current environment.
  // An empty `working_dir` keeps the current one. Throws std::runtime_error
  // if the program cannot be started.
  explicit Subprocess(std::vector<std::string> argv,
                      std::vector<std::string> env = {},
                      std::filesystem::path working_dir = {},
                      SubprocessOptions options = {});
  // Kills (SIGKILL) and reaps the child if it was not waited for.
  ~Subprocess();

  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  pid_t pid() const { return pid_; }

  // The read end of the child's stdout with SubprocessOptions::stdout_to_pipe,
  // otherwise -1. Closed with this object.
  int stdout_pipe() const { return stdout_pipe_; }

  // Sends `signal` to the child (not its group). No-op after it was reaped.
  void send_signal(int signal);

  // Waits for the child to end and returns its exit code, or 128 + signal
  // number when a signal ended it. If it is still running after `timeout`,
  // its process group is killed with SIGKILL, the running test gets a
  // failure, and 128 + SIGKILL is returned. Later calls return the same value.
  int wait(std::chrono::milliseconds timeout);

  // Whether the child has already ended (reaps it if so). Does not block.
  bool exited();

  // The child's peak resident memory in KiB, once it was reaped by exited()
  // or a wait() that did not time out; 0 before.
  long peak_memory_kib() const { return peak_memory_kib_; }

  // Everything the child wrote so far to stdout / stderr.
  std::string out() const;
  std::string err() const;

  // Polls stdout until it contains `text`. Returns false if `timeout`
  // passes or the child ends without having written it.
  bool wait_for_output(std::string_view text,
                       std::chrono::milliseconds timeout);

 private:
  bool try_reap();

  std::vector<std::string> argv_;
  TempDir output_dir_;
  pid_t pid_ = -1;
  int stdout_pipe_ = -1;
  std::optional<int> status_;
  long peak_memory_kib_ = 0;
};

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
  long peak_memory_kib = 0;  // the child's peak resident memory
};

// Starts the program, waits up to `timeout` (see Subprocess::wait), and
// returns its exit status and output.
RunResult run_program(
    std::vector<std::string> argv, std::vector<std::string> env = {},
    std::chrono::milliseconds timeout = std::chrono::seconds(60));

// Decodes a raw waitpid() status the same way Subprocess::wait does.
int decode_wait_status(int raw_status);

}  // namespace respaldo::testing
