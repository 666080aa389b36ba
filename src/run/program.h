// The program around one run: the command line, the settings, the exit status.
#pragma once

namespace respaldo {

inline constexpr int kExitDone = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;  // bad command line or settings: nothing was touched
inline constexpr int kExitInterrupted = 130;

int run_program(int argc, char** argv);

}  // namespace respaldo
