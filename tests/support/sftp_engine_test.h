// The SFTP request engine on a server played in memory behind its channel
// (scripted_sftp_server.h), on a clock of the test's own: the fixture of the
// engine's tests, and what they tell outcomes and copies by.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/failure.h"
#include "fs/file_reader.h"
#include "sftp/sftp_client.h"
#include "support/local_reader.h"
#include "support/manual_clock.h"
#include "support/scripted_sftp_server.h"
#include "support/temp_dir.h"

namespace respaldo::testing {

using Lines = std::vector<std::string>;

// A failure's text; "" for none.
inline std::string text_of(const std::exception_ptr& failure) {
  if (!failure) return "";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& caught) {
    return caught.what();
  } catch (...) {
    return "(not a std::exception)";
  }
}

// The SFTP status code of a refusal; 0 for anything else.
inline unsigned long status_of(const std::exception_ptr& failure) {
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const SftpFailure& refused) {
    return refused.status();
  } catch (...) {
  }
  return 0;
}

// What each request's callback was told, by the name the test gave it.
struct Outcomes {
  SftpDone to(const std::string& name) {
    return [this, name](const SftpOutcome& outcome) {
      EXPECT_EQ(by_name.count(name), 0u) << name << " was told twice";
      by_name[name] = outcome;
      order.push_back(name);
    };
  }
  bool told(const std::string& name) const { return by_name.count(name) != 0; }
  std::string failure(const std::string& name) const {
    const auto found = by_name.find(name);
    return found == by_name.end() ? "(not told)" : text_of(found->second.failure);
  }
  std::optional<std::uint64_t> size(const std::string& name) const {
    const auto found = by_name.find(name);
    return found == by_name.end() ? std::nullopt : found->second.attributes.size;
  }

  std::map<std::string, SftpOutcome> by_name;
  Lines order;  // in the order told
};

// The engine on a scripted server, on a clock of the test's own.
class SftpClientTest : public ::testing::Test {
 protected:
  SftpClient& connect(SftpOptions options = {}) {
    client = std::make_unique<SftpClient>(server.channel(), options, clock);
    return *client;
  }

  // A local file holding `content`, open for reading as a run opens one.
  LocalFileReader& local_file(const std::string& name, const std::string& content) {
    const std::filesystem::path path = dir.path() / name;
    write_file(path, content);
    readers.push_back(open_as_a_run_does(path));
    return *readers.back();
  }

  // Starts the upload of a local file `name` with `content` to "/name".
  void upload(const std::string& name, const std::string& content,
              CreateMode mode = CreateMode::kCreateOrReplace) {
    client->start_upload(local_file(name, content), "/" + name, mode, outcomes.to(name));
  }

  // Waits for answers until none is outstanding.
  void finish() {
    for (int round = 0; round < 10000 && client->outstanding() > 0; ++round) client->wait_for_answers();
    ASSERT_EQ(client->outstanding(), 0u);
  }

  // The fan-out of a session given up: the oldest of `names` is told
  // `failure` itself, every other one that the session was given up for it.
  void expect_given_up(const Lines& names, const std::string& failure, const std::string& prefix) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      EXPECT_EQ(outcomes.failure(names[i]), i == 0 ? failure : prefix + failure) << names[i];
    }
  }

  // Requests started after the session was given up fail at once, with
  // `failure`, without a byte sent or a wait.
  void expect_later_requests_fail_at_once(const std::string& failure) {
    const auto bytes = server.bytes_received();
    const auto waits = server.waits();
    const auto now = clock.now();
    client->start_stat("/later", outcomes.to("later stat"));
    client->start_upload(local_file("later.txt", "later"), "/later.txt", CreateMode::kCreateOrReplace,
                         outcomes.to("later upload"));
    client->wait_for_answers();
    EXPECT_EQ(client->outstanding(), 0u);
    EXPECT_EQ(outcomes.failure("later stat"), failure);
    EXPECT_EQ(outcomes.failure("later upload"), failure);
    EXPECT_EQ(server.bytes_received(), bytes);
    EXPECT_EQ(server.waits(), waits);
    EXPECT_EQ(clock.now(), now);
  }

  // Drives two sessions as the pool drives them, each round letting both
  // exchange and then delivering what is due, until the outcome `name` is
  // told: `joiner` joins the copy in ranges `split` once `creator` made it.
  void run_both(SftpClient& creator, SftpClient& joiner, const std::shared_ptr<SplitCopy>& split,
                const std::string& name = "big") {
    for (int round = 0; round < 4000 && !outcomes.told(name); ++round) {
      if (split->started() && !split->has_writer(&joiner)) joiner.start_range_writer(split);
      creator.engine().exchange_without_waiting();
      joiner.engine().exchange_without_waiting();
      creator.engine().hand_over_outcomes();
      creator.engine().wait_for_channel("creator", clock.now());
      joiner.engine().wait_for_channel("joiner", clock.now());
    }
    ASSERT_TRUE(outcomes.told(name));
  }

  // The server's copy at `path` holds `content`, byte for byte; a difference
  // is told by its place rather than by the whole of both.
  void expect_copy(const std::string& path, const std::string& content) {
    const auto copy = server.file(path);
    ASSERT_TRUE(copy.has_value()) << path << " is not on the server";
    if (*copy == content) return;
    const std::size_t common = std::min(copy->size(), content.size());
    std::size_t at = 0;
    while (at < common && (*copy)[at] == content[at]) ++at;
    ADD_FAILURE() << path << ": " << copy->size() << " bytes on the server for " << content.size()
                  << " sent; the first difference at byte " << at;
  }

  // The WRITEs of `path` follow one another without a gap, from offset 0.
  void expect_writes_in_order(const std::string& path) {
    std::uint64_t next = 0;
    for (const auto& request : server.requests()) {
      if (request.kind != SftpRequestKind::kWrite || request.path != path) continue;
      EXPECT_EQ(request.offset, next) << path;
      next = request.offset + request.length;
    }
  }

  ManualClock clock;
  ScriptedSftpServer server{clock};
  TempDir dir{"respaldo-sftp-client"};
  std::vector<std::unique_ptr<LocalFileReader>> readers;
  Outcomes outcomes;
  std::unique_ptr<SftpClient> client;  // goes first: it closes the channel
};


}  // namespace respaldo::testing
