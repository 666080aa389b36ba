// Runs against a real OpenSSH server on loopback: the settings that reach it
// as its test account (directly or through a proxy), and the settings file the
// real program reads.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "run/config.h"
#include "support/ssh_test_server.h"

namespace respaldo::testing {

// The regular files below `root`, by their paths relative to it, with their
// content; none when `root` is missing.
std::map<std::string, std::string> files_below(const std::filesystem::path& root);

// Settings for a run against `server` as its test account, from
// `local_folder` to `remote_folder` (as the settings spell it), trusting the
// server's own known_hosts file.
SftpConfig server_settings(const SshTestServer& server, const std::filesystem::path& local_folder,
                           const std::string& remote_folder);

// Writes `file`, a known hosts file naming the server's Ed25519 key under
// 127.0.0.1:`port`: a run that reaches the server through a proxy on that
// port finds it filed under the proxy's address. Returns `file`.
std::filesystem::path write_known_hosts_through(const SshTestServer& server, int port,
                                                const std::filesystem::path& file);

// Settings as above whose run reaches the server through the proxy on `port`,
// with the known hosts file for that port written at `known_hosts`.
SftpConfig server_settings_through(const SshTestServer& server, int port, const std::filesystem::path& local_folder,
                                   const std::string& remote_folder, const std::filesystem::path& known_hosts);

// Writes `file`, a settings file for the real program with the host, port,
// user, folders and known hosts file of `config`, then `password_setting` (the
// line that gives the password, or none) and the `extra` lines. Readable by its
// owner only, as one that holds a password must be.
void write_settings_file(const std::filesystem::path& file, const SftpConfig& config,
                         const std::string& password_setting, const std::string& extra = "");

}  // namespace respaldo::testing
