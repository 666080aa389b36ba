#include "transfer/remote_directory.h"

#include <gtest/gtest.h>

#include "fake_sftp.h"

namespace respaldo {
namespace {

using testing::FakeSftp;
using Requests = std::vector<std::string>;

struct RequestCase {
  const char* name;
  std::vector<std::string> existing;  // directories present besides "/"
  const char* target;
  Requests expected;
};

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
    FakeSftp sftp;
    for (const auto& dir : c.existing) sftp.add_directory(dir);
    create_remote_directory(sftp, c.target);
    EXPECT_EQ(sftp.requests, c.expected);
    EXPECT_TRUE(sftp.has(c.target));
  }
}

TEST(CreateRemoteDirectory, AFileStandingAtThePathCountsAsPresent) {
  FakeSftp sftp;
  sftp.add_directory("/srv");
  sftp.add_file("/srv/x", 5);
  create_remote_directory(sftp, "/srv/x");
  EXPECT_EQ(sftp.requests, Requests{"stat /srv/x"});
}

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
  sftp.failures.emplace("mkdir /home/a", SftpFailure("mkdir /home/a: failure", 4));
  EXPECT_THROW(create_remote_directory(sftp, "/home/a"), SftpFailure);
  EXPECT_EQ(sftp.requests, (Requests{"stat /home/a", "stat /home", "mkdir /home/a"}));
}

TEST(CreateRemoteDirectory, AFileWhereADirectoryAboveShouldBeFailsAtTheMkdir) {
  FakeSftp sftp;
  sftp.add_directory("/srv");
  sftp.add_file("/srv/f", 1);
  // The server says the child is missing; the mkdir below a file is refused.
  EXPECT_THROW(create_remote_directory(sftp, "/srv/f/d"), SftpFailure);
  EXPECT_FALSE(sftp.has("/srv/f/d"));
}

TEST(CreateRemoteDirectory, EndsWithAFailureWhereThePathIsItsOwnParent) {
  FakeSftp sftp;
  sftp.failures.emplace("stat .", SftpFailure("stat .: no such file", kSftpNoSuchFile));
  sftp.failures.emplace("stat a", SftpFailure("stat a: no such file", kSftpNoSuchFile));
  EXPECT_THROW(create_remote_directory(sftp, "a"), Failure);
  EXPECT_EQ(sftp.requests, (Requests{"stat a", "stat ."}));
}

}  // namespace
}  // namespace respaldo
