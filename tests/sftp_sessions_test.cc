// Several SFTP sessions on the one SSH connection, against the real OpenSSH
// server on loopback, each sftp-server logging to a file of its own: the files
// are spread over the sessions, each file's own requests stay in order in one
// session, a server that grants fewer sessions leaves the run with those, and
// a cut connection verifies nothing in flight and deletes nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/console.h"
#include "base/failure.h"
#include "run/backup_run.h"
#include "run/setup_check.h"
#include "support/ssh_test_server.h"
#include "support/tcp_proxy.h"
#include "support/temp_dir.h"

namespace respaldo {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::SftpRequest;
using testing::SshServerOptions;
using testing::SshTestServer;
using testing::TcpProxy;
using testing::TcpProxyOptions;
using testing::TempDir;
using testing::write_file;
using Lines = std::vector<std::string>;
using Tree = std::map<std::string, std::string>;

class SftpSessionsTest : public ::testing::Test {
 protected:
  void SetUp() override { RESPALDO_REQUIRE_ROOT(); }

  void start_server(int max_sessions = 0) {
    SshServerOptions options;
    options.sftp_log_per_session = true;
    options.max_sessions = max_sessions;
    server = std::make_unique<SshTestServer>(options);
  }

  fs::path local() const { return work.path() / "local"; }
  fs::path remote() const { return server->remote_root() / "site"; }

  SftpConfig config(int sessions, int port = 0) const {
    SftpConfig config;
    config.SFTP_HOST = server->host();
    config.SFTP_PORT = port != 0 ? port : server->port();
    config.SFTP_USER = server->account().user;
    config.SFTP_PASS = server->account().password;
    config.LOCAL_FOLDER = local().string();
    config.REMOTE_FOLDER = remote().string() + "/";
    config.KNOWN_HOSTS = server->known_hosts_file().string();
    config.SESSIONS = sessions;
    if (port != 0) {
      // Through a proxy the server is filed under the proxy's port.
      const fs::path known_hosts = work.path() / "known_hosts_proxy";
      write_file(known_hosts, "[127.0.0.1]:" + std::to_string(port) + " " + server->host_public_key("ed25519") + "\n");
      config.KNOWN_HOSTS = known_hosts.string();
    }
    return config;
  }

  // Files of several sizes in several folders, written locally.
  Tree write_local_tree(int count) const {
    Tree files;
    for (int i = 0; i < count; ++i) {
      const std::string folder = i % 3 == 0 ? "" : (i % 3 == 1 ? "a/" : "b/c/");
      // Every seventh file takes several writes and more than one round.
      const std::size_t size = i % 7 == 0 ? 700 * 1024 + static_cast<std::size_t>(i) : static_cast<std::size_t>(10 * i);
      files[folder + "f" + std::to_string(i) + ".bin"] = std::string(size, static_cast<char>('a' + i % 26));
    }
    for (const auto& [name, content] : files) write_file(local() / name, content);
    return files;
  }

  static Tree tree(const fs::path& root) {
    Tree files;
    if (!fs::exists(root)) return files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (entry.is_regular_file()) files[fs::relative(entry.path(), root).string()] = read_file(entry.path());
    }
    return files;
  }

  static Lines verified_names(const Lines& lines) {
    Lines names;
    const std::string mark = "\u2713 Subido: ";
    for (const auto& line : lines) {
      if (line.rfind(mark, 0) == 0) names.push_back(line.substr(mark.size()));
    }
    return names;
  }

  // How many sessions got at least one file's open.
  std::size_t sessions_that_wrote_files() const {
    std::size_t count = 0;
    for (const auto& session : server->sftp_session_request_records()) {
      count += std::any_of(session.begin(), session.end(), [](const SftpRequest& r) { return r.op == "open"; }) ? 1 : 0;
    }
    return count;
  }

  TempDir work;
  std::unique_ptr<SshTestServer> server;
};

TEST_F(SftpSessionsTest, FilesAreSpreadOverTheSessionsAndEachFilesRequestsStayInOrderInOneSession) {
  start_server();
  const Tree files = write_local_tree(60);
  MemoryConsole out;
  main(config(4), out);

  EXPECT_EQ(tree(remote()), files);
  EXPECT_TRUE(tree(local()).empty());
  EXPECT_EQ(verified_names(out.lines).size(), files.size()) << ::testing::PrintToString(out.lines);

  const auto sessions = server->sftp_session_request_records();
  EXPECT_EQ(sessions_that_wrote_files(), 4u);
  // Each temporary copy is written, flushed, closed and looked at in one
  // session, in that order; its rename follows in whichever session.
  std::map<std::string, int> sessions_naming;
  std::map<std::string, Lines> upload_requests;
  std::map<std::string, int> renames;
  std::set<std::string> folders_made;
  for (const auto& session : sessions) {
    std::set<std::string> named_here;
    for (const auto& request : session) {
      if (request.op == "posix-rename") {
        ++renames[request.path];
        continue;
      }
      if (request.op == "mkdir") {
        EXPECT_TRUE(folders_made.insert(request.path).second) << "made twice: " << request.path;
      }
      if (request.path.size() < 14 || request.path.substr(request.path.size() - 14) != ".respaldo-part") continue;
      upload_requests[request.path].push_back(request.op);
      named_here.insert(request.path);
    }
    for (const auto& part : named_here) ++sessions_naming[part];
  }
  ASSERT_EQ(upload_requests.size(), files.size());
  for (const auto& [part, ops] : upload_requests) {
    EXPECT_EQ(ops, (Lines{"open", "fsync", "close", "stat"})) << part;
    EXPECT_EQ(sessions_naming[part], 1) << part;
    EXPECT_EQ(renames[part], 1) << part;
  }
}

TEST_F(SftpSessionsTest, AServerThatGrantsTwoSessionsLeavesTheRunAndTheCheckWithTwo) {
  start_server(2);
  const Tree files = write_local_tree(20);

  MemoryConsole check_out;
  check_setup(config(4), check_out);
  EXPECT_NE(std::find(check_out.lines.begin(), check_out.lines.end(), "SFTP sessions: 2 of 4 granted by the server"),
            check_out.lines.end())
      << ::testing::PrintToString(check_out.lines);

  MemoryConsole out;
  main(config(4), out);
  EXPECT_EQ(tree(remote()), files);
  EXPECT_TRUE(tree(local()).empty());
  EXPECT_EQ(sessions_that_wrote_files(), 2u);
}

TEST_F(SftpSessionsTest, ARunWithinMaxRateCompletesWithOneSessionOrSeveral) {
  start_server();
  for (const int sessions : {1, 4}) {
    SCOPED_TRACE(std::to_string(sessions) + " sessions");
    fs::remove_all(remote());
    const Tree files = write_local_tree(15);
    SftpConfig limited = config(sessions);
    // Well below what the files need at once: the sessions wait for the
    // budget they share, and still finish every file.
    limited.MAX_RATE = 2 * 1024 * 1024;
    MemoryConsole out;
    main(limited, out);
    EXPECT_EQ(tree(remote()), files);
    EXPECT_TRUE(tree(local()).empty());
    EXPECT_EQ(verified_names(out.lines).size(), files.size());
  }
}

TEST_F(SftpSessionsTest, ACutConnectionWithSeveralSessionsVerifiesOnlyWholeCopiesAndDeletesNothing) {
  start_server();
  Tree written;
  for (int i = 0; i < 60; ++i) {
    const std::string name = "f" + std::to_string(i) + ".bin";
    written[name] = std::string(48 * 1024, static_cast<char>('a' + i % 26));
    write_file(local() / name, written[name]);
  }
  TcpProxyOptions options;
  options.cut_after_client_bytes = 1536 * 1024;
  TcpProxy proxy(server->port(), options);

  MemoryConsole out;
  EXPECT_THROW(main(config(4, proxy.port()), out), Failure);

  const Lines verified = verified_names(out.lines);
  std::size_t failed = 0;
  for (const auto& line : out.lines) failed += line.rfind("\u2717 Error subiendo", 0) == 0 ? 1 : 0;
  EXPECT_GE(failed, 1u);
  EXPECT_EQ(verified.size() + failed, written.size());
  for (const auto& name : verified) EXPECT_EQ(read_file(remote() / name), written[name]) << name;
  // The sessions could not be closed: nothing was deleted.
  EXPECT_EQ(tree(local()), written);
}

}  // namespace
}  // namespace respaldo
