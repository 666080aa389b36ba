// What keeps a backup from being lost when files change during a run, and
// copies that the server holds only in memory: whole runs against a real
// OpenSSH server on loopback with files being written, folders swapped for
// links, and files too young to go.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>
#include <unistd.h>
#include <sys/stat.h>

#include "fs/file_reader.h"
#include "fs/path_text.h"
#include "run/backup_run.h"
#include "support/file_tree.h"
#include "support/lines.h"
#include "support/named_cases.h"
#include "support/real_server_test.h"
#include "support/subprocess.h"
#include "support/tcp_proxy.h"
#include "support/temp_dir.h"

namespace respaldo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::PrintTo;
using testing::read_file;
using testing::run_program;
using testing::SshServerOptions;
using testing::TcpProxy;
using testing::TcpProxyOptions;
using testing::write_file;
using testing::Lines;
using testing::sorted;
using testing::has_line;
using testing::RealServerTest;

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
    write_file(local() / "big.bin", std::string(6 * 1024 * 1024, 'b'));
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
  // The two overlapped: the second was sending all along (5.5 s of its file
  // were left when this run connected).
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
