// The records that let a cut copy go on, and the ranges read back before it
// does: a record answers only for its own server, copy and file version.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iterator>
#include <string>
#include <vector>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>

#include "support/ssh_test_server.h"
#endif

#include "fs/local_walk.h"
#include "fs/private_folder.h"
#include "support/temp_dir.h"
#include "transfer/resume_records.h"

namespace respaldo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

constexpr std::uint64_t kMiB = 1024 * 1024;

LocalStamp stamp_of_a_file() {
  LocalStamp stamp;
  stamp.size = 3000 * kMiB;
  stamp.modified = fs::file_time_type(fs::file_time_type::duration(1234567890123));
  stamp.device = 2049;
  stamp.file_id = 77;
  return stamp;
}

TEST(ResumeRecords, ARecordAnswersOnlyForItsServerItsCopyAndItsFileVersion) {
  TempDir dir;
  const fs::path state = dir.path() / "state" / "respaldo";
  const LocalStamp stamp = stamp_of_a_file();
  ResumeRecords(state, "u@h:22").record("/r/a.respaldo-part", stamp, 700 * kMiB);

  const ResumeRecords records(state, "u@h:22");
  EXPECT_EQ(records.flushed_length("/r/a.respaldo-part", stamp), 700 * kMiB);
  EXPECT_EQ(ResumeRecords(state, "u@h:2222").flushed_length("/r/a.respaldo-part", stamp), std::nullopt);
  EXPECT_EQ(records.flushed_length("/r/b.respaldo-part", stamp), std::nullopt);
  EXPECT_EQ(records.flushed_length("/other/a.respaldo-part", stamp), std::nullopt);
  const auto changed = [&](auto change) {
    LocalStamp other = stamp;
    change(other);
    return records.flushed_length("/r/a.respaldo-part", other);
  };
  EXPECT_EQ(changed([](LocalStamp& s) { s.size += 1; }), std::nullopt);
  EXPECT_EQ(changed([](LocalStamp& s) { s.modified += fs::file_time_type::duration(1); }), std::nullopt);
  EXPECT_EQ(changed([](LocalStamp& s) { s.device += 1; }), std::nullopt);
  EXPECT_EQ(changed([](LocalStamp& s) { s.file_id += 1; }), std::nullopt);

  // A later flush replaces the record whole.
  ResumeRecords(state, "u@h:22").record("/r/a.respaldo-part", stamp, 900 * kMiB);
  EXPECT_EQ(ResumeRecords(state, "u@h:22").flushed_length("/r/a.respaldo-part", stamp), 900 * kMiB);
  EXPECT_EQ(std::distance(fs::directory_iterator(state), fs::directory_iterator()), 1);
}

// What a run noted of a server is known to later runs for that server only,
// beside the records, and no record is taken for one or the other.
TEST(ResumeRecords, AFactOfAServerIsKnownToLaterRunsForThatServerOnly) {
  using Fact = ResumeRecords::ServerFact;
  TempDir dir;
  const fs::path state = dir.path() / "state" / "respaldo";
  EXPECT_FALSE(ResumeRecords(state, "u@h:22").knows(Fact::kAsideCopiesMade));
  ResumeRecords(state, "u@h:22").note(Fact::kAsideCopiesMade);
  const LocalStamp stamp = stamp_of_a_file();
  ResumeRecords(state, "u@h:22").record("/r/a.respaldo-part", stamp, 700 * kMiB);

  const ResumeRecords records(state, "u@h:22");
  EXPECT_TRUE(records.knows(Fact::kAsideCopiesMade));
  EXPECT_FALSE(records.knows(Fact::kRangesRefused));
  EXPECT_FALSE(ResumeRecords(state, "u@h:2222").knows(Fact::kAsideCopiesMade));
  EXPECT_FALSE(ResumeRecords(state, "v@h:22").knows(Fact::kAsideCopiesMade));
  EXPECT_EQ(records.flushed_length("/r/a.respaldo-part", stamp), 700 * kMiB);
  // Removing its file makes the runs forget it.
  fs::remove(records.fact_file(Fact::kAsideCopiesMade));
  EXPECT_FALSE(ResumeRecords(state, "u@h:22").knows(Fact::kAsideCopiesMade));
}

TEST(ResumeRecords, ATornOrImpossibleRecordIsNoneAndZeroForgets) {
  TempDir dir;
  const fs::path state = dir.path() / "state";
  const LocalStamp stamp = stamp_of_a_file();
  ResumeRecords writer(state, "u@h:22");
  writer.record("/r/a", stamp, 5 * kMiB);
  const fs::path file = writer.file_for("/r/a");
  const std::string whole = testing::read_file(file);
  for (const std::string& text : {whole.substr(0, whole.size() - 1), whole.substr(0, whole.size() / 2),
                                  whole.substr(0, whole.rfind('=') + 1) + "\n",
                                  whole.substr(0, whole.rfind('=') + 1) + "12x\n",
                                  whole.substr(0, whole.rfind('=') + 1) + std::to_string(stamp.size + 1) + "\n",
                                  whole.substr(0, whole.rfind('=') + 1) + "0\n"}) {
    write_file(file, text);
    EXPECT_EQ(ResumeRecords(state, "u@h:22").flushed_length("/r/a", stamp), std::nullopt) << text;
  }
  write_file(file, whole);
  ResumeRecords again(state, "u@h:22");
  EXPECT_EQ(again.flushed_length("/r/a", stamp), 5 * kMiB);
  again.record("/r/a", stamp, 0);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(fs::is_empty(state));  // no temporary left either
}

#ifndef _WIN32
// A record decides where a copy goes on from, with the rights of the account
// that runs respaldo: a state folder that another account owns, or that
// others may write to, is never used, neither read nor written. On the real
// file system, as root, with the test account as the other account.
struct StateFolderCase {
  const char* name;
  // Makes the state folder at `folder` (which does not exist yet); `other`
  // is the other account.
  std::function<void(const fs::path& folder, const testing::TestAccount& other)> make;
  std::string problem;  // after "the folder FOLDER "; empty: used
};

void make_folder(const fs::path& folder, uid_t owner, mode_t mode) {
  fs::create_directory(folder);
  ASSERT_EQ(::chown(folder.c_str(), owner, static_cast<gid_t>(-1)), 0);
  ASSERT_EQ(::chmod(folder.c_str(), mode), 0);
}

TEST(ResumeRecords, OnlyAStateFolderOfThisAccountOrRootThatNoOtherMayChangeIsUsed) {
  RESPALDO_REQUIRE_ROOT();
  const testing::TestAccount& other = testing::test_account();
  const std::string others = "belongs to the account " + other.user + " (uid " + std::to_string(other.uid) +
                             "), neither to the account that runs respaldo (root) nor to root";
  const StateFolderCase cases[] = {
      {"not there yet", [](const fs::path&, const testing::TestAccount&) {}, ""},
      {"root's, 0700", [](const fs::path& f, const testing::TestAccount&) { make_folder(f, 0, 0700); }, ""},
      {"root's, 0755", [](const fs::path& f, const testing::TestAccount&) { make_folder(f, 0, 0755); }, ""},
      {"made beforehand by another account",
       [](const fs::path& f, const testing::TestAccount& o) { make_folder(f, o.uid, 0755); }, others},
      {"root's, but others may write",
       [](const fs::path& f, const testing::TestAccount&) { make_folder(f, 0, 0777); },
       "has the mode 0777, which lets other accounts change it"},
      {"root's, but sticky and others may write",
       [](const fs::path& f, const testing::TestAccount&) { make_folder(f, 0, 01777); },
       "has the mode 1777, which lets other accounts change it"},
      {"root's, but its group may write",
       [](const fs::path& f, const testing::TestAccount&) { make_folder(f, 0, 0775); },
       "has the mode 0775, which lets its group change it"},
      {"root's link to root's folder",
       [](const fs::path& f, const testing::TestAccount&) {
         make_folder(fs::path(f).concat("-target"), 0, 0700);
         fs::create_directory_symlink(fs::path(f).concat("-target"), f);
       },
       ""},
      {"another account's link to root's folder",
       [](const fs::path& f, const testing::TestAccount& o) {
         make_folder(fs::path(f).concat("-target"), 0, 0700);
         fs::create_directory_symlink(fs::path(f).concat("-target"), f);
         ASSERT_EQ(::lchown(f.c_str(), o.uid, o.gid), 0);
       },
       "is a link that belongs to the account " + other.user + " (uid " + std::to_string(other.uid) +
           "), who could point it elsewhere"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path state = dir.path() / "state";
    c.make(state, other);
    // Where a record would be written through, had the folder been used: a
    // file of root's, and links to it at the names a record took before.
    const fs::path precious = dir.path() / "precious";
    write_file(precious, "root's own\n");
    const std::string name = ResumeRecords(dir.path() / "nowhere", "u@h:22").file_for("/r/a").filename().string();
    if (fs::is_directory(state)) {
      fs::create_symlink(precious, state / (name + ".new"));
      ::lchown((state / (name + ".new")).c_str(), other.uid, other.gid);
    }
    const auto listing = [&] {
      std::vector<std::string> names;
      if (fs::is_directory(state)) {
        for (const auto& entry : fs::directory_iterator(state)) names.push_back(entry.path().filename().string());
      }
      std::sort(names.begin(), names.end());
      return names;
    };
    const std::vector<std::string> before = listing();

    std::string refusal = "(used)";
    try {
      ResumeRecords records(state, "u@h:22");
      records.record("/r/a", stamp_of_a_file(), 5 * kMiB);
      EXPECT_EQ(ResumeRecords(state, "u@h:22").flushed_length("/r/a", stamp_of_a_file()), 5 * kMiB);
    } catch (const UntrustedFolder& untrusted) {
      refusal = untrusted.ownership().problem;
      EXPECT_EQ(untrusted.what(), "the folder " + state.string() + " " + refusal);
    }
    EXPECT_EQ(testing::read_file(precious), "root's own\n");
    if (c.problem.empty()) {
      EXPECT_EQ(refusal, "(used)");
      // The record is its owner's alone, and so is a folder made for it.
      struct stat status {};
      ASSERT_EQ(::stat((state / name).c_str(), &status), 0);
      EXPECT_EQ(status.st_mode & 07777, 0600u);
      if (std::string(c.name) == "not there yet") {
        ASSERT_EQ(::stat(state.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0700u);
      }
      continue;
    }
    EXPECT_EQ(refusal, c.problem);
    EXPECT_EQ(listing(), before) << "something was written in the state folder";
  }
}

// In a folder that is the account's own, a link at a record's name (however
// it got there) is neither read through nor written through: it is replaced.
TEST(ResumeRecords, ALinkAtARecordsNameIsReplacedNeverFollowed) {
  TempDir dir;
  const fs::path state = dir.path() / "state";
  const LocalStamp stamp = stamp_of_a_file();
  ResumeRecords(state, "u@h:22").record("/r/a", stamp, 5 * kMiB);
  const fs::path record = ResumeRecords(state, "u@h:22").file_for("/r/a");
  // A valid record elsewhere, linked at the record's name.
  const fs::path elsewhere = dir.path() / "elsewhere";
  fs::rename(record, elsewhere);
  fs::create_symlink(elsewhere, record);
  EXPECT_EQ(ResumeRecords(state, "u@h:22").flushed_length("/r/a", stamp), std::nullopt);
  const std::string kept = testing::read_file(elsewhere);
  ResumeRecords(state, "u@h:22").record("/r/a", stamp, 9 * kMiB);
  EXPECT_EQ(testing::read_file(elsewhere), kept);
  EXPECT_FALSE(fs::is_symlink(record));
  EXPECT_EQ(ResumeRecords(state, "u@h:22").flushed_length("/r/a", stamp), 9 * kMiB);
}
#endif

TEST(ResumeRecords, TheRangesCoverTheLastMiBAndOneBlockInEachSixteenth) {
  for (const std::uint64_t at : {std::uint64_t{1}, kMiB, kMiB + 1, 2 * kMiB, 200 * kMiB, 3000 * kMiB + 17}) {
    SCOPED_TRACE(at);
    const std::vector<ByteRange> ranges = ranges_to_check(at, 99);
    ASSERT_FALSE(ranges.empty());
    std::uint64_t end = 0, total = 0;
    for (const ByteRange& range : ranges) {
      EXPECT_GE(range.offset, end);  // sorted, none overlapping
      EXPECT_GT(range.length, 0u);
      end = range.offset + range.length;
      total += range.length;
    }
    EXPECT_EQ(end, at);
    EXPECT_GE(ranges.back().length, std::min(at, kCheckedTail));
    // What a continue costs in reads: 2 MiB at most, whatever the length.
    EXPECT_LE(total, kCheckedTail + kSampledBlocks * kSampledBlockSize);
    if (ranges.size() > 1) {
      ASSERT_EQ(ranges.size(), kSampledBlocks + 1);
      const std::uint64_t stretch = (at - kCheckedTail) / kSampledBlocks;
      for (std::uint64_t i = 0; i < kSampledBlocks; ++i) {
        EXPECT_GE(ranges[i].offset, i * stretch);
        EXPECT_LE(ranges[i].offset + ranges[i].length, (i + 1) * stretch);
      }
    }
  }
  // Another run looks elsewhere.
  EXPECT_NE(ranges_to_check(3000 * kMiB, 1), ranges_to_check(3000 * kMiB, 2));
}

}  // namespace
}  // namespace respaldo
