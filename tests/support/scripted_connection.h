// One SSH connection played in memory for the session pool: several scripted
// SFTP servers (scripted_sftp_server.h), one per session, that share one disk,
// one ManualClock and one wait, as the sessions of a connection share the
// server's disk and one socket. The pool gets the first sessions open and an
// opener for the rest, whose channels open without waiting, taking the time
// set (the round trips of a channel's opening) on the connection's clock; the
// server may refuse them past a count, as OpenSSH does past its MaxSessions.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sftp/sftp_client.h"
#include "sftp/sftp_session_pool.h"
#include "support/manual_clock.h"
#include "support/scripted_sftp_server.h"

namespace respaldo::testing {

class ScriptedConnection {
 public:
  // A connection whose server would open `sessions` sessions at most.
  ScriptedConnection(ManualClock& clock, std::size_t sessions);
  ScriptedConnection(const ScriptedConnection&) = delete;
  ScriptedConnection& operator=(const ScriptedConnection&) = delete;

  // A pool of up to `wanted` sessions, `open` of them open from the start;
  // the pool opens the others on the servers that follow. The server refuses
  // every session past `granted` (all of them when absent). The pool is the
  // connection's: it goes before the servers.
  SftpSessionPool& open_pool(std::size_t open, std::size_t wanted, const SftpOptions& options = {},
                             std::optional<std::size_t> granted = std::nullopt);

  ScriptedSftpServer& server(std::size_t index) { return *servers_.at(index); }
  ManualClock& clock() { return clock_; }

  // How long the opening of each further session's channel takes, from the
  // pool's first step of it; none unless set.
  void set_opening_time(Clock::duration time) { opening_time_ = time; }
  // Each further session's opening, in the order the pool asked for them.
  struct Opening {
    std::optional<Clock::time_point> started;  // the pool's first step of it
    std::optional<Clock::time_point> ended;    // granted or refused
    bool refused = false;
  };
  const std::vector<Opening>& openings() const { return openings_; }
  std::size_t servers() const { return servers_.size(); }
  // Sessions the pool opened, or tried to (refused ones included).
  std::size_t sessions_asked_for() const { return asked_for_; }
  ScriptedDisk& disk() { return *disk_; }

  // How many requests of `kind` on `path` the server of session `index` took.
  std::size_t requests_of(std::size_t index, SftpRequestKind kind, const std::string& path) const;
  // The same, summed over every session.
  std::size_t requests_of(SftpRequestKind kind, const std::string& path) const;

  ~ScriptedConnection();

 private:
  class ChannelOpening;
  std::unique_ptr<SftpClient> open_session(const SftpOptions& options);
  std::unique_ptr<SftpClient> start_opening_session(const SftpOptions& options);

  ManualClock& clock_;
  std::shared_ptr<ScriptedDisk> disk_ = std::make_shared<ScriptedDisk>();
  std::vector<std::unique_ptr<ScriptedSftpServer>> servers_;  // outlive the pool's channels
  std::size_t asked_for_ = 0;
  std::optional<std::size_t> granted_;
  Clock::duration opening_time_{};
  std::vector<Opening> openings_;
  std::unique_ptr<SftpSessionPool> pool_;
};

}  // namespace respaldo::testing
