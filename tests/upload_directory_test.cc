// The upload's walk, per-file handler and verified list, on the real file system
// with a recording in-memory server: folders swapped for links while it goes
// on, and folders it cannot list.
#include "transfer/upload_directory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "base/interrupt.h"
#include "cleanup/delete_local_files.h"
#include "support/fake_sftp.h"
#include "support/file_tree.h"
#include "support/named_cases.h"
#include "support/temp_dir.h"
#include "transfer/remote_names.h"

#ifndef _WIN32
#include <sys/stat.h>

#include "support/capabilities.h"
#endif

namespace respaldo {
namespace {

namespace fs = std::filesystem;
using testing::FakeSftp;
using testing::TempDir;
using testing::write_file;
using Lines = std::vector<std::string>;

// A console that refuses lines that start with a given text.
class RefusingConsole : public Console {
 public:
  explicit RefusingConsole(std::string refused_prefix) : refused_(std::move(refused_prefix)) {}
  void line(std::string_view text) override {
    if (text.rfind(refused_, 0) == 0) throw Failure("writing to standard output: broken pipe");
    lines.emplace_back(text);
  }
  Lines lines;

 private:
  std::string refused_;
};

Lines sorted_lines(Lines lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

class UploadDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override { sftp.add_directory("/srv"); }
  fs::path local() const { return dir.path() / "local"; }
  std::vector<std::string> verified_paths(const VerifiedList& list) const {
    std::vector<std::string> paths;
    for (const auto& file : list) paths.push_back(fs::path(file.local_path).string());
    return paths;
  }

  TempDir dir;
  FakeSftp sftp;
  MemoryConsole out;
};

TEST_F(UploadDirectoryTest, SendsEveryFileToItsRelativePlaceAndListsTheVerifiedOnes) {
  write_file(local() / "a.txt", "aaa");
  write_file(local() / "Sub" / "Deeper" / "Data.txt", "data");
  write_file(local() / ".hidden", "");

  // A trailing separator on the local folder does not change the listed paths.
  const auto uploaded = upload_directory(sftp, local().string() + "/", "/srv/backup/", out);

  EXPECT_EQ(sftp.nodes.at("/srv/backup/a.txt").size, 3u);
  EXPECT_EQ(sftp.nodes.at("/srv/backup/Sub/Deeper/Data.txt").size, 4u);
  EXPECT_EQ(sftp.nodes.at("/srv/backup/.hidden").size, 0u);
  std::vector<std::string> expected_paths = {(local() / "a.txt").string(),
                                             (local() / "Sub" / "Deeper" / "Data.txt").string(),
                                             (local() / ".hidden").string()};
  auto got = verified_paths(uploaded);
  std::sort(got.begin(), got.end());
  std::sort(expected_paths.begin(), expected_paths.end());
  EXPECT_EQ(got, expected_paths);

  Lines expected_lines = {"\u2713 Subido: a.txt", "\u2713 Subido: Data.txt", "\u2713 Subido: .hidden"};
  auto lines = out.lines;
  std::sort(lines.begin(), lines.end());
  std::sort(expected_lines.begin(), expected_lines.end());
  EXPECT_EQ(lines, expected_lines);
}

TEST_F(UploadDirectoryTest, AsksForTheRemoteFolderThenEachFilesDirectoryBeforeItsTransfer) {
  write_file(local() / "Sub" / "f.txt", "x");
  upload_directory(sftp, local().string(), "/srv/backup/", out);
  EXPECT_EQ(sftp.requests, (Lines{"stat /srv/backup/", "stat /srv", "mkdir /srv/backup/",
                                  "stat /srv/backup/Sub", "stat /srv/backup", "mkdir /srv/backup/Sub",
                                  "upload /srv/backup/Sub/f.txt.respaldo-part",
                                  "stat /srv/backup/Sub/f.txt.respaldo-part",
                                  "plain-rename /srv/backup/Sub/f.txt.respaldo-part /srv/backup/Sub/f.txt",
                                  "lstat /srv/backup/Sub/f.txt", "lstat /srv/backup/Sub/f.txt.respaldo-part",
                                  "remove /srv/backup/Sub/f.txt.respaldo-prev"}));
}

TEST_F(UploadDirectoryTest, MissingEmptyOrOnlyEmptySubfoldersStillMakeTheRemoteFolderAndNothingElse) {
  fs::create_directories(local() / "x" / "y");
  write_file(dir.path() / "plain-file", "not a folder");
  for (const fs::path& folder : {local(), dir.path() / "missing", dir.path() / "plain-file"}) {
    SCOPED_TRACE(folder.string());
    FakeSftp server;
    const auto uploaded = upload_directory(server, folder.string(), "/srv/b/", out);
    EXPECT_TRUE(uploaded.empty());
    EXPECT_EQ(server.requests, (Lines{"stat /srv/b/", "stat /srv", "mkdir /srv", "mkdir /srv/b/"}));
    EXPECT_TRUE(server.has("/srv/b"));
    EXPECT_FALSE(server.has("/srv/b/x"));
  }
  EXPECT_TRUE(out.lines.empty());
}

TEST_F(UploadDirectoryTest, ARemoteFolderThatCannotBeMadeLeavesBeforeTheWalk) {
  write_file(local() / "a.txt", "a");
  sftp.failures.emplace("mkdir /srv/b/", SftpFailure("mkdir /srv/b/: permission denied", 3));
  EXPECT_THROW(upload_directory(sftp, local().string(), "/srv/b/", out), SftpFailure);
  EXPECT_TRUE(out.lines.empty());
  EXPECT_EQ(sftp.requests.back(), "mkdir /srv/b/");
}

TEST_F(UploadDirectoryTest, EachFileOutcomeGetsItsOwnLineAndOnlyEqualSizesAreListed) {
  write_file(local() / "good.txt", "good");
  write_file(local() / "short.txt", "12345");
  write_file(local() / "refused.txt", "r");
  write_file(local() / "silent.txt", "s");
  sftp.size_override = [](const std::string& path, std::uint64_t size) {
    return path.find("short.txt") != std::string::npos ? size - 1 : size;
  };
  sftp.failures.emplace("upload /srv/b/refused.txt.respaldo-part", SftpFailure("open /srv/b/refused.txt: permission denied", 3));
  sftp.failures.emplace("upload /srv/b/silent.txt.respaldo-part", SftpFailure("", 4));

  const auto uploaded = upload_directory(sftp, local().string(), "/srv/b/", out);

  ASSERT_EQ(uploaded.size(), 1u);
  EXPECT_EQ(uploaded[0].local_path, (local() / "good.txt").native());
  auto lines = out.lines;
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (Lines{"\u2713 Subido: good.txt", "\u2717 Error de tama\u00f1o: short.txt",
                          "\u2717 Error subiendo refused.txt: open /srv/b/refused.txt: permission denied",
                          "\u2717 Error subiendo silent.txt: "}));
  // The copy whose size differed stays on the server under its temporary
  // name: it never took the file's own name.
  EXPECT_TRUE(sftp.has("/srv/b/short.txt.respaldo-part"));
  EXPECT_FALSE(sftp.has("/srv/b/short.txt"));
}

TEST_F(UploadDirectoryTest, AFileRewrittenWithTheSameSizeDuringItsTransferIsNotVerified) {
  write_file(local() / "busy.db", "version-1");
  const fs::path local_file = local() / "busy.db";
  sftp.during_upload = [&local_file](const std::string&) {
    // Same size, new content, later modification time: the size check alone
    // would pass it. A job that rewrites the file while it is sent is not
    // stopped (it may be the next dump), only its file is not verified.
    const auto before = fs::last_write_time(local_file);
    write_file(local_file, "version-2");
    fs::last_write_time(local_file, before + std::chrono::seconds(2));
  };
  const auto uploaded = upload_directory(sftp, local().string(), "/srv/b/", out);
  EXPECT_TRUE(uploaded.empty());
  EXPECT_EQ(out.lines, Lines{"\u2717 Error de tama\u00f1o: busy.db"});
}

TEST_F(UploadDirectoryTest, AFileReplacedUnderItsNameDuringItsTransferIsNotVerified) {
  write_file(local() / "report.csv", "old,data");
  bool refused = false;
  sftp.during_upload = [&](const std::string&) {
    // Another file of the same size and time takes the name; the file being
    // read does not change at all.
    write_file(dir.path() / "report.tmp", "new,data");
    fs::last_write_time(dir.path() / "report.tmp", fs::last_write_time(local() / "report.csv"));
    try {
      fs::rename(dir.path() / "report.tmp", local() / "report.csv");
    } catch (const fs::filesystem_error&) {
      refused = true;  // Windows: nobody can replace a file the upload holds open
    }
  };
  const auto uploaded = upload_directory(sftp, local().string(), "/srv/b/", out);
#ifndef _WIN32
  EXPECT_FALSE(refused);
#endif
  if (refused) {
    EXPECT_EQ(uploaded.size(), 1u);
  } else {
    EXPECT_TRUE(uploaded.empty());
    EXPECT_EQ(out.lines, Lines{"\u2717 Error de tama\u00f1o: report.csv"});
  }
}

TEST_F(UploadDirectoryTest, AFileInAPlaceWhereTheServerHasAFileFailsItsTurnAndTheWalkGoesOn) {
  write_file(local() / "Sub" / "one.txt", "1");
  write_file(local() / "two.txt", "2");
  sftp.add_directory("/srv/b");
  sftp.add_file("/srv/b/Sub", 10);
  const auto uploaded = upload_directory(sftp, local().string(), "/srv/b/", out);
  ASSERT_EQ(uploaded.size(), 1u);
  EXPECT_EQ(uploaded[0].local_path, (local() / "two.txt").native());
  EXPECT_EQ(out.lines.size(), 2u);
  EXPECT_NE(std::find(out.lines.begin(), out.lines.end(),
                      "\u2717 Error subiendo one.txt: /srv/b/Sub is a file on the server, not a folder"),
            out.lines.end());
}

#ifndef _WIN32  // links need a privilege on Windows
TEST_F(UploadDirectoryTest, LinksToFilesAreSentUnderTheLinksNameAndLinksToFoldersAreNotEntered) {
  write_file(dir.path() / "outside" / "target.txt", "target");
  write_file(dir.path() / "outside" / "inner.txt", "inner");
  fs::create_directories(local());
  fs::create_symlink(dir.path() / "outside" / "target.txt", local() / "link.txt");
  fs::create_directory_symlink(dir.path() / "outside", local() / "folder-link");
  fs::create_symlink(dir.path() / "nowhere", local() / "broken");

  const auto uploaded = upload_directory(sftp, local().string(), "/srv/b/", out);

  ASSERT_EQ(uploaded.size(), 1u);
  EXPECT_EQ(uploaded[0].local_path, (local() / "link.txt").native());
  EXPECT_EQ(sftp.nodes.at("/srv/b/link.txt").size, 6u);
  EXPECT_FALSE(sftp.has("/srv/b/folder-link"));
  EXPECT_EQ(out.lines, Lines{"\u2713 Subido: link.txt"});
}
#endif

// Someone who can write the local folder swaps the folder being sent for a link
// to a folder outside, with files of the same names, sizes and times, while
// the first of its files is on its way.
TEST_F(UploadDirectoryTest, AFolderSwappedForALinkDuringTheUploadSendsNothingFromOutside) {
  write_file(local() / "sub" / "a.txt", "inside-a");
  write_file(local() / "sub" / "inner" / "b.txt", "inside-b");
  const fs::path outside = dir.path() / "outside";
  for (const auto& [name, inside] : {std::pair{"a.txt", "sub/a.txt"}, std::pair{"inner/b.txt", "sub/inner/b.txt"}}) {
    write_file(outside / name, "OUTSIDE!");
    fs::last_write_time(outside / name, fs::last_write_time(local() / inside));
  }
  bool swapped = false;
  bool refused = false;
  sftp.during_upload = [&](const std::string&) {
    if (swapped || refused) return;
    try {
      swapped = testing::swap_folder_for_link(local() / "sub", dir.path() / "sub.moved", outside);
    } catch (const fs::filesystem_error&) {
      refused = true;  // Windows: nobody can move a folder the walk holds
    }
  };

  const auto uploaded = upload_directory(sftp, local().string(), "/srv/b/", out);

#ifdef _WIN32
  EXPECT_TRUE(refused);
#else
  EXPECT_TRUE(swapped);
#endif
  // Both came from the folder the walk had opened, wherever it went.
  EXPECT_EQ(sftp.nodes.at("/srv/b/sub/a.txt").content, "inside-a");
  EXPECT_EQ(sftp.nodes.at("/srv/b/sub/inner/b.txt").content, "inside-b");
  EXPECT_EQ(uploaded.size(), 2u);
  // And the clean-up finds nothing of them behind the link.
  out.lines.clear();
  delete_local_files(local().string(), uploaded, out);
  EXPECT_EQ(testing::read_file(outside / "a.txt"), "OUTSIDE!");
  EXPECT_EQ(testing::read_file(outside / "inner" / "b.txt"), "OUTSIDE!");
  EXPECT_EQ(out.lines.back(), swapped ? "\u2713 Archivos eliminados: 0" : "\u2713 Archivos eliminados: 2");
}

#ifndef _WIN32
// Permission bits bind root only without its capabilities to override them.
class UnlistableFolderTest : public UploadDirectoryTest {
 protected:
  void lock(const fs::path& folder) { ASSERT_EQ(::chmod(folder.c_str(), 0), 0); }
  testing::ScopedNoDacOverride as_an_ordinary_user;
};

TEST_F(UnlistableFolderTest, AFolderThatCannotBeListedGetsOneLineInWalkOrderAndTheRestGoes) {
  write_file(local() / "a.txt", "a");
  write_file(local() / "cerrada" / "dentro.txt", "d");
  write_file(local() / "z" / "z.txt", "z");
  write_file(local() / "m.txt", "m");
  lock(local() / "cerrada");
  const std::string locked_line = "\u2717 Error subiendo cerrada: cannot list the folder: Permission denied";
  // The walk's own order is the order of the lines.
  Lines expected;
  LocalWalk walk(local());
  for (int i = 0; i < 100; ++i) {
    const auto entry = walk.next();
    if (!entry) break;
    if (entry->failure) expected.push_back(locked_line);
    if (entry->type == LocalEntryType::kFile) expected.push_back("\u2713 Subido: " + utf8(entry->name));
  }

  const auto uploaded = upload_directory(sftp, local().string(), "/srv/b/", out);

  EXPECT_EQ(out.lines, expected);
  EXPECT_EQ(std::count(out.lines.begin(), out.lines.end(), locked_line), 1);
  EXPECT_EQ(uploaded.size(), 3u);
}

TEST_F(UnlistableFolderTest, ALocalFolderThatCannotBeListedGetsTheLineForItselfAfterTheRemoteFolderIsMade) {
  write_file(local() / "a.txt", "a");
  lock(local());
  const auto uploaded = upload_directory(sftp, local().string(), "/srv/b/", out);
  EXPECT_TRUE(uploaded.empty());
  EXPECT_EQ(out.lines, Lines{"\u2717 Error subiendo local: cannot list the folder: Permission denied"});
  EXPECT_TRUE(sftp.has("/srv/b"));
  EXPECT_FALSE(sftp.has("/srv/b/a.txt"));
}
#endif

TEST_F(UploadDirectoryTest, AnInterruptionLeavesAtOnceWithoutALineForTheFileInProgress) {
  write_file(local() / "a.txt", "a");
  write_file(local() / "b.txt", "b");
  sftp.during_upload = [](const std::string&) { throw Interrupted{}; };
  EXPECT_THROW(upload_directory(sftp, local().string(), "/srv/b/", out), Interrupted);
  EXPECT_TRUE(out.lines.empty());
  EXPECT_EQ(std::count_if(sftp.requests.begin(), sftp.requests.end(),
                          [](const std::string& r) { return r.rfind("upload", 0) == 0; }),
            1);
}

TEST_F(UploadDirectoryTest, AnInterruptionWithFilesInFlightLeavesTheirRequestsBehindUntold) {
  for (int i = 0; i < 10; ++i) write_file(local() / "d" / ("f" + std::to_string(i) + ".txt"), "data");
  sftp.posix_rename_offered = true;
  int waits = 0;
  // The remote folder stands, the files' folder is made and the first files
  // are sent; then Ctrl+C.
  sftp.during_wait = [&waits] {
    if (++waits == 6) throw Interrupted{};
  };
  EXPECT_THROW(upload_directory(sftp, local().string(), "/srv/b/", out), Interrupted);
  EXPECT_TRUE(out.lines.empty());
  // Callbacks into the upload that is gone are never run.
  EXPECT_EQ(sftp.abandoned, 1);
  EXPECT_EQ(sftp.outstanding(), 0u);
}

// A server may finish files in another order than they were started (a small
// one after a large one, say): the lines and the verified list keep the walk's.
TEST_F(UploadDirectoryTest, LinesAndTheVerifiedListKeepTheWalkOrderWhateverOrderAnswersComeIn) {
  for (int i = 0; i < 30; ++i) {
    write_file(local() / ("sub" + std::to_string(i % 3)) / ("f" + std::to_string(i) + ".txt"), std::string(i, 'x'));
  }
  write_file(local() / "sub1" / "wrong-size.txt", "abc");
  sftp.size_override = [](const std::string& path, std::uint64_t size) {
    return path.find("wrong-size") != std::string::npos ? size + 1 : size;
  };
  sftp.failures.emplace("upload /srv/b/sub2/f5.txt.respaldo-part", SftpFailure("open /srv/b/sub2/f5.txt: failure", 4));
  UploadOptions one_at_a_time;
  one_at_a_time.files_in_flight = 1;
  const auto in_order = upload_directory(sftp, local().string(), "/srv/b/", out, one_at_a_time);
  ASSERT_EQ(out.lines.size(), 31u);

  FakeSftp reordering;
  reordering.add_directory("/srv");
  reordering.answer_newest_first = true;
  reordering.size_override = sftp.size_override;
  reordering.failures = sftp.failures;
  MemoryConsole reordered_out;
  const auto reordered = upload_directory(reordering, local().string(), "/srv/b/", reordered_out);
  EXPECT_EQ(reordered_out.lines, out.lines);
  EXPECT_EQ(verified_paths(reordered), verified_paths(in_order));
  EXPECT_EQ(reordered.size(), 29u);
}

// A server that renames nothing (some upload-only accounts): the first file
// finds out, its temporary copy goes and it is written in place, and so is
// every later file, without trying the rename again.
TEST_F(UploadDirectoryTest, WhereTheServerRenamesNothingCopiesAreWrittenInPlace) {
  write_file(local() / "a.txt", "aaa");
  write_file(local() / "b.txt", "bb");
  sftp.refuse = [](const std::string& op, const std::string&) { return op == "plain-rename"; };
  UploadOptions one_at_a_time;
  one_at_a_time.files_in_flight = 1;
  const auto uploaded = upload_directory(sftp, local().string(), "/srv/b/", out, one_at_a_time);

  EXPECT_EQ(sorted_lines(out.lines), (Lines{"\u2713 Subido: a.txt", "\u2713 Subido: b.txt"}));
  EXPECT_EQ(uploaded.size(), 2u);
  EXPECT_EQ(sftp.nodes.at("/srv/b/a.txt").content, "aaa");
  EXPECT_EQ(sftp.nodes.at("/srv/b/b.txt").content, "bb");
  EXPECT_FALSE(sftp.has("/srv/b/a.txt.respaldo-part"));
  EXPECT_FALSE(sftp.has("/srv/b/b.txt.respaldo-part"));
  Lines uploads;
  for (const auto& request : sftp.requests) {
    if (request.rfind("upload ", 0) == 0) uploads.push_back(request);
  }
  // The walk's order decides which file finds out.
  const std::string first = uploads.at(0).substr(0, uploads.at(0).size() - std::string(".respaldo-part").size());
  const std::string second = first == "upload /srv/b/a.txt" ? "upload /srv/b/b.txt" : "upload /srv/b/a.txt";
  EXPECT_EQ(uploads, (Lines{first + ".respaldo-part", first, second}));
}

// A server that keeps only three files open for a session and says so only
// by refusing the next open: the run goes on with fewer files at once, and
// every file goes, none failed for it.
TEST_F(UploadDirectoryTest, AServerThatRefusesFurtherOpensSlowsTheRunWithoutFailingFiles) {
  for (int i = 0; i < 12; ++i) write_file(local() / ("f" + std::to_string(i) + ".txt"), std::string(i, 'x'));
  sftp.open_files_limit = 3;
  UploadOptions eight;
  eight.files_in_flight = 8;
  const auto uploaded = upload_directory(sftp, local().string(), "/srv/b/", out, eight);

  EXPECT_EQ(uploaded.size(), 12u);
  EXPECT_EQ(out.lines.size(), 12u);
  for (const auto& line : out.lines) EXPECT_EQ(line.rfind("\u2713 Subido: ", 0), 0u) << line;
  const auto refused = std::count_if(sftp.requests.begin(), sftp.requests.end(),
                                     [](const std::string& request) { return request.rfind("refused open ", 0) == 0; });
  // Refused while eight were wanted at once, then no more.
  EXPECT_GE(refused, 1);
  EXPECT_LE(refused, 5);
}

// A refusal with nothing else open is the file's own: it fails, and is not
// tried again.
TEST_F(UploadDirectoryTest, AnOpenRefusedWithNothingElseOpenFailsTheFile) {
  write_file(local() / "a.txt", "a");
  sftp.failures.emplace("upload /srv/b/a.txt.respaldo-part", SftpFailure("open /srv/b/a.txt.respaldo-part: failure", 4));
  const auto uploaded = upload_directory(sftp, local().string(), "/srv/b/", out);
  EXPECT_TRUE(uploaded.empty());
  EXPECT_EQ(out.lines, (Lines{"\u2717 Error subiendo a.txt: open /srv/b/a.txt.respaldo-part: failure"}));
  EXPECT_EQ(std::count(sftp.requests.begin(), sftp.requests.end(), "upload /srv/b/a.txt.respaldo-part"), 1);
}

TEST(FilesInFlightFor, TakesTheWishButNeverMoreThanTheServerKeepsOpenNorLessThanOne) {
  struct Case {
    std::size_t wanted;
    std::uint64_t server_limit;  // 0: the server names none
    std::size_t expected;
  };
  const Case cases[] = {{64, 0, 64}, {64, 1019, 64}, {64, 10, 10}, {1, 10, 1}, {0, 0, 1}, {8, 1, 1}};
  for (const auto& c : cases) {
    FakeSftp sftp;
    sftp.open_handles_limit = c.server_limit;
    EXPECT_EQ(files_in_flight_for(sftp, c.wanted), c.expected) << c.wanted << " with a limit of " << c.server_limit;
  }
}

TEST_F(UploadDirectoryTest, AFailedSuccessLineBecomesTheFilesErrorLineAndTheFileStaysListed) {
  write_file(local() / "a.txt", "a");
  RefusingConsole console("\u2713");
  const auto uploaded = upload_directory(sftp, local().string(), "/srv/b/", console);
  EXPECT_EQ(uploaded.size(), 1u);
  EXPECT_EQ(console.lines, Lines{"\u2717 Error subiendo a.txt: writing to standard output: broken pipe"});
}

TEST_F(UploadDirectoryTest, AFailedErrorLineLeavesTheUpload) {
  write_file(local() / "a.txt", "a");
  sftp.failures.emplace("upload /srv/b/a.txt.respaldo-part", SftpFailure("open /srv/b/a.txt: failure", 4));
  RefusingConsole console("\u2717");
  EXPECT_THROW(upload_directory(sftp, local().string(), "/srv/b/", console), Failure);
}

#ifndef _WIN32  // only POSIX names can hold a backslash or a control character
TEST_F(UploadDirectoryTest, NamesThatCannotBeCarriedWholeFailAloneAndNothingLeavesTheRemoteFolder) {
  write_file(local() / "..\\..\\..\\.ssh\\authorized_keys", "planted key");
  write_file(local() / "col" / "x.txt", "slash");
  write_file(local() / "col\\x.txt", "backslash");
  write_file(local() / "same", "plain");
  write_file(local() / "same\\", "trailing backslash");
  write_file(local() / "odd\\dir" / "inner.txt", "below a folder that cannot be carried");
  write_file(local() / "a\n\u2713 Subido: FORGED.txt", "newline");

  const auto uploaded = upload_directory(sftp, local().string(), "/srv/b/", out);

  std::vector<std::string> sent;
  for (const auto& request : sftp.requests) {
    if (request.rfind("upload ", 0) == 0) sent.push_back(request.substr(7));
  }
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, (Lines{"/srv/b/a\n\u2713 Subido: FORGED.txt.respaldo-part", "/srv/b/col/x.txt.respaldo-part",
                         "/srv/b/same.respaldo-part"}));
  EXPECT_EQ(sftp.nodes.at("/srv/b/col/x.txt").size, 5u);
  EXPECT_EQ(verified_paths(uploaded).size(), 3u);

  auto lines = out.lines;
  std::sort(lines.begin(), lines.end());
  const std::string backslash = ": the name holds a backslash, which remote paths take as a folder separator";
  // Each says that nothing but renaming gets it sent: it is refused every night.
  const std::string never = "; the file is never sent until it is renamed";
  EXPECT_EQ(lines, sorted_lines({
                       "\u2713 Subido: x.txt",
                       "\u2713 Subido: same",
                       "\u2713 Subido: a\\n\u2713 Subido: FORGED.txt",
                       "\u2717 Error subiendo ..\\..\\..\\.ssh\\authorized_keys" + backslash + never,
                       "\u2717 Error subiendo col\\x.txt" + backslash + never,
                       "\u2717 Error subiendo same\\" + backslash + never,
                       "\u2717 Error subiendo inner.txt: its folder odd\\dir cannot be sent" + backslash +
                           "; no file in it is sent until the folder is renamed",
                   }));
  for (const auto& line : out.lines) EXPECT_EQ(line.find('\n'), std::string::npos) << line;
}
#endif

TEST_F(UploadDirectoryTest, FilesNamedLikeACopyOfTheRunsOwnStayAndAreNeverSentAndTheLineNamesTheirForm) {
  const std::string part =
      ": the name ends like the temporary names of copies still being written (NAME.respaldo-part)";
  const std::string prev =
      ": the name ends like the names previous copies are set aside under while a new copy takes their place "
      "(NAME.respaldo-prev)";
  const std::string never = "; the file is never sent until it is renamed";
  const struct {
    const char* name;
    std::string refusal;
  } cases[] = {
      {"base.sql.respaldo-part", part + never},
      {"base.sql.respaldo-prev", prev + never},
      // Spellings a server may take as the same name.
      {"base.sql.RESPALDO-PREV", prev + never},
      {"base.sql.Respaldo-Part", part + never},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir folder;
    write_file(folder.path() / "base.sql", "db");
    write_file(folder.path() / c.name, "would take the place of base.sql's copy");
    FakeSftp server;
    server.posix_rename_offered = true;
    MemoryConsole lines;
    const auto uploaded = upload_directory(server, folder.path().string(), "/srv/b/", lines);
    ASSERT_EQ(uploaded.size(), 1u);
    EXPECT_EQ(server.nodes.at("/srv/b/base.sql").size, 2u);
    EXPECT_FALSE(server.has(std::string("/srv/b/") + c.name));
    EXPECT_EQ(sorted_lines(lines.lines),
              sorted_lines({"\u2713 Subido: base.sql", std::string("\u2717 Error subiendo ") + c.name + c.refusal}));
  }
}

// Where the server can rename over a file, a copy replaces the previous one
// only once it is complete and checked.
class ReplacingUploadTest : public UploadDirectoryTest {
 protected:
  void SetUp() override {
    UploadDirectoryTest::SetUp();
    sftp.posix_rename_offered = true;
    sftp.add_directory("/srv/b");
    sftp.add_file("/srv/b/data.bin", 1000);  // the previous run's copy
  }
};

TEST_F(ReplacingUploadTest, TheCopyIsWrittenUnderItsTemporaryNameThenRenamedOverThePreviousOne) {
  write_file(local() / "data.bin", "new");
  const auto uploaded = upload_directory(sftp, local().string(), "/srv/b/", out);
  EXPECT_EQ(uploaded.size(), 1u);
  EXPECT_EQ(sftp.requests, (Lines{"stat /srv/b/", "stat /srv/b", "upload /srv/b/data.bin.respaldo-part",
                                  "stat /srv/b/data.bin.respaldo-part",
                                  "rename /srv/b/data.bin.respaldo-part /srv/b/data.bin", "lstat /srv/b/data.bin",
                                  "lstat /srv/b/data.bin.respaldo-part", "remove /srv/b/data.bin.respaldo-prev"}));
  EXPECT_EQ(sftp.nodes.at("/srv/b/data.bin").size, 3u);
  EXPECT_FALSE(sftp.has("/srv/b/data.bin.respaldo-part"));
}

// A posix-rename that the server offers and then refuses (OpenSSH's
// sftp-server can be told to): the previous copy goes aside instead, for this
// file and the next, which does not try the posix-rename again.
TEST_F(ReplacingUploadTest, APosixRenameOfferedButRefusedGivesWayToThePlainRename) {
  sftp.refuse = [](const std::string& op, const std::string&) { return op == "rename"; };
  write_file(local() / "data.bin", "new");
  write_file(local() / "more.bin", "more");
  UploadOptions one_at_a_time;
  one_at_a_time.files_in_flight = 1;
  const auto uploaded = upload_directory(sftp, local().string(), "/srv/b/", out, one_at_a_time);
  EXPECT_EQ(uploaded.size(), 2u);
  EXPECT_EQ(sftp.nodes.at("/srv/b/data.bin").content, "new");
  EXPECT_EQ(sftp.nodes.at("/srv/b/more.bin").content, "more");
  EXPECT_EQ(std::count_if(sftp.requests.begin(), sftp.requests.end(),
                          [](const std::string& request) { return request.rfind("rename ", 0) == 0; }),
            1);
}

TEST_F(ReplacingUploadTest, AFailedOrShortCopyNeverReplacesThePreviousOne) {
  const struct {
    const char* what;
    std::function<void(FakeSftp&)> fault;
    const char* line;
  } cases[] = {
      {"the transfer fails",
       [](FakeSftp& s) {
         s.failures.emplace("upload /srv/b/data.bin.respaldo-part",
                            SftpFailure("write /srv/b/data.bin.respaldo-part: connection lost", 7));
       },
       "\u2717 Error subiendo data.bin: write /srv/b/data.bin.respaldo-part: connection lost"},
      {"the copy is short",
       [](FakeSftp& s) { s.size_override = [](const std::string&, std::uint64_t size) { return size - 1; }; },
       "\u2717 Error de tama\u00f1o: data.bin"},
      {"the rename fails",
       [](FakeSftp& s) {
         s.failures.emplace("rename /srv/b/data.bin.respaldo-part",
                            SftpFailure("rename /srv/b/data.bin.respaldo-part to /srv/b/data.bin: failure", 4));
       },
       "\u2717 Error subiendo data.bin: rename /srv/b/data.bin.respaldo-part to /srv/b/data.bin: failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeSftp server;
    server.posix_rename_offered = true;
    server.add_directory("/srv/b");
    server.add_file("/srv/b/data.bin", 1000);
    c.fault(server);
    write_file(local() / "data.bin", "new");
    MemoryConsole lines;
    const auto uploaded = upload_directory(server, local().string(), "/srv/b/", lines);
    EXPECT_TRUE(uploaded.empty());
    EXPECT_EQ(lines.lines, Lines{c.line});
    EXPECT_EQ(server.nodes.at("/srv/b/data.bin").size, 1000u);
  }
}

TEST_F(UploadDirectoryTest, NamesOutsideAsciiAreCarriedUnchanged) {
  // Made from UTF-8 explicitly: on Windows a plain narrow name would be read
  // in the ANSI code page.
  write_file(local() / path_from_utf8("Año") / path_from_utf8("ñandú café.txt"), "x");
  const auto uploaded = upload_directory(sftp, local().string(), "/srv/b/", out);
  EXPECT_EQ(uploaded.size(), 1u);
  EXPECT_TRUE(sftp.has("/srv/b/Año/ñandú café.txt"));
  EXPECT_EQ(out.lines, Lines{"\u2713 Subido: ñandú café.txt"});
}

#ifndef _WIN32
// Local names that differ only in letter case or in how an accent is composed
// are two files here, and one name on many servers' disks.
struct ClashCase {
  const char* name;
  std::vector<std::string> files;  // below the local folder; the pairs that may clash
  ServerNameRules server;          // what the server's disk takes as one
  std::size_t sent;                // how many files go
};

using testing::PrintTo;

class NameClashTest : public UploadDirectoryTest, public ::testing::WithParamInterface<ClashCase> {};

TEST_P(NameClashTest, OfNamesTheServerTakesAsOneOnlyTheFirstGoesAndTheOthersSayWhy) {
  const ClashCase& c = GetParam();
  const ServerNameRules rules = c.server;
  const bool folds = rules.ignores_case || rules.ignores_composition;
  if (folds) sftp.name_rule = [rules](const std::string& name) { return server_name_key(name, rules); };
  for (const auto& file : c.files) write_file(local() / path_from_utf8(file), file);
  sftp.posix_rename_offered = true;

  const auto uploaded = upload_directory(sftp, local().string(), "/srv/bk", out);

  EXPECT_EQ(uploaded.size(), c.sent) << ::testing::PrintToString(out.lines);
  // Each copy on the server holds the bytes of the one file that was verified
  // under its name, and each file that stays says which name it clashes with.
  for (const auto& file : uploaded) {
    const std::string relative = utf8(fs::relative(fs::path(file.local_path), local()));
    EXPECT_EQ(sftp.nodes.at(sftp.key("/srv/bk/" + relative)).content, relative);
  }
  std::size_t refused = 0;
  for (const auto& line : out.lines) {
    if (line.find("in the same folder as one name") != std::string::npos) ++refused;
  }
  EXPECT_EQ(refused, c.files.size() - c.sent) << ::testing::PrintToString(out.lines);
  // A server that tells names apart is asked nothing more for them.
  const bool probed = std::any_of(sftp.requests.begin(), sftp.requests.end(), [](const std::string& request) {
    return request.find(".respaldo-probe-") != std::string::npos;
  });
  EXPECT_TRUE(probed);
  // The probe's folders are gone again.
  for (const auto& [path, node] : sftp.nodes) EXPECT_EQ(path.find(".respaldo-probe-"), std::string::npos) << path;
}

INSTANTIATE_TEST_SUITE_P(
    Servers, NameClashTest,
    ::testing::Values(
        ClashCase{"CaseOnAByteExactServer", {"A.txt", "a.txt"}, {}, 2},
        ClashCase{"CaseOnACaseBlindServer", {"A.txt", "a.txt"}, {true, false, false, false}, 1},
        ClashCase{"FoldersOnACaseBlindServer", {"Dir/x", "dir/x"}, {true, false, false, false}, 1},
        ClashCase{"CompositionOnACaseBlindServer", {"caf\u00e9", "cafe\u0301"}, {true, false, false, false}, 2},
        ClashCase{"CompositionOnAComposingServer", {"caf\u00e9", "cafe\u0301"}, {false, true, false, false}, 1},
        ClashCase{"ThreeSpellingsOnACaseBlindServer", {"R.TXT", "r.txt", "R.txt"}, {true, false, false, false}, 1}),
    testing::CaseName());

// An account that may write files but make no folders: the server cannot be
// asked, and of two names it may take as one only the first goes.
TEST_F(UploadDirectoryTest, WhereTheServerCannotBeAskedOnlyTheFirstOfTwoAlikeNamesGoes) {
  sftp.add_directory("/srv/bk");
  sftp.refuse = [](const std::string& op, const std::string&) { return op == "mkdir"; };
  write_file(local() / "A.txt", "1");
  write_file(local() / "a.txt", "2");
  write_file(local() / "b.txt", "3");
  const auto uploaded = upload_directory(sftp, local().string(), "/srv/bk", out);
  EXPECT_EQ(uploaded.size(), 2u);
  const auto refused = std::count_if(out.lines.begin(), out.lines.end(), [](const std::string& line) {
    return line.find("cannot tell whether the server takes") != std::string::npos &&
           line.find("permission denied") != std::string::npos;
  });
  EXPECT_EQ(refused, 1) << ::testing::PrintToString(out.lines);
}

TEST_F(UploadDirectoryTest, NamesNoServerTakesAsOneCostNoRequestOfTheirOwn) {
  for (const char* name : {"a.txt", "b.txt", "Sub/a.txt", "Sub/c.txt"}) write_file(local() / name, name);
  upload_directory(sftp, local().string(), "/srv/bk", out);
  for (const auto& request : sftp.requests) EXPECT_EQ(request.find(".respaldo-probe-"), std::string::npos) << request;
}
#endif

}  // namespace
}  // namespace respaldo
