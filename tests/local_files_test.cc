// The local file system layer on the real file system: the folder text in the
// platform's notation, the paths the walk yields, raw reads, names outside
// ASCII, failures that carry the system's own cause, folders swapped for links
// while the walk goes on, and paths longer than the system takes whole.
#include "fs/file_reader.h"
#include "fs/local_walk.h"
#include "fs/path_text.h"
#include "fs/verified_deletion.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <system_error>

#include "base/failure.h"
#include "cleanup/delete_local_files.h"
#include "support/fake_sftp.h"
#include "support/file_held_for_writing.h"
#include "support/file_tree.h"
#include "support/temp_dir.h"
#include "transfer/upload_directory.h"

#ifdef _WIN32
#include <windows.h>

#include "base/win32.h"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/capabilities.h"
#endif

#include <algorithm>
#include <fstream>
#include <memory>

namespace respaldo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;
using Lines = std::vector<std::string>;

// The system's own description of "no such file" and "folder not empty".
#ifdef _WIN32
std::string not_found_text() { return windows_error_text(ERROR_FILE_NOT_FOUND); }
std::string not_empty_text() { return windows_error_text(ERROR_DIR_NOT_EMPTY); }
std::string not_a_folder_text() { return windows_error_text(ERROR_DIRECTORY); }
#else
std::string not_found_text() { return std::generic_category().message(ENOENT); }
std::string not_empty_text() { return std::generic_category().message(ENOTEMPTY); }
std::string not_a_folder_text() { return std::generic_category().message(ENOTDIR); }
#endif

// A file as the walk would yield it, for the reader.
LocalEntry entry_for(const fs::path& file) {
  LocalEntry entry;
  entry.path = file;
  entry.name = file.filename();
  entry.parent = open_local_folder(file.parent_path(), "cannot list the folder");
  return entry;
}

std::string read_all(LocalFileReader& reader) {
  std::string got;
  std::vector<char> buffer(65536);
  for (int i = 0; i < 1000; ++i) {
    const size_t filled = reader.read(buffer.data(), buffer.size());
    if (filled == 0) break;
    got.append(buffer.data(), filled);
  }
  return got;
}

// The path text with "/" between its parts, as a settings file may hold it.
std::string written_with_slashes(const fs::path& path) {
  const auto text = path.generic_u8string();
  return std::string(text.begin(), text.end());
}

TEST(LocalFolderPath, IsInThePlatformsNotationWithoutTrailingSeparators) {
  const struct {
    std::string text;
    fs::path::string_type expected;
  } cases[] = {
#ifdef _WIN32
      {"C:/Tolvane/Respaldo/Actual", L"C:\\Tolvane\\Respaldo\\Actual"},
      {"C:/Tolvane/Respaldo/Actual/", L"C:\\Tolvane\\Respaldo\\Actual"},
      {"C:\\Tolvane\\Respaldo\\Actual\\\\", L"C:\\Tolvane\\Respaldo\\Actual"},
      {"C:/Tolvane\\Respaldo/Actual", L"C:\\Tolvane\\Respaldo\\Actual"},
      {"Z:/tmp/Copias de A\u00f1o/", L"Z:\\tmp\\Copias de A\u00f1o"},
      {"//servidor/copias/Actual/", L"\\\\servidor\\copias\\Actual"},
      {"C:/", L"C:\\"},
      {"C:\\", L"C:\\"},
#else
      {"/data/out", "/data/out"},
      {"/data/out/", "/data/out"},
      {"/data/out//", "/data/out"},
      {"/srv/Copias de A\u00f1o/", "/srv/Copias de A\u00f1o"},
      {"relative/folder/", "relative/folder"},
      {"/", "/"},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_TRUE(local_folder_path(c.text).native() == c.expected) << local_folder_path(c.text);
  }
}

class LocalFilesTest : public ::testing::Test {
 protected:
  fs::path actual() const { return dir.path() / "Actual"; }
  TempDir dir;
};

TEST_F(LocalFilesTest, AFolderWrittenWithSlashesIsWalkedInThePlatformsNotation) {
  write_file(actual() / "Sub" / "Data.txt", "data");
  LocalWalk walk(local_folder_path(written_with_slashes(actual()) + "/"));
  std::vector<fs::path::string_type> paths;
  for (int i = 0; i < 10; ++i) {
    const auto entry = walk.next();
    if (!entry) break;
    paths.push_back(entry->path.native());
  }
  // On Windows: C:\...\Actual\Sub\Data.txt, whatever separators the text had.
  EXPECT_EQ(paths, (std::vector<fs::path::string_type>{(actual() / "Sub").native(),
                                                        (actual() / "Sub" / "Data.txt").native()}));
}

TEST_F(LocalFilesTest, TheUploadAndTheCleanUpAgreeOnAFolderWrittenWithSlashes) {
  write_file(actual() / "Sub" / "Data.txt", "data");
  write_file(actual() / path_from_utf8("A\u00f1o") / path_from_utf8("se\u00f1al caf\u00e9.txt"), "x");
  const std::string written = written_with_slashes(actual()) + "/";
  testing::FakeSftp sftp;
  sftp.add_directory("/srv");
  MemoryConsole out;

  const VerifiedList verified = upload_directory(sftp, written, "/srv/b/", out);

  ASSERT_EQ(verified.size(), 2u);
  // Remote paths have "/" between their parts whatever the local notation.
  EXPECT_TRUE(sftp.has("/srv/b/Sub/Data.txt"));
  EXPECT_TRUE(sftp.has("/srv/b/A\u00f1o/se\u00f1al caf\u00e9.txt"));
  delete_local_files(written, verified, out);
  EXPECT_TRUE(fs::exists(actual()));
  EXPECT_TRUE(fs::is_empty(actual()));
  EXPECT_EQ(out.lines.back(), "\u2713 Archivos eliminados: 2");
}

TEST_F(LocalFilesTest, TheReaderGivesTheFilesBytesUnchanged) {
  // Text-mode reading would turn CR LF into LF and stop at Ctrl+Z on Windows.
  std::string content = "line\r\nnext\n\x1a after Ctrl+Z\r\r\n";
  content.push_back('\0');
  content += "\xff\xfe";
  for (int i = 0; content.size() < 200000; ++i) content.push_back(static_cast<char>(i * 7 % 256));
  const fs::path file = dir.path() / path_from_utf8("\u00f1and\u00fa.bin");
  write_file(file, content);

  auto reader = open_local_file(entry_for(file));
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->stamp(), local_stamp(file));
  EXPECT_EQ(read_all(*reader), content);
}

TEST_F(LocalFilesTest, FailuresCarryTheSystemsOwnCause) {
  write_file(dir.path() / "full" / "x.txt", "x");
  write_file(dir.path() / "held.txt", "x");
  write_file(dir.path() / "plain.txt", "x");
  const OpenFolderPtr folder = open_local_folder(dir.path(), "cannot list the folder");
  ASSERT_TRUE(folder);
#ifdef _WIN32
  // Another program holds the file and lets nobody else read it.
  const HANDLE held = ::CreateFileW((dir.path() / "held.txt").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const std::string unreadable = windows_error_text(ERROR_SHARING_VIOLATION);
#else
  ASSERT_EQ(::chmod((dir.path() / "held.txt").c_str(), 0), 0);
  testing::ScopedNoDacOverride as_an_ordinary_user;
  const std::string unreadable = std::generic_category().message(EACCES);
#endif
  const struct {
    const char* what;
    std::function<void()> operation;
    std::string expected;
  } cases[] = {
      {"open", [&] { open_local_file(entry_for(dir.path() / "held.txt")); },
       "cannot open the file for reading: " + unreadable},
      {"delete", [&] { delete_local_file(*folder, "absent"); }, "cannot delete the file: " + not_found_text()},
      {"remove", [&] { remove_local_folder(*folder, "full"); }, "cannot remove the folder: " + not_empty_text()},
      {"folder", [&] { open_subfolder(folder, "plain.txt", "cannot list the folder"); },
       "cannot list the folder: " + not_a_folder_text()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      c.operation();
      ADD_FAILURE() << "no failure";
    } catch (const Failure& failure) {
      EXPECT_EQ(std::string(failure.what()), c.expected);
    }
  }
#ifdef _WIN32
  ::CloseHandle(held);
#endif
  EXPECT_TRUE(fs::exists(dir.path() / "full" / "x.txt"));
}

// A dump still being written: while another program has the file open for
// writing it is not opened to be sent, whatever that program lets others do
// with it; a reader does not count. Once the writer closes it, it opens.
TEST_F(LocalFilesTest, AFileAnotherProgramHasOpenForWritingIsNotOpenedToBeSent) {
  const fs::path file = dir.path() / "dump.sql";
  const std::string written_elsewhere = "another program has the file open for writing; left for a later run";
  const struct {
    const char* what;
    std::function<std::shared_ptr<void>()> hold;
    std::string refusal;  // empty: it opens
  } cases[] = {
      {"nobody", [] { return nullptr; }, ""},
      {"a reader", [&] { return std::make_shared<std::ifstream>(file, std::ios::binary); }, ""},
      {"a writer", [&] { return std::make_shared<testing::FileHeldForWriting>(file); }, written_elsewhere},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(file, "line 1\n");
    const std::shared_ptr<void> holder = c.hold();
    try {
      auto reader = open_local_file(entry_for(file));
      ASSERT_TRUE(reader);
      EXPECT_EQ(c.refusal, "");
      EXPECT_EQ(read_all(*reader), "line 1\n");
      // A writer that starts while the file is read is not stopped: it may
      // be the next dump under the same name.
      EXPECT_NO_THROW(testing::FileHeldForWriting{file});
    } catch (const Failure& failure) {
      EXPECT_EQ(std::string(failure.what()), c.refusal);
    }
  }
  {
    testing::FileHeldForWriting dump(file);
    dump.append("line 2\n");
    EXPECT_THROW(open_local_file(entry_for(file)), HeldBack);
  }
  auto reader = open_local_file(entry_for(file));
  ASSERT_TRUE(reader);
  EXPECT_EQ(read_all(*reader), "line 1\nline 2\n");
}

#ifndef _WIN32
// A writer that opens a file while a lease is held on it makes the kernel send
// the holder SIGIO, whose default action ends the process. Once the run has
// opened a file to send it (and so taken a lease), that signal must not end
// it: here a lease of the test's own is broken in a child of the test.
TEST_F(LocalFilesTest, AWriterBreakingALeaseCannotEndTheRun) {
  const fs::path file = dir.path() / "dump.sql";
  write_file(file, "x");
  // In a process of its own, started afresh: nothing that ran before in this
  // one may have armed it already.
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (!open_local_file(entry_for(file))) ::_exit(2);
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (::fcntl(fd, F_SETLEASE, F_RDLCK) != 0) ::_exit(3);
        const pid_t writer = ::fork();
        if (writer == 0) {
          // Its copy of the lease's descriptor would keep the lease alive
          // after a death of the test's process.
          ::close(fd);
          ::_exit(::open(file.c_str(), O_WRONLY) >= 0 ? 0 : 1);  // waits on the lease
        }
        // The signal comes as the kernel marks the lease broken.
        for (int i = 0; i < 1000 && ::fcntl(fd, F_GETLEASE) == F_RDLCK; ++i) ::usleep(10'000);
        const bool broken = ::fcntl(fd, F_GETLEASE) != F_RDLCK;
        ::fcntl(fd, F_SETLEASE, F_UNLCK);
        int status = 0;
        ::waitpid(writer, &status, 0);
        ::_exit(broken && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
  GTEST_FLAG_SET(death_test_style, style);
}
#endif

// A walk whose folder `sub` is swapped for a link to a folder outside, holding
// a file of the same name, while the walk goes on.
class SwappedFolderTest : public LocalFilesTest {
 protected:
  fs::path local() const { return dir.path() / "local"; }
  fs::path outside() const { return dir.path() / "outside"; }
  void SetUp() override {
    write_file(local() / "sub" / "a.txt", "inside");
    write_file(outside() / "a.txt", "OUTSIDE");
  }
  // False where links cannot be made.
  bool swap() { return testing::swap_folder_for_link(local() / "sub", dir.path() / "sub.moved", outside()); }
};

TEST_F(SwappedFolderTest, BeforeTheWalkEntersItTheFolderIsReportedAndNothingBehindTheLinkIsYielded) {
  LocalWalk walk(local());
  const auto folder = walk.next();
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->name, "sub");
  if (!swap()) GTEST_SKIP() << "this system makes no links";

  const auto report = walk.next();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->path, local() / "sub");
  EXPECT_EQ(report->name, "sub");
  EXPECT_EQ(report->failure, "cannot list the folder: " + testing::link_in_a_folders_place_text());
  EXPECT_FALSE(walk.next());
}

TEST_F(SwappedFolderTest, OnceTheWalkIsInsideItsFilesAreReadFromTheFolderItself) {
  LocalWalk walk(local());
  ASSERT_TRUE(walk.next());
  const auto file = walk.next();
  ASSERT_TRUE(file);
  ASSERT_EQ(file->name, "a.txt");
#ifdef _WIN32
  // Windows goes further: nobody can move a folder the walk holds.
  EXPECT_THROW(fs::rename(local() / "sub", dir.path() / "sub.moved"), fs::filesystem_error);
#else
  ASSERT_TRUE(swap());
#endif
  auto reader = open_local_file(*file);
  ASSERT_TRUE(reader);
  EXPECT_EQ(read_all(*reader), "inside");
  EXPECT_TRUE(reader->still_has_its_name());
}

TEST_F(LocalFilesTest, AFolderIsListedOnlyWhenTheWalkReachesIt) {
  fs::create_directories(dir.path() / "sub");
  LocalWalk walk(dir.path());
  const auto folder = walk.next();
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->type, LocalEntryType::kFolder);
  write_file(dir.path() / "sub" / "late.txt", "x");
  const auto late = walk.next();
  ASSERT_TRUE(late);
  EXPECT_EQ(late->relative, fs::path("sub") / "late.txt");
  EXPECT_EQ(late->depth, 2);
  EXPECT_FALSE(walk.next());
}

#ifndef _WIN32
TEST_F(LocalFilesTest, AFileSwappedForAPipeIsNotWaitedFor) {
  write_file(dir.path() / "a.txt", "x");
  LocalWalk walk(dir.path());
  const auto file = walk.next();
  ASSERT_TRUE(file);
  ASSERT_EQ(file->type, LocalEntryType::kFile);
  // No writer will ever open the pipe: opening it to read would wait forever.
  fs::remove(dir.path() / "a.txt");
  ASSERT_EQ(::mkfifo((dir.path() / "a.txt").c_str(), 0600), 0);
  EXPECT_FALSE(open_local_file(*file));
}
#endif

TEST_F(LocalFilesTest, ATreeLongerThanAWholePathIsUploadedVerifiedAndCleanedUp) {
  const fs::path local = dir.path() / "local";
  const auto folders = testing::long_folder_names(testing::kLongerThanAWholePath);
  const std::vector<std::string> halfway(folders.begin(), folders.begin() + static_cast<long>(folders.size() / 2));
  testing::write_deep_file(local, folders, "hondo.txt", "deep");
  testing::write_deep_file(local, halfway, "medio.txt", "halfway");
  testing::FakeSftp sftp;
  sftp.add_directory("/srv");
  MemoryConsole out;

  const VerifiedList verified = upload_directory(sftp, local.string(), "/srv/b/", out);

  ASSERT_EQ(verified.size(), 2u) << ::testing::PrintToString(out.lines);
  EXPECT_GT(std::max(verified[0].local_path.size(), verified[1].local_path.size()), testing::kLongerThanAWholePath);
  std::string remote = "/srv/b";
  for (const auto& folder : folders) remote += "/" + folder;
  EXPECT_EQ(sftp.nodes.at(remote + "/hondo.txt").content, "deep");
  Lines lines = out.lines;
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (Lines{"\u2713 Subido: hondo.txt", "\u2713 Subido: medio.txt"}));

  out.lines.clear();
  delete_local_files(local.string(), verified, out);
  EXPECT_TRUE(fs::is_empty(local));
  EXPECT_EQ(out.lines, (Lines{"", "\u2713 Archivos eliminados: 2"}));
}

#ifdef _WIN32
TEST(WindowsText, Utf8AndUtf16CarryEveryCharacter) {
  const std::string text = "A\u00f1o \u2713 \xf0\x9d\x84\x9e caf\u00e9";  // with a character beyond 16 bits
  const std::wstring wide = wide_from_utf8(text);
  EXPECT_EQ(wide, L"A\u00f1o \u2713 \xd834\xdd1e caf\u00e9");
  EXPECT_EQ(utf8_from_wide(wide), text);
  EXPECT_EQ(wide_from_utf8(""), L"");
  EXPECT_EQ(wide_from_utf8("\xff"), L"\ufffd");  // broken input shows as the replacement character
}

TEST(WindowsText, TheSystemsDescriptionComesWithoutItsLineBreak) {
  const std::string text = windows_error_text(ERROR_ACCESS_DENIED);
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
  EXPECT_EQ(text.rfind("Windows error", 0), std::string::npos) << text;
  EXPECT_EQ(std::string(windows_failure("cannot do it", ERROR_ACCESS_DENIED).what()), "cannot do it: " + text);
}
#endif

}  // namespace
}  // namespace respaldo
