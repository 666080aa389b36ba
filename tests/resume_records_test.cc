// The records that let a cut copy go on, and the ranges read back before it
// does: a record answers only for its own server, copy and file version.
#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "fs/local_files.h"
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
