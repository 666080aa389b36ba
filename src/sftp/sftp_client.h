// Our own SFTP (version 3) client over a channel running the server's "sftp"
// subsystem (sftp_channel.h): the request engine. libssh2's SFTP layer waits
// for the answer to every open, close and stat, and writes at most 30000 bytes
// a request; here
// requests go out without waiting for one another, the answers are matched to
// their requests by id as they come, and the requests of many files can be on
// their way at once. Each file's writes, its flush to disk, its close and the
// stat of the copy follow one another without a wait in between. Only the
// write data queued or unanswered is bounded, across all files together.
//
// A server whose connection stays alive while its sftp-server is stuck would
// keep a run waiting for ever: once requests are outstanding and the client has
// waited kSftpSilenceFactor x the connection's timeout without any SFTP reply,
// the session is given up, and every later request fails at once. That wait is
// measured on the clock the session was given, in the time spent waiting for
// the channel only: the run's own work in between is no silence of the server.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "fs/file_reader.h"
#include "sftp/block_digests.h"
#include "sftp/rate_budget.h"
#include "sftp/sftp_channel.h"
#include "sftp/sftp_session.h"
#include "sftp/split_copy.h"

namespace respaldo {

struct SftpOptions {
  // Ask the server to flush each copy to its disk before the close, when it
  // offers fsync@openssh.com.
  bool fsync = true;
  // The connection's timeout, of which a single request gets kSftpSilenceFactor
  // times.
  std::chrono::seconds timeout{60};
  // Write data queued or unanswered at most in this session, all its files
  // together (see kMaxBytesInFlight); sessions sharing a connection each take
  // a share of the run's memory.
  std::size_t bytes_in_flight = 8 * 1024 * 1024;
  // The run's limit on the rate of file data, shared by every session of the
  // connection; none when null.
  std::shared_ptr<RateBudget> rate_budget = nullptr;
  // Ask at the opening whether the server answers check-file-name (what
  // SftpExtensions::digests tells), unless `server_digests` already says, as
  // an earlier session of the same connection found.
  bool ask_for_digests = false;
  std::optional<bool> server_digests{};
};

class SftpClient : public SftpSession {
 public:
  // Agrees on version 3 with the server at the other end of `channel` and asks
  // what it offers.
  SftpClient(std::unique_ptr<SftpChannel> channel, SftpOptions options, const Clock& clock = steady_clock());
  ~SftpClient() override;
  SftpClient(const SftpClient&) = delete;
  SftpClient& operator=(const SftpClient&) = delete;

  void start_stat(const std::string& path, SftpDone done) override;
  void start_lstat(const std::string& path, SftpDone done) override;
  void start_mkdir(const std::string& path, SftpDone done) override;
  void start_rmdir(const std::string& path, SftpDone done) override;
  void start_upload(LocalFileReader& local, const std::string& remote, CreateMode mode, SftpDone done) override;
  void start_planned_upload(LocalFileReader& local, const std::string& remote, UploadPlan plan,
                            SftpDone done) override;
  // start_planned_upload of a copy written in ranges (split_copy.h): this
  // session creates it (or opens the part it goes on from), writes ranges of
  // it as they come, and once every range is answered and every other writer
  // has closed the file, flushes, closes and stats it.
  void start_split_upload(LocalFileReader& local, const std::string& remote, UploadPlan plan,
                          std::shared_ptr<SplitCopy> split, SftpDone done);
  // Joins a copy another session of the connection is writing in ranges: opens
  // it for writing (never creating or truncating it), writes ranges until none
  // are left, and closes it. Nobody waits for its outcome: a failure fails the
  // copy, and a refused open just leaves the ranges to the others. It writes
  // only once the server showed that the name holds a regular file no longer
  // than the copy (LSTAT, asked before the open) and that the handle opened
  // is one (FSTAT): a link put at the name is never written through.
  void start_range_writer(std::shared_ptr<SplitCopy> split);
  // Copies of other sessions this one helps write.
  std::size_t range_writers() const { return range_writers_; }
  void start_posix_rename(const std::string& from, const std::string& to, SftpDone done) override;
  void start_rename(const std::string& from, const std::string& to, SftpDone done) override;
  void start_rename_and_look(const std::string& from, const std::string& to, bool posix, SftpDone done) override;
  void start_remove(const std::string& path, SftpDone done) override;
  void start_create_file(const std::string& path, SftpDone done) override;
  void start_list(const std::string& path, RemoteNameFilter keep, SftpDone done) override;
  void wait_for_answers() override;
  std::size_t outstanding() const override { return outstanding_; }
  // Lost as SftpSession says, except that a server that sent what makes no
  // sense (a reply to nothing asked, a packet of no known type) is faulty,
  // not lost: asking it again over a new connection would be answered alike.
  std::optional<std::string> lost() const override;
  bool faulted() const { return faulted_; }
  void abandon_requests() override;
  bool offers_posix_rename() const override { return extensions_.posix_rename; }
  SftpExtensions offered_extensions() const override { return extensions_; }
  void close() override;

  // Write data queued or unanswered at most, all files together: enough to
  // keep the server's channel window (2 MiB for OpenSSH) full across a long
  // round trip, and what bounds the memory a run takes for its data.
  static constexpr std::size_t kMaxBytesInFlight = 8 * 1024 * 1024;

  // A single request may take this many times the connection's timeout: the
  // flush of a large file to a slow disk gets minutes, not for ever.
  static constexpr int kSftpSilenceFactor = 5;

  // Data of copies read back asked for and not yet answered, all copies
  // together: apart from the writes' budget, since reading back follows the
  // writing, and enough to keep a long round trip busy in one session.
  static constexpr std::size_t kMaxReadBackInFlight = 16 * 1024 * 1024;

  // The server's digests of a copy come in one reply, 32 bytes a MiB: copies
  // larger than this are checked by reading them back instead.
  static constexpr std::uint64_t kLargestCopyForDigests = 128ull * 1024 * 1024 * 1024;

  // For several sessions on one connection (sftp_session_pool.h), which must
  // not wait on one session while another has something to do: one round
  // without a wait, and what the pool needs to decide on its wait.
  //
  // Queues the writes there is room for, sends what is queued and takes in
  // what has arrived, handing each complete reply to its request. Returns
  // whether anything moved. A Failure gives this session up (its outstanding
  // requests end with it, as in wait_for_answers) and counts as a move; only
  // the user's interruption leaves by exception.
  bool exchange_without_waiting();
  // Whether outcomes wait to be handed over by hand_over_outcomes().
  bool has_outcomes_ready() const { return !ready_.empty(); }
  void hand_over_outcomes() { hand_over_ready(); }
  // Whether requests have gone (or are queued) and are still unanswered.
  bool awaiting_answers() const { return !pending_.empty(); }
  // When file data held back by the rate budget may go; absent when none is.
  std::optional<Clock::time_point> waiting_for_budget_until() const { return budget_wake_; }
  bool given_up() const { return given_up_.has_value(); }
  std::exception_ptr why_given_up() const { return given_up_failure(); }
  // Replies taken in so far: a pool counts silence only for a session that
  // got none.
  std::uint64_t replies_taken() const { return replies_taken_; }
  // How much longer the server may stay silent on this session before it is
  // given up; absent when no reply is owed.
  std::optional<Clock::duration> silence_left() const;
  // Adds time spent waiting without a reply from this session to its silence;
  // once the limit is reached, the session is given up with the failure that
  // names `what`.
  void count_silence(Clock::duration waited, const std::string& what);
  // Gives the session up with `failure`: its oldest outstanding request ends
  // with it, every other one as given up.
  void give_up(std::exception_ptr failure) { fail_everything(failure); }
  // Gives the session up for `reason`, found elsewhere (another session on
  // the connection): every outstanding request ends as given up.
  void give_up_because(const std::string& reason);
  // Why the session was given up (empty while it was not).
  std::string given_up_reason() const { return given_up_.value_or(""); }
  // What the oldest outstanding request is, for the description of a wait.
  std::string oldest_request() const;
  // Waits on the channel (for all the channels of its connection).
  void wait_for_channel(const std::string& what, std::optional<Clock::time_point> until) { channel_->wait(what, until); }
  std::uint64_t connection_received() const { return channel_->received_so_far(); }
  // Whether this session's channel may hold a packet sent in part, which only
  // its own next write (or read) finishes, never a wait on the connection.
  bool sending_midway() const { return channel_->sending_midway(); }
  // While held, the session sends no new packet: it only finishes the one its
  // channel sent in part, so that a further session can be opened.
  void hold_sending(bool hold) { hold_sending_ = hold; }
  // Offers the channel once more the bytes of a packet it sent only in part
  // (and has it finish a read's), without waiting: libssh2 lets go of a
  // connection only once no packet is left half sent, and only this channel's
  // write (or read) finishes this one. For a session being let go of; a
  // failure only ends the trying.
  void finish_half_sent_packet() noexcept;
  // The first step of close(), which does not wait for the server: a session
  // given up or closed has nothing to say.
  void begin_close() {
    if (!closed_ && !given_up_) channel_->begin_close();
  }

 private:
  struct Reply {
    std::uint8_t type = 0;
    std::string_view body;  // after the request id; valid while it is handled
  };
  // A request sent and not yet answered. `on_reply` may throw a Failure, which
  // then goes to `on_failure`, as does the failure of the connection.
  struct Request {
    std::string what;
    std::function<void(const Reply&)> on_reply;
    std::function<void(std::exception_ptr)> on_failure;
  };
  // Where a file on its way stands.
  enum class UploadPhase {
    kOpening,  // the open has gone (or, for a part to continue, its lstat); no handle yet
    kChecking, // the part to continue is open: its checks are out, and the
               // writing waits for their answers
    kWriting,  // the handle is ours: writes go out as the data budget allows
    kAwaitingRanges,  // a copy written in ranges: no range is left to take,
                      // and the flush waits until every range is answered and
                      // every other writer has closed the file
    kClosing,  // no more writes: the last requests have gone (the flush, the
               // stat of the open file, the close, the LSTAT of the copy's
               // name and what checks its content; after a failure only the
               // close, if there is a handle); the outcome is handed over once
               // they are answered, and once what they call for is done (a
               // copy read back, a link removed)
    kReadingBack,  // the copy, closed, is read back through a handle of its own,
                   // as the data budget allows, and hashed as it comes
  };
  struct Upload {
    LocalFileReader* local = nullptr;
    std::string remote;
    SftpDone done;
    UploadPlan plan;  // plan.mode: how a copy written from its start is created
    bool removed_what_was_there = false;  // the one retry of an exclusive create
    UploadPhase phase = UploadPhase::kOpening;
    std::string handle;
    std::uint64_t offset = 0;
    std::uint64_t expected_size = 0;  // from the local file when it started
    std::size_t unanswered = 0;       // its requests sent and not yet answered
    std::exception_ptr failure;  // the first, whichever request or the local file it came from
    bool open_refused = false;
    RemoteAttributes attributes;
    std::optional<RemoteAttributes> open_file_attributes;  // what the stat of the open file said
    bool check_failed = false;        // the part to continue is not the local file's beginning
    std::uint64_t continued_at = 0;   // where the writing went on from a part
    std::uint64_t next_flush_at = 0;  // with plan.flush_every: the offset whose write asks for a flush
    // A copy written in ranges with other sessions; `range_writer`: this
    // session only writes ranges of a copy another one created.
    std::shared_ptr<SplitCopy> split;
    bool range_writer = false;
    std::uint64_t range_end = 0;  // the end of the range being written
    std::uint64_t confirmed_flush = 0;  // the longest length a flush confirmed
    // The content check: the digests of the bytes sent (of a copy in ranges,
    // the split's own), kept only when the copy's content is to be checked.
    std::shared_ptr<BlockDigests> digests;
    CopyCheck check = CopyCheck::kSize;
    bool attributes_of_handle = false;  // the server refused to LSTAT the name
    // What holds the copy's name is not the copy (a link, say): removed, never
    // followed, once the handles are closed.
    bool remove_name = false;
    // A session that joins a copy: its first write went, and the others wait
    // for its answer.
    bool first_write_sent = false;
    bool awaiting_first_write = false;
    // Reading the copy back (in content mode, where the server's digests were
    // not to be had): its open sent, its handle, the next byte to ask for.
    bool read_open_sent = false;
    std::string read_handle;
    std::uint64_t next_read = 0;
    std::unique_ptr<ReadBackCheck> read_back;
  };
  // A request on its way out. The buffers of write requests are large and are
  // used again: a fresh one for every block meant zero-filling and faulting in
  // new pages, which cost more than the encryption.
  struct Outgoing {
    std::unique_ptr<char[]> bytes;
    std::size_t size = 0;
    std::size_t capacity = 0;
  };

  void agree_on_version(const std::string& what);
  // What the server answers beyond its version: its limits (where it offers
  // limits@openssh.com) and whether it hashes copies (where asked), in one
  // round trip.
  void ask_what_the_server_answers(const std::string& what);
  // Queues a request whose reply goes to `request`; returns its id. `ahead`:
  // before every request queued and not yet begun, for one that depends on
  // none of them.
  std::uint32_t send_request(std::uint8_t type, const std::string& payload, Request request, bool ahead = false);
  // Sends what is queued and takes in what has arrived, once, handing each
  // complete reply to its request; waits for the channel when neither moved.
  void pump(const std::string& what);
  // The part of pump() that does not wait; returns whether anything moved.
  bool exchange(const std::string& what);
  // The part that waits for the channel, under the silence rule.
  void wait_for_reply_or_room(const std::string& what);
  void handle_replies(const std::string& what);
  // Whether a reply is owed: the silence rule counts only while one is.
  bool awaiting_reply() const { return !pending_.empty() || awaiting_version_; }
  void note_request_going_out();
  void throw_if_given_up() const;
  std::exception_ptr given_up_failure() const;
  // Ends every outstanding request with `failure` (the oldest) or with the
  // session's given-up failure (all others).
  void fail_everything(std::exception_ptr failure);
  void hand_over(SftpDone done, SftpOutcome outcome);
  void hand_over_ready();
  // The reading of a reply that is a status only.
  static RemoteAttributes ok_reply(const Reply& reply, const std::string& what);
  // A folder being listed: its handle, once open, and the entries kept.
  struct Listing;
  void read_listing(const std::shared_ptr<Listing>& listing);
  void end_listing(const std::shared_ptr<Listing>& listing, std::exception_ptr failure);
  // Starts a request with one reply whose outcome goes straight to `done`.
  void start_simple(std::uint8_t type, const std::string& payload, std::string what, SftpDone done,
                    std::function<RemoteAttributes(const Reply&, const std::string&)> read_reply);
  bool can_take_requests() const { return !given_up_ && !closed_; }

  // Queues writes of the uploads in kWriting, oldest first, as far as the data
  // budget allows, and the flush, close and stat of those read to their end.
  void feed_writes();
  // Returns false when the budget has no room for another write.
  bool queue_write(Upload& upload);
  bool queue_range_write(Upload& upload);
  // Whether a write of `block` bytes may go now; where the rate budget holds
  // it back, notes when it may.
  bool has_room_for(std::size_t block);
  // The same for a read of a copy being read back.
  bool has_room_for_read(std::size_t length);
  // Whether the rate budget lets `bytes` go now; notes when it may if not.
  bool rate_allows(std::size_t bytes);
  // Queues `packet`, a write of `filled` bytes at `offset` whose data already
  // follows room for its header; `on_written` is told once the server
  // answered it.
  void queue_write_request(Upload& upload, Outgoing packet, std::uint64_t offset, std::size_t filled,
                           std::function<void(Upload&)> on_written);
  // `ahead`: the length was answered already, so the flush need not wait
  // behind the writes queued since.
  void send_flush_on_the_way(Upload& upload, std::uint64_t length, bool ahead);
  void start_any_upload(LocalFileReader& local, const std::string& remote, UploadPlan plan,
                        std::shared_ptr<SplitCopy> split, SftpDone done);
  // The creator of a copy written in ranges: flushes what every writer has
  // written so far, and goes on to the close once the copy is whole.
  void advance_split_copy(Upload& upload);
  // This session has no more range of the copy to write.
  void ranges_done(Upload& upload);
  void send_open(Upload& upload);
  // Continuing a part: its lstat, then its open for reading and writing, then
  // the checks through that handle.
  void send_lstat_to_continue(Upload& upload);
  void send_open_to_continue(Upload& upload);
  void send_check_read(Upload& upload, std::uint64_t offset, std::uint64_t length);
  void checks_answered(Upload& upload);
  // The part cannot be continued: its handle (if any) is closed and the copy
  // is written from its start.
  void start_over(Upload& upload);
  // Adds the file's bytes below `end` to the digests of what is sent: a
  // copy that goes on from a cut part was sent that far by an earlier run.
  void hash_local_prefix(Upload& upload, std::uint64_t end);
  void start_writing(Upload& upload, std::uint64_t offset);
  bool flushes() const { return options_.fsync && extensions_.fsync; }
  void finish_sending(Upload& upload);
  // Whether the copy's content is to be checked, as the plan and the server
  // allow: by the server's digests, or (in content mode) by reading it back.
  bool checks_content(const Upload& upload) const;
  bool asks_for_server_digests(const Upload& upload) const;
  // The copy's name holds a regular file of the size the upload sent, and
  // every byte sent was hashed: what a content check needs to be meaningful.
  bool content_comparable(const Upload& upload) const;
  void send_server_digest_request(Upload& upload);
  void server_digests_answered(Upload& upload, const Reply& reply);
  void send_open_to_read_back(Upload& upload);
  // Queues reads of the copy being read back; returns false when the budget
  // has no room for another.
  bool queue_read_back(Upload& upload);
  void send_read_back(Upload& upload, std::uint64_t offset, std::uint64_t length);
  // What a JOINED writer's LSTAT or FSTAT found: throws unless a regular file
  // no longer than the copy.
  static void check_joined_copy(const Upload& upload, const RemoteAttributes& attributes, const std::string& what);
  void upload_failed(Upload& upload, std::exception_ptr failure);
  void finish_if_answered(Upload& upload);
  // The last requests were answered: what they call for next (reading the
  // copy back, closing a read handle, removing a link), or the outcome.
  void after_last_answers(Upload& upload);
  void forget(const Upload& upload);
  // A request of `upload`'s: counted as unanswered until its reply, whose
  // failure (`on_reply` throwing) fails the upload.
  Request upload_request(Upload& upload, std::string what, std::function<void(Upload&, const Reply&)> on_reply);
  void send_upload_request(Upload& upload, std::uint8_t type, const std::string& payload, std::string what,
                           std::function<void(Upload&, const Reply&)> on_reply, bool ahead = false);

  Outgoing buffer_for(std::size_t capacity);
  void queue(Outgoing packet);
  void queue_ahead(Outgoing packet);
  void keep_for_reuse(Outgoing buffer);

  std::unique_ptr<SftpChannel> channel_;
  SftpOptions options_;
  const Clock& clock_;
  bool closed_ = false;
  std::uint32_t next_id_ = 1;

  std::deque<Outgoing> outbox_;
  std::size_t outbox_sent_ = 0;  // bytes of outbox_.front() already sent
  std::vector<Outgoing> spare_;
  std::string inbox_;
  bool awaiting_version_ = false;
  std::optional<std::string> version_;
  std::map<std::uint32_t, Request> pending_;  // by id: the oldest first
  std::list<Upload> uploads_;                 // in the order they started
  std::deque<std::pair<SftpDone, SftpOutcome>> ready_;
  // Requests started here whose outcome has not been handed over yet.
  std::size_t outstanding_ = 0;
  // Write data queued or unanswered, all uploads together: the data budget.
  std::size_t bytes_in_flight_ = 0;
  // Reads of copies read back, asked for and not yet answered.
  std::size_t read_bytes_in_flight_ = 0;

  // Time spent waiting for the channel while a reply was owed, since the last
  // reply (or since the first request of a quiet spell went out).
  Clock::duration waited_without_reply_{};
  std::optional<std::string> given_up_;
  // Given up by abandon_requests(), not by the server or the connection.
  bool abandoned_ = false;
  // Given up for a packet of the server's that made no sense (see faulted()).
  bool faulted_ = false;
  std::uint64_t replies_taken_ = 0;
  // Set by feed_writes() when the rate budget held a write back.
  std::optional<Clock::time_point> budget_wake_;
  SftpExtensions extensions_;
  std::size_t range_writers_ = 0;
  bool hold_sending_ = false;
  std::uint32_t write_size_ = 32 * 1024;
  std::uint32_t read_size_ = 32 * 1024;
  // Reads of a copy read back whole: as large as the server takes.
  std::uint32_t read_back_size_ = 32 * 1024;
};

}  // namespace respaldo
