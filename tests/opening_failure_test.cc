// Runs and checks against a real OpenSSH server on loopback that cannot open
// the connection: the mistakes made when setting up, each named with what to
// do about it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/failure.h"
#include "support/file_access.h"
#include "support/named_cases.h"
#include "support/real_server_test.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace respaldo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;
using testing::run_program;
using testing::SshServerOptions;
using testing::SshTestServer;
using testing::write_file;
using testing::RealServerTest;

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
  // A single space means no password line at all, as empty is already taken for the account's own
  // password. Any other text goes into the settings file unchanged, so it must be a whole line
  // with its newline.
  std::string password_line;        // empty: the account's password, in the file
  // Text given here is written to known_hosts_custom in the work folder, the path that an expected
  // message may name.
  std::string known_hosts;          // empty: the server's own known_hosts file
  std::vector<std::string> env;
  // Cases that get as far as a connection attempt end with 1; the two whose known_hosts file has
  // no entry for the host and port expect 2.
  int status = 1;
  // Whether the password went to the server; when not, sshd's log must show
  // no password attempt.
  bool password_sent = false;
  // Each part is searched for on its own in the error output, so their order is not checked.
  std::vector<std::string> message_parts;
  std::vector<std::string> absent_parts;
};

// One mistake and what must come of it. The setup is a function because ports, keys and the
// account are known only once the server runs; the table itself is built before that.
struct OpeningFailure {
  std::string name;
  // Anything other than ed25519 alone makes the test start a server with these types before it
  // calls setup.
  std::vector<std::string> host_key_types{"ed25519"};
  std::function<OpeningSetup(const SshTestServer& server, const fs::path& work)> setup;
};

constexpr const char* kWrongPassword = "wrong-Secret-42";

// A known_hosts line naming `name` by its hash only, as ssh-keygen -H writes it.
std::string hashed_known_hosts_line(const fs::path& work, const std::string& name, const std::string& key) {
  // ssh-keygen -H rewrites the file in place, so the hashed line is read back from the same path.
  const fs::path file = work / "to_hash";
  write_file(file, name + " " + key + "\n");
  const auto hashed = run_program({"ssh-keygen", "-H", "-f", file.string()}, {}, 60s);
  // An ASSERT cannot be used in a function that returns a value; after a failure here the caller
  // still gets the file's text, perhaps unhashed.
  EXPECT_EQ(hashed.status, 0) << hashed.err;
  return read_file(file);
}

const OpeningFailure kOpeningFailures[] = {
    {"MistypedPort", {"ed25519"},
     [](const SshTestServer& server, const fs::path&) {
       OpeningSetup s;
       // known_hosts stays the server's own, so it names only the real port: with the server on
       // 40022 the settings say 40023, and the message must show both. The missing key has to be
       // noticed before connecting, or a refused connection could be reported instead.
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
       // One readable entry and one hashed entry for an unrelated name. A hash cannot be turned
       // back into its name, so the message can list the first but only count the second.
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
       // The settings name the user, so the message must not say that it is the default one.
       s.absent_parts = {"default"};
       return s;
     }},
    {"WrongPasswordFromACommand", {"ed25519"},
     [](const SshTestServer& server, const fs::path& work) {
       OpeningSetup s;
       const fs::path script = work / "print-password";
       write_file(script, std::string("#!/bin/sh\necho ") + kWrongPassword + "\n");
       // The script is run directly, not through a shell given its path, so it needs the execute
       // permission.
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
       // The password is correct, which leaves the user as the only reason for the refusal.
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
       // The entry matches host and port, so the lookup succeeds; it is the key type that has
       // nothing in common with a server started with ecdsa only.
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
       // Without an entry for port 1 the run would stop at the known_hosts lookup, as with the
       // mistyped port, and never try to connect.
       s.known_hosts = "[127.0.0.1]:1 " + server.host_public_key("ed25519") + "\n";
       s.message_parts = {"cannot connect to 127.0.0.1 port 1: Connection refused; check the port"};
       return s;
     }},
};

class OpeningFailureTest : public RealServerTest, public ::testing::WithParamInterface<OpeningFailure> {};

TEST_P(OpeningFailureTest, TheRunAndTheCheckSayWhatIsWrongAndWhatToDo) {
  const OpeningFailure& c = GetParam();
  // This must come before setup, which reads the port and keys of whichever server is then
  // running.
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

  // Both modes use the same settings, and the first must leave files and server as they were for
  // the second to start from the same state.
  for (const bool check : {false, true}) {
    SCOPED_TRACE(check ? "--check" : "run");
    // Marks where the log stands now, so that the search below sees only what this round added.
    const std::string sshd_log_before = server->sshd_log();
    const auto result = check ? run_program({RESPALDO_BINARY, "--check"}, env, 120s)
                              : run_program({RESPALDO_BINARY}, env, 120s);
    EXPECT_EQ(result.status, s.status) << result.err;
    // A check may print to standard output, so there only the passwords are looked for.
    if (!check) {
      EXPECT_EQ(result.out, "");
    }
    EXPECT_EQ(result.err.rfind("respaldo: ", 0), 0u) << result.err;
    // One newline in all: the whole failure is told on a single line.
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    for (const auto& part : s.message_parts) EXPECT_NE(result.err.find(part), std::string::npos) << part;
    for (const auto& part : s.absent_parts) EXPECT_EQ(result.err.find(part), std::string::npos) << part;
    // Both passwords are looked for in every case, whichever one it used.
    for (const std::string& secret : {server->account().password, std::string(kWrongPassword)}) {
      EXPECT_EQ(result.err.find(secret), std::string::npos) << result.err;
      EXPECT_EQ(result.out.find(secret), std::string::npos) << result.out;
    }
    if (!s.password_sent) {
      const std::string sshd_log = server->sshd_log().substr(sshd_log_before.size());
      EXPECT_EQ(sshd_log.find("method password"), std::string::npos) << sshd_log;
    }
    // A run deletes local files it has sent, so the file still being there shows that none went.
    EXPECT_TRUE(fs::exists(local() / "a.txt"));
    EXPECT_FALSE(fs::exists(server->remote_root() / "bk"));
  }
}

INSTANTIATE_TEST_SUITE_P(Mistakes, OpeningFailureTest, ::testing::ValuesIn(kOpeningFailures), testing::CaseName());

}  // namespace
}  // namespace respaldo
