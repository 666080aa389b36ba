// What the engine checks of a copy before it counts as the file's, against a
// server played in memory that lies or has things swapped under it: the name
// must hold a regular file, never a link; a session that joins a copy in
// ranges writes only through a regular file no longer than the copy; and,
// where asked, the copy's bytes are compared with the bytes that went out,
// by the server's digests or by reading the copy back.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sftp/block_digests.h"
#include "sftp/sftp_client.h"
#include "sftp/split_copy.h"
#include "support/named_cases.h"
#include "support/patterned_bytes.h"
#include "support/scripted_sftp_server.h"
#include "support/sftp_engine_test.h"

namespace respaldo {
namespace {

using testing::PrintTo;
using testing::ScriptedServerOptions;
using testing::ScriptedSftpServer;
using testing::SftpClientTest;
using Kind = testing::SftpRequestKind;
using Lines = std::vector<std::string>;

constexpr std::size_t kMiB = 1024 * 1024;

class CopyCheckTest : public SftpClientTest {
 protected:
  void upload_checked(const std::string& name, const std::string& content, VerifyMode verify) {
    UploadPlan plan;
    plan.mode = CreateMode::kCreateNew;
    plan.verify = verify;
    client->start_planned_upload(local_file(name, content), "/" + name, std::move(plan), outcomes.to(name));
  }
  static SftpOptions asking_for_digests() {
    SftpOptions options;
    options.ask_for_digests = true;
    return options;
  }
  std::size_t count(Kind kind) const {
    return static_cast<std::size_t>(std::count_if(server.requests().begin(), server.requests().end(),
                                                  [kind](const auto& request) { return request.kind == kind; }));
  }
};

// ---------------------------------------------------------------------------
// The name of the copy, looked at once the copy is closed.

struct NameCase {
  std::string name;
  // What someone puts at /a once the copy is closed.
  std::function<void(ScriptedSftpServer&)> swap;
  std::string failure;
  bool link_left;  // a link still at /a afterwards
};

class CopyNameTest : public CopyCheckTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(CopyNameTest, AnythingButTheCopyAtItsNameFailsItAndALinkIsRemovedNeverFollowed) {
  const std::string content = testing::patterned_bytes(100 * 1024, 1);
  server.put_file("/elsewhere", content);  // the very bytes, outside the folder
  server.after(Kind::kClose, [&](ScriptedSftpServer& s, const testing::ServerRequest&) { GetParam().swap(s); });
  connect();
  upload_checked("a", content, VerifyMode::kSize);
  finish();

  EXPECT_EQ(outcomes.failure("a"), GetParam().failure);
  EXPECT_EQ(server.has_link("/a"), GetParam().link_left);
  EXPECT_EQ(server.file("/elsewhere"), content) << "what the link pointed to is never touched";
}

INSTANTIATE_TEST_SUITE_P(
    Swaps, CopyNameTest,
    ::testing::Values(
        NameCase{"ALinkToTheSameBytes", [](ScriptedSftpServer& s) { s.swap_for_link("/a", "/elsewhere"); },
                 "lstat /a: the name holds a link, not the copy that was written; it is removed", false},
        NameCase{"AFolder",
                 [](ScriptedSftpServer& s) {
                   s.disk()->files.erase("/a");
                   s.disk()->folders.insert("/a");
                 },
                 "lstat /a: the name holds a folder, not the copy that was written", false}),
    testing::CaseName());

// ---------------------------------------------------------------------------
// The content: the digests of the bytes that went out against the server's
// digests, or against the copy read back.

struct ContentCase {
  std::string name;
  bool server_hashes;            // answers check-file-name, as ProFTPD does
  std::size_t max_read_reply;    // a server may answer reads with less
  VerifyMode verify;
  std::function<void(ScriptedSftpServer&)> lie;
  std::string failure;           // "" for a copy found good
  CopyCheck check;               // how a good copy was found so
  bool read_back;                // the copy was opened and read
  bool digests_asked;            // check-file-name was asked of the copy
};

class ContentCheckTest : public CopyCheckTest, public ::testing::WithParamInterface<ContentCase> {};

// Four blocks, the last a short one.
const std::string kContent = testing::patterned_bytes(3 * kMiB + 5, 7);

TEST_P(ContentCheckTest, TheCopysBytesAreComparedWithTheBytesSent) {
  const ContentCase& c = GetParam();
  ScriptedServerOptions options;
  options.check_file = c.server_hashes;
  options.max_read_reply = c.max_read_reply;
  server.set_options(options);
  if (c.lie) c.lie(server);
  connect(asking_for_digests());
  EXPECT_EQ(client->offered_extensions().digests, c.server_hashes);
  upload_checked("a", kContent, c.verify);
  finish();

  EXPECT_EQ(outcomes.failure("a"), c.failure);
  if (c.failure.empty()) {
    EXPECT_EQ(outcomes.by_name["a"].check, c.check);
  }
  EXPECT_EQ(count(Kind::kRead) > 0, c.read_back);
  const Lines requests = server.described("/a");
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "check-file-name /a") > 0, c.digests_asked);
  if (c.read_back) {
    // Opened to be read only once the copy's own handle was closed: a server
    // may share a file open for writing with no reader.
    const auto closed = std::find(requests.begin(), requests.end(), "close /a");
    const auto opened = std::find(requests.begin(), requests.end(), "open /a to read");
    EXPECT_LT(closed, opened) << ::testing::PrintToString(requests);
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "close /a"), 2) << "the read handle is closed too";
  }
}

const auto kWritesNotDone = [](ScriptedSftpServer& s) { s.lie(Kind::kWrite, "/a"); };
const auto kOneByteChanged = [](ScriptedSftpServer& s) { s.change_byte_when_written("/a", 2 * kMiB + 7); };
const std::string kDiffersInMiB1 = "the copy /a on the server differs from the bytes sent in MiB 1 of 4 (bytes 0 to 1048575)";
const std::string kDiffersInMiB3 =
    "the copy /a on the server differs from the bytes sent in MiB 3 of 4 (bytes 2097152 to 3145727)";

INSTANTIATE_TEST_SUITE_P(
    Checks, ContentCheckTest,
    ::testing::Values(
        ContentCase{"ReadBack", false, kMiB, VerifyMode::kContent, {}, "", CopyCheck::kReadBack, true, false},
        ContentCase{"ReadBackAnsweredShort", false, 1000, VerifyMode::kContent, {}, "", CopyCheck::kReadBack, true,
                    false},
        ContentCase{"ByTheServersDigests", true, kMiB, VerifyMode::kContent, {}, "", CopyCheck::kServerDigest, false,
                    true},
        ContentCase{"AutoWhereTheServerHashes", true, kMiB, VerifyMode::kAuto, {}, "", CopyCheck::kServerDigest,
                    false, true},
        // No digests to be had: the size only, and nothing asked or read.
        ContentCase{"AutoWhereTheServerDoesNot", false, kMiB, VerifyMode::kAuto, {}, "", CopyCheck::kSize, false,
                    false},
        ContentCase{"SizeOnlyOnAServerThatHashes", true, kMiB, VerifyMode::kSize, {}, "", CopyCheck::kSize, false,
                    false},
        // A server that answers the question but not for this copy: read back.
        ContentCase{"DigestsRefusedForTheCopy", true, kMiB, VerifyMode::kContent,
                    [](ScriptedSftpServer& s) { s.refuse(Kind::kCheckFile, "/a", 3); }, "", CopyCheck::kReadBack,
                    true, true},
        // Writes answered OK and not carried out: a copy of zeros of the right size.
        ContentCase{"WritesNotDoneFoundReadingBack", false, kMiB, VerifyMode::kContent, kWritesNotDone,
                    kDiffersInMiB1 + " (read back); it is not put in place", CopyCheck::kSize, true, false},
        ContentCase{"WritesNotDoneFoundByTheDigests", true, kMiB, VerifyMode::kAuto, kWritesNotDone,
                    kDiffersInMiB1 + " (the server's SHA-256 of it); it is not put in place", CopyCheck::kSize, false,
                    true},
        // What the size alone cannot see.
        ContentCase{"WritesNotDoneUnseenBySize", false, kMiB, VerifyMode::kAuto, kWritesNotDone, "", CopyCheck::kSize,
                    false, false},
        ContentCase{"OneByteChangedFoundReadingBack", false, kMiB, VerifyMode::kContent, kOneByteChanged,
                    kDiffersInMiB3 + " (read back); it is not put in place", CopyCheck::kSize, true, false},
        ContentCase{"OneByteChangedFoundByTheDigests", true, kMiB, VerifyMode::kContent, kOneByteChanged,
                    kDiffersInMiB3 + " (the server's SHA-256 of it); it is not put in place", CopyCheck::kSize, false,
                    true}),
    testing::CaseName());

TEST_F(CopyCheckTest, AnEmptyCopyHasNothingToCompareBeyondItsSize) {
  connect(asking_for_digests());
  upload_checked("a", "", VerifyMode::kContent);
  finish();

  EXPECT_EQ(outcomes.failure("a"), "");
  EXPECT_EQ(outcomes.by_name["a"].check, CopyCheck::kEmpty);
  EXPECT_EQ(count(Kind::kRead), 0u);
}

// A part a cut run left is continued after a check of a few ranges only; the
// content check covers the whole copy, the part included, whose digests are
// taken from the local file (those bytes went out in the earlier run).
TEST_F(CopyCheckTest, APartThatDiffersWhereItsChecksDidNotLookFailsTheContentCheck) {
  std::string part = kContent.substr(0, 2 * kMiB);
  part[kMiB + 500] = static_cast<char>(part[kMiB + 500] ^ 1);
  server.put_file("/a", part);
  connect(asking_for_digests());
  UploadPlan plan;
  plan.mode = CreateMode::kCreateNew;
  plan.verify = VerifyMode::kContent;
  plan.continue_at = 2 * kMiB;
  plan.check = {{0, 4096}};
  client->start_planned_upload(local_file("a", kContent), "/a", std::move(plan), outcomes.to("a"));
  finish();

  // It went on from the part: its first write is where the part ends.
  const auto first_write = std::find_if(server.requests().begin(), server.requests().end(),
                                        [](const auto& r) { return r.kind == Kind::kWrite; });
  ASSERT_NE(first_write, server.requests().end());
  EXPECT_EQ(first_write->offset, 2 * kMiB);
  EXPECT_EQ(outcomes.failure("a"),
            "the copy /a on the server differs from the bytes sent in MiB 2 of 4 (bytes 1048576 to 2097151) (read "
            "back); it is not put in place");
}

TEST_F(CopyCheckTest, AContinuedCopyThatIsTheFilesPassesTheContentCheck) {
  server.put_file("/a", kContent.substr(0, 2 * kMiB + 100));
  connect(asking_for_digests());
  UploadPlan plan;
  plan.mode = CreateMode::kCreateNew;
  plan.verify = VerifyMode::kContent;
  plan.continue_at = 2 * kMiB + 100;
  plan.check = {{0, 4096}};
  client->start_planned_upload(local_file("a", kContent), "/a", std::move(plan), outcomes.to("a"));
  finish();

  EXPECT_EQ(outcomes.failure("a"), "");
  EXPECT_EQ(outcomes.by_name["a"].continued_at, 2 * kMiB + 100);
  EXPECT_EQ(outcomes.by_name["a"].check, CopyCheck::kReadBack);
  expect_copy("/a", kContent);
}

// Whether the server hashes copies is asked once, at the opening, together
// with its limits: no round trip of its own.
TEST_F(CopyCheckTest, TheQuestionOfDigestsGoesWithTheLimits) {
  connect(asking_for_digests());
  const auto& requests = server.requests();
  const auto limits = std::find_if(requests.begin(), requests.end(), [](const auto& r) { return r.kind == Kind::kLimits; });
  ASSERT_NE(limits, requests.end());
  // Unknown to this server (as to OpenSSH's): no kind of its own in the log.
  const auto question = std::find_if(requests.begin(), requests.end(), [](const auto& r) { return r.kind == Kind::kOther; });
  ASSERT_NE(question, requests.end());
  EXPECT_EQ(question->batch, limits->batch);
  EXPECT_FALSE(client->offered_extensions().digests);

  // A session told by an earlier one does not ask.
  ScriptedSftpServer second_server{clock};
  SftpOptions told = asking_for_digests();
  told.server_digests = true;
  SftpClient second(second_server.channel(), told, clock);
  EXPECT_TRUE(second.offered_extensions().digests);
  EXPECT_EQ(std::count_if(second_server.requests().begin(), second_server.requests().end(),
                          [](const auto& r) { return r.kind == Kind::kOther; }),
            0);
}

// ---------------------------------------------------------------------------
// A copy written in ranges by two sessions on one server's disk, driven as
// the pool drives them.

class RangesCheckTest : public CopyCheckTest {
 protected:
  void start(SftpClient& creator, const std::string& content, VerifyMode verify,
             std::shared_ptr<SplitCopy>& split) {
    LocalFileReader& local = local_file("big", content);
    split = std::make_shared<SplitCopy>(local, "/big", content.size(), kMiB);
    UploadPlan plan;
    plan.mode = CreateMode::kCreateNew;
    plan.verify = verify;
    creator.start_split_upload(local, "/big", std::move(plan), split, outcomes.to("big"));
  }
  // Writes the joining session sent.
  std::size_t writes_of(const ScriptedSftpServer& on, const std::string& path) const {
    return static_cast<std::size_t>(std::count_if(on.requests().begin(), on.requests().end(), [&](const auto& r) {
      return r.kind == Kind::kWrite && r.path == path;
    }));
  }

  ScriptedSftpServer other_server{clock, {}, server.disk()};
};

struct JoinCase {
  std::string name;
  // When the link is put at the copy's name, and what it points to.
  Kind after;
  bool on_joiners_side;
  std::string outside;  // the linked file's bytes
  std::string failure;
};

class JoiningSessionTest : public RangesCheckTest, public ::testing::WithParamInterface<JoinCase> {};

// Someone who can write in the remote folder puts a link at the copy's name
// once the copy is created: a session that joins never writes through it, the
// copy fails, and the link is removed.
TEST_P(JoiningSessionTest, NeverWritesThroughALinkPutAtTheCopysName) {
  const JoinCase& c = GetParam();
  server.put_file("/outside", c.outside);
  ScriptedSftpServer& swapping = c.on_joiners_side ? other_server : server;
  bool swapped = false;
  swapping.after(c.after, [&](ScriptedSftpServer& s, const testing::ServerRequest& request) {
    if (swapped || request.path != "/big") return;
    swapped = true;
    s.swap_for_link("/big", "/outside");
  });
  SftpClient& creator = connect();
  SftpClient joiner(other_server.channel(), {}, clock);
  std::shared_ptr<SplitCopy> split;
  start(creator, testing::patterned_bytes(6 * kMiB, 3), VerifyMode::kSize, split);
  run_both(creator, joiner, split);

  EXPECT_EQ(outcomes.failure("big"), c.failure);
  EXPECT_EQ(server.file("/outside"), c.outside) << "nothing written through the link";
  EXPECT_EQ(writes_of(other_server, "/outside"), 0u);
  EXPECT_FALSE(server.has_link("/big")) << "the link is removed";
  EXPECT_EQ(split->joined_writers(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Links, JoiningSessionTest,
    ::testing::Values(
        // Before the joining session looks: its LSTAT shows the link.
        JoinCase{"BeforeTheJoinerLooks", Kind::kOpen, false, "",
                 "lstat /big: the name holds a link, not the copy being written; nothing was written to it"},
        // Between its LSTAT and its open, to a file longer than the copy: the
        // FSTAT of the handle shows another file.
        JoinCase{"BetweenTheJoinersLookAndItsOpen", Kind::kLstat, true, std::string(7 * kMiB, 'x'),
                 "stat of the open /big: it holds 7340032 bytes, more than the 6291456 of the copy being written: it "
                 "is another file; nothing was written to it"}),
    testing::CaseName());

TEST_F(RangesCheckTest, ACopyInRangesIsReadBackWhole) {
  SftpOptions one_range;
  one_range.bytes_in_flight = kMiB;  // the joiner gets ranges of its own
  SftpClient& creator = connect(one_range);
  SftpClient joiner(other_server.channel(), one_range, clock);
  std::shared_ptr<SplitCopy> split;
  const std::string content = testing::patterned_bytes(6 * kMiB + 3, 4);
  start(creator, content, VerifyMode::kContent, split);
  run_both(creator, joiner, split);

  EXPECT_EQ(outcomes.failure("big"), "");
  EXPECT_EQ(outcomes.by_name["big"].check, CopyCheck::kReadBack);
  EXPECT_GT(writes_of(other_server, "/big"), 0u);
  expect_copy("/big", content);
}

// The joining session's server answers its writes and writes zeros: the
// ranges it wrote differ, and the content check finds the first of them.
TEST_F(RangesCheckTest, RangesNotWrittenByTheJoiningSessionFailTheContentCheck) {
  other_server.lie(Kind::kWrite, "/big");
  SftpOptions one_range;
  one_range.bytes_in_flight = kMiB;
  SftpClient& creator = connect(one_range);
  SftpClient joiner(other_server.channel(), one_range, clock);
  std::shared_ptr<SplitCopy> split;
  start(creator, testing::patterned_bytes(6 * kMiB, 5), VerifyMode::kContent, split);
  run_both(creator, joiner, split);

  std::uint64_t first_lie = ~std::uint64_t{0};
  for (const auto& request : other_server.requests()) {
    if (request.kind == Kind::kWrite) first_lie = std::min(first_lie, request.offset);
  }
  ASSERT_NE(first_lie, ~std::uint64_t{0});
  const std::size_t block = static_cast<std::size_t>(first_lie / kMiB);
  EXPECT_EQ(outcomes.failure("big"), "the copy /big on the server differs from the bytes sent in " +
                                         block_text(block, 6 * kMiB) + " (read back); it is not put in place");
}

}  // namespace
}  // namespace respaldo
