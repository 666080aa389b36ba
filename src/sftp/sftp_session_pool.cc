#include "sftp/sftp_session_pool.h"

#include <algorithm>

#include "base/failure.h"

namespace respaldo {

SftpSessionPool::SftpSessionPool(std::vector<std::unique_ptr<SftpClient>> sessions, std::size_t wanted,
                                 SessionOpener open_more, const Clock& clock)
    : sessions_(std::move(sessions)), wanted_(wanted), open_more_(std::move(open_more)), clock_(clock) {
  if (sessions_.empty()) throw Failure("opening the SFTP session: no session");
}

bool SftpSessionPool::may_open_more() const {
  if (closed_ || !open_more_ || sessions_.size() >= wanted_) return false;
  return std::none_of(sessions_.begin(), sessions_.end(), [](const auto& each) { return each->engine().given_up(); });
}

void SftpSessionPool::start_openings() {
  // Every further session at once: each opening costs round trips (the
  // channel, the subsystem, the version, what the server offers), which
  // overlap, and the sessions already open carry data meanwhile.
  while (may_open_more()) {
    try {
      sessions_.push_back(open_more_());
    } catch (const Failure&) {
      // Refused at once: the run goes on with those it has.
      wanted_ = sessions_.size();
    }
  }
}

void SftpSessionPool::drop_refused_openings() {
  bool dropped = false;
  for (auto session = sessions_.begin() + 1; session != sessions_.end();) {
    if (!(*session)->engine().failed_opening()) {
      ++session;
      continue;
    }
    session = sessions_.erase(session);
    dropped = true;
  }
  if (!dropped) return;
  // Refused (OpenSSH's MaxSessions, say): the run goes on with those it has
  // and asks for no more. A connection that failed meanwhile shows in the
  // other sessions.
  wanted_ = sessions_.size();
}

bool SftpSessionPool::is_open(const SftpClient& session) {
  return !session.engine().opening() && !session.engine().given_up();
}

void SftpSessionPool::grow_if_wanted(bool every_session_busy) {
  drop_refused_openings();
  // A copy written in ranges wants every session there may be.
  const bool copies_want_more = join_split_copies();
  widen_if_window_bound(copies_want_more);
  if ((copies_want_more || every_session_busy) && may_open_more()) start_openings();
}

void SftpSessionPool::widen_if_window_bound(bool copies_want_more) {
  const auto open_sessions = static_cast<std::size_t>(
      std::count_if(sessions_.begin(), sessions_.end(), [](const auto& each) { return is_open(*each); }));
  const auto round_trip = this->round_trip();
  const std::uint64_t window = window_size();
  // Measured only while every session wanted is open and writes the copies.
  if (wanted_ >= at_most_ || !copies_want_more || open_sessions < wanted_ || !round_trip || window == 0 ||
      closed_) {
    sample_.reset();
    return;
  }
  std::uint64_t sent = 0;
  for (const auto& session : sessions_) sent += session->engine().bytes_sent();
  const auto now = clock_.now();
  if (!sample_ || sample_->sessions != open_sessions) {
    sample_ = Sample{now, open_sessions, sent};
    return;
  }
  const auto span = now - sample_->at;
  if (span < std::max<Clock::duration>(kWindowBoundRoundTrips * *round_trip, kLeastWindowBoundSpan)) return;
  const double seconds = std::chrono::duration<double>(span).count();
  const double per_session = static_cast<double>(sent - sample_->sent) / seconds / static_cast<double>(open_sessions);
  const double trip = std::max(std::chrono::duration<double>(*round_trip).count(), 1e-6);
  const double window_bound = static_cast<double>(window) / trip;
  sample_.reset();
  if (per_session >= kWindowBoundShare * window_bound) {
    wanted_ = std::min(at_most_, wanted_ + kSessionsAddedAtOnce);
  }
}

void SftpSessionPool::open_all() {
  start_openings();
  wait_for_answers();
  drop_refused_openings();
}

SftpSessionPool::~SftpSessionPool() {
  try {
    close();
  } catch (...) {
  }
}

SftpClient& SftpSessionPool::least_busy() {
  SftpClient* best = nullptr;
  for (const auto& session : sessions_) {
    if (!is_open(*session)) continue;
    // A session writing ranges of another session's copy is busy with it.
    if (best == nullptr ||
        session->outstanding() + session->range_writers() < best->outstanding() + best->range_writers()) {
      best = session.get();
    }
  }
  // With every session given up, the first one hands the failure over.
  return best != nullptr ? *best : *sessions_.front();
}

void SftpSessionPool::start_stat(const std::string& path, SftpDone done) {
  least_busy().start_stat(path, std::move(done));
}
void SftpSessionPool::start_lstat(const std::string& path, SftpDone done) {
  least_busy().start_lstat(path, std::move(done));
}
void SftpSessionPool::start_mkdir(const std::string& path, SftpDone done) {
  least_busy().start_mkdir(path, std::move(done));
}
void SftpSessionPool::start_rmdir(const std::string& path, SftpDone done) {
  least_busy().start_rmdir(path, std::move(done));
}
void SftpSessionPool::start_upload(LocalFileReader& local, const std::string& remote, CreateMode mode, SftpDone done) {
  UploadPlan plan;
  plan.mode = mode;
  start_planned_upload(local, remote, std::move(plan), std::move(done));
}
// A copy's whole plan, the checks of a part it goes on from included, stays in
// the one session, whose requests the server answers in order; only the
// writes of a large copy's ranges go through the others too.
void SftpSessionPool::start_planned_upload(LocalFileReader& local, const std::string& remote, UploadPlan plan,
                                           SftpDone done) {
  SftpClient& session = least_busy();
  std::uint64_t size = 0;
  try {
    size = local.stamp().size;
  } catch (const Failure&) {
    // The session tells.
    return session.start_planned_upload(local, remote, std::move(plan), std::move(done));
  }
  const std::uint64_t from = plan.continue_at <= size ? plan.continue_at : 0;
  if (wanted_ < 2 || ranges_refused_ || plan.in_one_session || size - from < kSplitFilesFrom) {
    return session.start_planned_upload(local, remote, std::move(plan), std::move(done));
  }
  auto split = std::make_shared<SplitCopy>(local, remote, size, kRangeSize);
  split_copies_.push_back(split);
  // A refused write of a copy in ranges gets the copy sent again whole, in
  // one session: the server may take one handle's writes in order only.
  auto whole = std::make_shared<UploadPlan>(plan);
  SftpDone once_more = [this, &local, remote, whole, done = std::move(done)](const SftpOutcome& outcome) {
    if (!outcome.failure || !outcome.ranges_refused) return done(outcome);
    ranges_refused_ = true;
    try {
      local.rewind();
    } catch (const Failure&) {
      return done(outcome);
    }
    least_busy().start_planned_upload(local, remote, *whole, [done](const SftpOutcome& again) {
      SftpOutcome told = again;
      told.ranges_refused = true;
      done(told);
    });
  };
  session.start_split_upload(local, remote, std::move(plan), std::move(split), std::move(once_more));
}

bool SftpSessionPool::join_split_copies() {
  bool wants_more = false;
  for (auto copy = split_copies_.begin(); copy != split_copies_.end();) {
    const std::shared_ptr<SplitCopy> split = copy->lock();
    if (!split) {
      copy = split_copies_.erase(copy);
      continue;
    }
    ++copy;
    if (!split->started() || split->failure() || split->left_to_hand_out() < kJoinWhileLeft) continue;
    bool joined = false;
    for (const auto& session : sessions_) {
      // One other session's copy at a time: with many large files on their
      // way, each joining would otherwise hold a handle of every one of them.
      if (!is_open(*session) || split->has_writer(session.get()) || session->range_writers() > 0) continue;
      session->start_range_writer(split);
      joined = true;
    }
    // Every session writes it or another copy: a further one would help.
    wants_more = wants_more || !joined;
  }
  return wants_more;
}
void SftpSessionPool::start_posix_rename(const std::string& from, const std::string& to, SftpDone done) {
  least_busy().start_posix_rename(from, to, std::move(done));
}
void SftpSessionPool::start_rename(const std::string& from, const std::string& to, SftpDone done) {
  least_busy().start_rename(from, to, std::move(done));
}
void SftpSessionPool::start_rename_and_look(const std::string& from, const std::string& to, bool posix,
                                            SftpDone done) {
  least_busy().start_rename_and_look(from, to, posix, std::move(done));
}
void SftpSessionPool::start_remove(const std::string& path, SftpDone done) {
  least_busy().start_remove(path, std::move(done));
}
void SftpSessionPool::start_create_file(const std::string& path, SftpDone done) {
  least_busy().start_create_file(path, std::move(done));
}
void SftpSessionPool::start_list(const std::string& path, RemoteNameFilter keep, SftpDone done) {
  least_busy().start_list(path, std::move(keep), std::move(done));
}

std::size_t SftpSessionPool::outstanding() const {
  std::size_t total = 0;
  for (const auto& session : sessions_) total += session->outstanding();
  return total;
}

std::optional<std::string> SftpSessionPool::lost() const {
  std::optional<std::string> why;
  for (const auto& session : sessions_) {
    // The others were given up with it: the pool is faulty, not lost.
    if (session->engine().faulted()) return std::nullopt;
    if (!why) why = session->lost();
  }
  return why;
}

SftpExtensions SftpSessionPool::offered_extensions() const {
  SftpExtensions offered = sessions_.front()->offered_extensions();
  std::uint64_t handles = 0;
  for (const auto& session : sessions_) {
    if (session->engine().opening()) continue;
    const std::uint64_t limit = session->offered_extensions().open_handles_limit;
    // One session without a limit leaves the sum without one.
    if (limit == 0) {
      handles = 0;
      break;
    }
    handles += limit;
  }
  offered.open_handles_limit = handles;
  return offered;
}

void SftpSessionPool::wait_for_answers() {
  EngineRounds rounds;
  rounds.engines = [this] {
    std::vector<SftpRequestEngine*> engines;
    engines.reserve(sessions_.size());
    for (const auto& session : sessions_) engines.push_back(&session->engine());
    return engines;
  };
  // A large file may take the whole wait: its copy gets further sessions on
  // the way, which join from the next round.
  rounds.after_round = [this] { grow_if_wanted(false); };
  rounds.first = first_to_exchange_;
  try {
    // Here, not where requests start: those may start from inside an
    // outcome's callback, while the sessions are gone through.
    const bool every_session_busy =
        std::all_of(sessions_.begin(), sessions_.end(), [](const auto& each) { return each->outstanding() > 1; });
    grow_if_wanted(every_session_busy);
    exchange_until_outcomes(rounds, clock_);
  } catch (const Interrupted&) {
    first_to_exchange_ = rounds.first;
    abandon_requests();
    throw;
  }
  first_to_exchange_ = rounds.first;
}

void SftpSessionPool::abandon_requests() {
  for (const auto& session : sessions_) session->abandon_requests();
}

void SftpSessionPool::close() {
  if (closed_) return;
  closed_ = true;
  // Every session is closed (or, once given up, let go of) before the first
  // failure goes on: the connection closes only after all of them.
  std::exception_ptr first_failure;
  // Every server is told first, so that they finish at once: over a long
  // round trip, closing one after another cost two round trips a session.
  for (const auto& session : sessions_) {
    try {
      session->engine().begin_close();
    } catch (const Failure&) {
      if (!first_failure) first_failure = std::current_exception();
      break;
    }
  }
  // A session let go of may hold a packet sent in part, which would keep
  // every other session's closing (and the connection's) waiting for it.
  for (const auto& session : sessions_) {
    if (session->engine().given_up()) session->engine().finish_half_sent_packet();
  }
  for (const auto& session : sessions_) {
    try {
      session->close();
    } catch (const Failure&) {
      if (!first_failure) first_failure = std::current_exception();
    }
  }
  if (first_failure) std::rethrow_exception(first_failure);
}

}  // namespace respaldo
