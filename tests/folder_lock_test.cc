// One run per local folder: the lock on the real file system, against a second
// holder in this process and, on POSIX, in another process.
#include "fs/folder_lock.h"

#include <gtest/gtest.h>

#include "base/failure.h"
#include "fs/local_walk.h"
#include "fs/path_text.h"
#include "support/temp_dir.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>

#include "support/subprocess.h"
#endif

namespace respaldo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

class FolderLockTest : public ::testing::Test {
 protected:
  FolderLockTest() { fs::create_directories(folder()); }
  fs::path folder() const { return dir.path() / path_from_utf8("Copias A\u00f1o"); }
  // The folder as a settings file gives it: UTF-8, "/" between the parts.
  std::string folder_text() const {
    const auto text = folder().generic_u8string();
    return std::string(text.begin(), text.end());
  }
  // The text of the failure a lock attempt ends with; empty when it holds.
  static std::string refusal_of(const std::string& folder) {
    try {
      const FolderLock lock(folder);
      return lock.held() ? "" : "(nothing locked)";
    } catch (const Failure& failure) {
      return failure.what();
    }
  }
  TempDir dir;
};

TEST_F(FolderLockTest, ASecondHolderIsRefusedWithTheFolderAsGivenUntilTheFirstLetsGo) {
  {
    const FolderLock first(folder_text());
    ASSERT_TRUE(first.held());
    EXPECT_EQ(refusal_of(folder_text()), "another run is using " + folder_text());
    // The same folder written another way is the same folder.
    EXPECT_EQ(refusal_of(folder_text() + "/"), "another run is using " + folder_text() + "/");
    // Another folder is free.
    fs::create_directories(dir.path() / "other");
    EXPECT_EQ(refusal_of(utf8(dir.path() / "other")), "");
  }
  EXPECT_EQ(refusal_of(folder_text()), "");
}

TEST_F(FolderLockTest, AFolderThatIsNotThereIsNotLockedAndNotMade) {
  const std::string missing = utf8(dir.path() / "missing");
  const FolderLock first(missing);
  EXPECT_FALSE(first.held());
  EXPECT_EQ(refusal_of(missing), "(nothing locked)");
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

// The check's look at the lock: refused as a second holder is, and holding
// nothing and making nothing, not even the lock file where none was.
TEST_F(FolderLockTest, ALookAtTheLockIsRefusedWhileHeldAndLeavesNothing) {
  const auto look = [](const std::string& folder) {
    try {
      throw_if_folder_locked(folder);
      return std::string();
    } catch (const Failure& failure) {
      return std::string(failure.what());
    }
  };
  EXPECT_EQ(look(folder_text()), "");
  EXPECT_TRUE(fs::is_empty(folder()));
  EXPECT_EQ(look(utf8(dir.path() / "missing")), "");
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
  {
    const FolderLock run(folder_text());
    ASSERT_TRUE(run.held());
    EXPECT_EQ(look(folder_text()), "another run is using " + folder_text());
  }
  // A lock file a run left behind is looked at, and left as it is.
  EXPECT_EQ(look(folder_text()), "");
  EXPECT_EQ(refusal_of(folder_text()), "");
}

// The names a walk from the locked folder yields, the lock file left out.
std::vector<fs::path::string_type> walked_from(const FolderLock& lock) {
  std::vector<fs::path::string_type> paths;
  LocalWalk walk(lock.folder().opened, lock.folder().path);
  for (int i = 0; i < 100; ++i) {
    const auto entry = walk.next();
    if (!entry) break;
    if (!is_folder_lock_file(entry->relative)) paths.push_back(entry->path.native());
  }
  return paths;
}

// The run sends from and cleans up the folder it locked, which its walks start
// from, however often: a folder put in its path meanwhile is not walked. (On
// Windows nobody can move the locked folder in the first place.)
TEST_F(FolderLockTest, WalksFromTheLockGoThroughTheFolderItLockedWhateverTakesItsPath) {
  testing::write_file(folder() / "locked.txt", "l");
  const FolderLock lock(folder_text());
  ASSERT_TRUE(lock.held());
  std::error_code moved;
  fs::rename(folder(), dir.path() / "moved", moved);
#ifdef _WIN32
  EXPECT_TRUE(moved) << "the locked folder was moved";
#else
  ASSERT_FALSE(moved) << moved.message();
  testing::write_file(folder() / "newcomer.txt", "n");
#endif
  // Named by the folder's text all the same: the clean-up finds its entries by it.
  const std::vector<fs::path::string_type> expected = {(local_folder_path(folder_text()) / "locked.txt").native()};
  EXPECT_EQ(walked_from(lock), expected);
  EXPECT_EQ(walked_from(lock), expected);  // the upload's walk, then the clean-up's
}

TEST_F(FolderLockTest, AFolderMissingAtTheLockStaysMissingForTheRun) {
  const fs::path missing = dir.path() / "missing";
  const FolderLock lock(utf8(missing));
  ASSERT_FALSE(lock.held());
  testing::write_file(missing / "late.txt", "l");
  EXPECT_TRUE(walked_from(lock).empty());
}

#ifdef _WIN32
// Windows locks a hidden file in the folder; it stays there, and the upload
// knows it by its name, directly in the folder only, in any case.
TEST_F(FolderLockTest, OnWindowsTheLockIsAHiddenFileThatStaysAndOnlyItIsSkipped) {
  const fs::path file = folder() / ".respaldo-lock";
  {
    const FolderLock lock(folder_text());
    const DWORD attributes = ::GetFileAttributesW(file.c_str());
    ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
    EXPECT_NE(attributes & FILE_ATTRIBUTE_HIDDEN, 0u);
  }
  EXPECT_TRUE(fs::exists(file));
  EXPECT_TRUE(is_folder_lock_file(".respaldo-lock"));
  EXPECT_TRUE(is_folder_lock_file(".RESPALDO-LOCK"));
  EXPECT_FALSE(is_folder_lock_file(fs::path("sub") / ".respaldo-lock"));
  EXPECT_FALSE(is_folder_lock_file(".respaldo-lock.txt"));
}
#else
TEST_F(FolderLockTest, OnPosixNothingIsAddedToTheFolderAndNothingIsSkipped) {
  const FolderLock lock(folder_text());
  ASSERT_TRUE(lock.held());
  EXPECT_TRUE(fs::is_empty(folder()));
  EXPECT_FALSE(is_folder_lock_file(".respaldo-lock"));
}

// The lock belongs to the process: another process holding it (flock(1), the
// same system lock) refuses this one, and killing that process frees it, so a
// run that crashed leaves no stale lock.
TEST_F(FolderLockTest, AnotherProcessHoldsItAndItsDeathFreesIt) {
  // --no-fork: the process killed below is the holder itself, with no child
  // left behind holding the lock (and sleeping on) after it.
  testing::Subprocess holder({"flock", "--no-fork", folder().string(), "sh", "-c", "echo held; exec sleep 60"});
  ASSERT_TRUE(holder.wait_for_output("held", std::chrono::seconds(10))) << holder.err();
  EXPECT_EQ(refusal_of(folder_text()), "another run is using " + folder_text());
  holder.send_signal(SIGKILL);
  holder.wait(std::chrono::seconds(10));
  EXPECT_EQ(refusal_of(folder_text()), "");
}
#endif

}  // namespace
}  // namespace respaldo
