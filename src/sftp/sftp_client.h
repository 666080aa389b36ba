// The steps of the SFTP session's operations over the request engine
// (sftp_request_engine.h), which it owns: uploads (each file's writes, its
// flush to disk, its close and the checks of the copy follow one another
// without a wait in between), listings and the simple requests. Many files can
// be on their way at once; only the write data queued or unanswered is
// bounded, across all files together. The engine's wait loop hands the
// outcomes over (exchange_until_outcomes), for this session alone or for a
// pool of sessions on one connection (sftp_session_pool.h).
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
#include "sftp/sftp_request_engine.h"
#include "sftp/sftp_session.h"
#include "sftp/split_copy.h"

namespace respaldo {

struct SftpOptions {
  // Ask the server to flush each copy to its disk before the close, when it
  // offers fsync@openssh.com.
  bool fsync = true;
  // The connection's timeout, of which a reply owed gets
  // SftpRequestEngine::kSilenceFactor times.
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
  // A further session of a connection, opened without waiting as its engine
  // is driven (SftpRequestEngine's second constructor): it takes requests
  // only once engine().opening() is false.
  SftpClient(std::unique_ptr<SftpChannelOpening> channel_opening, SftpOptions options,
             const Clock& clock = steady_clock());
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
  std::size_t outstanding() const override { return engine_.outstanding(); }
  // Lost as SftpSession says, except that a server that sent what makes no
  // sense (a reply to nothing asked, a packet of no known type) is faulty,
  // not lost: asking it again over a new connection would be answered alike.
  std::optional<std::string> lost() const override { return engine_.lost(); }
  void abandon_requests() override;
  bool offers_posix_rename() const override { return engine_.extensions().posix_rename; }
  SftpExtensions offered_extensions() const override { return engine_.extensions(); }
  void close() override;

  // Write data queued or unanswered at most, all files together: enough to
  // keep the server's channel window (2 MiB for OpenSSH) full across a long
  // round trip, and what bounds the memory a run takes for its data.
  static constexpr std::size_t kMaxBytesInFlight = 8 * 1024 * 1024;


  // Data of copies read back asked for and not yet answered, all copies
  // together: apart from the writes' budget, since reading back follows the
  // writing, and enough to keep a long round trip busy in one session.
  static constexpr std::size_t kMaxReadBackInFlight = 16 * 1024 * 1024;

  // The server's digests of a copy come in one reply, 32 bytes a MiB: copies
  // larger than this are checked by reading them back instead.
  static constexpr std::uint64_t kLargestCopyForDigests = SftpRequestEngine::kLargestDigestedCopy;

  // The engine under this session: the pool drives it together with the
  // engines of the other sessions on the connection.
  SftpRequestEngine& engine() { return engine_; }
  const SftpRequestEngine& engine() const { return engine_; }

 private:
  using Reply = SftpRequestEngine::Reply;
  using Request = SftpRequestEngine::Request;
  using Outgoing = SftpRequestEngine::Outgoing;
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
  // Makes this session the engine's owner (its feeder and its give-up hook).
  void own_engine();
  // The owner's part of the engine's giving up: uploads waiting for room to
  // write (or for their handle to be used) have no request out to fail.
  void fail_uploads(std::exception_ptr untold);
  void send_request(std::uint8_t type, const std::string& payload, Request request, bool ahead = false) {
    engine_.send_request(type, payload, std::move(request), ahead);
  }
  void hand_over(SftpDone done, SftpOutcome outcome) { engine_.hand_over(std::move(done), std::move(outcome)); }
  // The reading of a reply that is a status only.
  static RemoteAttributes ok_reply(const Reply& reply, const std::string& what);
  // A folder being listed: its handle, once open, and the entries kept.
  struct Listing;
  void read_listing(const std::shared_ptr<Listing>& listing);
  void end_listing(const std::shared_ptr<Listing>& listing, std::exception_ptr failure);
  // Starts a request with one reply whose outcome goes straight to `done`.
  void start_simple(std::uint8_t type, const std::string& payload, std::string what, SftpDone done,
                    std::function<RemoteAttributes(const Reply&, const std::string&)> read_reply);
  bool can_take_requests() const { return engine_.takes_requests(); }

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
  bool flushes() const { return options_.fsync && engine_.extensions().fsync; }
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

  SftpOptions options_;
  const Clock& clock_;
  SftpRequestEngine engine_;
  std::list<Upload> uploads_;                 // in the order they started
  // Write data queued or unanswered, all uploads together: the data budget.
  std::size_t bytes_in_flight_ = 0;
  // Reads of copies read back, asked for and not yet answered.
  std::size_t read_bytes_in_flight_ = 0;

  // Set by feed_writes() when the rate budget held a write back.
  std::optional<Clock::time_point> budget_wake_;
  std::size_t range_writers_ = 0;
};

}  // namespace respaldo
