// The other SFTP servers of tests/support do what the tests rely on: a stop
// ends the sessions too, requests show in their logs, and the asyncssh server
// misbehaves exactly as asked. A client of asyncssh's own, run by Debian's
// python3, talks to them here: it can wait on a login and send raw SFTP
// packets, which OpenSSH's clients cannot be made to.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/asyncssh_test_server.h"
#include "support/proftpd_test_server.h"
#include "support/sftp_test_server.h"
#include "support/ssh_test_server.h"
#include "support/subprocess.h"

namespace respaldo::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPython = "/usr/bin/python3";

// Imports and the connection every client below starts with: argv[1..3] are
// port, user and password; the server's host key is not checked, the server
// is the test's own on loopback.
const std::string kClientStart = R"(
import asyncio, struct, sys, warnings
warnings.simplefilter('ignore')
import asyncssh
port, user, password = int(sys.argv[1]), sys.argv[2], sys.argv[3]
def connect(**options):
    return asyncssh.connect('127.0.0.1', port, username=user, password=password,
                            known_hosts=None, **options)
)";

std::vector<std::string> client_argv(const std::string& body, const SftpTestServer& server,
                                     const std::vector<std::string>& more_arguments = {}) {
  std::vector<std::string> argv = {kPython,       "-c",          kClientStart + body, std::to_string(server.port()),
                                   server.user(), server.password()};
  argv.insert(argv.end(), more_arguments.begin(), more_arguments.end());
  return argv;
}

// "CLOSE HANDLE" as "CLOSE": ProFTPD logs a close by its handle, which is
// new each time.
std::vector<std::string> without_handles(std::vector<std::string> requests) {
  for (auto& request : requests) {
    if (request.rfind("CLOSE ", 0) == 0) request = "CLOSE";
  }
  return requests;
}

#define RESPALDO_REQUIRE_SERVER(ServerType)                              \
  do {                                                                   \
    RESPALDO_REQUIRE_ROOT();                                             \
    const std::string respaldo_unavailable_because =                     \
        ServerType::unavailable_reason();                                \
    if (!respaldo_unavailable_because.empty()) {                         \
      GTEST_SKIP() << respaldo_unavailable_because;                      \
    }                                                                    \
  } while (false)

TEST(ProftpdTestServerTest, UploadsShowInTheRequestLogAndStoppingEndsOpenSessions) {
  RESPALDO_REQUIRE_SERVER(ProftpdTestServer);
  auto server = std::make_unique<ProftpdTestServer>();
  const std::string file = server->remote_root() + "/f.txt";
  // Writes a file (its remote path is argv[4]) and renames it, then waits for the connection to go (two minutes at most).
  Subprocess session(client_argv(R"(
async def main():
    async with connect() as conn:
        async with conn.start_sftp_client() as sftp:
            async with sftp.open(sys.argv[4], 'wb') as f:
                await f.write(b'by proftpd')
            await sftp.posix_rename(sys.argv[4], sys.argv[4] + '.renamed')
        print('started', flush=True)
        await asyncio.wait_for(conn.wait_closed(), 120)
        print('closed', flush=True)
asyncio.run(main())
)",
                                 *server, {file}));
  ASSERT_TRUE(session.wait_for_output("started", 30s)) << session.err() << server->logs();
  EXPECT_EQ(server->read_remote_file(file + ".renamed"), "by proftpd");
  EXPECT_EQ(without_handles(server->requests()),
            (std::vector<std::string>{"OPEN " + file, "CLOSE", "RENAME " + file + " " + file + ".renamed",
                                      "EXTENDED posix-rename@openssh.com"}));
  server.reset();
  EXPECT_EQ(session.wait(30s), 0) << session.err();
  EXPECT_NE(session.out().find("closed"), std::string::npos);
}

TEST(AsyncsshTestServerTest, StallingTheLoginSendsDebugMessagesAndNeverLetsIn) {
  RESPALDO_REQUIRE_SERVER(AsyncsshTestServer);
  AsyncsshTestServer server(AsyncsshOptions{AsyncsshMisbehaviour::kStallLogin});
  // Counts the server's debug messages while the login waits, for as long as
  // it takes to see two (20 s at most).
  const RunResult client = run_program(client_argv(R"(
seen = asyncio.Event()
count = 0
class Client(asyncssh.SSHClient):
    def debug_msg_received(self, msg, lang, always_display):
        global count
        count += 1
        if count == 2:
            seen.set()
async def main():
    login = asyncio.ensure_future(connect(client_factory=Client))
    await asyncio.wait_for(seen.wait(), 20)
    print('logged in' if login.done() and not login.exception() else 'still waiting')
asyncio.run(main())
)",
                                                   server),
                                       {}, 60s);
  EXPECT_EQ(client.status, 0) << client.err << server.logs();
  EXPECT_EQ(client.out, "still waiting\n");
  EXPECT_NE(server.server_log().find("stalling the password check of " + server.user()), std::string::npos)
      << server.logs();
}

TEST(AsyncsshTestServerTest, ASecondVersionAnswersTheFirstRequestAndThenNothingIs) {
  RESPALDO_REQUIRE_SERVER(AsyncsshTestServer);
  AsyncsshTestServer server(AsyncsshOptions{AsyncsshMisbehaviour::kSecondVersion});
  // SFTP by hand: the packet types that come back, and whether a later
  // request gets any answer within two seconds.
  const RunResult client = run_program(client_argv(R"(
async def main():
    async with connect() as conn:
        stdin, stdout, _ = await conn.open_session(subsystem='sftp', encoding=None)
        async def packet_type():
            length = struct.unpack('>I', await stdout.readexactly(4))[0]
            return (await stdout.readexactly(length))[0]
        def send_stat(request_id):
            body = struct.pack('>BII', 17, request_id, 7) + b'/remote'
            stdin.write(struct.pack('>I', len(body)) + body)
        stdin.write(struct.pack('>IBI', 5, 1, 3))
        print('version', await packet_type())
        send_stat(1)
        print('answer', await packet_type())
        send_stat(2)
        try:
            await asyncio.wait_for(packet_type(), 2)
            print('answered')
        except asyncio.TimeoutError:
            print('silent')
asyncio.run(main())
)",
                                                   server),
                                       {}, 60s);
  EXPECT_EQ(client.status, 0) << client.err << server.logs();
  // SSH_FXP_VERSION is 2; a status or attributes would be 101 or 105.
  EXPECT_EQ(client.out, "version 2\nanswer 2\nsilent\n");
}

TEST(AsyncsshTestServerTest, FilesAreTheAccountsBelowTheRootAndFailuresAreLogged) {
  RESPALDO_REQUIRE_SERVER(AsyncsshTestServer);
  AsyncsshTestServer server;
  const RunResult client = run_program(client_argv(R"(
async def main():
    async with connect() as conn:
        async with conn.start_sftp_client() as sftp:
            async with sftp.open('/remote/f.txt', 'wb') as f:
                await f.write(b'by asyncssh')
            try:
                await sftp.mkdir('/not-the-accounts')
            except asyncssh.SFTPError as e:
                print('refused')
asyncio.run(main())
)",
                                                   server),
                                       {}, 60s);
  EXPECT_EQ(client.status, 0) << client.err << server.logs();
  EXPECT_EQ(client.out, "refused\n");
  EXPECT_EQ(server.read_remote_file("/remote/f.txt"), "by asyncssh");
  struct stat st {};
  ASSERT_EQ(::stat(server.disk_path("/remote/f.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, test_account().uid);
  const std::vector<SftpRequest> records = server.request_records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().op, "mkdir");
  EXPECT_EQ(records.back().path, "/not-the-accounts");
  EXPECT_EQ(records.back().error, "Permission denied");
}

}  // namespace
}  // namespace respaldo::testing
