// The server's known host keys, read from an OpenSSH known_hosts file as
// OpenSSH reads it (hostkeys/known_hosts_lines.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hostkeys/known_hosts_lines.h"

namespace respaldo {

// Whether the well-formed hashed host field "|1|salt|hash" names `name`.
bool hashed_name_matches(std::string_view hashed_field, std::string_view name);

// What `file` holds for the server at `host`:`port` (see keys_for_server).
// Throws Failure when the file cannot be read.
KeysForHost read_keys_for_server(const std::string& file, const std::string& host, int port);

// What the file says of the key the server at `host`:`port` presented (its
// raw blob), read afresh. Throws Failure when the file cannot be read.
HostKeyStatus known_host_key_status(const std::string& file, const std::string& host, int port,
                                    std::string_view server_key);

// known_host_key_status with what a person needs to act on it: the line that
// admitted the key, or whether the file held any key at all for the server.
struct HostKeyVerdict {
  HostKeyStatus status = HostKeyStatus::unknown;
  std::optional<int> admitting_line;
  bool file_has_key_for_server = false;
  // The lines holding a key for the server of the presented key's type: the
  // ones a changed key replaces.
  std::vector<int> lines_of_presented_type;
};
HostKeyVerdict known_host_key_verdict(const std::string& file, const std::string& host, int port,
                                      std::string_view server_key);

// The host-key algorithms of the keys `file` holds for `host`:`port`, in
// preference order. Throws SettingsError when the file cannot be read or holds
// no key for the server that is not revoked; when it holds none at all, the
// text names the hosts it does hold and how to fetch the server's key.
std::vector<std::string> held_host_key_algorithms(const std::string& file, const std::string& host, int port);

// The command that prints the server's key as a known_hosts line:
// "ssh-keyscan -t TYPE -p PORT HOST", without -t when `type` is empty. The
// port is always given: ssh-keyscan's default, 22, is not respaldo's.
std::string keyscan_command(const std::string& host, int port, const std::string& type = "ed25519");

// The ssh-keygen -t name ("ed25519", "ecdsa", "rsa") of a host-key algorithm,
// for keyscan_command; empty for one it has none for.
std::string keyscan_type(const std::string& algorithm);

// How a person adds the server's key to `file`: fetch it with `keyscan`, have
// its fingerprint confirmed, add the line. Part of a message.
std::string how_to_add_host_key(const std::string& file, const std::string& keyscan);

}  // namespace respaldo
