// The SSH connection as the run sees it: something to end once the work on it
// is done. The real one is Libssh2Connection; tests put loggers in its place.
#pragma once

#include "base/failure.h"

namespace respaldo {

// The opening was refused for who is at either end: the server could not show
// that it is the server (its host key not known, different or revoked), or it
// refused the login. Trying again cannot mend that, and must not try: a key
// that differs may be someone posing as the server.
class AccessRefused : public Failure {
 public:
  using Failure::Failure;
};

class SshConnection {
 public:
  virtual ~SshConnection() = default;
  // Ends the SSH connection.
  virtual void close() = 0;
};

}  // namespace respaldo
