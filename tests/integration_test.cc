// Whole runs against a real OpenSSH server on loopback: in-process where the
// test needs to look inside, and as the real program where exit status and the
// two output streams matter.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <clocale>
#include <cstring>
#include <cwchar>
#include <locale.h>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "base/failure.h"
#include "fs/file_reader.h"
#include "fs/path_text.h"
#include "run/backup_run.h"
#include "support/capabilities.h"
#include "support/file_access.h"
#include "support/file_tree.h"
#include "support/folding_mounts.h"
#include "support/named_cases.h"
#include "support/pseudo_terminal.h"
#include "support/ssh_test_server.h"
#include "support/subprocess.h"
#include "support/tcp_proxy.h"
#include "support/temp_dir.h"
#include "support/toml_text.h"
#include "transfer/remote_names.h"
#include "transfer/resume_records.h"

namespace respaldo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::PrintTo;
using testing::read_file;
using testing::run_program;
using testing::SshServerOptions;
using testing::SshTestServer;
using testing::TcpProxy;
using testing::TcpProxyOptions;
using testing::TempDir;
using testing::write_file;
using Lines = std::vector<std::string>;

Lines sorted(Lines lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

bool has_line(const Lines& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

bool has_line(const Lines& lines, const std::regex& line) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return std::regex_match(l, line); });
}

class RealServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RESPALDO_REQUIRE_ROOT();
    start_server({});
  }

  void start_server(const SshServerOptions& options) {
    server.reset();
    server = std::make_unique<SshTestServer>(options);
  }

  fs::path local() const { return work.path() / "local"; }
  fs::path remote() const { return server->remote_root() / "bk" / "site"; }

  SftpConfig config(int port = 0) const {
    SftpConfig config;
    config.SFTP_HOST = server->host();
    config.SFTP_PORT = port != 0 ? port : server->port();
    config.SFTP_USER = server->account().user;
    config.SFTP_PASS = server->account().password;
    config.LOCAL_FOLDER = local().string();
    config.REMOTE_FOLDER = remote().string() + "/";
    config.KNOWN_HOSTS = server->known_hosts_file().string();
    // Records of cut copies stay with the test, not in the account's home.
    config.STATE_FOLDER = (work.path() / "state").string();
    if (port != 0) {
      // Through a proxy the server is filed under the proxy's port.
      const fs::path known_hosts = work.path() / ("known_hosts_" + std::to_string(port));
      write_file(known_hosts, "[127.0.0.1]:" + std::to_string(port) + " " + server->host_public_key("ed25519") + "\n");
      config.KNOWN_HOSTS = known_hosts.string();
    }
    return config;
  }

  // A settings file for the real program, named `name`, in the work folder,
  // readable by its owner only (it holds the password).
  fs::path write_settings(const SftpConfig& c, const std::string& known_hosts_text = "",
                          const std::string& name = "respaldo.toml") const {
    return write_settings_giving(c, "password = \"" + c.SFTP_PASS + "\"\n", known_hosts_text, name);
  }

  // The same with `password_setting` as the line that gives the password.
  fs::path write_settings_giving(const SftpConfig& c, const std::string& password_setting,
                                 const std::string& known_hosts_text = "",
                                 const std::string& name = "respaldo.toml") const {
    fs::path known_hosts = c.KNOWN_HOSTS;
    if (!known_hosts_text.empty()) {
      known_hosts = work.path() / "known_hosts_custom";
      write_file(known_hosts, known_hosts_text);
    }
    const fs::path file = work.path() / name;
    write_file(file, "host = \"" + c.SFTP_HOST + "\"\nport = " + std::to_string(c.SFTP_PORT) + "\nuser = \"" +
                         c.SFTP_USER + "\"\n" + password_setting + "remote_folder = \"" + c.REMOTE_FOLDER +
                         "\"\nlocal_folder = \"" + c.LOCAL_FOLDER + "\"\nknown_hosts = \"" + known_hosts.string() +
                         "\"\nfiles_in_flight = " + std::to_string(c.FILES_IN_FLIGHT) +
                         "\nretries = " + std::to_string(c.RETRIES) + "\n" +
                         // Given, min_age is the rule for files whose writers cannot be told too.
                         (c.MIN_AGE_WRITERS_UNSEEN_SECONDS == c.MIN_AGE_SECONDS
                              ? "min_age = " + std::to_string(c.MIN_AGE_SECONDS) + "\n"
                              : std::string()));
    testing::make_owner_only(file);
    return file;
  }

  testing::RunResult run_respaldo(const fs::path& settings, std::vector<std::string> env = {}) const {
    env.push_back("RESPALDO_CONFIG=" + settings.string());
    return run_program({RESPALDO_BINARY}, env, 120s);
  }

  // Local files, relative, with their content.
  std::map<std::string, std::string> tree(const fs::path& root) const {
    std::map<std::string, std::string> files;
    if (!fs::exists(root)) return files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (entry.is_regular_file()) files[fs::relative(entry.path(), root).string()] = read_file(entry.path());
    }
    return files;
  }

  // Files whose lines, one per file with its name, come to more than a pipe
  // holds (64 KiB). Returns them, relative, with their content.
  std::map<std::string, std::string> write_files_with_long_names(int count) const {
    std::map<std::string, std::string> files;
    for (int i = 0; i < count; ++i) {
      const std::string number = std::to_string(1000 + i);
      files[number + std::string(240, 'n')] = number;
    }
    for (const auto& [name, content] : files) write_file(local() / name, content);
    return files;
  }

  TempDir work;
  std::unique_ptr<SshTestServer> server;
};

TEST_F(RealServerTest, AWholeRunCopiesTheTreeVerifiesItAndEmptiesTheLocalFolder) {
  const std::map<std::string, std::string> files = {
      {"top.txt", "top"},
      {".hidden", "h"},
      {"empty.bin", ""},
      {"Año 2026/ñandú café.txt", "ñ"},
      {"a/b/c/deep.txt", std::string(3 * 1024 * 1024 + 17, 'd')},
      {"x/same.txt", "1"},
      {"y/same.txt", "22"},
  };
  for (const auto& [name, content] : files) write_file(local() / name, content);
  fs::create_directories(local() / "only" / "empty" / "folders");

  MemoryConsole out;
  main(config(), out);

  EXPECT_EQ(tree(remote()), files);
  EXPECT_TRUE(fs::exists(local()));
  EXPECT_TRUE(fs::is_empty(local()));
  // No remote folder is made for folders without files.
  EXPECT_FALSE(fs::exists(remote() / "only"));

  ASSERT_EQ(out.lines.size(), files.size() + 4);
  const Lines file_lines(out.lines.begin(), out.lines.begin() + static_cast<long>(files.size()));
  EXPECT_EQ(sorted(file_lines),
            sorted({"\u2713 Subido: top.txt", "\u2713 Subido: .hidden", "\u2713 Subido: empty.bin",
                    "\u2713 Subido: ñandú café.txt", "\u2713 Subido: deep.txt", "\u2713 Subido: same.txt",
                    "\u2713 Subido: same.txt"}));
  EXPECT_EQ(Lines(out.lines.end() - 4, out.lines.end()),
            (Lines{"", "Archivos subidos: 7", "", "\u2713 Archivos eliminados: 7"}));
}

TEST_F(RealServerTest, TheServerReceivesTheRequestsInTheirOrder) {
  write_file(local() / "Sub" / "f.txt", "f");
  MemoryConsole out;
  main(config(), out);

  const std::string r = server->remote_root().string();
  const std::string bk = r + "/bk", site = bk + "/site";
  EXPECT_EQ(server->sftp_requests(),
            (Lines{"stat " + site + "/", "stat " + bk, "stat " + r, "mkdir " + bk, "mkdir " + site + "/",
                   "stat " + site + "/Sub", "stat " + site, "mkdir " + site + "/Sub",
                   "open " + site + "/Sub/f.txt.respaldo-part", "fsync " + site + "/Sub/f.txt.respaldo-part",
                   "close " + site + "/Sub/f.txt.respaldo-part", "lstat " + site + "/Sub/f.txt.respaldo-part",
                   "posix-rename " + site + "/Sub/f.txt.respaldo-part " + site + "/Sub/f.txt",
                   "lstat " + site + "/Sub/f.txt", "lstat " + site + "/Sub/f.txt.respaldo-part",
                   "remove " + site + "/Sub/f.txt.respaldo-prev",
                   // Once the copies are done, the trials an earlier check or
                   // run left are looked for (sftp-server logs no readdir).
                   "opendir " + site + "/", "closedir " + site + "/"}));

  // Into existing directories: one directory stat per file, plus the folder's.
  server->clear_sftp_log();
  write_file(local() / "Sub" / "g.txt", "g");
  write_file(local() / "h.txt", "h");
  main(config(), out);
  Lines directory_stats;
  for (const auto& request : server->sftp_requests()) {
    if (request == "stat " + site + "/" || request == "stat " + site || request == "stat " + site + "/Sub") {
      directory_stats.push_back(request);
    }
  }
  EXPECT_EQ(directory_stats.size(), 3u);
  for (const auto& request : server->sftp_requests()) EXPECT_NE(request.rfind("mkdir", 0), 0u) << request;
}

TEST_F(RealServerTest, TheProgramPrintsItsLinesAndExitsWithZero) {
  write_file(local() / "Sub" / "Data.txt", "data");
  const auto result = run_respaldo(write_settings(config()));
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "\u2713 Subido: Data.txt\n\nArchivos subidos: 1\n\n\u2713 Archivos eliminados: 1\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(read_file(remote() / "Sub" / "Data.txt"), "data");
  EXPECT_TRUE(fs::is_empty(local()));
}

TEST_F(RealServerTest, ARejectedPasswordEndsTheRunWithoutAWordOnStandardOutputOrTheSecret) {
  write_file(local() / "a.txt", "a");
  SftpConfig c = config();
  c.SFTP_PASS = "wrong-Secret-42";
  const auto result = run_respaldo(write_settings(c));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err.rfind("respaldo: ", 0), 0u) << result.err;
  EXPECT_EQ(result.err.find("wrong-Secret-42"), std::string::npos) << result.err;
  EXPECT_FALSE(fs::exists(server->remote_root() / "bk"));
  EXPECT_TRUE(fs::exists(local() / "a.txt"));
}

TEST_F(RealServerTest, AHostKeyThatIsNotKnownIsRefusedBeforeThePasswordIsSent) {
  start_server(SshServerOptions{{"ed25519"}, true, "VERBOSE"});
  write_file(local() / "a.txt", "a");
  const std::string name = "[127.0.0.1]:" + std::to_string(server->port());
  const fs::path known_hosts = work.path() / "known_hosts_custom";
  // What the operator compares with the administrator's word: the key the
  // server presented, as ssh-keygen -l shows it, and the line the file held
  // instead, with how to replace it.
  const std::string refusal = "respaldo: the host key of " + name + " differs from the one in the known hosts file " +
                              known_hosts.string() + ", line 1: the server presented the ssh-ed25519 key " +
                              server->host_key_fingerprint("ed25519") + "; the password was not sent. Someone may be " +
                              "posing as the server; only if its administrator confirms that the server's key was " +
                              "changed, replace line 1 with what \"ssh-keyscan -t ed25519 -p " +
                              std::to_string(server->port()) + " 127.0.0.1\" prints\n";
  const struct {
    const char* what;
    std::string known_hosts;
    std::string error;
  } cases[] = {
      {"changed key of the same type", name + " " + testing::generate_other_public_key("ed25519") + "\n", refusal},
      // Nothing to offer that the server has: no connection, and no key seen.
      {"only a key of a type the server lacks", name + " " + testing::generate_other_public_key("ecdsa") + "\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto result = run_respaldo(write_settings(config(), c.known_hosts));
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("respaldo: "), std::string::npos);
    if (!c.error.empty()) {
      EXPECT_EQ(result.err, c.error);
    }
    EXPECT_EQ(server->sshd_log().find("method password"), std::string::npos) << server->sshd_log();
    EXPECT_TRUE(fs::exists(local() / "a.txt"));
  }
}

TEST_F(RealServerTest, ARevokedHostKeyIsRefusedBeforeThePasswordIsSent) {
  write_file(local() / "a.txt", "a");
  const std::string name = "[127.0.0.1]:" + std::to_string(server->port());
  const std::string key = server->host_public_key("ed25519");
  const fs::path known_hosts = work.path() / "known_hosts_custom";
  const struct {
    const char* what;
    std::string known_hosts;
    int status;
    std::string error;
  } cases[] = {
      // The key was replaced by a new one of the same type, which the server
      // (or whoever holds the old key) does not present: refused once the
      // key exchange shows the old key.
      {"revoked in favour of a new key", "@revoked " + name + " " + key + "\n" + name + " " +
                                              testing::generate_other_public_key("ed25519") + "\n",
       1,
       "respaldo: the host key of " + name + " is revoked in the known hosts file " + known_hosts.string() +
           ": the server presented the ssh-ed25519 key " + server->host_key_fingerprint("ed25519") +
           "; the password was not sent\n"},
      // Every key for the server is revoked: nothing is connected at all.
      {"every key revoked", name + " " + key + "\n@revoked * " + key + "\n", 2,
       "respaldo: the known hosts file " + known_hosts.string() + " holds no key for " + name +
           " that is not revoked\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto result = run_respaldo(write_settings(config(), c.known_hosts));
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.error);
    EXPECT_EQ(server->sshd_log().find("method password"), std::string::npos) << server->sshd_log();
    EXPECT_TRUE(fs::exists(local() / "a.txt"));
  }
}

TEST_F(RealServerTest, AKnownHostsFileWithOnlyTheRsaKeyConnectsToAServerThatAlsoHasEd25519) {
  start_server(SshServerOptions{{"ed25519", "rsa"}, true, "VERBOSE"});
  write_file(local() / "a.txt", "a");
  const auto result = run_respaldo(write_settings(config(), server->known_hosts_line("rsa") + "\n"));
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(read_file(remote() / "a.txt"), "a");
}

// The password handed over by a command, in whole runs against the real
// server: the command that prints it lets the run log in, and the check names
// it; one that fails ends the run with 2 before anything is connected. Neither
// shows what the command printed, here the account's real password.
TEST_F(RealServerTest, APasswordCommandHandsThePasswordToTheLoginAndNothingElse) {
  const std::string password = server->account().password;
  const fs::path secret = work.path() / "secret";
  write_file(secret, password + "\n");
  testing::make_owner_only(secret);
  const std::vector<std::string> good = {"cat", secret.string()};
  const std::vector<std::string> failing = {"sh", "-c", "cat \"$0\"; exit 1", secret.string()};
  const struct {
    const char* what;
    std::vector<std::string> command;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {"printing the password", good, 0,
       "\u2713 Subido: a.txt\n\nArchivos subidos: 1\n\n\u2713 Archivos eliminados: 1\n", ""},
      {"failing after printing it", failing, 2, "",
       "respaldo: password_command [\"sh\", ...] failed with exit status 1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(local() / "a.txt", "a");
    fs::remove_all(server->remote_root() / "bk");
    const fs::path settings =
        write_settings_giving(config(), "password_command = " + testing::toml_list(c.command) + "\n");
    const std::string sshd_log_before = server->sshd_log();
    const auto result = run_respaldo(settings);
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.out.find(password), std::string::npos);
    EXPECT_EQ(result.err.find(password), std::string::npos);
    if (c.status == 0) {
      EXPECT_EQ(read_file(remote() / "a.txt"), "a");
      const auto check = run_program({RESPALDO_BINARY, "--check"}, {"RESPALDO_CONFIG=" + settings.string()}, 120s);
      EXPECT_EQ(check.status, 0) << check.err;
      EXPECT_NE(check.out.find("\nPassword: from password_command [\"cat\", ...]\n"),
                std::string::npos)
          << check.out;
      EXPECT_EQ(check.out.find(password), std::string::npos);
    } else {
      // Not even a connection: sshd has nothing new to log.
      EXPECT_EQ(server->sshd_log(), sshd_log_before);
      EXPECT_TRUE(fs::exists(local() / "a.txt"));
      EXPECT_FALSE(fs::exists(server->remote_root() / "bk"));
    }
  }
}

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
  const int c_sessions = config().SESSIONS;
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
    EXPECT_EQ(result.out, "Server: 127.0.0.1 port " + std::to_string(server->port()) + "\n" +
                              "Password: from the settings file " + settings.string() + "\n" +
                              "Host key: ssh-ed25519 " + server->host_key_fingerprint("ed25519") +
                              ", known_hosts line 3 of " + known_hosts_file.string() + "\n" +
                              "Login: " + server->account().user + " accepted (password)\n" +
                              "SFTP sessions: " + std::to_string(c_sessions) + " of " + std::to_string(c_sessions) +
                              " granted by the server\n" +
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

// How a run and a check that cannot open the connection end: each message
// names what is wrong and what to do, and never holds the password, right or
// wrong. The cases are the mistakes made when setting up: a mistyped port or
// host, a wrong password (from different sources, with and without a user in
// the settings), a known_hosts file whose key type the server lacks, and a
// host key that differs from the one on record.
struct OpeningSetup {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: the server's
  std::optional<std::string> user;  // nothing: no user in the settings
  std::string password_line;        // empty: the account's password, in the file
  std::string known_hosts;          // empty: the server's own known_hosts file
  std::vector<std::string> env;
  int status = 1;
  // Whether the password went to the server; when not, sshd's log must show
  // no password attempt.
  bool password_sent = false;
  std::vector<std::string> message_parts;
  std::vector<std::string> absent_parts;
};

struct OpeningFailure {
  std::string name;
  std::vector<std::string> host_key_types{"ed25519"};
  std::function<OpeningSetup(const SshTestServer& server, const fs::path& work)> setup;
};

constexpr const char* kWrongPassword = "wrong-Secret-42";

// A known_hosts line naming `name` by its hash only, as ssh-keygen -H writes it.
std::string hashed_known_hosts_line(const fs::path& work, const std::string& name, const std::string& key) {
  const fs::path file = work / "to_hash";
  write_file(file, name + " " + key + "\n");
  const auto hashed = run_program({"ssh-keygen", "-H", "-f", file.string()}, {}, 60s);
  EXPECT_EQ(hashed.status, 0) << hashed.err;
  return read_file(file);
}

const OpeningFailure kOpeningFailures[] = {
    {"MistypedPort", {"ed25519"},
     [](const SshTestServer& server, const fs::path&) {
       OpeningSetup s;
       s.port = server.port() + 1;
       s.user = server.account().user;
       s.status = 2;
       const std::string port = std::to_string(s.port);
       s.message_parts = {"holds no key for [127.0.0.1]:" + port,
                          "; it names [127.0.0.1]:" + std::to_string(server.port()) + ": check host and port",
                          "\"ssh-keyscan -t ed25519 -p " + port + " 127.0.0.1\""};
       return s;
     }},
    {"HostNamedOtherwiseInKnownHosts", {"ed25519"},
     [](const SshTestServer& server, const fs::path& work) {
       OpeningSetup s;
       s.host = "localhost";
       s.user = server.account().user;
       s.status = 2;
       const std::string port = std::to_string(server.port());
       s.known_hosts = server.known_hosts_line("ed25519") + "\n" +
                       hashed_known_hosts_line(work, "backup.example.test", server.host_public_key("ed25519"));
       s.message_parts = {"holds no key for [localhost]:" + port,
                          "; it names [127.0.0.1]:" + port + " and 1 hashed entry: check host and port",
                          "\"ssh-keyscan -t ed25519 -p " + port + " localhost\""};
       return s;
     }},
    {"WrongPasswordInTheFile", {"ed25519"},
     [](const SshTestServer& server, const fs::path& work) {
       OpeningSetup s;
       s.user = server.account().user;
       s.password_line = std::string("password = \"") + kWrongPassword + "\"\n";
       s.password_sent = true;
       s.message_parts = {"the server refused the password login of user " + server.account().user +
                              " with the password from the settings file " + (work / "respaldo.toml").string() + ": ",
                          "; check the user and the password"};
       s.absent_parts = {"default"};
       return s;
     }},
    {"WrongPasswordFromACommand", {"ed25519"},
     [](const SshTestServer& server, const fs::path& work) {
       OpeningSetup s;
       const fs::path script = work / "print-password";
       write_file(script, std::string("#!/bin/sh\necho ") + kWrongPassword + "\n");
       fs::permissions(script, fs::perms::owner_all);
       s.user = server.account().user;
       s.password_line = "password_command = [\"" + script.string() + "\"]\n";
       s.password_sent = true;
       s.message_parts = {"the server refused the password login of user " + server.account().user +
                          " with the password from password_command [\"" + script.string() + "\"]: "};
       return s;
     }},
    // The right password, but for the default user, who is not the account.
    {"NoUserInTheSettingsPasswordFromTheEnvironment", {"ed25519"},
     [](const SshTestServer& server, const fs::path&) {
       OpeningSetup s;
       s.password_line = " ";  // none in the file
       s.env = {"RESPALDO_PASSWORD=" + server.account().password};
       s.password_sent = true;
       s.message_parts = {"the server refused the password login of user tolvane (the default, as the settings "
                          "name no user) with the password from RESPALDO_PASSWORD: "};
       return s;
     }},
    {"KnownHostsHoldsOnlyAKeyTypeTheServerLacks", {"ecdsa"},
     [](const SshTestServer& server, const fs::path&) {
       OpeningSetup s;
       s.user = server.account().user;
       const std::string port = std::to_string(server.port());
       s.known_hosts = "[127.0.0.1]:" + port + " " + testing::generate_other_public_key("ed25519") + "\n";
       s.message_parts = {"the server offers no host key of the types the known hosts file",
                          "(known_hosts: ssh-ed25519; the server offers: ecdsa-sha2-nistp256)",
                          "the password was not sent", "\"ssh-keyscan -t ecdsa -p " + port + " 127.0.0.1\""};
       return s;
     }},
    {"AHostKeyOtherThanTheOneOnRecord", {"ed25519"},
     [](const SshTestServer& server, const fs::path& work) {
       OpeningSetup s;
       s.user = server.account().user;
       const std::string port = std::to_string(server.port());
       s.known_hosts = "# the backup server\n[127.0.0.1]:" + port + " " +
                       testing::generate_other_public_key("ed25519") + "\n";
       s.message_parts = {"the host key of [127.0.0.1]:" + port + " differs from the one in the known hosts file " +
                              (work / "known_hosts_custom").string() + ", line 2: the server presented the " +
                              "ssh-ed25519 key " + server.host_key_fingerprint("ed25519") +
                              "; the password was not sent",
                          "replace line 2 with what \"ssh-keyscan -t ed25519 -p " + port + " 127.0.0.1\" prints"};
       return s;
     }},
    // Nothing listens on port 1 of the loopback.
    {"NoServerListensOnThePort", {"ed25519"},
     [](const SshTestServer& server, const fs::path&) {
       OpeningSetup s;
       s.port = 1;
       s.user = server.account().user;
       s.known_hosts = "[127.0.0.1]:1 " + server.host_public_key("ed25519") + "\n";
       s.message_parts = {"cannot connect to 127.0.0.1 port 1: Connection refused; check the port"};
       return s;
     }},
};

class OpeningFailureTest : public RealServerTest, public ::testing::WithParamInterface<OpeningFailure> {};

TEST_P(OpeningFailureTest, TheRunAndTheCheckSayWhatIsWrongAndWhatToDo) {
  const OpeningFailure& c = GetParam();
  if (c.host_key_types != std::vector<std::string>{"ed25519"}) start_server(SshServerOptions{c.host_key_types});
  write_file(local() / "a.txt", "a");
  const OpeningSetup s = c.setup(*server, work.path());
  fs::path known_hosts = server->known_hosts_file();
  if (!s.known_hosts.empty()) {
    known_hosts = work.path() / "known_hosts_custom";
    write_file(known_hosts, s.known_hosts);
  }
  const std::string password_line = s.password_line.empty()
                                        ? "password = \"" + server->account().password + "\"\n"
                                        : s.password_line == " " ? "" : s.password_line;
  const fs::path settings = work.path() / "respaldo.toml";
  write_file(settings, "host = \"" + s.host + "\"\nport = " + std::to_string(s.port != 0 ? s.port : server->port()) +
                           "\n" + (s.user ? "user = \"" + *s.user + "\"\n" : "") + password_line +
                           "remote_folder = \"" + remote().string() + "/\"\nlocal_folder = \"" + local().string() +
                           "\"\nknown_hosts = \"" + known_hosts.string() + "\"\n");
  testing::make_owner_only(settings);
  std::vector<std::string> env = s.env;
  env.push_back("RESPALDO_CONFIG=" + settings.string());

  for (const bool check : {false, true}) {
    SCOPED_TRACE(check ? "--check" : "run");
    const std::string sshd_log_before = server->sshd_log();
    const auto result = check ? run_program({RESPALDO_BINARY, "--check"}, env, 120s)
                              : run_program({RESPALDO_BINARY}, env, 120s);
    EXPECT_EQ(result.status, s.status) << result.err;
    if (!check) {
      EXPECT_EQ(result.out, "");
    }
    EXPECT_EQ(result.err.rfind("respaldo: ", 0), 0u) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    for (const auto& part : s.message_parts) EXPECT_NE(result.err.find(part), std::string::npos) << part;
    for (const auto& part : s.absent_parts) EXPECT_EQ(result.err.find(part), std::string::npos) << part;
    for (const std::string& secret : {server->account().password, std::string(kWrongPassword)}) {
      EXPECT_EQ(result.err.find(secret), std::string::npos) << result.err;
      EXPECT_EQ(result.out.find(secret), std::string::npos) << result.out;
    }
    if (!s.password_sent) {
      const std::string sshd_log = server->sshd_log().substr(sshd_log_before.size());
      EXPECT_EQ(sshd_log.find("method password"), std::string::npos) << sshd_log;
    }
    EXPECT_TRUE(fs::exists(local() / "a.txt"));
    EXPECT_FALSE(fs::exists(server->remote_root() / "bk"));
  }
}

INSTANTIATE_TEST_SUITE_P(Mistakes, OpeningFailureTest, ::testing::ValuesIn(kOpeningFailures), testing::CaseName());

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

// What a terminal shows for `output`: carriage returns, backspaces and line
// ends moving the cursor as a terminal moves it, the erasure to the end of the
// row (ESC [ K) blanking it, each row without the spaces at its end, and no
// empty rows at the end. With a `width`, a character written past the last
// column goes to the start of the next row, as a terminal wraps (one written
// into the last column leaves the cursor there until the next).
Lines terminal_screen(const std::string& output, std::size_t width = 0) {
  Lines rows(1);
  std::size_t column = 0;
  for (std::size_t i = 0; i < output.size(); ++i) {
    const char c = output[i];
    if (width > 0 && c != '\r' && c != '\n' && c != '\b' && c != '\x1b') {
      // Columns are characters here: the bytes of one go together.
      const std::string& row = rows.back();
      std::size_t columns_before = column > row.size() ? column - row.size() : 0;
      for (std::size_t at = 0; at < std::min(column, row.size()); ++at) {
        columns_before += (static_cast<unsigned char>(row[at]) & 0xc0) != 0x80;
      }
      if (columns_before >= width) {
        rows.emplace_back();
        column = 0;
      }
    }
    if (c == '\r') {
      column = 0;
    } else if (c == '\n') {
      rows.emplace_back();
      column = 0;
    } else if (c == '\b') {
      if (column > 0) --column;
    } else if (output.compare(i, 3, "\x1b[K") == 0) {
      std::string& row = rows.back();
      if (row.size() > column) row.resize(column);
      i += 2;
    } else {
      // One column per character: its UTF-8 bytes go together.
      std::size_t length = 1;
      while (i + length < output.size() && (static_cast<unsigned char>(output[i + length]) & 0xc0) == 0x80) ++length;
      std::string& row = rows.back();
      // Rows hold ASCII in these tests' names, so a column is a byte there.
      if (row.size() < column) row.append(column - row.size(), ' ');
      row.replace(column, std::min(length, row.size() - std::min(row.size(), column)), output.substr(i, length));
      column += length;
      i += length - 1;
    }
  }
  for (auto& row : rows) row.erase(row.find_last_not_of(' ') + 1);
  while (!rows.empty() && rows.back().empty()) rows.pop_back();
  return rows;
}

// A person watching on a terminal sees what is being sent on a line of its own
// on the error stream; the lines of the run stay exactly as they are.
TEST_F(RealServerTest, ProgressShowsOnATerminalOnlyAndTheLinesStayTheSame) {
  const std::string big(20 * 1024 * 1024, 'b');
  const fs::path settings = write_settings(config());
  const std::string program = std::string("RESPALDO_CONFIG='") + settings.string() + "' " + RESPALDO_BINARY;
  const fs::path out_file = work.path() / "stdout.txt";

  // Standard output to a file, the error stream on a terminal.
  write_file(local() / "big.bin", big);
  const auto on_terminal = run_program({"script", "-qec", program + " > '" + out_file.string() + "'", "/dev/null"},
                                       {}, 120s);
  ASSERT_EQ(on_terminal.status, 0) << on_terminal.out;
  const std::string lines = "\u2713 Subido: big.bin\n\nArchivos subidos: 1\n\n\u2713 Archivos eliminados: 1\n";
  EXPECT_EQ(read_file(out_file), lines);
  EXPECT_NE(on_terminal.out.find("Sending big.bin"), std::string::npos) << on_terminal.out;
  EXPECT_NE(on_terminal.out.find("this file"), std::string::npos) << on_terminal.out;
  // Erased before the lines, and nothing left of it at the end.
  EXPECT_EQ(terminal_screen(on_terminal.out), Lines{}) << on_terminal.out;

  // Both on the terminal: the screen shows the run's lines and nothing else.
  write_file(local() / "big.bin", big);
  const auto both = run_program({"script", "-qec", program, "/dev/null"}, {}, 120s);
  ASSERT_EQ(both.status, 0) << both.out;
  EXPECT_EQ(terminal_screen(both.out),
            (Lines{"\u2713 Subido: big.bin", "", "Archivos subidos: 1", "", "\u2713 Archivos eliminados: 1"}))
      << both.out;
  EXPECT_NE(both.out.find("Sending big.bin"), std::string::npos) << both.out;
  // The error stream as a file or a pipe gets none of it:
  // TheProgramPrintsItsLinesAndExitsWithZero.
}

// Ctrl+C on a real terminal, which echoes "^C" after whatever the row holds,
// while a status line with a long name fills the row: the line and the echo
// are gone from the screen, which shows the message alone. A line that left
// fewer than three columns free would push the echo's "C" onto the next row,
// and its erasure there would leave the line above the message.
TEST_F(RealServerTest, CtrlCOnATerminalLeavesOnlyTheMessageOnTheScreen) {
  const std::string name = std::string(100, 'n') + ".bin";
  write_file(local() / name, std::string(40 * 1024 * 1024, 'b'));
  TcpProxyOptions slow;
  slow.client_bytes_per_second = 2 * 1024 * 1024;
  TcpProxy proxy(server->port(), slow);
  const fs::path settings = write_settings(config(proxy.port()));
  const fs::path typescript = work.path() / "typescript";
  // script gives the program a terminal of its own (80 columns: it is given
  // no size), with the line discipline's defaults: Ctrl+C typed on it sends
  // SIGINT and echoes "^C". It is typed once the status line shows.
  const std::string program = "exec env RESPALDO_CONFIG='" + settings.string() + "' " + RESPALDO_BINARY + " > '" +
                              (work.path() / "out.txt").string() + "'";
  const std::string typist =
      "for i in $(seq 600); do grep -q 'Sending ' \"$1\" 2>/dev/null && break; sleep 0.1; done; printf '\\003'; "
      "for i in $(seq 600); do grep -q 'respaldo: interrupted' \"$1\" && break; sleep 0.1; done";
  const auto result =
      run_program({"sh", "-c", "(" + typist + ") | script -qfec \"$2\" \"$1\"", "sh", typescript.string(), program},
                  {}, 120s);
  EXPECT_EQ(result.status, 130) << result.out << result.err;
  // Without the lines script adds before and after what the terminal showed.
  std::string written = read_file(typescript);
  written = written.substr(written.find('\n') + 1);
  written = written.substr(0, written.rfind("\nScript done"));
  ASSERT_NE(written.find("^C"), std::string::npos) << written;
  EXPECT_EQ(terminal_screen(written, 80), Lines{"respaldo: interrupted"}) << written;
  EXPECT_TRUE(fs::exists(local() / name));
}

// The columns a terminal gives `text`, as the C library's own tables say
// (wcwidth in a UTF-8 locale): two for a wide character, none for a combining
// mark. Empty when the text is not valid UTF-8 or holds a control character.
std::optional<std::size_t> columns_by_the_c_library(const std::string& text) {
  const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  if (utf8 == nullptr) return std::nullopt;
  const locale_t previous = ::uselocale(utf8);
  std::optional<std::size_t> columns = 0;
  std::mbstate_t state{};
  for (std::size_t at = 0; at < text.size();) {
    wchar_t character = 0;
    const std::size_t size = std::mbrtowc(&character, text.data() + at, text.size() - at, &state);
    const int width = size == 0 || size > text.size() - at ? -1 : ::wcwidth(character);
    if (width < 0) {
      columns.reset();
      break;
    }
    *columns += static_cast<std::size_t>(width);
    at += size;
  }
  ::uselocale(previous);
  ::freelocale(utf8);
  return columns;
}

// On a terminal 50 columns wide, a file with a wide (CJK) name: every status
// line fits in 47 columns, so that the terminal never wraps it and never
// keeps a stale row, the file's share shows with all its digits, and the
// waits at the end of the file, at the close and during the clean-up each say
// what they wait for.
TEST_F(RealServerTest, OnANarrowTerminalEveryStatusLineFitsAndSaysWhatTheRunDoes) {
  const std::string name = "\u30d0\u30c3\u30af\u30a2\u30c3\u30d7\u7528\u306e\u5927\u304d\u306a\u30d5\u30a1\u30a4\u30eb.bin";
  write_file(local() / name, std::string(20 * 1024 * 1024, 'w'));
  const fs::path settings = write_settings(config());
  testing::PseudoTerminal terminal(50);
  testing::SubprocessOptions on_terminal;
  on_terminal.stderr_to = terminal.terminal_side();
  testing::Subprocess program({RESPALDO_BINARY}, {"RESPALDO_CONFIG=" + settings.string()}, {}, on_terminal);
  terminal.close_terminal_side();
  const std::string written = terminal.read_until_closed(120s);
  ASSERT_EQ(program.wait(120s), 0) << program.out();
  EXPECT_EQ(program.out(), "\u2713 Subido: " + name + "\n\nArchivos subidos: 1\n\n\u2713 Archivos eliminados: 1\n");

  // Each update is "\r", the text, then the erasure of the rest of the row;
  // an erasure alone has no text.
  Lines updates;
  std::size_t at = 0;
  for (int round = 0; round < 100000 && at < written.size(); ++round) {
    ASSERT_EQ(written[at], '\r') << "at byte " << at << " of:\n" << written;
    const std::size_t end = written.find("\x1b[K", at);
    ASSERT_NE(end, std::string::npos) << written.substr(at);
    updates.push_back(written.substr(at + 1, end - at - 1));
    at = end + 3;
  }
  ASSERT_EQ(at, written.size());

  const std::regex share_whole(".* [0-9]{1,3}%(, .*)?");
  std::size_t sending = 0;
  for (const std::string& update : updates) {
    const auto columns = columns_by_the_c_library(update);
    ASSERT_TRUE(columns.has_value()) << update;
    EXPECT_LE(*columns, 47u) << update;
    if (update.rfind("Sending ", 0) != 0) continue;
    ++sending;
    EXPECT_TRUE(std::regex_match(update, share_whole)) << update;
    // The name keeps its end, with its wide characters whole.
    EXPECT_NE(update.find("\u30d5\u30a1\u30a4\u30eb.bin  "), std::string::npos) << update;
  }
  EXPECT_GE(sending, 1u) << written;
  const auto shown = [&updates](const std::regex& text) { return has_line(updates, text); };
  EXPECT_TRUE(shown(std::regex("(Waiting for the server to flush|Flushing) .*\u30eb\\.bin.*"))) << written;
  EXPECT_TRUE(shown(std::regex("Closing the connection"))) << written;
  EXPECT_TRUE(shown(std::regex("Deleting the sent files.*"))) << written;
  // Nothing is left on the row at the end.
  EXPECT_EQ(updates.back(), "") << written;
}

TEST_F(RealServerTest, ARemoteFolderThatCannotBeCreatedEndsTheRunAndDeletesNothing) {
  // A folder of root's, where the account may not create anything.
  const fs::path locked = server->remote_root() / "locked";
  fs::create_directory(locked);
  ASSERT_EQ(::chown(locked.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(locked.c_str(), 0755), 0);
  write_file(local() / "a.txt", "a");
  SftpConfig c = config();
  c.REMOTE_FOLDER = (locked / "site").string() + "/";

  const auto result = run_respaldo(write_settings(c));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_NE(result.err.find("mkdir " + c.REMOTE_FOLDER + ": permission denied"), std::string::npos) << result.err;
  EXPECT_TRUE(fs::exists(local() / "a.txt"));
  EXPECT_NE(server->sftp_log().find("session closed"), std::string::npos);
}

TEST_F(RealServerTest, AFileWhereARemoteFolderMustBeFailsThoseFilesOnlyAndTheRestIsCleanedUp) {
  write_file(remote() / "Sub", "a file, not a folder");
  ::chown(remote().c_str(), server->account().uid, server->account().gid);
  write_file(local() / "Sub" / "a.txt", "a");
  write_file(local() / "Sub" / "b.txt", "b");
  write_file(local() / "top.txt", "t");

  MemoryConsole out;
  main(config(), out);

  Lines errors;
  for (const auto& line : out.lines) {
    if (line.rfind("\u2717 Error subiendo", 0) == 0) errors.push_back(line.substr(0, line.find(':')));
  }
  EXPECT_EQ(sorted(errors), (Lines{"\u2717 Error subiendo a.txt", "\u2717 Error subiendo b.txt"}));
  EXPECT_EQ(tree(local()), (std::map<std::string, std::string>{{"Sub/a.txt", "a"}, {"Sub/b.txt", "b"}}));
  EXPECT_EQ(Lines(out.lines.end() - 6, out.lines.end()),
            (Lines{"", "Archivos subidos: 1", "\u2717 Error borrando Sub: cannot remove the folder: Directory not empty",
                   "", "\u2713 Archivos eliminados: 1", "\u2717 Errores: 1"}));
}

// A run that reached its end exits 0 whatever failed on its lines, unless
// failed_files_exit_status asks for a status of its own for one with
// failures; its lines are the same either way.
TEST_F(RealServerTest, FailedFilesExitStatusIsTheStatusOfARunThatReachedItsEndWithFailures) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> local_files;  // none: no local folder at all
    bool file_where_sub_must_be;                      // the server has a file "Sub" where a folder must go
    bool has_failures;
  };
  const std::vector<Case> cases = {
      {"none_failed", {{"top.txt", "t"}, {"Sub/a.txt", "a"}}, false, false},
      {"some_failed", {{"top.txt", "t"}, {"Sub/a.txt", "a"}}, true, true},
      {"all_failed", {{"Sub/a.txt", "a"}, {"Sub/b.txt", "b"}}, true, true},
      {"local_folder_missing", {}, false, true},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> out_by_setting;
    for (const int setting : {0, 3}) {
      const std::string name = c.name + "_" + std::to_string(setting);
      SCOPED_TRACE(name);
      SftpConfig settings = config();
      settings.LOCAL_FOLDER = (work.path() / name).string();
      const fs::path remote_folder = server->remote_root() / "bk" / name;
      settings.REMOTE_FOLDER = remote_folder.string() + "/";
      for (const auto& [file, content] : c.local_files) write_file(work.path() / name / file, content);
      if (c.file_where_sub_must_be) write_file(remote_folder / "Sub", "a file, not a folder");
      fs::create_directories(remote_folder);
      for (const fs::path& folder : {remote_folder.parent_path(), remote_folder}) {
        ASSERT_EQ(::chown(folder.c_str(), server->account().uid, server->account().gid), 0);
      }
      const std::string status_setting = setting == 0 ? "" : "failed_files_exit_status = 3\n";
      const auto result = run_respaldo(
          write_settings_giving(settings, "password = \"" + settings.SFTP_PASS + "\"\n" + status_setting));

      EXPECT_EQ(result.status, c.has_failures ? setting : 0) << result.out << result.err;
      EXPECT_EQ(result.err, "");
      Lines lines;
      for (std::size_t at = 0, end; (end = result.out.find('\n', at)) != std::string::npos; at = end + 1) {
        // The folders' names differ between the two runs, and only they.
        lines.push_back(std::regex_replace(result.out.substr(at, end - at), std::regex(name), "FOLDER"));
      }
      const bool has_failure_line = std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.rfind("\u2717 Error", 0) == 0;
      });
      EXPECT_EQ(has_failure_line, c.has_failures && !c.local_files.empty()) << result.out;
      // The upload's lines come in the order the answers came; the rest in its own.
      std::sort(lines.begin(), lines.end());
      out_by_setting[std::to_string(setting)] = ::testing::PrintToString(lines);
    }
    EXPECT_EQ(out_by_setting["0"], out_by_setting["3"]) << c.name;
  }
}

// The clean-up's own failures count as well: a folder that a job filled again
// after the closing cannot be removed.
TEST_F(RealServerTest, TheRunSummaryCountsTheUploadsAndTheCleanUpsFailures) {
  write_file(local() / "Sub" / "a.txt", "a");
  write_file(local() / "top.txt", "t");
  RunHooks hooks;
  hooks.after_closing = [&] { write_file(local() / "Sub" / "new.txt", "n"); };
  MemoryConsole out;
  const RunSummary cleanup_only = main(config(), out, get_sftp_connection, hooks);
  EXPECT_EQ(cleanup_only.files_failed, 0u);
  EXPECT_EQ(cleanup_only.cleanup_failed, 1u) << ::testing::PrintToString(out.lines);
  EXPECT_FALSE(cleanup_only.local_folder_missing);
  EXPECT_TRUE(cleanup_only.any_failure());

  // Both uploads below a name that is a file on the server fail, and Sub
  // stays with them in it. The clean-up's closing "✗ Errores: 1" is not
  // counted a second time.
  fs::remove_all(remote() / "Sub");
  write_file(remote() / "Sub", "a file, not a folder");
  write_file(local() / "Sub" / "b.txt", "b");
  write_file(local() / "top.txt", "t");
  out.lines.clear();
  const RunSummary both = main(config(), out);
  EXPECT_EQ(both.files_failed, 2u) << ::testing::PrintToString(out.lines);
  EXPECT_EQ(both.cleanup_failed, 1u) << ::testing::PrintToString(out.lines);

  fs::remove(remote() / "Sub");
  out.lines.clear();
  const RunSummary clean = main(config(), out);
  EXPECT_FALSE(clean.any_failure()) << ::testing::PrintToString(out.lines);
  EXPECT_TRUE(fs::is_empty(local()));
}

TEST_F(RealServerTest, ALocalFileThatCannotBeReadFailsWithItsCauseAndStays) {
  write_file(local() / "secret.txt", "s");
  write_file(local() / "open.txt", "o");
  ASSERT_EQ(::chmod((local() / "secret.txt").c_str(), 0), 0);
  MemoryConsole out;
  {
    testing::ScopedNoDacOverride as_an_ordinary_user;
    main(config(), out);
  }
  EXPECT_NE(std::find(out.lines.begin(), out.lines.end(),
                      "\u2717 Error subiendo secret.txt: cannot open the file for reading: Permission denied"),
            out.lines.end())
      << ::testing::PrintToString(out.lines);
  EXPECT_TRUE(fs::exists(local() / "secret.txt"));
  EXPECT_FALSE(fs::exists(local() / "open.txt"));
}

TEST_F(RealServerTest, AFolderThatCannotBeListedGetsItsLineAndTheRunEndsWithZero) {
  write_file(local() / "Sub" / "Data.txt", "data");
  write_file(local() / "cerrada" / "dentro.txt", "d");
  ASSERT_EQ(::chmod((local() / "cerrada").c_str(), 0), 0);
  // As root without the capabilities that override permission bits: as an
  // ordinary account.
  const auto result = run_program({"setpriv", "--bounding-set", "-dac_override,-dac_read_search,-fowner", RESPALDO_BINARY},
                                  {"RESPALDO_CONFIG=" + write_settings(config()).string()}, 120s);
  ::chmod((local() / "cerrada").c_str(), 0755);

  EXPECT_EQ(result.status, 0) << result.err;
  Lines lines;
  for (std::size_t at = 0, end; (end = result.out.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(result.out.substr(at, end - at));
  }
  ASSERT_EQ(lines.size(), 8u) << result.out;
  EXPECT_EQ(sorted(Lines(lines.begin(), lines.begin() + 2)),
            sorted({"\u2713 Subido: Data.txt", "\u2717 Error subiendo cerrada: cannot list the folder: Permission denied"}));
  EXPECT_EQ(Lines(lines.begin() + 2, lines.end()),
            (Lines{"", "Archivos subidos: 1", "\u2717 Error borrando cerrada: cannot remove the folder: Directory not empty",
                   "", "\u2713 Archivos eliminados: 1", "\u2717 Errores: 1"}));
  EXPECT_EQ(read_file(local() / "cerrada" / "dentro.txt"), "d");
  EXPECT_EQ(read_file(remote() / "Sub" / "Data.txt"), "data");
}

// Longer than a whole local path (PATH_MAX), below a local folder that is deep
// itself; the remote copies' paths stay within what the server takes.
TEST_F(RealServerTest, ATreeLongerThanAWholePathIsSentVerifiedAndCleanedUp) {
  fs::path deep_local = work.path() / "local";
  for (const auto& folder : testing::long_folder_names(1'900)) deep_local /= folder;
  fs::create_directories(deep_local);
  const auto folders = testing::long_folder_names(2'200);
  testing::write_deep_file(deep_local, folders, "hondo.txt", "deep");
  fs::path relative;
  for (const auto& folder : folders) relative /= folder;
  ASSERT_GT((deep_local / relative / "hondo.txt").native().size(), 4'096u);
  SftpConfig c = config();
  c.LOCAL_FOLDER = deep_local.string();

  MemoryConsole out;
  main(c, out);

  EXPECT_EQ(out.lines, (Lines{"\u2713 Subido: hondo.txt", "", "Archivos subidos: 1", "", "\u2713 Archivos eliminados: 1"}));
  EXPECT_EQ(read_file(remote() / relative / "hondo.txt"), "deep");
  EXPECT_TRUE(fs::is_empty(deep_local));
}

TEST_F(RealServerTest, AConnectionCutMidRunFailsEveryLaterFileAndTheFailedCloseKeepsEveryLocalFile) {
  for (int i = 0; i < 10; ++i) write_file(local() / ("f" + std::to_string(i) + ".bin"), std::string(200 * 1024, 'x'));
  // The login and the first files pass; the cut comes during a later transfer.
  TcpProxyOptions options;
  options.cut_after_client_bytes = 900 * 1024;
  TcpProxy proxy(server->port(), options);
  // One file after another, so that the first files are through before the
  // cut; the run ends at the cut, as one without tries does.
  SftpConfig settings = config(proxy.port());
  settings.FILES_IN_FLIGHT = 1;
  settings.RETRIES = 0;

  MemoryConsole out;
  try {
    main(settings, out);
    ADD_FAILURE() << "the close over a cut connection cannot succeed";
  } catch (const Failure& failure) {
    EXPECT_NE(std::string(failure.what()).find("the SFTP session was given up: "), std::string::npos)
        << failure.what();
  }

  int verified = 0, failed = 0;
  for (const auto& line : out.lines) {
    if (line.rfind("\u2713 Subido: ", 0) == 0) ++verified;
    if (line.rfind("\u2717 Error subiendo", 0) == 0) ++failed;
  }
  EXPECT_GE(verified, 1);
  EXPECT_GE(failed, 1);
  EXPECT_EQ(verified + failed, 10);
  // Every later file failed on its own line and the total was printed; the
  // session could not be closed, so the clean-up did not run.
  EXPECT_EQ(out.lines.back(), "Archivos subidos: " + std::to_string(verified));
  EXPECT_EQ(tree(local()).size(), 10u);
}

// Someone who can write in the remote folder puts links where the copies'
// temporary names will be: to the server's devices and to a file outside the
// remote folder. A copy is made afresh under its temporary name, so every link
// is replaced and none is followed: the targets stay as they were, and each
// file's name ends up holding its own bytes, not a link.
TEST_F(RealServerTest, LinksPlantedAtTemporaryNamesAreReplacedNeverFollowed) {
  write_file(local() / "full", std::string(700 * 1024, 'f'));
  write_file(local() / "null", "ten bytes!");
  write_file(local() / "victim", "new victim");
  write_file(remote() / "full", "previous full");
  write_file(remote() / "null", "previous null");
  const fs::path outside = server->remote_root() / "outside.txt";
  write_file(outside, "must stay");
  fs::create_symlink("/dev/full", remote() / "full.respaldo-part");
  fs::create_symlink("/dev/null", remote() / "null.respaldo-part");
  fs::create_symlink(outside, remote() / "victim.respaldo-part");
  testing::give_to_test_account(server->remote_root() / "bk");

  MemoryConsole out;
  main(config(), out);

  EXPECT_EQ(sorted(Lines(out.lines.begin(), out.lines.begin() + 3)),
            sorted({"\u2713 Subido: full", "\u2713 Subido: null", "\u2713 Subido: victim"}));
  EXPECT_EQ(read_file(outside), "must stay");
  for (const auto& [name, content] : {std::pair<std::string, std::string>{"full", std::string(700 * 1024, 'f')},
                                      {"null", "ten bytes!"}, {"victim", "new victim"}}) {
    EXPECT_FALSE(fs::is_symlink(remote() / name)) << name;
    EXPECT_EQ(read_file(remote() / name), content) << name;
    EXPECT_FALSE(fs::exists(fs::symlink_status(remote() / (name + ".respaldo-part")))) << name;
  }
  EXPECT_TRUE(tree(local()).empty());
}

// A server whose disk fills up refuses the writes of a copy: that file fails
// on its own line and stays, its previous copy is untouched, and the session
// goes on with the next file. The disk is a small tmpfs mounted for the test
// on a folder below the remote folder.
TEST_F(RealServerTest, AFullServerDiskFailsThatFileOnlyAndKeepsItsPreviousCopy) {
  const fs::path small = remote() / "small";
  fs::create_directories(small);
  const auto& account = testing::test_account();
  const std::string options = "size=256k,mode=0755,uid=" + std::to_string(account.uid) +
                              ",gid=" + std::to_string(account.gid);
  ASSERT_EQ(::mount("tmpfs", small.c_str(), "tmpfs", 0, options.c_str()), 0) << std::strerror(errno);
  struct Unmount {
    fs::path path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{small};
  write_file(small / "big", "previous big");
  testing::give_to_test_account(server->remote_root() / "bk");
  write_file(local() / "small" / "big", std::string(700 * 1024, 'b'));
  write_file(local() / "small" / "ok.txt", "ok");

  // One session: over several, the small file's write would race the large
  // one's for the disk's last bytes.
  SftpConfig one_session = config();
  one_session.SESSIONS = 1;
  MemoryConsole out;
  main(one_session, out);

  const std::string part = small.string() + "/big.respaldo-part";
  EXPECT_EQ(sorted(Lines(out.lines.begin(), out.lines.begin() + 2)),
            sorted({"\u2717 Error subiendo big: write " + part + ": failure", "\u2713 Subido: ok.txt"}));
  EXPECT_EQ(read_file(small / "big"), "previous big");
  EXPECT_EQ(read_file(small / "ok.txt"), "ok");
  EXPECT_TRUE(fs::exists(local() / "small" / "big"));
  EXPECT_FALSE(fs::exists(local() / "small" / "ok.txt"));
}

// A server that refuses posix-rename (OpenSSH's sftp-server told to deny it,
// as it can be; it still names the extension): the plain rename, which no
// server lets replace a name, moves the previous copy aside, the new copy into
// place, and then removes the aside copy. A copy replaced on every run.
TEST_F(RealServerTest, WithoutPosixRenameThePreviousCopyGoesAsideUntilTheNewOneIsInPlace) {
  SshServerOptions options;
  options.sftp_denied_requests = "posix-rename,fsync";
  start_server(options);
  const std::string site = remote().string();
  for (const std::string content : {"first", "second", "third"}) {
    SCOPED_TRACE(content);
    write_file(local() / "f.txt", content);
    server->clear_sftp_log();
    MemoryConsole out;
    main(config(), out);
    EXPECT_EQ(out.lines.front(), "\u2713 Subido: f.txt");
    EXPECT_EQ(read_file(remote() / "f.txt"), content);
    EXPECT_EQ(tree(remote()), (std::map<std::string, std::string>{{"f.txt", content}}));
    Lines moves;
    for (const auto& request : server->sftp_requests()) {
      if (request.rfind("rename ", 0) == 0 || request.rfind("remove ", 0) == 0 ||
          request.rfind("posix-rename ", 0) == 0) {
        moves.push_back(request);
      }
    }
    const std::string f = site + "/f.txt", part = f + ".respaldo-part", prev = f + ".respaldo-prev";
    if (content == std::string("first")) {
      // (The refused posix-rename does not show in the server's log.)
      EXPECT_EQ(moves, (Lines{"rename " + part + " " + f, "remove " + prev}));
    } else {
      EXPECT_EQ(moves, (Lines{"rename " + part + " " + f, "rename " + f + " " + prev, "rename " + part + " " + f,
                              "remove " + prev}));
    }
  }
}

// What a run cut off in the middle of a replacement leaves, and what the next
// run makes of it: in every case one whole copy stood under the file's name
// or its aside name, and the next run ends with the new copy under the name
// and nothing else.
struct LeftBehindCase {
  std::string name;
  bool final_copy;   // f.txt holds "old"
  bool aside_copy;   // f.txt.respaldo-prev holds "older"
  bool part_copy;    // f.txt.respaldo-part holds "partial"
};

class LeftBehindTest : public RealServerTest, public ::testing::WithParamInterface<LeftBehindCase> {};

TEST_P(LeftBehindTest, TheNextRunFinishesTheReplacement) {
  SshServerOptions options;
  options.sftp_denied_requests = "posix-rename";
  start_server(options);
  const LeftBehindCase& c = GetParam();
  fs::create_directories(remote());
  if (c.final_copy) write_file(remote() / "f.txt", "old");
  if (c.aside_copy) write_file(remote() / "f.txt.respaldo-prev", "older");
  if (c.part_copy) write_file(remote() / "f.txt.respaldo-part", "partial");
  testing::give_to_test_account(server->remote_root() / "bk");
  write_file(local() / "f.txt", "new");

  MemoryConsole out;
  main(config(), out);

  EXPECT_EQ(out.lines.front(), "\u2713 Subido: f.txt");
  EXPECT_EQ(tree(remote()), (std::map<std::string, std::string>{{"f.txt", "new"}}));
  EXPECT_FALSE(fs::exists(local() / "f.txt"));
}

INSTANTIATE_TEST_SUITE_P(
    Cut, LeftBehindTest,
    ::testing::Values(LeftBehindCase{"AfterTheCopyWasWritten", true, false, true},
                      LeftBehindCase{"AfterThePreviousCopyWentAside", false, true, true},
                      LeftBehindCase{"AfterTheNewCopyWasInPlace", true, true, false},
                      LeftBehindCase{"TwiceInARow", true, true, true}),
    testing::CaseName());

TEST_F(RealServerTest, AServerThatRefusesSftpEndsTheRunAtTheOpening) {
  start_server(SshServerOptions{{"ed25519"}, false, "VERBOSE"});
  write_file(local() / "a.txt", "a");
  const auto result = run_respaldo(write_settings(config()));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_NE(result.err.find("SFTP"), std::string::npos) << result.err;
  EXPECT_TRUE(fs::exists(local() / "a.txt"));
}

TEST_F(RealServerTest, AnInterruptionDuringATransferEndsWith130AndKeepsEverything) {
  write_file(local() / "big.bin", std::string(16 * 1024 * 1024, 'b'));
  TcpProxyOptions options;
  options.client_bytes_per_second = 2 * 1024 * 1024;
  TcpProxy proxy(server->port(), options);

  // An interrupted transfer leaves libssh2's buffers for it behind when the
  // process ends; that is no leak of a running program, so LeakSanitizer (in
  // the sanitizer build) is told not to count it.
  testing::Subprocess program({RESPALDO_BINARY}, {"RESPALDO_CONFIG=" + write_settings(config(proxy.port())).string(),
                                                  "ASAN_OPTIONS=detect_leaks=0"});
  // Wait until the file's bytes are flowing.
  for (int i = 0; i < 200 && proxy.client_bytes() < 1024 * 1024; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_GE(proxy.client_bytes(), 1024u * 1024u);
  program.send_signal(SIGINT);
  const auto interrupted_at = std::chrono::steady_clock::now();
  const int status = program.wait(20s);
  // The closes after an interruption are bounded; a stuck wait would show here.
  EXPECT_LT(std::chrono::steady_clock::now() - interrupted_at, 10s);

  EXPECT_EQ(status, 130) << program.err();
  EXPECT_EQ(program.out(), "");
  EXPECT_NE(program.err().find("interrupted"), std::string::npos);
  EXPECT_EQ(read_file(local() / "big.bin").size(), 16u * 1024 * 1024);
}

TEST_F(RealServerTest, AClosedStandardOutputIsAFailureNotASilentDeath) {
  write_file(local() / "a.txt", "a");
  const fs::path settings = write_settings(config());
  const fs::path err = work.path() / "err.txt";
  // `head -c 0` exits at once, so the program's first line meets a closed pipe.
  const auto result = run_program({"bash", "-c", "set -o pipefail; \"$0\" 2>\"$1\" | head -c 0", RESPALDO_BINARY, err.string()},
                                  {"RESPALDO_CONFIG=" + settings.string()});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(read_file(err).find("respaldo: writing to standard output"), std::string::npos) << read_file(err);
  EXPECT_TRUE(fs::exists(local() / "a.txt"));
}

// One run per local folder: a second run, started while the first sends a
// file, ends at once without connecting (a proxy in its way counts its
// connections) and without touching anything; the first goes on to its end.
TEST_F(RealServerTest, ASecondRunWhileTheFirstSendsIsRefusedAndTheFirstCompletes) {
  write_file(local() / "big.bin", std::string(3 * 1024 * 1024, 'b'));
  write_file(local() / "Sub" / "small.txt", "s");
  const auto files = tree(local());
  TcpProxyOptions slow_link;
  slow_link.client_bytes_per_second = 1024 * 1024;
  TcpProxy slow(server->port(), slow_link);
  TcpProxy watched(server->port());

  testing::Subprocess first({RESPALDO_BINARY},
                            {"RESPALDO_CONFIG=" + write_settings(config(slow.port()), "", "first.toml").string()});
  for (int i = 0; i < 200 && slow.client_bytes() < 512 * 1024; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_GE(slow.client_bytes(), 512u * 1024u) << first.err();

  const auto second = run_respaldo(write_settings(config(watched.port()), "", "second.toml"));
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err, "respaldo: another run is using " + local().string() + "\n");
  EXPECT_EQ(watched.connection_count(), 0u);
  EXPECT_EQ(tree(local()), files);
  // The two overlapped: the first was still sending.
  EXPECT_FALSE(first.exited());

  EXPECT_EQ(first.wait(60s), 0) << first.err();
  EXPECT_EQ(first.err(), "");
  EXPECT_EQ(tree(remote()), files);
  EXPECT_TRUE(fs::is_empty(local()));
}

// The lock is held through the clean-up too: a run started between the first's
// total line and its deletions is refused, and the first still cleans up.
TEST_F(RealServerTest, ASecondRunDuringTheCleanUpIsRefused) {
  write_file(local() / "a.txt", "a");
  TcpProxy watched(server->port());
  const fs::path second_settings = write_settings(config(watched.port()), "", "second.toml");
  testing::RunResult second;
  RunHooks hooks;
  hooks.after_closing = [&] { second = run_respaldo(second_settings); };
  MemoryConsole out;
  main(config(), out, get_sftp_connection, hooks);

  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, "respaldo: another run is using " + local().string() + "\n");
  EXPECT_EQ(watched.connection_count(), 0u);
  EXPECT_EQ(out.lines.back(), "\u2713 Archivos eliminados: 1");
  EXPECT_TRUE(fs::is_empty(local()));
}

// A scheduled run whose output nobody reads: standard output is a pipe that
// fills up and stays full. SIGTERM must still end the run, as an interruption:
// exit 130, nothing deleted.
TEST_F(RealServerTest, SigtermEndsARunBlockedOnAFullStandardOutputPipe) {
  const auto files = write_files_with_long_names(300);
  testing::SubprocessOptions unread;
  unread.stdout_to_pipe = true;
  // The interrupted transfer's buffers are left to the process's end (see
  // AnInterruptionDuringATransferEndsWith130AndKeepsEverything).
  testing::Subprocess program({RESPALDO_BINARY},
                              {"RESPALDO_CONFIG=" + write_settings(config()).string(), "ASAN_OPTIONS=detect_leaks=0"},
                              {}, unread);
  // Blocked on the pipe: nearly all of it is taken (lines do not share a page
  // they do not fit in whole) and the count stays put.
  const int nearly_full = ::fcntl(program.stdout_pipe(), F_GETPIPE_SZ) - 2 * static_cast<int>(::sysconf(_SC_PAGESIZE));
  int waiting = 0;
  int previous = -1;
  int steady = 0;
  for (int i = 0; i < 1200 && steady < 10 && !program.exited(); ++i) {
    std::this_thread::sleep_for(50ms);
    ::ioctl(program.stdout_pipe(), FIONREAD, &waiting);
    steady = waiting > nearly_full && waiting == previous ? steady + 1 : 0;
    previous = waiting;
  }
  ASSERT_EQ(steady, 10) << waiting << " bytes waiting\n" << program.err();

  program.send_signal(SIGTERM);
  const auto signalled_at = std::chrono::steady_clock::now();
  const int status = program.wait(30s);
  EXPECT_LT(std::chrono::steady_clock::now() - signalled_at, 10s);
  EXPECT_EQ(status, 130) << program.err();
  EXPECT_NE(program.err().find("respaldo: interrupted"), std::string::npos) << program.err();
  // (Compared whole: the long names would fill the screen.)
  EXPECT_TRUE(tree(local()) == files) << tree(local()).size() << " of " << files.size() << " files left";
}

// Started with standard input and output closed, the run still works: its
// lines go nowhere, and nothing the program opens takes their places (its
// interruption pipe would take in the lines and wake its waits for ever).
TEST_F(RealServerTest, AProgramStartedWithStandardInputAndOutputClosedCompletesItsRun) {
  const auto files = write_files_with_long_names(300);
  testing::SubprocessOptions closed;
  closed.close_stdin = true;
  closed.close_stdout = true;
  testing::Subprocess program({RESPALDO_BINARY}, {"RESPALDO_CONFIG=" + write_settings(config()).string()}, {},
                              closed);
  EXPECT_EQ(program.wait(120s), 0) << program.err();
  EXPECT_EQ(program.err(), "");
  EXPECT_TRUE(tree(remote()) == files) << tree(remote()).size() << " of " << files.size() << " files on the server";
  EXPECT_TRUE(fs::is_empty(local()));
}

// The command line and the settings, with no server at all.
TEST(Program, HelpAndVersionPrintAndAnythingElseIsRefused) {
  const auto help = run_program({RESPALDO_BINARY, "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("usage: respaldo"), std::string::npos);
  EXPECT_NE(help.out.find("respaldo --check"), std::string::npos);
  EXPECT_NE(help.out.find("--config wins"), std::string::npos) << help.out;
  // The version, the commit when the build knows it, and the libraries it runs with.
  const auto version = run_program({RESPALDO_BINARY, "--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(std::regex_match(version.out, std::regex("respaldo [0-9]+\\.[0-9]+\\.[0-9]+( \\([^)]+\\))?\n"
                                                        "libssh2 [0-9][^,]*, OpenSSL [0-9][^\n]*\n")))
      << version.out;

  struct Refused {
    std::vector<std::string> arguments;
    std::string error;  // the first line on standard error
  };
  for (const Refused& c : std::vector<Refused>{
           {{"--dry-run"}, "respaldo: unknown argument: --dry-run"},
           {{"a", "b"}, "respaldo: unknown argument: a"},
           {{"--check", "extra"}, "respaldo: unknown argument: extra"},
           {{"--config"}, "respaldo: --config needs the settings file's name"},
           {{"--config", "x.toml", "--config", "y.toml"}, "respaldo: --config given more than once"},
           {{"--check", "--save-password"}, "respaldo: only one of --check and --save-password may be given"},
           {{"--check", "--check"}, "respaldo: --check given twice"},
           {{"--save-password", "--config", "x.toml", "--save-password"}, "respaldo: --save-password given twice"},
       }) {
    std::vector<std::string> argv{RESPALDO_BINARY};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    const auto refused = run_program(argv, {"RESPALDO_CONFIG=/nonexistent/respaldo.toml"});
    EXPECT_EQ(refused.status, 2) << c.error;
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err.substr(0, refused.err.find('\n')), c.error);
    EXPECT_NE(refused.err.find("\nusage: respaldo"), std::string::npos) << refused.err;
  }
}

// --config names the settings file, and wins over RESPALDO_CONFIG.
TEST(Program, ConfigOnTheCommandLineWinsOverTheEnvironment) {
  TempDir dir;
  write_file(dir.path() / "cli.toml", "host = \"127.0.0.1\"\nsite = \"from/cli\"\n");
  write_file(dir.path() / "env.toml", "host = \"127.0.0.1\"\nsite = \"from/env\"\n");
  const std::string env = "RESPALDO_CONFIG=" + (dir.path() / "env.toml").string();
  const std::string cli = (dir.path() / "cli.toml").string();
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{RESPALDO_BINARY, "--config", cli},
        std::vector<std::string>{RESPALDO_BINARY, "--config=" + cli},
        std::vector<std::string>{RESPALDO_BINARY, "--check", "--config", cli},
        std::vector<std::string>{RESPALDO_BINARY, "--config", cli, "--check"}}) {
    const auto result = run_program(argv, {env});
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.err.find("cli.toml: site must be one plain directory name"), std::string::npos) << result.err;
  }
  const auto from_environment = run_program({RESPALDO_BINARY, "--check"}, {env});
  EXPECT_NE(from_environment.err.find("env.toml: site must be"), std::string::npos) << from_environment.err;
}

TEST(Program, SettingsProblemsExitWithTwoBeforeConnecting) {
  TempDir dir;
  write_file(dir.path() / "respaldo.toml", "host = \"127.0.0.1\"\npassword = \"Sekr3t-pw\"\nsite = \"a/b\"\n");
  // The check reads the settings the same way.
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{RESPALDO_BINARY}, std::vector<std::string>{RESPALDO_BINARY, "--check"}}) {
    SCOPED_TRACE(argv.size() == 1 ? "run" : "check");
    const auto result = run_program(argv, {"RESPALDO_CONFIG=" + (dir.path() / "respaldo.toml").string()});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("site must be one plain directory name"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("Sekr3t"), std::string::npos);
    const auto missing = run_program(argv, {"RESPALDO_CONFIG=" + (dir.path() / "absent.toml").string()});
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find("absent.toml"), std::string::npos);
  }
}

// Where the password may come from is settled before anything is connected:
// one way only, and a settings file that holds it is its owner's alone.
TEST(Program, APasswordGivenTwiceOrInAFileOthersMayReadExitsWithTwo) {
  TempDir dir;
  const fs::path file = dir.path() / "respaldo.toml";
  write_file(dir.path() / "known_hosts", "[127.0.0.1]:2222 " + testing::generate_other_public_key("ed25519") + "\n");
  write_file(file, "host = \"127.0.0.1\"\nport = 2222\npassword = \"Sekr3t-pw\"\nsite = \"s\"\n"
                   "known_hosts = \"known_hosts\"\n");
  const struct {
    const char* what;
    mode_t mode;
    std::vector<std::string> environment;
    std::string err;
  } cases[] = {
      {"also in the environment", 0600, {"RESPALDO_PASSWORD=Sekr3t-env"},
       "respaldo: settings file " + file.string() +
           ": the password is given more than one way: password (in the settings file) and RESPALDO_PASSWORD (in "
           "the environment); give it one way only\n"},
      {"readable by others", 0644, {},
       "respaldo: the settings file " + file.string() +
           " holds the password and its mode 0644 gives other accounts access to it; let only its owner read it: "
           "chmod 600 " + file.string() + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    for (const char* argument : {"", "--check"}) {
      std::vector<std::string> argv = {RESPALDO_BINARY};
      if (*argument != '\0') argv.push_back(argument);
      auto environment = c.environment;
      environment.push_back("RESPALDO_CONFIG=" + file.string());
      const auto result = run_program(argv, environment);
      EXPECT_EQ(result.status, 2);
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, c.err);
    }
  }
}

TEST(Program, SavePasswordIsForWindowsOnly) {
  const auto result = run_program({RESPALDO_BINARY, "--save-password"}, {"RESPALDO_CONFIG=/nonexistent/respaldo.toml"});
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "respaldo: --save-password is for Windows only, where it saves the password in the Credential Manager; "
            "here give the password through password_command (see the README)\n");
}

TEST(Program, ASettingsFileThatIsAFifoExitsWithTwoAtOnce) {
  TempDir dir;
  const fs::path fifo = dir.path() / "respaldo.toml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto result = run_program({RESPALDO_BINARY}, {"RESPALDO_CONFIG=" + fifo.string()}, 10s);
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.err, "respaldo: the settings file " + fifo.string() + " is not a regular file\n");
}

}  // namespace
}  // namespace respaldo

namespace respaldo {
namespace {

// What keeps a backup from being lost when files change during a run, and
// copies that the server holds only in memory.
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
    expected.push_back("opendir " + site + "/");
    expected.push_back("closedir " + site + "/");
    // And, once each copy is in place, the removal of the aside copy an
    // earlier run may have left: nothing waits for it, so with several
    // sessions it may come after the next file's first requests.
    Lines requests, asides_removed;
    for (const auto& request : server->sftp_requests()) {
      const bool aside = request.rfind("remove ", 0) == 0 && request.size() > 14 &&
                         request.compare(request.size() - 14, 14, ".respaldo-prev") == 0;
      (aside ? asides_removed : requests).push_back(request);
    }
    EXPECT_EQ(requests, expected);
    Lines asides_expected;
    for (const auto& [name, path] : files) asides_expected.push_back("remove " + site + "/" + path + ".respaldo-prev");
    std::sort(asides_removed.begin(), asides_removed.end());
    std::sort(asides_expected.begin(), asides_expected.end());
    EXPECT_EQ(asides_removed, asides_expected);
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

class DataSafetyTest : public RealServerTest {};

TEST_F(DataSafetyTest, EachCopyIsFlushedToDiskAfterItsWritesAndBeforeItsClose) {
  start_server(SshServerOptions{{"ed25519"}, true, "DEBUG1"});
  write_file(local() / "a.bin", std::string(600 * 1024, 'a'));
  write_file(local() / "Sub" / "b.txt", "b");
  MemoryConsole out;
  main(config(), out);

  for (const std::string name : {"a.bin", "Sub/b.txt"}) {
    SCOPED_TRACE(name);
    const std::string path = (remote() / name).string() + ".respaldo-part";
    Lines ops;
    for (const auto& request : server->sftp_request_records()) {
      if (request.path == path) ops.push_back(request.op);
    }
    // open, the writes, then fsync, close, the LSTAT of the name, the rename
    // over the previous copy and the LSTAT of the name left behind.
    ASSERT_GE(ops.size(), 7u) << ::testing::PrintToString(ops);
    EXPECT_EQ(ops.front(), "open");
    EXPECT_EQ(Lines(ops.end() - 5, ops.end()), (Lines{"fsync", "close", "lstat", "posix-rename", "lstat"}));
    for (size_t i = 1; i + 5 < ops.size(); ++i) EXPECT_EQ(ops[i], "write");
  }
}

TEST_F(DataSafetyTest, TheFlushCanBeTurnedOff) {
  write_file(local() / "a.txt", "a");
  SftpConfig c = config();
  c.FSYNC = false;
  MemoryConsole out;
  main(c, out);
  for (const auto& request : server->sftp_requests()) EXPECT_NE(request.rfind("fsync", 0), 0u) << request;
  EXPECT_FALSE(fs::exists(local() / "a.txt"));
}

TEST_F(DataSafetyTest, AFileRewrittenInPlaceWithTheSameSizeWhileItIsSentStays) {
  const std::string original(4 * 1024 * 1024, 'o');
  write_file(local() / "live.db", original);
  write_file(local() / "quiet.txt", "q");
  TcpProxyOptions options;
  options.client_bytes_per_second = 2 * 1024 * 1024;
  TcpProxy proxy(server->port(), options);

  // A writer that rewrites the file in place, same size, once its bytes flow.
  std::thread writer([&] {
    for (int i = 0; i < 400 && proxy.client_bytes() < 1024 * 1024; ++i) std::this_thread::sleep_for(10ms);
    const auto before = fs::last_write_time(local() / "live.db");
    write_file(local() / "live.db", std::string(original.size(), 'n'));
    fs::last_write_time(local() / "live.db", before + 2s);
  });
  MemoryConsole out;
  main(config(proxy.port()), out);
  writer.join();

  EXPECT_NE(std::find(out.lines.begin(), out.lines.end(), "\u2717 Error de tama\u00f1o: live.db"), out.lines.end())
      << ::testing::PrintToString(out.lines);
  EXPECT_EQ(read_file(local() / "live.db"), std::string(original.size(), 'n'));
  EXPECT_FALSE(fs::exists(local() / "quiet.txt"));
}

// The real session, with a step of the test's before each upload.
class SteppingSftp : public SftpSession {
 public:
  SteppingSftp(std::unique_ptr<SftpSession> real, std::function<void()> before_upload)
      : real_(std::move(real)), before_upload_(std::move(before_upload)) {}
  void start_stat(const std::string& path, SftpDone done) override { real_->start_stat(path, std::move(done)); }
  void start_mkdir(const std::string& path, SftpDone done) override { real_->start_mkdir(path, std::move(done)); }
  void start_rmdir(const std::string& path, SftpDone done) override { real_->start_rmdir(path, std::move(done)); }
  void start_upload(LocalFileReader& local, const std::string& remote, CreateMode mode, SftpDone done) override {
    before_upload_();
    real_->start_upload(local, remote, mode, std::move(done));
  }
  void start_planned_upload(LocalFileReader& local, const std::string& remote, UploadPlan plan,
                            SftpDone done) override {
    before_upload_();
    real_->start_planned_upload(local, remote, std::move(plan), std::move(done));
  }
  void start_lstat(const std::string& path, SftpDone done) override { real_->start_lstat(path, std::move(done)); }
  void start_rename_and_look(const std::string& from, const std::string& to, bool posix, SftpDone done) override {
    real_->start_rename_and_look(from, to, posix, std::move(done));
  }
  void start_posix_rename(const std::string& from, const std::string& to, SftpDone done) override {
    real_->start_posix_rename(from, to, std::move(done));
  }
  void start_rename(const std::string& from, const std::string& to, SftpDone done) override {
    real_->start_rename(from, to, std::move(done));
  }
  void start_remove(const std::string& path, SftpDone done) override { real_->start_remove(path, std::move(done)); }
  void start_create_file(const std::string& path, SftpDone done) override {
    real_->start_create_file(path, std::move(done));
  }
  void start_list(const std::string& path, RemoteNameFilter keep, SftpDone done) override {
    real_->start_list(path, std::move(keep), std::move(done));
  }
  void wait_for_answers() override { real_->wait_for_answers(); }
  std::size_t outstanding() const override { return real_->outstanding(); }
  void abandon_requests() override { real_->abandon_requests(); }
  bool offers_posix_rename() const override { return real_->offers_posix_rename(); }
  SftpExtensions offered_extensions() const override { return real_->offered_extensions(); }
  void close() override { real_->close(); }

 private:
  std::unique_ptr<SftpSession> real_;
  std::function<void()> before_upload_;
};

// Someone who can write the local folder swaps the folder being sent for a link
// to a folder of root's only files, of the same names, sizes and times, as the
// first of its files is sent.
TEST_F(DataSafetyTest, AFolderSwappedForALinkDuringTheRunSendsAndDeletesNothingOutside) {
  write_file(local() / "sub" / "a.txt", "inside-a");
  write_file(local() / "sub" / "inner" / "b.txt", "inside-b");
  const fs::path outside = work.path() / "victim";
  for (const auto& [name, inside] : {std::pair{"a.txt", "sub/a.txt"}, std::pair{"inner/b.txt", "sub/inner/b.txt"}}) {
    write_file(outside / name, "SECRET!!");
    ASSERT_EQ(::chmod((outside / name).c_str(), 0600), 0);
    fs::last_write_time(outside / name, fs::last_write_time(local() / inside));
  }
  bool swapped = false;
  const ConnectionOpener open = [&](const SftpConfig& c) {
    SftpConnection connection = get_sftp_connection(c);
    connection.sftp = std::make_unique<SteppingSftp>(std::move(connection.sftp), [&] {
      if (!swapped) swapped = testing::swap_folder_for_link(local() / "sub", work.path() / "sub.moved", outside);
    });
    return connection;
  };
  MemoryConsole out;
  main(config(), out, open);

  ASSERT_TRUE(swapped);
  EXPECT_EQ(read_file(remote() / "sub" / "a.txt"), "inside-a");
  EXPECT_EQ(read_file(remote() / "sub" / "inner" / "b.txt"), "inside-b");
  EXPECT_EQ(read_file(outside / "a.txt"), "SECRET!!");
  EXPECT_EQ(read_file(outside / "inner" / "b.txt"), "SECRET!!");
  EXPECT_EQ(tree(work.path() / "sub.moved"),
            (std::map<std::string, std::string>{{"a.txt", "inside-a"}, {"inner/b.txt", "inside-b"}}));
  EXPECT_EQ(sorted(Lines(out.lines.begin(), out.lines.begin() + 2)),
            sorted({"\u2713 Subido: a.txt", "\u2713 Subido: b.txt"}));
  EXPECT_EQ(Lines(out.lines.begin() + 2, out.lines.end()),
            (Lines{"", "Archivos subidos: 2", "", "\u2713 Archivos eliminados: 0"}));
}

// Another program, a dump job between two lines, that keeps `file` open for
// appending (after appending `text`, if any) until the test kills it; run as
// the account `uid` when given.
std::unique_ptr<testing::Subprocess> start_writer(const fs::path& file, const std::string& text = "",
                                                  std::optional<uid_t> uid = std::nullopt) {
  const std::string append = text.empty() ? "" : " && printf %s \"$1\" >&3";
  std::vector<std::string> command;
  if (uid) {
    command = {"setpriv", "--reuid=" + std::to_string(*uid), "--regid=" + std::to_string(*uid), "--clear-groups"};
  }
  for (const std::string& word : {std::string("sh"), std::string("-c"),
                                  "exec 3>>\"$0\"" + append + " && echo ready && exec sleep 60", file.string(), text}) {
    command.push_back(word);
  }
  auto writer = std::make_unique<testing::Subprocess>(command);
  EXPECT_TRUE(writer->wait_for_output("ready", 10s)) << writer->err();
  return writer;
}

void stop(testing::Subprocess& writer) {
  writer.send_signal(SIGKILL);
  writer.wait(10s);
}

// A run starts while a dump job still writes its file: the file gets its line
// and stays, and the previous dump on the server stays whole. Once the job has
// closed the file, the next run sends all of it and deletes it.
TEST_F(DataSafetyTest, AFileAnotherProgramIsWritingIsNeitherSentNorDeletedUntilItIsClosed) {
  fs::create_directories(remote());
  write_file(remote() / "dump.sql", "previous dump\n");
  testing::give_to_test_account(server->remote_root() / "bk");
  write_file(local() / "dump.sql", "line 1\n");
  write_file(local() / "other.txt", "o");
  const auto job = start_writer(local() / "dump.sql", "line 2\n");

  MemoryConsole out;
  main(config(), out);

  ASSERT_EQ(out.lines.size(), 6u) << ::testing::PrintToString(out.lines);
  EXPECT_EQ(sorted(Lines(out.lines.begin(), out.lines.begin() + 2)),
            sorted({"\u21bb Aplazado dump.sql: another program has the file open for writing; left for a later run",
                    "\u2713 Subido: other.txt"}));
  EXPECT_EQ(Lines(out.lines.begin() + 2, out.lines.end()),
            (Lines{"", "Archivos subidos: 1", "", "\u2713 Archivos eliminados: 1"}));
  EXPECT_EQ(read_file(remote() / "dump.sql"), "previous dump\n");
  EXPECT_FALSE(fs::exists(remote() / "dump.sql.respaldo-part"));
  EXPECT_EQ(read_file(local() / "dump.sql"), "line 1\nline 2\n");

  stop(*job);
  out.lines.clear();
  main(config(), out);
  EXPECT_EQ(out.lines, (Lines{"\u2713 Subido: dump.sql", "", "Archivos subidos: 1", "", "\u2713 Archivos eliminados: 1"}));
  EXPECT_EQ(read_file(remote() / "dump.sql"), "line 1\nline 2\n");
  EXPECT_FALSE(fs::exists(local() / "dump.sql"));
}

// The job opens the file again once it was sent, before the clean-up: without
// a byte written yet, the file is still as verified, but what the job writes
// next would go into a deleted file. It stays, with the clean-up's line.
TEST_F(DataSafetyTest, AFileAnotherProgramOpensForWritingAfterItsUploadIsNotDeleted) {
  write_file(local() / "dump.sql", "line 1\n");
  write_file(local() / "other.txt", "o");
  std::unique_ptr<testing::Subprocess> job;
  RunHooks hooks;
  hooks.after_closing = [&] { job = start_writer(local() / "dump.sql"); };
  MemoryConsole out;
  main(config(), out, get_sftp_connection, hooks);

  ASSERT_TRUE(job);
  stop(*job);
  EXPECT_EQ(Lines(out.lines.begin() + 2, out.lines.end()),
            (Lines{"", "Archivos subidos: 2",
                   "\u21bb Aplazado dump.sql: another program has the file open for writing; left for a later run", "",
                   "\u2713 Archivos eliminados: 1"}));
  EXPECT_EQ(read_file(local() / "dump.sql"), "line 1\n");
  EXPECT_FALSE(fs::exists(local() / "other.txt"));
  EXPECT_EQ(read_file(remote() / "dump.sql"), "line 1\n");
}

// The service runs respaldo as an account of its own, and a dump job of
// another account writes the file. Without CAP_LEASE that account can take no
// lease on the file, so whether the job still writes it cannot be told: a
// file modified in the last 300 s (min_age not set) waits, and an older one
// goes on its stamps. With CAP_LEASE, as the unit's AmbientCapabilities gives
// it, the lease tells the job's open file apart. Neither way is a failure:
// the run exits 0 with failed_files_exit_status = 3.
TEST_F(DataSafetyTest, AsAnAccountOfItsOwnAFileAnotherAccountIsWritingIsNeitherSentNorDeleted) {
  const testing::TestAccount& runner = server->account();
  constexpr uid_t kJobAccount = 65534;
  ASSERT_EQ(::chmod(work.path().c_str(), 0711), 0);
  fs::create_directories(remote());
  testing::give_to_test_account(server->remote_root() / "bk");
  const std::string no_lease =
      "modified [0-9]+ s ago; whether another program is writing it cannot be told \\(no lease on another "
      "account's file without CAP_LEASE\\), so it waits until it is 300 s old; left for a later run";
  const struct {
    const char* what;
    std::vector<std::string> capabilities;
    std::string held_back;
  } cases[] = {
      {"without CAP_LEASE", {}, no_lease},
      {"with CAP_LEASE", {"--inh-caps=+lease", "--ambient-caps=+lease"},
       "another program has the file open for writing; left for a later run"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(local());
    fs::remove_all(remote());
    fs::create_directories(local());
    testing::give_to_test_account(local());
    for (const char* name : {"dump.sql", "old.sql"}) {
      write_file(local() / name, name);
      ASSERT_EQ(::chown((local() / name).c_str(), kJobAccount, kJobAccount), 0);
    }
    fs::last_write_time(local() / "old.sql", fs::file_time_type::clock::now() - 1h);
    const auto job = start_writer(local() / "dump.sql", " and more", kJobAccount);
    SftpConfig settings = config();
    settings.FAILED_FILES_EXIT_STATUS = 3;
    fs::path file = write_settings(settings, read_file(server->known_hosts_file()));
    file = write_settings_giving(settings, "password = \"" + settings.SFTP_PASS + "\"\nfailed_files_exit_status = 3\n",
                                 read_file(server->known_hosts_file()));
    ASSERT_EQ(::chown(file.c_str(), runner.uid, runner.gid), 0);
    std::vector<std::string> command = {"setpriv", "--reuid=" + std::to_string(runner.uid),
                                        "--regid=" + std::to_string(runner.gid), "--init-groups"};
    command.insert(command.end(), c.capabilities.begin(), c.capabilities.end());
    command.push_back(RESPALDO_BINARY);
    const auto result = run_program(command, {"RESPALDO_CONFIG=" + file.string(), "HOME=" + runner.home.string()}, 120s);
    stop(*job);

    EXPECT_EQ(result.status, 0) << result.out << result.err;
    Lines lines;
    for (std::size_t at = 0, end; (end = result.out.find('\n', at)) != std::string::npos; at = end + 1) {
      lines.push_back(result.out.substr(at, end - at));
    }
    ASSERT_EQ(lines.size(), 6u) << result.out << result.err;
    EXPECT_TRUE(has_line(Lines(lines.begin(), lines.begin() + 2), std::regex("\u21bb Aplazado dump.sql: " + c.held_back)))
        << result.out;
    EXPECT_TRUE(has_line(Lines(lines.begin(), lines.begin() + 2), "\u2713 Subido: old.sql")) << result.out;
    EXPECT_EQ(Lines(lines.begin() + 2, lines.end()),
              (Lines{"", "Archivos subidos: 1", "", "\u2713 Archivos eliminados: 1"}));
    EXPECT_EQ(read_file(local() / "dump.sql"), "dump.sql and more");
    EXPECT_FALSE(fs::exists(remote() / "dump.sql"));
    EXPECT_FALSE(fs::exists(remote() / "dump.sql.respaldo-part"));
    EXPECT_EQ(read_file(remote() / "old.sql"), "old.sql");
    EXPECT_FALSE(fs::exists(local() / "old.sql"));
  }
}

// min_age against files modified an hour ago, just now, and an hour ahead of
// the clock (which counts as just now).
TEST_F(DataSafetyTest, FilesModifiedMoreRecentlyThanMinAgeAreLeftForALaterRun) {
  const std::string ago = "modified [0-9]+ s ago, less than min_age \\(";
  const std::string ahead =
      "modified [0-9]+ s in the future by this computer's clock, which counts as just modified: less than min_age \\(";
  // Two in a folder of their own: one goes, one waits, and the folder stays.
  const std::map<std::string, std::string> refusals = {{"hour-old.sql", ago}, {"fresh.sql", ago},
                                                       {"ahead.sql", ahead}, {"db/fresh.sql", ago},
                                                       {"db/hour-old.sql", ago}};
  const struct {
    const char* what;
    int min_age;
    std::set<std::string> sent;
  } cases[] = {
      {"0 sends every file", 0, {"hour-old.sql", "fresh.sql", "ahead.sql", "db/fresh.sql", "db/hour-old.sql"}},
      {"60 s leaves the fresh one and the one ahead", 60, {"hour-old.sql", "db/hour-old.sql"}},
      {"two hours leave the hour-old one too", 7200, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(local());
    fs::remove_all(server->remote_root() / "bk");
    for (const auto& [name, refusal] : refusals) write_file(local() / name, name);
    const auto now = fs::file_time_type::clock::now();
    fs::last_write_time(local() / "hour-old.sql", now - 1h);
    fs::last_write_time(local() / "db" / "hour-old.sql", now - 1h);
    fs::last_write_time(local() / "ahead.sql", now + 1h);
    SftpConfig settings = config();
    settings.MIN_AGE_SECONDS = c.min_age;
    MemoryConsole out;
    const RunSummary summary = main(settings, out);

    for (const auto& [name, refusal] : refusals) {
      SCOPED_TRACE(name);
      const std::string shown = fs::path(name).filename().string();
      if (c.sent.count(name)) {
        EXPECT_TRUE(has_line(out.lines, "\u2713 Subido: " + shown)) << ::testing::PrintToString(out.lines);
        EXPECT_FALSE(fs::exists(local() / name));
        EXPECT_EQ(read_file(remote() / name), name);
      } else {
        EXPECT_TRUE(has_line(out.lines, std::regex("\u21bb Aplazado " + shown + ": " + refusal +
                                                   std::to_string(c.min_age) + " s\\); left for a later run")))
            << ::testing::PrintToString(out.lines);
        EXPECT_EQ(read_file(local() / name), name);
        EXPECT_FALSE(fs::exists(remote() / name));
      }
    }
    EXPECT_TRUE(has_line(out.lines, "Archivos subidos: " + std::to_string(c.sent.size())))
        << ::testing::PrintToString(out.lines);
    // Left for a later run is no failure, and neither is the folder that still
    // holds such a file: no line of the run is a "✗" line.
    EXPECT_FALSE(summary.any_failure());
    EXPECT_FALSE(has_line(out.lines, std::regex("\u2717.*"))) << ::testing::PrintToString(out.lines);
    EXPECT_EQ(fs::exists(local() / "db" / "fresh.sql"), c.sent.count("db/fresh.sql") == 0);
  }
}

// Someone who can write the folder above the local folder swaps it for a link
// to another folder, which holds empty folders, once the upload is done. The
// clean-up works on the folder the run locked, wherever it is now: its files
// and emptied folders go there, and nothing in the other folder does.
TEST_F(DataSafetyTest, TheLocalFolderSwappedForALinkAfterTheUploadIsCleanedUpWhereItIsNow) {
  write_file(local() / "a.txt", "a");
  write_file(local() / "sub" / "b.txt", "b");
  const fs::path other = work.path() / "other";
  for (const char* empty : {"sub", "empty", "deep/er"}) fs::create_directories(other / empty);
  const fs::path moved = work.path() / "local.moved";
  bool swapped = false;
  RunHooks hooks;
  hooks.after_closing = [&] { swapped = testing::swap_folder_for_link(local(), moved, other); };
  MemoryConsole out;
  main(config(), out, get_sftp_connection, hooks);

  ASSERT_TRUE(swapped);
  for (const char* empty : {"sub", "empty", "deep/er"}) EXPECT_TRUE(fs::is_directory(other / empty)) << empty;
  EXPECT_TRUE(fs::is_symlink(local()));
  EXPECT_TRUE(fs::is_empty(moved));
  EXPECT_EQ(Lines(out.lines.begin() + 2, out.lines.end()),
            (Lines{"", "Archivos subidos: 2", "", "\u2713 Archivos eliminados: 2"}));
  EXPECT_EQ(tree(remote()), (std::map<std::string, std::string>{{"a.txt", "a"}, {"sub/b.txt", "b"}}));
}

// The local folder is missing when the run starts, so it locks nothing. The
// folder appears, with files, before the walk, and a second run locks it and
// starts sending them. The first run keeps to what it found at its start: it
// sends and deletes nothing, and the second completes undisturbed.
TEST_F(DataSafetyTest, ALocalFolderMissingAtTheStartStaysMissingForThatRun) {
  TcpProxyOptions slow_link;
  slow_link.client_bytes_per_second = 1024 * 1024;
  TcpProxy slow(server->port(), slow_link);
  std::map<std::string, std::string> files;
  std::unique_ptr<testing::Subprocess> second;
  const ConnectionOpener open = [&](const SftpConfig& c) {
    write_file(local() / "big.bin", std::string(3 * 1024 * 1024, 'b'));
    write_file(local() / "Sub" / "small.txt", "s");
    files = tree(local());
    second = std::make_unique<testing::Subprocess>(
        std::vector<std::string>{RESPALDO_BINARY},
        std::vector<std::string>{"RESPALDO_CONFIG=" + write_settings(config(slow.port()), "", "second.toml").string()});
    for (int i = 0; i < 200 && slow.client_bytes() < 512 * 1024; ++i) std::this_thread::sleep_for(50ms);
    return get_sftp_connection(c);
  };
  MemoryConsole out;
  main(config(), out, open);

  EXPECT_EQ(out.lines, (Lines{"", "Archivos subidos: 0"}));
  ASSERT_GE(slow.client_bytes(), 512u * 1024u) << second->err();
  // The two overlapped: the second was sending all along.
  EXPECT_FALSE(second->exited());
  EXPECT_EQ(second->wait(60s), 0) << second->err();
  EXPECT_EQ(second->err(), "");
  EXPECT_NE(second->out().find("\nArchivos subidos: 2\n\n\u2713 Archivos eliminados: 2\n"), std::string::npos)
      << second->out();
  EXPECT_EQ(tree(remote()), files);
  EXPECT_TRUE(fs::is_empty(local()));
}

TEST_F(DataSafetyTest, AFileReplacedAfterItWasVerifiedSurvivesTheCleanUp) {
  write_file(local() / "report.csv", "old,data");
  write_file(local() / "other.txt", "o");
  RunHooks hooks;
  hooks.after_closing = [&] {
    // Another program replaces the file between the total line and the clean-up.
    write_file(local() / "report.csv.tmp", "new,data");
    fs::rename(local() / "report.csv.tmp", local() / "report.csv");
    fs::last_write_time(local() / "report.csv", fs::last_write_time(local() / "report.csv") + 2s);
  };
  MemoryConsole out;
  main(config(), out, get_sftp_connection, hooks);

  EXPECT_EQ(read_file(local() / "report.csv"), "new,data");
  EXPECT_FALSE(fs::exists(local() / "other.txt"));
  EXPECT_EQ(out.lines.back(), "\u2713 Archivos eliminados: 1");
}

}  // namespace
}  // namespace respaldo

namespace respaldo {
namespace {

// A name spelled like the shortened temporary name of a longer one in the same
// folder: both are on their way at once, and each copy holds its own file.
TEST_F(RealServerTest, ANameSpelledLikeAnotherFilesTemporaryNameKeepsBothCopiesApart) {
  const std::string longer = std::string(250, 'y');
  std::string spelled_alike = temporary_remote_name(longer);
  spelled_alike.resize(spelled_alike.size() - std::string(".respaldo-part").size());
  ASSERT_EQ(spelled_alike.size(), 241u);
  write_file(local() / longer, std::string(300'000, 'L'));
  write_file(local() / spelled_alike, std::string(200'000, 'S'));

  MemoryConsole out;
  main(config(), out);

  EXPECT_EQ(read_file(remote() / longer), std::string(300'000, 'L'));
  EXPECT_EQ(read_file(remote() / spelled_alike), std::string(200'000, 'S'));
  EXPECT_EQ(Lines(out.lines.end() - 3, out.lines.end()), (Lines{"Archivos subidos: 2", "", "\u2713 Archivos eliminados: 2"}));
}

// The remote folder on a disk that takes different names as one, as the disks
// of Windows, macOS, exFAT and many NAS boxes do, mounted for the test.
struct FoldingDiskCase {
  const char* name;
  bool exfat;  // otherwise the disk that compares names after NFC
  // Local files, by their UTF-8 path below the local folder.
  std::vector<std::string> files;
  // Pairs of them that the disk takes as one: of each, one goes and one stays.
  std::vector<std::pair<std::string, std::string>> clashing;
};

class FoldingDiskTest : public RealServerTest, public ::testing::WithParamInterface<FoldingDiskCase> {
 protected:
  void SetUp() override {
    RealServerTest::SetUp();
    if (IsSkipped()) return;
    if (GetParam().exfat) {
      RESPALDO_REQUIRE_MOUNT(testing::ExfatMount);
      exfat_ = std::make_unique<testing::ExfatMount>(server->remote_root() / "bk", server->account());
    } else {
      RESPALDO_REQUIRE_MOUNT(testing::NormalisingMount);
      normalising_ = std::make_unique<testing::NormalisingMount>(server->remote_root() / "bk", server->account());
    }
  }
  void TearDown() override {
    exfat_.reset();
    normalising_.reset();
  }

  std::unique_ptr<testing::ExfatMount> exfat_;
  std::unique_ptr<testing::NormalisingMount> normalising_;
};

TEST_P(FoldingDiskTest, OfTwoNamesTheDiskTakesAsOneOneGoesAndTheOtherStaysWithItsReason) {
  const FoldingDiskCase& c = GetParam();
  // Each file holds its own path, so that a copy tells whose bytes it holds.
  for (const auto& file : c.files) write_file(local() / path_from_utf8(file), file + std::string(100'000, '.'));

  MemoryConsole out;
  main(config(), out);

  const auto still_local = [this](const std::string& file) { return fs::exists(local() / path_from_utf8(file)); };
  std::size_t held_back = 0;
  for (const auto& [first, second] : c.clashing) {
    SCOPED_TRACE(first + " / " + second);
    EXPECT_NE(still_local(first), still_local(second));
    const std::string& stays = still_local(first) ? first : second;
    const std::string& went = still_local(first) ? second : first;
    const std::string stays_name = utf8(path_from_utf8(stays).filename());
    const auto line = std::find_if(out.lines.begin(), out.lines.end(), [&](const std::string& text) {
      return text.rfind("\u2717 Error subiendo " + stays_name + ": the server takes ", 0) == 0;
    });
    ASSERT_NE(line, out.lines.end()) << ::testing::PrintToString(out.lines);
    // It names what it clashes with: the file, or the folder on its way.
    const fs::path went_path = path_from_utf8(went);
    const fs::path stays_path = path_from_utf8(stays);
    auto went_part = went_path.begin();
    auto stays_part = stays_path.begin();
    while (*went_part == *stays_part) ++went_part, ++stays_part;
    EXPECT_NE(line->find(" and " + utf8(*went_part) + " in the same folder"), std::string::npos) << *line;
    ++held_back;
  }
  // Every copy on the server holds the bytes of the file verified under its
  // name; the files that stay are whole.
  for (const auto& file : c.files) {
    SCOPED_TRACE(file);
    if (still_local(file)) {
      EXPECT_EQ(read_file(local() / path_from_utf8(file)), file + std::string(100'000, '.'));
    } else {
      EXPECT_EQ(read_file(remote() / path_from_utf8(file)), file + std::string(100'000, '.'));
    }
  }
  EXPECT_NE(std::find(out.lines.begin(), out.lines.end(),
                      "Archivos subidos: " + std::to_string(c.files.size() - held_back)),
            out.lines.end())
      << ::testing::PrintToString(out.lines);
}

INSTANTIATE_TEST_SUITE_P(
    Disks, FoldingDiskTest,
    ::testing::Values(
        FoldingDiskCase{"ExfatLetterCase",
                        true,
                        {"A.txt", "a.txt", "Dir/x", "dir/x", "\u00c9t\u00e9.txt", "\u00e9t\u00e9.txt"},
                        {{"A.txt", "a.txt"}, {"Dir/x", "dir/x"}, {"\u00c9t\u00e9.txt", "\u00e9t\u00e9.txt"}}},
        FoldingDiskCase{"ExfatKeepsComposedAndDecomposedApart", true, {"caf\u00e9", "cafe\u0301"}, {}},
        FoldingDiskCase{"NormalisingComposition",
                        false,
                        {"caf\u00e9", "cafe\u0301", "A.txt", "a.txt", "Ma\u00f1ana/x", "Man\u0303ana/x"},
                        {{"caf\u00e9", "cafe\u0301"}, {"Ma\u00f1ana/x", "Man\u0303ana/x"}}}),
    testing::CaseName());

// A first run on a tree whose remote folders are all new: the folders are made
// level by level, with no more memory than a flat tree of as many files takes.
TEST_F(RealServerTest, ADeepTreeOfNewFoldersIsSentWholeInTheMemoryOfAFlatOne) {
  constexpr int kLevels = 600;  // one file at each level
  const auto peak_memory_kib = [this](const std::function<fs::path(int)>& folder_of_file) {
    fs::remove_all(local());
    fs::remove_all(remote());
    for (int level = 0; level < kLevels; ++level) {
      write_file(folder_of_file(level) / ("f" + std::to_string(level) + ".txt"), std::to_string(level));
    }
    // With the descriptors an account gets by default on Linux: the walk must
    // not hold two for every level on its way down.
    const auto result = run_program({"prlimit", "--nofile=1024", RESPALDO_BINARY},
                                    {"RESPALDO_CONFIG=" + write_settings(config()).string()}, 120s);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("Archivos subidos: " + std::to_string(kLevels) + "\n"), std::string::npos) << result.out;
    EXPECT_TRUE(fs::is_empty(local()));
    return result.peak_memory_kib;
  };
  [[maybe_unused]] const long flat = peak_memory_kib([this](int) { return local(); });
  fs::path deepest = remote();
  [[maybe_unused]] const long deep = peak_memory_kib([this](int level) {
    fs::path folder = local();
    for (int i = 0; i < level; ++i) folder /= "d";
    return folder;
  });
  for (int i = 0; i < kLevels - 1; ++i) deepest /= "d";
  EXPECT_EQ(read_file(deepest / ("f" + std::to_string(kLevels - 1) + ".txt")), std::to_string(kLevels - 1));
#ifndef __SANITIZE_ADDRESS__
  // (AddressSanitizer keeps freed memory aside for a while, so its peaks say
  // more about how much was allocated than about how much was held.)
  EXPECT_LT(deep, flat + 8 * 1024) << "peak KiB: flat " << flat << ", deep " << deep;
#endif
}


// Names and passwords chosen by someone who wants to steer the run.
class HostileInputTest : public RealServerTest {};

TEST_F(HostileInputTest, NamesNeverLeaveTheRemoteFolderNeverShareACopyAndPrintAsOneLineEach) {
  const std::map<std::string, std::string> carried = {
      {"col/x.txt", "slash"},
      {"same", "plain"},
      {"a\n\u2713 Subido: FORGED.txt", "newline"},
      {"b\nArchivos subidos: 999", "newline 2"},
      {"cr\rover", "carriage return"},
      {"\x1b[31mred", "escape"},
      {"bad\xff\xfe.bin", "invalid UTF-8"},
      {"ñandú", "letters"},
  };
  const std::map<std::string, std::string> refused = {
      {"..\\..\\..\\..\\.ssh\\authorized_keys", "ssh-ed25519 AAAA planted"},
      {"col\\x.txt", "backslash"},
      {"same\\", "trailing backslash"},
  };
  for (const auto& [name, content] : carried) write_file(local() / name, content);
  for (const auto& [name, content] : refused) write_file(local() / name, content);

  const auto result = run_respaldo(write_settings(config()));
  EXPECT_EQ(result.status, 0) << result.err;

  // Every request names a place inside the remote folder or one of the
  // folders above it that the run makes sure of, never a ".." component.
  const std::string inside = remote().string() + "/";
  for (const auto& request : server->sftp_request_records()) {
    for (const std::string& path : {request.path, request.new_path}) {
      if (path.empty()) continue;
      EXPECT_EQ(path.find("/.."), std::string::npos) << request.op << " " << path;
      EXPECT_TRUE(path.rfind(inside, 0) == 0 || inside.rfind(path, 0) == 0) << request.op << " " << path;
    }
  }
  EXPECT_FALSE(fs::exists(server->account().home / ".ssh" / "authorized_keys") &&
               read_file(server->account().home / ".ssh" / "authorized_keys").find("planted") != std::string::npos);

  // The server holds exactly the carried files, each with its own content;
  // the refused ones stay here, and only they.
  EXPECT_EQ(tree(remote()), carried);
  EXPECT_EQ(tree(local()), refused);

  // One line per file, none broken, none forged, all valid UTF-8.
  Lines lines;
  std::string rest = result.out;
  for (auto end = rest.find('\n'); end != std::string::npos; end = rest.find('\n')) {
    lines.push_back(rest.substr(0, end));
    rest.erase(0, end + 1);
  }
  const std::string backslash = ": the name holds a backslash, which remote paths take as a folder separator; the "
                                "file is never sent until it is renamed";
  EXPECT_EQ(sorted(Lines(lines.begin(), lines.begin() + 11)),
            sorted({"\u2713 Subido: x.txt", "\u2713 Subido: same", "\u2713 Subido: a\\n\u2713 Subido: FORGED.txt",
                    "\u2713 Subido: b\\nArchivos subidos: 999", "\u2713 Subido: cr\\rover", "\u2713 Subido: \\x1b[31mred",
                    "\u2713 Subido: bad\\xff\\xfe.bin", "\u2713 Subido: ñandú",
                    "\u2717 Error subiendo ..\\..\\..\\..\\.ssh\\authorized_keys" + backslash,
                    "\u2717 Error subiendo col\\x.txt" + backslash, "\u2717 Error subiendo same\\" + backslash}));
  EXPECT_EQ(Lines(lines.begin() + 11, lines.begin() + 13), (Lines{"", "Archivos subidos: 8"}));
}

TEST_F(HostileInputTest, APreviousCopySurvivesAConnectionCutWhileItIsBeingReplaced) {
  write_file(remote() / "base.sql", "the previous run's copy");
  testing::give_to_test_account(server->remote_root() / "bk");
  write_file(local() / "base.sql", std::string(4 * 1024 * 1024, 'n'));
  TcpProxyOptions options;
  options.cut_after_client_bytes = 1024 * 1024;
  TcpProxy proxy(server->port(), options);
  // The run ends at the cut, as one without tries does.
  SftpConfig cut_run = config(proxy.port());
  cut_run.RETRIES = 0;

  const auto result = run_respaldo(write_settings(cut_run));

  EXPECT_EQ(result.status, 1) << result.out << result.err;
  EXPECT_EQ(read_file(remote() / "base.sql"), "the previous run's copy");
  EXPECT_EQ(read_file(local() / "base.sql").size(), 4u * 1024 * 1024);

  // The next run replaces the copy, and the temporary one left behind with it.
  const auto next = run_respaldo(write_settings(config()));
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(read_file(remote() / "base.sql").size(), 4u * 1024 * 1024);
  EXPECT_FALSE(fs::exists(remote() / "base.sql.respaldo-part"));
  EXPECT_FALSE(fs::exists(local() / "base.sql"));
}

TEST_F(HostileInputTest, ARefusedPasswordIsReportedWholeWhateverThePasswordLooksLike) {
  write_file(local() / "a.txt", "a");
  for (const std::string& password : {std::string("a"), std::string("s"), server->account().user}) {
    SCOPED_TRACE(password);
    SftpConfig c = config();
    c.SFTP_PASS = password;
    const auto result = run_respaldo(write_settings(c));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err.rfind("respaldo: the server refused the password login", 0), 0u) << result.err;
    EXPECT_EQ(result.err.find("***"), std::string::npos) << result.err;
    if (password.size() > 1) {
      EXPECT_EQ(result.err.find(password), std::string::npos) << result.err;
    }
  }
  EXPECT_TRUE(fs::exists(local() / "a.txt"));
}

}  // namespace
}  // namespace respaldo
