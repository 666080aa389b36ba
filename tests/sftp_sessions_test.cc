// Several SFTP sessions on the one SSH connection, against the real OpenSSH
// server on loopback, each sftp-server logging to a file of its own: the files
// are spread over the sessions, each file's own requests stay in order in one
// session, a server that grants fewer sessions leaves the run with those, and
// a cut connection verifies nothing in flight and deletes nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/mount.h>

#include <cstdio>
#include <cstring>

#include <fstream>

#include "base/console.h"
#include "base/failure.h"
#include "run/backup_run.h"
#include "run/setup_check.h"
#include "sftp/sftp_session_pool.h"
#include "ssh/sftp_over_ssh.h"
#include "support/local_reader.h"
#include "support/patterned_bytes.h"
#include "support/real_server.h"
#include "support/ssh_test_server.h"
#include "support/tcp_proxy.h"
#include "support/temp_dir.h"
#include "transfer/resume_records.h"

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

  // At DEBUG1, sftp-server logs each write with its offset and length.
  void start_server(int max_sessions = 0, const std::string& log_level = "VERBOSE") {
    SshServerOptions options;
    options.sftp_log_per_session = true;
    options.max_sessions = max_sessions;
    options.sftp_log_level = log_level;
    server = std::make_unique<SshTestServer>(options);
  }

  fs::path local() const { return work.path() / "local"; }
  fs::path remote() const { return server->remote_root() / "site"; }

  SftpConfig config(int sessions, int port = 0) const {
    SftpConfig config = port == 0 ? testing::server_settings(*server, local(), remote().string() + "/")
                                  : testing::server_settings_through(*server, port, local(), remote().string() + "/",
                                                                     work.path() / "known_hosts_proxy");
    config.SESSIONS = sessions;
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

  static Tree tree(const fs::path& root) { return testing::files_below(root); }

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
  // Each temporary copy is written, flushed, closed and its name looked at
  // in one session, in that order; its rename follows in whichever session.
  std::map<std::string, int> sessions_naming;
  std::map<std::string, Lines> upload_requests;
  std::map<std::string, int> renames;
  std::set<std::string> folders_made;
  for (const auto& session : sessions) {
    std::set<std::string> named_here;
    std::set<std::string> renamed_here;
    for (const auto& request : session) {
      if (request.op == "posix-rename") {
        ++renames[request.path];
        renamed_here.insert(request.path);
        continue;
      }
      // What the temporary name holds right after the rename, asked in the
      // rename's session: part of the rename, not of the upload.
      if (request.op == "lstat" && renamed_here.count(request.path) != 0) continue;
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
    EXPECT_EQ(ops, (Lines{"open", "fsync", "close", "lstat"})) << part;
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

// sessions = "auto": a large copy over a long round trip gets more sessions
// than the four it starts with, up to ten, as each carries near a window per
// round trip; on loopback it keeps four; a server that grants two leaves it
// two. What is checked is a bound on the sessions, not a time.
TEST_F(SftpSessionsTest, AutoSessionsGrowForALargeCopyOverALongRoundTripWithinTheServersLimit) {
  struct Case {
    const char* what;
    int max_sessions;
    std::chrono::milliseconds delay;  // each way
    std::size_t fewest;
    std::size_t most;
  };
  const Case cases[] = {
      {"200 ms round trip", 0, std::chrono::milliseconds(100), 5, 10},
      {"loopback", 0, std::chrono::milliseconds(0), 4, 4},
      {"a server that grants two", 2, std::chrono::milliseconds(0), 2, 2},
  };
  const std::string content = testing::patterned_bytes(128 * 1024 * 1024, 23);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    start_server(c.max_sessions);
    std::optional<TcpProxy> proxy;
    if (c.delay.count() > 0) {
      TcpProxyOptions slow;
      slow.delay = c.delay;
      proxy.emplace(server->port(), slow);
    }
    SftpConfig settings = config(4, proxy ? proxy->port() : 0);
    settings.SESSIONS = kSessionsAuto;
    write_file(local() / "big.bin", content);

    MemoryConsole out;
    main(settings, out);
    EXPECT_TRUE(read_file(remote() / "big.bin") == content);
    EXPECT_TRUE(tree(local()).empty());
    const std::size_t sessions = sessions_that_wrote_files();
    EXPECT_GE(sessions, c.fewest);
    EXPECT_LE(sessions, c.most);
  }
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

  // The run ends at the cut, as one without tries does.
  SftpConfig settings = config(4, proxy.port());
  settings.RETRIES = 0;
  MemoryConsole out;
  EXPECT_THROW(main(settings, out), Failure);

  const Lines verified = verified_names(out.lines);
  std::size_t failed = 0;
  for (const auto& line : out.lines) failed += line.rfind("\u2717 Error subiendo", 0) == 0 ? 1 : 0;
  EXPECT_GE(failed, 1u);
  EXPECT_EQ(verified.size() + failed, written.size());
  for (const auto& name : verified) EXPECT_EQ(read_file(remote() / name), written[name]) << name;
  // The sessions could not be closed: nothing was deleted.
  EXPECT_EQ(tree(local()), written);
}

// One large file goes in ranges through every session: one session creates
// the copy, the others open it for writing only, every byte of the file is
// written exactly once, and the creating session alone flushes, closes and
// stats the copy, after its own last write.
TEST_F(SftpSessionsTest, ALargeFileIsWrittenInRangesThroughEverySessionAndArrivesByteForByte) {
  start_server(0, "DEBUG1");
  constexpr std::size_t kSize = 40 * 1024 * 1024 + 12345;  // the last range is a short one
  const std::string content = testing::patterned_bytes(kSize, 3);
  write_file(local() / "dump.sql", content);
  MemoryConsole out;
  main(config(4), out);

  EXPECT_EQ(out.lines.front(), "\u2713 Subido: dump.sql");
  ASSERT_TRUE(read_file(remote() / "dump.sql") == content) << "the copy differs from the file";
  EXPECT_FALSE(fs::exists(local() / "dump.sql"));

  const std::string part = remote().string() + "/dump.sql.respaldo-part";
  std::map<std::uint64_t, std::uint64_t> writes;  // offset -> length, over every session
  std::size_t writing_sessions = 0;
  std::size_t creating_sessions = 0;
  for (const auto& session : server->sftp_session_request_records()) {
    Lines ops;
    bool wrote = false;
    for (const auto& request : session) {
      if (request.path != part) continue;
      if (request.op == "write") {
        unsigned long long offset = 0, length = 0;
        ASSERT_EQ(std::sscanf(request.details.c_str(), "(handle %*d) off %llu len %llu", &offset, &length), 2)
            << request.details;
        EXPECT_TRUE(writes.emplace(offset, length).second) << "written twice at " << offset;
        wrote = true;
        if (ops.empty() || ops.back() != "write") ops.push_back("write");
        continue;
      }
      if (request.op == "open") {
        const bool creates = request.details.find("CREATE") != std::string::npos;
        creating_sessions += creates ? 1 : 0;
        // Only the creating session's open may create or truncate.
        if (!creates) {
          EXPECT_EQ(request.details.find("TRUNCATE"), std::string::npos) << request.details;
        }
        ops.push_back(creates ? "create" : "open");
        continue;
      }
      // The rename follows in whichever session, and with it the look at the
      // name it leaves.
      if (request.op == "posix-rename") break;
      ops.push_back(request.op);
    }
    if (!wrote) continue;
    ++writing_sessions;
    if (!ops.empty() && ops.front() == "create") {
      // Flushes on the way (every 32 MiB of what every session has written)
      // come between the writes; the last flush, the close and the LSTAT of
      // the name come last (the other sessions' last writes may follow this
      // one's).
      ASSERT_GE(ops.size(), 5u) << ::testing::PrintToString(ops);
      EXPECT_EQ(ops[1], "write") << ::testing::PrintToString(ops);
      EXPECT_EQ(Lines(ops.end() - 3, ops.end()), (Lines{"fsync", "close", "lstat"})) << ::testing::PrintToString(ops);
      for (std::size_t i = 1; i + 3 < ops.size(); ++i) {
        EXPECT_TRUE(ops[i] == "write" || ops[i] == "fsync") << ::testing::PrintToString(ops);
      }
    } else {
      // A session that joins looks at the name before it opens it (and at
      // the handle, which sftp-server does not log, before it writes).
      EXPECT_EQ(ops, (Lines{"lstat", "open", "write", "close"})) << ::testing::PrintToString(ops);
    }
  }
  EXPECT_EQ(creating_sessions, 1u);
  EXPECT_GE(writing_sessions, 3u);
  // Every byte written once: the writes cover the file without a gap or an
  // overlap.
  std::uint64_t covered = 0;
  for (const auto& [offset, length] : writes) {
    ASSERT_EQ(offset, covered) << "a gap or an overlap at " << covered;
    covered += length;
  }
  EXPECT_EQ(covered, kSize);
}

// Several large files on their way at once: each goes in ranges, and a
// session joins one other session's copy at a time, so that none holds a
// handle of every large file; every copy arrives whole.
TEST_F(SftpSessionsTest, ASessionJoinsOneOtherCopyAtATimeAndEveryLargeFileArrivesWhole) {
  start_server();
  Tree files;
  for (int i = 0; i < 4; ++i) {
    const std::string name = "d" + std::to_string(i) + ".sql";
    files[name] = testing::patterned_bytes(20 * 1024 * 1024 + static_cast<std::size_t>(i), 10 + i);
    write_file(local() / name, files[name]);
  }
  MemoryConsole out;
  main(config(4), out);
  ASSERT_EQ(verified_names(out.lines).size(), files.size()) << ::testing::PrintToString(out.lines);
  for (const auto& [name, content] : files) EXPECT_TRUE(read_file(remote() / name) == content) << name;

  std::size_t joins = 0;
  for (const auto& session : server->sftp_session_request_records()) {
    std::set<std::string> joined_open;  // copies this session opened without creating them
    for (const auto& request : session) {
      if (request.op == "open" && request.details.find("CREATE") == std::string::npos) {
        ++joins;
        joined_open.insert(request.path);
        EXPECT_EQ(joined_open.size(), 1u) << "a session holds " << joined_open.size() << " joined copies at once";
      } else if (request.op == "close") {
        joined_open.erase(request.path);
      }
    }
  }
  EXPECT_GE(joins, 1u);
}

// A disk that fills while a copy goes in ranges: whichever session's write is
// refused fails the copy, every session closes its handle, the file fails on
// its own line and stays, the previous copy is untouched, and the run ends.
TEST_F(SftpSessionsTest, ACopyInRangesThatFillsTheDiskFailsThatFileOnlyAndEveryHandleIsClosed) {
  start_server(0, "DEBUG1");
  fs::create_directories(remote());
  const auto& account = testing::test_account();
  const std::string options =
      "size=8m,mode=0755,uid=" + std::to_string(account.uid) + ",gid=" + std::to_string(account.gid);
  ASSERT_EQ(::mount("tmpfs", remote().c_str(), "tmpfs", 0, options.c_str()), 0) << std::strerror(errno);
  struct Unmount {
    fs::path path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{remote()};
  write_file(remote() / "big", "previous big");
  const std::string content = testing::patterned_bytes(24 * 1024 * 1024, 5);
  write_file(local() / "big", content);

  // The further sessions open while the first one writes: the rate limit
  // keeps the disk from filling before they have joined.
  SftpConfig settings = config(4);
  settings.MAX_RATE = 8 * 1024 * 1024;
  MemoryConsole out;
  main(settings, out);

  const std::string part = remote().string() + "/big.respaldo-part";
  ASSERT_FALSE(out.lines.empty());
  EXPECT_EQ(out.lines.front(), "\u2717 Error subiendo big: write " + part + ": failure");
  EXPECT_EQ(read_file(remote() / "big"), "previous big");
  EXPECT_TRUE(read_file(local() / "big") == content);
  // Each session that opened the copy closed it. (After the copy in ranges
  // failed, the file may go again in one session, whose first open can be
  // refused while the failed copy's part is still there: a refused open
  // holds no handle.)
  std::size_t opens = 0, closes = 0;
  std::string requests;
  for (const auto& session : server->sftp_session_request_records()) {
    requests += "session:";
    for (const auto& request : session) {
      if (request.path != part) continue;
      opens += request.op == "open" && request.error.empty() ? 1 : 0;
      closes += request.op == "close" ? 1 : 0;
      requests += " " + request.op + (request.error.empty() ? "" : " (" + request.error + ")");
    }
    requests += "\n";
  }
  EXPECT_GE(opens, 2u) << requests;
  EXPECT_EQ(closes, opens) << requests;
  // A full disk refuses whichever write comes first, so a refused write of a
  // joining session says nothing of the server taking copies in ranges:
  // nothing is noted for later runs.
  EXPECT_FALSE(ResumeRecords(default_state_folder(), state_server_name(settings))
                   .knows(ResumeRecords::ServerFact::kRangesRefused));
}

// Under max_rate the sessions take the rate budget in turn, so a copy in
// ranges has its flushes on the way in every run, as a copy written by one
// session has: a cut run goes on from there. (Before the sessions took turns,
// the first one took every refill while another sat on an unwritten range
// below the first 32 MiB to the end: over six runs the flush on the way went
// in four.) A flush on the way is sent when the sessions' loop finds every
// range below the next 32 MiB answered and some range still to go; a loop
// round that takes in the answers from below 64 MiB to the end at once (a slow
// sanitizer build did) leaves out the flush at 64 MiB, never the one at 32.
TEST_F(SftpSessionsTest, UnderMaxRateACopyInRangesIsFlushedOnTheWayInEveryRun) {
  start_server();
  const std::string content = testing::patterned_bytes(96 * 1024 * 1024, 17);
  SftpConfig settings = config(4);
  settings.MAX_RATE = 32 * 1024 * 1024;
  settings.STATE_FOLDER = (work.path() / "state").string();
  const std::string part = remote().string() + "/big.bin.respaldo-part";
  // The sessions' logs hold every run's requests: each run adds to them.
  const auto flushes_so_far = [&] {
    std::size_t flushes = 0;
    for (const auto& session : server->sftp_session_request_records()) {
      for (const auto& request : session) flushes += request.op == "fsync" && request.path == part ? 1 : 0;
    }
    return flushes;
  };
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE("run " + std::to_string(run + 1));
    const std::size_t before = flushes_so_far();
    write_file(local() / "big.bin", content);
    MemoryConsole out;
    main(settings, out);
    ASSERT_EQ(verified_names(out.lines), Lines{"big.bin"}) << ::testing::PrintToString(out.lines);
    const std::size_t flushes = flushes_so_far() - before;
    EXPECT_GE(flushes, 2u) << "at least the one at 32 MiB on the way, and one before the close";
    EXPECT_LE(flushes, 3u) << "at most those at 32 and 64 MiB on the way, and one before the close";
  }
}

// Four sessions on one connection through a pool, each with two files of
// 4 MiB to write, driven round by round as a run drives them; the server's
// sshd can be stopped once every file is open, so that the sessions send until
// its socket takes nothing more.
class StalledSessions {
 public:
  static constexpr std::size_t kSessions = 4;
  static constexpr std::size_t kFiles = 2 * kSessions;

  StalledSessions(SshTestServer& server, const SftpConfig& config, const fs::path& local)
      : server_(server), login_(login_for(config)), ssh_(login_) {
    options_.timeout = login_.timeout;
    options_.fsync = false;
    // Several channels' windows together hold more than the socket's buffers.
    std::vector<std::unique_ptr<SftpClient>> sessions;
    for (std::size_t i = 0; i < kSessions; ++i) {
      sessions.push_back(std::make_unique<SftpClient>(open_sftp_channel(ssh_), options_));
      open_.push_back(sessions.back().get());
    }
    pool_ = std::make_unique<SftpSessionPool>(std::move(sessions), kSessions + 1, [this] {
      return std::make_unique<SftpClient>(start_opening_sftp_channel(ssh_), options_);
    });
    ssh_.opening_finished();
    // Two files for each session, so that every one is busy.
    for (SftpClient* session : open_) files_open_at_.push_back(session->engine().replies_taken() + 2);
    for (std::size_t i = 0; i < kFiles; ++i) {
      const std::string name = "f" + std::to_string(i) + ".bin";
      write_file(local / name, content);
      readers_.push_back(testing::open_as_a_run_does(local / name));
      pool_->start_upload(*readers_.back(), (server.remote_root() / name).string(), CreateMode::kCreateOrReplace,
                          [this, name](const SftpOutcome& outcome) { outcomes[name] = outcome; });
    }
  }

  // Whatever ends the test, sshd goes on.
  ~StalledSessions() { continue_server(); }

  // Stops the connection's own sshd process once every file is open and has
  // the sessions send, one at a time, until one of them is left with a packet
  // that its socket took only in part: no other session sends after it, so
  // that packet is that session's. Returns it, or none where the channels'
  // windows filled before loopback's buffers did (they grow with the
  // machine's load).
  SftpClient* stop_server_with_a_packet_half_sent() {
    sshd_ = connection_sshd();
    bool stopped = false;
    for (int round = 0; round < 100000; ++round) {
      if (!stopped && all_files_open()) {
        if (::kill(sshd_, SIGSTOP) != 0) throw Failure("cannot stop sshd");
        stopped = true;
      }
      bool moved = false;
      for (SftpClient* session : open_) {
        moved = session->engine().exchange_without_waiting() || moved;
        if (stopped && session->engine().sending_midway()) return session;
      }
      if (moved) continue;
      if (stopped) return nullptr;
      open_.front()->engine().wait_for_channel("opening the files", std::chrono::steady_clock::now() + std::chrono::seconds(1));
    }
    throw Failure("the files were never all open");
  }

  void continue_server() const {
    if (sshd_ > 1) ::kill(sshd_, SIGCONT);
  }
  // The kernel resets a connection whose socket closes with data unread.
  void kill_server() const {
    if (sshd_ > 1) ::kill(sshd_, SIGKILL);
  }

  SftpSessionPool& pool() { return *pool_; }
  Libssh2Connection& ssh() { return ssh_; }

  const std::string content = std::string(4 << 20, 'q');
  std::map<std::string, SftpOutcome> outcomes;

 private:
  static SshLogin login_for(const SftpConfig& config) {
    SshLogin login = ssh_login_for(config);
    login.timeout = std::chrono::seconds(5);
    return login;
  }

  // The connection's own sshd process, which runs its sftp-servers through
  // the account's shell: stopping the shell would stop nothing.
  pid_t connection_sshd() const {
    const auto sftp_servers = server_.sftp_server_pids();
    if (sftp_servers.size() != kSessions) throw Failure("the server runs " + std::to_string(sftp_servers.size()) +
                                                        " sftp-servers for " + std::to_string(kSessions) + " sessions");
    const auto parent_of = [](pid_t pid) {
      std::ifstream status("/proc/" + std::to_string(pid) + "/status");
      std::string line;
      while (std::getline(status, line)) {
        if (line.rfind("PPid:", 0) == 0) return static_cast<pid_t>(std::stol(line.substr(5)));
      }
      return pid_t{0};
    };
    const auto name_of = [](pid_t pid) {
      std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
      std::string name;
      std::getline(comm, name);
      return name;
    };
    pid_t sshd = parent_of(sftp_servers.front());
    for (int up = 0; up < 3 && sshd > 1 && name_of(sshd) != "sshd"; ++up) sshd = parent_of(sshd);
    if (sshd <= 1 || name_of(sshd) != "sshd") throw Failure("no sshd process runs the sftp-servers");
    return sshd;
  }

  bool all_files_open() const {
    for (std::size_t i = 0; i < kSessions; ++i) {
      if (open_[i]->engine().replies_taken() < files_open_at_[i]) return false;
    }
    return true;
  }

  SshTestServer& server_;
  SshLogin login_;
  Libssh2Connection ssh_;
  SftpOptions options_;
  std::vector<SftpClient*> open_;
  std::unique_ptr<SftpSessionPool> pool_;
  std::vector<std::unique_ptr<LocalFileReader>> readers_;
  std::vector<std::uint64_t> files_open_at_;
  pid_t sshd_ = 0;
};

// libssh2 finishes a packet it could send only in part before it sends any
// other: a session opening meanwhile waits for a packet only its own channel's
// next write finishes, while the sessions go on. Here the server's sshd stops
// reading until the connection is midway through a packet, and then reads on;
// the fifth session opens on the way.
TEST_F(SftpSessionsTest, ASessionWantedWhileAPacketIsHalfSentLeavesTheFilesToGoThrough) {
  start_server();
  StalledSessions run(*server, config(2), local());
  const bool half_sent = run.stop_server_with_a_packet_half_sent() != nullptr;
  run.continue_server();
  if (!half_sent) GTEST_SKIP() << "the channels' windows filled before the socket's buffers did";

  for (int round = 0; round < 1000 && run.outcomes.size() < StalledSessions::kFiles; ++round) {
    run.pool().wait_for_answers();
  }
  ASSERT_EQ(run.outcomes.size(), StalledSessions::kFiles);
  for (const auto& [name, outcome] : run.outcomes) {
    EXPECT_EQ(outcome.failure, nullptr) << name;
    EXPECT_EQ(outcome.attributes.size, run.content.size()) << name;
    EXPECT_TRUE(read_file(server->remote_root() / name) == run.content) << name;
  }
  EXPECT_EQ(run.pool().session_count(), StalledSessions::kSessions + 1);
  run.pool().close();
  run.ssh().close();
}

// The connection is reset while a packet is half sent, and the session that
// sent it part of the way goes on first: its send meets the failure in the
// middle of that packet. Every upload fails with the socket's own reason, and
// the sessions and the connection are let go of: libssh2 frees a connection
// only once no packet is left half sent (in the sanitized build LeakSanitizer
// shows one it could not free).
TEST_F(SftpSessionsTest, AResetInTheMiddleOfAPacketFailsEveryUploadWithItsCauseAndLetsGoOfTheConnection) {
  start_server();
  StalledSessions run(*server, config(2), local());
  SftpClient* const midway = run.stop_server_with_a_packet_half_sent();
  run.kill_server();
  if (midway == nullptr) GTEST_SKIP() << "the channels' windows filled before the socket's buffers did";

  // The reset has arrived once the socket reports it.
  for (int round = 0; round < 100 && !midway->engine().exchange_without_waiting(); ++round) {
    midway->engine().wait_for_channel("the reset", std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
  }
  for (int round = 0; round < 1000 && run.outcomes.size() < StalledSessions::kFiles; ++round) {
    run.pool().wait_for_answers();
  }
  ASSERT_EQ(run.outcomes.size(), StalledSessions::kFiles);
  for (const auto& [name, outcome] : run.outcomes) {
    ASSERT_NE(outcome.failure, nullptr) << name;
    try {
      std::rethrow_exception(outcome.failure);
    } catch (const Failure& failure) {
      EXPECT_NE(std::string(failure.what()).find("the connection failed: Connection reset by peer"),
                std::string::npos)
          << name << ": " << failure.what();
    }
  }
  ASSERT_TRUE(run.pool().lost().has_value());
  EXPECT_NE(run.pool().lost()->find("Connection reset by peer"), std::string::npos) << *run.pool().lost();
  EXPECT_THROW(run.pool().close(), Failure);
}

}  // namespace
}  // namespace respaldo
