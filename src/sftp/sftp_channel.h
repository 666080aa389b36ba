// The byte stream an SFTP session runs on: an SSH channel running the "sftp"
// subsystem on the server. The request engine (sftp_request_engine.h) needs no more of
// SSH than this; the SSH side implements it over libssh2 (ssh/sftp_over_ssh.h),
// and the engine's tests put a scripted server behind it.
//
// Nothing here waits except wait(). Every call may throw a Failure that
// describes what went wrong with the connection under the channel, in terms
// of `what`, the operation the engine is waiting to complete.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace respaldo {

class SftpChannel {
 public:
  virtual ~SftpChannel() = default;

  // Hands over as much of `data` as the channel takes now and returns how much:
  // 0 when the server's window is full or the connection cannot send now. A
  // write that returns 0 may still have taken some of `data` into a packet it
  // could only send in part: the next write must offer the same bytes again.
  virtual std::size_t write(std::string_view data, const std::string& what) = 0;

  // Copies what the server has sent, up to `size` bytes, into `buffer` and
  // returns how much; 0 when nothing is waiting. It takes in all that has
  // arrived before it hands any of it over, so a read that fills less than
  // `size` leaves nothing waiting. A server that ended the channel is a Failure
  // ("WHAT: the server ended the SFTP session").
  virtual std::size_t read(char* buffer, std::size_t size, const std::string& what) = 0;

  // Waits until the connection may move again: something arrived, or there is
  // room to send what it still holds. Returns without a failure at `until`.
  // The connection's own limits apply here: a server silent for its timeout
  // gives the whole connection up (a Failure naming `what`).
  virtual void wait(const std::string& what, std::optional<Clock::time_point> until) = 0;

  // How many bytes the connection under the channel has taken in so far, for
  // all the channels it carries together. Several sessions on one connection
  // share its socket: reading for one takes in, and keeps, what arrives for
  // the others. A round over every channel in which this did not change has
  // seen each of them as it stands, so only then may a wait block. A channel
  // alone on its connection may leave it at 0.
  virtual std::uint64_t received_so_far() const { return 0; }

  // Whether this channel may have left the connection a packet it could send
  // only in part. The connection sends nothing else until this channel writes
  // (or reads) again, so nothing may wait on the connection for anything else
  // meanwhile: the opening of another channel, say.
  virtual bool sending_midway() const { return false; }

  // Finishes, without waiting, a packet that a read of this channel left sent
  // in part: each read first widens the server's window in a packet of its
  // own, which only this channel's next read finishes, and the connection
  // lets go of the session only once no packet is left half sent. For a
  // channel being let go of: what the read takes in is dropped.
  virtual void finish_half_sent_read() noexcept {}

  // What the server's window lets the channel send now, without the server
  // telling that it took in more: all of the window while nothing is on its
  // way (OpenSSH: 2 MiB). Over a long round trip the window bounds what one
  // session carries, a window per round trip. 0 when unknown.
  virtual std::uint64_t send_window() const { return 0; }

  // Throws the failure that gave the connection up, if it was.
  virtual void throw_if_given_up() const = 0;

  // Ends the channel in order (our end of data, the server's, the close),
  // within the connection's limit for closing.
  virtual void close() = 0;

  // Sends our end of data without waiting for the server's: close() then
  // goes on from there. Several sessions closing at once each say so first,
  // so that their servers finish together rather than one after another.
  virtual void begin_close() {}

  // Lets go of the channel without waiting for the server, which may never
  // answer again.
  virtual void abandon() noexcept = 0;
};

// A further channel being opened on a connection that already carries
// sessions: moved on one step at a time from the sessions' wait loop, so that
// their data keeps flowing while the server answers the opening (a channel
// open and the start of the subsystem, a round trip each).
//
// Nothing here waits. Several openings may be under way on one connection;
// where the connection takes one channel opening at a time, the others wait
// their turn inside go_on().
class SftpChannelOpening {
 public:
  virtual ~SftpChannelOpening() = default;

  // Moves the opening on as far as it goes without waiting. Returns the
  // channel once the server runs the sftp subsystem on it (the opening is
  // then spent), null while the server has still to answer. A Failure when
  // the server refuses the channel or the subsystem, or the connection
  // failed. After a null return the connection's wait is what tells that the
  // opening may move again, as for a channel's own reads and writes.
  virtual std::unique_ptr<SftpChannel> go_on() = 0;

  // As SftpChannel::sending_midway, for the opening's own requests.
  virtual bool sending_midway() const { return false; }
};

}  // namespace respaldo
