// How a command from the settings is named in messages: as the settings file
// writes it, so that the reader finds it there.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace respaldo {

// "password_command ["secret-tool", ...]": the setting `key` with its
// program as the settings give it, so that the reader finds it there, and
// never its arguments, which may hold a secret of their own (a token, a
// vault's passphrase). Every message about a command, the log's included,
// names it so.
std::string named_command(std::string_view key, const std::vector<std::string>& argv);

// "exit status 3"; a Windows NTSTATUS (a crash, a missing DLL) also in
// hexadecimal, as people look it up.
std::string exit_status_text(long long code);

}  // namespace respaldo
