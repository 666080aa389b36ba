// The server's known host keys, read from an OpenSSH known_hosts file.
#pragma once

#include <string>
#include <vector>

#include <libssh2.h>

namespace respaldo {

// The name under which OpenSSH files a server: "host" on port 22, otherwise
// "[host]:port"; host names are compared in lower case.
std::string known_hosts_name(const std::string& host, int port);

class KnownHosts {
 public:
  // Reads the file; lines libssh2 cannot parse (other hosts' exotic key types,
  // markers) are skipped, which can only ever refuse a key, never admit one.
  // Throws Failure when the file cannot be read.
  KnownHosts(LIBSSH2_SESSION* session, const std::string& file);
  ~KnownHosts();
  KnownHosts(const KnownHosts&) = delete;
  KnownHosts& operator=(const KnownHosts&) = delete;

  // The host-key algorithms for the keys held for `name`, in the order the file
  // lists those keys, each type once (an RSA key admits rsa-sha2-512,
  // rsa-sha2-256 and ssh-rsa).
  std::vector<std::string> host_key_algorithms(const std::string& name) const;

  // True when `key` (the raw blob the server presented) is held for `name`.
  bool holds(const std::string& name, const char* key, size_t key_length, int libssh2_key_type) const;

 private:
  LIBSSH2_KNOWNHOSTS* hosts_ = nullptr;
};

// The host-key algorithms for `host`:`port` in `file` that this build of libssh2
// supports, in preference order. Throws SettingsError when the file cannot be
// read, holds no key for the server, or holds only types this build lacks.
std::vector<std::string> host_key_preference(const std::string& file, const std::string& host, int port);

}  // namespace respaldo
