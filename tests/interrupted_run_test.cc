// Whole runs of the real program against a real OpenSSH server on loopback
// that are interrupted, started twice on one folder, or started with their
// standard streams closed or never read.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <fcntl.h>
#include <sys/ioctl.h>

#include "base/failure.h"
#include "run/backup_run.h"
#include "support/real_server_test.h"
#include "support/subprocess.h"
#include "support/tcp_proxy.h"
#include "support/temp_dir.h"

namespace respaldo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;
using testing::run_program;
using testing::TcpProxy;
using testing::TcpProxyOptions;
using testing::write_file;
using testing::RealServerTest;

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
  write_file(local() / "big.bin", std::string(6 * 1024 * 1024, 'b'));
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
  // The two overlapped: the first was still sending (5.5 s of its file were
  // left when the second started: time enough even for a sanitised build).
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

}  // namespace
}  // namespace respaldo
