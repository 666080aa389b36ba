// What the tests' own SSH servers on loopback share, whichever program serves:
// a free port, the check that an SSH server answers on it, keys made with
// ssh-keygen, and a stop that also ends the processes a server forked for its
// sessions.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/subprocess.h"

namespace respaldo::testing {

// A port on 127.0.0.1 that nobody uses right now. Another process may take
// it before the server binds it: the caller retries with a new one then.
int pick_free_loopback_port();

// True when something on 127.0.0.1:`port` sends an SSH identification string
// within two seconds, i.e. a server accepts and serves connections.
bool answers_ssh(int port);

// ssh-keygen -t `type` into `file` (private, mode 0600) and `file`.pub, no
// passphrase, no comment. Throws std::runtime_error on failure.
void generate_ssh_key(const std::string& type, const std::filesystem::path& file);

// "keytype base64" of a public key file (the comment left off).
std::string public_key_of(const std::filesystem::path& public_key_file);

// The SHA256 fingerprint ssh-keygen -lf gives for a public key file, e.g.
// "SHA256:...".
std::string fingerprint_of(const std::filesystem::path& public_key_file);

// Every process below `root` (children, their children, ...), from /proc.
std::vector<pid_t> descendants_of(pid_t root);

// Stops a server and everything it started: SIGTERM to the server and to
// each process below it (and SIGCONT, as a stopped one acts only then), up to
// `timeout` for the server to end, then SIGKILL to whatever of them is left.
// Servers fork their sessions into processes of their own that may outlive
// the server, so signalling the server alone is not enough. Resets `server`.
void stop_server_process(std::unique_ptr<Subprocess>& server,
                         std::chrono::milliseconds timeout) noexcept;

}  // namespace respaldo::testing
