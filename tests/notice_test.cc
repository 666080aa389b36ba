// notify_command of whole runs of the real program against a real OpenSSH
// server on loopback: run at the end of a night that went wrong, whatever
// went wrong (files that failed, a login refused, a server not there, a host
// key that changed), never after a good one, with the outcome in its
// environment and never the password; and its own failure (a command that
// hangs) changes nothing else.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/real_server.h"
#include "support/ssh_test_server.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace respaldo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;
using testing::SshTestServer;
using testing::TempDir;
using testing::write_file;

class NoticeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RESPALDO_REQUIRE_ROOT();
    server = std::make_unique<SshTestServer>();
    fs::create_directories(remote());
    testing::give_to_test_account(server->remote_root() / "bk");
    write_file(local() / "a.txt", "a");
  }

  fs::path local() const { return work.path() / "local"; }
  fs::path remote() const { return server->remote_root() / "bk" / "site"; }
  fs::path notice() const { return work.path() / "notice.env"; }
  fs::path log() const { return work.path() / "respaldo.log"; }

  // Settings whose notify_command writes its environment to notice(), and
  // `extra` settings; `port` and `known_hosts` in place of the server's own.
  fs::path write_settings(const std::string& extra, int port = 0, const std::string& known_hosts = "") const {
    SftpConfig config = testing::server_settings(*server, local(), remote().string() + "/");
    if (port != 0) config.SFTP_PORT = port;
    config.KNOWN_HOSTS = (work.path() / "known_hosts").string();
    write_file(config.KNOWN_HOSTS, known_hosts.empty() ? read_file(server->known_hosts_file()) : known_hosts);
    const fs::path file = work.path() / "respaldo.toml";
    // No password in it: the run is given it in its environment.
    testing::write_settings_file(file, config, "",
                                 "log_file = \"" + log().string() + "\"\n" +
                                     "notify_command = [\"sh\", \"-c\", \"env > \\\"$0\\\"\", \"" +
                                     notice().string() + "\"]\n" + extra);
    return file;
  }

  // The program with the password in RESPALDO_PASSWORD, which the command
  // must not get.
  testing::RunResult run(const fs::path& settings, const std::string& password) const {
    return testing::run_program({RESPALDO_BINARY},
                                {"RESPALDO_CONFIG=" + settings.string(), "RESPALDO_PASSWORD=" + password}, 120s);
  }

  std::string password() const { return server->account().password; }

  // The RESPALDO_ variables the command found, by name.
  std::map<std::string, std::string> noticed() const {
    std::map<std::string, std::string> variables;
    const std::string text = read_file(notice());
    EXPECT_EQ(text.find(password()), std::string::npos) << text;
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
      const std::string line = text.substr(at, end - at);
      if (line.rfind("RESPALDO_", 0) != 0) continue;
      const auto equals = line.find('=');
      variables[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return variables;
  }

  TempDir work;
  std::unique_ptr<SshTestServer> server;
};

TEST_F(NoticeTest, AGoodNightSendsNoNotice) {
  const auto result = run(write_settings("failed_files_exit_status = 3\n"), password());
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_FALSE(fs::exists(notice()));
  EXPECT_EQ(read_file(remote() / "a.txt"), "a");
}

// Files that failed are a night that went wrong, whether or not the exit
// status shows it: the command hears the status, the counts, the first
// failure as the log says it, and where the log is.
TEST_F(NoticeTest, ANightWithFailedFilesSendsItsOutcome) {
  // A file on the server where a folder must go.
  write_file(remote() / "db", "a file, not a folder");
  write_file(local() / "db" / "dump.sql", "dump");
  for (const int status : {0, 3}) {
    SCOPED_TRACE(status);
    fs::remove(notice());
    write_file(local() / "a.txt", "a");
    const auto result = run(write_settings("failed_files_exit_status = " + std::to_string(status) + "\n"), password());
    ASSERT_EQ(result.status, status) << result.err;
    EXPECT_EQ(result.err, "");
    ASSERT_TRUE(fs::exists(notice()));
    const auto variables = noticed();
    EXPECT_EQ(variables.at("RESPALDO_STATUS"), std::to_string(status));
    EXPECT_EQ(variables.at("RESPALDO_FILES_SENT"), "1");
    EXPECT_EQ(variables.at("RESPALDO_FILES_NOT_SENT"), "1");
    EXPECT_EQ(variables.at("RESPALDO_FILES_HELD_BACK"), "0");
    EXPECT_EQ(variables.at("RESPALDO_FILES_DELETED"), "1");
    EXPECT_EQ(variables.at("RESPALDO_FILES_NOT_DELETED"), "1");
    EXPECT_EQ(variables.at("RESPALDO_FIRST_FAILURE").rfind("not sent db/dump.sql: ", 0), 0u)
        << variables.at("RESPALDO_FIRST_FAILURE");
    EXPECT_EQ(variables.at("RESPALDO_LOG_FILE"), log().string());
    EXPECT_EQ(variables.at("RESPALDO_SERVER"),
              server->account().user + "@127.0.0.1:" + std::to_string(server->port()));
    EXPECT_EQ(variables.at("RESPALDO_LOCAL_FOLDER"), local().string());
    EXPECT_EQ(variables.count("RESPALDO_PASSWORD"), 0u);
    const std::string summary = variables.at("RESPALDO_SUMMARY");
    EXPECT_NE(summary.find("exit status " + std::to_string(status) +
                           "; files: 1 sent, 1 not sent, 0 held back, 1 deleted, 1 not deleted; first failure: "
                           "not sent db/dump.sql: "),
              std::string::npos)
        << summary;
    // The run's id names it in the log and in the notice alike.
    const std::string id = variables.at("RESPALDO_RUN_ID");
    EXPECT_EQ(id.size(), 8u);
    const std::string log_text = read_file(log());
    EXPECT_NE(log_text.rfind("[" + id + "] notify_command [\"sh\", ...] "), std::string::npos) << log_text;
    EXPECT_NE(log_text.rfind("] ended with exit status 0\n"), std::string::npos) << log_text;
  }
}

// A run that never got to its files: the command still hears of it, with
// the failure as the error stream says it.
TEST_F(NoticeTest, ANightThatCouldNotConnectSendsItsFailure) {
  const fs::path other = work.path() / "other_key";
  ASSERT_EQ(testing::run_program({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", other.string()}, {}, 30s).status,
            0);
  const std::string other_key = read_file(other.string() + ".pub").substr(0, read_file(other.string() + ".pub").rfind(' '));
  struct Case {
    std::string name;
    std::string password;
    int port;
    std::string known_hosts;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"a refused login", "not-" + password(), 0, "", "the server refused the password login of user "},
      {"no server there", password(), 1, "[127.0.0.1]:1 " + server->host_public_key("ed25519") + "\n",
       "cannot connect to 127.0.0.1 port 1: Connection refused"},
      {"a changed host key", password(), 0,
       "[127.0.0.1]:" + std::to_string(server->port()) + " " + other_key + "\n", "the host key of [127.0.0.1]:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(notice());
    const auto result = run(write_settings("", c.port, c.known_hosts), c.password);
    EXPECT_EQ(result.status, 1) << result.err;
    ASSERT_TRUE(fs::exists(notice())) << result.err;
    const auto variables = noticed();
    EXPECT_EQ(read_file(notice()).find(c.password), std::string::npos);
    EXPECT_EQ(variables.at("RESPALDO_STATUS"), "1");
    EXPECT_EQ(variables.at("RESPALDO_FILES_SENT"), "0");
    const std::string failure = variables.at("RESPALDO_FIRST_FAILURE");
    EXPECT_EQ(failure.rfind(c.failure, 0), 0u) << failure;
    // As the error stream said it.
    EXPECT_EQ(result.err, "respaldo: " + failure + "\n");
    EXPECT_TRUE(fs::exists(local() / "a.txt"));
  }
}

// A command that hangs is stopped at the timeout, and that is all: the run
// ends with its own status, the log says what became of the command.
TEST_F(NoticeTest, ACommandThatHangsIsStoppedAndChangesNothingElse) {
  const fs::path settings = work.path() / "hanging.toml";
  write_file(settings, "host = \"127.0.0.1\"\nport = " + std::to_string(server->port()) + "\nuser = \"" +
                           server->account().user + "\"\nremote_folder = \"" + remote().string() +
                           "/\"\nlocal_folder = \"" + local().string() + "\"\nknown_hosts = \"" +
                           server->known_hosts_file().string() + "\"\nlog_file = \"" + log().string() +
                           "\"\ntimeout = 2\nnotify_command = [\"sleep\", \"613\"]\n");
  const auto started = std::chrono::steady_clock::now();
  const auto result = run(settings, "not-" + password());
  const auto took = std::chrono::steady_clock::now() - started;

  EXPECT_EQ(result.status, 1);
  EXPECT_LT(took, 60s);
  EXPECT_NE(result.err.find("respaldo: warning: notify_command [\"sleep\", ...] did not end within 2 s (the "
                            "timeout setting); it was stopped\n"),
            std::string::npos)
      << result.err;
  const std::string log_text = read_file(log());
  EXPECT_NE(log_text.find("] notify_command [\"sleep\", ...] did not end within 2 s (the timeout setting); it "
                          "was stopped\n"),
            std::string::npos)
      << log_text;
  EXPECT_NE(log_text.find("] end: exit status 1 after "), std::string::npos) << log_text;
  // Nothing it started is left running.
  EXPECT_NE(testing::run_program({"pgrep", "-x", "-f", "sleep 613"}, {}, 10s).status, 0);
}

}  // namespace
}  // namespace respaldo
