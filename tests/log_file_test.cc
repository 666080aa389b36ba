// The log file of whole runs of the real program against a real OpenSSH server
// on loopback: what a person finds in it the next morning after a good run, a
// run with failures, a run a failure ended, and a run killed or interrupted
// half-way; and that the password is never in it.
#include <gtest/gtest.h>

#include <csignal>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "run/config.h"
#include "run/run_log.h"
#include "support/file_access.h"
#include "support/named_cases.h"
#include "support/real_server.h"
#include "support/ssh_test_server.h"
#include "support/subprocess.h"
#include "support/tcp_proxy.h"
#include "support/temp_dir.h"
#include "support/toml_text.h"

namespace respaldo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;
using testing::SshTestServer;
using testing::TcpProxy;
using testing::TcpProxyOptions;
using testing::TempDir;
using testing::write_file;
using Lines = std::vector<std::string>;

// The time and the run's id that start every line.
const std::regex kStamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d [+-]\d{4} \[([0-9a-f]{8})\] )");
// What the end line of a run that exits 0 says while failed_files_exit_status
// is 0, as it is unless set.
const std::string kStatusHidesFailures =
    " (failed_files_exit_status = 0: a scheduler that looks only at the exit status does not see failed files)";

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RESPALDO_REQUIRE_ROOT();
    server = std::make_unique<SshTestServer>();
  }

  fs::path local() const { return work.path() / "local"; }
  fs::path remote() const { return server->remote_root() / "bk" / "site"; }
  fs::path log() const { return work.path() / "respaldo.log"; }
  std::string password() const { return server->account().password; }

  // The settings file for a run through `port` (the server's own when 0),
  // with the log beside it by a relative name and `extra` settings.
  fs::path write_settings(const std::string& extra, int port = 0, const std::string& password_setting = "",
                          const std::string& log_file = "respaldo.log") const {
    const std::string remote_folder = remote().string() + "/";
    const SftpConfig config =
        port == 0 ? testing::server_settings(*server, local(), remote_folder)
                  : testing::server_settings_through(*server, port, local(), remote_folder,
                                                     work.path() / "known_hosts_proxy");
    const fs::path file = work.path() / "respaldo.toml";
    testing::write_settings_file(
        file, config, password_setting.empty() ? "password = \"" + password() + "\"\n" : password_setting,
        "log_file = \"" + log_file + "\"\n" + extra);
    return file;
  }

  testing::RunResult run(const fs::path& settings) const {
    // Started elsewhere than beside the settings: the log is still found there.
    return testing::run_program({"env", "-C", "/", RESPALDO_BINARY}, {"RESPALDO_CONFIG=" + settings.string()}, 120s);
  }

  // The log's lines without their times and run ids, each checked to have
  // them, the run id the same on every line. The end line's duration reads
  // "D". The password is never in the log.
  Lines log_lines() const {
    const std::string text = read_file(log());
    EXPECT_EQ(text.find(password()), std::string::npos) << text;
    EXPECT_TRUE(text.empty() || text.back() == '\n') << "a line left unfinished: " << text;
    Lines lines;
    std::set<std::string> ids;
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
      const std::string line = text.substr(at, end - at);
      std::smatch stamp;
      if (!std::regex_search(line, stamp, kStamp, std::regex_constants::match_continuous)) {
        ADD_FAILURE() << "no time and run id at the start of: " << line;
        lines.push_back(line);
        continue;
      }
      ids.insert(stamp[1]);
      lines.push_back(std::regex_replace(stamp.suffix().str(), std::regex(R"( after [^;]+;)"), " after D;"));
    }
    EXPECT_LE(ids.size(), 1u) << text;
    return lines;
  }

  // The start line as a run with these settings writes it, but the version.
  std::string start_line(const fs::path& settings, int port = 0) const {
    return ", settings " + settings.string() + ", " + server->account().user + "@127.0.0.1:" +
           std::to_string(port != 0 ? port : server->port()) + ", " + local().string() + " \u2192 " +
           remote().string() + "/";
  }

  void expect_start_line(const std::string& line, const fs::path& settings, int port = 0) const {
    EXPECT_EQ(line.rfind("start respaldo ", 0), 0u) << line;
    const std::string rest = start_line(settings, port);
    EXPECT_TRUE(line.size() > rest.size() && line.substr(line.size() - rest.size()) == rest) << line;
  }

  void give_remote_folder_to_the_account() const {
    fs::create_directories(remote());
    for (const fs::path& folder : {remote().parent_path(), remote()}) {
      ASSERT_EQ(::chown(folder.c_str(), server->account().uid, server->account().gid), 0);
    }
  }

  TempDir work;
  std::unique_ptr<SshTestServer> server;
};

std::vector<std::string> sorted(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Two files of one name in two folders are told apart by their paths, each
// with its size, sent and then deleted; the end line counts them. The console
// keeps its lines as they were. The log over its limit went to LOG.1 first.
TEST_F(LogFileTest, AGoodRunLogsItsStartEachFileByItsPathAndSizeAndItsEnd) {
  write_file(local() / "a" / "dump.sql", std::string(1000, 'a'));
  write_file(local() / "b" / "dump.sql", std::string(20, 'b'));
  write_file(local() / "top.txt", "t");
  const std::string old_log = std::string(2000, 'o') + "\n";
  write_file(log(), old_log);
  const fs::path settings = write_settings("log_file_max_bytes = 1024\n");

  const auto result = run(settings);

  ASSERT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(read_file(work.path() / "respaldo.log.1"), old_log);
  Lines out;
  for (std::size_t at = 0, end; (end = result.out.find('\n', at)) != std::string::npos; at = end + 1) {
    out.push_back(result.out.substr(at, end - at));
  }
  EXPECT_EQ(sorted(out), sorted({"\u2713 Subido: dump.sql", "\u2713 Subido: dump.sql", "\u2713 Subido: top.txt", "",
                                 "Archivos subidos: 3", "", "\u2713 Archivos eliminados: 3"}));

  const Lines lines = log_lines();
  ASSERT_EQ(lines.size(), 8u) << ::testing::PrintToString(lines);
  expect_start_line(lines[0], settings);
  // The upload's lines in the order its answers came, then the clean-up's.
  EXPECT_EQ(sorted(Lines(lines.begin() + 1, lines.begin() + 4)),
            (Lines{"sent a/dump.sql (1000 bytes), its size checked", "sent b/dump.sql (20 bytes), its size checked",
                   "sent top.txt (1 byte), its size checked"}));
  EXPECT_EQ(sorted(Lines(lines.begin() + 4, lines.begin() + 7)),
            (Lines{"deleted a/dump.sql (1000 bytes)", "deleted b/dump.sql (20 bytes)", "deleted top.txt (1 byte)"}));
  EXPECT_EQ(lines[7], "end: exit status 0 after D; files: 3 sent (1021 bytes), 0 not sent, 0 held back, 3 deleted, 0 "
                      "not deleted" + kStatusHidesFailures);
}

// A file that cannot be sent (a file on the server where its folder must
// go) and the folder the clean-up then cannot remove each get a line with
// the path and the cause; the end line counts them and carries the status
// failed_files_exit_status gives.
TEST_F(LogFileTest, ARunWithFailuresLogsEachWithItsPathAndEndsWithItsStatus) {
  give_remote_folder_to_the_account();
  write_file(remote() / "Sub", "a file, not a folder");
  write_file(local() / "Sub" / "a.txt", "aa");
  write_file(local() / "top.txt", "t");

  const auto result = run(write_settings("failed_files_exit_status = 3\n"));

  ASSERT_EQ(result.status, 3) << result.out << result.err;
  const Lines lines = log_lines();
  ASSERT_EQ(lines.size(), 6u) << ::testing::PrintToString(lines);
  // The upload's two lines in the order the answers came.
  const bool sent_first = lines[1].rfind("sent ", 0) == 0;
  EXPECT_EQ(lines[sent_first ? 1 : 2], "sent top.txt (1 byte), its size checked");
  const std::string& failed = lines[sent_first ? 2 : 1];
  EXPECT_EQ(failed.rfind("not sent Sub/a.txt (2 bytes): ", 0), 0u) << failed;
  EXPECT_GT(failed.size(), std::string("not sent Sub/a.txt (2 bytes): ").size());
  EXPECT_EQ(lines[3], "deleted top.txt (1 byte)");
  EXPECT_EQ(lines[4], "not deleted Sub: cannot remove the folder: Directory not empty");
  EXPECT_EQ(lines[5],
            "end: exit status 3 after D; files: 1 sent (1 byte), 1 not sent, 0 held back, 1 deleted, 1 not deleted");
}

// A file another program still writes is held back, which is no failure:
// the run exits 0 even with failed_files_exit_status = 3, and the log says
// "held back". Each run's lines carry its own id, the same on all of them, so
// that two runs that share a log (two folders, or one run by hand while the
// nightly one works) can be told apart.
TEST_F(LogFileTest, AFileHeldBackIsLoggedSoAndEachRunHasAnIdOfItsOwn) {
  write_file(local() / "dump.sql", "line 1\n");
  write_file(local() / "top.txt", "t");
  const fs::path settings = write_settings("failed_files_exit_status = 3\n");
  testing::Subprocess job({"sh", "-c", "exec 3>>\"$0\" && echo ready && exec sleep 60", (local() / "dump.sql").string()});
  ASSERT_TRUE(job.wait_for_output("ready", 10s)) << job.err();

  const auto first = run(settings);
  job.send_signal(SIGKILL);
  job.wait(10s);
  const auto second = run(settings);

  ASSERT_EQ(first.status, 0) << first.out << first.err;
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  const std::string text = read_file(log());
  std::vector<std::string> ids;
  for (std::sregex_iterator line(text.begin(), text.end(), kStamp), end; line != end; ++line) {
    if (ids.empty() || ids.back() != (*line)[1]) ids.push_back((*line)[1]);
  }
  ASSERT_EQ(ids.size(), 2u) << text;
  EXPECT_NE(ids[0], ids[1]);
  const std::string first_end = "[" + ids[0] + "] end: exit status 0 after ";
  EXPECT_NE(text.find("[" + ids[0] +
                      "] held back dump.sql: another program has the file open for writing; left for a later run\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[" + ids[0] + "] sent top.txt (1 byte), its size checked\n"), std::string::npos) << text;
  const auto end_line = text.find(first_end);
  ASSERT_NE(end_line, std::string::npos) << text;
  EXPECT_EQ(text.substr(text.find("; files: ", end_line), text.find('\n', end_line) - text.find("; files: ", end_line)),
            "; files: 1 sent (1 byte), 0 not sent, 1 held back, 1 deleted, 0 not deleted");
  EXPECT_NE(text.find("[" + ids[1] + "] sent dump.sql (7 bytes), its size checked\n"), std::string::npos) << text;
}

// What ends a run early is logged as the error stream says it, and the end
// line carries the status: a refused password (1) and a password_command that
// fails (2, a settings problem; the log was opened before it ran).
TEST_F(LogFileTest, AFailureThatEndsTheRunIsLoggedAsTheErrorStreamSaysIt) {
  write_file(local() / "a.txt", "a");
  struct Case {
    std::string name;
    std::string password_setting;
    int status;
  };
  for (const Case& c : std::vector<Case>{
           {"refused_password", "password = \"not-" + password() + "\"\n", 1},
           {"failing_password_command", "password_command = [\"false\"]\n", 2},
       }) {
    SCOPED_TRACE(c.name);
    fs::remove(log());
    const fs::path settings = write_settings("", 0, c.password_setting);
    const auto result = run(settings);

    ASSERT_EQ(result.status, c.status) << result.out << result.err;
    EXPECT_EQ(result.out, "");
    ASSERT_EQ(result.err.rfind("respaldo: ", 0), 0u) << result.err;
    const std::string description = result.err.substr(10, result.err.find('\n') - 10);
    const Lines lines = log_lines();
    ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
    expect_start_line(lines[0], settings);
    EXPECT_EQ(lines[1], "run ended by a failure: " + description);
    EXPECT_EQ(lines[2], "end: exit status " + std::to_string(c.status) +
                            " after D; files: 0 sent (0 bytes), 0 not sent, 0 held back, 0 deleted, 0 not deleted");
    EXPECT_EQ(read_file(log()).find("not-" + password()), std::string::npos);
    EXPECT_TRUE(fs::exists(local() / "a.txt"));
  }
}

// A run killed half-way (SIGKILL: no chance to write anything more) leaves
// its start line and a line for each file sent so far, each of them whole;
// an interrupted one adds its interruption and its end line with 130.
// Every file the log calls sent is complete on the server.
TEST_F(LogFileTest, AKilledOrInterruptedRunLeavesItsLinesSoFar) {
  for (const int signal : {SIGKILL, SIGINT}) {
    SCOPED_TRACE(signal == SIGKILL ? "killed" : "interrupted");
    fs::remove_all(local());
    fs::remove(log());
    fs::remove_all(remote());
    for (const char* name : {"one.bin", "two.bin", "three.bin", "four.bin"}) {
      write_file(local() / name, std::string(512 * 1024, name[0]));
    }
    TcpProxyOptions slow_link;
    slow_link.client_bytes_per_second = 512 * 1024;
    TcpProxy proxy(server->port(), slow_link);
    // One file at a time: a file's line is written once it is verified.
    const fs::path settings = write_settings("files_in_flight = 1\n", proxy.port());
    testing::Subprocess program({RESPALDO_BINARY}, {"RESPALDO_CONFIG=" + settings.string(),
                                                    "ASAN_OPTIONS=detect_leaks=0"});
    bool one_sent = false;
    for (int i = 0; i < 600 && !one_sent && !program.exited(); ++i) {
      std::this_thread::sleep_for(50ms);
      one_sent = fs::exists(log()) && read_file(log()).find(" sent ") != std::string::npos;
    }
    ASSERT_TRUE(one_sent) << program.err();
    program.send_signal(signal);
    const int status = program.wait(30s);

    const Lines lines = log_lines();
    ASSERT_GE(lines.size(), 2u);
    expect_start_line(lines[0], settings, proxy.port());
    std::size_t at = 1;
    for (; at < lines.size() && lines[at].rfind("sent ", 0) == 0; ++at) {
      const std::string name = lines[at].substr(5, lines[at].find(' ', 5) - 5);
      EXPECT_EQ(lines[at], "sent " + name + " (524288 bytes), its size checked");
      EXPECT_EQ(read_file(remote() / name), std::string(512 * 1024, name[0]));
    }
    EXPECT_LT(at, 5u) << "every file was sent before the " << signal;
    const Lines rest(lines.begin() + static_cast<std::ptrdiff_t>(at), lines.end());
    if (signal == SIGKILL) {
      EXPECT_EQ(status, 128 + SIGKILL);
      EXPECT_EQ(rest, Lines{});
    } else {
      EXPECT_EQ(status, 130) << program.err();
      ASSERT_EQ(rest.size(), 2u) << ::testing::PrintToString(lines);
      EXPECT_EQ(rest[0], "interrupted");
      EXPECT_EQ(rest[1], "end: exit status 130 after D; files: " + std::to_string(at - 1) + " sent (" +
                             std::to_string((at - 1) * 512 * 1024) +
                             " bytes), 0 not sent, 0 held back, 0 deleted, 0 not deleted");
    }
    EXPECT_EQ(fs::exists(local() / "one.bin") + fs::exists(local() / "two.bin") + fs::exists(local() / "three.bin") +
                  fs::exists(local() / "four.bin"),
              4);
  }
}

// A log that cannot be opened is a settings problem: the run ends with 2
// before anything is connected or deleted. One that takes no line (a full
// disk: /dev/full) warns once on the error stream, and the backup goes on to
// its end as if there were no log.
TEST_F(LogFileTest, ALogThatCannotBeOpenedEndsTheRunAndOneThatCannotBeWrittenWarnsOnce) {
  write_file(local() / "a.txt", "a");
  TcpProxy watched(server->port());
  fs::create_directory(work.path() / "a folder");
  for (const std::string log_file : {"missing/respaldo.log", "a folder"}) {
    SCOPED_TRACE(log_file);
    const auto refused = run(write_settings("", watched.port(), "", log_file));
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err.rfind("respaldo: log_file: cannot open " + (work.path() / log_file).string() + ": ", 0), 0u)
        << refused.err;
    EXPECT_EQ(refused.err.find('\n'), refused.err.size() - 1) << refused.err;
    EXPECT_EQ(watched.connection_count(), 0u);
    EXPECT_TRUE(fs::exists(local() / "a.txt"));
  }

  const auto full = run(write_settings("", 0, "", "/dev/full"));
  EXPECT_EQ(full.status, 0) << full.err;
  EXPECT_EQ(full.err,
            "respaldo: warning: cannot write to /dev/full: No space left on device; the run goes on, its log is "
            "incomplete\n");
  EXPECT_EQ(full.out, "\u2713 Subido: a.txt\n\nArchivos subidos: 1\n\n\u2713 Archivos eliminados: 1\n");
  EXPECT_EQ(read_file(remote() / "a.txt"), "a");
  EXPECT_FALSE(fs::exists(local() / "a.txt"));
}

// On a disk that fills up mid-run the lines that cannot be written are lost
// with one warning, and once there is room again the log says how many are
// missing where they are missing. The disk is a small tmpfs mounted for the
// test, filled to the last byte.
TEST(LogFileOnAFullDisk, TheMissingLinesAreCountedWhereTheyAreMissing) {
  RESPALDO_REQUIRE_ROOT();
  TempDir dir;
  ASSERT_EQ(::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
  struct Unmount {
    fs::path path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{dir.path()};
  const fs::path log = dir.path() / "respaldo.log";
  const fs::path filler = dir.path() / "filler";
  {
    std::ofstream fill(filler, std::ios::binary);
    const std::string page(4096, 'f');
    for (int i = 0; i < 64 && fill.write(page.data(), page.size()).flush(); ++i) {
    }
  }

  RunLog run_log(log, 1024);
  ::testing::internal::CaptureStderr();
  run_log.file_sent("a/lost.sql", 1, {});
  run_log.file_sent("b/lost.sql", 2, {});
  const std::string warnings = ::testing::internal::GetCapturedStderr();
  fs::remove(filler);
  run_log.file_sent("c/kept.sql", 3, {});

  EXPECT_EQ(warnings, "respaldo: warning: cannot write to " + log.string() +
                          ": No space left on device; the run goes on, its log is incomplete\n");
  const std::string text = read_file(log);
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\S+ \S+ \S+ \[[0-9a-f]{8}\] 2 lines missing here, not written: )"
                                                    R"(cannot write to )" + log.string() +
                                                    R"(: No space left on device\n)"
                                                    R"(\S+ \S+ \S+ \[[0-9a-f]{8}\] sent c/kept.sql \(3 bytes\), its size checked\n)")))
      << text;
}

}  // namespace
}  // namespace respaldo
