// Our own SFTP (version 3) client over a libssh2 channel running the "sftp"
// subsystem. libssh2's SFTP layer waits for the answer to every open, close
// and stat, and writes at most 30000 bytes a request; here a file's writes,
// its flush to disk, its close and the stat of the copy all go out without
// waiting in between, in large writes, and the answers are then checked in
// order. Directory stats and mkdirs still go one at a time.
//
// A server whose connection stays alive while its sftp-server is stuck would
// keep a run waiting for ever: once requests are outstanding and the client has
// waited kSftpSilenceFactor x the connection's timeout without any SFTP reply,
// the session is given up, and every later request fails at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fs/local_files.h"
#include "ssh/libssh2_connection.h"
#include "ssh/sftp_session.h"

namespace respaldo {

struct SftpOptions {
  // Ask the server to flush each copy to its disk before the close, when it
  // offers fsync@openssh.com.
  bool fsync = true;
};

class SftpClient : public SftpSession {
 public:
  // Opens the channel, starts the "sftp" subsystem and agrees on version 3.
  SftpClient(Libssh2Connection& connection, SftpOptions options);
  ~SftpClient() override;
  SftpClient(const SftpClient&) = delete;
  SftpClient& operator=(const SftpClient&) = delete;

  RemoteAttributes stat(const std::string& path) override;
  void mkdir(const std::string& path) override;
  RemoteAttributes upload(LocalFileReader& local, const std::string& remote) override;
  bool offers_posix_rename() const override { return has_posix_rename_; }
  void posix_rename(const std::string& from, const std::string& to) override;
  SftpExtensions offered_extensions() const override { return {has_fsync_, has_posix_rename_, has_limits_}; }
  void close() override;

  // Write data queued or unanswered at most, per file: enough to keep the
  // server's channel window (2 MiB for OpenSSH) full across a long round trip.
  static constexpr std::size_t kMaxBytesInFlight = 8 * 1024 * 1024;

  // A single request may take this many times the connection's timeout: the
  // flush of a large file to a slow disk gets minutes, not for ever.
  static constexpr int kSftpSilenceFactor = 5;

 private:
  struct Reply {
    std::uint8_t type = 0;
    std::string body;  // after the request id
  };

  std::uint32_t send_request(std::uint8_t type, const std::string& payload);
  // Sends what is queued and takes in what has arrived, once; waits for the
  // socket when neither moved.
  void pump(const std::string& what);
  Reply wait_for(std::uint32_t id, const std::string& what);
  std::optional<Reply> take(std::uint32_t id);
  // Counts a request that is to get a reply.
  void expect_reply();
  void throw_if_given_up() const;
  void parse_inbox(const std::string& what);
  void start(const std::string& what);
  std::string open_for_writing(const std::string& remote);
  // Reads the next block of the file into a WRITE request and queues it;
  // returns the bytes read (0: nothing queued).
  std::size_t queue_write(const std::string& handle, std::uint64_t offset, LocalFileReader& reader,
                          std::deque<std::uint32_t>& writes);

  Libssh2Connection& connection_;
  SftpOptions options_;
  LIBSSH2_CHANNEL* channel_ = nullptr;
  std::uint32_t next_id_ = 1;
  // A request on its way out. The buffers of write requests are large and are
  // used again: a fresh one for every block meant zero-filling and faulting in
  // new pages, which cost more than the encryption.
  struct Outgoing {
    std::unique_ptr<char[]> bytes;
    std::size_t size = 0;
    std::size_t capacity = 0;
  };
  Outgoing buffer_for(std::size_t capacity);
  void queue(Outgoing packet);
  void keep_for_reuse(Outgoing buffer);

  std::deque<Outgoing> outbox_;
  std::size_t outbox_sent_ = 0;  // bytes of outbox_.front() already sent
  std::vector<Outgoing> spare_;
  std::string inbox_;
  std::map<std::uint32_t, Reply> replies_;
  std::optional<Reply> version_;
  // Requests sent or queued whose replies have not come yet, and the time
  // spent waiting for the server while some were, since the last reply.
  std::size_t unanswered_ = 0;
  std::chrono::steady_clock::duration waited_without_reply_{};
  std::optional<std::string> given_up_;
  bool has_fsync_ = false;
  bool has_posix_rename_ = false;
  bool has_limits_ = false;
  std::uint32_t write_size_ = 32 * 1024;
};

}  // namespace respaldo
