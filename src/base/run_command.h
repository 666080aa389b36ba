// Running a helper program for what it prints: the command that hands the
// password over from a secret store of the administrator's choice. No shell
// stands between: the program gets exactly the arguments given.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace respaldo {

struct CommandOutcome {
  enum class End {
    kExited,          // ended on its own; `code` is its exit status
    kSignalled,       // POSIX: a signal ended it; `code` is the signal's number
    kTimedOut,        // still ran (or held its output open) at the time limit; killed
    kOutputTooLarge,  // printed more than the limit allowed; killed
  };
  End end = End::kExited;
  long long code = 0;
  // What it printed on its standard output (up to the limit); never its error
  // stream.
  std::string output;
};

// Changes to the environment a command starts with, the rest of this
// program's environment passing on: the variables `set` (in place of any of
// the same name) and none of those `removed`. Names compare as the system
// compares them (on Windows without regard to case).
struct CommandEnvironment {
  std::vector<std::pair<std::string, std::string>> set;
  std::vector<std::string> removed;
};

// Starts `argv` (argv[0] looked up the way the system looks up a program
// name: PATH on POSIX, CreateProcess's search on Windows) with its standard
// input on the null device, its standard output read here, and its error
// stream passed on to this program's error stream (which is where its own
// complaints belong; what it prints on standard output is never shown).
// Waits at most `time_limit` for it to end, and stops it (kills it, with what
// it started: POSIX, its process group; Windows, its job, and waits for it)
// when it has not ended by then, when it prints more than `most_output` bytes,
// or when the user interrupts (then throws Interrupted). Throws Failure
// ("cannot start it: reason") when it cannot be started.
CommandOutcome run_command_for_output(const std::vector<std::string>& argv, std::chrono::milliseconds time_limit,
                                      std::size_t most_output, const CommandEnvironment& environment = {});

// Starts `argv` as run_command_for_output does, but with its standard output
// on the null device too, and waits at most `time_limit` for it to end: only
// the program itself is waited for, not what it leaves running once it has
// ended (a mail program's delivery in the background). Stopped as
// run_command_for_output stops it at the time limit or the interruption.
CommandOutcome run_command(const std::vector<std::string>& argv, std::chrono::milliseconds time_limit,
                           const CommandEnvironment& environment = {});

// The command line that hands `argv` over to a Windows program as its argv,
// quoted as the Microsoft C runtime and CommandLineToArgvW take it apart. The
// program name is only put in quotes (CreateProcess reads it up to the next
// quote, without escapes): one that holds a quote, which no Windows file name
// can, is refused with a Failure, as is any argument that holds a NUL.
std::string windows_command_line(const std::vector<std::string>& argv);

}  // namespace respaldo
