// Which host-key algorithms the key exchange offers: those of the keys the
// known hosts file holds for the server that libssh2 can check.
#pragma once

#include <string>
#include <vector>

namespace respaldo {

// The host-key algorithms for `host`:`port` in `file` that libssh2 can check
// (not DSA, which libssh2 1.11 leaves out), in preference order. Throws
// SettingsError when the file cannot be read, holds no key for the server that
// is not revoked, or holds only types libssh2 cannot check.
std::vector<std::string> host_key_preference(const std::string& file, const std::string& host, int port);

}  // namespace respaldo
