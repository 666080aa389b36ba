#include "ssh/sftp_over_ssh.h"

#include <libssh2.h>

#include "base/failure.h"

namespace respaldo {
namespace {

// What the server may send on the channel before it hears that we read it:
// a copy read back whole keeps this much on its way, where libssh2's default
// of 2 MiB would bound a session to 2 MiB a round trip. Uploads get nothing
// but small answers on it.
constexpr unsigned int kReceiveWindow = 16 * 1024 * 1024;

// What an opening's failures are named.
constexpr const char* kOpening = "opening the SFTP session";

class Libssh2SftpChannel : public SftpChannel {
 public:
  // Takes over `channel`, on which the server runs the sftp subsystem.
  Libssh2SftpChannel(Libssh2Connection& connection, LIBSSH2_CHANNEL* channel)
      : connection_(connection), channel_(channel) {
    // What the server writes on the channel's error stream is of no use here,
    // and left unread it would fill the channel's window.
    libssh2_channel_handle_extended_data2(channel_, LIBSSH2_CHANNEL_EXTENDED_DATA_IGNORE);
  }
  ~Libssh2SftpChannel() override { abandon(); }
  Libssh2SftpChannel(const Libssh2SftpChannel&) = delete;
  Libssh2SftpChannel& operator=(const Libssh2SftpChannel&) = delete;

  std::size_t write(std::string_view data, const std::string& what) override {
    const ssize_t sent = libssh2_channel_write_ex(channel_, 0, data.data(), data.size());
    if (sent == LIBSSH2_ERROR_EAGAIN) {
      // Perhaps this channel's packet, sent in part: only this channel's next
      // write finishes it. Once a write of it goes through, none is left.
      if (blocked_sending()) write_midway_ = true;
      return 0;
    }
    if (sent < 0) throw connection_.failure(what);
    if (sent > 0) write_midway_ = false;
    return static_cast<std::size_t>(sent);  // 0: the server's window is full
  }

  std::size_t read(char* buffer, std::size_t size, const std::string& what) override {
    const ssize_t got = libssh2_channel_read_ex(channel_, 0, buffer, size);
    if (got == LIBSSH2_ERROR_EAGAIN) {
      // A read first widens the channel's window, a packet of its own that
      // only this channel's next read finishes. Whether it is still on its
      // way is what this very call left libssh2 blocked on: a read that
      // finished it and then found nothing to read is blocked on reading.
      read_midway_ = blocked_sending();
      return 0;
    }
    if (got < 0) throw connection_.failure(what);
    if (got > 0) read_midway_ = false;
    if (got == 0 && libssh2_channel_eof(channel_)) throw Failure(what + ": the server ended the SFTP session");
    return static_cast<std::size_t>(got);
  }

  void finish_half_sent_read() noexcept override {
    // A read in the middle of widening the window sends the rest of that
    // packet before anything else; it may then fail on a connection that is
    // gone, which ends the trying as well.
    for (int tries = 0; tries < 3 && read_midway_ && channel_ != nullptr; ++tries) {
      char dropped[1];
      const ssize_t got = libssh2_channel_read_ex(channel_, 0, dropped, sizeof dropped);
      read_midway_ = got == LIBSSH2_ERROR_EAGAIN && blocked_sending();
    }
  }

  void wait(const std::string& what, std::optional<Clock::time_point> until) override {
    // The engine takes in what arrives each time round, so the wait may end on
    // an arrival even while libssh2 waits to send.
    connection_.wait_for_socket(what, until, true);
  }

  std::uint64_t received_so_far() const override { return connection_.received_so_far(); }

  // libssh2's own account of it is cleared by any channel's write onto a
  // full window, while the packet still waits: this channel keeps its own.
  bool sending_midway() const override { return write_midway_ || read_midway_; }

  std::uint64_t send_window() const override {
    // (The window the server opened the channel with says nothing: OpenSSH
    // opens it at 0 and widens it once the subsystem runs.)
    return channel_ == nullptr ? 0 : libssh2_channel_window_write_ex(channel_, nullptr);
  }

  void throw_if_given_up() const override { connection_.throw_if_given_up(); }

  void begin_close() override {
    if (channel_ == nullptr || eof_sent_) return;
    connection_.prepare_to_close();
    LIBSSH2_CHANNEL* channel = channel_;
    if (connection_.retry([&] { return libssh2_channel_send_eof(channel); }, "closing the SFTP session") != 0) {
      throw connection_.failure("closing the SFTP session (end of data)");
    }
    eof_sent_ = true;
  }

  void close() override {
    if (channel_ == nullptr) return;
    connection_.prepare_to_close();
    LIBSSH2_CHANNEL* channel = channel_;
    channel_ = nullptr;
    const auto closing = [&](auto call) { return connection_.retry(call, "closing the SFTP session"); };
    const auto fail = [&](const char* step) {
      Failure failure = connection_.failure(std::string("closing the SFTP session (") + step + ")");
      libssh2_channel_free(channel);
      return failure;
    };
    // End of our data makes the server's sftp-server finish and say so; only
    // then is the channel closed from both sides.
    if (!eof_sent_ && closing([&] { return libssh2_channel_send_eof(channel); }) != 0) throw fail("end of data");
    if (closing([&] { return libssh2_channel_wait_eof(channel); }) != 0) throw fail("server's end");
    if (closing([&] { return libssh2_channel_close(channel); }) != 0) throw fail("close");
    if (closing([&] { return libssh2_channel_wait_closed(channel); }) != 0) throw fail("wait");
    if (closing([&] { return libssh2_channel_free(channel); }) != 0) {
      throw connection_.failure("closing the SFTP session");
    }
  }

  void abandon() noexcept override {
    if (channel_ == nullptr) return;
    LIBSSH2_CHANNEL* channel = channel_;
    channel_ = nullptr;
    try {
      connection_.prepare_to_close();
      connection_.retry([&] { return libssh2_channel_free(channel); }, "closing the SFTP session");
    } catch (...) {
      // The session's own freeing takes the channel with it.
    }
  }

 private:
  bool blocked_sending() const {
    return (libssh2_session_block_directions(connection_.session()) & LIBSSH2_SESSION_BLOCK_OUTBOUND) != 0;
  }

  Libssh2Connection& connection_;
  LIBSSH2_CHANNEL* channel_ = nullptr;
  bool eof_sent_ = false;
  bool write_midway_ = false;
  bool read_midway_ = false;
};

// The channel open, then the subsystem's start, each a request the server
// answers; every call goes as far as libssh2 gets without waiting.
class Libssh2SftpChannelOpening : public SftpChannelOpening {
 public:
  explicit Libssh2SftpChannelOpening(Libssh2Connection& connection) : connection_(connection) {}
  ~Libssh2SftpChannelOpening() override {
    // An opening let go of while libssh2 holds its state spoils the
    // connection's next one, which the connection then refuses.
    connection_.give_back_channel_opening_turn(this, false);
    if (channel_ != nullptr) {
      LIBSSH2_CHANNEL* channel = channel_;
      channel_ = nullptr;
      try {
        connection_.prepare_to_close();
        connection_.retry([&] { return libssh2_channel_free(channel); }, kOpening);
      } catch (...) {
        // The session's own freeing takes the channel with it.
      }
    }
  }
  Libssh2SftpChannelOpening(const Libssh2SftpChannelOpening&) = delete;
  Libssh2SftpChannelOpening& operator=(const Libssh2SftpChannelOpening&) = delete;

  std::unique_ptr<SftpChannel> go_on() override {
    connection_.throw_if_given_up();
    midway_ = false;
    LIBSSH2_SESSION* session = connection_.session();
    // The turn is held up to the subsystem's start: libssh2 takes an answer
    // of the kind it waits for that is meant for another channel (another
    // opening's) as a failure of its own.
    if (!connection_.take_channel_opening_turn(this)) return nullptr;
    if (channel_ == nullptr) {
      channel_ = libssh2_channel_open_ex(session, "session", sizeof "session" - 1, kReceiveWindow,
                                         LIBSSH2_CHANNEL_PACKET_DEFAULT, nullptr, 0);
      if (channel_ == nullptr) {
        if (libssh2_session_last_errno(session) == LIBSSH2_ERROR_EAGAIN) return waiting();
        connection_.give_back_channel_opening_turn(this, true);
        throw connection_.failure(kOpening);
      }
    }
    const int started = libssh2_channel_process_startup(channel_, "subsystem", sizeof "subsystem" - 1, "sftp", 4);
    if (started == LIBSSH2_ERROR_EAGAIN) return waiting();
    connection_.give_back_channel_opening_turn(this, true);
    if (started != 0) {
      const Failure refused = connection_.failure(std::string(kOpening) + ": the server refused the sftp subsystem");
      // The channel goes; the connection carries on with its other sessions.
      LIBSSH2_CHANNEL* channel = channel_;
      channel_ = nullptr;
      connection_.retry([&] { return libssh2_channel_free(channel); }, kOpening);
      throw refused;
    }
    LIBSSH2_CHANNEL* channel = channel_;
    channel_ = nullptr;
    return std::make_unique<Libssh2SftpChannel>(connection_, channel);
  }

  bool sending_midway() const override { return midway_; }

 private:
  std::unique_ptr<SftpChannel> waiting() {
    midway_ = (libssh2_session_block_directions(connection_.session()) & LIBSSH2_SESSION_BLOCK_OUTBOUND) != 0;
    return nullptr;
  }

  Libssh2Connection& connection_;
  LIBSSH2_CHANNEL* channel_ = nullptr;
  bool midway_ = false;
};

}  // namespace

std::unique_ptr<SftpChannelOpening> start_opening_sftp_channel(Libssh2Connection& connection) {
  return std::make_unique<Libssh2SftpChannelOpening>(connection);
}

std::unique_ptr<SftpChannel> open_sftp_channel(Libssh2Connection& connection) {
  Libssh2SftpChannelOpening opening(connection);
  for (;;) {
    if (auto channel = opening.go_on()) return channel;
    connection.wait_for_socket(kOpening);
  }
}

}  // namespace respaldo
