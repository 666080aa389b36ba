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

// Status codes of the SFTP protocol that the run tells apart. The last is
// newer than version 3, but servers speaking version 3 send it too.
inline constexpr unsigned long kSftpEof = 1;
inline constexpr unsigned long kSftpNoSuchFile = 2;
inline constexpr unsigned long kSftpPermissionDenied = 3;
inline constexpr unsigned long kSftpFailure = 4;
inline constexpr unsigned long kSftpBadMessage = 5;
inline constexpr unsigned long kSftpOperationUnsupported = 8;
inline constexpr unsigned long kSftpFileAlreadyExists = 11;

}  // namespace respaldo
