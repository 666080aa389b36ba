// The clean-up on the real file system, with folders swapped for links between
// its listing and its deletions.
#include "cleanup/delete_local_files.h"

#include <gtest/gtest.h>

#include <optional>

#include "base/failure.h"
#include "base/interrupt.h"
#include "support/file_held_for_writing.h"
#include "support/file_tree.h"
#include "support/temp_dir.h"

#ifdef _WIN32
#include <windows.h>

#include "base/win32.h"
#else
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/capabilities.h"
#endif

namespace respaldo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;
using Lines = std::vector<std::string>;

class DeleteLocalFilesTest : public ::testing::Test {
 protected:
  fs::path local() const { return dir.path() / "local"; }
  fs::path make(const fs::path& relative, const std::string& content = "x") {
    write_file(local() / relative, content);
    return local() / relative;
  }
  // Lists a file as the upload would have after verifying it now.
  // The path is written as the walk yields it, in the platform's notation.
  void verify(const fs::path& relative) {
    const fs::path path = local() / fs::path(relative).make_preferred();
    uploaded.push_back(VerifiedFile{path.native(), local_stamp(path)});
  }
  CleanUpCounts clean() { return delete_local_files(local().string(), uploaded, out, hooks); }

  TempDir dir;
  VerifiedList uploaded;
  MemoryConsole out;
  CleanUpHooks hooks;
};

TEST_F(DeleteLocalFilesTest, DeletesEveryVerifiedFileAndEverySubfolderAndKeepsTheFolder) {
  for (const char* file : {"a.txt", "s1/b.txt", "s1/s2/c.txt", "s1/s2/s3/.d"}) {
    make(file);
    verify(file);
  }
  fs::create_directories(local() / "z" / "y" / "x");  // an empty chain goes too

  clean();

  EXPECT_TRUE(fs::exists(local()));
  EXPECT_TRUE(fs::is_empty(local()));
  EXPECT_EQ(out.lines, (Lines{"", "\u2713 Archivos eliminados: 4"}));
}

TEST_F(DeleteLocalFilesTest, LeavesUnlistedFilesAndFailsEachFolderAboveThemDeepestFirst) {
  make("top-unverified.txt");
  make("a/b/c/kept.txt");
  make("a/b/c/gone.txt");
  verify("a/b/c/gone.txt");

  const CleanUpCounts counts = clean();

  // What the run's exit status rests on is what the lines say.
  EXPECT_EQ(counts.deleted, 1u);
  EXPECT_EQ(counts.failed, 3u);
  EXPECT_TRUE(fs::exists(local() / "top-unverified.txt"));
  EXPECT_TRUE(fs::exists(local() / "a/b/c/kept.txt"));
  EXPECT_FALSE(fs::exists(local() / "a/b/c/gone.txt"));
  ASSERT_EQ(out.lines.size(), 6u);
  EXPECT_EQ(out.lines[0].rfind("\u2717 Error borrando c: ", 0), 0u) << out.lines[0];
  EXPECT_EQ(out.lines[1].rfind("\u2717 Error borrando b: ", 0), 0u) << out.lines[1];
  EXPECT_EQ(out.lines[2].rfind("\u2717 Error borrando a: ", 0), 0u) << out.lines[2];
  EXPECT_NE(out.lines[0].find("not empty"), std::string::npos) << out.lines[0];
  EXPECT_EQ((Lines{out.lines[3], out.lines[4], out.lines[5]}),
            (Lines{"", "\u2713 Archivos eliminados: 1", "\u2717 Errores: 3"}));
}

TEST_F(DeleteLocalFilesTest, AListedFileThatIsGoneOrChangedSinceItWasVerifiedIsLeftAlone) {
  make("vanished.txt");
  verify("vanished.txt");
  fs::remove(local() / "vanished.txt");

  make("rewritten.txt", "old!");
  verify("rewritten.txt");
  const auto verified_time = fs::last_write_time(local() / "rewritten.txt");
  make("rewritten.txt", "new!");  // same size
  fs::last_write_time(local() / "rewritten.txt", verified_time + std::chrono::seconds(3));

  make("grown.txt", "a");
  verify("grown.txt");
  make("grown.txt", "ab");
  fs::last_write_time(local() / "grown.txt", uploaded.back().stamp.modified);

  clean();

  EXPECT_EQ(testing::read_file(local() / "rewritten.txt"), "new!");
  EXPECT_EQ(testing::read_file(local() / "grown.txt"), "ab");
  EXPECT_EQ(out.lines, (Lines{"", "\u2713 Archivos eliminados: 0"}));
}

// A dump job that opened its verified file again for writing (on Windows one
// that even lets others delete the file meanwhile): whatever it writes next
// would go into a deleted file, so the file stays for a later run, with a line
// that is no failure's.
TEST_F(DeleteLocalFilesTest, AVerifiedFileAnotherProgramHasOpenForWritingStaysWithItsLine) {
  make("dump.sql", "line 1\n");
  verify("dump.sql");
  make("done.sql");
  verify("done.sql");
  {
    testing::FileHeldForWriting job(local() / "dump.sql");
    clean();
  }
  EXPECT_EQ(testing::read_file(local() / "dump.sql"), "line 1\n");
  EXPECT_FALSE(fs::exists(local() / "done.sql"));
  EXPECT_EQ(out.lines, (Lines{"\u21bb Aplazado dump.sql: another program has the file open for writing; left "
                              "for a later run",
                              "", "\u2713 Archivos eliminados: 1"}));
}

TEST_F(DeleteLocalFilesTest, AMissingLocalFolderPrintsOnlyTheCountOfZero) {
  uploaded.push_back(VerifiedFile{(local() / "a.txt").native(), LocalStamp{}});
  clean();
  EXPECT_EQ(out.lines, (Lines{"", "\u2713 Archivos eliminados: 0"}));
}

// Someone who can write the local folder swaps a subfolder for a link to a
// folder outside once the clean-up has listed the tree. Outside lies a file of
// the same name, size and time as the verified one, or even the very same file
// (a second name for it), which passes every check of the file itself: only
// the folder on the way can tell.
TEST_F(DeleteLocalFilesTest, AFolderSwappedForALinkAfterTheListingLeavesEverythingOutsideAlone) {
  for (const bool same_file : {false, true}) {
    SCOPED_TRACE(same_file ? "the very file, named outside too" : "another file, same name, size and time");
    const std::string sub = same_file ? "same" : "other";
    const fs::path outside = dir.path() / ("outside-" + sub);
    const fs::path moved = dir.path() / ("moved-" + sub);
    uploaded.clear();
    out.lines.clear();
    make(sub + "/a.txt", "inside");
    verify(sub + "/a.txt");
    bool swapped = false;
    hooks.after_listing = [&] {
      fs::create_directories(outside);
      if (same_file) {
        fs::create_hard_link(local() / sub / "a.txt", outside / "a.txt");
      } else {
        write_file(outside / "a.txt", "INSIDE");
        fs::last_write_time(outside / "a.txt", uploaded.back().stamp.modified);
        fs::permissions(outside / "a.txt", fs::perms::owner_read | fs::perms::owner_write);
      }
      swapped = testing::swap_folder_for_link(local() / sub, moved, outside);
    };

    clean();

    if (!swapped) GTEST_SKIP() << "this system makes no links";
    EXPECT_EQ(testing::read_file(outside / "a.txt"), same_file ? "inside" : "INSIDE");
    EXPECT_EQ(testing::read_file(moved / "a.txt"), "inside");
    EXPECT_EQ(out.lines, (Lines{"\u2717 Error borrando a.txt: cannot open the folder it is in: " +
                                    testing::link_in_a_folders_place_text(),
                                "", "\u2713 Archivos eliminados: 0", "\u2717 Errores: 1"}));
  }
}

TEST_F(DeleteLocalFilesTest, ATreeLongerThanAWholePathIsDeletedToTheLocalFolder) {
  const auto folders = testing::long_folder_names(testing::kLongerThanAWholePath);
  testing::write_deep_file(local(), folders, "hondo.txt", "deep");
  // Verified as the upload does: through the walk.
  LocalWalk walk(local());
  for (int i = 0; i < 1000; ++i) {
    const auto entry = walk.next();
    if (!entry) break;
    if (auto reader = open_local_file(*entry)) uploaded.push_back(VerifiedFile{entry->path.native(), reader->stamp()});
  }
  ASSERT_EQ(uploaded.size(), 1u);

  clean();

  EXPECT_TRUE(fs::is_empty(local()));
  EXPECT_EQ(out.lines, (Lines{"", "\u2713 Archivos eliminados: 1"}));
}

#ifndef _WIN32
TEST_F(DeleteLocalFilesTest, AFileThatCannotBeDeletedFailsWithItsCauseAndItsFoldersFailAfterIt) {
  make("locked/inner/held.txt");
  verify("locked/inner/held.txt");
  make("free.txt");
  verify("free.txt");
  ASSERT_EQ(::chmod((local() / "locked" / "inner").c_str(), 0555), 0);
  {
    testing::ScopedNoDacOverride as_an_ordinary_user;
    clean();
  }
  ::chmod((local() / "locked" / "inner").c_str(), 0755);

  EXPECT_TRUE(fs::exists(local() / "locked/inner/held.txt"));
  EXPECT_FALSE(fs::exists(local() / "free.txt"));
  ASSERT_EQ(out.lines.size(), 6u) << ::testing::PrintToString(out.lines);
  EXPECT_EQ(out.lines[0], "\u2717 Error borrando held.txt: cannot delete the file: Permission denied");
  EXPECT_EQ(out.lines[1].rfind("\u2717 Error borrando inner: ", 0), 0u);
  EXPECT_EQ(out.lines[2].rfind("\u2717 Error borrando locked: ", 0), 0u);
  EXPECT_EQ((Lines{out.lines[3], out.lines[4], out.lines[5]}),
            (Lines{"", "\u2713 Archivos eliminados: 1", "\u2717 Errores: 3"}));
}

// Only the folder the clean-up is in at the moment stays open: a tree of more
// folders than the process may hold descriptors is cleaned up all the same.
TEST_F(DeleteLocalFilesTest, ATreeOfMoreFoldersThanOpenDescriptorsAllowedIsCleanedUp) {
  for (int i = 0; i < 200; ++i) {
    const std::string file = "f" + std::to_string(i) + "/g/x.txt";
    make(file);
    verify(file);
  }
  int open_now = 0;
  if (DIR* fds = ::opendir("/proc/self/fd")) {
    while (::readdir(fds) != nullptr) ++open_now;
    ::closedir(fds);
  }
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit lowered = saved;
  lowered.rlim_cur = static_cast<rlim_t>(open_now + 32);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  clean();
  ::setrlimit(RLIMIT_NOFILE, &saved);

  EXPECT_TRUE(fs::is_empty(local()));
  EXPECT_EQ(out.lines, (Lines{"", "\u2713 Archivos eliminados: 200"}));
}

// The process's limit of open files lowered for a while, restored when this
// goes.
class LoweredFileLimit {
 public:
  explicit LoweredFileLimit(rlim_t limit) {
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
    rlimit lowered = saved_;
    lowered.rlim_cur = limit;
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  ~LoweredFileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  LoweredFileLimit(const LoweredFileLimit&) = delete;
  LoweredFileLimit& operator=(const LoweredFileLimit&) = delete;

 private:
  rlimit saved_{};
};

// Without a descriptor to hold its lease with, a file cannot be told free of
// writers: it stays with the cause, rather than go on its stamp alone.
TEST_F(DeleteLocalFilesTest, AFileThatCannotBeOpenedForWantOfDescriptorsStaysWithTheCause) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers open descriptors of their own to look at memory (UBSan's
  // check of a virtual call's object, say): with none left they report a fault
  // that is not there.
  GTEST_SKIP() << "needs descriptors the sanitizers take";
#endif
  make("a.txt");
  verify("a.txt");
  std::optional<LoweredFileLimit> none_left;
  hooks.after_listing = [&none_left] {
    // The lowest free descriptor is the next one given: none is, from it on.
    const int lowest_free = ::dup(0);
    ASSERT_GE(lowest_free, 0);
    ::close(lowest_free);
    none_left.emplace(static_cast<rlim_t>(lowest_free));
  };
  clean();
  none_left.reset();

  EXPECT_EQ(testing::read_file(local() / "a.txt"), "x");
  EXPECT_EQ(out.lines, (Lines{"\u2717 Error borrando a.txt: cannot delete the file: Too many open files", "",
                              "\u2713 Archivos eliminados: 0", "\u2717 Errores: 1"}));
}

TEST_F(DeleteLocalFilesTest, ALinkIsDeletedItselfNeverTheFileBehindIt) {
  write_file(dir.path() / "outside.txt", "keep me");
  fs::create_directories(local());
  fs::create_symlink(dir.path() / "outside.txt", local() / "link.txt");
  verify("link.txt");
  clean();
  EXPECT_FALSE(fs::exists(fs::symlink_status(local() / "link.txt")));
  EXPECT_EQ(testing::read_file(dir.path() / "outside.txt"), "keep me");
}

#else
// A backup file that another program still holds open, without letting it be
// deleted, cannot go: its line gives Windows' own reason, and the folders above
// it fail after it.
TEST_F(DeleteLocalFilesTest, AFileHeldOpenElsewhereFailsWithWindowsOwnReasonAndItsFoldersFailAfterIt) {
  make("locked/inner/held.txt");
  verify("locked/inner/held.txt");
  make("free.txt");
  verify("free.txt");
  const HANDLE held = ::CreateFileW((local() / "locked" / "inner" / "held.txt").c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  clean();
  ::CloseHandle(held);

  EXPECT_TRUE(fs::exists(local() / "locked/inner/held.txt"));
  EXPECT_FALSE(fs::exists(local() / "free.txt"));
  ASSERT_EQ(out.lines.size(), 6u) << ::testing::PrintToString(out.lines);
  EXPECT_EQ(out.lines[0],
            "\u2717 Error borrando held.txt: cannot delete the file: " + windows_error_text(ERROR_SHARING_VIOLATION));
  EXPECT_EQ(out.lines[1].rfind("\u2717 Error borrando inner: cannot remove the folder: ", 0), 0u) << out.lines[1];
  EXPECT_EQ(out.lines[2].rfind("\u2717 Error borrando locked: cannot remove the folder: ", 0), 0u) << out.lines[2];
  EXPECT_EQ((Lines{out.lines[3], out.lines[4], out.lines[5]}),
            (Lines{"", "\u2713 Archivos eliminados: 1", "\u2717 Errores: 3"}));
}
#endif

TEST_F(DeleteLocalFilesTest, AnInterruptionStopsItWithoutAnotherDeletionOrLine) {
  make("a.txt");
  verify("a.txt");
  request_interrupt();
  EXPECT_THROW(clean(), Interrupted);
  reset_interrupt();
  EXPECT_TRUE(fs::exists(local() / "a.txt"));
  EXPECT_TRUE(out.lines.empty());
}

TEST_F(DeleteLocalFilesTest, OnlyTheExactPathTextCounts) {
  make("a.txt");
  // The same file named another way is not on the list.
  uploaded.push_back(VerifiedFile{(local() / "." / "a.txt").native(), local_stamp(local() / "a.txt")});
  clean();
  EXPECT_TRUE(fs::exists(local() / "a.txt"));
}

}  // namespace
}  // namespace respaldo
