// Windows only: a program run as a person or a script runs it, with text on
// its standard input, for the steps of the program that read one (the
// password typed for --save-password).
#pragma once

#include <string>
#include <vector>

namespace respaldo::testing {

struct WindowsProgramResult {
  unsigned long status = 0;
  std::string out;
  std::string err;
};

// Runs `argv` (UTF-8; quoted for the command line by the C runtime's rules)
// with `input` on its standard input, through a pipe closed after it, and
// with `environment` ("NAME=value"; an empty value removes the variable) on
// top of this process's own. Its output and errors go to files, read when it
// has ended. One that still runs after 60 s is killed, and the running test
// fails. Throws std::runtime_error when it cannot be started.
WindowsProgramResult run_windows_program(const std::vector<std::string>& argv, const std::string& input,
                                         const std::vector<std::string>& environment = {});

}  // namespace respaldo::testing
