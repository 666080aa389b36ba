// Many files on their way at once in one session to a real OpenSSH server on
// loopback: the requests of each file in order, a new folder made once, and a
// refusal, a cut or an interruption amid them.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>

#include "base/failure.h"
#include "run/backup_run.h"
#include "support/lines.h"
#include "support/named_cases.h"
#include "support/real_server_test.h"
#include "support/subprocess.h"
#include "support/tcp_proxy.h"
#include "support/temp_dir.h"

namespace respaldo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::PrintTo;
using testing::read_file;
using testing::TcpProxy;
using testing::TcpProxyOptions;
using testing::write_file;
using testing::Lines;
using testing::RealServerTest;

// Many files on their way at once in the one session.
class FilesInFlightTest : public RealServerTest {
 protected:
  // The names of the files whose lines say "✓ Subido", in the order printed.
  static Lines verified_names(const Lines& lines) {
    Lines names;
    const std::string mark = "\u2713 Subido: ";
    for (const auto& line : lines) {
      if (line.rfind(mark, 0) == 0) names.push_back(line.substr(mark.size()));
    }
    return names;
  }

  // The server's requests that name `path`, in the order it got them.
  Lines requests_naming(const std::string& path) const {
    Lines requests;
    for (const auto& request : server->sftp_request_records()) {
      if (request.path == path) requests.push_back(request.op);
    }
    return requests;
  }
};

TEST_F(FilesInFlightTest, OneFileInFlightGivesExactlyTheOneAfterAnotherRequestSequence) {
  // Unique names, so that each line tells which file it was.
  const std::map<std::string, std::string> files = {
      {"n1.txt", "a/n1.txt"}, {"n2.txt", "a/n2.txt"}, {"n3.txt", "b/c/n3.txt"}, {"n4.txt", "n4.txt"},
      {"n5.txt", "b/n5.txt"}, {"n6.txt", "b/c/d/n6.txt"}};
  // The same with one session and with several: one file at a time leaves
  // nothing for a second session to do at once.
  for (const int sessions : {1, 4}) {
    SCOPED_TRACE(std::to_string(sessions) + " sessions");
    fs::remove_all(server->remote_root() / "bk");
    server->clear_sftp_log();
    for (const auto& [name, path] : files) write_file(local() / path, name);
    SftpConfig settings = config();
    settings.FILES_IN_FLIGHT = 1;
    settings.SESSIONS = sessions;
    MemoryConsole out;
    main(settings, out);
    const Lines order = verified_names(out.lines);
    ASSERT_EQ(order.size(), files.size()) << ::testing::PrintToString(out.lines);

    // What one file after another asks, in the order the lines came.
    const std::string r = server->remote_root().string();
    const std::string bk = r + "/bk", site = bk + "/site";
    Lines expected = {"stat " + site + "/", "stat " + bk, "stat " + r, "mkdir " + bk, "mkdir " + site + "/"};
    std::set<std::string> standing = {site};  // on the server
    std::set<std::string> known;              // seen standing or made by the upload
    for (const auto& name : order) {
      const std::string path = site + "/" + files.at(name);
      const std::string folder = path.substr(0, path.rfind('/'));
      // The folder's stat; when it is missing, the stats up to the first folder
      // that stands or that the upload knows to stand, then the missing ones
      // made from the highest down.
      expected.push_back("stat " + folder);
      Lines missing;
      if (standing.count(folder)) {
        known.insert(folder);
      } else {
        missing.push_back(folder);
        std::string at = folder.substr(0, folder.rfind('/'));
        for (int level = 0; level < 10 && !known.count(at); ++level) {
          expected.push_back("stat " + at);
          if (standing.count(at)) {
            known.insert(at);
            break;
          }
          missing.push_back(at);
          at = at.substr(0, at.rfind('/'));
        }
      }
      for (auto made = missing.rbegin(); made != missing.rend(); ++made) {
        expected.push_back("mkdir " + *made);
        standing.insert(*made);
        known.insert(*made);
      }
      const std::string part = path + ".respaldo-part";
      for (const char* op : {"open ", "fsync ", "close ", "lstat "}) expected.push_back(op + part);
      // The names right after the rename.
      expected.push_back("posix-rename " + part + " " + path);
      expected.push_back("lstat " + path);
      expected.push_back("lstat " + part);
    }
    // The look for trials an earlier check or run left, once the copies are done.
    // (No run moved a copy aside on this server: nothing is asked of the
    // aside names.)
    expected.push_back("opendir " + site + "/");
    expected.push_back("closedir " + site + "/");
    EXPECT_EQ(server->sftp_requests(), expected);
    EXPECT_TRUE(tree(local()).empty());
  }
}

TEST_F(FilesInFlightTest, FilesInOneNewFolderOverlapMakeTheFolderOnceAndAreAllVerified) {
  constexpr int kFiles = 40;
  std::map<std::string, std::string> sent;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "f" + std::to_string(i) + ".txt";
    sent["new/deeper/" + name] = std::string(static_cast<std::size_t>(1000 + i * 37), static_cast<char>('a' + i % 26));
    write_file(local() / "new" / "deeper" / name, sent["new/deeper/" + name]);
  }
  // One session: its server's log holds the requests in the order they were
  // answered, where the logs of several sessions interleave as their
  // processes happen to write them.
  SftpConfig one_session = config();
  one_session.SESSIONS = 1;
  MemoryConsole out;
  main(one_session, out);

  EXPECT_EQ(verified_names(out.lines).size(), static_cast<std::size_t>(kFiles)) << ::testing::PrintToString(out.lines);
  EXPECT_EQ(tree(remote()), sent);
  EXPECT_TRUE(tree(local()).empty());
  const std::string folder = remote().string() + "/new/deeper";
  Lines mkdirs;
  for (const auto& request : server->sftp_requests()) {
    if (request.rfind("mkdir ", 0) == 0) mkdirs.push_back(request);
  }
  EXPECT_EQ(mkdirs, (Lines{"mkdir " + server->remote_root().string() + "/bk", "mkdir " + remote().string() + "/",
                           "mkdir " + remote().string() + "/new", "mkdir " + folder}));
  // Each file's own requests keep their order, while the files overlap: a later
  // file was opened before the first one's copy took its place.
  const Lines order = verified_names(out.lines);
  for (const auto& name : order) {
    const std::string part = folder + "/" + name + ".respaldo-part";
    EXPECT_EQ(requests_naming(part), (Lines{"open", "fsync", "close", "lstat", "posix-rename", "lstat"})) << name;
  }
  const auto requests = server->sftp_requests();
  const auto first_renamed = std::find(requests.begin(), requests.end(),
                                       "posix-rename " + folder + "/" + order.front() + ".respaldo-part " + folder +
                                           "/" + order.front());
  const auto last_opened =
      std::find(requests.begin(), requests.end(), "open " + folder + "/" + order.back() + ".respaldo-part");
  EXPECT_LT(last_opened - requests.begin(), first_renamed - requests.begin());
}

TEST_F(FilesInFlightTest, ARefusedOpenAmidFilesInFlightFailsThatFileOnly) {
  for (int i = 0; i < 12; ++i) write_file(local() / ("f" + std::to_string(i) + ".txt"), "data " + std::to_string(i));
  // A folder where f5's temporary copy would go: its open is refused.
  fs::create_directories(remote() / "f5.txt.respaldo-part");
  testing::give_to_test_account(server->remote_root() / "bk");
  MemoryConsole out;
  main(config(), out);

  const std::string part = remote().string() + "/f5.txt.respaldo-part";
  Lines failures;
  for (const auto& line : out.lines) {
    if (line.rfind("\u2717", 0) == 0) failures.push_back(line);
  }
  EXPECT_EQ(failures, Lines{"\u2717 Error subiendo f5.txt: open " + part + ": failure"});
  EXPECT_EQ(verified_names(out.lines).size(), 11u);
  EXPECT_EQ(tree(local()), (std::map<std::string, std::string>{{"f5.txt", "data 5"}}));
  EXPECT_EQ(read_file(remote() / "f11.txt"), "data 11");
}

TEST_F(FilesInFlightTest, ACutWithManyFilesInFlightVerifiesOnlyCopiesThatAreWholeAndDeletesNothing) {
  constexpr int kFiles = 60;
  std::map<std::string, std::string> written;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "f" + std::to_string(i) + ".bin";
    written[name] = std::string(48 * 1024, static_cast<char>('a' + i % 26));
    write_file(local() / name, written[name]);
  }
  TcpProxyOptions options;
  options.cut_after_client_bytes = 1536 * 1024;
  TcpProxy proxy(server->port(), options);

  // One session, with every file in flight on it; the same cut over several
  // sessions is SftpSessionsTest's.
  SftpConfig one_session = config(proxy.port());
  one_session.SESSIONS = 1;
  one_session.RETRIES = 0;
  MemoryConsole out;
  EXPECT_THROW(main(one_session, out), Failure);

  const Lines verified = verified_names(out.lines);
  int failed = 0;
  for (const auto& line : out.lines) {
    if (line.rfind("\u2717 Error subiendo", 0) == 0) ++failed;
  }
  EXPECT_GE(failed, 1);
  EXPECT_EQ(verified.size() + static_cast<std::size_t>(failed), static_cast<std::size_t>(kFiles));
  EXPECT_EQ(out.lines.back(), "Archivos subidos: " + std::to_string(verified.size()));
  // A file said to be verified has its whole copy in its place.
  for (const auto& name : verified) EXPECT_EQ(read_file(remote() / name), written[name]) << name;
  // The session could not be closed: nothing was deleted.
  EXPECT_EQ(tree(local()), written);
}

TEST_F(FilesInFlightTest, AnInterruptionWithManyFilesInFlightEndsWith130AndDeletesNothing) {
  constexpr int kFiles = 300;
  for (int i = 0; i < kFiles; ++i) write_file(local() / ("f" + std::to_string(i) + ".txt"), std::string(4096, 'i'));
  // A long round trip keeps files on their way while the run is interrupted.
  TcpProxyOptions options;
  options.delay = 100ms;
  TcpProxy proxy(server->port(), options);
  testing::Subprocess program({RESPALDO_BINARY}, {"RESPALDO_CONFIG=" + write_settings(config(proxy.port())).string(),
                                                  "ASAN_OPTIONS=detect_leaks=0"});
  ASSERT_TRUE(program.wait_for_output("\u2713 Subido", 60s)) << program.err();
  program.send_signal(SIGINT);
  const auto interrupted_at = std::chrono::steady_clock::now();
  const int status = program.wait(30s);
  // Nothing in flight is waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - interrupted_at, 5s);

  EXPECT_EQ(status, 130) << program.err();
  EXPECT_EQ(program.out().find("Archivos subidos"), std::string::npos) << program.out();
  EXPECT_EQ(tree(local()).size(), static_cast<std::size_t>(kFiles));
}

}  // namespace
}  // namespace respaldo
