// Runs of the real program that nothing but a limit can end: servers that say
// nothing, say too little or say something that is not SSH, a link that goes
// silent mid-transfer, and a server whose sftp-server stops answering while
// its sshd stays alive. Each must end on its own (exit 1, with what it was
// waiting for on the error stream) and delete nothing; an interruption must
// end it at once.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "sftp/sftp_client.h"
#include "ssh/libssh2_connection.h"
#include "ssh/sftp_over_ssh.h"
#include "support/file_access.h"
#include "support/ssh_test_server.h"
#include "support/subprocess.h"
#include "support/tcp_proxy.h"
#include "support/temp_dir.h"

namespace respaldo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;
using testing::SshTestServer;
using testing::Subprocess;
using testing::TcpProxy;
using testing::TcpProxyOptions;
using testing::TempDir;
using testing::write_file;

// A host key for servers that never get as far as showing theirs.
constexpr const char* kAnyHostKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIH2rh8OlwOn/7112wmDEeSEVrlehkFTcpqnTangMabBA";

// What a stand-in server does with each connection it accepts.
enum class StandIn {
  kSilent,                     // says nothing at all
  kIdentificationThenSilence,  // an SSH identification line, then nothing
  kEndlessText,                // text that is not SSH, as fast as it is taken
  kSlowText,                   // text that is not SSH, a line every 50 ms
};

// A TCP server on 127.0.0.1 (a free port) that plays a server which is not, or
// stops being, an SSH server. Connections stay open until it goes; what the
// client sends is never read.
class StandInServer {
 public:
  explicit StandInServer(StandIn behaviour) : behaviour_(behaviour) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 8) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("stand-in server: cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~StandInServer() {
    stopping_ = true;
    thread_.join();
    for (const int connection : connections_) ::close(connection);
    ::close(listener_);
  }
  StandInServer(const StandInServer&) = delete;
  StandInServer& operator=(const StandInServer&) = delete;

  int port() const { return port_; }
  std::uint64_t bytes_sent() const { return bytes_sent_.load(); }

 private:
  void serve() {
    const std::string line = "This is no SSH server, only a line of text that goes on and on.\r\n";
    std::string block;
    while (block.size() < 16 * 1024) block += line;
    auto next_line = std::chrono::steady_clock::now();
    while (!stopping_) {
      pollfd waiting{listener_, POLLIN, 0};
      if (::poll(&waiting, 1, 20) == 1) {
        const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (connection >= 0) {
          connections_.push_back(connection);
          if (behaviour_ == StandIn::kIdentificationThenSilence) send_some(connection, "SSH-2.0-OpenSSH_9.2p1\r\n");
        }
      }
      const bool slow_line_due = std::chrono::steady_clock::now() >= next_line;
      if (slow_line_due) next_line += 50ms;
      for (const int connection : connections_) {
        if (behaviour_ == StandIn::kEndlessText) send_some(connection, block);
        if (behaviour_ == StandIn::kSlowText && slow_line_due) send_some(connection, line);
      }
    }
  }

  void send_some(int connection, const std::string& text) {
    const ssize_t sent = ::send(connection, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) bytes_sent_ += static_cast<std::uint64_t>(sent);
  }

  StandIn behaviour_;
  int listener_ = -1;
  int port_ = 0;
  std::vector<int> connections_;  // the serving thread's alone until it ends
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> bytes_sent_{0};
  std::thread thread_;
};

class TimeoutTest : public ::testing::Test {
 protected:
  fs::path local() const { return work.path() / "local"; }

  // A settings file for a server on 127.0.0.1:`port` whose host key is
  // `host_key`, with the given `timeout`.
  fs::path settings(int port, const std::string& host_key, int timeout, const std::string& user = "nobody",
                    const std::string& password = "unused", const std::string& remote_folder = "/tmp/unused/") const {
    const fs::path known_hosts = work.path() / "known_hosts";
    write_file(known_hosts, "[127.0.0.1]:" + std::to_string(port) + " " + host_key + "\n");
    const fs::path file = work.path() / "respaldo.toml";
    write_file(file, "host = \"127.0.0.1\"\nport = " + std::to_string(port) + "\nuser = \"" + user +
                         "\"\npassword = \"" + password + "\"\nremote_folder = \"" + remote_folder +
                         "\"\nlocal_folder = \"" + local().string() + "\"\nknown_hosts = \"" + known_hosts.string() +
                         "\"\ntimeout = " + std::to_string(timeout) +
                         // Each run here ends where its limit was reached.
                         "\nretries = 0\n");
    testing::make_owner_only(file);  // it holds the password
    return file;
  }

  // The program, started on `settings`. A run given up in the middle of an SSH
  // packet leaves libssh2's session behind when the process ends (it could
  // never be freed); LeakSanitizer, in the sanitizer build, is not to count it.
  std::unique_ptr<Subprocess> start(const fs::path& settings) const {
    return std::make_unique<Subprocess>(std::vector<std::string>{RESPALDO_BINARY},
                                        std::vector<std::string>{"RESPALDO_CONFIG=" + settings.string(),
                                                                 "ASAN_OPTIONS=detect_leaks=0"});
  }

  std::size_t local_file_count() const {
    std::size_t count = 0;
    for (const auto& entry : fs::recursive_directory_iterator(local())) count += entry.is_regular_file() ? 1 : 0;
    return count;
  }

  TempDir work;
};

struct SilentServerCase {
  const char* name;
  StandIn behaviour;
  // What the error stream says, with PORT for the server's port.
  std::string description;
};

void PrintTo(const SilentServerCase& c, std::ostream* os) { *os << c.name; }

class ServerThatNeverSpeaksSshTest : public TimeoutTest, public ::testing::WithParamInterface<SilentServerCase> {};

TEST_P(ServerThatNeverSpeaksSshTest, TheRunEndsOnItsOwnWithWhatItWasWaitingForAndDeletesNothing) {
  const StandInServer server(GetParam().behaviour);
  write_file(local() / "a.txt", "a");
  const auto program = start(settings(server.port(), kAnyHostKey, 1));

  EXPECT_EQ(program->wait(30s), 1) << program->err();
  std::string description = GetParam().description;
  if (const auto port = description.find("PORT"); port != std::string::npos) {
    description.replace(port, 4, std::to_string(server.port()));
  }
  EXPECT_EQ(program->err(), "respaldo: " + description + "\n");
  EXPECT_EQ(program->out(), "");
  EXPECT_TRUE(fs::exists(local() / "a.txt"));
}

INSTANTIATE_TEST_SUITE_P(
    StandIns, ServerThatNeverSpeaksSshTest,
    ::testing::Values(
        SilentServerCase{"Silent", StandIn::kSilent,
                         "waiting for 127.0.0.1 port PORT to identify itself as an SSH server: "
                         "the server sent nothing for 1 s"},
        SilentServerCase{"IdentificationThenSilence", StandIn::kIdentificationThenSilence,
                         "waiting for the server's answer to the key exchange: the server sent nothing for 1 s"},
        // libssh2 alone would read this one byte per system call for as long
        // as it comes.
        SilentServerCase{"EndlessText", StandIn::kEndlessText,
                         "127.0.0.1 port PORT did not identify itself as an SSH server: 8192 bytes arrived "
                         "without a line starting with \"SSH-\""}),
    [](const ::testing::TestParamInfo<SilentServerCase>& info) { return std::string(info.param.name); });

TEST_F(TimeoutTest, TheUserInterruptsTheWaitForAServerThatSendsTextThatIsNotSsh) {
  const StandInServer server(StandIn::kSlowText);
  write_file(local() / "a.txt", "a");
  const auto program = start(settings(server.port(), kAnyHostKey, 60));
  for (int i = 0; i < 200 && server.bytes_sent() == 0; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_GT(server.bytes_sent(), 0u);
  std::this_thread::sleep_for(100ms);  // a few lines on their way
  program->send_signal(SIGTERM);

  // Only the interruption ends this run before its limit, a minute away, or
  // 8 KiB of text, seconds away.
  EXPECT_EQ(program->wait(2s), 130) << program->err();
  EXPECT_EQ(program->err(), "respaldo: interrupted\n");
  EXPECT_TRUE(fs::exists(local() / "a.txt"));
}

// Against the real OpenSSH server.
class RealServerTimeoutTest : public TimeoutTest {
 protected:
  void SetUp() override {
    RESPALDO_REQUIRE_ROOT();
    server = std::make_unique<SshTestServer>();
  }

  fs::path remote() const { return server->remote_root() / "site"; }

  fs::path server_settings(int port, int timeout) const {
    return settings(port, server->host_public_key("ed25519"), timeout, server->account().user,
                    server->account().password, remote().string() + "/");
  }

  // The output's file lines, each cut to "NAME: description" of a failure.
  std::vector<std::string> failure_lines(const std::string& out) const {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end = out.find('\n'); end != std::string::npos; end = out.find('\n', start)) {
      const std::string line = out.substr(start, end - start);
      const std::string prefix = "\u2717 Error subiendo ";
      if (line.rfind(prefix, 0) == 0) lines.push_back(line.substr(prefix.size()));
      start = end + 1;
    }
    return lines;
  }

  // Stops (SIGSTOP) the sftp-servers of the program's sessions (every one, or
  // only the first) once the first file is through; continued at the end of
  // the test in any case.
  void stop_the_sftp_server_after_the_first_file(Subprocess& program, bool only_one = false) {
    ASSERT_TRUE(program.wait_for_output("\u2713 Subido", 30s)) << program.err();
    const auto pids = server->sftp_server_pids();
    ASSERT_FALSE(pids.empty());
    for (const pid_t pid : pids) {
      ASSERT_EQ(::kill(pid, SIGSTOP), 0);
      stopped_.push_back(pid);
      if (only_one) break;
    }
  }

  void continue_the_sftp_server() {
    for (const pid_t pid : stopped_) ::kill(pid, SIGCONT);
    stopped_.clear();
  }

  void TearDown() override { continue_the_sftp_server(); }

  // Enough small files that the run is still busy with them when the test
  // stops the server's sftp-server after the first.
  static constexpr std::size_t kFiles = 1000;

  std::unique_ptr<SshTestServer> server;
  std::vector<pid_t> stopped_;
};

TEST_F(RealServerTimeoutTest, TimeTheRunSpendsOnItsOwnWorkIsNoSilenceOfTheServer) {
  SshLogin login;
  login.host = server->host();
  login.port = server->port();
  login.user = server->account().user;
  login.password = server->account().password;
  login.known_hosts_file = server->known_hosts_file().string();
  login.timeout = 1s;
  Libssh2Connection ssh(login);
  SftpOptions options;
  options.timeout = login.timeout;
  SftpClient sftp(open_sftp_channel(ssh), options);
  ssh.opening_finished();
  const std::string folder = server->remote_root().string();
  EXPECT_TRUE(sftp.stat(folder).size.has_value());
  // Longer than the timeout without waiting for the server: a local file that
  // is slow to read, say.
  std::this_thread::sleep_for(2500ms);
  EXPECT_TRUE(sftp.stat(folder).size.has_value());
  sftp.close();
  ssh.close();
}

TEST_F(RealServerTimeoutTest, ALinkThatGoesSilentMidTransferEndsTheRunAndLaterFilesFailAtOnce) {
  // Whichever file goes first, the link goes silent halfway through it.
  for (const char* name : {"a.bin", "b.bin", "c.bin"}) write_file(local() / name, std::string(20 << 20, 'x'));
  TcpProxyOptions options;
  options.stall_after_client_bytes = 10 << 20;
  TcpProxy proxy(server->port(), options);
  const auto program = start(server_settings(proxy.port(), 2));

  EXPECT_EQ(program->wait(60s), 1) << program->err();
  const auto failures = failure_lines(program->out());
  ASSERT_EQ(failures.size(), 3u) << program->out() << program->err();
  // What was waited for is a write of the file on its way, or the open by
  // which a further session joins in writing its ranges, or its look at the
  // open copy before its first write.
  const auto waited_for_its_copy = [](const std::string& failure, const std::string& before) {
    return failure.find(before + "write ") != std::string::npos || failure.find(before + "open ") != std::string::npos ||
           failure.find(before + "stat of the open ") != std::string::npos;
  };
  int silent = 0, given_up = 0;
  for (const auto& failure : failures) {
    if (waited_for_its_copy(failure, ": the connection was given up: waiting for the server's answer to ")) {
      ++given_up;
    } else if (waited_for_its_copy(failure, ": waiting for the server's answer to ") &&
               failure.find(": the server sent nothing for 2 s") != std::string::npos) {
      ++silent;
    }
  }
  // The first waited its limit; the others did not wait again.
  EXPECT_EQ(silent, 1) << program->out();
  EXPECT_EQ(given_up, 2) << program->out();
  EXPECT_NE(program->out().find("\nArchivos subidos: 0\n"), std::string::npos) << program->out();
  EXPECT_EQ(program->err().rfind("respaldo: the connection was given up: waiting for the server's answer to ", 0), 0u)
      << program->err();
  EXPECT_EQ(local_file_count(), 3u);
}

TEST_F(RealServerTimeoutTest, AnSftpServerThatStopsAnsweringWhileSshdLivesEndsTheRunAtItsOwnLimit) {
  for (std::size_t i = 0; i < kFiles; ++i) write_file(local() / ("f" + std::to_string(i) + ".txt"), "data");
  // A timeout of 3 s: the keepalives (every 2 s at the shortest) keep the
  // connection alive while sftp-server is stopped, so that the request's own
  // limit, 5 x 3 s, is what ends the run.
  const auto program = start(server_settings(server->port(), 3));
  stop_the_sftp_server_after_the_first_file(*program);

  EXPECT_EQ(program->wait(90s), 1) << program->err();
  const auto failures = failure_lines(program->out());
  ASSERT_FALSE(failures.empty()) << program->out();
  // The file whose answer was awaited ran out of time; every other file on its
  // way then, and every later one, failed at once without a wait of its own.
  const auto waited = std::count_if(failures.begin(), failures.end(), [](const std::string& failure) {
    return failure.find(": no answer from the SFTP server for 15 s") != std::string::npos &&
           failure.find(": the SFTP session was given up: ") == std::string::npos;
  });
  const auto given_up = std::count_if(failures.begin(), failures.end(), [](const std::string& failure) {
    return failure.find(": the SFTP session was given up: ") != std::string::npos;
  });
  // The request that waited may be one no file line stands for (the removal
  // of an aside copy, say).
  EXPECT_LE(waited, 1) << program->out();
  EXPECT_EQ(static_cast<std::size_t>(given_up), failures.size() - static_cast<std::size_t>(waited)) << program->out();
  EXPECT_NE(program->err().find("no answer from the SFTP server for 15 s"), std::string::npos) << program->err();
  // Files verified before it stopped stay as well: the session never closed.
  EXPECT_EQ(local_file_count(), kFiles);
}

TEST_F(RealServerTimeoutTest, OneStuckSftpServerAmongSeveralSessionsEndsTheRunAtItsLimitAndDeletesNothing) {
  for (std::size_t i = 0; i < kFiles; ++i) write_file(local() / ("f" + std::to_string(i) + ".txt"), "data");
  const fs::path settings = server_settings(server->port(), 3);
  write_file(settings, read_file(settings) + "sessions = 4\n");
  const auto program = start(settings);
  // The other sessions go on answering, and the run sends its files over
  // them: the silence of the one stopped still ends the run at its limit.
  stop_the_sftp_server_after_the_first_file(*program, true);

  EXPECT_EQ(program->wait(90s), 1) << program->err();
  const auto failures = failure_lines(program->out());
  ASSERT_FALSE(failures.empty()) << program->out();
  const auto waited = std::count_if(failures.begin(), failures.end(), [](const std::string& failure) {
    return failure.find(": no answer from the SFTP server for 15 s") != std::string::npos &&
           failure.find(": the SFTP session was given up: ") == std::string::npos;
  });
  // At most one line waited; the request that waited may be one no file line
  // stands for (the removal of an aside copy, say).
  EXPECT_LE(waited, 1) << program->out();
  EXPECT_NE(program->err().find("no answer from the SFTP server for 15 s"), std::string::npos) << program->err();
  EXPECT_EQ(local_file_count(), kFiles);
}

TEST_F(RealServerTimeoutTest, AServerBusyForLongerThanTheTimeoutIsNotCutOff) {
  for (std::size_t i = 0; i < kFiles; ++i) write_file(local() / ("f" + std::to_string(i) + ".txt"), "data");
  const auto program = start(server_settings(server->port(), 3));
  stop_the_sftp_server_after_the_first_file(*program);
  // Busy (stopped) for more than twice the timeout, then back at work.
  std::this_thread::sleep_for(7s);
  continue_the_sftp_server();

  EXPECT_EQ(program->wait(90s), 0) << program->err();
  EXPECT_EQ(program->err(), "");
  EXPECT_NE(program->out().find("\nArchivos subidos: " + std::to_string(kFiles) + "\n"), std::string::npos);
  EXPECT_EQ(local_file_count(), 0u);
}

}  // namespace
}  // namespace respaldo
