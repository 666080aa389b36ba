// Several SFTP sessions on the one SSH connection, seen as one SftpSession.
//
// One sftp-server process on the server handles its requests one after
// another: its flushes to disk queue behind each other, and OpenSSH gives each
// channel a window of 2 MiB, so one session carries at most that much per
// round trip. Several sessions, each a channel with its own sftp-server, let
// the server flush several files at once and carry several windows' worth.
//
// Each request started here goes to the session with the fewest outstanding
// requests. A file's own requests keep their order: the upload sends its
// requests in one session, and whoever starts a file's next step (its rename,
// say) starts it only once the step before was answered, so any session may
// serve it.
//
// A large file is written in ranges (split_copy.h): the session it went to
// creates the copy and writes ranges of it, and every other session joins,
// once the copy exists, to write further ranges through a handle of its own,
// as its room for data allows; a session joins one other session's copy at a
// time. So one file gets every session's channel window, which is what a long
// round trip needs. The first session flushes, closes and stats the copy once
// all ranges are answered and the others have closed it. Some servers cannot
// take a file written through several handles at once (rclone's server
// without its write cache, which writes each file in order; AWS Transfer on
// S3): a copy in ranges whose joining session's first write the server
// refuses goes again, whole, through one session, and no later copy of the
// run is written in ranges. (A refusal of any other write, a full disk say,
// fails the copy as it would one written whole.)
//
// All sessions share one socket, and reading for one session takes in, and
// keeps, what arrived for the others: the engines' wait loop
// (exchange_until_outcomes in sftp_request_engine.h) goes round every session
// without waiting, and blocks on the connection only after a round in which
// no session moved and nothing arrived. The silence rule holds for each
// session on its own: one that stays unanswered for its limit is given up. A
// session given up (or the connection) gives them all up: no request in
// flight is trusted, and the close fails, as with one session.
//
// The run's requests go through a pool whatever the number of sessions: one
// session is a pool of one, which never opens another.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <memory>
#include <vector>

#include "base/clock.h"
#include "sftp/sftp_client.h"

namespace respaldo {

class SftpSessionPool : public SftpSession {
 public:
  // Starts the opening of one more session on the connection, which the
  // pool's exchanges then move on (SftpClient's second constructor); a
  // Failure when it is refused at once.
  using SessionOpener = std::function<std::unique_ptr<SftpClient>()>;

  // `sessions` must hold at least one session, all on one connection; they
  // are closed in order by close(). Up to `wanted` sessions in all: the
  // further ones are opened by `open_more`, all at once, only once the run
  // has work for them (every session open has more than one request
  // outstanding at a wait, or a copy written in ranges could take another
  // writer), so that a run of a few small files pays nothing for sessions it
  // has no use for. They open while the sessions already open carry data,
  // and take requests once open. A server that refuses one leaves the pool
  // with those it has.
  explicit SftpSessionPool(std::vector<std::unique_ptr<SftpClient>> sessions, std::size_t wanted = 0,
                           SessionOpener open_more = {}, const Clock& clock = steady_clock());
  ~SftpSessionPool() override;
  SftpSessionPool(const SftpSessionPool&) = delete;
  SftpSessionPool& operator=(const SftpSessionPool&) = delete;

  void start_stat(const std::string& path, SftpDone done) override;
  void start_lstat(const std::string& path, SftpDone done) override;
  void start_mkdir(const std::string& path, SftpDone done) override;
  void start_rmdir(const std::string& path, SftpDone done) override;
  void start_upload(LocalFileReader& local, const std::string& remote, CreateMode mode, SftpDone done) override;
  void start_planned_upload(LocalFileReader& local, const std::string& remote, UploadPlan plan,
                            SftpDone done) override;
  void start_posix_rename(const std::string& from, const std::string& to, SftpDone done) override;
  void start_rename(const std::string& from, const std::string& to, SftpDone done) override;
  void start_rename_and_look(const std::string& from, const std::string& to, bool posix, SftpDone done) override;
  void start_remove(const std::string& path, SftpDone done) override;
  void start_create_file(const std::string& path, SftpDone done) override;
  void start_list(const std::string& path, RemoteNameFilter keep, SftpDone done) override;
  void wait_for_answers() override;
  std::size_t outstanding() const override;
  // Lost as soon as one of its sessions is (they all are then), unless one
  // of them was given up as faulty (SftpClient::lost()).
  std::optional<std::string> lost() const override;
  void abandon_requests() override;
  bool offers_posix_rename() const override { return sessions_.front()->offers_posix_rename(); }
  // What the first session was offered; the limit of open files is the sum
  // of every session's, each sftp-server keeping its own.
  SftpExtensions offered_extensions() const override;
  void close() override;

  std::size_t session_count() const { return sessions_.size(); }

  // Files at least this large (what is left of them to write) are written in
  // ranges of kRangeSize through every session.
  static constexpr std::uint64_t kSplitFilesFrom = 16 * 1024 * 1024;
  // Small enough that the ranges still unanswered, which hold back the
  // length a flush on the way can confirm, are little more than the data in
  // flight, and that the sessions finish the last ones together.
  static constexpr std::uint64_t kRangeSize = 1024 * 1024;
  // A copy with less than this left to hand out takes no further writer: its
  // open would cost a round trip for little.
  static constexpr std::uint64_t kJoinWhileLeft = 8 * 1024 * 1024;
  // Opens every session still wanted now (for --check, which reports how
  // many the server grants).
  void open_all();

  // Up to `at_most` sessions in all, beyond `wanted`, while the copies
  // written in ranges are bound by the channels' windows: the sessions
  // writing them carry, each, at least kWindowBoundShare of a window per
  // round trip (the first session's round_trip()), measured over
  // kWindowBoundRoundTrips round trips (kLeastWindowBoundSpan at least).
  // Then kSessionsAddedAtOnce more open, and so on while it holds: a long
  // round trip needs as many windows as the link carries in one.
  void grow_while_window_bound(std::size_t at_most) { at_most_ = at_most; }
  static constexpr double kWindowBoundShare = 0.5;
  static constexpr int kWindowBoundRoundTrips = 4;
  static constexpr std::chrono::milliseconds kLeastWindowBoundSpan{250};
  static constexpr std::size_t kSessionsAddedAtOnce = 2;
  // The first session's round trip at its opening.
  std::optional<Clock::duration> round_trip() const { return sessions_.front()->engine().round_trip(); }
  // The first session's channel window.
  std::uint64_t window_size() const { return sessions_.front()->engine().window_size(); }

 private:
  // The session a new request goes to.
  SftpClient& least_busy();
  // Sessions join the copies written in ranges that they do not write yet;
  // returns whether a copy could take a writer no session can give.
  bool join_split_copies();
  bool may_open_more() const;
  // Starts the opening of every further session wanted (sessions_ holds them
  // while they open).
  void start_openings();
  // Lets go of the sessions whose opening the server refused.
  void drop_refused_openings();
  // Whether a session takes requests: opened, and not given up.
  static bool is_open(const SftpClient& session);
  // Opens the further sessions where one is wanted: every session has more
  // than one request outstanding, or a copy written in ranges could use one.
  void grow_if_wanted(bool every_session_busy);
  // Raises `wanted_` (up to `at_most_`) where the copies in ranges, which
  // want more sessions, are bound by the windows.
  void widen_if_window_bound(bool copies_want_more);
  std::vector<std::unique_ptr<SftpClient>> sessions_;
  std::size_t wanted_;
  SessionOpener open_more_;
  std::vector<std::weak_ptr<SplitCopy>> split_copies_;
  // A server refused a write of a copy in ranges: every copy goes whole
  // through one session from then on.
  bool ranges_refused_ = false;
  std::size_t first_to_exchange_ = 0;
  const Clock& clock_;
  bool closed_ = false;
  std::size_t at_most_ = 0;
  // Where the measure of the window-bound sessions started: when, how many
  // sessions were open, and what they had sent.
  struct Sample {
    Clock::time_point at;
    std::size_t sessions = 0;
    std::uint64_t sent = 0;
  };
  std::optional<Sample> sample_;
};

}  // namespace respaldo
