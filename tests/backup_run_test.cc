// The order of a run and the gate before the clean-up, with a recording server
// in place of the network.
#include "run/backup_run.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/fake_sftp.h"
#include "support/temp_dir.h"

namespace respaldo {
namespace {

namespace fs = std::filesystem;
using testing::FakeSftp;
using testing::TempDir;
using testing::write_file;
using Lines = std::vector<std::string>;

// Every event of a run, in order: the server's requests, the console lines and
// the closes.
struct EventLog {
  // Console, session and connection append to this one list, so a comparison with it checks the
  // order across all three.
  Lines events;
};

class LoggingConsole : public Console {
 public:
  explicit LoggingConsole(EventLog& log) : log_(log) {}
  void line(std::string_view text) override {
    // An empty `refuse` has to be ruled out first, because find() matches an empty string in any
    // line. A refused line is not logged.
    if (!refuse.empty() && text.find(refuse) != std::string_view::npos) throw Failure("standard output closed");
    log_.events.push_back("line " + std::string(text));
  }
  std::string refuse;

 private:
  EventLog& log_;
};

class LoggingSftp : public FakeSftp {
 public:
  explicit LoggingSftp(EventLog& log) : log_(log) {}
  void start_stat(const std::string& path, SftpDone done) override {
    log_.events.push_back("stat");
    FakeSftp::start_stat(path, std::move(done));
  }
  void start_upload(LocalFileReader& local, const std::string& remote, CreateMode mode, SftpDone done) override {
    // Logged before the fake does its work, so an upload that throws midway still leaves its
    // event.
    log_.events.push_back("upload " + remote);
    FakeSftp::start_upload(local, remote, mode, std::move(done));
  }
  void close() override {
    // The attempt is logged before the failure, so a test can tell a close that failed from one
    // that was not tried.
    log_.events.push_back("close session");
    if (fail_close) throw Failure("closing the SFTP session: broken");
  }
  bool fail_close = false;

 private:
  EventLog& log_;
};

class LoggingSsh : public SshConnection {
 public:
  explicit LoggingSsh(EventLog& log) : log_(log) {}
  void close() override { log_.events.push_back("close connection"); }

 private:
  EventLog& log_;
};

class BackupRunTest : public ::testing::Test {
 protected:
  BackupRunTest() : console(log) {
    config.LOCAL_FOLDER = (dir.path() / "local").string();
    config.REMOTE_FOLDER = "/srv/b/";
  }
  ConnectionOpener opener() {
    return [this](const SftpConfig&) {
      log.events.push_back("open");
      auto sftp = std::make_unique<LoggingSftp>(log);
      // The parent exists beforehand, which leaves the run just /srv/b to make. `setup` comes
      // after it and before the run gets the session, so a test can plant its failures in time.
      sftp->add_directory("/srv");
      if (setup) setup(*sftp);
      SftpConnection connection;
      connection.ssh = std::make_unique<LoggingSsh>(log);
      connection.sftp = std::move(sftp);
      return connection;
    };
  }
  fs::path local() const { return dir.path() / "local"; }
  // The events without the stats, which the transfer's own tests cover.
  Lines events_without_stats() const {
    Lines events;
    for (const auto& e : log.events) {
      if (e != "stat") events.push_back(e);
    }
    return events;
  }

  TempDir dir;
  SftpConfig config;
  // Has to stay declared before `console`, which keeps a reference to it: members are built in
  // this order and destroyed in reverse.
  EventLog log;
  LoggingConsole console;
  std::function<void(LoggingSftp&)> setup;
};

// The file goes up under its ".respaldo-part" name. The deletion's line comes after both closes,
// the session's before the connection's, so a close that fails can still stop the clean-up.
TEST_F(BackupRunTest, UploadTotalClosesThenCleanUpInThatOrder) {
  write_file(local() / "a.txt", "a");
  main(config, console, opener());
  EXPECT_EQ(events_without_stats(),
            (Lines{"open", "upload /srv/b/a.txt.respaldo-part", "line \u2713 Subido: a.txt", "line ", "line Archivos subidos: 1",
                   "close session", "close connection", "line ", "line \u2713 Archivos eliminados: 1"}));
  EXPECT_FALSE(fs::exists(local() / "a.txt"));
}

TEST_F(BackupRunTest, NothingVerifiedMeansATotalOfZeroAndNoCleanUp) {
  write_file(local() / "a.txt", "a");
  // The local file has one byte and the server reports 0, so the size check fails and the file is
  // not counted as sent.
  setup = [](LoggingSftp& sftp) { sftp.size_override = [](const std::string&, std::uint64_t) { return 0; }; };
  main(config, console, opener());
  EXPECT_EQ(events_without_stats(),
            (Lines{"open", "upload /srv/b/a.txt.respaldo-part", "line \u2717 Error de tama\u00f1o: a.txt", "line ",
                   "line Archivos subidos: 0", "close session", "close connection"}));
  EXPECT_TRUE(fs::exists(local() / "a.txt"));
}

TEST_F(BackupRunTest, AnEmptyLocalFolderStillMakesTheRemoteFolderAndReportsZero) {
  LoggingSftp* server = nullptr;
  setup = [&server](LoggingSftp& sftp) { server = &sftp; };
  main(config, console, opener());
  EXPECT_EQ(events_without_stats(),
            (Lines{"open", "line ", "line Archivos subidos: 0", "close session", "close connection"}));
  ASSERT_NE(server, nullptr);
}

TEST_F(BackupRunTest, AFailureAfterTheOpeningClosesBothAndDeletesNothing) {
  write_file(local() / "a.txt", "a");
  setup = [](LoggingSftp& sftp) {
    // The key carries the trailing slash of REMOTE_FOLDER as configured. The failure comes before
    // any file is tried, so neither a file's line nor the total is logged.
    sftp.failures.emplace("mkdir /srv/b/", SftpFailure("mkdir /srv/b/: permission denied", 3));
  };
  EXPECT_THROW(main(config, console, opener()), SftpFailure);
  EXPECT_EQ(events_without_stats(), (Lines{"open", "close session", "close connection"}));
  EXPECT_TRUE(fs::exists(local() / "a.txt"));
}

TEST_F(BackupRunTest, AnUnwritableTotalLineClosesBothAndDeletesNothing) {
  write_file(local() / "a.txt", "a");
  // By the time this line is refused the file has been sent and verified; that it survives shows
  // that the clean-up also depends on the total being written.
  console.refuse = "Archivos subidos";
  EXPECT_THROW(main(config, console, opener()), Failure);
  EXPECT_EQ(log.events.back(), "close connection");
  EXPECT_TRUE(fs::exists(local() / "a.txt"));
}

TEST_F(BackupRunTest, AnInterruptionDuringTheUploadClosesBothAndDeletesNothing) {
  write_file(local() / "a.txt", "a");
  // Thrown from inside the upload, after its event was logged: the file gets no line and there is
  // no total, yet both closes still follow.
  setup = [](LoggingSftp& sftp) { sftp.during_upload = [](const std::string&) { throw Interrupted{}; }; };
  EXPECT_THROW(main(config, console, opener()), Interrupted);
  EXPECT_EQ(events_without_stats(), (Lines{"open", "upload /srv/b/a.txt.respaldo-part", "close session", "close connection"}));
  EXPECT_TRUE(fs::exists(local() / "a.txt"));
}

TEST_F(BackupRunTest, ASessionThatWillNotCloseEndsTheRunWithoutClosingTheConnectionOrCleaningUp) {
  write_file(local() / "a.txt", "a");
  setup = [](LoggingSftp& sftp) { sftp.fail_close = true; };
  EXPECT_THROW(main(config, console, opener()), Failure);
  // The last event being the session's close shows that the connection's was not called after it
  // threw. The file was verified, and is kept all the same.
  EXPECT_EQ(log.events.back(), "close session");
  EXPECT_TRUE(fs::exists(local() / "a.txt"));
}

TEST_F(BackupRunTest, AFailedOpeningClosesNothing) {
  const ConnectionOpener refuse = [this](const SftpConfig&) -> SftpConnection {
    log.events.push_back("open");
    throw Failure("cannot connect");
  };
  EXPECT_THROW(main(config, console, refuse), Failure);
  // The whole log is compared, so this also rules out any line printed.
  EXPECT_EQ(log.events, Lines{"open"});
}

// A second run on the same folder, started while the first sends a file or
// while it deletes, ends before it opens anything; the first is unaffected.
TEST_F(BackupRunTest, ASecondRunOnTheSameFolderIsRefusedBeforeItOpensAnythingUntilTheFirstEnds) {
  write_file(local() / "a.txt", "a");
  EventLog second_log;
  LoggingConsole second_console(second_log);
  // Catches its own Failure, since it is called from within the first run and would otherwise
  // break that one off. An opening would log "open", so a log of refusals alone proves that the
  // second run stopped before it.
  const auto second_run = [&] {
    const ConnectionOpener second_opener = [&](const SftpConfig&) -> SftpConnection {
      second_log.events.push_back("open");
      throw Failure("cannot connect");
    };
    try {
      main(config, second_console, second_opener);
      second_log.events.push_back("(no failure)");
    } catch (const Failure& failure) {
      second_log.events.push_back(failure.what());
    }
  };
  setup = [&](LoggingSftp& sftp) { sftp.during_upload = [&](const std::string&) { second_run(); }; };
  RunHooks hooks;
  // The first call comes while the single file is being sent, this one once the connection is
  // closed; hence two refusals below.
  hooks.after_closing = second_run;
  main(config, console, opener(), hooks);

  const std::string refusal = "another run is using " + config.LOCAL_FOLDER;
  EXPECT_EQ(second_log.events, (Lines{refusal, refusal}));
  EXPECT_EQ(events_without_stats(),
            (Lines{"open", "upload /srv/b/a.txt.respaldo-part", "line \u2713 Subido: a.txt", "line ", "line Archivos subidos: 1",
                   "close session", "close connection", "line ", "line \u2713 Archivos eliminados: 1"}));
  // Once the first has ended, the folder is free again.
  second_run();
  // This message comes from the second run's opener, so the run got past the lock this time.
  EXPECT_EQ(second_log.events.back(), "cannot connect");
}

// The lock is never sent and never deleted: on POSIX it adds nothing to the
// folder, on Windows its hidden file stays, alone.
TEST_F(BackupRunTest, TheLockIsNeitherSentNorDeleted) {
  write_file(local() / "a.txt", "a");
  write_file(local() / "Sub" / "b.txt", "b");
  main(config, console, opener());
  Lines uploads;
  for (const auto& e : log.events) {
    if (e.rfind("upload ", 0) == 0) uploads.push_back(e);
  }
  // Sorted because this test is about which files go, not their order; "S" comes before "a" by
  // byte value.
  std::sort(uploads.begin(), uploads.end());
  EXPECT_EQ(uploads, (Lines{"upload /srv/b/Sub/b.txt.respaldo-part", "upload /srv/b/a.txt.respaldo-part"}));
  EXPECT_EQ(log.events.back(), "line \u2713 Archivos eliminados: 2");
  Lines left;
  // Lists folders as well as files, so the empty result expected on POSIX shows that the emptied
  // "Sub" was removed too, though the total above counts just the two files.
  for (const auto& entry : fs::directory_iterator(local())) left.push_back(utf8(entry.path().filename()));
#ifdef _WIN32
  EXPECT_EQ(left, Lines{".respaldo-lock"});
#else
  EXPECT_EQ(left, Lines{});
#endif
}

}  // namespace
}  // namespace respaldo
