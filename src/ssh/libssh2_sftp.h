// The SFTP session over a libssh2 connection.
#pragma once

#include <libssh2_sftp.h>

#include "ssh/libssh2_connection.h"
#include "ssh/sftp_session.h"

namespace respaldo {

class Libssh2Sftp : public SftpSession {
 public:
  // Asks the server for the "sftp" subsystem; throws when it is refused.
  explicit Libssh2Sftp(Libssh2Connection& connection);
  ~Libssh2Sftp() override;
  Libssh2Sftp(const Libssh2Sftp&) = delete;
  Libssh2Sftp& operator=(const Libssh2Sftp&) = delete;

  RemoteAttributes stat(const std::string& path) override;
  void mkdir(const std::string& path) override;
  RemoteAttributes upload(const std::filesystem::path& local, const std::string& remote) override;
  void close() override;

  // Bytes read from the local file and handed to the server per write call:
  // large, so that libssh2 keeps many write requests in flight.
  static constexpr size_t kUploadBlock = 4 * 1024 * 1024;

 private:
  // The failure for an SFTP request that did not succeed: the server's status
  // code when it answered one, libssh2's own description otherwise.
  [[noreturn]] void fail(const std::string& what);

  Libssh2Connection& connection_;
  LIBSSH2_SFTP* sftp_ = nullptr;
};

}  // namespace respaldo
