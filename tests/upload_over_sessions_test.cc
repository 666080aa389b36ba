// The upload over one session after another, with in-memory servers that play
// a connection failing at a chosen request: which files go again, which lines
// come, and what the last session looks at once more before the clean-up may
// trust a copy verified over an earlier one.
#include "transfer/upload_directory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_sftp.h"
#include "support/named_cases.h"
#include "support/temp_dir.h"

namespace respaldo {
namespace {

namespace fs = std::filesystem;
using testing::FakeSftp;
using testing::TempDir;
using testing::write_file;
using Lines = std::vector<std::string>;

class UploadOverSessionsTest : public ::testing::Test {
 protected:
  UploadOverSessionsTest() {
    first.add_directory("/srv");
    options.files_in_flight = 1;
  }

  fs::path local() const { return dir.path() / "local"; }

  // The server behind the next connection: what the first one left there.
  FakeSftp& second_from_first() {
    second.nodes = first.nodes;
    second.name_rule = first.name_rule;
    return second;
  }

  static Lines names(const VerifiedList& list) {
    Lines names;
    for (const auto& file : list) names.push_back(fs::path(file.local_path).filename().string());
    return names;
  }

  TempDir dir;
  FakeSftp first;
  FakeSftp second;
  MemoryConsole out;
  UploadOptions options;
};

// The connection fails while the third file is on its way: the first two keep
// their lines, the third goes again over the next session, whole, and so do
// the rest. One line a file, in the walk's order, and the verified list the
// same; the two copies from the first session are looked at once more.
TEST_F(UploadOverSessionsTest, TheFilesALostSessionCutGoAgainOverTheNextWithOneLineEach) {
  for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt"}) write_file(local() / name, name);
  int uploads = 0;
  first.during_upload = [&](const std::string&) {
    if (++uploads == 3) first.lose("the connection failed: Connection reset by peer");
  };

  UploadOverSessions upload(local().string(), "/srv/b/", out, options);
  ASSERT_FALSE(upload.go_on(first, false));
  ASSERT_EQ(out.lines.size(), 2u);
  ASSERT_TRUE(upload.go_on(second_from_first(), true));

  const VerifiedList verified = upload.verified();
  ASSERT_EQ(verified.size(), 5u);
  Lines expected;
  for (const auto& name : names(verified)) expected.push_back("\u2713 Subido: " + name);
  EXPECT_EQ(out.lines, expected);
  for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt"}) {
    EXPECT_EQ(second.nodes.at(std::string("/srv/b/") + name).content, name) << name;
  }
  // Over the second session: the three uploads, then the first two copies'
  // names looked at once more, after every file had its line.
  Lines uploaded, looked_at_last;
  for (const auto& request : second.requests) {
    if (request.rfind("upload ", 0) == 0) uploaded.push_back(request);
  }
  EXPECT_EQ(uploaded.size(), 3u) << ::testing::PrintToString(second.requests);
  EXPECT_EQ(Lines(second.requests.end() - 2, second.requests.end()),
            (Lines{"lstat /srv/b/" + names(verified)[0], "lstat /srv/b/" + names(verified)[1]}));
}

// Over the last session a loss is a failure like any other: the file it cut
// and every later one fail on their lines, and the upload ends.
TEST_F(UploadOverSessionsTest, OverTheLastSessionALossFailsTheFilesOnTheirLines) {
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) write_file(local() / name, name);
  int uploads = 0;
  first.during_upload = [&](const std::string&) {
    if (++uploads == 2) first.lose("the connection failed: Connection reset by peer");
  };

  UploadOverSessions upload(local().string(), "/srv/b/", out, options);
  ASSERT_TRUE(upload.go_on(first, true));

  EXPECT_EQ(upload.verified().size(), 1u);
  EXPECT_EQ(upload.counts().failed, 2u);
  ASSERT_EQ(out.lines.size(), 3u);
  EXPECT_EQ(out.lines[0].rfind("\u2713 Subido: ", 0), 0u);
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_NE(out.lines[i].find(": the SFTP session was given up: the connection failed: Connection reset by peer"),
              std::string::npos)
        << out.lines[i];
  }
}

// What the last session may find at the name of a copy verified over an
// earlier one. Only a regular file of the file's size keeps it verified;
// anything else gets a line after every other, and the file stays for a
// later run.
struct LookAgainCase {
  std::string name;
  std::function<void(FakeSftp&, const std::string& path)> change;
  std::string problem;  // empty: still verified
};

class LookAgainTest : public UploadOverSessionsTest, public ::testing::WithParamInterface<LookAgainCase> {};

TEST_P(LookAgainTest, OnlyACopyStillThereAsItWasStaysVerified) {
  write_file(local() / "one.txt", "0123456789");
  write_file(local() / "two.txt", "0123456789");
  int uploads = 0;
  first.during_upload = [&](const std::string&) {
    if (++uploads == 2) first.lose("the connection failed: Connection reset by peer");
  };
  UploadOverSessions upload(local().string(), "/srv/b/", out, options);
  ASSERT_FALSE(upload.go_on(first, false));
  ASSERT_EQ(out.lines.size(), 1u);
  const std::string earlier = out.lines[0].substr(std::string("\u2713 Subido: ").size());
  const std::string later = earlier == "one.txt" ? "two.txt" : "one.txt";
  FakeSftp& next = second_from_first();
  GetParam().change(next, "/srv/b/" + earlier);

  ASSERT_TRUE(upload.go_on(next, true));

  const Lines verified = names(upload.verified());
  // A copy found changed is counted as the failure its line says it is.
  EXPECT_EQ(upload.counts().failed, GetParam().problem.empty() ? 0u : 1u);
  if (GetParam().problem.empty()) {
    EXPECT_EQ(verified.size(), 2u);
    EXPECT_EQ(out.lines.size(), 2u) << ::testing::PrintToString(out.lines);
    return;
  }
  // ONE stands for the name of the file verified first.
  std::string problem = GetParam().problem;
  for (std::size_t at; (at = problem.find("ONE")) != std::string::npos;) problem.replace(at, 3, earlier);
  EXPECT_EQ(verified, Lines{later});
  EXPECT_EQ(out.lines, (Lines{"\u2713 Subido: " + earlier, "\u2713 Subido: " + later,
                              "\u2717 Error subiendo " + earlier +
                                  ": its copy, verified before the connection was lost, is not on the server as it "
                                  "was: " + problem + "; left for a later run"}));
}

INSTANTIATE_TEST_SUITE_P(
    Copies, LookAgainTest,
    ::testing::Values(
        LookAgainCase{"still_there", [](FakeSftp&, const std::string&) {}, ""},
        LookAgainCase{"gone", [](FakeSftp& server, const std::string& path) { server.nodes.erase(path); },
                      "nothing is at /srv/b/ONE"},
        LookAgainCase{"shorter",
                      [](FakeSftp& server, const std::string& path) { server.nodes[path] = {FakeSftp::Kind::kFile, 4}; },
                      "/srv/b/ONE holds 4 bytes, not the file's 10"},
        LookAgainCase{"a_folder",
                      [](FakeSftp& server, const std::string& path) { server.nodes[path] = {FakeSftp::Kind::kDirectory}; },
                      "/srv/b/ONE holds no regular file"},
        LookAgainCase{"not_told",
                      [](FakeSftp& server, const std::string& path) {
                        server.failures.emplace("lstat " + path, SftpFailure("lstat " + path + ": failure", 4));
                      },
                      "the server would not say what /srv/b/ONE holds (lstat /srv/b/ONE: failure)"}),
    testing::CaseName());

// Files in folders below the local folder, under names that are not plain:
// the last session looks at each copy verified over the first where it was
// sent, keeps those it finds, and a copy gone gets its line by the file's own
// name and the observer's record by its path below the local folder.
TEST_F(UploadOverSessionsTest, CopiesInFoldersAreLookedAtAgainWhereTheyWereSent) {
  class Failures : public UploadObserver {
   public:
    void file_sent(const std::string&, std::uint64_t, const SentCheck&) override {}
    void file_failed(const std::string& relative, std::optional<std::uint64_t>, const std::string&) override {
      failed.push_back(relative);
    }
    void file_held_back(const std::string&, std::optional<std::uint64_t>, const std::string&) override {}
    Lines failed;
  } failures;
  options.observer = &failures;
  // By name, which is all a line shows.
  const std::map<std::string, std::string> relative_by_name = {
      {"ña ndú.txt", "a b/ña ndú.txt"}, {"d.txt", "a b/c/d.txt"}, {"x.txt", "x.txt"}, {"e e", "a b/c/e e"}};
  for (const auto& [name, relative] : relative_by_name) write_file(local() / path_from_utf8(relative), "0123456789");
  int uploads = 0;
  first.during_upload = [&](const std::string&) {
    if (++uploads == 4) first.lose("the connection failed: Connection reset by peer");
  };
  UploadOverSessions upload(local().string(), "/srv/b/", out, options);
  ASSERT_FALSE(upload.go_on(first, false));
  ASSERT_EQ(out.lines.size(), 3u);
  // The first copy verified below a folder goes from the server meanwhile.
  std::string gone;
  for (const std::string& line : out.lines) {
    const std::string name = line.substr(std::string("\u2713 Subido: ").size());
    if (gone.empty() && name != "x.txt") gone = name;
  }
  ASSERT_FALSE(gone.empty());
  FakeSftp& next = second_from_first();
  ASSERT_EQ(next.nodes.erase("/srv/b/" + relative_by_name.at(gone)), 1u);

  ASSERT_TRUE(upload.go_on(next, true));

  Lines expected;
  for (const auto& [name, relative] : relative_by_name) {
    if (name != gone) expected.push_back(name);
  }
  Lines verified;
  for (const auto& file : upload.verified()) verified.push_back(utf8(fs::path(file.local_path).filename()));
  std::sort(verified.begin(), verified.end());
  EXPECT_EQ(verified, expected);
  ASSERT_EQ(out.lines.size(), 5u);
  EXPECT_EQ(out.lines.back(), "\u2717 Error subiendo " + gone +
                                  ": its copy, verified before the connection was lost, is not on the server as it "
                                  "was: nothing is at /srv/b/" + relative_by_name.at(gone) + "; left for a later run");
  EXPECT_EQ(failures.failed, Lines{relative_by_name.at(gone)});
}

// Two names the server's disk may take as one: the question the server is
// asked about them is cut off with its session. It is asked again over the
// next one, and its answer still holds the second name back: a lost session
// never lets both go.
TEST_F(UploadOverSessionsTest, AQuestionAboutNamesCutOffWithItsSessionIsAskedAgain) {
#ifdef _WIN32
  GTEST_SKIP() << "a Windows folder cannot hold two names that differ only in case";
#endif
  write_file(local() / "Data.txt", "first");
  write_file(local() / "data.txt", "second");
  first.name_rule = [](const std::string& name) {
    std::string folded = name;
    for (char& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return folded;
  };
  options.files_in_flight = 4;
  first.refuse = [&](const std::string& op, const std::string& path) {
    if (op == "mkdir" && path.find(".respaldo-probe-") != std::string::npos) first.lose("the connection failed: cut");
    return false;
  };

  UploadOverSessions upload(local().string(), "/srv/b/", out, options);
  ASSERT_FALSE(upload.go_on(first, false));
  ASSERT_TRUE(upload.go_on(second_from_first(), true));

  ASSERT_EQ(out.lines.size(), 2u) << ::testing::PrintToString(out.lines);
  const std::string went = out.lines[0].substr(std::string("\u2713 Subido: ").size());
  const std::string held = went == "Data.txt" ? "data.txt" : "Data.txt";
  EXPECT_EQ(out.lines[1], "\u2717 Error subiendo " + held + ": the server takes " + held + " and " + went +
                              " in the same folder as one name; " + went + " goes, " + held +
                              " is left for a later run: rename one of them");
  EXPECT_EQ(names(upload.verified()), Lines{went});
}

}  // namespace
}  // namespace respaldo
