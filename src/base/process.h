// What the program needs of its own process, per platform.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace respaldo {

// Opens each standard stream that is closed (POSIX: descriptors 0 to 2; Windows:
// the standard handles) on the null device. Started with one of them closed,
// the program would otherwise hand its number to the first file or pipe it
// opens, and the lines meant for standard output would go there. Called first,
// before the program opens anything.
void open_missing_standard_streams();

// The folder the running program's file is in.
std::filesystem::path program_folder();

// Writes one line (UTF-8) to the error stream; best effort, since there is
// nowhere left to report a failure of its own. An error stream that takes
// nothing (a pipe nobody reads) does not hold the program past the user's
// interruption by more than about a second.
void write_to_error_stream(const std::string& text);

// The program's arguments after its own name, in UTF-8. On Windows they are
// read again from the wide command line: `argv` holds them in the ANSI code
// page, where a name beyond it is already lost.
std::vector<std::string> command_line_arguments(int argc, char** argv);

// An environment variable's value in UTF-8; nothing when it is not set.
std::optional<std::string> environment_variable(const char* name);

}  // namespace respaldo
