/*
 * Builds scripted servers on one disk and one clock and hands their channels to a session pool. A
 * running index pairs each session with a server: the sessions open from the start take the first
 * ones at once, and each one the pool asks for later takes the next index and an opening that the
 * pool steps until it is granted or refused. Those steps leave their times in openings_ for the
 * tests to read.
 */
#include "support/scripted_connection.h"

#include <algorithm>

#include "base/failure.h"

namespace respaldo::testing {

ScriptedConnection::ScriptedConnection(ManualClock& clock, std::size_t sessions) : clock_(clock) {
  std::vector<ScriptedSftpServer*> connection;
  for (std::size_t i = 0; i < sessions; ++i) {
    servers_.push_back(std::make_unique<ScriptedSftpServer>(clock_, ScriptedServerOptions{}, disk_));
    connection.push_back(servers_.back().get());
  }
  // Linked only once all exist, since each server must know all the others. The raw pointers stay
  // good because servers_ holds each server by unique_ptr.
  ScriptedSftpServer::share_one_connection(connection);
}

ScriptedConnection::~ScriptedConnection() {
  // The pool closes its channels, which reach the servers.
  pool_.reset();
}

// A further channel: granted (or refused) once the opening time has passed
// since the pool's first step of it.
class ScriptedConnection::ChannelOpening : public SftpChannelOpening {
 public:
  ChannelOpening(ScriptedConnection& connection, std::size_t server, std::size_t opening)
      : connection_(connection), server_(server), opening_(opening) {}

  std::unique_ptr<SftpChannel> go_on() override {
    // Looked up by index at every step: openings_ grows as the pool asks for more sessions, which
    // could leave a kept reference dangling.
    Opening& seen = connection_.openings_.at(opening_);
    const auto now = connection_.clock_.now();
    if (!seen.started) seen.started = now;
    // With an opening time of 3 s and a first step at 10 s, a step at 12 s gives null and one at
    // 13 s ends the opening.
    if (now - *seen.started < connection_.opening_time_) return nullptr;
    seen.ended = now;
    const bool refused = (connection_.granted_ && server_ >= *connection_.granted_) ||
                         server_ >= connection_.servers_.size();
    if (refused) {
      seen.refused = true;
      throw Failure("opening the SFTP session: the server refused the channel");
    }
    return connection_.servers_[server_]->channel();
  }

 private:
  ScriptedConnection& connection_;
  std::size_t server_;
  std::size_t opening_;
};

std::unique_ptr<SftpClient> ScriptedConnection::start_opening_session(const SftpOptions& options) {
  // A refused opening has used up its index too, so the next request goes to the next server.
  const std::size_t index = asked_for_++;
  openings_.emplace_back();
  return std::make_unique<SftpClient>(std::make_unique<ChannelOpening>(*this, index, openings_.size() - 1), options,
                                      clock_);
}

std::unique_ptr<SftpClient> ScriptedConnection::open_session(const SftpOptions& options) {
  const std::size_t index = asked_for_++;
  if ((granted_ && index >= *granted_) || index >= servers_.size()) {
    throw Failure("opening a further SFTP session: the server refused the channel");
  }
  return std::make_unique<SftpClient>(servers_[index]->channel(), options, clock_);
}

SftpSessionPool& ScriptedConnection::open_pool(std::size_t open, std::size_t wanted, const SftpOptions& options,
                                               std::optional<std::size_t> granted) {
  // Set before the loop, because open_session() checks it: with `open` 3 and `granted` 2, the
  // third session throws here and no pool is made.
  granted_ = granted;
  std::vector<std::unique_ptr<SftpClient>> sessions;
  for (std::size_t i = 0; i < open; ++i) sessions.push_back(open_session(options));
  pool_ = std::make_unique<SftpSessionPool>(std::move(sessions), wanted,
                                            [this, options] { return start_opening_session(options); }, clock_);
  return *pool_;
}

std::size_t ScriptedConnection::requests_of(std::size_t index, SftpRequestKind kind, const std::string& path) const {
  const auto& requests = servers_.at(index)->requests();
  return static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(), [&](const ServerRequest& request) {
    return request.kind == kind && request.path == path;
  }));
}

std::size_t ScriptedConnection::requests_of(SftpRequestKind kind, const std::string& path) const {
  std::size_t count = 0;
  for (std::size_t i = 0; i < servers_.size(); ++i) count += requests_of(i, kind, path);
  return count;
}

}  // namespace respaldo::testing
