// What the program needs of its own process, per platform.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace respaldo {

// The folder the running program's file is in.
std::filesystem::path program_folder();

// Writes one line (UTF-8) to the error stream; best effort, since there is
// nowhere left to report a failure of its own.
void write_to_error_stream(const std::string& text);

// An environment variable's value in UTF-8; nothing when it is not set.
std::optional<std::string> environment_variable(const char* name);

}  // namespace respaldo
