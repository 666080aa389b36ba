// The SSH connection as the run sees it: something to end once the work on it
// is done. The real one is Libssh2Connection; tests put loggers in its place.
#pragma once

namespace respaldo {

class SshConnection {
 public:
  virtual ~SshConnection() = default;
  // Ends the SSH connection.
  virtual void close() = 0;
};

}  // namespace respaldo
