// Which host-key algorithms the key exchange offers: those of the keys the
// known hosts file holds for the server that libssh2 can check.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace respaldo {

// The host-key algorithms for `host`:`port` in `file` that libssh2 can check
// (not DSA, which libssh2 1.11 leaves out), in preference order. Throws
// SettingsError when the file cannot be read, holds no key for the server that
// is not revoked, or holds only types libssh2 cannot check.
std::vector<std::string> host_key_preference(const std::string& file, const std::string& host, int port);

// The host-key algorithms the server offers in its first key-exchange message
// (SSH_MSG_KEXINIT, RFC 4253 section 7.1), read from the start of what it
// sent: lines up to its identification, then binary packets, the first ones
// unencrypted. Nothing when that message is not there whole: after a failed
// key exchange libssh2 tells only that it failed, not what the server had.
std::optional<std::vector<std::string>> offered_host_key_algorithms(std::string_view received);

}  // namespace respaldo
