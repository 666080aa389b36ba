/*
 * Checks how missing folders are made on the server, both one path at a time through
 * create_remote_directory and for many files at once through RemoteFolders. The tests run against
 * a fake session that records each request as text and fails those registered in its failures map,
 * so that the order and number of requests can be compared as well as the folders left behind. A
 * path is looked up from its deepest level towards the root until something exists, and the
 * missing levels are then made from the top down.
 */
#include "transfer/remote_directory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <exception>

#include "support/fake_sftp.h"

namespace respaldo {
namespace {

using testing::FakeSftp;
using Requests = std::vector<std::string>;

struct RequestCase {
  const char* name;
  std::vector<std::string> existing;  // directories present besides "/"
  const char* target;
  // The whole exchange in order; one stat or mkdir too many fails the case as surely as a missing
  // one.
  Requests expected;
};

// With just /home present, /home/a/b/c takes four stats, the last of which finds /home, and then
// three mkdirs. The climb stops below "/", which is never asked for, and a relative name of one
// part has "." as its parent.
TEST(CreateRemoteDirectory, SendsStatsUpwardThenMkdirsDownward) {
  const RequestCase cases[] = {
      {"exists", {"/home", "/home/a"}, "/home/a", {"stat /home/a"}},
      {"missing below root", {}, "/home", {"stat /home", "mkdir /home"}},
      {"missing, parent exists", {"/home"}, "/home/a", {"stat /home/a", "stat /home", "mkdir /home/a"}},
      {"three missing below /home",
       {"/home"},
       "/home/a/b/c",
       {"stat /home/a/b/c", "stat /home/a/b", "stat /home/a", "stat /home", "mkdir /home/a", "mkdir /home/a/b",
        "mkdir /home/a/b/c"}},
      {"two missing below root", {}, "/x/y", {"stat /x/y", "stat /x", "mkdir /x", "mkdir /x/y"}},
      {"trailing separator kept in its own requests",
       {"/home", "/home/a"},
       "/home/a/b/",
       {"stat /home/a/b/", "stat /home/a", "mkdir /home/a/b/"}},
      {"relative path resolved by the server", {"/home", "/home/user"}, "bkups",
       {"stat bkups", "stat .", "mkdir bkups"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new session for each case, so that neither folders nor recorded requests carry over from
    // the one before.
    FakeSftp sftp;
    for (const auto& dir : c.existing) sftp.add_directory(dir);
    create_remote_directory(sftp, c.target);
    EXPECT_EQ(sftp.requests, c.expected);
    EXPECT_TRUE(sftp.has(c.target));
  }
}

TEST(CreateRemoteDirectory, AFileStandingAtThePathIsNoFolder) {
  FakeSftp sftp;
  sftp.add_directory("/srv");
  sftp.add_file("/srv/x", 5);
  try {
    create_remote_directory(sftp, "/srv/x");
    ADD_FAILURE() << "no failure";
  } catch (const Failure& failure) {
    EXPECT_STREQ(failure.what(), "/srv/x is a file on the server, not a folder");
  }
  // The first stat settles it: nothing above is asked for and no mkdir is tried.
  EXPECT_EQ(sftp.requests, Requests{"stat /srv/x"});
}

// Only "no such file" means that a level is missing. Any other refusal leaves that unknown, so it
// reaches the caller with its status and text unchanged, and /home is not even asked for.
TEST(CreateRemoteDirectory, AStatRefusedOtherwiseThanNoSuchFileStopsBeforeAnyMkdir) {
  FakeSftp sftp;
  sftp.add_directory("/home");
  sftp.failures.emplace("stat /home/a", SftpFailure("stat /home/a: permission denied", 3));
  try {
    create_remote_directory(sftp, "/home/a/b");
    FAIL() << "expected the refusal";
  } catch (const SftpFailure& failure) {
    EXPECT_EQ(failure.status(), 3u);
    EXPECT_STREQ(failure.what(), "stat /home/a: permission denied");
  }
  EXPECT_EQ(sftp.requests, (Requests{"stat /home/a/b", "stat /home/a"}));
}

// There is no rollback: /home/a stays once made, and /home/a/b/c is not tried after its parent was
// refused.
TEST(CreateRemoteDirectory, AMkdirRefusedHalfwayKeepsWhatWasMadeAndStops) {
  FakeSftp sftp;
  sftp.add_directory("/home");
  sftp.failures.emplace("mkdir /home/a/b", SftpFailure("mkdir /home/a/b: permission denied", 3));
  EXPECT_THROW(create_remote_directory(sftp, "/home/a/b/c"), SftpFailure);
  EXPECT_EQ(sftp.requests, (Requests{"stat /home/a/b/c", "stat /home/a/b", "stat /home/a", "stat /home",
                                     "mkdir /home/a", "mkdir /home/a/b"}));
  EXPECT_TRUE(sftp.has("/home/a"));
}

TEST(CreateRemoteDirectory, ACreatedMeanwhileDirectoryMakesTheMkdirFailWithoutASecondStat) {
  FakeSftp sftp;
  sftp.add_directory("/home");
  // Stands for another client making the folder between the stat and the mkdir: the server then
  // answers with status 4, a general failure that does not say the folder exists.
  sftp.failures.emplace("mkdir /home/a", SftpFailure("mkdir /home/a: failure", 4));
  EXPECT_THROW(create_remote_directory(sftp, "/home/a"), SftpFailure);
  EXPECT_EQ(sftp.requests, (Requests{"stat /home/a", "stat /home", "mkdir /home/a"}));
}

TEST(CreateRemoteDirectory, AFileWhereADirectoryAboveShouldBeFailsAtTheMkdir) {
  FakeSftp sftp;
  sftp.add_directory("/srv");
  sftp.add_file("/srv/f", 1);
  // The server says the child is missing, and its parent a file.
  try {
    create_remote_directory(sftp, "/srv/f/d");
    ADD_FAILURE() << "no failure";
  } catch (const Failure& failure) {
    // The message names the level at fault, /srv/f, and not the path that was asked for.
    EXPECT_STREQ(failure.what(), "/srv/f is a file on the server, not a folder");
  }
  EXPECT_FALSE(sftp.has("/srv/f/d"));
}

// The parent of "a" is "." and the parent of "." is "." again, so a climb that waited for an
// existing level would never end. Both stats are made to fail here, and the climb must stop after
// two requests without a mkdir.
TEST(CreateRemoteDirectory, EndsWithAFailureWhereThePathIsItsOwnParent) {
  FakeSftp sftp;
  sftp.failures.emplace("stat .", SftpFailure("stat .: no such file", kSftpNoSuchFile));
  sftp.failures.emplace("stat a", SftpFailure("stat a: no such file", kSftpNoSuchFile));
  EXPECT_THROW(create_remote_directory(sftp, "a"), Failure);
  EXPECT_EQ(sftp.requests, (Requests{"stat a", "stat ."}));
}

// Files on their way at once, each asking for its own folder before the server
// has answered any of them.
class RemoteFoldersTest : public ::testing::Test {
 protected:
  void SetUp() override { sftp.add_directory("/srv"); }

  // Starts one ensure per folder, all before any answer, and runs the session
  // until every one has been told; returns what each was told, as text.
  std::vector<std::string> ensure_all(const std::vector<std::string>& folders_to_make) {
    RemoteFolders folders(sftp);
    // Sized before the first ensure, as the callbacks write into it by index. An entry whose
    // callback never ran stays empty, which differs from "ok" and so fails the comparison.
    std::vector<std::string> told(folders_to_make.size());
    for (std::size_t i = 0; i < folders_to_make.size(); ++i) {
      // A null exception_ptr means that the folder is there; otherwise it carries the failure,
      // which is rethrown to get at its text.
      folders.ensure(folders_to_make[i], [&told, i](std::exception_ptr failure) {
        told[i] = "ok";
        if (!failure) return;
        try {
          std::rethrow_exception(failure);
        } catch (const std::exception& caught) {
          told[i] = caught.what();
        }
      });
    }
    // The cap on rounds turns a session that never runs out of outstanding requests into a failed
    // test instead of a hang.
    for (int round = 0; round < 10'000 && sftp.outstanding() > 0; ++round) sftp.wait_for_answers();
    return told;
  }

  // Leaves the stats out, so that a test can fix the order of the makings without fixing how the
  // lookups of several folders interleave.
  Requests mkdirs() const {
    Requests made;
    for (const auto& request : sftp.requests) {
      if (request.rfind("mkdir ", 0) == 0) made.push_back(request);
    }
    return made;
  }

  FakeSftp sftp;
};

TEST_F(RemoteFoldersTest, AFolderAskedForByManyIsMadeOnceAndNoneFailsWhileItIsBeingMade) {
  const auto told = ensure_all({"/srv/new/a", "/srv/new/a", "/srv/new/b", "/srv/new"});
  EXPECT_EQ(told, (std::vector<std::string>{"ok", "ok", "ok", "ok"}));
  // Four requests lead to three mkdirs. /srv/new comes first although it was asked for last,
  // because both folders below it need it.
  EXPECT_EQ(mkdirs(), (Requests{"mkdir /srv/new", "mkdir /srv/new/a", "mkdir /srv/new/b"}));
  // Every mkdir follows a stat of that very path that found nothing.
  for (const auto& made : mkdirs()) {
    const std::string path = made.substr(6);
    const auto at = std::find(sftp.requests.begin(), sftp.requests.end(), made);
    // The search ends at the mkdir itself, so a stat sent after it does not count; std::find
    // returns that end when it finds none.
    EXPECT_NE(std::find(sftp.requests.begin(), at, "stat " + path), at) << path;
  }
}

TEST_F(RemoteFoldersTest, WhenTheMakingFailsEachWaitingFileTriesForItselfAndGetsItsOwnFailure) {
  sftp.failures.emplace("mkdir /srv/new", SftpFailure("mkdir /srv/new: permission denied", 3));
  const auto told = ensure_all({"/srv/new", "/srv/new"});
  EXPECT_EQ(told, (std::vector<std::string>{"mkdir /srv/new: permission denied", "mkdir /srv/new: permission denied"}));
  // Two mkdirs of the same path show that the second file did not just inherit the first one's
  // failure but sent a request of its own.
  EXPECT_EQ(mkdirs(), (Requests{"mkdir /srv/new", "mkdir /srv/new"}));
}

// Every level of a new chain of folders asked for at once, as files at every
// depth of a new tree are: each folder is made once, and what was learnt of the
// levels above is not asked again, so the requests grow with the depth.
TEST_F(RemoteFoldersTest, ANewChainOfFoldersCostsRequestsInProportionToItsDepth) {
  constexpr std::size_t kDepth = 600;
  std::vector<std::string> chain;
  std::string folder = "/srv";
  // The append returns the grown path, which is copied into the chain: /srv/d, /srv/d/d and so on,
  // each the parent of the next.
  for (std::size_t level = 0; level < kDepth; ++level) chain.push_back(folder += "/d");
  const auto told = ensure_all(chain);
  EXPECT_EQ(told, std::vector<std::string>(kDepth, "ok"));
  EXPECT_EQ(mkdirs().size(), kDepth);
  // At most 2400 requests for 600 levels, 600 of them mkdirs. If each folder looked up all its
  // levels anew, the stats alone would come to 600 * 601 / 2 = 180300.
  EXPECT_LE(sftp.requests.size(), 4 * kDepth);
  EXPECT_TRUE(sftp.has(chain.back()));
}

TEST(CreateRemoteDirectory, ADeepMissingPathIsAskedForOnceALevelUpAndMadeOnceALevelDown) {
  FakeSftp sftp;
  std::string folder;
  for (int level = 0; level < 600; ++level) folder += "/d";
  create_remote_directory(sftp, folder);
  // One stat and one mkdir for each of the 600 levels, 1200 in all; a stat repeated on the way
  // down would exceed it.
  EXPECT_EQ(sftp.requests.size(), 2u * 600u);
  EXPECT_TRUE(sftp.has(folder));
}

}  // namespace
}  // namespace respaldo
