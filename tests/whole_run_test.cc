// Whole runs against a real OpenSSH server on loopback, in-process where the
// test needs to look inside and as the real program where the exit status and
// the two output streams matter: the tree copied, verified and cleaned up, the
// requests in their order, and the host key and password checked before
// anything is sent.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "fs/file_reader.h"
#include "fs/path_text.h"
#include "run/backup_run.h"
#include "support/file_access.h"
#include "support/lines.h"
#include "support/real_server_test.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "support/toml_text.h"

namespace respaldo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;
using testing::run_program;
using testing::SshServerOptions;
using testing::write_file;
using testing::Lines;
using testing::sorted;
using testing::RealServerTest;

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
                   // (No run moved a copy aside on this server, so nothing is
                   // asked of the aside name.)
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
      // The mark the failing case looks for is what sshd logs of a connection.
      EXPECT_NE(server->sshd_log().find("Connection from", sshd_log_before.size()), std::string::npos);
      const auto check = run_program({RESPALDO_BINARY, "--check"}, {"RESPALDO_CONFIG=" + settings.string()}, 120s);
      EXPECT_EQ(check.status, 0) << check.err;
      EXPECT_NE(check.out.find("\nPassword: from password_command [\"cat\", ...]\n"),
                std::string::npos)
          << check.out;
      EXPECT_EQ(check.out.find(password), std::string::npos);
    } else {
      // Not even a connection. The log may still grow by the previous
      // case's goodbye (sshd writes it after the client has gone), so look
      // for a new connection rather than for a log that did not change.
      const std::string sshd_log_after = server->sshd_log();
      ASSERT_GE(sshd_log_after.size(), sshd_log_before.size());
      EXPECT_EQ(sshd_log_after.compare(0, sshd_log_before.size(), sshd_log_before), 0);
      EXPECT_EQ(sshd_log_after.find("Connection from", sshd_log_before.size()), std::string::npos)
          << sshd_log_after.substr(sshd_log_before.size());
      EXPECT_TRUE(fs::exists(local() / "a.txt"));
      EXPECT_FALSE(fs::exists(server->remote_root() / "bk"));
    }
  }
}

}  // namespace
}  // namespace respaldo
