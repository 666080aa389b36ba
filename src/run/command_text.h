// How a command from the settings is named in messages: as the settings file
// writes it, so that the reader finds it there.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace respaldo {

// "password_command ["secret-tool", "lookup", "respaldo", "backup"]": the
// setting `key` with its command, each argument in double quotes and safe to
// print on one line.
std::string named_command(std::string_view key, const std::vector<std::string>& argv);

// "exit status 3"; a Windows NTSTATUS (a crash, a missing DLL) also in
// hexadecimal, as people look it up.
std::string exit_status_text(long long code);

}  // namespace respaldo
