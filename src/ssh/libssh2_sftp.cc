#include "ssh/libssh2_sftp.h"

#include <memory>
#include <vector>

#include "base/failure.h"
#include "fs/local_files.h"

namespace respaldo {
namespace {

const char* sftp_status_text(unsigned long status) {
  switch (status) {
    case 1: return "end of file";
    case 2: return "no such file";
    case 3: return "permission denied";
    case 4: return "failure";
    case 5: return "bad message";
    case 6: return "no connection";
    case 7: return "connection lost";
    case 8: return "operation unsupported";
    default: return "unknown error";
  }
}

}  // namespace

Libssh2Sftp::Libssh2Sftp(Libssh2Connection& connection) : connection_(connection) {
  sftp_ = connection_.retry([&] { return libssh2_sftp_init(connection_.session()); });
  if (sftp_ == nullptr) throw connection_.failure("cannot start the SFTP session");
}

Libssh2Sftp::~Libssh2Sftp() {
  if (sftp_ == nullptr) return;
  try {
    close();
  } catch (...) {
  }
}

void Libssh2Sftp::fail(const std::string& what) {
  if (libssh2_session_last_errno(connection_.session()) == LIBSSH2_ERROR_SFTP_PROTOCOL) {
    const unsigned long status = libssh2_sftp_last_error(sftp_);
    throw SftpFailure(what + ": " + sftp_status_text(status), status);
  }
  throw connection_.failure(what);
}

RemoteAttributes Libssh2Sftp::stat(const std::string& path) {
  LIBSSH2_SFTP_ATTRIBUTES attributes{};
  const int rc = connection_.retry([&] {
    return libssh2_sftp_stat_ex(sftp_, path.data(), static_cast<unsigned>(path.size()), LIBSSH2_SFTP_STAT,
                                &attributes);
  });
  if (rc != 0) fail("stat " + path);
  RemoteAttributes result;
  if (attributes.flags & LIBSSH2_SFTP_ATTR_SIZE) result.size = attributes.filesize;
  return result;
}

void Libssh2Sftp::mkdir(const std::string& path) {
  const int rc = connection_.retry([&] {
    return libssh2_sftp_mkdir_ex(sftp_, path.data(), static_cast<unsigned>(path.size()),
                                 LIBSSH2_SFTP_DEFAULT_MODE);
  });
  if (rc != 0) fail("mkdir " + path);
}

RemoteAttributes Libssh2Sftp::upload(const std::filesystem::path& local, const std::string& remote) {
  LocalFileReader reader(local);

  // 0666 is what the server assumes when no mode is sent: its umask decides.
  LIBSSH2_SFTP_HANDLE* handle = connection_.retry([&] {
    return libssh2_sftp_open_ex(sftp_, remote.data(), static_cast<unsigned>(remote.size()),
                                LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_TRUNC, 0666,
                                LIBSSH2_SFTP_OPENFILE);
  });
  if (handle == nullptr) fail("open " + remote);

  // The handle is closed on every way out; after a failure the close is only
  // tidying up, and its own failure would hide the first one. After the user's
  // interruption it is not even tried: the session's close ends it with less
  // waiting, and the process ends right after.
  struct HandleCloser {
    Libssh2Connection& connection;
    LIBSSH2_SFTP_HANDLE* handle;
    ~HandleCloser() {
      if (handle == nullptr) return;
      try {
        connection.retry([&] { return libssh2_sftp_close_handle(handle); });
      } catch (...) {
      }
    }
  } closer{connection_, handle};

  std::vector<char> buffer(kUploadBlock);
  for (;;) {
    const size_t filled = reader.read(buffer.data(), buffer.size());
    if (filled == 0) break;
    size_t sent = 0;
    while (sent < filled) {
      const ssize_t written =
          connection_.retry([&] { return libssh2_sftp_write(handle, buffer.data() + sent, filled - sent); });
      if (written < 0) fail("write " + remote);
      sent += static_cast<size_t>(written);
    }
  }

  closer.handle = nullptr;
  // The server reports a failed write of buffered data at the latest here.
  if (connection_.retry([&] { return libssh2_sftp_close_handle(handle); }) != 0) fail("close " + remote);
  return stat(remote);
}

void Libssh2Sftp::close() {
  if (sftp_ == nullptr) return;
  connection_.prepare_to_close();
  LIBSSH2_SFTP* sftp = sftp_;
  const int rc = connection_.retry([&] { return libssh2_sftp_shutdown(sftp); });
  sftp_ = nullptr;
  if (rc != 0) throw connection_.failure("closing the SFTP session");
}

}  // namespace respaldo
