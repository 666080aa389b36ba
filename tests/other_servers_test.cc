// Whole runs of the real program against SFTP servers of other makes than
// OpenSSH, as backup servers run them: ProFTPD's mod_sftp with its defaults,
// the same with the rename and fsync extensions and overwriting turned off,
// and asyncssh's server. OpenSSH's sftp-server runs the same table, so that a
// case that fails on one server only shows as that server's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fs/local_walk.h"
#include "support/asyncssh_test_server.h"
#include "support/file_access.h"
#include "support/lines.h"
#include "support/named_cases.h"
#include "support/patterned_bytes.h"
#include "support/proftpd_test_server.h"
#include "support/rclone_test_server.h"
#include "support/server_process.h"
#include "support/sftp_test_server.h"
#include "support/ssh_test_server.h"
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
using testing::RunResult;
using testing::SftpTestServer;
using testing::TempDir;
using testing::write_file;
using Lines = std::vector<std::string>;
using Tree = std::map<std::string, std::string>;

const std::string kAutoSessionsGranted =
    "SFTP sessions: \"auto\": 4 to start, up to 10 while the copies of large files are bound by the server's "
    "windows; the server granted 10 of 10";

struct ServerCase {
  std::string name;
  // Empty when the server can run on this machine.
  std::function<std::string()> unavailable_reason;
  std::function<std::unique_ptr<SftpTestServer>()> start;
  // The lines --check prints for what the server's SFTP offers, and for how
  // a run would put copies in place there.
  std::string offers;
  std::string copies;
  // It answers check-file-name: copies are checked by its digests.
  bool hashes = false;
  // A part a cut run left is written on in place (where the server lets a
  // file that exists be opened for reading and writing).
  bool continues_in_place = true;
  // The line --check prints for the SFTP sessions the server grants.
  std::string sessions = kAutoSessionsGranted;
  // It refuses a copy written in ranges through several sessions.
  bool refuses_ranges = false;
};

Lines sorted(Lines lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

Lines lines_of(const std::string& text) {
  Lines lines;
  std::size_t start = 0;
  for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// "OP PATH..." with OP in lower case: servers differ in how they spell it.
std::string with_lower_case_op(std::string request) {
  const auto end = std::min(request.find(' '), request.size());
  std::transform(request.begin(), request.begin() + static_cast<long>(end), request.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return request;
}

// Content as a failure shows it: short content itself, long content by its
// size and a hash of its bytes, so that a file of megabytes does not bury the
// message.
std::string shown(const std::string& content) {
  if (content.size() <= 64) return content;
  return std::to_string(content.size()) + " bytes hashing to " + std::to_string(std::hash<std::string>{}(content));
}

Tree shown(const Tree& files) {
  Tree result;
  for (const auto& [name, content] : files) result[name] = shown(content);
  return result;
}

// Regular files below `root`, relative, with their content as shown().
Tree tree(const fs::path& root) {
  Tree files;
  if (!fs::exists(root)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) files[fs::relative(entry.path(), root).string()] = shown(read_file(entry.path()));
  }
  return files;
}

class OtherServersTest : public ::testing::TestWithParam<ServerCase> {
 protected:
  void SetUp() override {
    RESPALDO_REQUIRE_ROOT();
    if (const std::string why = GetParam().unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    server = GetParam().start();
  }

  fs::path local() const { return work.path() / "local"; }
  // The remote folder of the runs, as the program names it: two folders below
  // the remote root that a first run has to make.
  std::string site() const { return server->remote_root() + "/bk/site"; }
  fs::path site_on_disk() const { return server->disk_path(site()); }
  fs::path known_hosts() const { return work.path() / "known_hosts"; }

  fs::path write_settings() const {
    write_file(known_hosts(), server->known_hosts_line() + "\n");
    const fs::path file = work.path() / "respaldo.toml";
    write_file(file, "host = \"" + server->host() + "\"\nport = " + std::to_string(server->port()) + "\nuser = \"" +
                         server->user() + "\"\npassword = \"" + server->password() + "\"\nremote_folder = \"" + site() +
                         "/\"\nlocal_folder = \"" + local().string() + "\"\nknown_hosts = \"" +
                         known_hosts().string() + "\"\n");
    testing::make_owner_only(file);  // it holds the password
    return file;
  }

  RunResult run_respaldo(std::vector<std::string> arguments = {}) const {
    std::vector<std::string> argv = {RESPALDO_BINARY};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run_program(argv, {"RESPALDO_CONFIG=" + write_settings().string()}, 120s);
  }

  void write_local(const Tree& files) const {
    for (const auto& [name, content] : files) write_file(local() / name, content);
  }

  // What a run that sends and verifies `files` and deletes them prints.
  static Lines lines_of_a_complete_run(const Tree& files) {
    Lines lines;
    for (const auto& [name, content] : files) lines.push_back("\u2713 Subido: " + fs::path(name).filename().string());
    lines = sorted(lines);
    const std::string count = std::to_string(files.size());
    for (const std::string& line : {std::string(), "Archivos subidos: " + count, std::string(),
                                    "\u2713 Archivos eliminados: " + count}) {
      lines.push_back(line);
    }
    return lines;
  }

  // The lines of a run's output with the files' lines, which come in the
  // order the files settle, sorted.
  static Lines with_file_lines_sorted(const std::string& out) {
    Lines lines = lines_of(out);
    const auto first_other = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
      return line.rfind("\u2713 Subido: ", 0) != 0 && line.rfind("\u2717 ", 0) != 0;
    });
    std::sort(lines.begin(), first_other);
    return lines;
  }

  TempDir work;
  std::unique_ptr<SftpTestServer> server;
};

// Files of every kind a run meets: nested new folders, an empty file, a name
// beyond ASCII, two files of one name in different folders, and a file of
// many SFTP writes.
const Tree kFirstFiles = {
    {"top.txt", "top"},
    {"empty.bin", ""},
    {"A\u00f1o 2026/\u00f1and\u00fa caf\u00e9.txt", "\u00f1"},
    {"a/b/c/deep.bin", std::string(3 * 1024 * 1024 + 17, 'd')},
    {"x/same.txt", "1"},
    {"y/same.txt", "22"},
};

TEST_P(OtherServersTest, AFirstRunIntoNewFoldersSendsVerifiesAndDeletesEveryFile) {
  write_local(kFirstFiles);

  const RunResult result = run_respaldo();

  EXPECT_EQ(result.status, 0) << result.err << server->logs();
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(with_file_lines_sorted(result.out), lines_of_a_complete_run(kFirstFiles)) << result.out;
  // Every copy whole, under its own name, and nothing else left there.
  EXPECT_EQ(tree(site_on_disk()), shown(kFirstFiles));
  EXPECT_TRUE(fs::is_directory(local()));
  EXPECT_EQ(tree(local()), Tree{});
}

// A second run sends new versions of every file: each copy on the server must
// end up holding the new bytes, shorter, longer or of the same size as the
// old, and no file may be lost on either side.
TEST_P(OtherServersTest, ASecondRunReplacesEveryCopyAndLosesNoFile) {
  write_local(kFirstFiles);
  const RunResult first = run_respaldo();
  ASSERT_EQ(first.status, 0) << first.err << server->logs();
  ASSERT_EQ(tree(site_on_disk()), shown(kFirstFiles));

  const Tree second_files = {
      {"top.txt", "TOP"},  // same size, other bytes
      {"empty.bin", "not empty any more"},
      {"A\u00f1o 2026/\u00f1and\u00fa caf\u00e9.txt", ""},
      {"a/b/c/deep.bin", std::string(1024 * 1024 + 5, 'e')},  // shorter: nothing of the old may stay
      {"x/same.txt", "111"},
      {"y/same.txt", "2"},
      {"x/new.txt", "new"},
  };
  write_local(second_files);
  const RunResult second = run_respaldo();

  EXPECT_EQ(second.status, 0) << second.err << server->logs();
  EXPECT_EQ(second.err, "");
  EXPECT_EQ(with_file_lines_sorted(second.out), lines_of_a_complete_run(second_files)) << second.out;
  EXPECT_EQ(tree(site_on_disk()), shown(second_files));
  EXPECT_EQ(tree(local()), Tree{});
}

// --check against each server: what its SFTP offers, read from its
// SSH_FXP_VERSION, how a run would put copies in place there, and nothing
// changed by it, here or on the server.
// A copy that a cut run left is continued on every server: the part and its
// record as a cut run leaves them (the part longer than its recorded length).
// A second name for the part shows that the very file was written on and put
// in place, not made anew.
TEST_P(OtherServersTest, ACopyACutRunLeftIsContinuedInPlace) {
  constexpr std::size_t kMiB = 1024 * 1024;
  const std::string content = testing::patterned_bytes(8 * kMiB, 5);
  write_local({{"big.bin", content}});
  const fs::path part = site_on_disk() / "big.bin.respaldo-part";
  write_file(part, content.substr(0, 6 * kMiB));
  const fs::path second_name = server->disk_path(server->remote_root()) / "second-name.bin";
  fs::create_hard_link(part, second_name);
  testing::give_to_test_account(server->disk_path(server->remote_root()));
  const fs::path state_folder = work.path() / "state";
  ResumeRecords records(state_folder, server->user() + "@" + server->host() + ":" + std::to_string(server->port()));
  records.record(site() + "/big.bin.respaldo-part", local_stamp(local() / "big.bin"), 5 * kMiB);

  const fs::path settings = write_settings();
  write_file(settings, read_file(settings) + "state_folder = \"" + state_folder.string() + "\"\n");
  const RunResult result = run_program({RESPALDO_BINARY}, {"RESPALDO_CONFIG=" + settings.string()}, 120s);

  EXPECT_EQ(result.status, 0) << result.err << server->logs();
  EXPECT_EQ(tree(site_on_disk()), shown(Tree{{"big.bin", content}}));
  // ProFTPD with AllowOverwrite off refuses to open a file that exists for
  // writing, rclone's server (without its write cache) one for reading and
  // writing: there the copy starts over, and is whole all the same.
  const bool continued = GetParam().continues_in_place;
  EXPECT_EQ(shown(read_file(second_name)), shown(continued ? content : content.substr(0, 6 * kMiB)));
  // The record went with the copy (what a run noted of the server stays).
  for (const auto& entry : fs::directory_iterator(state_folder)) {
    EXPECT_NE(entry.path().extension(), ".resume") << entry.path();
  }
}

// A file large enough to go in ranges through every session: the sessions
// that join open the copy for writing alone. Where the server refuses that
// (ProFTPD with AllowOverwrite off refuses to open a file that exists for
// writing), the creating session writes every range; the copy is whole on
// every server.
TEST_P(OtherServersTest, ALargeFileGoesInRangesThroughTheSessionsAndArrivesWhole) {
  const std::string content = testing::patterned_bytes(24 * 1024 * 1024 + 3, 9);
  write_local({{"big.bin", content}, {"small.txt", "small"}});

  const RunResult result = run_respaldo();

  EXPECT_EQ(result.status, 0) << result.err << server->logs();
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(tree(site_on_disk()), shown(Tree{{"big.bin", content}, {"small.txt", "small"}}));
  EXPECT_EQ(tree(local()), Tree{});
  if (!server->logs_requests()) return;
  // The creating session's open and at least one joining session's.
  std::size_t opens = 0;
  for (const auto& request : server->requests()) {
    const std::string lower = with_lower_case_op(request);
    opens += lower.rfind("open ", 0) == 0 && lower.find("big.bin.respaldo-part") != std::string::npos ? 1 : 0;
  }
  EXPECT_GE(opens, 2u) << ::testing::PrintToString(server->requests());
  if (GetParam().name == "ProftpdNoRenameNoOverwrite") {
    EXPECT_NE(server->logs().find("big.bin.respaldo-part' blocked by 'STOR' handler"), std::string::npos)
        << server->logs();
  }
}

// A server that refuses a copy in ranges (rclone's takes one handle's writes
// in order only) has it sent again whole through one session; the state
// folder keeps that, so the next run's large copy goes through one session
// from the start, not first in ranges again. Where the server takes copies in
// ranges, nothing is noted.
TEST_P(OtherServersTest, ACopyInRangesTheServerRefusedGoesThroughOneSessionFromTheNextRunOn) {
  const fs::path state_folder = work.path() / "state";
  const fs::path log = work.path() / "respaldo.log";
  const fs::path settings = write_settings();
  write_file(settings, read_file(settings) + "state_folder = \"" + state_folder.string() + "\"\nlog_file = \"" +
                           log.string() + "\"\n");
  const std::string refused = "the server refused it written in ranges through several sessions";
  const bool refuses = GetParam().refuses_ranges;
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const std::string content = testing::patterned_bytes(24 * 1024 * 1024 + 5, 20 + run);
    write_local({{"big.bin", content}});
    fs::remove(log);
    const RunResult result = run_program({RESPALDO_BINARY}, {"RESPALDO_CONFIG=" + settings.string()}, 120s);

    EXPECT_EQ(result.status, 0) << result.err << server->logs();
    EXPECT_EQ(tree(site_on_disk()), shown(Tree{{"big.bin", content}}));
    EXPECT_EQ(read_file(log).find(refused) != std::string::npos, refuses && run == 1) << read_file(log);
    const ResumeRecords records(state_folder,
                                server->user() + "@" + server->host() + ":" + std::to_string(server->port()));
    EXPECT_EQ(records.knows(ResumeRecords::ServerFact::kRangesRefused), refuses);
  }
}

// verify = "content" on every server: each copy's bytes compared with the
// bytes sent, by the server's own digests where it answers for them
// (ProFTPD), otherwise read back; a large file in ranges through four
// sessions among them. The log says how each copy was checked.
TEST_P(OtherServersTest, WithVerifyContentEveryCopysBytesAreCheckedAndTheLogSaysHow) {
  const Tree files = {{"big.bin", testing::patterned_bytes(20 * 1024 * 1024 + 11, 13)},
                      {"a/small.txt", "small"},
                      {"empty.bin", ""}};
  write_local(files);
  const fs::path settings = write_settings();
  const fs::path log = work.path() / "respaldo.log";
  write_file(settings, read_file(settings) + "verify = \"content\"\nlog_file = \"" + log.string() + "\"\n");
  const RunResult result = run_program({RESPALDO_BINARY}, {"RESPALDO_CONFIG=" + settings.string()}, 120s);

  EXPECT_EQ(result.status, 0) << result.err << server->logs();
  EXPECT_EQ(with_file_lines_sorted(result.out), lines_of_a_complete_run(files)) << result.out;
  EXPECT_EQ(tree(site_on_disk()), shown(files));
  const std::string how = GetParam().hashes ? "its content checked by the server's SHA-256 of each MiB"
                                            : "its content checked by reading it back";
  const std::string logged = read_file(log);
  for (const std::string& sent : {"sent big.bin (20971531 bytes), " + how, "sent a/small.txt (5 bytes), " + how,
                                 std::string("sent empty.bin (0 bytes), empty, nothing to check beyond its size")}) {
    EXPECT_NE(logged.find(sent), std::string::npos) << sent << "\n" << logged;
  }
}

// Trials an earlier check or run left in the remote folder more than an hour
// ago are found by listing it, whatever the server says of each name there,
// and removed by the next check; one that is younger stays.
TEST_P(OtherServersTest, TheCheckRemovesTrialsLeftOverAnHourAgo) {
  write_local({{"a.txt", "a"}});
  const fs::path bk_on_disk = server->disk_path(server->remote_root() + "/bk");
  fs::create_directories(site_on_disk() / ".respaldo-probe-1111111111111111" / "A\u00e9");
  write_file(site_on_disk() / ".respaldo-probe-0123456789abcdef", "");
  fs::create_directory(site_on_disk() / ".respaldo-probe-3333333333333333");
  testing::give_to_test_account(bk_on_disk);
  const auto two_hours_ago = fs::file_time_type::clock::now() - std::chrono::hours(2);
  for (const char* name : {".respaldo-probe-1111111111111111/A\u00e9", ".respaldo-probe-1111111111111111",
                           ".respaldo-probe-0123456789abcdef"}) {
    fs::last_write_time(site_on_disk() / name, two_hours_ago);
  }

  const RunResult result = run_respaldo({"--check"});

  EXPECT_EQ(result.status, 0) << result.err << server->logs();
  const std::string when = " that an earlier check or run left more than an hour ago";
  Lines said;
  for (const auto& line : lines_of(result.out)) {
    if (line.rfind("Leftovers: ", 0) == 0) said.push_back(line);
  }
  EXPECT_EQ(sorted(said), (Lines{"Leftovers: removed the trial file " + site() + "/.respaldo-probe-0123456789abcdef" + when,
                                 "Leftovers: removed the trial folder " + site() + "/.respaldo-probe-1111111111111111" +
                                     when}))
      << result.out << server->logs();
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(site_on_disk())) left.insert(entry.path().filename().string());
  EXPECT_EQ(left, std::set<std::string>{".respaldo-probe-3333333333333333"});
}

TEST_P(OtherServersTest, TheCheckReportsWhatTheServerOffersAndChangesNothing) {
  const Tree files = {{"Sub/Data.txt", "data"}, {"big.bin", std::string(100000, 'b')}};
  write_local(files);
  const fs::path public_key = work.path() / "host_key.pub";
  const std::string known_hosts_line = server->known_hosts_line();
  write_file(public_key, known_hosts_line.substr(known_hosts_line.find(' ') + 1) + "\n");
  const Lines opening = {"Server: 127.0.0.1 port " + std::to_string(server->port()),
                         "Password: from the settings file " + (work.path() / "respaldo.toml").string(),
                         "Host key: ssh-ed25519 " + testing::fingerprint_of(public_key) + ", known_hosts line 1 of " +
                             known_hosts().string(),
                         "Login: " + server->user() + " accepted (password)", GetParam().sessions,
                         GetParam().offers};
  // Only a server that flushes lets a copy cut off go on in the next run.
  const std::string cut_copies =
      GetParam().offers.find("fsync@openssh.com offered") != std::string::npos
          ? "Cut copies: a large copy cut off goes on in the next run where the server confirmed it, once it reads "
            "back as the file's beginning; records in " + default_state_folder().string()
          : "Cut copies: started over in the next run (the server offers no fsync@openssh.com, so no length of a "
            "copy is ever confirmed on its disk)";
  const std::string checked =
      GetParam().hashes
          ? "Copies checked: its content, by the server's SHA-256 of each MiB (check-file-name) (verify = \"auto\"), and "
            "that its name holds a regular file, never a link"
          : "Copies checked: its size (verify = \"auto\": the server offers no digests of a copy; verify = \"content\" "
            "would read each copy back), and that its name holds a regular file, never a link";
  const Lines closing = {checked, cut_copies,
                         "Reconnects: a connection that fails once open is opened again up to 2 times (after 30 s, "
                         "then 2 min), and the run goes on with the files not yet verified",
                         "Local folder: " + local().string() + ": a run would send 2 files, 100004 bytes",
                         "Writers: whether another program has a file open for writing can be told for each of the 2 "
                         "files",
                         "Exit status: failed_files_exit_status = 0: a run whose files failed exits 0, as a complete "
                         "one does, so a scheduler that looks only at the exit status will not see failed files (3 "
                         "makes them show)",
                         "A run would start."};
  const fs::path bk_on_disk = server->disk_path(server->remote_root() + "/bk");
  const struct {
    const char* what;
    bool remote_exists;
    Lines remote_lines;
  } cases[] = {
      {"remote folder missing", false, {"Remote folder: " + site() + "/ does not exist; a run would create it"}},
      // Only then does it try how copies would be put in place there.
      {"remote folder there", true, {"Remote folder: " + site() + "/ exists", GetParam().copies}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(bk_on_disk);
    if (c.remote_exists) {
      fs::create_directories(site_on_disk());
      testing::give_to_test_account(bk_on_disk);
    }
    server->clear_requests();

    const RunResult result = run_respaldo({"--check"});

    EXPECT_EQ(result.status, 0) << result.err << server->logs();
    EXPECT_EQ(result.err, "");
    Lines expected = opening;
    expected.insert(expected.end(), c.remote_lines.begin(), c.remote_lines.end());
    expected.insert(expected.end(), closing.begin(), closing.end());
    bool round_trip_said = false;
    EXPECT_EQ(lines_of(testing::without_round_trip_line(result.out, true, round_trip_said)), expected) << result.out;
    EXPECT_TRUE(round_trip_said) << result.out;
    EXPECT_EQ(result.out.find(server->password()), std::string::npos);
    EXPECT_EQ(tree(local()), shown(files));
    if (!server->logs_requests()) {
      // What is left on its disk shows that it changed nothing.
      if (c.remote_exists) {
        EXPECT_TRUE(fs::is_empty(site_on_disk()));
      } else {
        EXPECT_FALSE(fs::exists(bk_on_disk));
      }
      continue;
    }
    Lines requests;
    int digest_questions = 0;
    for (const auto& request : server->requests()) {
      // Whether the server hashes copies, asked of no file: it reads nothing.
      if (with_lower_case_op(request) == "extended check-file-name") {
        ++digest_questions;
        continue;
      }
      requests.push_back(with_lower_case_op(request));
    }
    EXPECT_LE(digest_questions, 1);
    if (c.remote_exists) {
      // Its trial file and folder gone again, and the one file it opened its
      // own empty trial file.
      EXPECT_TRUE(fs::is_empty(site_on_disk()));
      const auto open = std::find_if(requests.begin(), requests.end(),
                                     [](const std::string& request) { return request.rfind("open ", 0) == 0; });
      ASSERT_NE(open, requests.end()) << ::testing::PrintToString(requests);
      const std::string file = open->substr(std::string("open ").size());
      EXPECT_EQ(file.rfind(site() + "/.respaldo-probe-", 0), 0u) << file;
      for (auto request = open + 1; request != requests.end(); ++request) {
        EXPECT_NE(request->rfind("open ", 0), 0u) << *request;
      }
      EXPECT_NE(std::find(requests.begin(), requests.end(), "remove " + file), requests.end())
          << ::testing::PrintToString(requests);
    } else {
      // A look at the remote folder, one without the "/" for a file of that
      // name, whatever the server calls a stat, and then upwards to the first
      // folder that stands, which is listed for trials an earlier check or
      // run left (each server logs that its own way) and takes a folder of
      // the check's own.
      ASSERT_GE(requests.size(), 6u) << ::testing::PrintToString(server->requests());
      EXPECT_EQ(Lines(requests.begin(), requests.begin() + 4),
                (Lines{"stat " + site() + "/", "stat " + site(), "stat " + server->remote_root() + "/bk",
                       "stat " + server->remote_root()}))
          << ::testing::PrintToString(server->requests());
      const std::string probe = requests[requests.size() - 2].substr(std::string("mkdir ").size());
      EXPECT_EQ(probe.rfind(server->remote_root() + "/.respaldo-probe-", 0), 0u) << probe;
      EXPECT_EQ(requests.back(), "rmdir " + probe);
      EXPECT_FALSE(fs::exists(bk_on_disk));
    }
  }
}

const std::string kEverythingOffered =
    "SFTP: fsync@openssh.com offered, posix-rename@openssh.com offered, limits@openssh.com offered";
const std::string kNoLimits =
    "SFTP: fsync@openssh.com offered, posix-rename@openssh.com offered, limits@openssh.com not offered";
const std::string kRenameOnly =
    "SFTP: fsync@openssh.com not offered, posix-rename@openssh.com offered, limits@openssh.com not offered";
const std::string kNothingOffered =
    "SFTP: fsync@openssh.com not offered, posix-rename@openssh.com not offered, limits@openssh.com not offered";

const std::string kInOneStep =
    "Copies: written under a temporary name, then put in place in one step (posix-rename@openssh.com)";
const std::string kMovedAside =
    "Copies: written under a temporary name; the previous copy is renamed aside until the new one is in place, then "
    "removed";

std::string always_available() { return {}; }

INSTANTIATE_TEST_SUITE_P(
    Servers, OtherServersTest,
    ::testing::Values(
        ServerCase{"OpenSshSftpServer", always_available,
                   [] { return std::make_unique<testing::OpenSshSftpTestServer>(); }, kEverythingOffered,
                   kInOneStep},
        ServerCase{"ProftpdDefaults", testing::ProftpdTestServer::unavailable_reason,
                   [] { return std::make_unique<testing::ProftpdTestServer>(); }, kNoLimits, kInOneStep, true},
        // Neither posix-rename nor fsync, and no file may be replaced in
        // place (AllowOverwrite off refuses an open that truncates an existing
        // file, and a rename onto one): each previous copy has to be moved
        // aside before the new one takes its name.
        ServerCase{"ProftpdNoRenameNoOverwrite", testing::ProftpdTestServer::unavailable_reason,
                   [] {
                     return std::make_unique<testing::ProftpdTestServer>(
                         testing::ProftpdOptions{{"-fsync", "-posixRename"}, false});
                   },
                   kNothingOffered, kMovedAside, true, false},
        ServerCase{"Asyncssh", testing::AsyncsshTestServer::unavailable_reason,
                   [] { return std::make_unique<testing::AsyncsshTestServer>(); }, kNoLimits, kInOneStep},
        // Go's pkg/sftp under rclone's file layer: no flush, short reads, and
        // each file's writes taken in order only.
        ServerCase{"Rclone", testing::RcloneTestServer::unavailable_reason,
                   [] { return std::make_unique<testing::RcloneTestServer>(); }, kRenameOnly, kInOneStep, false,
                   true, kAutoSessionsGranted, true}),
    testing::CaseName());

// Servers that misbehave in ways only a limit or a protocol check can end:
// the run must end on its own with what went wrong, and send and delete
// nothing.
struct MisbehaviourCase {
  std::string name;
  testing::AsyncsshMisbehaviour misbehaviour;
  std::string error;  // a part of the error stream's line
};

class MisbehavingServerTest : public ::testing::TestWithParam<MisbehaviourCase> {
 protected:
  void SetUp() override {
    RESPALDO_REQUIRE_ROOT();
    if (const std::string why = testing::AsyncsshTestServer::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    server = std::make_unique<testing::AsyncsshTestServer>(testing::AsyncsshOptions{GetParam().misbehaviour});
  }
  TempDir work;
  std::unique_ptr<testing::AsyncsshTestServer> server;
};

TEST_P(MisbehavingServerTest, TheRunEndsOnItsOwnAndKeepsEveryFile) {
  const fs::path local = work.path() / "local";
  write_file(local / "a.txt", "a");
  const fs::path known_hosts = work.path() / "known_hosts";
  write_file(known_hosts, server->known_hosts_line() + "\n");
  const fs::path settings = work.path() / "respaldo.toml";
  write_file(settings, "host = \"" + server->host() + "\"\nport = " + std::to_string(server->port()) +
                           "\nuser = \"" + server->user() + "\"\npassword = \"" + server->password() +
                           "\"\nremote_folder = \"" + server->remote_root() + "/bk/\"\nlocal_folder = \"" +
                           local.string() + "\"\nknown_hosts = \"" + known_hosts.string() + "\"\ntimeout = 3\n");
  testing::make_owner_only(settings);

  const RunResult result = run_program({RESPALDO_BINARY}, {"RESPALDO_CONFIG=" + settings.string()}, 120s);

  EXPECT_EQ(result.status, 1) << result.err << server->logs();
  EXPECT_NE(result.err.find(GetParam().error), std::string::npos) << result.err;
  EXPECT_EQ(result.out.find("Archivos eliminados"), std::string::npos) << result.out;
  EXPECT_EQ(read_file(local / "a.txt"), "a");
}

INSTANTIATE_TEST_SUITE_P(
    Asyncssh, MisbehavingServerTest,
    ::testing::Values(
        // Messages that mean nothing once a second during a login that never
        // ends: each is a byte from the server, so only the opening's own
        // bound, twice the timeout, ends it.
        MisbehaviourCase{"IgnoreMessagesDuringAnEndlessLogin", testing::AsyncsshMisbehaviour::kStallLogin,
                         "the opening of the connection did not finish within 6 s"},
        // A second SSH_FXP_VERSION in answer to a request, then silence: no
        // reply to anything asked, so the session is given up at once.
        MisbehaviourCase{"ASecondVersionPacketThenSilence", testing::AsyncsshMisbehaviour::kSecondVersion,
                         "the server sent its SFTP version again"}),
    testing::CaseName());

}  // namespace
}  // namespace respaldo
