// The SFTP request engine against a server played in memory behind its channel
// (support/scripted_sftp_server.h), for what a real sshd shows slowly or not on
// demand: replies out of order, bytes no SFTP server sends, a full window, the
// data budget, refusals, and the silence rules on a clock that moves only while
// the engine waits. tests/timeouts_test.cc checks the same rules once each
// against the real server, as the proof that the parts fit.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/failure.h"
#include "fs/file_reader.h"
#include "sftp/sftp_client.h"
#include "sftp/split_copy.h"
#include "support/local_reader.h"
#include "support/manual_clock.h"
#include "support/named_cases.h"
#include "support/patterned_bytes.h"
#include "support/scripted_sftp_server.h"
#include "support/sftp_engine_test.h"
#include "support/temp_dir.h"

namespace respaldo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ManualClock;
using testing::PrintTo;
using testing::ScriptedServerOptions;
using testing::ScriptedSftpServer;
using testing::TempDir;
using testing::write_file;
using Kind = testing::SftpRequestKind;
using Lines = std::vector<std::string>;
using testing::Outcomes;
using testing::SftpClientTest;
using testing::status_of;
using testing::text_of;

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * kKiB;
// What the engine writes a request when the server names no limit.
constexpr std::size_t kDefaultWrite = 32 * kKiB;
// The most it writes a request whatever the server names.
constexpr std::size_t kLargestWrite = 255 * kKiB;

// Bytes that differ from block to block, so that data out of place shows.
std::string bytes_of(std::size_t size, std::uint32_t seed) { return testing::patterned_bytes(size, seed); }

constexpr const char* kGivenUp = "the SFTP session was given up: ";
constexpr const char* kConnectionGivenUp = "the connection was given up: ";

// ---------------------------------------------------------------------------
// The version exchange.

TEST_F(SftpClientTest, AServerBelowVersion3IsRefused) {
  for (const std::uint32_t version : {0u, 1u, 2u}) {
    SCOPED_TRACE(version);
    ScriptedSftpServer old(clock, ScriptedServerOptions{.version = version});
    try {
      SftpClient refused(old.channel(), {}, clock);
      ADD_FAILURE() << "version " << version << " was taken";
    } catch (const Failure& failure) {
      EXPECT_EQ(std::string(failure.what()),
                "opening the SFTP session: the server speaks SFTP version " + std::to_string(version));
    }
  }
}

TEST_F(SftpClientTest, AServerThatNeverAnswersTheVersionIsGivenUpAtTheSilenceLimit) {
  server.hold_replies();
  server.wake_every(1s);
  const auto started = clock.now();
  try {
    connect({.timeout = 3s});
    ADD_FAILURE() << "a session opened without a VERSION";
  } catch (const Failure& failure) {
    EXPECT_EQ(std::string(failure.what()), "opening the SFTP session: no answer from the SFTP server for 15 s");
  }
  EXPECT_EQ(clock.now() - started, 15s);
}

struct ExtensionsCase {
  const char* name;
  ScriptedServerOptions offered;
  SftpExtensions expected;
  Lines requests;  // what the session's opening asks
};

class SftpClientExtensionsTest : public SftpClientTest, public ::testing::WithParamInterface<ExtensionsCase> {};

TEST_P(SftpClientExtensionsTest, WhatTheServerOffersIsRead) {
  server.set_options(GetParam().offered);
  connect();
  const SftpExtensions got = client->offered_extensions();
  const SftpExtensions& expected = GetParam().expected;
  EXPECT_EQ(got.fsync, expected.fsync);
  EXPECT_EQ(got.posix_rename, expected.posix_rename);
  EXPECT_EQ(client->offers_posix_rename(), expected.posix_rename);
  EXPECT_EQ(got.limits, expected.limits);
  EXPECT_EQ(got.open_handles_limit, expected.open_handles_limit);
  EXPECT_EQ(server.described(), GetParam().requests);
}

INSTANTIATE_TEST_SUITE_P(
    Offers, SftpClientExtensionsTest,
    ::testing::Values(
        ExtensionsCase{"Nothing", {.fsync = false, .posix_rename = false, .limits = false}, {}, {"init"}},
        ExtensionsCase{"FsyncOnly", {.fsync = true, .posix_rename = false, .limits = false}, {.fsync = true},
                       {"init"}},
        ExtensionsCase{"PosixRenameOnly", {.fsync = false, .posix_rename = true, .limits = false},
                       {.posix_rename = true}, {"init"}},
        ExtensionsCase{"LimitsNamingNoHandleLimit", {.fsync = false, .posix_rename = false, .limits = true},
                       {.limits = true}, {"init", "limits"}},
        ExtensionsCase{"AllWithAHandleLimit", {.open_handles = 100},
                       {.fsync = true, .posix_rename = true, .limits = true, .open_handles_limit = 100},
                       {"init", "limits"}}),
    testing::CaseName());

// A server that names limits@openssh.com and then refuses the request: the
// session opens with the write size every server takes, and no limit.
TEST_F(SftpClientTest, ALimitsRequestRefusedLeavesTheDefaults) {
  server.set_options({.max_write = 64 * 1024, .open_handles = 100});
  server.refuse(Kind::kLimits, "", 8);
  connect();
  EXPECT_TRUE(client->offered_extensions().limits);
  EXPECT_EQ(client->offered_extensions().open_handles_limit, 0u);
  const std::string content = bytes_of(kDefaultWrite + 1, 1);
  upload("a", content);
  finish();
  EXPECT_EQ(outcomes.failure("a"), "");
  expect_copy("/a", content);
}

struct WriteSizeCase {
  const char* name;
  bool limits;             // whether limits@openssh.com is offered
  std::uint64_t max_write;  // what it names
  std::size_t expected;     // the data of every WRITE but the last
};

class SftpClientWriteSizeTest : public SftpClientTest, public ::testing::WithParamInterface<WriteSizeCase> {};

TEST_P(SftpClientWriteSizeTest, TheServersLimitSetsTheWriteSize) {
  server.set_options({.limits = GetParam().limits, .max_write = GetParam().max_write});
  connect();
  const std::size_t size = GetParam().expected;
  const std::string content = bytes_of(3 * size + 100, 1);
  upload("a", content);
  finish();

  EXPECT_EQ(outcomes.failure("a"), "");
  expect_copy("/a", content);
  std::vector<std::size_t> lengths;
  for (const auto& request : server.requests()) {
    if (request.kind == Kind::kWrite) lengths.push_back(request.length);
  }
  EXPECT_EQ(lengths, (std::vector<std::size_t>{size, size, size, 100}));
}

INSTANTIATE_TEST_SUITE_P(
    Limits, SftpClientWriteSizeTest,
    ::testing::Values(WriteSizeCase{"NoLimitsOffered", false, 0, kDefaultWrite},
                      WriteSizeCase{"NoLimitNamed", true, 0, kDefaultWrite},
                      WriteSizeCase{"Below1024Ignored", true, 1023, kDefaultWrite},
                      WriteSizeCase{"Exactly1024", true, 1024, 1024},
                      WriteSizeCase{"BetweenTaken", true, 100000, 100000},
                      WriteSizeCase{"OpenSshs255KiB", true, kLargestWrite, kLargestWrite},
                      WriteSizeCase{"AboveClampedAt255KiB", true, 4 * kMiB, kLargestWrite}),
    testing::CaseName());

// ---------------------------------------------------------------------------
// An upload's requests.

TEST_F(SftpClientTest, AnUploadsRequestsGoInOrderWithoutWaitingForOneAnother) {
  server.set_options({.max_write = kDefaultWrite});
  connect();
  const std::string content = bytes_of(100 * kKiB, 2);
  upload("a", content);
  finish();

  EXPECT_EQ(outcomes.failure("a"), "");
  EXPECT_EQ(outcomes.size("a"), content.size());
  expect_copy("/a", content);
  EXPECT_EQ(server.described("/a"), (Lines{"open /a", "write /a 0+32768", "write /a 32768+32768",
                                           "write /a 65536+32768", "write /a 98304+4096", "fsync /a", "fstat /a", "close /a",
                                           "lstat /a"}));
  // The writes need the open's handle; everything after them went out with
  // them, before the server had answered any.
  const auto& requests = server.requests();
  const int opened = requests[requests.size() - 9].batch;
  for (std::size_t i = requests.size() - 8; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].batch, opened + 1) << describe(requests[i]);
  }
}

struct UploadSizeCase {
  const char* name;
  std::size_t size;
  std::vector<std::size_t> writes;  // the data of each WRITE, with 32 KiB writes
};

class SftpClientUploadSizeTest : public SftpClientTest, public ::testing::WithParamInterface<UploadSizeCase> {};

TEST_P(SftpClientUploadSizeTest, TheWritesCoverTheFileExactlyAndTheCloseFollows) {
  server.set_options({.max_write = kDefaultWrite});
  connect();
  const std::string content = bytes_of(GetParam().size, 20);
  upload("a", content);
  finish();

  EXPECT_EQ(outcomes.failure("a"), "");
  EXPECT_EQ(outcomes.size("a"), content.size());
  expect_copy("/a", content);
  Lines expected{"open /a"};
  std::size_t offset = 0;
  for (const std::size_t length : GetParam().writes) {
    expected.push_back("write /a " + std::to_string(offset) + "+" + std::to_string(length));
    offset += length;
  }
  for (const char* last : {"fsync /a", "fstat /a", "close /a", "lstat /a"}) expected.push_back(last);
  EXPECT_EQ(server.described("/a"), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, SftpClientUploadSizeTest,
    ::testing::Values(
        // An empty file is still made, flushed and closed.
        UploadSizeCase{"Empty", 0, {}},
        UploadSizeCase{"OneByte", 1, {1}},
        UploadSizeCase{"ExactlyOneWrite", kDefaultWrite, {kDefaultWrite}},
        UploadSizeCase{"OneWriteAndOneByte", kDefaultWrite + 1, {kDefaultWrite, 1}},
        UploadSizeCase{"TwoWholeWrites", 2 * kDefaultWrite, {kDefaultWrite, kDefaultWrite}}),
    testing::CaseName());

TEST_F(SftpClientTest, ManyFilesAreOnTheirWayAtOnceAndEachCopyHoldsItsOwnBytes) {
  connect();
  std::map<std::string, std::string> contents;
  for (const char* name : {"a", "b", "c", "d"}) {
    contents[name] = bytes_of(300 * kKiB + contents.size(), static_cast<std::uint32_t>(contents.size() + 10));
    upload(name, contents[name]);
  }
  finish();

  for (const auto& [name, content] : contents) {
    EXPECT_EQ(outcomes.failure(name), "") << name;
    EXPECT_EQ(outcomes.size(name), content.size()) << name;
    expect_copy("/" + name, content);
    expect_writes_in_order("/" + name);
  }
  // The opens went out together, not one per round trip.
  std::vector<int> open_batches;
  for (const auto& request : server.requests()) {
    if (request.kind == Kind::kOpen) open_batches.push_back(request.batch);
  }
  ASSERT_EQ(open_batches.size(), 4u);
  EXPECT_EQ(std::count(open_batches.begin(), open_batches.end(), open_batches.front()), 4);
}

struct FsyncCase {
  const char* name;
  bool offered;
  bool asked;
  bool sent;
};

class SftpClientFsyncTest : public SftpClientTest, public ::testing::WithParamInterface<FsyncCase> {};

TEST_P(SftpClientFsyncTest, TheFlushGoesOnlyWhenOfferedAndAsked) {
  server.set_options({.fsync = GetParam().offered});
  connect({.fsync = GetParam().asked});
  upload("a", "some bytes");
  finish();

  EXPECT_EQ(outcomes.failure("a"), "");
  Lines expected{"open /a", "write /a 0+10", "fsync /a", "fstat /a", "close /a", "lstat /a"};
  if (!GetParam().sent) expected.erase(expected.begin() + 2);
  EXPECT_EQ(server.described("/a"), expected);
}

INSTANTIATE_TEST_SUITE_P(Flush, SftpClientFsyncTest,
                         ::testing::Values(FsyncCase{"OfferedAndAsked", true, true, true},
                                           FsyncCase{"OfferedNotAsked", true, false, false},
                                           FsyncCase{"AskedNotOffered", false, true, false},
                                           FsyncCase{"Neither", false, false, false}),
                         testing::CaseName());

// ---------------------------------------------------------------------------
// Replies in any order.

TEST_F(SftpClientTest, RepliesOutOfOrderAreMatchedToTheirRequestsById) {
  server.put_file("/a", "1");
  server.put_file("/b", "22");
  server.put_file("/c", "333");
  connect();
  server.hold_replies();
  for (const char* name : {"a", "b", "c"}) client->start_stat(std::string("/") + name, outcomes.to(name));
  server.on_wait([](ScriptedSftpServer& s) {
    const auto held = s.held_ids();
    if (held.size() == 3) s.release({held[2], held[0], held[1]});
  });
  finish();

  EXPECT_EQ(outcomes.order, (Lines{"c", "a", "b"}));
  EXPECT_EQ(outcomes.size("a"), 1u);
  EXPECT_EQ(outcomes.size("b"), 2u);
  EXPECT_EQ(outcomes.size("c"), 3u);
}

TEST_F(SftpClientTest, AnUploadWhoseRepliesComeBackwardsStillEndsWithEveryByteInPlace) {
  server.set_options({.max_write = kDefaultWrite});
  connect();
  server.hold_replies();
  // Whatever is held goes back last first.
  server.on_wait([](ScriptedSftpServer& s) {
    auto held = s.held_ids();
    std::reverse(held.begin(), held.end());
    s.release(held);
  });
  const std::string content = bytes_of(5 * kDefaultWrite + 7, 3);
  upload("a", content);
  upload("b", "small");
  finish();

  EXPECT_EQ(outcomes.failure("a"), "");
  EXPECT_EQ(outcomes.size("a"), content.size());
  expect_copy("/a", content);
  EXPECT_EQ(outcomes.failure("b"), "");
  expect_copy("/b", "small");
}

TEST_F(SftpClientTest, AReplyOfTheWrongTypeFailsOnlyItsOwnRequest) {
  server.put_file("/a", "1");
  server.put_file("/b", "22");
  server.put_file("/c", "333");
  connect();
  server.hold_replies();
  for (const char* name : {"a", "b", "c"}) client->start_stat(std::string("/") + name, outcomes.to(name));
  server.on_wait([](ScriptedSftpServer& s) {
    const auto held = s.held_ids();
    if (held.size() != 3) return;
    s.release({held[0]});
    // A HANDLE where the stat's ATTRS belongs.
    std::string body = s.reply_bytes(held[1]).substr(5, 4);
    body += std::string("\0\0\0\1h", 5);
    s.inject(ScriptedSftpServer::packet(102, body));
    s.release({held[2]});
  });
  finish();

  EXPECT_EQ(outcomes.failure("a"), "");
  EXPECT_EQ(outcomes.failure("b"), "stat /b: unexpected reply from the server");
  EXPECT_EQ(outcomes.failure("c"), "");
  // The session goes on.
  server.answer_all();
  EXPECT_EQ(client->stat("/c").size, 3u);
}

// ---------------------------------------------------------------------------
// Bytes no SFTP server sends: the session is given up.

struct BrokenSessionCase {
  const char* name;
  // What the server does once the three stats are held, one step a wait.
  std::vector<std::function<void(ScriptedSftpServer&, const std::vector<std::uint32_t>& held)>> steps;
  Lines answered;  // the stats answered before the fault
  std::string failure;  // what the oldest one still outstanding is told
  // The server ended the session: a new connection may mend that. Bytes no
  // server sends are a faulty server, which it would not.
  bool lost = false;
};

class SftpClientBrokenSessionTest : public SftpClientTest,
                                    public ::testing::WithParamInterface<BrokenSessionCase> {};

TEST_P(SftpClientBrokenSessionTest, TheOldestRequestGetsTheFailureAndEveryOtherOneIsGivenUp) {
  for (const char* name : {"/a", "/b", "/c"}) server.put_file(name, "x");
  connect();
  server.hold_replies();
  for (const char* name : {"a", "b", "c"}) client->start_stat(std::string("/") + name, outcomes.to(name));
  std::vector<std::uint32_t> held;
  std::size_t step = 0;
  server.on_wait([&](ScriptedSftpServer& s) {
    if (held.empty() && s.held_ids().size() == 3) held = s.held_ids();
    if (!held.empty() && step < GetParam().steps.size()) GetParam().steps[step++](s, held);
  });
  finish();

  Lines outstanding;
  for (const char* name : {"a", "b", "c"}) {
    const bool answered =
        std::find(GetParam().answered.begin(), GetParam().answered.end(), name) != GetParam().answered.end();
    if (answered) {
      EXPECT_EQ(outcomes.failure(name), "") << name;
    } else {
      outstanding.push_back(name);
    }
  }
  expect_given_up(outstanding, GetParam().failure, kGivenUp);
  expect_later_requests_fail_at_once(kGivenUp + GetParam().failure);
  EXPECT_EQ(client->lost(), GetParam().lost ? std::optional<std::string>(GetParam().failure) : std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SftpClientBrokenSessionTest,
    ::testing::Values(
        BrokenSessionCase{"AReplyToARequestNeverSent",
                          {[](ScriptedSftpServer& s, const auto&) { s.inject(ScriptedSftpServer::status_packet(999, 0)); }},
                          {},
                          "stat /a: the server answered a request never sent"},
        BrokenSessionCase{"ADuplicateReply",
                          {[](ScriptedSftpServer& s, const auto& held) { s.release({held[0]}); },
                           [](ScriptedSftpServer& s, const auto& held) { s.inject(s.reply_bytes(held[0])); }},
                          {"a"},
                          "stat /b: the server answered a request never sent"},
        BrokenSessionCase{"ALengthOfZero",
                          // Then a whole reply, which a reader that took the
                          // length would misread.
                          {[](ScriptedSftpServer& s, const auto& held) {
                            s.inject(std::string(4, '\0') + s.reply_bytes(held[0]));
                          }},
                          {},
                          "stat /a: malformed reply from the server"},
        BrokenSessionCase{"ALengthLargerThanAnyReply",
                          // 256 KiB + 1025: one more than the largest reply.
                          {[](ScriptedSftpServer& s, const auto&) { s.inject(std::string("\0\x04\x04\x01\x65", 5)); }},
                          {},
                          "stat /a: malformed reply from the server"},
        BrokenSessionCase{"TheVersionAgain",
                          {[](ScriptedSftpServer& s, const auto&) {
                            s.inject(ScriptedSftpServer::packet(2, std::string("\0\0\0\3", 4)));
                          }},
                          {},
                          "stat /a: the server sent its SFTP version again"},
        BrokenSessionCase{"APacketOfUnknownType",
                          // Shaped as a reply to the oldest request.
                          {[](ScriptedSftpServer& s, const auto& held) {
                            s.inject(ScriptedSftpServer::packet(99, s.reply_bytes(held[0]).substr(5)));
                          }},
                          {},
                          "stat /a: the server sent a packet of unknown type 99"},
        BrokenSessionCase{"ATruncatedReplyThenTheEnd",
                          {[](ScriptedSftpServer& s, const auto& held) {
                            s.inject(s.reply_bytes(held[0]).substr(0, 9));
                            s.end_channel();
                          }},
                          {},
                          "stat /a: the server ended the SFTP session",
                          true},
        BrokenSessionCase{"TheEndAfterOneReply",
                          {[](ScriptedSftpServer& s, const auto& held) {
                            s.release({held[0]});
                            s.end_channel();
                          }},
                          {"a"},
                          "stat /b: the server ended the SFTP session",
                          true}),
    testing::CaseName());

// ---------------------------------------------------------------------------
// The channel's window and the data budget.

TEST_F(SftpClientTest, AFullWindowMakesTheEngineWaitAndEveryByteArrivesInOrder) {
  connect();
  server.set_window(5000);  // less than one write
  const std::string a = bytes_of(300 * kKiB + 1, 4);
  const std::string b = bytes_of(10 * kKiB, 5);
  const auto started = clock.now();
  upload("a", a);
  upload("b", b);
  finish();

  EXPECT_GT(server.full_window_waits(), 50);  // 310 KiB through 5000 bytes at a time
  EXPECT_EQ(outcomes.failure("a"), "");
  EXPECT_EQ(outcomes.failure("b"), "");
  expect_copy("/a", a);
  expect_copy("/b", b);
  expect_writes_in_order("/a");
  expect_writes_in_order("/b");
  // A window with room again is no silence: the clock never moved.
  EXPECT_EQ(clock.now(), started);
}

TEST_F(SftpClientTest, WriteDataUnansweredNeverExceedsTheBudgetAcrossManyFiles) {
  connect();
  // A slow server: one reply a wait, so that the engine refills the budget
  // a reply at a time.
  server.hold_replies();
  server.on_wait([](ScriptedSftpServer& s) { s.release_oldest(); });
  std::map<std::string, std::string> contents;
  for (int i = 0; i < 24; ++i) {
    const std::string name = "f" + std::to_string(i);
    contents[name] = bytes_of(512 * kKiB + static_cast<std::size_t>(i), static_cast<std::uint32_t>(100 + i));
    upload(name, contents[name]);
  }
  finish();

  for (const auto& [name, content] : contents) {
    EXPECT_EQ(outcomes.failure(name), "") << name;
    expect_copy("/" + name, content);
  }
  EXPECT_LE(server.peak_unanswered_write_bytes(), SftpClient::kMaxBytesInFlight);
  // The budget was used up to a write, or the bound above shows nothing.
  EXPECT_GT(server.peak_unanswered_write_bytes(), SftpClient::kMaxBytesInFlight - kLargestWrite);
}

// ---------------------------------------------------------------------------
// Refusals: only the refused file fails.

struct RefusalCase {
  const char* name;
  std::vector<Kind> refused;  // the requests on /b refused
  unsigned long status;       // with this status
  std::string failure;        // what the upload of /b is told; "" for success
  Lines requests;             // what /b got
};

class SftpClientRefusalTest : public SftpClientTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(SftpClientRefusalTest, TheRefusedFileFailsWithTheRefusalAndTheOthersGoOn) {
  for (const Kind kind : GetParam().refused) server.refuse(kind, "/b", static_cast<std::uint32_t>(GetParam().status));
  connect();
  upload("a", "first");
  upload("b", "second");
  upload("c", "third");
  finish();

  EXPECT_EQ(outcomes.failure("b"), GetParam().failure);
  if (GetParam().failure.empty()) {
    EXPECT_EQ(outcomes.size("b"), 6u);
  } else {
    EXPECT_EQ(status_of(outcomes.by_name["b"].failure), GetParam().status);
  }
  // Only a refused open says that nothing of the copy was written.
  EXPECT_EQ(outcomes.by_name["b"].open_refused, GetParam().refused == std::vector<Kind>{Kind::kOpen});
  EXPECT_EQ(server.described("/b"), GetParam().requests);
  EXPECT_EQ(outcomes.failure("a"), "");
  EXPECT_EQ(outcomes.failure("c"), "");
  expect_copy("/a", "first");
  expect_copy("/c", "third");
}

const Lines kSmallFileRequests{"open /b", "write /b 0+6", "fsync /b", "fstat /b", "close /b", "lstat /b"};

INSTANTIATE_TEST_SUITE_P(
    Refusals, SftpClientRefusalTest,
    ::testing::Values(
        // No handle, so nothing to close.
        RefusalCase{"Open", {Kind::kOpen}, 3, "open /b: permission denied", {"open /b"}},
        RefusalCase{"Write", {Kind::kWrite}, 4, "write /b: failure", kSmallFileRequests},
        RefusalCase{"Fsync", {Kind::kFsync}, 4, "fsync /b: failure", kSmallFileRequests},
        RefusalCase{"Close", {Kind::kClose}, 4, "close /b: failure", kSmallFileRequests},
        RefusalCase{"LstatAsNoSuchFile", {Kind::kLstat}, 2, "lstat /b: no such file", kSmallFileRequests},
        RefusalCase{"LstatAsAFailure", {Kind::kLstat}, 4, "lstat /b: failure", kSmallFileRequests},
        // A server that refuses an account the stat of a name: the open
        // file's size, asked before the close, stands in.
        RefusalCase{"LstatAsPermissionDenied", {Kind::kLstat}, 3, "", kSmallFileRequests},
        RefusalCase{"LstatAsUnsupported", {Kind::kLstat}, 8, "", kSmallFileRequests},
        // The LSTAT of the name decides.
        RefusalCase{"FstatOnly", {Kind::kFstat}, 4, "", kSmallFileRequests},
        RefusalCase{"LstatAndFstat", {Kind::kLstat, Kind::kFstat}, 3, "lstat /b: permission denied",
                    kSmallFileRequests}),
    testing::CaseName());

// An upload that creates its copy only where the name is free; whatever holds
// the name is removed (a link itself, never what it points to) and the create
// tried once more.
struct CreateNewCase {
  const char* name;
  bool taken;                      // whether a file holds /b before
  std::uint32_t name_taken_status;  // how the server refuses the create then
  std::optional<std::uint32_t> remove_refused;
  std::optional<std::uint32_t> open_refused;
  std::string failure;  // "" for success
  Lines requests;       // the first requests on /b
};

class SftpClientCreateNewTest : public SftpClientTest, public ::testing::WithParamInterface<CreateNewCase> {};

TEST_P(SftpClientCreateNewTest, ANameTakenIsFreedOnceAndOnlyOnce) {
  ScriptedServerOptions options;
  options.name_taken_status = GetParam().name_taken_status;
  server.set_options(options);
  if (GetParam().taken) server.put_file("/b", "what a broken run left, longer than the copy");
  if (GetParam().remove_refused) server.refuse(Kind::kRemove, "/b", *GetParam().remove_refused);
  if (GetParam().open_refused) server.refuse(Kind::kOpen, "/b", *GetParam().open_refused);
  connect();
  upload("b", "second", CreateMode::kCreateNew);
  finish();

  EXPECT_EQ(outcomes.failure("b"), GetParam().failure);
  // Every failure here is the open's.
  EXPECT_EQ(outcomes.by_name["b"].open_refused, !GetParam().failure.empty());
  Lines requests = server.described("/b");
  if (requests.size() > GetParam().requests.size()) requests.resize(GetParam().requests.size());
  EXPECT_EQ(requests, GetParam().requests);
  if (GetParam().failure.empty()) {
    expect_copy("/b", "second");
    EXPECT_EQ(outcomes.size("b"), 6u);
  } else {
    EXPECT_EQ(server.described("/b").size(), GetParam().requests.size()) << "no more after the failure";
  }
}

INSTANTIATE_TEST_SUITE_P(
    CreateNew, SftpClientCreateNewTest,
    ::testing::Values(
        CreateNewCase{"NameFree", false, 4, {}, {}, "", {"open /b exclusive", "write /b 0+6"}},
        CreateNewCase{"TakenAnsweredFailure", true, 4, {}, {}, "",
                      {"open /b exclusive", "remove /b", "open /b exclusive", "write /b 0+6"}},
        CreateNewCase{"TakenAnsweredAlreadyExists", true, 11, {}, {}, "",
                      {"open /b exclusive", "remove /b", "open /b exclusive", "write /b 0+6"}},
        CreateNewCase{"TakenAnsweredPermissionDenied", true, 3, {}, {}, "",
                      {"open /b exclusive", "remove /b", "open /b exclusive", "write /b 0+6"}},
        CreateNewCase{"StillTakenAfterTheRemove", true, 4, 3, {}, "open /b: failure",
                      {"open /b exclusive", "remove /b", "open /b exclusive"}},
        // No sign of a name taken: nothing is removed.
        CreateNewCase{"RefusedAsNoSuchFile", false, 4, {}, 2, "open /b: no such file", {"open /b exclusive"}},
        // A refusal that may mean a taken name: the one remove and retry, then
        // the refusal itself.
        CreateNewCase{"DeniedWhereNothingIsThere", false, 4, {}, 3, "open /b: permission denied",
                      {"open /b exclusive", "remove /b", "open /b exclusive"}}),
    testing::CaseName());

// The check's trial file: made empty where the name is free, closed at once;
// where the name is taken, refused, and what holds the name stays, unlike an
// upload's create, which removes it.
TEST_F(SftpClientTest, AnEmptyFileIsCreatedOnlyWhereTheNameIsFreeAndNothingIsRemoved) {
  server.put_file("/taken", "the user's file");
  connect();
  client->start_create_file("/free", outcomes.to("free"));
  client->start_create_file("/taken", outcomes.to("taken"));
  finish();

  EXPECT_EQ(outcomes.failure("free"), "");
  EXPECT_EQ(server.described("/free"), (Lines{"open /free exclusive", "close /free"}));
  expect_copy("/free", "");
  EXPECT_EQ(outcomes.failure("taken"), "open /taken: failure");
  EXPECT_EQ(server.described("/taken"), (Lines{"open /taken exclusive"}));
  expect_copy("/taken", "the user's file");
}

// An upload planned to go on from a part a cut run left: it goes on only
// where the name holds a regular file at least as long as the resume point and
// the ranges read back through the part's own handle equal the local bytes;
// anything else starts over from 0 with the exclusive create.
struct ContinueCase {
  const char* name;
  std::optional<std::string> part;  // what /b holds before; none: nothing
  std::size_t max_read_reply = kMiB;
  std::optional<std::uint32_t> read_refused;
  bool goes_on = false;
  Lines first_requests;  // the first requests on /b
};

constexpr std::size_t kContinueAt = 200 * kKiB;
const std::string kLocal = bytes_of(300 * kKiB, 41);

std::string with_byte_flipped(std::string bytes, std::size_t at) {
  bytes[at] = static_cast<char>(bytes[at] ^ 0x20);
  return bytes;
}

class SftpClientContinueTest : public SftpClientTest, public ::testing::WithParamInterface<ContinueCase> {};

TEST_P(SftpClientContinueTest, ACopyIsContinuedOnlyWhereItReadsBackAsTheFilesBeginning) {
  ScriptedServerOptions options;
  options.max_read_reply = GetParam().max_read_reply;
  server.set_options(options);
  if (GetParam().part) server.put_file("/b", *GetParam().part);
  if (GetParam().read_refused) server.refuse(Kind::kRead, "/b", *GetParam().read_refused);
  connect();
  UploadPlan plan;
  plan.mode = CreateMode::kCreateNew;
  plan.continue_at = kContinueAt;
  plan.check = {{0, 10 * kKiB}, {kContinueAt - 100 * kKiB, 100 * kKiB}};
  std::vector<std::uint64_t> flushed;
  plan.on_flushed = [&](std::uint64_t length) { flushed.push_back(length); };
  client->start_planned_upload(local_file("b", kLocal), "/b", std::move(plan), outcomes.to("b"));
  finish();

  EXPECT_EQ(outcomes.failure("b"), "");
  expect_copy("/b", kLocal);
  EXPECT_EQ(outcomes.by_name["b"].continued_at, GetParam().goes_on ? kContinueAt : 0u);
  Lines requests = server.described("/b");
  if (requests.size() > GetParam().first_requests.size()) requests.resize(GetParam().first_requests.size());
  EXPECT_EQ(requests, GetParam().first_requests);
  std::uint64_t read = 0, first_write = kLocal.size();
  for (const testing::ServerRequest& request : server.requests()) {
    if (request.kind == Kind::kRead) read += std::min<std::uint64_t>(request.length, GetParam().max_read_reply);
    if (request.kind == Kind::kWrite) first_write = std::min(first_write, request.offset);
  }
  if (GetParam().goes_on) {
    // Every byte of the ranges was read back, in as many reads as it took.
    EXPECT_EQ(read, 110 * kKiB);
    EXPECT_EQ(first_write, kContinueAt);
  } else {
    EXPECT_EQ(first_write, 0u);
    // A part that was given up is no longer confirmed.
    if (GetParam().part && GetParam().part->size() >= kContinueAt) {
      EXPECT_EQ(flushed, std::vector<std::uint64_t>{0});
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    LeftCopies, SftpClientContinueTest,
    ::testing::Values(
        // Longer than the resume point: the rest is written from there.
        ContinueCase{"AsACutRunLeftIt", kLocal.substr(0, 250 * kKiB), kMiB, {}, true,
                     {"lstat /b", "open /b to continue", "fstat /b", "read /b 0+10240", "read /b 102400+65536",
                      "read /b 167936+36864", "write /b 204800+102400"}},
        // A server that answers reads with less than asked is asked again for the rest.
        ContinueCase{"ReadsAnsweredShort", kLocal.substr(0, 250 * kKiB), 1000, {}, true,
                     {"lstat /b", "open /b to continue", "fstat /b", "read /b 0+10240"}},
        ContinueCase{"DiffersInACheckedRange", with_byte_flipped(kLocal.substr(0, 250 * kKiB), 150 * kKiB),
                     kMiB, {}, false,
                     {"lstat /b", "open /b to continue", "fstat /b", "read /b 0+10240", "read /b 102400+65536",
                      "read /b 167936+36864", "close /b", "open /b exclusive", "remove /b", "open /b exclusive",
                      "write /b 0+261120"}},
        // Not opened at all: the lstat shows it is too short.
        ContinueCase{"ShorterThanTheResumePoint", kLocal.substr(0, 150 * kKiB), kMiB, {}, false,
                     {"lstat /b", "open /b exclusive", "remove /b", "open /b exclusive", "write /b 0+261120"}},
        // Longer than the whole file: no beginning of it.
        ContinueCase{"LongerThanTheLocalFile", kLocal + "tail", kMiB, {}, false,
                     {"lstat /b", "open /b exclusive", "remove /b", "open /b exclusive", "write /b 0+261120"}},
        ContinueCase{"NothingLeft", std::nullopt, kMiB, {}, false, {"lstat /b", "open /b exclusive", "write /b 0+261120"}},
        ContinueCase{"ReadsRefused", kLocal.substr(0, 250 * kKiB), kMiB, 3, false,
                     {"lstat /b", "open /b to continue", "fstat /b", "read /b 0+10240"}}),
    testing::CaseName());

// Flushes on the way, of two copies at once: each length is told once the
// server answered its flush, in order, and none is told for a copy whose
// flush was refused.
TEST_F(SftpClientTest, FlushesOnTheWayTellEachLengthTheServerConfirmed) {
  ScriptedServerOptions options;
  options.max_write = 32 * kKiB;
  server.set_options(options);
  server.refuse(Kind::kFsync, "/c", 4);
  connect();
  std::map<std::string, std::vector<std::uint64_t>> flushed;
  const std::string content = bytes_of(300 * kKiB, 43);
  for (const std::string name : {"b", "c"}) {
    UploadPlan plan;
    plan.flush_every = 64 * kKiB;
    plan.on_flushed = [&flushed, name](std::uint64_t length) { flushed[name].push_back(length); };
    client->start_planned_upload(local_file(name, content), "/" + name, std::move(plan), outcomes.to(name));
  }
  finish();

  EXPECT_EQ(outcomes.failure("b"), "");
  expect_copy("/b", content);
  EXPECT_EQ(flushed["b"], (std::vector<std::uint64_t>{64 * kKiB, 128 * kKiB, 192 * kKiB, 256 * kKiB}));
  // Four on the way and the one before the close.
  const Lines requests = server.described("/b");
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "fsync /b"), 5);
  EXPECT_EQ(outcomes.failure("c"), "fsync /c: failure");
  EXPECT_TRUE(flushed["c"].empty());
}

TEST_F(SftpClientTest, AWriteRefusedMidFileStillClosesTheFileAndSendsNoMoreOfIt) {
  server.refuse(Kind::kWrite, "/b", 4);
  connect();
  const std::string a = bytes_of(10 * kKiB, 6);
  const std::string c = bytes_of(10 * kKiB, 7);
  const std::size_t b_size = SftpClient::kMaxBytesInFlight + kMiB;  // more than one budget's worth
  upload("a", a);
  upload("b", bytes_of(b_size, 8));
  upload("c", c);
  finish();

  EXPECT_EQ(outcomes.failure("b"), "write /b: failure");
  const Lines b_requests = server.described("/b");
  ASSERT_GE(b_requests.size(), 3u);
  EXPECT_EQ(b_requests.front(), "open /b");
  EXPECT_EQ(b_requests.back(), "close /b");
  EXPECT_EQ(std::count(b_requests.begin(), b_requests.end(), "close /b"), 1);
  std::size_t b_written = 0;
  for (const auto& request : server.requests()) {
    if (request.path != "/b") continue;
    EXPECT_TRUE(request.kind == Kind::kOpen || request.kind == Kind::kWrite || request.kind == Kind::kClose)
        << describe(request);
    if (request.kind == Kind::kWrite) b_written += request.length;
  }
  EXPECT_LT(b_written, b_size);
  EXPECT_EQ(outcomes.failure("a"), "");
  EXPECT_EQ(outcomes.failure("c"), "");
  expect_copy("/a", a);
  expect_copy("/c", c);
}

struct SimpleRequestCase {
  const char* name;
  std::function<void(SftpSession&, const std::string& path, SftpDone)> start;
  Kind kind;
  std::string request;  // as the server logs it, of "/d"
  std::string refused;  // what the request on "/no" is told
};

class SftpClientRequestTest : public SftpClientTest, public ::testing::WithParamInterface<SimpleRequestCase> {};

TEST_P(SftpClientRequestTest, TheRequestGoesAsAskedAndARefusalCarriesItsStatus) {
  server.put_file("/d", "data");
  server.put_file("/no", "data");
  server.refuse(GetParam().kind, "/no", 3);
  connect();
  GetParam().start(*client, "/d", outcomes.to("d"));
  GetParam().start(*client, "/no", outcomes.to("no"));
  finish();

  EXPECT_EQ(outcomes.failure("d"), "");
  EXPECT_EQ(server.described("/d"), Lines{GetParam().request});
  EXPECT_EQ(outcomes.failure("no"), GetParam().refused);
  EXPECT_EQ(status_of(outcomes.by_name["no"].failure), 3u);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, SftpClientRequestTest,
    ::testing::Values(
        SimpleRequestCase{"Stat", [](SftpSession& s, const std::string& p, SftpDone d) { s.start_stat(p, d); },
                          Kind::kStat, "stat /d", "stat /no: permission denied"},
        SimpleRequestCase{"Mkdir", [](SftpSession& s, const std::string& p, SftpDone d) { s.start_mkdir(p, d); },
                          Kind::kMkdir, "mkdir /d", "mkdir /no: permission denied"},
        SimpleRequestCase{"Rmdir", [](SftpSession& s, const std::string& p, SftpDone d) { s.start_rmdir(p, d); },
                          Kind::kRmdir, "rmdir /d", "rmdir /no: permission denied"},
        SimpleRequestCase{"PosixRename",
                          [](SftpSession& s, const std::string& p, SftpDone d) { s.start_posix_rename(p, p + ".new", d); },
                          Kind::kPosixRename, "posix-rename /d /d.new", "rename /no to /no.new: permission denied"},
        SimpleRequestCase{"Rename",
                          [](SftpSession& s, const std::string& p, SftpDone d) { s.start_rename(p, p + ".new", d); },
                          Kind::kRename, "rename /d /d.new", "rename /no to /no.new: permission denied"},
        SimpleRequestCase{"Remove", [](SftpSession& s, const std::string& p, SftpDone d) { s.start_remove(p, d); },
                          Kind::kRemove, "remove /d", "remove /no: permission denied"}),
    testing::CaseName());

TEST_F(SftpClientTest, AStatTellsFilesFromFolders) {
  connect();
  server.put_file("/file", "12345");
  client->mkdir("/folder");
  const RemoteAttributes file = client->stat("/file");
  EXPECT_EQ(file.type, RemoteType::kFile);
  EXPECT_EQ(file.size, 5u);
  EXPECT_EQ(client->stat("/folder").type, RemoteType::kFolder);
}

// ---------------------------------------------------------------------------
// The silence rule: SftpRequestEngine::kSilenceFactor x the timeout of waiting with a reply
// owed and none coming.

class SftpClientSilenceTest : public SftpClientTest {
 protected:
  void SetUp() override {
    for (const char* name : {"/a", "/b", "/c", "/d"}) server.put_file(name, "x");
    connect({.timeout = 3s});
    // The engine's waits end every second with nothing for it, as when the
    // connection's keepalives are answered: the silence adds up over many.
    server.wake_every(1s);
  }
};

TEST_F(SftpClientSilenceTest, AServerThatStopsAnsweringIsGivenUpAfterFiveTimesTheTimeout) {
  server.hold_replies();
  for (const char* name : {"a", "b", "c"}) client->start_stat(std::string("/") + name, outcomes.to(name));
  const auto started = clock.now();
  finish();

  EXPECT_EQ(clock.now() - started, 15s);
  expect_given_up({"a", "b", "c"}, "stat /a: no answer from the SFTP server for 15 s", kGivenUp);
  expect_later_requests_fail_at_once(std::string(kGivenUp) + "stat /a: no answer from the SFTP server for 15 s");
  EXPECT_EQ(client->lost(), "stat /a: no answer from the SFTP server for 15 s");
}

TEST_F(SftpClientSilenceTest, AReplyLostAmongOthersFailsItsRequestOnceNothingElseComes) {
  server.hold_replies();
  // Every reply goes but the second one's.
  std::optional<std::uint32_t> lost;
  server.on_wait([&](ScriptedSftpServer& s) {
    const auto held = s.held_ids();
    if (!lost && held.size() == 3) lost = held[1];
    if (!lost) return;
    for (const std::uint32_t id : held) {
      if (id != *lost) s.release({id});
    }
  });
  for (const char* name : {"a", "b", "c"}) client->start_stat(std::string("/") + name, outcomes.to(name));
  const auto started = clock.now();
  finish();

  EXPECT_EQ(outcomes.failure("a"), "");
  EXPECT_EQ(outcomes.failure("c"), "");
  EXPECT_EQ(outcomes.failure("b"), "stat /b: no answer from the SFTP server for 15 s");
  EXPECT_EQ(clock.now() - started, 15s);
}

TEST_F(SftpClientSilenceTest, AnUploadWhoseOpenIsNeverAnsweredFailsWithTheSessionNotAsARefusedOpen) {
  server.hold_replies();
  upload("a", "a");
  finish();

  EXPECT_EQ(outcomes.failure("a"), "open /a: no answer from the SFTP server for 15 s");
  EXPECT_FALSE(outcomes.by_name["a"].open_refused);
}

TEST_F(SftpClientSilenceTest, UploadsStillWaitingForRoomAreGivenUpWithTheSession) {
  // The opens are answered; then the first file's writes fill the budget and
  // nothing more comes.
  server.answer_only(3);
  upload("a.bin", bytes_of(SftpClient::kMaxBytesInFlight + kMiB, 9));
  upload("b.txt", "b");
  upload("c.txt", "c");
  finish();

  expect_given_up({"a.bin", "b.txt", "c.txt"}, "write /a.bin: no answer from the SFTP server for 15 s", kGivenUp);
  // Nothing more went to the server once it was given up: no close.
  EXPECT_EQ(server.described().back().rfind("write /a.bin ", 0), 0u) << server.described().back();
  EXPECT_EQ(server.described("/b.txt"), Lines{"open /b.txt"});
}

struct BusyServerCase {
  const char* name;
  Clock::duration each;  // the server's time for each reply
  int requests;
  std::string failure;  // what the first request is told
  Clock::duration passed;
};

class SftpClientBusyServerTest : public SftpClientSilenceTest, public ::testing::WithParamInterface<BusyServerCase> {};

TEST_P(SftpClientBusyServerTest, OnlyFifteenSecondsWithoutAnyReplyEndTheSession) {
  server.take_time(GetParam().each);
  Lines names;
  for (int i = 0; i < GetParam().requests; ++i) {
    names.push_back("stat " + std::to_string(i));
    client->start_stat("/a", outcomes.to(names.back()));
  }
  const auto started = clock.now();
  finish();

  EXPECT_EQ(clock.now() - started, GetParam().passed);
  if (GetParam().failure.empty()) {
    for (const auto& name : names) EXPECT_EQ(outcomes.failure(name), "") << name;
  } else {
    expect_given_up(names, GetParam().failure, kGivenUp);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Busy, SftpClientBusyServerTest,
    ::testing::Values(BusyServerCase{"AnswersAfter14s", 14s, 1, "", 14s},
                      BusyServerCase{"AnswersAfter16s", 16s, 1, "stat /a: no answer from the SFTP server for 15 s", 15s},
                      // 40 s in all, but never 15 s without a reply.
                      BusyServerCase{"AnswersEvery10s", 10s, 4, "", 40s}),
    testing::CaseName());

TEST_F(SftpClientSilenceTest, TimeTheRunSpendsOnItsOwnWorkIsNoSilenceOfTheServer) {
  server.answer_only(1);
  client->start_stat("/a", outcomes.to("a"));
  client->start_stat("/b", outcomes.to("b"));
  client->wait_for_answers();
  ASSERT_EQ(outcomes.order, Lines{"a"});
  const auto held = server.held_ids();
  ASSERT_EQ(held.size(), 1u);

  // A minute of the run's own work (a slow local disk, say) with b's reply
  // owed; then the server answers 14 s into the engine's wait.
  clock.advance(60s);
  const auto worked = clock.now();
  server.release_at(held.front(), worked + 14s);
  finish();

  EXPECT_EQ(outcomes.failure("b"), "");
  EXPECT_EQ(clock.now() - worked, 14s);
}

// ---------------------------------------------------------------------------
// A copy written in ranges with a second session, each on a server of its own
// here, driven as the pool drives them: each round lets both exchange, then
// delivers what is due.

class SplitCopyEngineTest : public SftpClientTest {
 protected:
  std::size_t requests_of(const ScriptedSftpServer& on, Kind kind) const {
    return static_cast<std::size_t>(std::count_if(on.requests().begin(), on.requests().end(),
                                                  [kind](const testing::ServerRequest& r) { return r.kind == kind; }));
  }

  ScriptedSftpServer other_server{clock};
};

// A session that cannot open the copy (a server at its limit of open files)
// writes nothing, and the creating session writes every range itself.
TEST_F(SplitCopyEngineTest, ASessionWhoseOpenIsRefusedLeavesItsRangesToTheCreator) {
  SftpClient& creator = connect();
  SftpClient joiner(other_server.channel(), {}, clock);
  other_server.refuse(Kind::kOpen, "/big", 4);
  const std::string content = bytes_of(3 * kMiB + 17, 1);
  LocalFileReader& local = local_file("big", content);
  auto split = std::make_shared<SplitCopy>(local, "/big", content.size(), kMiB);
  creator.start_split_upload(local, "/big", UploadPlan{}, split, outcomes.to("big"));
  run_both(creator, joiner, split);

  EXPECT_EQ(outcomes.failure("big"), "");
  expect_copy("/big", content);
  EXPECT_EQ(requests_of(other_server, Kind::kOpen), 1u);
  EXPECT_EQ(requests_of(other_server, Kind::kWrite), 0u);
  EXPECT_EQ(split->joined_writers(), 0u);
  EXPECT_EQ(joiner.range_writers(), 0u);
}

// A write refused in the joining session fails the copy: the creator stops,
// closes its handle and tells the refusal, only once the joiner has closed
// its own handle, and nothing of it is flushed.
TEST_F(SplitCopyEngineTest, AWriteRefusedInTheJoiningSessionFailsTheCopyOnceEveryHandleIsClosed) {
  // Room for one range at a time: the joiner gets ranges of its own.
  SftpOptions one_range;
  one_range.bytes_in_flight = kMiB;
  SftpClient& creator = connect(one_range);
  SftpClient joiner(other_server.channel(), {}, clock);
  other_server.put_file("/big", "");
  other_server.refuse(Kind::kWrite, "/big", 4);
  const std::string content = bytes_of(6 * kMiB, 2);
  LocalFileReader& local = local_file("big", content);
  auto split = std::make_shared<SplitCopy>(local, "/big", content.size(), kMiB);
  std::size_t writers_left_when_told = 99;
  creator.start_split_upload(local, "/big", UploadPlan{}, split, [&](const SftpOutcome& outcome) {
    writers_left_when_told = split->joined_writers();
    outcomes.to("big")(outcome);
  });
  run_both(creator, joiner, split);

  EXPECT_EQ(outcomes.failure("big"), "write /big: failure");
  EXPECT_GE(requests_of(other_server, Kind::kWrite), 1u);
  EXPECT_EQ(requests_of(other_server, Kind::kClose), 1u);
  EXPECT_EQ(requests_of(server, Kind::kClose), 1u);
  EXPECT_EQ(requests_of(server, Kind::kFsync), 0u);
  EXPECT_EQ(writers_left_when_told, 0u);
}

// A file that got shorter than the size it was listed with (a program cut it
// meanwhile): a range past its new end would be written short and leave a
// hole that the copy's size could hide. The copy fails with where the file
// ended, nothing of it is flushed, and every handle is closed.
TEST_F(SplitCopyEngineTest, AFileThatEndsBeforeItsListedSizeFailsTheCopyRatherThanLeaveAHole) {
  SftpClient& creator = connect();
  SftpClient joiner(other_server.channel(), {}, clock);
  other_server.put_file("/big", "");
  const std::string content = bytes_of(2 * kMiB + 100, 3);
  LocalFileReader& local = local_file("big", content);
  auto split = std::make_shared<SplitCopy>(local, "/big", 3 * kMiB, kMiB);
  creator.start_split_upload(local, "/big", UploadPlan{}, split, outcomes.to("big"));
  run_both(creator, joiner, split);

  EXPECT_EQ(outcomes.failure("big"), "reading the file for /big: it ended at byte " +
                                         std::to_string(content.size()) + ", before the " +
                                         std::to_string(3 * kMiB) + " bytes it had when its sending began");
  EXPECT_EQ(requests_of(server, Kind::kFsync), 0u);
  EXPECT_EQ(requests_of(server, Kind::kClose), 1u);
  EXPECT_EQ(requests_of(other_server, Kind::kClose), requests_of(other_server, Kind::kOpen));
  EXPECT_EQ(split->joined_writers(), 0u);
}

// ---------------------------------------------------------------------------
// The connection under the session fails.

struct ConnectionFailureCase {
  const char* name;
  std::function<void(ScriptedSftpServer&)> arrange;
  std::string failure;  // what the oldest request is told
  Clock::duration passed;
};

class SftpClientConnectionTest : public SftpClientSilenceTest,
                                 public ::testing::WithParamInterface<ConnectionFailureCase> {};

TEST_P(SftpClientConnectionTest, EveryRequestFailsWithTheConnectionsOwnWords) {
  GetParam().arrange(server);
  for (const char* name : {"a", "b", "c"}) client->start_stat(std::string("/") + name, outcomes.to(name));
  const auto started = clock.now();
  finish();

  EXPECT_EQ(clock.now() - started, GetParam().passed);
  expect_given_up({"a", "b", "c"}, GetParam().failure, kConnectionGivenUp);
  expect_later_requests_fail_at_once(kConnectionGivenUp + GetParam().failure);
  ASSERT_TRUE(client->lost().has_value());
  EXPECT_NE(client->lost()->find(GetParam().failure), std::string::npos) << *client->lost();
}

INSTANTIATE_TEST_SUITE_P(
    Connection, SftpClientConnectionTest,
    ::testing::Values(
        // Its own limit (3 s) comes before the session's (15 s).
        ConnectionFailureCase{"SilentForItsTimeout",
                              [](ScriptedSftpServer& s) {
                                s.hold_replies();
                                s.fail_connection_after_silence(3s);
                              },
                              "waiting for the server's answer to stat /a: the server sent nothing for 3 s", 3s},
        ConnectionFailureCase{"BrokenOnWrite",
                              [](ScriptedSftpServer& s) { s.fail_next_write("the connection was reset"); },
                              "stat /a: the connection was reset", 0s}),
    testing::CaseName());

// ---------------------------------------------------------------------------
// Leaving early, and closing.

TEST_F(SftpClientTest, AbandonedRequestsAreNeverToldAndLaterOnesFailAtOnce) {
  connect();
  server.answer_only(1);
  client->start_stat("/a", outcomes.to("a"));
  client->start_stat("/b", outcomes.to("b"));
  upload("c", "c");
  client->wait_for_answers();
  ASSERT_EQ(outcomes.order, Lines{"a"});
  ASSERT_FALSE(server.held_ids().empty());

  client->abandon_requests();
  EXPECT_EQ(client->outstanding(), 0u);
  server.release_all();
  client->wait_for_answers();
  EXPECT_EQ(outcomes.order, Lines{"a"});
  expect_later_requests_fail_at_once(std::string(kGivenUp) + "the requests in flight were abandoned");
  // Let go of by the run itself: nothing was lost.
  EXPECT_EQ(client->lost(), std::nullopt);
}

TEST_F(SftpClientTest, AnInterruptedWaitLeavesAtOnceAndNoCallbackRunsAfterwards) {
  connect();
  server.hold_replies();
  client->start_stat("/a", outcomes.to("a"));
  upload("b", "b");
  server.interrupt_next_wait();
  EXPECT_THROW(client->wait_for_answers(), Interrupted);

  EXPECT_EQ(client->outstanding(), 0u);
  server.release_all();
  client->wait_for_answers();
  EXPECT_TRUE(outcomes.order.empty());
  expect_later_requests_fail_at_once(std::string(kGivenUp) + "the requests in flight were abandoned");
}

TEST_F(SftpClientTest, ClosingAfterTheSessionWasGivenUpLetsTheChannelGoWithoutWaiting) {
  connect({.timeout = 3s});
  server.hold_replies();
  client->start_stat("/a", outcomes.to("a"));
  finish();
  const auto waits = server.waits();
  const auto now = clock.now();

  try {
    client->close();
    ADD_FAILURE() << "the close of a session given up succeeded";
  } catch (const Failure& failure) {
    EXPECT_EQ(std::string(failure.what()), std::string(kGivenUp) + "stat /a: no answer from the SFTP server for 15 s");
  }
  EXPECT_EQ(server.abandon_calls(), 1);
  EXPECT_EQ(server.close_calls(), 0);
  EXPECT_EQ(server.waits(), waits);
  EXPECT_EQ(clock.now(), now);
  client.reset();
  EXPECT_EQ(server.abandon_calls(), 1);
  EXPECT_EQ(server.close_calls(), 0);
}

TEST_F(SftpClientTest, ClosingAHealthySessionEndsTheChannelInOrderOnce) {
  connect();
  server.put_file("/a", "a");
  EXPECT_EQ(client->stat("/a").size, 1u);
  client->close();
  EXPECT_EQ(server.close_calls(), 1);
  EXPECT_EQ(server.abandon_calls(), 0);
  client->close();
  client.reset();
  EXPECT_EQ(server.close_calls(), 1);
  EXPECT_EQ(server.abandon_calls(), 0);
}

}  // namespace
}  // namespace respaldo
