// Tests of the test helpers themselves, against the real OpenSSH tools and
// the real file system, so a broken helper shows up here and not as a
// puzzling failure in a test of the program.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "support/capabilities.h"
#include "support/folding_mounts.h"
#include "support/ssh_test_server.h"
#include "support/subprocess.h"
#include "support/tcp_proxy.h"
#include "support/temp_dir.h"

namespace respaldo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Prints both texts on failure, which EXPECT_TRUE(find(...)) would not.
::testing::AssertionResult Contains(const std::string& text,
                                    const std::string& part) {
  // An empty part is found in any text, so a caller that passes one checks nothing.
  if (text.find(part) != std::string::npos) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "\"" << part << "\" not found in:\n"
                                       << text;
}

// ---------------------------------------------------------------- TempDir

TEST(TempDirTest, WritesNestedFilesAndRemovesEverythingAtTheEnd) {
  // Declared outside the inner block so the path can still be checked after the TempDir that made
  // it is destroyed.
  fs::path kept;
  {
    TempDir dir;
    kept = dir.path();
    ASSERT_TRUE(fs::is_directory(kept));
    EXPECT_EQ(kept.parent_path(), fs::path("/tmp"));

    // The length is given because a string built from the bare literal would end at the NUL after
    // "a". The five bytes also include one that is not valid UTF-8 and a newline, so a text-mode
    // or C-string shortcut in the helpers would show.
    const std::string binary("a\0b\xff\n", 5);
    write_file(dir.path() / "x" / "y" / "f.bin", binary);
    EXPECT_EQ(read_file(dir.path() / "x" / "y" / "f.bin"), binary);
    write_file(dir.path() / "x" / "y" / "f.bin", "shorter");
    EXPECT_EQ(read_file(dir.path() / "x" / "y" / "f.bin"), "shorter");

    // Locked-down folders inside must not stop the cleanup.
    fs::permissions(dir.path() / "x" / "y", fs::perms::none);
  }
  EXPECT_FALSE(fs::exists(kept));
  // A missing file has to surface as an exception. If it came back as an empty string, a test
  // could mistake a file that was never written for an empty one.
  EXPECT_THROW(read_file(kept / "x"), std::runtime_error);
}

// ------------------------------------------------------------- Subprocess

struct ExitCase {
  const char* script;
  // Either the exit code itself or, for a child ended by a signal, 128 plus the signal number, as
  // shells report it: SIGTERM is 15, so 143, and SIGKILL is 9, so 137.
  int expected;
};

class SubprocessExitTest : public ::testing::TestWithParam<ExitCase> {};

// In the scripts, $$ is the shell's own process id, so the "kill" cases make the direct child die
// of the signal instead of exiting with a code.
TEST_P(SubprocessExitTest, ReportsExitCodeOrSignal) {
  const RunResult r = run_program({"/bin/sh", "-c", GetParam().script});
  EXPECT_EQ(r.status, GetParam().expected) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, SubprocessExitTest,
    ::testing::Values(ExitCase{"exit 0", 0}, ExitCase{"exit 3", 3},
                      ExitCase{"exit 255", 255},
                      ExitCase{"kill -TERM $$", 128 + SIGTERM},
                      ExitCase{"kill -KILL $$", 128 + SIGKILL},
                      // SIGPIPE must be at its default in the child even if
                      // the test binary ignores it.
                      ExitCase{"kill -PIPE $$", 128 + SIGPIPE}));

// Three variables cover the three ways a name can reach the child: inherited untouched, inherited
// but replaced, and present only in the list given to run_program.
TEST(SubprocessTest, CapturesOutputSeparatelyAndPassesEnvironment) {
  ::setenv("RESPALDO_SELFTEST_KEPT", "kept", 1);
  ::setenv("RESPALDO_SELFTEST_REPLACED", "old", 1);
  // The final read fails at once only if the child's stdin is at its end. With the test's own
  // terminal as stdin it would wait for a key press, so "no-input" in the output shows that stdin
  // was not passed through.
  const RunResult r = run_program(
      {"/bin/sh", "-c",
       "echo \"$RESPALDO_SELFTEST_KEPT $RESPALDO_SELFTEST_REPLACED "
       "$RESPALDO_SELFTEST_NEW\"; echo oops >&2; read x || echo no-input"},
      {"RESPALDO_SELFTEST_REPLACED=new", "RESPALDO_SELFTEST_NEW=added"});
  ::unsetenv("RESPALDO_SELFTEST_KEPT");
  ::unsetenv("RESPALDO_SELFTEST_REPLACED");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "kept new added\nno-input\n");
  EXPECT_EQ(r.err, "oops\n");
}

TEST(SubprocessTest, WaitsForOutputAndDeliversSignals) {
  // exec puts sleep in the shell's place under the same process id, so the signal sent below hits
  // the sleeping program itself and not a shell that waits for it.
  Subprocess p({"/bin/sh", "-c", "echo ready; exec sleep 30"});
  // Waiting for the text first makes sure the script is running before it is probed and signalled.
  ASSERT_TRUE(p.wait_for_output("ready", 10s)) << p.err();
  EXPECT_FALSE(p.exited());
  p.send_signal(SIGINT);
  // SIGINT is 2, so the expected status is 130. The 10 s limit is shorter than the 30 s sleep, so
  // the status cannot come from sleep finishing by itself.
  EXPECT_EQ(p.wait(10s), 128 + SIGINT);
  EXPECT_EQ(p.out(), "ready\n");
}

// The child ends without printing the awaited text, so wait_for_output has to give up with false.
// That must not use up the exit status, which wait still returns afterwards.
TEST(SubprocessTest, OutputNeverWrittenIsReportedOnceTheChildEnds) {
  Subprocess p({"/bin/sh", "-c", "echo something-else"});
  EXPECT_FALSE(p.wait_for_output("ready", 10s));
  EXPECT_EQ(p.wait(1s), 0);
}

// The thread ends as soon as the constructor returns, and that alone must kill the child. So a
// Subprocess has to be started on a thread that lives at least as long as the child is needed; one
// created on a short-lived worker thread is killed early.
TEST(SubprocessTest, ChildDiesWithTheThreadThatStartedIt) {
  // Owned by the test and not by the starter thread, because the object must still be there to
  // collect the status after that thread has been joined.
  std::unique_ptr<Subprocess> child;
  std::thread starter([&] {
    child =
        std::make_unique<Subprocess>(std::vector<std::string>{"sleep", "120"});
  });
  starter.join();
  // SIGKILL gives 137. The sleep lasts 120 s and the wait 30 s, so a child that outlived its
  // thread cannot pass by ending normally.
  EXPECT_EQ(child->wait(30s), 128 + SIGKILL);
}

TEST(SubprocessTest, StartsWithClosedStreamsOrStdoutOnAPipeWhenAsked) {
  // The shell reports which of its descriptors 0 and 1 are open.
  const std::string probe =
      "for fd in 0 1; do if [ -e /proc/$$/fd/$fd ]; then echo $fd open >&2; "
      "else echo $fd closed >&2; fi; done; echo piped 2>/dev/null; exit 0";
  // The probe reports on stderr because stdout may be closed here. Its last echo then fails, which
  // is why the complaint goes to /dev/null and an explicit exit 0 follows: otherwise err() would
  // hold an extra line and the status would be the failed echo's.
  SubprocessOptions closed;
  closed.close_stdin = true;
  closed.close_stdout = true;
  Subprocess both_closed({"/bin/bash", "-c", probe}, {}, {}, closed);
  EXPECT_EQ(both_closed.wait(10s), 0);
  EXPECT_EQ(both_closed.err(), "0 closed\n1 closed\n");
  // With stdout closed there is no pipe to read from, and -1 stands for that.
  EXPECT_EQ(both_closed.stdout_pipe(), -1);

  SubprocessOptions piped;
  // In this mode the output stays in the pipe for the test to read itself, so out() remains empty
  // even though the child printed something.
  piped.stdout_to_pipe = true;
  Subprocess to_pipe({"/bin/bash", "-c", probe}, {}, {}, piped);
  EXPECT_EQ(to_pipe.wait(10s), 0);
  EXPECT_EQ(to_pipe.err(), "0 open\n1 open\n");
  EXPECT_EQ(to_pipe.out(), "");
  // Zeroed and larger than the expected text, so the conversion to a string below stops right
  // after the bytes that were read.
  char buffer[16] = {};
  ASSERT_GE(to_pipe.stdout_pipe(), 0);
  // Reading after the child has ended still works, since a pipe keeps its data while the reading
  // end is open. The count is five letters and the newline.
  EXPECT_EQ(::read(to_pipe.stdout_pipe(), buffer, sizeof buffer), 6);
  EXPECT_EQ(std::string(buffer), "piped\n");
}

TEST(SubprocessTest, UnknownProgramThrows) {
  // A program that cannot be started is reported by the constructor, so a caller never holds an
  // object for a child that did not start.
  EXPECT_THROW(Subprocess({"/nonexistent/program"}), std::runtime_error);
}

// ---------------------------------------------------- sftp-server log parsing

TEST(SftpLogTest, ParsesRequestsAndAttachesFailures) {
  // Lines as OpenSSH 9.2's sftp-server writes them with -e (CR LF ends).
  const std::string log =
      "session opened for local user u from [127.0.0.1]\r\n"
      "received client version 3\r\n"
      "realpath \".\"\r\n"
      "mkdir name \"/r/a b\" mode 0777\r\n"
      "stat name \"/r/a b/f.txt\"\r\n"
      "sent status No such file\r\n"
      "open \"/r/a b/f.txt\" flags WRITE,CREATE,TRUNCATE mode 0644\r\n"
      "debug1: request 5: sent handle handle 0\r\n"
      "debug1: request 7: write \"/r/a b/f.txt\" (handle 0) off 0 len 6\r\n"
      "sent status Success\r\n"
      "set \"/r/a b/f.txt\" modtime 20261215-04:03:21\r\n"
      "fsync \"/r/a b/f.txt\"\r\n"
      "close \"/r/a b/f.txt\" bytes read 0 written 6\r\n"
      "posix-rename old \"/r/a b/f.txt\" new \"/r/g.txt\"\r\n"
      "remove name \"/r/x\"\r\n"
      "sent status Permission denied\r\n"
      "users-groups-by-id: 2 users, 0 groups\r\n"
      "session closed for local user u from [127.0.0.1]\r\n";
  // A "sent status" line belongs to the request before it: "No such file" becomes the error of the
  // stat, while "Success" after the write leaves its error empty. Session, version, handle and
  // users-groups lines yield no record. The write is recognised behind its "debug1: request 7:"
  // prefix, and quoted paths keep their spaces.
  const auto records = parse_sftp_log(log);
  std::vector<std::string> flat;
  for (const auto& r : records) {
    // Joining the fields with bars lets one comparison cover all records and print them whole on a
    // mismatch. A mkdir has no second path and no error, so it reads "mkdir|/r/a b||mode 0777|"
    // with those places empty.
    flat.push_back(r.op + "|" + r.path + "|" + r.new_path + "|" + r.details +
                   "|" + r.error);
  }
  EXPECT_EQ(flat, (std::vector<std::string>{
                      "realpath|.|||", "mkdir|/r/a b||mode 0777|",
                      "stat|/r/a b/f.txt|||No such file",
                      "open|/r/a b/f.txt||flags WRITE,CREATE,TRUNCATE "
                      "mode 0644|",
                      "write|/r/a b/f.txt||(handle 0) off 0 len 6|",
                      "set|/r/a b/f.txt||modtime 20261215-04:03:21|",
                      "fsync|/r/a b/f.txt|||",
                      "close|/r/a b/f.txt||bytes read 0 written 6|",
                      "posix-rename|/r/a b/f.txt|/r/g.txt||",
                      "remove|/r/x|||Permission denied"}));
}

// ------------------------------------------------------------- SSH server

std::string sftp_target(const SshTestServer& server) {
  // The port is left out because the tools take it differently: sftp with -P, ssh with -p. Callers
  // add it themselves.
  return server.account().user + "@" + server.host();
}

// Runs OpenSSH's sftp in batch mode with the fixture's client key.
RunResult run_sftp_with_key(const SshTestServer& server,
                            const fs::path& known_hosts,
                            const std::string& batch,
                            std::vector<std::string> extra_options = {}) {
  // Lives until the function returns, so the batch file is still there for the whole run of sftp.
  TempDir work;
  write_file(work.path() / "batch", batch);
  // These options make the result depend on the arguments alone. Only the given known_hosts file
  // is consulted, an unknown host is refused instead of added, no key from an agent is tried, and
  // nothing prompts.
  std::vector<std::string> argv = {"sftp",
                                   "-b",
                                   (work.path() / "batch").string(),
                                   "-i",
                                   server.client_key().string(),
                                   "-o",
                                   "UserKnownHostsFile=" + known_hosts.string(),
                                   "-o",
                                   "GlobalKnownHostsFile=/dev/null",
                                   "-o",
                                   "StrictHostKeyChecking=yes",
                                   "-o",
                                   "BatchMode=yes",
                                   "-o",
                                   "IdentitiesOnly=yes",
                                   "-P",
                                   std::to_string(server.port())};
  // Placed before the target because options must precede it. OpenSSH keeps the first value it
  // sees for an option, so an extra option can add a setting but not change one from the list
  // above.
  argv.insert(argv.end(), extra_options.begin(), extra_options.end());
  argv.push_back(sftp_target(server));
  return run_program(argv, {}, 60s);
}

TEST(SshTestServerTest, OpenSshClientUploadsAndTheLogShowsItsRequests) {
  RESPALDO_REQUIRE_ROOT();
  const auto started = std::chrono::steady_clock::now();
  SshTestServer server;
  // Puts the start-up time into the test report without judging it, so a slow machine does not
  // fail the test.
  RecordProperty(
      "server_start_ms",
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - started)
                           .count()));

  TempDir local;
  write_file(local.path() / "f.txt", "hello sftp\n");
  const fs::path dir = server.remote_root() / "a";
  // In batch mode sftp stops with a non-zero status at the first command that fails, so the status
  // check below covers the mkdir, the put and the ls together.
  const RunResult r = run_sftp_with_key(
      server, server.known_hosts_file(),
      "mkdir " + dir.string() + "\nput " + (local.path() / "f.txt").string() +
          " " + (dir / "f.txt").string() + "\nls " + dir.string() + "\n");
  ASSERT_EQ(r.status, 0) << r.err << "\nsshd log:\n" << server.sshd_log();
  EXPECT_TRUE(Contains(r.out, (dir / "f.txt").string()));

  // The upload really happened, as the test account.
  EXPECT_EQ(read_file(dir / "f.txt"), "hello sftp\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "f.txt").c_str(), &st), 0);
  // The test itself runs as root, so this ownership shows that the session on the server had
  // switched to the account before it created the file.
  EXPECT_EQ(st.st_uid, server.account().uid);

  const auto requests = server.sftp_requests();
  // Gives the index of the first matching request, or the number of requests when there is none.
  const auto position = [&](const std::string& request) {
    return std::find(requests.begin(), requests.end(), request) -
           requests.begin();
  };
  const std::string file = (dir / "f.txt").string();
  const auto mkdir_at = position("mkdir " + dir.string());
  const auto open_at = position("open " + file);
  const auto close_at = position("close " + file);
  const auto n = static_cast<long>(requests.size());
  // The three comparisons together also prove that each request is present. A missing one gets
  // position n: without the mkdir, n would have to be less than open_at, which is at most n. The
  // last line rules out a missing close.
  EXPECT_LT(mkdir_at, open_at) << server.sftp_log();
  EXPECT_LT(open_at, close_at) << server.sftp_log();
  EXPECT_LT(close_at, n) << server.sftp_log();

  // Lets a test look only at the requests of its next step. Both the raw text and the list parsed
  // from it must start afresh.
  server.clear_sftp_log();
  EXPECT_EQ(server.sftp_log(), "");
  EXPECT_TRUE(server.sftp_requests().empty());
}

TEST(SshTestServerTest, PasswordLoginWorksAndAWrongPasswordIsRefused) {
  RESPALDO_REQUIRE_ROOT();
  SshTestServer server;
  TempDir work;
  write_file(work.path() / "batch",
             "ls " + server.remote_root().string() + "\n");
  for (const auto& [password, should_work] :
       {std::pair{server.account().password, true},
        std::pair{std::string("wrong-password"), false}}) {
    SCOPED_TRACE(password);
    // OpenSSH reads the password from an askpass helper when forced to,
    // which avoids needing a terminal.
    const fs::path askpass = work.path() / "askpass";
    // The password stands inside single quotes in the script, so it must not contain a single
    // quote itself.
    write_file(askpass, "#!/bin/sh\necho '" + password + "'\n");
    // ssh runs the helper as a program, so it needs the execute bit.
    fs::permissions(askpass, fs::perms::owner_all);
    // Public key login is switched off so that nothing but the password can let the client in.
    // With a single prompt allowed, the wrong password is refused after one try instead of being
    // offered again.
    const RunResult r = run_program(
        // sftp -b turns BatchMode on unless an earlier option set it.
        {"sftp", "-o", "BatchMode=no", "-b", (work.path() / "batch").string(),
         "-o", "UserKnownHostsFile=" + server.known_hosts_file().string(), "-o",
         "StrictHostKeyChecking=yes", "-o", "PreferredAuthentications=password",
         "-o", "PubkeyAuthentication=no", "-o", "NumberOfPasswordPrompts=1",
         "-P", std::to_string(server.port()), sftp_target(server)},
        {"SSH_ASKPASS=" + askpass.string(), "SSH_ASKPASS_REQUIRE=force",
         "DISPLAY=:0"},
        60s);
    if (should_work) {
      EXPECT_EQ(r.status, 0) << r.err << server.sshd_log();
    } else {
      EXPECT_NE(r.status, 0) << r.out;
      // Tells a refused login apart from other failures, such as an unreachable port or an unknown
      // host key, which would also give a non-zero status.
      EXPECT_TRUE(Contains(r.err, "Permission denied"));
    }
  }
}

TEST(SshTestServerTest, KnownHostsLinesMatchEveryHostKeyType) {
  RESPALDO_REQUIRE_ROOT();
  SshTestServer server(
      SshServerOptions{{"ed25519", "rsa", "ecdsa"}, true, "VERBOSE"});
  // The file holds one line for each requested key type, in the order requested, and each ends in
  // a newline.
  EXPECT_EQ(read_file(server.known_hosts_file()),
            server.known_hosts_line("ed25519") + "\n" +
                server.known_hosts_line("rsa") + "\n" +
                server.known_hosts_line("ecdsa") + "\n");

  struct KeyCase {
    std::string type;
    // The signature algorithm the client is told to accept, which is not always named after the
    // key type: an RSA key signs here as rsa-sha2-256. It makes the server present the key under
    // test out of its three.
    std::string algorithm;
  };
  for (const auto& c :
       {KeyCase{"ed25519", "ssh-ed25519"}, KeyCase{"rsa", "rsa-sha2-256"},
        KeyCase{"ecdsa", "ecdsa-sha2-nistp256"}}) {
    SCOPED_TRACE(c.type);
    // OpenSSH writes a host on a port other than 22 as [host]:port in known_hosts. A line with the
    // bare address would not match this server.
    const std::string prefix =
        "[127.0.0.1]:" + std::to_string(server.port()) + " ";
    EXPECT_EQ(server.known_hosts_line(c.type).substr(0, prefix.size()), prefix);
    TempDir work;
    // Only this key is known: the login works only if the line is right.
    write_file(work.path() / "known_hosts",
               server.known_hosts_line(c.type) + "\n");
    // The pwd command needs a completed login and a running sftp session but changes nothing on
    // the server.
    const RunResult good =
        run_sftp_with_key(server, work.path() / "known_hosts", "pwd\n",
                          {"-o", "HostKeyAlgorithms=" + c.algorithm});
    EXPECT_EQ(good.status, 0) << good.err;

    // The same host under a different key of the same type is refused.
    write_file(work.path() / "known_hosts",
               "[127.0.0.1]:" + std::to_string(server.port()) + " " +
                   generate_other_public_key(c.type) + "\n");
    const RunResult changed =
        run_sftp_with_key(server, work.path() / "known_hosts", "pwd\n",
                          {"-o", "HostKeyAlgorithms=" + c.algorithm});
    EXPECT_NE(changed.status, 0);
    EXPECT_TRUE(Contains(changed.err, "HOST IDENTIFICATION HAS CHANGED"));
  }
  // A key type the server was not started with is an error and not an empty string, which might
  // otherwise end up in a known_hosts file.
  EXPECT_THROW(server.host_public_key("dsa"), std::invalid_argument);
}

TEST(SshTestServerTest, WithoutTheSubsystemSftpIsRefused) {
  RESPALDO_REQUIRE_ROOT();
  SshServerOptions options;
  options.sftp_subsystem = false;
  SshTestServer server(options);
  const RunResult r =
      run_sftp_with_key(server, server.known_hosts_file(), "pwd\n");
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(Contains(server.sshd_log(), "subsystem request for sftp"));
  // The accepted key shows that the login itself succeeded, so the failure comes from the refused
  // subsystem and not from authentication.
  EXPECT_TRUE(Contains(server.sshd_log(), "Accepted publickey"));
  EXPECT_TRUE(server.sftp_requests().empty());
}

TEST(SshTestServerTest, FailedRequestsCarryTheServersStatus) {
  RESPALDO_REQUIRE_ROOT();
  SshTestServer server;
  const fs::path locked = server.remote_root() / "locked";
  fs::create_directory(locked);
  // Adds up to mode 0555: everyone may list and enter the folder, nobody but root may create in
  // it.
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec |
                              fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  // Owned by root and read-only: the account may not create anything in it.
  const RunResult r =
      run_sftp_with_key(server, server.known_hosts_file(),
                        "-mkdir " + (locked / "sub").string() + "\n");
  EXPECT_EQ(r.status, 0) << r.err;
  const auto records = server.sftp_request_records();
  const auto it =
      std::find_if(records.begin(), records.end(),
                   [](const SftpRequest& x) { return x.op == "mkdir"; });
  ASSERT_NE(it, records.end()) << server.sftp_log();
  EXPECT_EQ(it->path, (locked / "sub").string());
  // The "sent status" line that follows the request in the log ends up in the error of that very
  // record.
  EXPECT_EQ(it->error, "Permission denied");
}

TEST(SshTestServerTest, StoppingTheServerEndsOpenSessions) {
  RESPALDO_REQUIRE_ROOT();
  // Held by pointer so the test can destroy the server while the client is still connected.
  auto server = std::make_unique<SshTestServer>();
  // The command prints a line and then stays open for 120 s. That is longer than the 30 s allowed
  // at the end, so ssh cannot get through by the command finishing.
  Subprocess session(
      {"ssh", "-i", server->client_key().string(), "-o",
       "UserKnownHostsFile=" + server->known_hosts_file().string(), "-o",
       "StrictHostKeyChecking=yes", "-o", "BatchMode=yes", "-o",
       "IdentitiesOnly=yes", "-p", std::to_string(server->port()),
       sftp_target(*server), "echo started; exec sleep 120"});
  // Without this wait the server might be stopped before the session exists, and the test would
  // only show a failed connection attempt.
  ASSERT_TRUE(session.wait_for_output("started", 30s))
      << session.err() << server->sshd_log();
  server.reset();
  // Without the server taking its sessions down, ssh would wait for sleep.
  EXPECT_NE(session.wait(30s), 0);
}

// -------------------------------------------------------------- TCP proxy

// An echo server on 127.0.0.1 that counts what each connection received.
class EchoServer {
 public:
  // The port in the zeroed address is 0, so the kernel picks a free one, and getsockname reads
  // back which. The socket already listens before the constructor returns, so a client may connect
  // at once, even before the thread first reaches accept.
  EchoServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      // A fatal ASSERT returns from the function, which a constructor does not allow, so the
      // failure is recorded and the constructor goes on.
      ADD_FAILURE() << "echo server: " << std::strerror(errno);
    }
    port_ = ntohs(addr.sin_port);
    // Started last, because the thread uses the listening socket at once.
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: ask the thread to stop, wait for it, and only then close the listening
  // socket. Closed earlier, the descriptor could be reused by something else while the thread
  // still polls it.
  ~EchoServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  int port() const { return port_; }

  // Bytes received by each finished connection, in order of their end.
  // Waits (bounded) until `count` connections have ended.
  std::vector<std::uint64_t> finished(std::size_t count) {
    // Bounds the wait, so a connection that never ends makes the caller's comparison fail instead
    // of hanging the test.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      {
        // The lock covers only the check and the copy that is returned. It is released before the
        // sleep, since serve needs it to add the next entry.
        std::lock_guard lock(mutex_);
        // After the deadline the list is returned as it is, possibly shorter than count. Callers
        // compare the whole list and so see which connections are missing.
        if (received_.size() >= count ||
            std::chrono::steady_clock::now() > deadline) {
          return received_;
        }
      }
      std::this_thread::sleep_for(5ms);
    }
  }

 private:
  // The thread's main loop. It takes one connection, echoes until that ends, records its byte
  // count and goes back to waiting. A second client waits in the listen queue meanwhile.
  void serve() {
    // One connection at a time is enough for these tests.
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // Every wait in this thread is cut into steps of 50 ms so that stop_ is looked at regularly.
      // Otherwise the destructor could block in join for as long as a client stays silent.
      if (::poll(&p, 1, 50) != 1) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::uint64_t total = 0;
      bool echoing = true;
      char buffer[16384];
      while (!stop_) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 50) != 1) continue;
        const ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
        // 0 is an orderly end by the peer and a negative result an error such as a reset. Both
        // finish the connection, and its total is recorded either way.
        if (n <= 0) break;
        total += static_cast<std::uint64_t>(n);
        // Once the peer is gone, keep reading: bytes that reached this
        // socket before a reset still count as received.
        ssize_t sent = 0;
        while (echoing && sent < n && !stop_) {
          pollfd w{c, POLLOUT, 0};
          if (::poll(&w, 1, 50) != 1) continue;
          // A peer that has gone gives an error here instead of a SIGPIPE that would end the test
          // binary, and a full socket gives EAGAIN instead of blocking past a stop request.
          const ssize_t s =
              ::send(c, buffer + sent, static_cast<std::size_t>(n - sent),
                     MSG_NOSIGNAL | MSG_DONTWAIT);
          if (s > 0) {
            sent += s;
          } else if (s < 0 && errno != EAGAIN && errno != EINTR) {
            // A real error ends the echo for good but not the counting. EAGAIN and EINTR only mean
            // trying again.
            echoing = false;
          }
        }
      }
      ::close(c);
      // Locked only now, so finished can look at the list while a connection is still in progress.
      std::lock_guard lock(mutex_);
      received_.push_back(total);
    }
  }

  // Owned by this object; the destructor closes it after the thread has ended.
  int fd_ = -1;
  int port_ = 0;
  // Written by the thread that destroys the object and read by the serving one, hence atomic.
  std::atomic<bool> stop_{false};
  // Guards received_, which serve fills and finished copies from another thread.
  std::mutex mutex_;
  std::vector<std::uint64_t> received_;
  std::thread thread_;
};

struct Exchange {
  // What came back, in order. It is shorter than the data sent when the connection was lost or
  // time ran out.
  std::string echoed;
  bool connection_lost = false;  // EOF or error before everything came back
  // The errno of the failed connect or receive. It stays 0 when the peer closed in an orderly way,
  // so connection_lost is what tells success from loss.
  int error = 0;
};

// A connected socket to 127.0.0.1:port, or -1 with errno set.
int connect_to_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // close may change errno, so the reason for the failed connect is kept aside and restored for
    // the caller. On success the caller owns the descriptor and has to close it.
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// Sends `data` to 127.0.0.1:port while reading the echo, until the whole
// echo came back, the connection ended, or 20 s passed.
Exchange exchange(int port, const std::string& data) {
  Exchange result;
  const int fd = connect_to_loopback(port);
  if (fd < 0) {
    result.connection_lost = true;
    result.error = errno;
    return result;
  }
  std::size_t sent = 0;
  char buffer[16384];
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // Ends at the first of three events: all bytes back, connection lost, or time up. A timeout sets
  // neither connection_lost nor error and shows only in a short echo. Empty data skips the loop.
  while (result.echoed.size() < data.size() &&
         std::chrono::steady_clock::now() < deadline) {
    // Writability is asked for only while there is something left to send. An idle socket is
    // nearly always writable, so poll would otherwise return at once each time and the loop would
    // spin.
    pollfd p{
        fd, static_cast<short>(POLLIN | (sent < data.size() ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    // Hang-ups and errors are also handled by recv, which then returns the end or the errno that
    // explains them.
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      // Reading and sending alternate in one loop. Sending all the data first could lock up: once
      // the echo fills the buffers on the way back, the server stops reading and the sender can no
      // longer send.
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) {
        result.echoed.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        result.connection_lost = true;
        result.error = n == 0 ? 0 : errno;
        break;
      }
    }
    if ((p.revents & POLLOUT) && sent < data.size()) {
      // A failed send is not judged here. If the connection is gone, the receive in a later round
      // notices it, after fetching any echo that still arrived.
      const ssize_t n = ::send(fd, data.data() + sent,
                               std::min<std::size_t>(data.size() - sent, 8192),
                               MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) sent += static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
  return result;
}

// Repeatable test data in which misplaced blocks show. The first bytes are 0, 131 and 6, and the i
// / 251 part keeps the sequence from repeating every 256 bytes: byte 0 is 0, byte 256 is 1. The
// whole repeats only after 251 * 256 = 64256 bytes, so common power-of-two block sizes never line
// up with it.
std::string pattern(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    s[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
  }
  return s;
}

TEST(TcpProxyTest, ForwardsBothWaysUnchanged) {
  EchoServer echo;
  struct Case {
    const char* name;
    TcpProxyOptions options;
  };
  TcpProxyOptions delayed;
  delayed.delay = 20ms;
  TcpProxyOptions throttled;
  // 4 MiB per second lets the 3 MiB below through in about three quarters of a second, far within
  // the 20 s that exchange allows.
  throttled.client_bytes_per_second = 4 * 1024 * 1024;
  for (const auto& c : {Case{"plain", {}}, Case{"delayed", delayed},
                        Case{"throttled", throttled}}) {
    SCOPED_TRACE(c.name);
    TcpProxy proxy(echo.port(), c.options);
    // The odd 17 bytes leave a partial block at the end, which a proxy that forwards only full
    // buffers would lose.
    const std::string data = pattern(3 * 1024 * 1024 + 17);
    const Exchange e = exchange(proxy.port(), data);
    EXPECT_FALSE(e.connection_lost);
    // Compared inside EXPECT_TRUE so that a mismatch prints two sizes and not megabytes of binary
    // data.
    EXPECT_TRUE(e.echoed == data) << "echo differs, got " << e.echoed.size()
                                  << " of " << data.size() << " bytes";
    // Counts the direction from client to server only; with the echo included it would be twice as
    // much.
    EXPECT_EQ(proxy.client_bytes(), data.size());
    EXPECT_EQ(proxy.connection_count(), 1u);
  }
}

TEST(TcpProxyTest, CutsEachConnectionAfterExactlyTheGivenClientBytes) {
  // A single byte, an amount below one buffer of the echo server, and one that takes many reads.
  for (const std::uint64_t cut : {1ull, 1000ull, 200000ull}) {
    SCOPED_TRACE(cut);
    // Declared before the proxy and so destroyed after it: the proxy's target exists for as long
    // as the proxy does.
    EchoServer echo;
    TcpProxyOptions options;
    options.cut_after_client_bytes = cut;
    TcpProxy proxy(echo.port(), options);
    const std::string data = pattern(1024 * 1024);
    // Two connections in a row show that the limit counts anew for each one and that the proxy
    // accepts again after a cut.
    for (int connection = 1; connection <= 2; ++connection) {
      const Exchange e = exchange(proxy.port(), data);
      EXPECT_TRUE(e.connection_lost);
      // Only an upper bound, because the cut may discard echo that was still under way. Whatever
      // did come back has to be an unaltered beginning of the data.
      EXPECT_LE(e.echoed.size(), cut);
      EXPECT_TRUE(e.echoed == data.substr(0, e.echoed.size()));
    }
    // The exact count is checked at the server's end. finished waits because the server notices
    // the end of a connection later than the client may.
    EXPECT_EQ(echo.finished(2), (std::vector<std::uint64_t>{cut, cut}));
    // The total runs over all connections of the proxy, so two cuts at 200000 give 400000.
    EXPECT_EQ(proxy.client_bytes(), 2 * cut);
  }
}

TEST(TcpProxyTest, CutAllResetsOpenConnections) {
  EchoServer echo;
  TcpProxy proxy(echo.port());
  const int fd = connect_to_loopback(proxy.port());
  ASSERT_GE(fd, 0) << std::strerror(errno);
  // A full round trip first, so the connection is known to reach through the proxy to the server
  // before it is cut.
  ASSERT_EQ(::send(fd, "ping", 4, MSG_NOSIGNAL), 4);
  char buffer[16] = {};
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  ASSERT_EQ(::recv(fd, buffer, sizeof buffer, 0), 4);

  proxy.cut_all();
  // The cut makes the socket readable, so poll returns well before its 10 s are up.
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  errno = 0;
  // A reset gives -1 with ECONNRESET. An orderly close would return 0 and look to the client like
  // a normal end of the data.
  EXPECT_EQ(::recv(fd, buffer, sizeof buffer, 0), -1);
  EXPECT_EQ(errno, ECONNRESET);
  ::close(fd);

  // The proxy itself keeps working.
  EXPECT_EQ(exchange(proxy.port(), "again").echoed, "again");
  // Four bytes for "ping" on the cut connection, then five for "again" on the new one.
  EXPECT_EQ(echo.finished(2), (std::vector<std::uint64_t>{4, 5}));
}

TEST(TcpProxyTest, StallsAfterTheGivenClientBytesAndKeepsTheConnectionOpen) {
  EchoServer echo;
  const std::string data = pattern(3000);
  {
    TcpProxyOptions options;
    options.stall_after_client_bytes = 1000;
    TcpProxy proxy(echo.port(), options);
    const int fd = connect_to_loopback(proxy.port());
    ASSERT_GE(fd, 0) << std::strerror(errno);
    // All 3000 bytes are accepted although the proxy passes on 1000: the rest stays in socket
    // buffers, just as a real client would not notice a stall straight away.
    ASSERT_EQ(::send(fd, data.data(), data.size(), MSG_NOSIGNAL), static_cast<ssize_t>(data.size()));

    // Not even the echo of what reached the server comes back, and the
    // connection does not end either.
    pollfd p{fd, POLLIN, 0};
    // Poll returning 0 after 300 ms covers both claims, since arriving data and an ended
    // connection would each make it return 1.
    EXPECT_EQ(::poll(&p, 1, 300), 0);
    EXPECT_EQ(proxy.client_bytes(), 1000u);
    ::close(fd);
  }
  // Asked after the inner block, because the server records a connection only when it ends, and
  // here the proxy keeps it open until it is destroyed.
  EXPECT_EQ(echo.finished(1), (std::vector<std::uint64_t>{1000}));
}

TEST(TcpProxyTest, CarriesSftpAndACutBreaksTheUploadMidway) {
  RESPALDO_REQUIRE_ROOT();
  SshTestServer server;
  TempDir local;
  const std::string content = pattern(1024 * 1024);
  write_file(local.path() / "big.bin", content);
  // Prepared on disk as root, then handed over so the account may write.
  const fs::path target_dir = server.remote_root() / "in";
  fs::create_directory(target_dir);
  give_to_test_account(target_dir);

  struct Case {
    const char* name;
    // Empty means no cut. The 300000 of the second case falls well inside the 1048576 bytes of the
    // file, so the upload is under way when the connection breaks.
    std::optional<std::uint64_t> cut;
  };
  for (const auto& c : {Case{"whole", std::nullopt}, Case{"cut", 300000}}) {
    SCOPED_TRACE(c.name);
    TcpProxyOptions options;
    options.cut_after_client_bytes = c.cut;
    TcpProxy proxy(server.port(), options);
    TempDir work;
    // The client looks the host key up under the port it connects to, which is the proxy's. The
    // server's own known_hosts file names the real port and would not match.
    write_file(work.path() / "known_hosts",
               server.known_hosts_text_for_port(proxy.port()));
    const fs::path remote = target_dir / (std::string(c.name) + ".bin");
    write_file(work.path() / "batch", "put " +
                                          (local.path() / "big.bin").string() +
                                          " " + remote.string() + "\n");
    const RunResult r = run_program(
        {"sftp", "-b", (work.path() / "batch").string(), "-i",
         server.client_key().string(), "-o",
         "UserKnownHostsFile=" + (work.path() / "known_hosts").string(), "-o",
         "StrictHostKeyChecking=yes", "-o", "IdentitiesOnly=yes", "-P",
         std::to_string(proxy.port()), sftp_target(server)},
        {}, 60s);
    if (!c.cut) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(read_file(remote) == content);
      // More than the file's size, since the handshake, the sftp requests and the encryption
      // overhead pass through the proxy as well.
      EXPECT_GT(proxy.client_bytes(), content.size());
    } else {
      EXPECT_NE(r.status, 0);
      EXPECT_EQ(proxy.client_bytes(), *c.cut);
      std::error_code ec;
      // If the file does not exist, file_size with an error code returns the largest possible
      // value instead of throwing, so the check fails then too: a part of the file must have
      // arrived.
      EXPECT_LT(fs::file_size(remote, ec), content.size());
    }
  }
}

// ---------------------------------------------------- ScopedNoDacOverride

bool can_open_for_reading(const fs::path& file, int* error) {
  // Sets *error on both outcomes, 0 on success, so no old value is left in it for a later check.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = errno;
    return false;
  }
  ::close(fd);
  *error = 0;
  return true;
}

TEST(ScopedNoDacOverrideTest, PermissionBitsApplyToRootOnlyWhileAlive) {
  RESPALDO_REQUIRE_ROOT();
  TempDir dir;
  const fs::path secret = dir.path() / "secret";
  write_file(secret, "x");
  // Root normally reads such a file in spite of its mode, and that privilege is what the test
  // takes away and gives back.
  fs::permissions(secret, fs::perms::none);
  const fs::path sealed = dir.path() / "sealed";
  write_file(sealed / "kept", "y");
  // Deleting a file needs write permission on its folder, not on the file, so a folder without it
  // covers the write side of the override.
  fs::permissions(sealed, fs::perms::owner_read | fs::perms::owner_exec);

  // Threads inherit their creator's capabilities, so the other thread has
  // to exist before the capabilities are dropped.
  std::promise<void> dropped;
  std::promise<bool> other_could_read;
  std::thread other([&] {
    dropped.get_future().wait();
    int other_error = 0;
    other_could_read.set_value(can_open_for_reading(secret, &other_error));
  });

  int error = 0;
  {
    ScopedNoDacOverride no_override;
    EXPECT_FALSE(can_open_for_reading(secret, &error));
    EXPECT_EQ(error, EACCES);
    errno = 0;
    EXPECT_NE(::unlink((sealed / "kept").c_str()), 0);
    EXPECT_EQ(errno, EACCES);
    // Only the calling thread lost the capabilities.
    dropped.set_value();
    // Waited for inside the block, so the other thread's attempt surely happens while this thread
    // is still restricted.
    EXPECT_TRUE(other_could_read.get_future().get());
    other.join();
  }
  // The destructor has restored the capabilities, so the same open and the same unlink now
  // succeed.
  EXPECT_TRUE(can_open_for_reading(secret, &error)) << error;
  EXPECT_EQ(::unlink((sealed / "kept").c_str()), 0);
}

// ------------------------------------------------- Disks that fold names

// "café" with its é as one code point (NFC) and as e plus a combining acute
// accent (NFD).
const std::string kCafeNfc = "caf\xc3\xa9";
// In UTF-8 the accent is the two bytes cc 81 after a plain e, which makes this name six bytes and
// the other five. A plain byte comparison sees two different names.
const std::string kCafeNfd = "cafe\xcc\x81";

// Each disk's two spellings of one name: the one a file is created under and
// another that the disk takes for the same name.
template <class Mount>
struct Spellings;
// The general template is only declared, so a mount type without its own pair of spellings fails
// to compile instead of running with the wrong names.
template <>
struct Spellings<ExfatMount> {
  static std::string created() { return "A.txt"; }
  static std::string other() { return "a.txt"; }
};
template <>
struct Spellings<NormalisingMount> {
  static std::string created() { return kCafeNfc; }
  static std::string other() { return kCafeNfd; }
};

// GoogleTest calls GetName for each type to label its tests, which would otherwise carry only an
// index. Whatever is not ExfatMount is called Normalising, so a third mount type needs its own
// branch here.
struct MountTypeName {
  template <class Mount>
  static std::string GetName(int) {
    return std::is_same_v<Mount, ExfatMount> ? "Exfat" : "Normalising";
  }
};

// Empty on purpose: each test makes its own mount, since they need it in different places and with
// different lifetimes.
template <class Mount>
class FoldingMountTest : public ::testing::Test {};
using FoldingMountTypes = ::testing::Types<ExfatMount, NormalisingMount>;
TYPED_TEST_SUITE(FoldingMountTest, FoldingMountTypes, MountTypeName);

// The names in `folder`, as its readdir gives them, sorted.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  // Directory order is unspecified, so the names are sorted to make comparisons repeatable. The
  // iterator already leaves out "." and "..".
  std::sort(names.begin(), names.end());
  return names;
}

uid_t owner_of(const fs::path& path) {
  struct stat st {};
  // lstat looks at the entry itself and not at the target of a link. On failure the zeroed struct
  // yields uid 0, and the recorded failure marks that value as meaningless.
  if (::lstat(path.c_str(), &st) != 0) {
    ADD_FAILURE() << "lstat " << path << ": " << std::strerror(errno);
  }
  return st.st_uid;
}

// errno of open(path, flags, 0644), or 0 when it opened (closed again).
int open_error(const fs::path& path, int flags) {
  // The mode matters only when the flags include O_CREAT. A file created this way stays behind
  // after the descriptor is closed.
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

// What sftp-server does to upload, as the account: a folder, a copy written
// beside its name, flushed and renamed over it (also over a file of the other
// spelling), times and modes, a legacy rename (link and unlink where the
// disk links), a listing, a removal and the disk's free space.
TYPED_TEST(FoldingMountTest, OpenSshUploadsIntoItAsTheAccount) {
  RESPALDO_REQUIRE_MOUNT(TypeParam);
  SshTestServer server;
  // Declared after the server and so destroyed first, which takes the disk away before the server
  // cleans up the folder it is mounted in.
  TypeParam mount(server.remote_root() / "disk", server.account());
  const std::string created = Spellings<TypeParam>::created();
  const std::string other = Spellings<TypeParam>::other();
  TempDir local;
  const std::string l = local.path().string() + "/";
  write_file(l + "first", "first copy\n");
  write_file(l + "second", pattern(300 * 1024));
  const fs::path folder = mount.mount_point() / "Dir";
  const std::string d = folder.string() + "/";
  std::string batch;
  // The batch stops at the first failing command, so its order is part of the test. The -f option
  // asks for an fsync, -p carries over times and modes, and rename -l forces the old protocol
  // request instead of the one that replaces an existing target. The get asks for the first
  // spelling after the second copy has taken its place.
  for (const std::string& line : {
           "mkdir " + folder.string(),
           "put -fp " + l + "first " + d + created + ".part",
           "rename " + d + created + ".part " + d + created,
           "put -f " + l + "second " + d + other + ".part",
           "rename " + d + other + ".part " + d + other,
           "get " + d + created + " " + l + "back",
           "put " + l + "first " + d + "legacy.part",
           "rename -l " + d + "legacy.part " + d + "legacy",
           "chmod 600 " + d + "legacy",
           "ls -l " + d,
           "rm " + d + "legacy",
           "df " + d,
       }) {
    batch += line + "\n";
  }
  const RunResult r =
      run_sftp_with_key(server, server.known_hosts_file(), batch);
  ASSERT_EQ(r.status, 0) << r.err << "\nsftp-server's log:\n"
                         << server.sftp_log();

  // Renamed over the other spelling, the second copy took the one name, in
  // the spelling the rename gave.
  ASSERT_EQ(names_in(folder), std::vector<std::string>{other});
  EXPECT_TRUE(read_file(local.path() / "back") == pattern(300 * 1024));
  EXPECT_TRUE(read_file(folder / created) == pattern(300 * 1024));
  EXPECT_EQ(owner_of(folder), server.account().uid);
  EXPECT_EQ(owner_of(folder / other), server.account().uid);
  // Only the client's look for a folder at each target may fail.
  for (const auto& request : server.sftp_request_records()) {
    // Before a put, the client asks whether the target is a folder. For a ".part" name that does
    // not exist yet, the answer is an error that belongs to a normal upload.
    if (request.op == "stat" && request.path.ends_with(".part")) continue;
    EXPECT_EQ(request.error, "") << request.op << " " << request.path;
  }
}

// An upload's rename over the other spelling, then a look under the first
// one, at once: the kernel must not answer from what it saw before.
TYPED_TEST(FoldingMountTest, EachSpellingShowsAtOnceWhatAnotherDid) {
  RESPALDO_REQUIRE_MOUNT(TypeParam);
  TempDir place;
  TypeParam mount(place.path() / "disk", test_account());
  const fs::path created =
      mount.mount_point() / Spellings<TypeParam>::created();
  const fs::path other = mount.mount_point() / Spellings<TypeParam>::other();
  write_file(created.string() + ".part", "first copy\n");
  fs::rename(created.string() + ".part", created);
  // This lookup also gives the kernel a chance to remember the name and its size before the other
  // spelling changes both.
  EXPECT_EQ(fs::file_size(created), 11u);

  write_file(other.string() + ".part", pattern(300 * 1024));
  fs::rename(other.string() + ".part", other);
  // A remembered entry would still say 11 bytes.
  EXPECT_EQ(fs::file_size(created), 300u * 1024);
  EXPECT_TRUE(read_file(created) == pattern(300 * 1024));

  fs::remove(other);
  // The file was removed under the other spelling, so finding this one would mean an outdated
  // answer.
  EXPECT_FALSE(fs::exists(created));
}

TYPED_TEST(FoldingMountTest, IsGoneOnceItsOwnerEnds) {
  RESPALDO_REQUIRE_MOUNT(TypeParam);
  TempDir place;
  const fs::path at = place.path() / "disk";
  // Stays empty for a mount that is not an ExfatMount, and the check for a leftover loop device at
  // the end is then skipped.
  std::string loop_image;
  {
    TypeParam mount(at, test_account());
    EXPECT_TRUE(is_mount_point(at));
    EXPECT_TRUE(Contains(read_file("/proc/mounts"), at.string()));
    write_file(at / "inside" / "f", "on the mounted disk");
    if constexpr (std::is_same_v<TypeParam, ExfatMount>) {
      loop_image = mount.image().string();
      EXPECT_TRUE(
          Contains(run_program({"/sbin/losetup", "-a"}).out, loop_image));
    }
  }
  EXPECT_FALSE(is_mount_point(at));
  EXPECT_EQ(read_file("/proc/mounts").find(at.string()), std::string::npos);
  // What was written went with the disk.
  EXPECT_TRUE(fs::is_empty(at));
  if (!loop_image.empty()) {
    const RunResult attached = run_program({"/sbin/losetup", "-a"});
    // Checked first, because a failed losetup prints no devices either and would pass for a
    // detached image.
    EXPECT_EQ(attached.status, 0) << attached.err;
    EXPECT_EQ(attached.out.find(loop_image), std::string::npos) << attached.out;
  }
}

// A name created on the disk, another spelling of it, and whether the disk
// takes the two for one name.
struct SpellingCase {
  // Also the name of the case's folder on the disk, so no two cases in a list may have names that
  // the disk takes for one.
  const char* name;
  // May contain a folder, as in "Dir/x"; the folder's spelling is then the one under test.
  std::string created;
  std::string looked_up;
  bool same;
};

// Creates each case's file in a folder of its own, looks it up and creates it
// again under the other spelling, and checks that readdir keeps the spelling
// it was created under.
void check_spellings(const fs::path& disk,
                     const std::vector<SpellingCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = disk / c.name;
    fs::create_directory(folder);
    // write_file makes missing parent folders, so a case such as "Dir/x" needs no preparation.
    write_file(folder / c.created, "first");
    EXPECT_EQ(fs::exists(folder / c.looked_up), c.same);
    if (c.same) {
      EXPECT_EQ(read_file(folder / c.looked_up), "first");
      // O_EXCL asks for a new file, so EEXIST shows that the disk itself treats the other spelling
      // as taken, and not merely that a lookup finds it.
      EXPECT_EQ(open_error(folder / c.looked_up, O_WRONLY | O_CREAT | O_EXCL),
                EEXIST);
    }
    // The listing shows only the top level, so the first path component is what to expect: "Dir"
    // for "Dir/x" and "A.txt" for itself.
    const std::string first_name = fs::path(c.created).begin()->string();
    EXPECT_EQ(names_in(folder), std::vector<std::string>{first_name});

    // An overwriting create under the other spelling opens the same file.
    write_file(folder / c.looked_up, "second");
    EXPECT_EQ(read_file(folder / c.created), c.same ? "second" : "first");
    // For spellings that count as different, the write made a second file beside the untouched
    // first one.
    EXPECT_EQ(names_in(folder).size(), c.same ? 1u : 2u);
  }
}

TEST(ExfatMountTest, CaseFoldsButDotsSpacesAndNormalisationCount) {
  RESPALDO_REQUIRE_MOUNT(ExfatMount);
  TempDir place;
  ExfatMount mount(place.path() / "exfat", test_account());
  // Case is folded one character at a time, so ß does not match SS. The composed and decomposed é
  // also stay apart, since case folding does not normalise.
  check_spellings(
      mount.mount_point(),
      {{"ascii", "A.txt", "a.txt", true},
       {"folder", "Dir/x", "dir/x", true},
       {"accented", "É", "é", true},
       {"greek", "Ω", "ω", true},
       {"trailing_dot", "dot.", "dot", false},
       {"trailing_space", "space ", "space", false},
       {"sharp_s", "straße", "STRASSE", false},
       {"nfc_nfd", kCafeNfc, kCafeNfd, false}});
}

TEST(ExfatMountTest, RefusesNamesWindowsRefuses) {
  RESPALDO_REQUIRE_MOUNT(ExfatMount);
  TempDir place;
  ExfatMount mount(place.path() / "exfat", test_account());
  struct Refused {
    const char* name;
    int error;
  };
  // A name that is not valid UTF-8 cannot be converted for the disk and gives EILSEQ, while the
  // characters it reserves give ENOENT even though the file was to be created.
  for (const auto& c :
       {Refused{"not-utf-8-\xff", EILSEQ}, Refused{"a:b", ENOENT},
        Refused{"a*b", ENOENT}, Refused{"a?b", ENOENT}, Refused{"a\"b", ENOENT},
        Refused{"a<b", ENOENT}, Refused{"a>b", ENOENT}, Refused{"a|b", ENOENT},
        Refused{"a\\b", ENOENT}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        open_error(mount.mount_point() / c.name, O_WRONLY | O_CREAT | O_EXCL),
        c.error);
  }
  // A refused create must leave no entry behind, not even under an altered name.
  EXPECT_TRUE(fs::is_empty(mount.mount_point()));
}

TEST(NormalisingMountTest, NamesEqualAfterNfcAreOne) {
  RESPALDO_REQUIRE_MOUNT(NormalisingMount);
  TempDir place;
  NormalisingMount mount(place.path() / "normalising", test_account());
  // Both orders of the accented pair are tried, so neither form is favoured when stored. The name
  // that is not UTF-8 is looked up by its own bytes and must still work although it cannot be
  // normalised.
  check_spellings(
      mount.mount_point(),
      {{"nfc_then_nfd", kCafeNfc, kCafeNfd, true},
       {"nfd_then_nfc", kCafeNfd, kCafeNfc, true},
       {"folder", "Caf\xc3\xa9/x", "Cafe\xcc\x81/x", true},
       // The Kelvin sign, which NFC replaces by K
       {"kelvin_sign", "\xe2\x84\xaa", "K", true},
       {"case", "A.txt", "a.txt", false},
       // ﬁ: a compatibility form, which NFC keeps
       {"ligature", "\xef\xac\x81", "fi", false},
       {"not_utf_8", "bad\xff", "bad\xff", true}});
  // The names are stored as created.
  EXPECT_EQ(names_in(mount.backing_folder() / "nfd_then_nfc"),
            std::vector<std::string>{kCafeNfd});
}

TEST(NormalisingMountTest, FoldersRenamesAndRemovalsFindTheStoredSpelling) {
  RESPALDO_REQUIRE_MOUNT(NormalisingMount);
  TempDir place;
  NormalisingMount mount(place.path() / "normalising", test_account());
  const fs::path disk = mount.mount_point();

  // Plain mkdir is used so that errno can be checked; create_directory would accept an existing
  // folder without an error.
  ASSERT_EQ(::mkdir((disk / kCafeNfc).c_str(), 0755), 0)
      << std::strerror(errno);
  errno = 0;
  EXPECT_NE(::mkdir((disk / kCafeNfd).c_str(), 0755), 0);
  EXPECT_EQ(errno, EEXIST);
  // The folder is addressed by the spelling it was not created under, so each step below also has
  // to resolve its parent folder by the equal name.
  const fs::path folder = disk / kCafeNfd;

  // A rename takes the spelling it was given, over the file of the other one.
  write_file(folder / kCafeNfc, "old copy");
  write_file(folder / "part", "new copy");
  fs::rename(folder / "part", folder / kCafeNfd);
  EXPECT_EQ(names_in(folder), std::vector<std::string>{kCafeNfd});
  EXPECT_EQ(read_file(folder / kCafeNfc), "new copy");
  // Spelt anew, the same file keeps its content.
  fs::rename(folder / kCafeNfd, folder / kCafeNfc);
  EXPECT_EQ(names_in(folder), std::vector<std::string>{kCafeNfc});
  EXPECT_EQ(read_file(folder / kCafeNfd), "new copy");

  // A hard link under an equal name finds it taken.
  errno = 0;
  EXPECT_NE(::link((folder / kCafeNfc).c_str(), (folder / kCafeNfd).c_str()),
            0);
  EXPECT_EQ(errno, EEXIST);

  EXPECT_TRUE(fs::remove(folder / kCafeNfd));
  // The backing folder is read under the spelling mkdir was given, since that is the one stored.
  // It must be empty: the removal named the other spelling and still had to hit the real file.
  EXPECT_TRUE(fs::is_empty(mount.backing_folder() / kCafeNfc));
  EXPECT_TRUE(fs::remove(disk / kCafeNfd));
  EXPECT_TRUE(fs::is_empty(mount.backing_folder()));
}

}  // namespace
}  // namespace respaldo::testing
