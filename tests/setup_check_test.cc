// respaldo --check against a real OpenSSH server on loopback: each situation
// that keeps a run from doing its whole job gets its line and fails the check,
// the check goes on past it to what it can still look at, and nothing it does
// stays behind, here or on the server.
#include "run/setup_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/failure.h"
#include "base/interrupt.h"
#include "fs/folder_lock.h"
#include "run/backup_run.h"
#include "run/run_log.h"
#include "support/capabilities.h"
#include "support/named_cases.h"
#include "support/real_server.h"
#include "support/ssh_test_server.h"
#include "support/tcp_proxy.h"
#include "support/temp_dir.h"
#include "transfer/resume_records.h"

namespace respaldo {
namespace {

namespace fs = std::filesystem;
using testing::PrintTo;
using testing::SshTestServer;
using testing::TempDir;
using testing::write_file;
using Lines = std::vector<std::string>;

// Every name below `root`, with a mark for what it is, to compare before and
// after: a trial file or folder left behind shows as a name more.
std::set<std::string> names_below(const fs::path& root) {
  std::set<std::string> names;
  if (!fs::is_directory(root)) return names;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    names.insert(fs::relative(entry.path(), root).string() + (entry.is_directory() ? "/" : ""));
  }
  return names;
}

class SetupCheckTest;

struct CheckCase {
  std::string name;
  // Sets the situation up; the local and remote folders start out as folders
  // with one file in the local one, the remote one the test account's.
  std::function<void(SetupCheckTest&)> arrange;
  // Regular expressions, each matching a line of the report.
  std::vector<std::string> lines;
  std::string last_line;
  // Run as an ordinary user would: permission bits apply to the check.
  bool as_ordinary_user = false;
  // Run without CAP_LEASE, as an account of its own runs it: no lease on
  // another account's file.
  bool without_cap_lease = false;
  // Settings of the case's own.
  std::function<void(SftpConfig&)> settings = nullptr;
};

// A real server with one local file and an empty remote folder.
class RealServerCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RESPALDO_REQUIRE_ROOT();
    server = std::make_unique<SshTestServer>();
    write_file(local() / "a.txt", "a");
    fs::create_directories(remote());
    testing::give_to_test_account(server->remote_root() / "bk");
  }

 public:
  fs::path local() const { return work.path() / "local"; }
  fs::path remote() const { return server->remote_root() / "bk" / "site"; }
  std::string site() const { return remote().string() + "/"; }

  SftpConfig config() const {
    SftpConfig config = testing::server_settings(*server, local(), site());
    config.PASSWORD_SOURCE = "the test";
    config.LOG_FILE = log_file.string();
    config.RETRIES = retries;
    if (!state_folder.empty()) config.STATE_FOLDER = state_folder.string();
    change(config);
    return config;
  }

  // What a case changes in the settings.
  virtual void change(SftpConfig&) const {}

  // Makes the test account's remote folder `folder` one it cannot write.
  static void make_read_only(const fs::path& folder) { ASSERT_EQ(::chmod(folder.c_str(), 0555), 0); }

  TempDir work;
  std::unique_ptr<SshTestServer> server;
  // The settings' log_file; none when empty.
  fs::path log_file;
  // A run that holds the local folder meanwhile.
  std::optional<FolderLock> other_run;
  // A program that has a local file open for writing meanwhile.
  std::optional<std::ofstream> writer;
  int retries = 2;
  // The settings' state_folder; the account's own when empty.
  fs::path state_folder;
};

class SetupCheckTest : public RealServerCheckTest, public ::testing::WithParamInterface<CheckCase> {
 protected:
  void change(SftpConfig& config) const override {
    if (GetParam().settings) GetParam().settings(config);
  }
};

const std::string kProbe = R"(\.respaldo-probe-[0-9a-f]{16})";

// The site folder is SetupCheckTest::remote(), bk the folder above it.
// The file a.txt given to another account, modified just now.
void give_to_another_account(SetupCheckTest& t) {
  ASSERT_EQ(::chown((t.local() / "a.txt").c_str(), 65534, 65534), 0);
}

const std::string kNoLease = "no lease on another account's file without CAP_LEASE";

const CheckCase kCases[] = {
    {"AllGood", [](SetupCheckTest&) {},
     {"Remote folder: .*/bk/site/ exists", "Local folder: .*: a run would send 1 file, 1 byte",
      "Reconnects: a connection that fails once open is opened again up to 2 times \\(after 30 s, then 2 min\\), "
      "and the run goes on with the files not yet verified",
      "Writers: whether another program has a file open for writing can be told for the file",
      "Exit status: failed_files_exit_status = 0: a run whose files failed exits 0, as a complete one does, so a "
      "scheduler that looks only at the exit status will not see failed files \\(3 makes them show\\)"},
     "A run would start."},
    {"FailedFilesShowInTheStatusAndANoticeIsSent", [](SetupCheckTest&) {},
     {"Exit status: a run whose files failed exits 3 \\(failed_files_exit_status\\)",
      "Notice: notify_command \\[\"mail\", \\.\\.\\.\\] runs at the end of a run that had a failure "
      "\\(not now\\)"},
     "A run would start.", false, false,
     [](SftpConfig& c) {
       c.FAILED_FILES_EXIT_STATUS = 3;
       c.NOTIFY_COMMAND = {"mail", "-s", "respaldo"};
     }},
    // Run as an account of its own: another account's files cannot be
    // watched for writers, and wait until they are old enough.
    {"AnotherAccountsFileWithoutCapLease", give_to_another_account,
     {"Writers: for 1 of 1 file it cannot be told whether another program has it open for writing \\(" + kNoLease +
          "\\); a run sends each only once it is 300 s old \\(min_age is not set\\)",
      "Would be held back: a.txt: modified [0-9]+ s ago; whether another program is writing it cannot be told \\(" +
          kNoLease + "\\), so it waits until it is 300 s old; left for a later run",
      "Local folder: .*: a run would send 0 files, 0 bytes"},
     "A run would start.", false, true},
    {"AnotherAccountsFileWithMinAgeZero", give_to_another_account,
     {"Writers: for 1 of 1 file it cannot be told whether another program has it open for writing \\(" + kNoLease +
          "\\); min_age = 0: a run sends them even while a program writes them",
      "Local folder: .*: a run would send 1 file, 1 byte"},
     "A run would start.", false, true,
     [](SftpConfig& c) { c.MIN_AGE_WRITERS_UNSEEN_SECONDS = 0; }},
    {"AnotherAccountsFileWithCapLease", give_to_another_account,
     {"Writers: whether another program has a file open for writing can be told for the file",
      "Local folder: .*: a run would send 1 file, 1 byte"},
     "A run would start."},
    // A server that refused a copy in ranges in an earlier run, as the run
    // noted it.
    {"ACopyInRangesRefusedInAnEarlierRun",
     [](SetupCheckTest& t) {
       t.state_folder = t.work.path() / "state";
       const SftpConfig c = t.config();
       ResumeRecords(t.state_folder, state_server_name(c)).note(ResumeRecords::ServerFact::kRangesRefused);
     },
     {"Large copies: each through one session, as the server refused one written in ranges through several "
      "sessions in an earlier run; removing .*/state/[0-9a-f]{64}\\.fact lets runs try ranges again"},
     "A run would start."},
    // How many tries a run has at a connection that fails once open.
    {"OneReconnect", [](SetupCheckTest& t) { t.retries = 1; },
     {"Reconnects: a connection that fails once open is opened again once \\(after 30 s\\), and the run goes on "
      "with the files not yet verified"},
     "A run would start."},
    {"NoReconnects", [](SetupCheckTest& t) { t.retries = 0; },
     {"Reconnects: none \\(retries = 0\\): a connection that fails once open ends the run"}, "A run would start."},
    {"RemoteFolderReadOnly", [](SetupCheckTest& t) { SetupCheckTest::make_read_only(t.remote()); },
     {"Remote folder: .*/bk/site/ takes no new files \\(open .*/bk/site/" + kProbe +
          ": [Pp]ermission denied\\); a run would send nothing"},
     "A run would start, but would not do its whole job: 1 problem above."},
    {"RemoteFolderIsAFile",
     [](SetupCheckTest& t) {
       fs::remove(t.remote());
       write_file(t.remote(), "a file where the folder should be");
     },
     {"Remote folder: .*/bk/site/ is a file on the server, not a folder"},
     "A run would not start: 1 problem above."},
    {"MissingRemoteFolderInAFolderNotWritable",
     [](SetupCheckTest& t) {
       fs::remove(t.remote());
       SetupCheckTest::make_read_only(t.remote().parent_path());
     },
     {"Remote folder: .*/bk/site/ does not exist, and a run could not create it: no folder can be made in .*/bk "
      "\\(mkdir .*/bk/" + kProbe + ": [Pp]ermission denied\\)"},
     "A run would not start: 1 problem above."},
    {"MissingRemoteFolderBelowAFile",
     [](SetupCheckTest& t) {
       fs::remove_all(t.remote().parent_path());
       write_file(t.remote().parent_path(), "a file where a folder should be");
     },
     {"Remote folder: .*/bk/site/ does not exist, and a run could not create it: .*/bk is a file on the server, "
      "not a folder"},
     "A run would not start: 1 problem above."},
    {"MissingRemoteFolderThatARunWouldMake", [](SetupCheckTest& t) { fs::remove_all(t.remote().parent_path()); },
     {"Remote folder: .*/bk/site/ does not exist; a run would create it"}, "A run would start."},
    {"LocalFolderMissing", [](SetupCheckTest& t) { fs::remove_all(t.local()); },
     {"Local folder: .*/local does not exist; a run would send nothing"},
     "A run would start, but would not do its whole job: 1 problem above."},
    {"LocalFolderIsAFile",
     [](SetupCheckTest& t) {
       fs::remove_all(t.local());
       write_file(t.local(), "a file where the folder should be");
     },
     {"Local folder: .*/local is not a folder; a run would send nothing"},
     "A run would start, but would not do its whole job: 1 problem above."},
    {"LocalFolderNotListable", [](SetupCheckTest& t) { fs::permissions(t.local(), fs::perms::none); },
     {"Not reachable: .*/local: cannot list the folder: Permission denied"},
     "A run would start, but would not do its whole job: 1 problem above.", true},
    {"LocalSubfolderNotListable",
     [](SetupCheckTest& t) {
       write_file(t.local() / "closed" / "b.txt", "b");
       fs::permissions(t.local() / "closed", fs::perms::none);
     },
     {"Not reachable: closed: cannot list the folder: Permission denied",
      "Local folder: .*/local: a run would send 1 file, 1 byte"},
     "A run would start, but would not do its whole job: 1 problem above.", true},
    {"LockHeldByAnotherRun", [](SetupCheckTest& t) { t.other_run.emplace(t.local().string()); },
     {"Lock: another run is using .*/local; a run started now would end at once"},
     "A run would not start: 1 problem above."},
    {"FileNotReadable",
     [](SetupCheckTest& t) {
       write_file(t.local() / "b.txt", "bb");
       fs::permissions(t.local() / "a.txt", fs::perms::none);
     },
     {"Not readable: a.txt: cannot open the file for reading: Permission denied",
      "Local folder: .*/local: a run would send 1 file, 2 bytes"},
     "A run would start, but would not do its whole job: 1 problem above.", true},
    // Left for a later run, as min_age leaves a file: no problem of the setup.
    {"FileOpenForWriting",
     [](SetupCheckTest& t) { t.writer.emplace(t.local() / "a.txt", std::ios::app); },
     {"Would be held back: a.txt: another program has the file open for writing; left for a later run",
      "Local folder: .*/local: a run would send 0 files, 0 bytes"},
     "A run would start."},
    // Named up to a bound, then counted.
    {"ManyFilesNotReadable",
     [](SetupCheckTest& t) {
       for (int i = 0; i < 25; ++i) {
         const fs::path file = t.local() / "closed" / ("f" + std::to_string(i));
         write_file(file, "x");
         fs::permissions(file, fs::perms::none);
       }
     },
     {"Not readable: closed/f[0-9]+: cannot open the file for reading: Permission denied",
      "Not readable: 5 more files besides those named above"},
     "A run would start, but would not do its whole job: 21 problems above.", true},
    // The check goes on past a problem to what it can still look at.
    {"RemoteFolderReadOnlyAndLocalFolderMissing",
     [](SetupCheckTest& t) {
       SetupCheckTest::make_read_only(t.remote());
       fs::remove_all(t.local());
     },
     {"Remote folder: .*/bk/site/ takes no new files .*", "Local folder: .*/local does not exist; a run would send nothing"},
     "A run would start, but would not do its whole job: 2 problems above."},
    {"LogFileThere",
     [](SetupCheckTest& t) {
       t.log_file = t.work.path() / "respaldo.log";
       write_file(t.log_file, "2026-12-14 02:30:00 +0100 start\n");
     },
     {"Log file: .*/respaldo.log \\(a run appends to it\\)"}, "A run would start."},
    {"LogFileNotThereYet", [](SetupCheckTest& t) { t.log_file = t.work.path() / "respaldo.log"; },
     {"Log file: .*/respaldo.log does not exist yet; a run would create it"}, "A run would start."},
    {"LogFileInAMissingFolder", [](SetupCheckTest& t) { t.log_file = t.work.path() / "gone" / "respaldo.log"; },
     {"Log file: cannot open .*/gone/respaldo.log: No such file or directory; a run would not start"},
     "A run would not start: 1 problem above."},
};

TEST_P(SetupCheckTest, NamesEachProblemAndFailsOnlyWithOne) {
  const CheckCase& c = GetParam();
  c.arrange(*this);
  const auto remote_before = names_below(server->remote_root());
  // The whole work folder: the local folder and the log's.
  const auto local_before = names_below(work.path());
  const std::string log_before = fs::exists(log_file) ? testing::read_file(log_file) : "";

  MemoryConsole out;
  SetupCheckResult result;
  {
    std::optional<testing::ScopedNoDacOverride> as_an_ordinary_user;
    if (c.as_ordinary_user) as_an_ordinary_user.emplace();
    std::optional<testing::ScopedNoLeaseOnOthersFiles> without_cap_lease;
    if (c.without_cap_lease) without_cap_lease.emplace();
    result = check_setup(config(), out);
  }
  const std::string report = ::testing::PrintToString(out.lines);

  ASSERT_FALSE(out.lines.empty());
  EXPECT_EQ(out.lines.back(), c.last_line) << report;
  const bool passes = c.last_line == "A run would start.";
  EXPECT_EQ(result.passed(), passes) << report;
  EXPECT_EQ(result.run_would_start, c.last_line.rfind("A run would not start", 0) != 0) << report;
  for (const std::string& line : c.lines) {
    const std::regex wanted(line);
    EXPECT_TRUE(std::any_of(out.lines.begin(), out.lines.end(),
                            [&](const std::string& each) { return std::regex_match(each, wanted); }))
        << line << "\nin " << report;
  }
  // Nothing the check made stays, on either side.
  EXPECT_EQ(names_below(server->remote_root()), remote_before);
  EXPECT_EQ(names_below(work.path()), local_before);
  if (fs::exists(log_file)) {
    EXPECT_EQ(testing::read_file(log_file), log_before);
  }
}

// A server that lets the check make its trial file but not remove it: the
// check names the file, for someone to delete, and fails on nothing else.
TEST(SetupCheckLeftoverTest, ATrialFileThatCannotBeRemovedIsNamed) {
  RESPALDO_REQUIRE_ROOT();
  testing::SshServerOptions options;
  options.sftp_denied_requests = "remove";
  SshTestServer server(options);
  TempDir work;
  write_file(work.path() / "local" / "a.txt", "a");
  const fs::path site = server.remote_root() / "site";
  fs::create_directories(site);
  testing::give_to_test_account(site);
  SftpConfig config;
  config.SFTP_HOST = server.host();
  config.SFTP_PORT = server.port();
  config.SFTP_USER = server.account().user;
  config.SFTP_PASS = server.account().password;
  config.LOCAL_FOLDER = (work.path() / "local").string();
  config.REMOTE_FOLDER = site.string();
  config.KNOWN_HOSTS = server.known_hosts_file().string();

  MemoryConsole out;
  const SetupCheckResult result = check_setup(config, out);

  EXPECT_TRUE(result.passed()) << ::testing::PrintToString(out.lines);
  const auto left = names_below(site);
  ASSERT_EQ(left.size(), 1u) << ::testing::PrintToString(left);
  const std::string file = (site / *left.begin()).string();
  EXPECT_TRUE(std::regex_match(*left.begin(), std::regex(kProbe))) << *left.begin();
  EXPECT_EQ(fs::file_size(file), 0u);
  const std::regex named("Remote folder: the check could not remove its empty file " + file +
                         " \\(remove .*: [Pp]ermission denied\\); delete it by hand");
  EXPECT_TRUE(std::any_of(out.lines.begin(), out.lines.end(),
                          [&](const std::string& line) { return std::regex_match(line, named); }))
      << ::testing::PrintToString(out.lines);
}

// What a check or a run killed while its trial stood leaves on the server,
// and things named like it that are not such leftovers, in the remote folder
// on the server's disk; the names that must stay.
std::set<std::string> leave_trials_behind(const fs::path& folder, const testing::TestAccount& account) {
  const auto two_hours_ago = fs::file_time_type::clock::now() - std::chrono::hours(2);
  const auto aged = [&](const fs::path& path) {
    fs::last_write_time(path, two_hours_ago);
    ASSERT_EQ(::lchown(path.c_str(), account.uid, account.gid), 0);
  };
  // Leftovers: the check's empty file, the name probe's folder with its
  // "Aé", the check's renamed folder.
  write_file(folder / ".respaldo-probe-0123456789abcdef", "");
  fs::create_directories(folder / ".respaldo-probe-1111111111111111" / "A\u00e9");
  aged(folder / ".respaldo-probe-1111111111111111" / "A\u00e9");
  fs::create_directory(folder / ".respaldo-probe-2222222222222222-renamed");
  // Not removed: another check's or run's, at work now; a file with bytes in
  // it; a folder with something of the user's in it; a link; names only
  // like a trial's.
  fs::create_directory(folder / ".respaldo-probe-3333333333333333");
  write_file(folder / ".respaldo-probe-4444444444444444", "the user's own");
  write_file(folder / ".respaldo-probe-5555555555555555" / "notes.txt", "the user's own");
  aged(folder / ".respaldo-probe-5555555555555555" / "notes.txt");
  fs::create_directory_symlink(folder / ".respaldo-probe-2222222222222222-renamed",
                               folder / ".respaldo-probe-6666666666666666");
  const char* lookalikes[] = {".respaldo-probe-ABCDEF0123456789", ".respaldo-probe-0123456789abcde",
                              ".respaldo-probe-0123456789abcdef0", ".respaldo-probe-0123456789abcdef.sql",
                              "x.respaldo-probe-0123456789abcdef", ".respaldo-probe-0123456789abcdef-renamed"};
  for (const char* name : lookalikes) write_file(folder / name, "");
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename() != ".respaldo-probe-3333333333333333") aged(entry.path());
  }
  ::lchown((folder / ".respaldo-probe-3333333333333333").c_str(), account.uid, account.gid);
  std::set<std::string> staying = {".respaldo-probe-3333333333333333", ".respaldo-probe-4444444444444444",
                                   ".respaldo-probe-5555555555555555", ".respaldo-probe-6666666666666666"};
  for (const char* name : lookalikes) staying.insert(name);
  return staying;
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// Every check and every run removes the trials an earlier one left in the
// remote folder more than an hour ago, each on a line of its own, and nothing
// else that looks like one.
TEST_F(RealServerCheckTest, TrialsLeftOverAnHourAgoAreRemovedAndNamedAndNothingElse) {
  const std::set<std::string> staying = leave_trials_behind(remote(), server->account());
  const Lines removed = {
      "the trial file " + site() + ".respaldo-probe-0123456789abcdef",
      "the trial folder " + site() + ".respaldo-probe-1111111111111111",
      "the trial folder " + site() + ".respaldo-probe-2222222222222222-renamed",
  };
  const std::string when = " that an earlier check or run left more than an hour ago";

  MemoryConsole out;
  EXPECT_TRUE(check_setup(config(), out).passed()) << ::testing::PrintToString(out.lines);
  Lines said;
  for (const auto& line : out.lines) {
    if (line.rfind("Leftovers: ", 0) == 0) said.push_back(line);
  }
  std::sort(said.begin(), said.end());
  Lines expected;
  for (const auto& what : removed) expected.push_back("Leftovers: removed " + what + when);
  EXPECT_EQ(said, expected);
  EXPECT_EQ(names_in(remote()), staying);

  // A run: on the error stream and in the log.
  fs::remove_all(remote());
  fs::create_directories(remote());
  testing::give_to_test_account(remote());
  leave_trials_behind(remote(), server->account());
  const fs::path log = work.path() / "respaldo.log";
  {
    RunLog run_log(log, 1 << 20);
    MemoryConsole run_out;
    ::testing::internal::CaptureStderr();
    main(config(), run_out, get_sftp_connection, {}, &run_log);
    const std::string warnings = ::testing::internal::GetCapturedStderr();
    Lines lines;
    std::istringstream stream(warnings);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    Lines expected_warnings;
    for (const auto& what : removed) expected_warnings.push_back("respaldo: removed " + what + when);
    EXPECT_EQ(lines, expected_warnings);
  }
  const std::string logged = testing::read_file(log);
  for (const auto& what : removed) EXPECT_NE(logged.find(" removed " + what + when + "\n"), std::string::npos) << logged;
  std::set<std::string> after_run = staying;
  after_run.insert("a.txt");
  EXPECT_EQ(names_in(remote()), after_run);
}

// Ctrl+C while the check's trial file stands on the server: the file is
// removed first (the interruption waits a second at most for it), then the
// check ends as interrupted. The server answers 0.4 s late, so that the
// interruption comes while the file stands.
TEST_F(RealServerCheckTest, AnInterruptionWhileATrialStandsRemovesItFirst) {
  install_interrupt_handler();
  testing::TcpProxyOptions slow;
  slow.delay = std::chrono::milliseconds(200);
  testing::TcpProxy proxy(server->port(), slow);
  SftpConfig c = config();
  c.SFTP_PORT = proxy.port();
  c.SESSIONS = 1;
  const fs::path known_hosts = work.path() / "known_hosts_proxy";
  write_file(known_hosts, "[127.0.0.1]:" + std::to_string(proxy.port()) + " " + server->host_public_key("ed25519") + "\n");
  c.KNOWN_HOSTS = known_hosts.string();

  auto checking = std::async(std::launch::async, [&]() -> std::string {
    MemoryConsole out;
    try {
      check_setup(c, out);
      return "(it ended)";
    } catch (const Interrupted&) {
      return "interrupted";
    }
  });
  bool seen = false;
  for (int i = 0; i < 6000 && !seen; ++i) {
    for (const auto& name : names_in(remote())) seen = seen || name.rfind(".respaldo-probe-", 0) == 0;
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  request_interrupt();
  const bool ended = checking.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  reset_interrupt();
  ASSERT_TRUE(ended);
  ASSERT_TRUE(seen) << "the trial never showed on the server";
  EXPECT_EQ(checking.get(), "interrupted");
  EXPECT_EQ(names_in(remote()), std::set<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Situations, SetupCheckTest, ::testing::ValuesIn(kCases), testing::CaseName());

}  // namespace
}  // namespace respaldo
