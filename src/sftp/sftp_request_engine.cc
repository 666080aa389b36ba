#include "sftp/sftp_request_engine.h"

#include <algorithm>

#include "base/failure.h"
#include "sftp/block_digests.h"
#include "sftp/sftp_wire.h"

namespace respaldo {

using namespace sftp_wire;

namespace {

// Larger requests than the server takes would end the session; OpenSSH's
// server says what it takes through limits@openssh.com, and every server takes
// 32 KiB. Beyond 255 KiB nothing is gained.
constexpr std::uint32_t kLargestWrite = 255 * 1024;
// Reads only check a part to continue: 64 KiB a request keeps a check of a
// few MiB to a few dozen requests, well inside the largest reply.
constexpr std::uint32_t kLargestRead = 64 * 1024;
// Write buffers kept for the next blocks once sent: as many as 8 MiB of 32 KiB
// writes, so that a long file allocates none after its first few megabytes.
constexpr std::size_t kSpareBuffers = 8 * 1024 * 1024 / (32 * 1024) + 2;
// A reply larger than this is no SFTP reply of ours; but the server's
// digests of a copy, 32 bytes a MiB, come in one reply.
constexpr std::uint32_t kLargestReply = 256 * 1024 + 1024;
constexpr std::uint32_t kLargestDigestReply =
    static_cast<std::uint32_t>(SftpRequestEngine::kLargestDigestedCopy / BlockDigests::kBlockSize * 32 + 1024);
// What the opening's requests and waits are named.
constexpr const char* kOpening = "opening the SFTP session";

// What a server sends in answer to a request.
bool is_reply_type(std::uint8_t type) {
  return type == kStatus || type == kHandle || type == kData || type == kName || type == kAttrs ||
         type == kExtendedReply;
}

}  // namespace

std::string silence_reason(const std::string& what, std::chrono::seconds limit) {
  return what + ": no answer from the SFTP server for " + std::to_string(limit.count()) + " s";
}

SftpRequestEngine::SftpRequestEngine(std::unique_ptr<SftpChannel> channel, SftpOpening opening, const Clock& clock)
    : channel_(std::move(channel)), clock_(clock), silence_limit_(kSilenceFactor * opening.timeout), asked_(opening) {
  ask_for_version();
  while (!go_on_opening()) pump(kOpening);
}

SftpRequestEngine::SftpRequestEngine(std::unique_ptr<SftpChannelOpening> channel_opening, SftpOpening opening,
                                     const Clock& clock)
    : channel_opening_(std::move(channel_opening)),
      clock_(clock),
      silence_limit_(kSilenceFactor * opening.timeout),
      asked_(opening),
      step_(OpeningStep::kChannel) {}

SftpRequestEngine::~SftpRequestEngine() = default;

void SftpRequestEngine::set_owner(Feeder feed, GiveUpHook on_given_up) {
  feed_ = std::move(feed);
  on_given_up_ = std::move(on_given_up);
}

void SftpRequestEngine::ask_for_version() {
  std::string init;
  put_u32(init, 5);
  put_u8(init, kInit);
  put_u32(init, 3);
  Outgoing packet = buffer_for(init.size());
  std::copy(init.begin(), init.end(), packet.bytes.get());
  packet.size = init.size();
  note_request_going_out();
  queue(std::move(packet));
  awaiting_version_ = true;
  step_ = OpeningStep::kVersion;
  asked_at_ = clock_.now();
}

bool SftpRequestEngine::go_on_opening() {
  if (step_ == OpeningStep::kVersion) {
    if (!version_) return false;
    round_trip_ = clock_.now() - asked_at_;
    take_version();
    asked_at_ = clock_.now();
    ask_what_the_server_answers();
    step_ = OpeningStep::kAnswers;
  }
  if (step_ == OpeningStep::kAnswers) {
    if (opening_failure_) std::rethrow_exception(opening_failure_);
    if ((extensions_.limits && !answered_limits_) || !answered_digests_) return false;
    extensions_.digests = *answered_digests_;
    if (answered_limits_) {
      const ServerLimits& limits = *answered_limits_;
      if (limits.largest_write >= 1024) {
        write_size_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(limits.largest_write, kLargestWrite));
      }
      extensions_.open_handles_limit = limits.open_handles;
      if (limits.largest_read >= 1024) {
        read_size_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(limits.largest_read, kLargestRead));
        read_back_size_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(limits.largest_read, kLargestWrite));
      }
    }
    step_ = OpeningStep::kOpen;
    window_size_ = channel_->send_window();
  }
  return step_ == OpeningStep::kOpen;
}

void SftpRequestEngine::take_version() {
  Fields fields(*version_, kOpening);
  // The version reply has no request id: its first field, read as the id,
  // is the version.
  const std::uint32_t version = fields.u32();
  if (version < 3) throw Failure(std::string(kOpening) + ": the server speaks SFTP version " + std::to_string(version));
  while (!fields.empty()) {
    const std::string name = fields.string();
    fields.string();
    if (name == "fsync@openssh.com") extensions_.fsync = true;
    if (name == "posix-rename@openssh.com") extensions_.posix_rename = true;
    if (name == "limits@openssh.com") extensions_.limits = true;
  }
}

void SftpRequestEngine::ask_what_the_server_answers() {
  const std::string what = kOpening;
  answered_digests_ = asked_.server_digests;
  if (extensions_.limits) {
    std::string payload;
    put_string(payload, "limits@openssh.com");
    Request request;
    request.what = what;
    request.on_reply = [this, what](const Reply& reply) {
      // A server that names the extension and then refuses it has told
      // nothing: the sizes every server takes will do.
      if (reply.type == kStatus) {
        answered_limits_ = ServerLimits{};
        return;
      }
      if (reply.type != kExtendedReply) throw Failure(what + ": unexpected reply from the server");
      answered_limits_ = read_limits(reply.body, what);
      // Started as no other request: nothing but the link in its way, where
      // the version's answer waited for the server's sftp-server to start.
      round_trip_ = clock_.now() - asked_at_;
    };
    request.on_failure = [this](std::exception_ptr cause) { opening_failure_ = cause; };
    send_request(kExtended, payload, std::move(request));
  }
  if (!answered_digests_ && asked_.ask_for_digests) {
    // The digests of a folder: a server that hashes copies refuses it in its
    // own words (ProFTPD: "failure"), one that does not says the request is
    // unsupported. Either way nothing is read.
    std::string payload;
    put_string(payload, "check-file-name");
    put_string(payload, ".");
    put_string(payload, "sha256");
    put_u64(payload, 0);
    put_u64(payload, 0);
    put_u32(payload, static_cast<std::uint32_t>(BlockDigests::kBlockSize));
    Request request;
    request.what = what;
    request.on_reply = [this, what](const Reply& reply) {
      if (reply.type != kStatus) {
        answered_digests_ = reply.type == kExtendedReply;
        return;
      }
      try {
        expect_ok(reply.type, reply.body, what);
        answered_digests_ = true;
      } catch (const SftpFailure& refused) {
        answered_digests_ = refused.status() != kSftpOperationUnsupported && refused.status() != kSftpBadMessage;
      }
    };
    request.on_failure = [this](std::exception_ptr cause) { opening_failure_ = cause; };
    send_request(kExtended, payload, std::move(request));
  } else if (!answered_digests_) {
    answered_digests_ = false;
  }
}

bool SftpRequestEngine::open_without_waiting() {
  bool moved = false;
  if (!channel_) {
    channel_ = channel_opening_->go_on();
    if (!channel_) return false;
    channel_opening_.reset();
    ask_for_version();
    moved = true;
  }
  moved = exchange(kOpening) || moved;
  go_on_opening();
  return moved;
}

bool SftpRequestEngine::sending_midway() const {
  if (channel_) return channel_->sending_midway();
  return channel_opening_ && channel_opening_->sending_midway();
}

SftpRequestEngine::Outgoing SftpRequestEngine::buffer_for(std::size_t capacity) {
  if (!spare_.empty() && spare_.back().capacity >= capacity) {
    Outgoing reused = std::move(spare_.back());
    spare_.pop_back();
    reused.size = 0;
    return reused;
  }
  Outgoing fresh;
  fresh.bytes.reset(new char[capacity]);
  fresh.capacity = capacity;
  return fresh;
}

void SftpRequestEngine::queue_ahead(Outgoing packet) {
  // Never before the first packet, even one not reported sent in any part:
  // the channel may have taken some of it into a packet of its own that it
  // could not send in full, and finishes only with the same bytes.
  outbox_.insert(outbox_.empty() ? outbox_.end() : std::next(outbox_.begin()), std::move(packet));
}

void SftpRequestEngine::queue(Outgoing packet) {
  // Requests queued one after another leave together: a small file's write,
  // flush, close and stat go in one SSH packet rather than four, which spares
  // this end and the server a packet's work (and a system call or two) each.
  if (!outbox_.empty()) {
    Outgoing& last = outbox_.back();
    if (last.capacity - last.size >= packet.size) {
      std::copy_n(packet.bytes.get(), packet.size, last.bytes.get() + last.size);
      last.size += packet.size;
      keep_for_reuse(std::move(packet));
      return;
    }
  }
  outbox_.push_back(std::move(packet));
}

void SftpRequestEngine::keep_for_reuse(Outgoing buffer) {
  if (buffer.capacity >= write_size_ && spare_.size() < kSpareBuffers) spare_.push_back(std::move(buffer));
}

std::uint32_t SftpRequestEngine::send_request(std::uint8_t type, const std::string& payload, Request request,
                                              bool ahead) {
  const std::uint32_t id = take_id();
  std::string header;
  put_u32(header, static_cast<std::uint32_t>(1 + 4 + payload.size()));
  put_u8(header, type);
  put_u32(header, id);
  Outgoing packet = buffer_for(header.size() + payload.size());
  char* end = std::copy(header.begin(), header.end(), packet.bytes.get());
  end = std::copy(payload.begin(), payload.end(), end);
  packet.size = static_cast<std::size_t>(end - packet.bytes.get());
  note_request_going_out();
  if (ahead) {
    queue_ahead(std::move(packet));
  } else {
    queue(std::move(packet));
  }
  pending_.emplace(id, std::move(request));
  return id;
}

void SftpRequestEngine::send_prepared(Outgoing packet, std::uint32_t id, Request request) {
  note_request_going_out();
  queue(std::move(packet));
  pending_.emplace(id, std::move(request));
}

void SftpRequestEngine::note_request_going_out() {
  // The first request of a quiet spell starts the silence rule afresh.
  if (!awaiting_reply()) waited_without_reply_ = {};
}

void SftpRequestEngine::throw_if_given_up() const {
  if (channel_) channel_->throw_if_given_up();
  if (given_up_) throw Failure("the SFTP session was given up: " + *given_up_);
}

std::exception_ptr SftpRequestEngine::given_up_failure() const {
  try {
    throw_if_given_up();
  } catch (...) {
    return std::current_exception();
  }
  return std::make_exception_ptr(Failure("the SFTP session was given up"));
}

void SftpRequestEngine::pump(const std::string& what) {
  if (exchange(what)) return;
  wait_on_connection({this}, clock_);
  if (given_up_) throw Failure(*given_up_);
}

bool SftpRequestEngine::exchange(const std::string& what) {
  throw_if_given_up();
  bool moved = false;
  while (!outbox_.empty()) {
    Outgoing& front = outbox_.front();
    const std::size_t sent =
        channel_->write(std::string_view(front.bytes.get() + outbox_sent_, front.size - outbox_sent_), what);
    if (sent == 0) break;
    moved = true;
    bytes_sent_ += sent;
    outbox_sent_ += sent;
    if (outbox_sent_ == front.size) {
      keep_for_reuse(std::move(front));
      outbox_.pop_front();
      outbox_sent_ = 0;
    }
  }

  char buffer[64 * 1024];
  for (;;) {
    const std::size_t got = channel_->read(buffer, sizeof buffer, what);
    if (got == 0) break;
    moved = true;
    inbox_.append(buffer, got);
    // A short read means nothing more is waiting (see SftpChannel::read);
    // asking again would only cost a system call.
    if (got < sizeof buffer) break;
  }
  try {
    handle_replies(what);
  } catch (const Failure&) {
    // The server said something that makes no sense: no lost connection.
    faulted_ = true;
    throw;
  }
  return moved;
}

void SftpRequestEngine::handle_replies(const std::string& what) {
  std::size_t at = 0;
  while (inbox_.size() - at >= 5) {
    Fields header(std::string_view(inbox_).substr(at, 4), what);
    const std::uint32_t length = header.u32();
    const bool digests = static_cast<std::uint8_t>(inbox_[at + 4]) == kExtendedReply;
    if (length < 1 || length > (digests ? kLargestDigestReply : kLargestReply)) {
      throw Failure(what + ": malformed reply from the server");
    }
    if (inbox_.size() - at < 4 + static_cast<std::size_t>(length)) break;
    const auto type = static_cast<std::uint8_t>(inbox_[at + 4]);
    const std::string_view rest = std::string_view(inbox_).substr(at + 5, length - 1);
    at += 4 + length;
    // A packet that answers nothing asked for is no sign that the server
    // works on our requests, and the next may as well be garbled: the session
    // is given up rather than read on.
    if (type == kVersion) {
      if (!awaiting_version_) throw Failure(what + ": the server sent its SFTP version again");
      awaiting_version_ = false;
      waited_without_reply_ = {};
      version_ = std::string(rest);
      continue;
    }
    if (!is_reply_type(type)) {
      throw Failure(what + ": the server sent a packet of unknown type " + std::to_string(type));
    }
    Fields fields(rest, what);
    const std::uint32_t id = fields.u32();
    const auto found = pending_.find(id);
    if (found == pending_.end()) throw Failure(what + ": the server answered a request never sent");
    waited_without_reply_ = {};
    ++replies_taken_;
    Request request = std::move(found->second);
    pending_.erase(found);
    try {
      request.on_reply(Reply{type, rest.substr(4)});
    } catch (const Failure&) {
      request.on_failure(std::current_exception());
    }
  }
  inbox_.erase(0, at);
}

void SftpRequestEngine::hand_over(SftpDone done, SftpOutcome outcome) {
  ready_.emplace_back(std::move(done), std::move(outcome));
}

void SftpRequestEngine::hand_over_outcomes() {
  // Callbacks may start requests, whose immediate failures join ready_: they
  // are handed over in the next round.
  std::deque<std::pair<SftpDone, SftpOutcome>> ready;
  ready.swap(ready_);
  for (auto& [done, outcome] : ready) {
    --outstanding_;
    done(outcome);
  }
}

void SftpRequestEngine::fail_everything(std::exception_ptr failure) {
  if (!given_up_ && opening()) failed_opening_ = true;
  // No later request can be trusted to arrive whole or in order.
  if (!given_up_) {
    try {
      if (channel_) channel_->throw_if_given_up();
      std::rethrow_exception(failure);
    } catch (const std::exception& cause) {
      given_up_ = cause.what();
    } catch (...) {
      given_up_ = "unknown failure";
    }
  }
  std::map<std::uint32_t, Request> pending;
  pending.swap(pending_);
  bool first = true;
  for (auto& [id, request] : pending) {
    request.on_failure(first ? failure : given_up_failure());
    first = false;
  }
  if (on_given_up_) on_given_up_(first ? failure : nullptr);
}

void SftpRequestEngine::give_up(std::exception_ptr failure) { fail_everything(failure); }

void SftpRequestEngine::give_up_because(const std::string& reason) {
  if (given_up_) return;
  given_up_ = reason;
  fail_everything(given_up_failure());
}

void SftpRequestEngine::abandon() {
  pending_.clear();
  ready_.clear();
  outstanding_ = 0;
  if (!given_up_) {
    given_up_ = "the requests in flight were abandoned";
    abandoned_ = true;
  }
}

std::optional<std::string> SftpRequestEngine::lost() const {
  if (!given_up_ || abandoned_ || faulted_) return std::nullopt;
  return given_up_;
}

bool SftpRequestEngine::exchange_without_waiting() {
  if (given_up_) return false;
  try {
    own_work_at_.reset();
    if (opening()) return open_without_waiting();
    if (feed_) own_work_at_ = feed_();
    if (pending_.empty()) return false;
    // A copy: the request it names may be answered, and gone, on the way.
    const std::string what = pending_.begin()->second.what;
    return exchange(what);
  } catch (const Interrupted&) {
    throw;
  } catch (const Failure&) {
    fail_everything(std::current_exception());
    return true;
  }
}

std::string SftpRequestEngine::oldest_request() const {
  if (!pending_.empty()) return pending_.begin()->second.what;
  return opening() || awaiting_version_ ? std::string(kOpening) : std::string("the SFTP session");
}

std::optional<Clock::duration> SftpRequestEngine::silence_left() const {
  if (given_up_ || !awaiting_reply()) return std::nullopt;
  return waited_without_reply_ >= silence_limit_ ? Clock::duration{} : silence_limit_ - waited_without_reply_;
}

void SftpRequestEngine::count_silence(Clock::duration waited) {
  if (given_up_ || !awaiting_reply()) return;
  waited_without_reply_ += waited;
}

bool SftpRequestEngine::give_up_if_silent(const std::string& what) {
  const auto left = silence_left();
  if (!left || *left > Clock::duration{}) return false;
  const auto limit = std::chrono::duration_cast<std::chrono::seconds>(silence_limit_);
  fail_everything(std::make_exception_ptr(Failure(silence_reason(what, limit))));
  return true;
}

void SftpRequestEngine::finish_half_sent_packet() noexcept {
  if (!channel_) return;
  // Bounded: each try either finishes the packet or finds no room.
  for (int tries = 0; tries < 3 && !outbox_.empty() && channel_->sending_midway(); ++tries) {
    const Outgoing& front = outbox_.front();
    try {
      const std::size_t sent = channel_->write(
          std::string_view(front.bytes.get() + outbox_sent_, front.size - outbox_sent_), "closing the SFTP session");
      outbox_sent_ += std::min(sent, front.size - outbox_sent_);
    } catch (...) {
      break;
    }
  }
  // Writes first: a read may take in a packet that has libssh2 answer it.
  channel_->finish_half_sent_read();
}

void SftpRequestEngine::begin_close() {
  if (!closed_ && !given_up_ && channel_) channel_->begin_close();
}

void SftpRequestEngine::close() {
  if (closed_) return;
  closed_ = true;
  if (!channel_) {
    // Closed while its channel was still being opened: it never carried a
    // request, and the opening just goes.
    channel_opening_.reset();
    if (given_up_ && !failed_opening_) throw_if_given_up();
    return;
  }
  if (given_up_) {
    finish_half_sent_packet();
    // What is still to say would wait behind requests the server never
    // answers: the channel just goes.
    channel_->abandon();
    throw_if_given_up();
  }
  channel_->close();
}

void wait_on_connection(const std::vector<SftpRequestEngine*>& engines, const Clock& clock) {
  // The first engine to run out of time is the one whose failure is told.
  for (SftpRequestEngine* engine : engines) {
    if (engine->give_up_if_silent(engine->oldest_request())) return;
  }
  const auto started = clock.now();
  std::optional<Clock::time_point> wake_at;
  std::string what;
  for (SftpRequestEngine* engine : engines) {
    const auto left = engine->silence_left();
    if (!left) continue;
    if (!wake_at || started + *left < *wake_at) {
      wake_at = started + *left;
      what = engine->oldest_request();
    }
  }
  // Data held back by the rate budget may go then.
  bool own_work = false;
  for (SftpRequestEngine* engine : engines) {
    const auto wake = engine->own_work_at();
    if (!wake) continue;
    own_work = true;
    if (!wake_at || *wake < *wake_at) wake_at = wake;
  }
  if (what.empty()) what = own_work ? std::string("sending within max_rate") : engines.front()->oldest_request();
  // The connection itself may be alive (its keepalives answered) while a
  // server's sftp-server answers nothing.
  engines.front()->wait_for_channel(what, wake_at);
  const auto waited = clock.now() - started;
  for (SftpRequestEngine* engine : engines) engine->count_silence(waited);
}

namespace {

void give_all_up_if_one_was(const std::vector<SftpRequestEngine*>& engines) {
  // A session the server refused while it opened concerns no other: it never
  // carried a request. A connection that failed shows in the others too.
  const auto given_up = std::find_if(engines.begin(), engines.end(),
                                     [](const auto* each) { return each->given_up() && !each->failed_opening(); });
  if (given_up == engines.end()) return;
  const std::string reason = (*given_up)->given_up_reason();
  for (SftpRequestEngine* engine : engines) engine->give_up_because(reason);
}

// A failure of the connection under every engine: the oldest request of one
// engine ends with it, every other request as given up, so that the failure
// is told once.
void give_all_up(const std::vector<SftpRequestEngine*>& engines, std::exception_ptr failure) {
  for (SftpRequestEngine* engine : engines) {
    if (engine->given_up()) continue;
    engine->give_up(failure);
    break;
  }
  give_all_up_if_one_was(engines);
}

}  // namespace

void exchange_until_outcomes(EngineRounds& rounds, const Clock& clock) {
  try {
    for (;;) {
      const std::vector<SftpRequestEngine*> engines = rounds.engines();
      const std::uint64_t received_before = engines.front()->connection_received();
      bool moved = false;
      for (std::size_t turn = 0; turn < engines.size(); ++turn) {
        SftpRequestEngine& engine = *engines[(rounds.first + turn) % engines.size()];
        moved = engine.exchange_without_waiting() || moved;
        // A failure of the connection is told by the first engine it failed.
        if (engine.given_up()) break;
      }
      give_all_up_if_one_was(engines);

      const bool ready = std::any_of(engines.begin(), engines.end(), [](const auto* each) { return each->has_outcomes_ready(); });
      const bool owed = std::any_of(engines.begin(), engines.end(), [](const auto* each) {
        return each->awaiting_answers() || each->own_work_at();
      });
      if (ready || !owed) break;

      if (!moved && engines.front()->connection_received() == received_before) {
        wait_on_connection(engines, clock);
        give_all_up_if_one_was(engines);
        rounds.first = (rounds.first + 1) % engines.size();
      }
      if (rounds.after_round) rounds.after_round();
    }
  } catch (const Failure&) {
    // The connection under every engine failed.
    give_all_up(rounds.engines(), std::current_exception());
  }
  for (SftpRequestEngine* engine : rounds.engines()) engine->hand_over_outcomes();
}

}  // namespace respaldo
