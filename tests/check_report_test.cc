// respaldo --check against a real OpenSSH server on loopback: the report a
// person reads while setting up, how it ends when a run would not do its whole
// job, and that it changes nothing here or on the server.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <unistd.h>

#include "run/backup_run.h"
#include "support/lines.h"
#include "support/named_cases.h"
#include "support/real_server_test.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "transfer/resume_records.h"

namespace respaldo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::PrintTo;
using testing::read_file;
using testing::run_program;
using testing::SshServerOptions;
using testing::write_file;
using testing::Lines;
using testing::RealServerTest;

// What --check says of OpenSSH's server, which offers no digests of a copy,
// with the default verify = "auto".
constexpr const char* kSizeChecked =
    "Copies checked: its size (verify = \"auto\": the server offers no digests of a copy; verify = \"content\" would "
    "read each copy back), and that its name holds a regular file, never a link";

// --check: the report a person reads while setting up, and nothing changed by
// it, here or on the server: the server sees a stat and, where the folder is
// there, an empty file of the check's own made exclusively and removed, and
// the making, renaming and removing of a folder of its own; where the folder is
// missing, the stats up to the nearest folder above that stands, and a folder
// of its own made and removed there.
TEST_F(RealServerTest, TheCheckReportsWhatARunWouldFindAndChangesNothing) {
  write_file(local() / "Sub" / "Data.txt", "data");
  write_file(local() / "big.bin", std::string(100000, 'b'));
  const auto local_before = tree(local());
  // The key on the file's third line: the report points the reader at it.
  const std::string known_hosts = "# backup server\n\n" + server->known_hosts_line("ed25519") + "\n";
  const fs::path known_hosts_file = work.path() / "known_hosts_custom";
  const std::string site = remote().string() + "/";
  // Copies a run leaves cut off go on where they stopped: the server flushes.
  const std::string kResumingLine =
      std::string(kSizeChecked) + "\n" +
      "Cut copies: a large copy cut off goes on in the next run where the server confirmed it, once it reads back "
      "as the file's beginning; records in " + default_state_folder().string() + "\n" +
      "Reconnects: a connection that fails once open is opened again up to 2 times (after 30 s, then 2 min), and "
      "the run goes on with the files not yet verified\n";
  const std::string sessions_line =
      "SFTP sessions: \"auto\": 4 to start, up to 10 while the copies of large files are bound by the server's "
      "windows; the server granted 10 of 10\n";
  const struct {
    const char* what;
    bool remote_exists;
    std::string remote_line;
  } cases[] = {
      {"remote folder there", true,
       "Remote folder: " + site + " exists\n" +
           "Copies: written under a temporary name, then put in place in one step (posix-rename@openssh.com)"},
      {"remote folder missing", false, "Remote folder: " + site + " does not exist; a run would create it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(server->remote_root() / "bk");
    if (c.remote_exists) {
      fs::create_directories(remote());
      testing::give_to_test_account(server->remote_root() / "bk");
    }
    server->clear_sftp_log();
    const fs::path settings = write_settings(config(), known_hosts);
    const auto result = run_program({RESPALDO_BINARY, "--check"}, {"RESPALDO_CONFIG=" + settings.string()}, 120s);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    bool round_trip_said = false;
    const std::string out = testing::without_round_trip_line(result.out, true, round_trip_said);
    EXPECT_TRUE(round_trip_said) << result.out;
    EXPECT_EQ(out, "Server: 127.0.0.1 port " + std::to_string(server->port()) + "\n" +
                              "Password: from the settings file " + settings.string() + "\n" +
                              "Host key: ssh-ed25519 " + server->host_key_fingerprint("ed25519") +
                              ", known_hosts line 3 of " + known_hosts_file.string() + "\n" +
                              "Login: " + server->account().user + " accepted (password)\n" +
                              sessions_line +
                              "SFTP: fsync@openssh.com offered, posix-rename@openssh.com offered, "
                              "limits@openssh.com offered\n" +
                              c.remote_line + "\n" + kResumingLine + "Local folder: " + local().string() +
                              ": a run would send 2 files, 100004 bytes\n" +
                              "Writers: whether another program has a file open for writing can be told for each of "
                              "the 2 files\n" +
                              "Exit status: failed_files_exit_status = 0: a run whose files failed exits 0, as a "
                              "complete one does, so a scheduler that looks only at the exit status will not see "
                              "failed files (3 makes them show)\n" +
                              "A run would start.\n");
    EXPECT_EQ(result.out.find(server->account().password), std::string::npos);
    Lines requests = server->sftp_requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.front(), "stat " + site);
    if (c.remote_exists) {
      // First a look for trials an earlier check or run left (sftp-server
      // logs no readdir), then the check's own.
      ASSERT_GE(requests.size(), 3u) << ::testing::PrintToString(requests);
      EXPECT_EQ(Lines(requests.begin() + 1, requests.begin() + 3), (Lines{"opendir " + site, "closedir " + site}));
      requests.erase(requests.begin() + 1, requests.begin() + 3);
      ASSERT_EQ(requests.size(), 7u) << ::testing::PrintToString(requests);
      const std::string file = requests[1].substr(std::string("open ").size());
      EXPECT_EQ(file.rfind(site + ".respaldo-probe-", 0), 0u) << file;
      EXPECT_EQ(requests[2], "close " + file);
      EXPECT_EQ(requests[3], "remove " + file);
      const std::string probe = requests[4].substr(std::string("mkdir ").size());
      EXPECT_EQ(probe.rfind(site + ".respaldo-probe-", 0), 0u) << probe;
      EXPECT_EQ(requests[5], "posix-rename " + probe + " " + probe + "-renamed");
      EXPECT_EQ(requests[6], "rmdir " + probe + "-renamed");
      // Made only where nothing had the name, and empty.
      const auto records = server->sftp_request_records();
      const auto open = std::find_if(records.begin(), records.end(), [](const auto& r) { return r.op == "open"; });
      ASSERT_NE(open, records.end());
      EXPECT_NE(open->details.find("EXCL"), std::string::npos) << open->details;
      for (const auto& record : records) EXPECT_NE(record.op, "write");
      EXPECT_TRUE(fs::is_empty(remote()));
    } else {
      // Asked again without the "/", for a file at the name; then upwards to
      // the first folder that stands, which takes a folder of the check's own.
      ASSERT_EQ(requests.size(), 8u) << ::testing::PrintToString(requests);
      EXPECT_EQ(Lines(requests.begin(), requests.begin() + 6),
                (Lines{"stat " + site, "stat " + remote().string(), "stat " + remote().parent_path().string(),
                       "stat " + server->remote_root().string(), "opendir " + server->remote_root().string(),
                       "closedir " + server->remote_root().string()}));
      requests.erase(requests.begin() + 4, requests.begin() + 6);
      const std::string probe = requests[4].substr(std::string("mkdir ").size());
      EXPECT_EQ(probe.rfind(server->remote_root().string() + "/.respaldo-probe-", 0), 0u) << probe;
      EXPECT_EQ(requests[5], "rmdir " + probe);
      EXPECT_FALSE(fs::exists(remote().parent_path()));
      EXPECT_TRUE(fs::is_empty(server->remote_root()));
    }
    // Not even the lock file.
    EXPECT_EQ(tree(local()), local_before);
  }
}

// A remote folder that is a file: the check and the run both say so and end
// with 1 (the check on its report, the run on the error stream); nothing is
// sent or deleted.
TEST_F(RealServerTest, ARemoteFolderThatIsAFileEndsTheCheckAndTheRun) {
  write_file(local() / "a.txt", "a");
  write_file(remote().parent_path() / "site", "a file where the folder should be");
  testing::give_to_test_account(server->remote_root() / "bk");
  const std::string settings = "RESPALDO_CONFIG=" + write_settings(config()).string();
  const std::string problem = remote().string() + "/ is a file on the server, not a folder";
  for (const bool check : {true, false}) {
    SCOPED_TRACE(check ? "--check" : "run");
    const auto result = check ? run_program({RESPALDO_BINARY, "--check"}, {settings}, 120s)
                              : run_program({RESPALDO_BINARY}, {settings}, 120s);
    EXPECT_EQ(result.status, 1) << result.err;
    if (check) {
      EXPECT_EQ(result.err, "");
      EXPECT_NE(result.out.find("\nRemote folder: " + problem + "\n" + kSizeChecked +
                                "\nCut copies: a large copy cut off goes on in the "
                                "next run where the server confirmed it, once it reads back as the file's beginning; "
                                "records in " + default_state_folder().string() +
                                "\nReconnects: a connection that fails once open is opened again up to 2 times "
                                "(after 30 s, then 2 min), and the run goes on with the files not yet verified"
                                "\nLocal folder: " + local().string() + ": a run would send 1 file, 1 byte\n"),
                std::string::npos)
          << result.out;
      EXPECT_NE(result.out.find("\nA run would not start: 1 problem above.\n"),
                std::string::npos)
          << result.out;
    } else {
      EXPECT_EQ(result.err, "respaldo: " + problem + "\n");
    }
    EXPECT_TRUE(fs::exists(local() / "a.txt"));
  }
  EXPECT_EQ(read_file(remote()), "a file where the folder should be");
}

// The check tells how copies are put in place where posix-rename is refused.
TEST_F(RealServerTest, TheCheckSaysHowCopiesArePutInPlace) {
  SshServerOptions options;
  options.sftp_denied_requests = "posix-rename";
  start_server(options);
  fs::create_directories(local());
  fs::create_directories(remote());
  testing::give_to_test_account(server->remote_root() / "bk");
  const auto result =
      run_program({RESPALDO_BINARY, "--check"}, {"RESPALDO_CONFIG=" + write_settings(config()).string()}, 120s);
  EXPECT_EQ(result.status, 0) << result.err << result.out;
  EXPECT_NE(result.out.find("\nCopies: written under a temporary name; the previous copy is renamed aside until the "
                            "new one is in place, then removed\n"),
            std::string::npos)
      << result.out;
  EXPECT_TRUE(fs::is_empty(remote()));
}

TEST_F(RealServerTest, TheCheckEndsWithOneAndTheReasonWhenARunWouldNotStart) {
  write_file(local() / "a.txt", "a");
  const std::string name = "[127.0.0.1]:" + std::to_string(server->port());
  const fs::path known_hosts_file = work.path() / "known_hosts_custom";
  SftpConfig wrong_password = config();
  wrong_password.SFTP_PASS = "wrong-Secret-42";
  const std::string server_line = "Server: 127.0.0.1 port " + std::to_string(server->port()) + "\n" +
                                  "Password: from the settings file " + (work.path() / "respaldo.toml").string() + "\n";
  const struct {
    const char* what;
    SftpConfig settings;
    std::string known_hosts;
    std::string out;
    std::string err_start;
  } cases[] = {
      {"wrong password", wrong_password, server->known_hosts_line("ed25519") + "\n",
       server_line + "Host key: ssh-ed25519 " + server->host_key_fingerprint("ed25519") + ", known_hosts line 1 of " +
           known_hosts_file.string() + "\n",
       "respaldo: the server refused the password login"},
      // The key the administrator has to confirm, and no password sent.
      {"unknown host key", config(), name + " " + testing::generate_other_public_key("ed25519") + "\n", server_line,
       "respaldo: the host key of " + name + " differs from the one in the known hosts file " +
           known_hosts_file.string() + ", line 1: the server presented the ssh-ed25519 key " +
           server->host_key_fingerprint("ed25519") + "; the password was not sent. "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string sshd_log_before = server->sshd_log();
    const auto result = run_program({RESPALDO_BINARY, "--check"},
                                    {"RESPALDO_CONFIG=" + write_settings(c.settings, c.known_hosts).string()}, 120s);
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err.rfind(c.err_start, 0), 0u) << result.err;
    EXPECT_EQ(result.err.find("Secret"), std::string::npos) << result.err;
    EXPECT_EQ(result.out.find("Secret"), std::string::npos) << result.out;
    if (c.settings.SFTP_PASS == config().SFTP_PASS) {
      const std::string sshd_log = server->sshd_log().substr(sshd_log_before.size());
      EXPECT_EQ(sshd_log.find("method password"), std::string::npos) << sshd_log;
    }
    EXPECT_FALSE(fs::exists(server->remote_root() / "bk"));
    EXPECT_TRUE(fs::exists(local() / "a.txt"));
  }
}

// The check names the files min_age would leave for a later run, and counts
// only the others.
TEST_F(RealServerTest, TheCheckNamesTheFilesMinAgeWouldLeave) {
  write_file(local() / "old.sql", "old");
  fs::last_write_time(local() / "old.sql", fs::file_time_type::clock::now() - 2h);
  write_file(local() / "fresh.sql", "fresh");
  SftpConfig c = config();
  c.MIN_AGE_SECONDS = 3600;
  c.MIN_AGE_WRITERS_UNSEEN_SECONDS = 3600;
  const auto result = run_program({RESPALDO_BINARY, "--check"}, {"RESPALDO_CONFIG=" + write_settings(c).string()}, 120s);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(std::regex_search(result.out, std::regex("\nWould be held back: fresh.sql: modified [0-9]+ s ago, less "
                                                        "than min_age \\(3600 s\\); left for a later run\n")))
      << result.out;
  EXPECT_NE(result.out.find(": a run would send 1 file, 3 bytes\n"), std::string::npos) << result.out;
  EXPECT_EQ(tree(local()).size(), 2u);
}

}  // namespace
}  // namespace respaldo
