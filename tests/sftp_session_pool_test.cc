// The session pool on a scripted connection (support/scripted_connection.h):
// several scripted servers, one per session, that share one disk, one clock
// and one wait, as sessions on one SSH connection share the server's disk and
// one socket. The time is the manual clock's: no case waits for real.
#include "sftp/sftp_session_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sftp/rate_budget.h"
#include "support/local_reader.h"
#include "support/manual_clock.h"
#include "support/named_cases.h"
#include "support/patterned_bytes.h"
#include "support/scripted_connection.h"
#include "support/sftp_engine_test.h"
#include "support/temp_dir.h"

namespace respaldo {
namespace {

using namespace std::chrono_literals;
using testing::Lines;
using Kind = testing::SftpRequestKind;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr const char* kGivenUp = "the SFTP session was given up: ";
using testing::PrintTo;

class PoolOnAScriptedConnectionTest : public ::testing::Test {
 protected:
  // `count` sessions, all open from the start.
  SftpSessionPool& open_pool(std::size_t count, const SftpOptions& options = {}) {
    pool = &connection.open_pool(count, count, options);
    return *pool;
  }

  LocalFileReader& local_file(const std::string& name, const std::string& content) {
    testing::write_file(dir.path() / name, content);
    readers.push_back(testing::open_as_a_run_does(dir.path() / name));
    return *readers.back();
  }

  void stat(const std::string& path) { pool->start_stat(path, outcomes.to("stat " + path)); }

  // Waits until `told` holds the outcome.
  void wait_until_told(const std::optional<SftpOutcome>& told) {
    for (int round = 0; round < 100000 && !told; ++round) pool->wait_for_answers();
    ASSERT_TRUE(told.has_value());
  }

  // Waits for answers until none is outstanding.
  void finish() {
    for (int round = 0; round < 10000 && pool->outstanding() > 0; ++round) pool->wait_for_answers();
    ASSERT_EQ(pool->outstanding(), 0u);
  }

  std::size_t requests_of(Kind kind, const std::string& path) const { return connection.requests_of(kind, path); }

  testing::ManualClock clock;
  testing::TempDir dir{"respaldo-pool"};
  std::vector<std::unique_ptr<LocalFileReader>> readers;
  testing::Outcomes outcomes;
  testing::ScriptedConnection connection{clock, 4};  // its pool goes before the files the uploads read
  SftpSessionPool* pool = nullptr;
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
  EXPECT_EQ(connection.disk().files.at("/big"), content);
  ASSERT_EQ(confirmed.size(), 1u) << "one flush on the way";
  EXPECT_GE(confirmed.front(), 32 * kMiB);
  EXPECT_LT(confirmed.front(), 40 * kMiB) << "the prefix kept up with the writing";
  EXPECT_EQ(requests_of(Kind::kFsync, "/big"), 2u) << "on the way, and before the close";
  std::size_t writing = 0;
  for (std::size_t i = 0; i < connection.servers(); ++i) writing += connection.requests_of(i, Kind::kWrite, "/big") > 0 ? 1 : 0;
  EXPECT_EQ(writing, 4u);
}


// Each request goes to the session with the fewest outstanding: a session
// whose server holds an answer gets no more until the others have as many.
TEST_F(PoolOnAScriptedConnectionTest, RequestsGoToTheLeastBusySession) {
  for (const char* name : {"/a", "/b", "/c", "/d", "/e", "/f", "/g"}) connection.disk().files[name] = "x";
  open_pool(3);
  connection.server(0).hold_replies();
  for (const char* name : {"/a", "/b", "/c"}) stat(name);
  for (int round = 0; round < 100 && !(outcomes.told("stat /b") && outcomes.told("stat /c")); ++round) {
    pool->wait_for_answers();
  }
  ASSERT_FALSE(outcomes.told("stat /a"));
  for (const char* name : {"/d", "/e", "/f", "/g"}) stat(name);
  connection.server(0).answer_all();
  connection.server(0).release_all();
  finish();

  const std::vector<Lines> expected = {{"stat /a", "stat /f"}, {"stat /b", "stat /d", "stat /g"}, {"stat /c", "stat /e"}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    Lines stats;
    for (const auto& line : connection.server(i).described()) {
      if (line.rfind("stat ", 0) == 0) stats.push_back(line);
    }
    EXPECT_EQ(stats, expected[i]) << "session " << i;
  }
  for (const char* name : {"/a", "/b", "/c", "/d", "/e", "/f", "/g"}) {
    EXPECT_EQ(outcomes.failure(std::string("stat ") + name), "") << name;
  }
}

// A large copy goes to one session, which creates it; every other session
// joins once it exists, through a handle of its own opened to write (never to
// create) once an LSTAT showed the copy there, and writes ranges of it. The first session closes it once all
// ranges are answered.
TEST_F(PoolOnAScriptedConnectionTest, ALargeCopyIsJoinedInRangesByTheOtherSessions) {
  open_pool(3);
  const std::string content = testing::patterned_bytes(40 * kMiB, 5);
  std::optional<SftpOutcome> told;
  pool->start_upload(local_file("big", content), "/big", CreateMode::kCreateNew,
                     [&](const SftpOutcome& outcome) { told = outcome; });
  wait_until_told(told);

  ASSERT_EQ(told->failure, nullptr) << testing::text_of(told->failure);
  EXPECT_EQ(connection.disk().files.at("/big"), content);
  EXPECT_EQ(connection.server(0).described("/big").front(), "open /big exclusive");
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_GT(connection.requests_of(i, Kind::kWrite, "/big"), 0u) << "session " << i;
    EXPECT_EQ(connection.requests_of(i, Kind::kOpen, "/big"), 1u) << "session " << i;
  }
  for (std::size_t i = 1; i < 3; ++i) {
    const Lines described = connection.server(i).described("/big");
    ASSERT_GE(described.size(), 2u) << "session " << i;
    EXPECT_EQ(Lines(described.begin(), described.begin() + 2), (Lines{"lstat /big", "open /big to write"}))
        << "session " << i;
    EXPECT_EQ(connection.requests_of(i, Kind::kFsync, "/big"), 0u) << "session " << i;
  }
  EXPECT_EQ(connection.requests_of(0, Kind::kFsync, "/big"), 1u);
}

// The further sessions a large copy wants open together while the first
// session writes the copy, and join it once open; a session the server
// refuses on the way leaves the copy to the others. Each opening takes 300 ms
// (its round trips), the first session's server 5 ms a reply.
TEST_F(PoolOnAScriptedConnectionTest, FurtherSessionsOpenTogetherWhileTheFirstWrites) {
  struct Case {
    const char* name;
    std::optional<std::size_t> granted;
    std::size_t sessions;
  };
  const Case cases[] = {
      {"every session granted", std::nullopt, 4},
      {"the last one refused", 3, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ManualClock clock;
    testing::TempDir dir{"respaldo-pool-opening"};
    testing::ScriptedConnection connection{clock, 4};
    connection.set_opening_time(300ms);
    connection.server(0).take_time(5ms);
    connection.server(0).wake_every(5ms);
    std::optional<Clock::time_point> first_write;
    connection.server(0).after(Kind::kWrite, [&](testing::ScriptedSftpServer&, const testing::ServerRequest&) {
      if (!first_write) first_write = clock.now();
    });
    SftpSessionPool& pool = connection.open_pool(1, 4, {}, c.granted);
    const std::string content = testing::patterned_bytes(40 * kMiB, 6);
    testing::write_file(dir.path() / "big", content);
    const auto reader = testing::open_as_a_run_does(dir.path() / "big");
    std::optional<SftpOutcome> told;
    pool.start_upload(*reader, "/big", CreateMode::kCreateNew, [&](const SftpOutcome& outcome) { told = outcome; });
    for (int round = 0; round < 100000 && !told; ++round) pool.wait_for_answers();

    ASSERT_TRUE(told.has_value());
    ASSERT_EQ(told->failure, nullptr) << testing::text_of(told->failure);
    EXPECT_EQ(connection.disk().files.at("/big"), content);
    EXPECT_EQ(pool.session_count(), c.sessions);
    const auto& openings = connection.openings();
    ASSERT_EQ(openings.size(), 3u);
    ASSERT_TRUE(first_write.has_value());
    for (std::size_t i = 0; i < openings.size(); ++i) {
      ASSERT_TRUE(openings[i].started && openings[i].ended) << "opening " << i;
      // Together, not one after another.
      EXPECT_EQ(*openings[i].started, *openings.front().started) << "opening " << i;
      // The first session's data did not wait for them.
      EXPECT_LT(*first_write, *openings[i].ended) << "opening " << i;
    }
    for (std::size_t i = 1; i < 4; ++i) {
      const bool granted = i < c.sessions;
      EXPECT_EQ(openings[i - 1].refused, !granted) << "session " << i;
      EXPECT_EQ(connection.requests_of(i, Kind::kWrite, "/big") > 0, granted) << "session " << i;
    }
    pool.close();
  }
}

// Further sessions open only once every session has more than one request
// outstanding, all at once; a server that refuses one leaves the pool with
// those it has, and the run goes on through them without asking again.
TEST_F(PoolOnAScriptedConnectionTest, ASessionTheServerRefusesLeavesThePoolWithThoseItHas) {
  Lines names;
  for (int i = 0; i < 12; ++i) {
    names.push_back("/f" + std::to_string(i));
    connection.disk().files[names.back()] = "x";
  }
  pool = &connection.open_pool(1, 4, {}, /*granted=*/2);
  // The first batch keeps the one session busy at the wait: the three
  // further ones are asked for, and the server grants one of them.
  const std::vector<std::size_t> asked_after = {4, 4, 4};
  for (std::size_t batch = 0; batch < asked_after.size(); ++batch) {
    for (const auto& name : names) pool->start_stat(name, outcomes.to(std::to_string(batch) + name));
    finish();
    EXPECT_EQ(connection.sessions_asked_for(), asked_after[batch]) << "batch " << batch;
    EXPECT_EQ(pool->session_count(), 2u) << "batch " << batch;
  }
  for (const auto& [name, outcome] : outcomes.by_name) EXPECT_EQ(testing::text_of(outcome.failure), "") << name;
  EXPECT_EQ(outcomes.by_name.size(), 3 * names.size());
  EXPECT_GT(connection.requests_of(1, Kind::kStat, names.back()), 0u) << "the second session took its share";
}

// One session given up (its channel ended here) gives up every session of the
// connection: no request in flight anywhere is trusted; the oldest request of
// the session that failed is told why, every other one that the session was
// given up for it; later requests fail at once.
TEST_F(PoolOnAScriptedConnectionTest, OneSessionGivenUpGivesUpThemAll) {
  for (const char* name : {"/a", "/b", "/c", "/d"}) connection.disk().files[name] = "x";
  open_pool(2);
  connection.server(0).hold_replies();
  connection.server(1).hold_replies();
  for (const char* name : {"/a", "/b", "/c", "/d"}) stat(name);  // a, c on the first; b, d on the second
  connection.server(1).end_channel();
  finish();

  const std::string why = "stat /b: the server ended the SFTP session";
  EXPECT_EQ(outcomes.failure("stat /b"), why);
  for (const char* name : {"stat /a", "stat /c", "stat /d"}) EXPECT_EQ(outcomes.failure(name), kGivenUp + why) << name;
  EXPECT_EQ(pool->lost(), why);
  const auto now = clock.now();
  stat("/later");
  finish();
  EXPECT_EQ(outcomes.failure("stat /later"), kGivenUp + why);
  EXPECT_EQ(clock.now(), now);
}

// The silence rule holds for each session on its own, in the time spent
// waiting for the connection only.
struct SilenceCase {
  const char* name;
  // The run's own work after each answer of the second session, which keeps
  // answering every `answer_every`.
  Clock::duration own_work;
  Clock::duration answer_every;
  // When the first session, which never answers, is given up.
  Clock::duration given_up_after;
};

class PoolSilenceTest : public PoolOnAScriptedConnectionTest, public ::testing::WithParamInterface<SilenceCase> {};

TEST_P(PoolSilenceTest, ASilentSessionIsGivenUpAfterItsLimitWhileAnotherAnswers) {
  for (const char* name : {"/quiet", "/busy"}) connection.disk().files[name] = "x";
  SftpOptions options;
  options.timeout = 3s;  // a limit of 15 s
  open_pool(2, options);
  connection.server(0).hold_replies();
  connection.server(1).take_time(GetParam().answer_every);
  connection.server(0).wake_every(1s);
  const auto started = clock.now();
  pool->start_stat("/quiet", outcomes.to("quiet"));
  // The second session answers one stat after another, and the run works on
  // each answer before it asks the next (from the outcome's callback, as the
  // run does).
  int answered = 0;
  std::function<void(const SftpOutcome&)> ask = [&](const SftpOutcome& outcome) {
    if (outcome.failure) return;
    ++answered;
    clock.advance(GetParam().own_work);
    pool->start_stat("/busy", ask);
  };
  pool->start_stat("/busy", ask);
  for (int round = 0; round < 1000 && !outcomes.told("quiet"); ++round) pool->wait_for_answers();

  EXPECT_EQ(outcomes.failure("quiet"), "stat /quiet: no answer from the SFTP server for 15 s");
  const auto answers = GetParam().given_up_after / GetParam().answer_every;
  EXPECT_EQ(answered, answers) << "the other session answered all the while";
  EXPECT_EQ(clock.now() - started, GetParam().given_up_after + answers * GetParam().own_work);
  EXPECT_EQ(connection.requests_of(0, Kind::kStat, "/busy"), 0u) << "nothing more for a session owing an answer";
}

INSTANTIATE_TEST_SUITE_P(
    Sessions, PoolSilenceTest,
    ::testing::Values(SilenceCase{"NoOwnWork", 0s, 4s, 15s},
                      // Half a minute of the run's own work is no silence.
                      SilenceCase{"OwnWorkBetweenAnswers", 10s, 4s, 15s},
                      SilenceCase{"AnswersEverySecond", 0s, 1s, 15s}),
    testing::CaseName());

}  // namespace
}  // namespace respaldo
