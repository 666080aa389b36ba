// The request engine of an SFTP (version 3) session, over a channel running
// the server's "sftp" subsystem (sftp_channel.h). libssh2's SFTP layer waits
// for the answer to every request; here requests go out without waiting for
// one another, and the answers are matched to their requests by id as they
// come. The engine knows requests and replies only: what a request is for is
// its owner's (sftp_client.h), told through the request's own callbacks.
//
// A server whose connection stays alive while its sftp-server is stuck would
// keep a run waiting for ever: once a reply is owed and the engine has waited
// kSilenceFactor x the connection's timeout for the channel without any reply,
// it is given up, and every later request fails at once. That wait is
// measured on the engine's clock, in the time spent waiting for the channel
// only (wait_on_connection): the run's own work in between is no silence of
// the server.
//
// Nothing here waits except the opening of the first session (the version
// handshake and what the server answers) and wait_on_connection(). A further
// session of a connection opens without waiting: its engine starts from the
// channel's opening and goes through the same steps as the wait loop goes
// round, so the sessions already open carry data meanwhile. The failures of
// the channel and of the server's packets are Failures naming the operation
// waited for.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "sftp/sftp_channel.h"
#include "sftp/sftp_session.h"
#include "sftp/sftp_wire.h"

namespace respaldo {

// What the opening asks of the server beyond its version.
struct SftpOpening {
  // The connection's timeout, of which a reply owed gets kSilenceFactor times.
  std::chrono::seconds timeout{60};
  // Ask whether the server answers check-file-name (SftpExtensions::digests),
  // unless `server_digests` already says, as an earlier session of the same
  // connection found.
  bool ask_for_digests = false;
  std::optional<bool> server_digests{};
};

class SftpRequestEngine {
 public:
  // A reply to a request: its type and what follows the request id, valid
  // only while it is handled.
  struct Reply {
    std::uint8_t type = 0;
    std::string_view body;
  };
  // A request sent and not yet answered. `what` names it in failures and
  // waits. `on_reply` is called once with its reply; a Failure it throws goes
  // to `on_failure`, as does the failure of the session. Exactly one of the
  // two is called for every request, unless the requests are abandoned.
  struct Request {
    std::string what;
    std::function<void(const Reply&)> on_reply;
    std::function<void(std::exception_ptr)> on_failure;
  };
  // A packet on its way out. The buffers of write requests are large and are
  // used again: a fresh one for every block meant zero-filling and faulting in
  // new pages, which cost more than the encryption.
  struct Outgoing {
    std::unique_ptr<char[]> bytes;
    std::size_t size = 0;
    std::size_t capacity = 0;
  };
  // Called before every exchange: the owner queues what it has room for, and
  // returns when it will have something to send that waits for no reply
  // (data the rate budget holds back), if it has. May throw a Failure, which
  // gives the engine up as the exchange's would.
  using Feeder = std::function<std::optional<Clock::time_point>()>;
  // Called once the engine is given up, after every pending request failed:
  // the owner fails what it holds that has no request out. `untold` is the
  // failure no request ended with yet (null once one did).
  using GiveUpHook = std::function<void(std::exception_ptr untold)>;

  // A reply owed may take this many times the connection's timeout: the flush
  // of a large file to a slow disk gets minutes, not for ever.
  static constexpr int kSilenceFactor = 5;
  // The server's digests of a copy come in one reply, 32 bytes a MiB: the
  // replies of copies up to this size are taken.
  static constexpr std::uint64_t kLargestDigestedCopy = 128ull * 1024 * 1024 * 1024;

  // Agrees on version 3 with the server at the other end of `channel` and asks
  // what it offers and answers (its limits, its digests), waiting under the
  // silence rule. A Failure when the server speaks an older version, answers
  // nonsense or the channel fails.
  SftpRequestEngine(std::unique_ptr<SftpChannel> channel, SftpOpening opening, const Clock& clock = steady_clock());
  // The same opening, from the opening of the channel on, without waiting:
  // each exchange_without_waiting() moves it on. Until opening() is false the
  // engine takes no request. A failure of the opening gives the engine up
  // (failed_opening() then says so): the server refused this session, which
  // concerns no other on the connection.
  SftpRequestEngine(std::unique_ptr<SftpChannelOpening> channel_opening, SftpOpening opening,
                    const Clock& clock = steady_clock());
  // Lets go of the channel without closing it (close() closes it).
  ~SftpRequestEngine();
  SftpRequestEngine(const SftpRequestEngine&) = delete;
  SftpRequestEngine& operator=(const SftpRequestEngine&) = delete;

  // Whether the opening is still under way (only for an engine made from a
  // channel's opening).
  bool opening() const { return step_ != OpeningStep::kOpen; }
  // Given up while it was opening.
  bool failed_opening() const { return failed_opening_; }

  // Sets the owner's part of every exchange and of the giving up; both may be
  // empty.
  void set_owner(Feeder feed, GiveUpHook on_given_up);

  // What the server offered and answered at the opening. forget_digests():
  // the server refused a digest request after all.
  const SftpExtensions& extensions() const { return extensions_; }
  void forget_digests() { extensions_.digests = false; }
  // The largest write, check read and read-back read the server takes.
  std::uint32_t write_size() const { return write_size_; }
  std::uint32_t read_size() const { return read_size_; }
  std::uint32_t read_back_size() const { return read_back_size_; }

  // Queues a request whose reply goes to `request`; returns its id. `ahead`:
  // before every packet queued and not yet begun, for a request that depends
  // on none of them. Never sends and never fails: a session given up fails
  // it at the next exchange.
  std::uint32_t send_request(std::uint8_t type, const std::string& payload, Request request, bool ahead = false);
  // For a request the owner writes into a buffer of its own (a write's data
  // read straight into it): take_id() gives its id, send_prepared() queues
  // `packet`, which must carry that id, as send_request does.
  std::uint32_t take_id() { return next_id_++; }
  void send_prepared(Outgoing packet, std::uint32_t id, Request request);
  // A buffer of at least `capacity` bytes (size 0), a spare one where one is
  // large enough; keep_for_reuse() takes back one that was not sent.
  Outgoing buffer_for(std::size_t capacity);
  void keep_for_reuse(Outgoing buffer);

  // Outcomes of the owner's operations, handed over by hand_over_outcomes()
  // and never from inside the call that made them. begin_operation() counts
  // an operation whose outcome is still to come (outstanding()).
  void begin_operation() { ++outstanding_; }
  void hand_over(SftpDone done, SftpOutcome outcome);
  bool has_outcomes_ready() const { return !ready_.empty(); }
  // Tells every outcome ready; those of operations their callbacks start are
  // told at the next hand-over.
  void hand_over_outcomes();
  std::size_t outstanding() const { return outstanding_; }

  // One round without a wait: the owner's feeder, then sends what is queued
  // and takes in what has arrived, handing each complete reply to its
  // request. Returns whether anything moved. A Failure gives the engine up
  // (its pending requests end with it) and counts as a move; only the user's
  // interruption leaves by exception. Nothing at all for an engine given up.
  bool exchange_without_waiting();
  // Whether requests have gone (or are queued) and are still unanswered, or
  // the opening is under way.
  bool awaiting_answers() const { return !pending_.empty() || (opening() && !given_up_); }
  // When the owner has something to send that waits for no reply (from the
  // last feeder call); absent when it has not.
  std::optional<Clock::time_point> own_work_at() const { return own_work_at_; }
  // Replies taken in so far.
  std::uint64_t replies_taken() const { return replies_taken_; }
  // Bytes handed to the channel so far.
  std::uint64_t bytes_sent() const { return bytes_sent_; }
  // The round trip of the opening's last question (what the server offers,
  // else its version), asked while nothing else was on its way: the link's
  // round trip, near enough. Absent until the engine is open.
  std::optional<Clock::duration> round_trip() const { return round_trip_; }
  // The channel's window, as it stood once the opening was over and nothing
  // was on its way (SftpChannel::send_window); 0 while opening.
  std::uint64_t window_size() const { return window_size_; }
  // What the oldest pending request is: the one the server answers next.
  std::string oldest_request() const;

  // How much longer the server may stay silent before the engine is given
  // up; absent when no reply is owed (or it was given up).
  std::optional<Clock::duration> silence_left() const;
  // Adds `waited`, time spent waiting for the channel, to the silence, while
  // a reply is owed (a reply ends the silence).
  void count_silence(Clock::duration waited);
  // Gives the engine up, named after `what`, when the server stayed silent
  // for its limit; returns whether it did.
  bool give_up_if_silent(const std::string& what);

  bool given_up() const { return given_up_.has_value(); }
  // Why the engine was given up (empty while it was not).
  std::string given_up_reason() const { return given_up_.value_or(""); }
  // The failure every request fails with once the engine is given up: the
  // connection's own where it failed, else "the SFTP session was given up".
  std::exception_ptr given_up_failure() const;
  // Throws given_up_failure() when given up (or the connection failed).
  void throw_if_given_up() const;
  // Gives the engine up with `failure`: its oldest pending request ends with
  // it, every other one as given up, then the owner's give-up hook.
  void give_up(std::exception_ptr failure);
  // Gives the engine up for `reason`, found elsewhere (another session on the
  // connection): every pending request ends as given up.
  void give_up_because(const std::string& reason);
  // Forgets every pending request and outcome without telling them: the
  // user interrupted the run. The engine counts as given up, not lost.
  void abandon();
  // Given up by the server or the connection, not abandoned or faulty: why.
  std::optional<std::string> lost() const;
  // Given up for a packet of the server's that made no sense: a reply to
  // nothing asked, a packet of no known type.
  bool faulted() const { return faulted_; }
  // Whether requests may still be sent.
  bool takes_requests() const { return !given_up_ && !closed_; }

  // The channel's wait (for all the channels of its connection).
  // (The first engine of a connection is always open: its channel is the
  // one waited on.)
  void wait_for_channel(const std::string& what, std::optional<Clock::time_point> until) { channel_->wait(what, until); }
  std::uint64_t connection_received() const { return channel_->received_so_far(); }
  // Whether the channel (or its opening) may hold a packet sent in part,
  // which only its own next write (or read) finishes, never a wait on the
  // connection.
  bool sending_midway() const;
  // Offers the channel once more the bytes of a packet it sent only in part
  // (and has it finish a read's), without waiting. For an engine being let go
  // of; a failure only ends the trying.
  void finish_half_sent_packet() noexcept;
  // The first step of close(), which does not wait for the server; nothing
  // for an engine given up or closed.
  void begin_close();
  // Closes the channel in order; an engine given up lets go of it and throws
  // why it was given up. Once only.
  void close();

 private:
  enum class OpeningStep { kChannel, kVersion, kAnswers, kOpen };
  // The opening's steps: the version asked for, then, once the server told
  // it, what it offers asked for; go_on_opening() takes each answer as it
  // comes and returns whether the engine is open. Failures leave by
  // exception.
  void ask_for_version();
  bool go_on_opening();
  void take_version();
  void ask_what_the_server_answers();
  // One step of an opening without waiting; whether anything moved.
  bool open_without_waiting();
  // The opening's wait: one exchange, and a wait on the channel when nothing
  // moved. Failures leave by exception.
  void pump(const std::string& what);
  bool exchange(const std::string& what);
  void handle_replies(const std::string& what);
  // Whether a reply is owed: the silence rule counts only while one is.
  bool awaiting_reply() const { return !pending_.empty() || awaiting_version_ || opening(); }
  void note_request_going_out();
  void queue(Outgoing packet);
  void queue_ahead(Outgoing packet);
  // Ends every pending request with `failure` (the oldest) or with the
  // given-up failure (all others), then tells the owner.
  void fail_everything(std::exception_ptr failure);

  std::unique_ptr<SftpChannelOpening> channel_opening_;
  std::unique_ptr<SftpChannel> channel_;
  const Clock& clock_;
  Clock::duration silence_limit_;
  SftpOpening asked_;
  OpeningStep step_ = OpeningStep::kVersion;
  bool failed_opening_ = false;
  // What the server answered at the opening, while it answers.
  std::optional<sftp_wire::ServerLimits> answered_limits_;
  std::optional<bool> answered_digests_;
  std::exception_ptr opening_failure_;
  Feeder feed_;
  GiveUpHook on_given_up_;
  bool closed_ = false;
  std::uint32_t next_id_ = 1;

  std::deque<Outgoing> outbox_;
  std::size_t outbox_sent_ = 0;  // bytes of outbox_.front() already sent
  std::vector<Outgoing> spare_;
  std::string inbox_;
  bool awaiting_version_ = false;
  std::optional<std::string> version_;
  std::map<std::uint32_t, Request> pending_;  // by id: the oldest first
  std::deque<std::pair<SftpDone, SftpOutcome>> ready_;
  std::size_t outstanding_ = 0;
  std::optional<Clock::time_point> own_work_at_;

  // Time spent waiting for the channel while a reply was owed, since the last
  // reply (or since the first request of a quiet spell went out).
  Clock::duration waited_without_reply_{};
  std::optional<std::string> given_up_;
  bool abandoned_ = false;
  bool faulted_ = false;
  std::uint64_t replies_taken_ = 0;
  std::uint64_t bytes_sent_ = 0;
  Clock::time_point asked_at_{};
  std::optional<Clock::duration> round_trip_;
  std::uint64_t window_size_ = 0;
  SftpExtensions extensions_;
  std::uint32_t write_size_ = 32 * 1024;
  std::uint32_t read_size_ = 32 * 1024;
  std::uint32_t read_back_size_ = 32 * 1024;
};

// The text of the failure of a session whose server stayed silent for
// `limit` while `what` waited: the one place it is worded.
std::string silence_reason(const std::string& what, std::chrono::seconds limit);

// Waits once on the connection the engines share, under the silence rule:
// first gives up the first engine whose server has already been silent for
// its limit (named after its oldest request) and returns without a wait;
// otherwise waits on the first engine's channel until something may move, an
// engine's silence runs out, or an engine's own_work_at(); then counts the
// time waited as silence of every engine that owes a reply. The wait is named
// after the request whose silence runs out first. A Failure of the
// connection leaves by exception.
void wait_on_connection(const std::vector<SftpRequestEngine*>& engines, const Clock& clock);

// The engines of one connection, as the wait loop sees them.
struct EngineRounds {
  // The engines, asked afresh every round (after_round may add one).
  std::function<std::vector<SftpRequestEngine*>()> engines;
  // Called after every round, once what it took in is handled.
  std::function<void()> after_round;
  // The engine that exchanges first in a round, kept between calls: after
  // each wait the next one goes first, so that the one that takes what the
  // rate budget refilled during the wait is a different one each time.
  std::size_t first = 0;
};

// The one wait loop: exchanges with every engine, round after round, until an
// outcome is ready or no engine owes a reply or holds data back; waits on the
// connection (wait_on_connection) only after a round in which no engine moved
// and the connection took nothing in, since reading for one engine takes in,
// and keeps, what arrives for the others. One engine given up gives every
// one up, as does a failure of the connection: no request in flight is
// trusted. Then hands over every engine's outcomes. Only the user's
// interruption leaves by exception, with no outcome handed over.
void exchange_until_outcomes(EngineRounds& rounds, const Clock& clock);

}  // namespace respaldo
