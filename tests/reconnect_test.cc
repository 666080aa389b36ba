// A run whose connection fails once open opens it again and goes on: against
// the real OpenSSH server through a proxy that cuts the link, with the waits
// between connections stepped through by the test instead of slept.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/console.h"
#include "base/failure.h"
#include "run/backup_run.h"
#include "run/run_log.h"
#include "ssh/ssh_connection.h"
#include "support/file_access.h"
#include "support/named_cases.h"
#include "support/patterned_bytes.h"
#include "support/real_server.h"
#include "support/ssh_test_server.h"
#include "support/subprocess.h"
#include "support/tcp_proxy.h"
#include "support/temp_dir.h"
#include "transfer/remote_names.h"

namespace respaldo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::PrintTo;
using testing::read_file;
using testing::SshTestServer;
using testing::TcpProxy;
using testing::TcpProxyOptions;
using testing::TempDir;
using testing::write_file;
using Lines = std::vector<std::string>;

constexpr std::uint64_t kMiB = 1024 * 1024;

Lines names_after(const Lines& lines, const std::string& mark) {
  Lines names;
  for (const auto& line : lines) {
    if (line.rfind(mark, 0) == 0) names.push_back(line.substr(mark.size(), line.find(": ", mark.size()) - mark.size()));
  }
  return names;
}
Lines verified_names(const Lines& lines) { return names_after(lines, "\u2713 Subido: "); }
Lines failed_names(const Lines& lines) { return names_after(lines, "\u2717 Error subiendo "); }

class ReconnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RESPALDO_REQUIRE_ROOT();
    server = std::make_unique<SshTestServer>();
    // The waits between connections: noted, not slept.
    hooks.pause = [this](std::chrono::seconds wait) {
      waits.push_back(wait);
      if (during_pause) during_pause();
    };
    hooks.notice = [this](const std::string& text) { notices.push_back(text); };
  }

  fs::path local() const { return work.path() / "local"; }
  fs::path remote() const { return server->remote_root() / "bk"; }
  fs::path log_file() const { return work.path() / "respaldo.log"; }

  // Settings for a run through the proxy on `port`: the known hosts file
  // names the server's key under the proxy's address.
  SftpConfig config(int port) const {
    SftpConfig config = testing::server_settings_through(*server, port, local(), remote().string() + "/",
                                                         work.path() / "known_hosts_proxy");
    config.STATE_FOLDER = (work.path() / "state").string();
    return config;
  }

  // Local files, relative, with their content.
  static std::map<std::string, std::string> tree(const fs::path& root) { return testing::files_below(root); }

  Lines log_lines() const {
    Lines lines;
    const std::string text = read_file(log_file());
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
      // Past the date, the time, the offset and the run's id.
      const std::size_t from = text.find("] ", at) + 2;
      lines.push_back(text.substr(from, end - from));
    }
    return lines;
  }

  std::size_t lstats_of(const fs::path& path) const {
    std::size_t count = 0;
    for (const auto& request : server->sftp_request_records()) count += request.op == "lstat" && request.path == path;
    return count;
  }

  TempDir work;
  std::unique_ptr<SshTestServer> server;
  RunHooks hooks;
  std::vector<std::chrono::seconds> waits;
  Lines notices;
  std::function<void()> during_pause;
};

// The link breaks once while 200 small files in four folders go over four
// sessions: the run waits, connects again and finishes. Each file gets one
// line, every copy is byte for byte the file, and the clean-up empties the
// folder. The copies verified over the first connection were looked at again
// over the second before it closed.
TEST_F(ReconnectTest, ACutAmidManySmallFilesCostsAWaitAndTheRunFinishes) {
  std::map<std::string, std::string> written;
  for (int i = 0; i < 200; ++i) {
    const std::string name = "d" + std::to_string(i % 4) + "/f" + std::to_string(i) + ".bin";
    written[name] = testing::patterned_bytes(16 * 1024 + static_cast<std::size_t>(i), static_cast<std::uint32_t>(i));
    write_file(local() / name, written[name]);
  }
  // A link of 2 MiB/s: the files first in the walk are through well before
  // the cut, whatever the server's disk.
  TcpProxyOptions options;
  options.cut_after_client_bytes = 1536 * 1024;
  options.faulty_connections = 1;
  options.client_bytes_per_second = 2 * kMiB;
  TcpProxy proxy(server->port(), options);

  MemoryConsole out;
  RunLog log(log_file(), 1024 * 1024);
  const RunSummary summary = main(config(proxy.port()), out, get_sftp_connection, hooks, &log);

  EXPECT_FALSE(summary.any_failure()) << ::testing::PrintToString(out.lines);
  EXPECT_EQ(proxy.connection_count(), 2u);
  EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{30s}));
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].rfind("the connection failed: ", 0), 0u) << notices[0];
  EXPECT_NE(notices[0].find("; trying again in 30 s, 1 of 2"), std::string::npos) << notices[0];

  const Lines verified = verified_names(out.lines);
  EXPECT_EQ(verified.size(), written.size()) << ::testing::PrintToString(out.lines);
  EXPECT_EQ(std::set<std::string>(verified.begin(), verified.end()).size(), written.size());
  EXPECT_TRUE(failed_names(out.lines).empty()) << ::testing::PrintToString(out.lines);
  EXPECT_EQ(out.lines[written.size() + 1], "Archivos subidos: 200");
  EXPECT_EQ(out.lines.back(), "\u2713 Archivos eliminados: 200");
  EXPECT_EQ(tree(remote()), written);
  EXPECT_TRUE(tree(local()).empty());

  // The log names both connections; a file it calls sent before the first
  // was lost had its name looked at once after its rename and once more
  // over the second connection.
  const Lines lines = log_lines();
  const auto lost = std::find_if(lines.begin(), lines.end(),
                                 [](const std::string& line) { return line.rfind("connection 1 lost: ", 0) == 0; });
  ASSERT_NE(lost, lines.end()) << ::testing::PrintToString(lines);
  EXPECT_EQ(*lost, "connection 1 lost: " + notices[0]);
  EXPECT_EQ(*(lost + 1), "connection 2 opened");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "connection 2 closed"), lines.end());
  std::size_t sent_before = 0;
  for (auto line = lines.begin(); line != lost; ++line) {
    if (line->rfind("sent ", 0) != 0) continue;
    const std::string relative = line->substr(5, line->find(" (") - 5);
    EXPECT_EQ(lstats_of(remote() / relative), 2u) << relative;
    ++sent_before;
  }
  EXPECT_GT(sent_before, 0u);
  std::printf("%s\n%zu files verified over the first connection, %zu over the second\n", notices[0].c_str(),
              sent_before, written.size() - sent_before);
}

// A large copy cut off midway goes on over the next connection from the last
// length the server confirmed on its disk (the write that reached 32 MiB),
// not from its first byte: the second connection's handle writes the rest.
TEST_F(ReconnectTest, ALargeCopyCutMidwayGoesOnFromItsLastFlushOverTheNextConnection) {
  constexpr std::uint64_t kSize = 64 * kMiB;
  const std::string content = testing::patterned_bytes(kSize, 5);
  write_file(local() / "dump.sql", content);
  // One session, so that the flush of the first 32 MiB was answered before
  // more than 8 MiB beyond it left (the data in flight): cut at 50 MiB.
  TcpProxyOptions options;
  options.cut_after_client_bytes = 50 * kMiB;
  options.faulty_connections = 1;
  TcpProxy proxy(server->port(), options);
  SftpConfig settings = config(proxy.port());
  settings.SESSIONS = 1;
  during_pause = [this] { server->clear_sftp_log(); };

  MemoryConsole out;
  main(settings, out, get_sftp_connection, hooks);

  EXPECT_EQ(out.lines, (Lines{"\u2713 Subido: dump.sql", "", "Archivos subidos: 1", "",
                              "\u2713 Archivos eliminados: 1"}));
  EXPECT_EQ(waits.size(), 1u);
  EXPECT_EQ(read_file(remote() / "dump.sql"), content);
  std::uint64_t written = 0;
  const std::string part = (remote() / temporary_remote_name("dump.sql")).string();
  for (const auto& request : server->sftp_request_records()) {
    unsigned long long read = 0, wrote = 0;
    if (request.op == "close" && request.path == part &&
        std::sscanf(request.details.c_str(), "bytes read %llu written %llu", &read, &wrote) == 2) {
      written += wrote;
    }
  }
  EXPECT_LE(written, kSize - 32 * kMiB);
  EXPECT_GT(written, kSize - 33 * kMiB);
}

// Where every connection breaks, the tries run out: the last connection's
// failure ends the run as a run without tries ends, every file on its line
// and nothing deleted. An opening again that fails uses up a try as well.
struct SpentCase {
  std::string name;
  bool server_gone_after_first = false;  // else: every connection cut
};

class RetriesSpentTest : public ReconnectTest, public ::testing::WithParamInterface<SpentCase> {};

TEST_P(RetriesSpentTest, TheRunEndsWithTheLastFailureEveryFileOnItsLineAndNothingDeleted) {
  // More than three connections carry before their cut.
  std::map<std::string, std::string> written;
  for (int i = 0; i < 20; ++i) {
    const std::string name = "f" + std::to_string(i) + ".bin";
    written[name] = std::string(200 * 1024, static_cast<char>('a' + i));
    write_file(local() / name, written[name]);
  }
  TcpProxyOptions options;
  options.cut_after_client_bytes = 900 * 1024;
  TcpProxy proxy(server->port(), options);
  // Nothing listens on port 1: the proxy resets what it cannot forward.
  if (GetParam().server_gone_after_first) during_pause = [&proxy] { proxy.retarget(1); };
  SftpConfig settings = config(proxy.port());
  settings.FILES_IN_FLIGHT = 1;

  MemoryConsole out;
  EXPECT_THROW(main(settings, out, get_sftp_connection, hooks), Failure);

  EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{30s, 120s}));
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_NE(notices[0].find("; trying again in 30 s, 1 of 2"), std::string::npos) << notices[0];
  EXPECT_NE(notices[1].find("; trying again in 2 min, 2 of 2"), std::string::npos) << notices[1];
  EXPECT_EQ(proxy.connection_count(), 3u);
  EXPECT_EQ(tree(local()), written);
  const Lines verified = verified_names(out.lines);
  if (GetParam().server_gone_after_first) {
    // The last opening failed: the run ends there, as an opening does, with
    // the lines of the files verified over the first connection.
    EXPECT_EQ(verified.size(), out.lines.size()) << ::testing::PrintToString(out.lines);
  } else {
    // Each file has its one line, and the total counts the verified ones.
    EXPECT_EQ(verified.size() + failed_names(out.lines).size(), written.size()) << ::testing::PrintToString(out.lines);
    EXPECT_EQ(out.lines.back(), "Archivos subidos: " + std::to_string(verified.size()));
  }
  for (const auto& name : verified) EXPECT_EQ(read_file(remote() / name), written[name]) << name;
}

INSTANTIATE_TEST_SUITE_P(Ways, RetriesSpentTest,
                         ::testing::Values(SpentCase{"every_connection_cut", false},
                                           SpentCase{"the_server_gone_after_the_first", true}),
                         testing::CaseName());

// Another server answers at the address once the link is back: its key is
// not the one known, so the run ends at once, without another try, and the
// password never reaches it.
TEST_F(ReconnectTest, AHostKeyChangedBetweenTheConnectionsEndsTheRunWithoutSendingThePassword) {
  for (int i = 0; i < 10; ++i) write_file(local() / ("f" + std::to_string(i) + ".bin"), std::string(200 * 1024, 'k'));
  const SshTestServer impostor;
  TcpProxyOptions options;
  options.cut_after_client_bytes = 900 * 1024;
  options.faulty_connections = 1;
  TcpProxy proxy(server->port(), options);
  during_pause = [&] { proxy.retarget(impostor.port()); };
  SftpConfig settings = config(proxy.port());
  settings.FILES_IN_FLIGHT = 1;

  MemoryConsole out;
  try {
    main(settings, out, get_sftp_connection, hooks);
    ADD_FAILURE() << "a changed host key must end the run";
  } catch (const AccessRefused& refused) {
    EXPECT_NE(std::string(refused.what()).find("differs from the one in the known hosts file"), std::string::npos)
        << refused.what();
    EXPECT_NE(std::string(refused.what()).find(impostor.host_key_fingerprint("ed25519")), std::string::npos);
  }

  EXPECT_EQ(waits.size(), 1u);
  EXPECT_EQ(proxy.connection_count(), 2u);
  EXPECT_EQ(impostor.sshd_log().find("method password"), std::string::npos) << impostor.sshd_log();
  EXPECT_EQ(tree(local()).size(), 10u);
  EXPECT_FALSE(fs::exists(impostor.remote_root() / "bk"));
}

// Files removed from the local folder while the run waits to connect again:
// one already verified keeps its line and its copy, and the clean-up, which
// finds it gone, neither counts it nor fails on it; the one whose copy the
// cut broke off is not sent again, and gets a line that says why; those the
// walk had not reached get none. No removed file is said to be sent.
TEST_F(ReconnectTest, FilesRemovedLocallyBetweenTheConnectionsAreNeitherClaimedNorDeleted) {
  std::map<std::string, std::string> written;
  for (int i = 0; i < 10; ++i) {
    const std::string name = "f" + std::to_string(i) + ".bin";
    written[name] = std::string(200 * 1024, static_cast<char>('a' + i));
    write_file(local() / name, written[name]);
  }
  TcpProxyOptions options;
  options.cut_after_client_bytes = 900 * 1024;
  options.faulty_connections = 1;
  TcpProxy proxy(server->port(), options);
  // One file after another: a file with no line yet is the one on its way or
  // one the walk has not reached.
  SftpConfig settings = config(proxy.port());
  settings.FILES_IN_FLIGHT = 1;
  settings.SESSIONS = 1;
  MemoryConsole out;
  std::string removed_verified;
  std::set<std::string> removed_unsent;
  during_pause = [&] {
    const Lines verified = verified_names(out.lines);
    ASSERT_FALSE(verified.empty());
    removed_verified = verified.back();
    fs::remove(local() / removed_verified);
    for (const auto& [name, content] : written) {
      if (std::find(verified.begin(), verified.end(), name) != verified.end()) continue;
      removed_unsent.insert(name);
      fs::remove(local() / name);
    }
  };

  main(settings, out, get_sftp_connection, hooks);

  ASSERT_FALSE(removed_unsent.empty());
  const Lines verified = verified_names(out.lines);
  EXPECT_EQ(std::count(verified.begin(), verified.end(), removed_verified), 1);
  EXPECT_EQ(read_file(remote() / removed_verified), written[removed_verified]);
  for (const auto& name : removed_unsent) {
    EXPECT_EQ(std::find(verified.begin(), verified.end(), name), verified.end()) << name;
  }
  const Lines failed = failed_names(out.lines);
  ASSERT_EQ(failed.size(), 1u) << ::testing::PrintToString(out.lines);
  EXPECT_EQ(removed_unsent.count(failed[0]), 1u);
  EXPECT_TRUE(std::find(out.lines.begin(), out.lines.end(),
                        "\u2717 Error subiendo " + failed[0] +
                            ": the file was removed, or another took its name, before it could be sent again over "
                            "a new connection") != out.lines.end())
      << ::testing::PrintToString(out.lines);
  EXPECT_EQ(out.lines.back(), "\u2713 Archivos eliminados: " + std::to_string(verified.size() - 1));
  EXPECT_TRUE(tree(local()).empty());
}

// Ctrl+C while the program waits to connect again ends the run there, as an
// interruption: 130, nothing deleted, and no second connection.
TEST_F(ReconnectTest, CtrlCDuringTheWaitEndsTheRunWith130AndDeletesNothing) {
  for (int i = 0; i < 10; ++i) write_file(local() / ("f" + std::to_string(i) + ".bin"), std::string(200 * 1024, 'c'));
  TcpProxyOptions options;
  options.cut_after_client_bytes = 900 * 1024;
  TcpProxy proxy(server->port(), options);
  const SftpConfig c = config(proxy.port());
  const fs::path settings = work.path() / "respaldo.toml";
  write_file(settings, "host = \"127.0.0.1\"\nport = " + std::to_string(c.SFTP_PORT) + "\nuser = \"" + c.SFTP_USER +
                           "\"\npassword = \"" + c.SFTP_PASS + "\"\nremote_folder = \"" + c.REMOTE_FOLDER +
                           "\"\nlocal_folder = \"" + c.LOCAL_FOLDER + "\"\nknown_hosts = \"" + c.KNOWN_HOSTS +
                           "\"\nstate_folder = \"" + c.STATE_FOLDER + "\"\nfiles_in_flight = 1\nlog_file = \"" +
                           log_file().string() + "\"\n");
  testing::make_owner_only(settings);

  testing::Subprocess program({RESPALDO_BINARY}, {"RESPALDO_CONFIG=" + settings.string()});
  const std::string waiting = "; trying again in 30 s, 1 of 2\n";
  for (int i = 0; i < 600 && program.err().find(waiting) == std::string::npos && !program.exited(); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_NE(program.err().find(waiting), std::string::npos) << program.err();
  EXPECT_EQ(program.err().rfind("respaldo: the connection failed: ", 0), 0u) << program.err();
  program.send_signal(SIGINT);
  const auto interrupted_at = std::chrono::steady_clock::now();
  const int status = program.wait(20s);
  EXPECT_LT(std::chrono::steady_clock::now() - interrupted_at, 5s);

  EXPECT_EQ(status, 130) << program.err();
  EXPECT_NE(program.err().find("respaldo: interrupted"), std::string::npos) << program.err();
  EXPECT_EQ(program.out().find("Archivos subidos"), std::string::npos) << program.out();
  EXPECT_EQ(tree(local()).size(), 10u);
  EXPECT_EQ(proxy.connection_count(), 1u);
  const Lines lines = log_lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 3].rfind("connection 1 lost: the connection failed: ", 0), 0u)
      << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[lines.size() - 2], "interrupted");
}

}  // namespace
}  // namespace respaldo
