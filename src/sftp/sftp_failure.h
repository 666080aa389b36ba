// How the SFTP server refused a request.
#pragma once

#include <string>

#include "base/failure.h"

namespace respaldo {

// A failure the server reported with an SFTP status code, so that callers can
// tell "no such file" apart from every other refusal.
class SftpFailure : public Failure {
 public:
  SftpFailure(const std::string& description, unsigned long status)
      : Failure(description), status_(status) {}
  unsigned long status() const { return status_; }

 private:
  unsigned long status_;
};

// SSH_FX_NO_SUCH_FILE of the SFTP protocol.
inline constexpr unsigned long kSftpNoSuchFile = 2;

}  // namespace respaldo
