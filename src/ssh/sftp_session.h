// The narrow view of an SSH connection and its SFTP session that the run and the
// transfer work through. The real one speaks to the server through libssh2
// (libssh2_sftp.h); tests put recording fakes in its place.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace respaldo {

class LocalFileReader;

struct RemoteAttributes {
  // Absent when the server's answer carried no size.
  std::optional<std::uint64_t> size;
};

// The SFTP extensions that change how a run goes, as the server offered them.
struct SftpExtensions {
  bool fsync = false;         // fsync@openssh.com: each copy flushed to disk
  bool posix_rename = false;  // posix-rename@openssh.com: a copy replaced whole
  bool limits = false;        // limits@openssh.com: the server's request sizes
};

class SftpSession {
 public:
  virtual ~SftpSession() = default;

  // SSH_FXP_STAT of `path`, sent exactly as given. Throws SftpFailure with the
  // server's status code when the server refuses, Failure for anything else.
  virtual RemoteAttributes stat(const std::string& path) = 0;

  // SSH_FXP_MKDIR of one directory, with no attributes: the server chooses the
  // permissions.
  virtual void mkdir(const std::string& path) = 0;

  // Writes what is left to read of `local`, a file the caller opened, to
  // `remote`, creating or replacing it, closes it, then stats it (SSH_FXP_STAT)
  // and returns what the server reports for the copy. Returns only once the server has acknowledged every write and
  // the close; the stat comes in one call so that an implementation can send it
  // without waiting for the close's answer (the server answers in order).
  virtual RemoteAttributes upload(LocalFileReader& local, const std::string& remote) = 0;

  // Whether the server offers posix-rename@openssh.com, which moves a file over
  // another in one step: what lets a new copy replace the previous one only once
  // it is complete.
  virtual bool offers_posix_rename() const = 0;

  // posix-rename@openssh.com of `from` to `to`, replacing a file at `to`.
  // Throws as stat does.
  virtual void posix_rename(const std::string& from, const std::string& to) = 0;

  // What the server offered when the session opened.
  virtual SftpExtensions offered_extensions() const = 0;

  // Ends the SFTP session.
  virtual void close() = 0;
};

class SshConnection {
 public:
  virtual ~SshConnection() = default;
  // Ends the SSH connection.
  virtual void close() = 0;
};

// What the opening hands to the run. The session is declared last so that it is
// destroyed before the connection it lives on.
struct SftpConnection {
  std::unique_ptr<SshConnection> ssh;
  std::unique_ptr<SftpSession> sftp;
};

}  // namespace respaldo
