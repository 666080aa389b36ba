// Whole runs against a real OpenSSH server on loopback where something fails
// on the way: a remote folder that cannot be made, local files that cannot be
// read, a cut connection, a full disk, a server without posix-rename or
// without SFTP, a run cut off in the middle of a replacement. What failed gets
// its line and stays; nothing unverified is deleted.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>
#include <unistd.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include "base/failure.h"
#include "run/backup_run.h"
#include "support/capabilities.h"
#include "support/file_tree.h"
#include "support/lines.h"
#include "support/named_cases.h"
#include "support/real_server_test.h"
#include "support/subprocess.h"
#include "support/tcp_proxy.h"
#include "support/temp_dir.h"
#include "transfer/resume_records.h"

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
using testing::RealServerTest;

TEST_F(RealServerTest, ARemoteFolderThatCannotBeCreatedEndsTheRunAndDeletesNothing) {
  // A folder of root's, where the account may not create anything.
  const fs::path locked = server->remote_root() / "locked";
  fs::create_directory(locked);
  ASSERT_EQ(::chown(locked.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(locked.c_str(), 0755), 0);
  write_file(local() / "a.txt", "a");
  SftpConfig c = config();
  c.REMOTE_FOLDER = (locked / "site").string() + "/";

  const auto result = run_respaldo(write_settings(c));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_NE(result.err.find("mkdir " + c.REMOTE_FOLDER + ": permission denied"), std::string::npos) << result.err;
  EXPECT_TRUE(fs::exists(local() / "a.txt"));
  EXPECT_NE(server->sftp_log().find("session closed"), std::string::npos);
}

TEST_F(RealServerTest, AFileWhereARemoteFolderMustBeFailsThoseFilesOnlyAndTheRestIsCleanedUp) {
  write_file(remote() / "Sub", "a file, not a folder");
  ::chown(remote().c_str(), server->account().uid, server->account().gid);
  write_file(local() / "Sub" / "a.txt", "a");
  write_file(local() / "Sub" / "b.txt", "b");
  write_file(local() / "top.txt", "t");

  MemoryConsole out;
  main(config(), out);

  Lines errors;
  for (const auto& line : out.lines) {
    if (line.rfind("\u2717 Error subiendo", 0) == 0) errors.push_back(line.substr(0, line.find(':')));
  }
  EXPECT_EQ(sorted(errors), (Lines{"\u2717 Error subiendo a.txt", "\u2717 Error subiendo b.txt"}));
  EXPECT_EQ(tree(local()), (std::map<std::string, std::string>{{"Sub/a.txt", "a"}, {"Sub/b.txt", "b"}}));
  EXPECT_EQ(Lines(out.lines.end() - 6, out.lines.end()),
            (Lines{"", "Archivos subidos: 1", "\u2717 Error borrando Sub: cannot remove the folder: Directory not empty",
                   "", "\u2713 Archivos eliminados: 1", "\u2717 Errores: 1"}));
}

// A run that reached its end exits 0 whatever failed on its lines, unless
// failed_files_exit_status asks for a status of its own for one with
// failures; its lines are the same either way.
TEST_F(RealServerTest, FailedFilesExitStatusIsTheStatusOfARunThatReachedItsEndWithFailures) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> local_files;  // none: no local folder at all
    bool file_where_sub_must_be;                      // the server has a file "Sub" where a folder must go
    bool has_failures;
  };
  const std::vector<Case> cases = {
      {"none_failed", {{"top.txt", "t"}, {"Sub/a.txt", "a"}}, false, false},
      {"some_failed", {{"top.txt", "t"}, {"Sub/a.txt", "a"}}, true, true},
      {"all_failed", {{"Sub/a.txt", "a"}, {"Sub/b.txt", "b"}}, true, true},
      {"local_folder_missing", {}, false, true},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> out_by_setting;
    for (const int setting : {0, 3}) {
      const std::string name = c.name + "_" + std::to_string(setting);
      SCOPED_TRACE(name);
      SftpConfig settings = config();
      settings.LOCAL_FOLDER = (work.path() / name).string();
      const fs::path remote_folder = server->remote_root() / "bk" / name;
      settings.REMOTE_FOLDER = remote_folder.string() + "/";
      for (const auto& [file, content] : c.local_files) write_file(work.path() / name / file, content);
      if (c.file_where_sub_must_be) write_file(remote_folder / "Sub", "a file, not a folder");
      fs::create_directories(remote_folder);
      for (const fs::path& folder : {remote_folder.parent_path(), remote_folder}) {
        ASSERT_EQ(::chown(folder.c_str(), server->account().uid, server->account().gid), 0);
      }
      const std::string status_setting = setting == 0 ? "" : "failed_files_exit_status = 3\n";
      const auto result = run_respaldo(
          write_settings_giving(settings, "password = \"" + settings.SFTP_PASS + "\"\n" + status_setting));

      EXPECT_EQ(result.status, c.has_failures ? setting : 0) << result.out << result.err;
      EXPECT_EQ(result.err, "");
      Lines lines;
      for (std::size_t at = 0, end; (end = result.out.find('\n', at)) != std::string::npos; at = end + 1) {
        // The folders' names differ between the two runs, and only they.
        lines.push_back(std::regex_replace(result.out.substr(at, end - at), std::regex(name), "FOLDER"));
      }
      const bool has_failure_line = std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.rfind("\u2717 Error", 0) == 0;
      });
      EXPECT_EQ(has_failure_line, c.has_failures && !c.local_files.empty()) << result.out;
      // The upload's lines come in the order the answers came; the rest in its own.
      std::sort(lines.begin(), lines.end());
      out_by_setting[std::to_string(setting)] = ::testing::PrintToString(lines);
    }
    EXPECT_EQ(out_by_setting["0"], out_by_setting["3"]) << c.name;
  }
}

// The clean-up's own failures count as well: a folder that a job filled again
// after the closing cannot be removed.
TEST_F(RealServerTest, TheRunSummaryCountsTheUploadsAndTheCleanUpsFailures) {
  write_file(local() / "Sub" / "a.txt", "a");
  write_file(local() / "top.txt", "t");
  RunHooks hooks;
  hooks.after_closing = [&] { write_file(local() / "Sub" / "new.txt", "n"); };
  MemoryConsole out;
  const RunSummary cleanup_only = main(config(), out, get_sftp_connection, hooks);
  EXPECT_EQ(cleanup_only.files_failed, 0u);
  EXPECT_EQ(cleanup_only.cleanup_failed, 1u) << ::testing::PrintToString(out.lines);
  EXPECT_FALSE(cleanup_only.local_folder_missing);
  EXPECT_TRUE(cleanup_only.any_failure());

  // Both uploads below a name that is a file on the server fail, and Sub
  // stays with them in it. The clean-up's closing "✗ Errores: 1" is not
  // counted a second time.
  fs::remove_all(remote() / "Sub");
  write_file(remote() / "Sub", "a file, not a folder");
  write_file(local() / "Sub" / "b.txt", "b");
  write_file(local() / "top.txt", "t");
  out.lines.clear();
  const RunSummary both = main(config(), out);
  EXPECT_EQ(both.files_failed, 2u) << ::testing::PrintToString(out.lines);
  EXPECT_EQ(both.cleanup_failed, 1u) << ::testing::PrintToString(out.lines);

  fs::remove(remote() / "Sub");
  out.lines.clear();
  const RunSummary clean = main(config(), out);
  EXPECT_FALSE(clean.any_failure()) << ::testing::PrintToString(out.lines);
  EXPECT_TRUE(fs::is_empty(local()));
}

TEST_F(RealServerTest, ALocalFileThatCannotBeReadFailsWithItsCauseAndStays) {
  write_file(local() / "secret.txt", "s");
  write_file(local() / "open.txt", "o");
  ASSERT_EQ(::chmod((local() / "secret.txt").c_str(), 0), 0);
  MemoryConsole out;
  {
    testing::ScopedNoDacOverride as_an_ordinary_user;
    main(config(), out);
  }
  EXPECT_NE(std::find(out.lines.begin(), out.lines.end(),
                      "\u2717 Error subiendo secret.txt: cannot open the file for reading: Permission denied"),
            out.lines.end())
      << ::testing::PrintToString(out.lines);
  EXPECT_TRUE(fs::exists(local() / "secret.txt"));
  EXPECT_FALSE(fs::exists(local() / "open.txt"));
}

TEST_F(RealServerTest, AFolderThatCannotBeListedGetsItsLineAndTheRunEndsWithZero) {
  write_file(local() / "Sub" / "Data.txt", "data");
  write_file(local() / "cerrada" / "dentro.txt", "d");
  ASSERT_EQ(::chmod((local() / "cerrada").c_str(), 0), 0);
  // As root without the capabilities that override permission bits: as an
  // ordinary account.
  const auto result = run_program({"setpriv", "--bounding-set", "-dac_override,-dac_read_search,-fowner", RESPALDO_BINARY},
                                  {"RESPALDO_CONFIG=" + write_settings(config()).string()}, 120s);
  ::chmod((local() / "cerrada").c_str(), 0755);

  EXPECT_EQ(result.status, 0) << result.err;
  Lines lines;
  for (std::size_t at = 0, end; (end = result.out.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(result.out.substr(at, end - at));
  }
  ASSERT_EQ(lines.size(), 8u) << result.out;
  EXPECT_EQ(sorted(Lines(lines.begin(), lines.begin() + 2)),
            sorted({"\u2713 Subido: Data.txt", "\u2717 Error subiendo cerrada: cannot list the folder: Permission denied"}));
  EXPECT_EQ(Lines(lines.begin() + 2, lines.end()),
            (Lines{"", "Archivos subidos: 1", "\u2717 Error borrando cerrada: cannot remove the folder: Directory not empty",
                   "", "\u2713 Archivos eliminados: 1", "\u2717 Errores: 1"}));
  EXPECT_EQ(read_file(local() / "cerrada" / "dentro.txt"), "d");
  EXPECT_EQ(read_file(remote() / "Sub" / "Data.txt"), "data");
}

// Longer than a whole local path (PATH_MAX), below a local folder that is deep
// itself; the remote copies' paths stay within what the server takes.
TEST_F(RealServerTest, ATreeLongerThanAWholePathIsSentVerifiedAndCleanedUp) {
  fs::path deep_local = work.path() / "local";
  for (const auto& folder : testing::long_folder_names(1'900)) deep_local /= folder;
  fs::create_directories(deep_local);
  const auto folders = testing::long_folder_names(2'200);
  testing::write_deep_file(deep_local, folders, "hondo.txt", "deep");
  fs::path relative;
  for (const auto& folder : folders) relative /= folder;
  ASSERT_GT((deep_local / relative / "hondo.txt").native().size(), 4'096u);
  SftpConfig c = config();
  c.LOCAL_FOLDER = deep_local.string();

  MemoryConsole out;
  main(c, out);

  EXPECT_EQ(out.lines, (Lines{"\u2713 Subido: hondo.txt", "", "Archivos subidos: 1", "", "\u2713 Archivos eliminados: 1"}));
  EXPECT_EQ(read_file(remote() / relative / "hondo.txt"), "deep");
  EXPECT_TRUE(fs::is_empty(deep_local));
}

TEST_F(RealServerTest, AConnectionCutMidRunFailsEveryLaterFileAndTheFailedCloseKeepsEveryLocalFile) {
  for (int i = 0; i < 10; ++i) write_file(local() / ("f" + std::to_string(i) + ".bin"), std::string(200 * 1024, 'x'));
  // The login and the first files pass; the cut comes during a later transfer.
  TcpProxyOptions options;
  options.cut_after_client_bytes = 900 * 1024;
  TcpProxy proxy(server->port(), options);
  // One file after another, so that the first files are through before the
  // cut; the run ends at the cut, as one without tries does.
  SftpConfig settings = config(proxy.port());
  settings.FILES_IN_FLIGHT = 1;
  settings.RETRIES = 0;

  MemoryConsole out;
  try {
    main(settings, out);
    ADD_FAILURE() << "the close over a cut connection cannot succeed";
  } catch (const Failure& failure) {
    EXPECT_NE(std::string(failure.what()).find("the SFTP session was given up: "), std::string::npos)
        << failure.what();
  }

  int verified = 0, failed = 0;
  for (const auto& line : out.lines) {
    if (line.rfind("\u2713 Subido: ", 0) == 0) ++verified;
    if (line.rfind("\u2717 Error subiendo", 0) == 0) ++failed;
  }
  EXPECT_GE(verified, 1);
  EXPECT_GE(failed, 1);
  EXPECT_EQ(verified + failed, 10);
  // Every later file failed on its own line and the total was printed; the
  // session could not be closed, so the clean-up did not run.
  EXPECT_EQ(out.lines.back(), "Archivos subidos: " + std::to_string(verified));
  EXPECT_EQ(tree(local()).size(), 10u);
}

// Someone who can write in the remote folder puts links where the copies'
// temporary names will be: to the server's devices and to a file outside the
// remote folder. A copy is made afresh under its temporary name, so every link
// is replaced and none is followed: the targets stay as they were, and each
// file's name ends up holding its own bytes, not a link.
TEST_F(RealServerTest, LinksPlantedAtTemporaryNamesAreReplacedNeverFollowed) {
  write_file(local() / "full", std::string(700 * 1024, 'f'));
  write_file(local() / "null", "ten bytes!");
  write_file(local() / "victim", "new victim");
  write_file(remote() / "full", "previous full");
  write_file(remote() / "null", "previous null");
  const fs::path outside = server->remote_root() / "outside.txt";
  write_file(outside, "must stay");
  fs::create_symlink("/dev/full", remote() / "full.respaldo-part");
  fs::create_symlink("/dev/null", remote() / "null.respaldo-part");
  fs::create_symlink(outside, remote() / "victim.respaldo-part");
  testing::give_to_test_account(server->remote_root() / "bk");

  MemoryConsole out;
  main(config(), out);

  EXPECT_EQ(sorted(Lines(out.lines.begin(), out.lines.begin() + 3)),
            sorted({"\u2713 Subido: full", "\u2713 Subido: null", "\u2713 Subido: victim"}));
  EXPECT_EQ(read_file(outside), "must stay");
  for (const auto& [name, content] : {std::pair<std::string, std::string>{"full", std::string(700 * 1024, 'f')},
                                      {"null", "ten bytes!"}, {"victim", "new victim"}}) {
    EXPECT_FALSE(fs::is_symlink(remote() / name)) << name;
    EXPECT_EQ(read_file(remote() / name), content) << name;
    EXPECT_FALSE(fs::exists(fs::symlink_status(remote() / (name + ".respaldo-part")))) << name;
  }
  EXPECT_TRUE(tree(local()).empty());
}

// A server whose disk fills up refuses the writes of a copy: that file fails
// on its own line and stays, its previous copy is untouched, and the session
// goes on with the next file. The disk is a small tmpfs mounted for the test
// on a folder below the remote folder.
TEST_F(RealServerTest, AFullServerDiskFailsThatFileOnlyAndKeepsItsPreviousCopy) {
  const fs::path small = remote() / "small";
  fs::create_directories(small);
  const auto& account = testing::test_account();
  const std::string options = "size=256k,mode=0755,uid=" + std::to_string(account.uid) +
                              ",gid=" + std::to_string(account.gid);
  ASSERT_EQ(::mount("tmpfs", small.c_str(), "tmpfs", 0, options.c_str()), 0) << std::strerror(errno);
  struct Unmount {
    fs::path path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{small};
  write_file(small / "big", "previous big");
  testing::give_to_test_account(server->remote_root() / "bk");
  write_file(local() / "small" / "big", std::string(700 * 1024, 'b'));
  write_file(local() / "small" / "ok.txt", "ok");

  // One session: over several, the small file's write would race the large
  // one's for the disk's last bytes.
  SftpConfig one_session = config();
  one_session.SESSIONS = 1;
  MemoryConsole out;
  main(one_session, out);

  const std::string part = small.string() + "/big.respaldo-part";
  EXPECT_EQ(sorted(Lines(out.lines.begin(), out.lines.begin() + 2)),
            sorted({"\u2717 Error subiendo big: write " + part + ": failure", "\u2713 Subido: ok.txt"}));
  EXPECT_EQ(read_file(small / "big"), "previous big");
  EXPECT_EQ(read_file(small / "ok.txt"), "ok");
  EXPECT_TRUE(fs::exists(local() / "small" / "big"));
  EXPECT_FALSE(fs::exists(local() / "small" / "ok.txt"));
}

// A server that refuses posix-rename (OpenSSH's sftp-server told to deny it,
// as it can be; it still names the extension): the plain rename, which no
// server lets replace a name, moves the previous copy aside, the new copy into
// place, and then removes the aside copy. A copy replaced on every run.
TEST_F(RealServerTest, WithoutPosixRenameThePreviousCopyGoesAsideUntilTheNewOneIsInPlace) {
  SshServerOptions options;
  options.sftp_denied_requests = "posix-rename,fsync";
  start_server(options);
  const std::string site = remote().string();
  for (const std::string content : {"first", "second", "third"}) {
    SCOPED_TRACE(content);
    write_file(local() / "f.txt", content);
    server->clear_sftp_log();
    MemoryConsole out;
    main(config(), out);
    EXPECT_EQ(out.lines.front(), "\u2713 Subido: f.txt");
    EXPECT_EQ(read_file(remote() / "f.txt"), content);
    EXPECT_EQ(tree(remote()), (std::map<std::string, std::string>{{"f.txt", content}}));
    Lines moves;
    for (const auto& request : server->sftp_requests()) {
      if (request.rfind("rename ", 0) == 0 || request.rfind("remove ", 0) == 0 ||
          request.rfind("posix-rename ", 0) == 0) {
        moves.push_back(request);
      }
    }
    const std::string f = site + "/f.txt", part = f + ".respaldo-part", prev = f + ".respaldo-prev";
    // Noted before the first copy goes aside: a later run with posix-rename
    // removes an aside copy a cut left.
    EXPECT_TRUE(ResumeRecords(config().STATE_FOLDER, server_id())
                    .knows(ResumeRecords::ServerFact::kAsideCopiesMade));
    if (content == std::string("first")) {
      // (The refused posix-rename does not show in the server's log.)
      EXPECT_EQ(moves, (Lines{"rename " + part + " " + f, "remove " + prev}));
    } else {
      EXPECT_EQ(moves, (Lines{"rename " + part + " " + f, "rename " + f + " " + prev, "rename " + part + " " + f,
                              "remove " + prev}));
    }
  }
}

// With posix-rename, a file's aside name is removed once its new copy is in
// place only where a run ever put a copy aside on the server (noted in the
// state folder before it did): elsewhere no run left one, and the request is
// spared for every file.
TEST_F(RealServerTest, WithPosixRenameAnAsideCopyIsRemovedOnlyWhereARunEverPutOneAside) {
  fs::create_directories(remote());
  write_file(remote() / "f.txt.respaldo-prev", "older");
  testing::give_to_test_account(server->remote_root() / "bk");
  const std::string prev = remote().string() + "/f.txt.respaldo-prev";
  for (const std::string content : {"first", "second"}) {
    SCOPED_TRACE(content);
    const bool noted = content == std::string("second");
    // As the run that put a copy aside there wrote it.
    if (noted) ResumeRecords(config().STATE_FOLDER, server_id()).note(ResumeRecords::ServerFact::kAsideCopiesMade);
    write_file(local() / "f.txt", content);
    server->clear_sftp_log();
    MemoryConsole out;
    main(config(), out);
    EXPECT_EQ(out.lines.front(), "\u2713 Subido: f.txt");
    const Lines requests = server->sftp_requests();
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "remove " + prev), noted ? 1 : 0)
        << ::testing::PrintToString(requests);
    EXPECT_EQ(tree(remote()), noted ? (std::map<std::string, std::string>{{"f.txt", content}})
                                    : (std::map<std::string, std::string>{{"f.txt", content},
                                                                          {"f.txt.respaldo-prev", "older"}}));
  }
}

// What a run cut off in the middle of a replacement leaves, and what the next
// run makes of it: in every case one whole copy stood under the file's name
// or its aside name, and the next run ends with the new copy under the name
// and nothing else.
struct LeftBehindCase {
  std::string name;
  bool final_copy;   // f.txt holds "old"
  bool aside_copy;   // f.txt.respaldo-prev holds "older"
  bool part_copy;    // f.txt.respaldo-part holds "partial"
};

class LeftBehindTest : public RealServerTest, public ::testing::WithParamInterface<LeftBehindCase> {};

TEST_P(LeftBehindTest, TheNextRunFinishesTheReplacement) {
  SshServerOptions options;
  options.sftp_denied_requests = "posix-rename";
  start_server(options);
  const LeftBehindCase& c = GetParam();
  fs::create_directories(remote());
  if (c.final_copy) write_file(remote() / "f.txt", "old");
  if (c.aside_copy) write_file(remote() / "f.txt.respaldo-prev", "older");
  if (c.part_copy) write_file(remote() / "f.txt.respaldo-part", "partial");
  testing::give_to_test_account(server->remote_root() / "bk");
  write_file(local() / "f.txt", "new");

  MemoryConsole out;
  main(config(), out);

  EXPECT_EQ(out.lines.front(), "\u2713 Subido: f.txt");
  EXPECT_EQ(tree(remote()), (std::map<std::string, std::string>{{"f.txt", "new"}}));
  EXPECT_FALSE(fs::exists(local() / "f.txt"));
}

INSTANTIATE_TEST_SUITE_P(
    Cut, LeftBehindTest,
    ::testing::Values(LeftBehindCase{"AfterTheCopyWasWritten", true, false, true},
                      LeftBehindCase{"AfterThePreviousCopyWentAside", false, true, true},
                      LeftBehindCase{"AfterTheNewCopyWasInPlace", true, true, false},
                      LeftBehindCase{"TwiceInARow", true, true, true}),
    testing::CaseName());

TEST_F(RealServerTest, AServerThatRefusesSftpEndsTheRunAtTheOpening) {
  start_server(SshServerOptions{{"ed25519"}, false, "VERBOSE"});
  write_file(local() / "a.txt", "a");
  const auto result = run_respaldo(write_settings(config()));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_NE(result.err.find("SFTP"), std::string::npos) << result.err;
  EXPECT_TRUE(fs::exists(local() / "a.txt"));
}

}  // namespace
}  // namespace respaldo
