// The session pool on a scripted connection: several scripted servers, one
// per session, that share one disk, one clock and one wait, as sessions on
// one SSH connection share the server's disk and one socket.
#include "sftp/sftp_session_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sftp/rate_budget.h"
#include "support/local_reader.h"
#include "support/manual_clock.h"
#include "support/patterned_bytes.h"
#include "support/scripted_sftp_server.h"
#include "support/temp_dir.h"

namespace respaldo {
namespace {

using testing::ScriptedSftpServer;
using Kind = testing::SftpRequestKind;

constexpr std::uint64_t kMiB = 1024 * 1024;

class PoolOnAScriptedConnectionTest : public ::testing::Test {
 protected:
  // `count` sessions, all open from the start.
  SftpSessionPool& open_pool(std::size_t count, const SftpOptions& options) {
    std::vector<ScriptedSftpServer*> connection;
    for (std::size_t i = 0; i < count; ++i) {
      servers.push_back(std::make_unique<ScriptedSftpServer>(clock, testing::ScriptedServerOptions{}, disk));
      connection.push_back(servers.back().get());
    }
    ScriptedSftpServer::share_one_connection(connection);
    std::vector<std::unique_ptr<SftpClient>> sessions;
    for (const auto& server : servers) sessions.push_back(std::make_unique<SftpClient>(server->channel(), options, clock));
    pool = std::make_unique<SftpSessionPool>(std::move(sessions), count, SftpSessionPool::SessionOpener{}, clock);
    return *pool;
  }

  LocalFileReader& local_file(const std::string& name, const std::string& content) {
    testing::write_file(dir.path() / name, content);
    readers.push_back(testing::open_as_a_run_does(dir.path() / name));
    return *readers.back();
  }

  // Waits until `told` holds the outcome.
  void wait_until_told(const std::optional<SftpOutcome>& told) {
    for (int round = 0; round < 100000 && !told; ++round) pool->wait_for_answers();
    ASSERT_TRUE(told.has_value());
  }

  std::size_t requests_of(Kind kind, const std::string& path) const {
    std::size_t count = 0;
    for (const auto& server : servers) {
      for (const auto& request : server->requests()) count += request.kind == kind && request.path == path ? 1 : 0;
    }
    return count;
  }

  testing::ManualClock clock;
  std::shared_ptr<testing::ScriptedDisk> disk = std::make_shared<testing::ScriptedDisk>();
  testing::TempDir dir{"respaldo-pool"};
  std::vector<std::unique_ptr<LocalFileReader>> readers;
  std::vector<std::unique_ptr<ScriptedSftpServer>> servers;  // outlive the pool's channels
  std::unique_ptr<SftpSessionPool> pool;
};

// A copy in ranges under max_rate: the budget goes to every session in turn,
// so no session sits on a range it has no budget to write while the others
// write on; the written prefix keeps up with the writing, and the flush on
// the way at 32 MiB goes, with a length a cut run could go on from.
TEST_F(PoolOnAScriptedConnectionTest, UnderMaxRateAFlushOnTheWayConfirmsACopyInRanges) {
  SftpOptions options;
  options.bytes_in_flight = 4 * kMiB;
  options.rate_budget = std::make_shared<RateBudget>(24 * kMiB, clock);
  SftpSessionPool& sessions = open_pool(4, options);
  const std::string content = testing::patterned_bytes(64 * kMiB, 21);
  UploadPlan plan;
  plan.mode = CreateMode::kCreateNew;
  plan.flush_every = 32 * kMiB;
  std::vector<std::uint64_t> confirmed;
  plan.on_flushed = [&](std::uint64_t length) { confirmed.push_back(length); };
  std::optional<SftpOutcome> told;
  sessions.start_planned_upload(local_file("big", content), "/big", std::move(plan),
                                [&](const SftpOutcome& outcome) { told = outcome; });
  wait_until_told(told);

  ASSERT_EQ(told->failure, nullptr);
  EXPECT_EQ(disk->files.at("/big"), content);
  ASSERT_EQ(confirmed.size(), 1u) << "one flush on the way";
  EXPECT_GE(confirmed.front(), 32 * kMiB);
  EXPECT_LT(confirmed.front(), 40 * kMiB) << "the prefix kept up with the writing";
  EXPECT_EQ(requests_of(Kind::kFsync, "/big"), 2u) << "on the way, and before the close";
  std::size_t writing = 0;
  for (const auto& server : servers) {
    writing += std::any_of(server->requests().begin(), server->requests().end(),
                           [](const auto& request) { return request.kind == Kind::kWrite; })
                   ? 1
                   : 0;
  }
  EXPECT_EQ(writing, 4u);
}

}  // namespace
}  // namespace respaldo
