// The bookkeeping of a copy written in ranges by several sessions: ranges go
// out in order, and the length a flush may confirm is only what every range
// below it has had answered, whatever order the answers come in.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "base/failure.h"
#include "sftp/split_copy.h"
#include "support/local_reader.h"
#include "support/temp_dir.h"

namespace respaldo {
namespace {

class SplitCopyTest : public ::testing::Test {
 protected:
  SplitCopyTest() {
    testing::write_file(dir.path() / "f.bin", "0123456789");
    reader = testing::open_as_a_run_does(dir.path() / "f.bin");
  }
  SplitCopy copy(std::uint64_t size, std::uint64_t range_size) { return SplitCopy(*reader, "/f.bin", size, range_size); }

  testing::TempDir dir;
  std::unique_ptr<LocalFileReader> reader;
};

std::vector<ByteRange> every_range(SplitCopy& copy) {
  std::vector<ByteRange> ranges;
  // Bounded: a copy hands out at most size / range_size + 1 ranges.
  for (int i = 0; i < 100; ++i) {
    const auto range = copy.take_range();
    if (!range) break;
    ranges.push_back(*range);
  }
  return ranges;
}

TEST_F(SplitCopyTest, RangesGoOutInOrderAlongMultiplesOfTheRangeSize) {
  SplitCopy fresh = copy(10, 4);
  EXPECT_EQ(fresh.take_range(), std::nullopt) << "no range before the copy exists";
  fresh.start_at(0);
  EXPECT_EQ(every_range(fresh), (std::vector<ByteRange>{{0, 4}, {4, 4}, {8, 2}}));
  EXPECT_EQ(fresh.left_to_hand_out(), 0u);

  // A cut copy goes on from its record: what lies below counts as written,
  // and the first range ends where a range from the start would, so that no
  // two sessions ever write within one range's bytes.
  SplitCopy continued = copy(13, 4);
  continued.start_at(6);
  EXPECT_EQ(continued.written_prefix(), 6u);
  EXPECT_EQ(every_range(continued), (std::vector<ByteRange>{{6, 2}, {8, 4}, {12, 1}}));
}

TEST_F(SplitCopyTest, OnlyWhatEveryRangeBelowHasHadAnsweredCountsAsWritten) {
  SplitCopy split = copy(12, 4);
  split.start_at(0);
  every_range(split);
  struct Answer {
    std::uint64_t offset, length, prefix_after;
  };
  // Answers as several sessions give them: the later ranges first, a range
  // in pieces.
  for (const Answer& answer : {Answer{8, 4, 0}, Answer{4, 2, 0}, Answer{0, 3, 0}, Answer{3, 1, 4},
                               Answer{6, 2, 12}}) {
    split.written(answer.offset, answer.length);
    EXPECT_EQ(split.written_prefix(), answer.prefix_after) << "after " << answer.offset << "+" << answer.length;
  }
  EXPECT_TRUE(split.all_written());
}

TEST_F(SplitCopyTest, RangesNotYetHandedOutHoldThePrefixAtTheirStart) {
  SplitCopy split = copy(12, 4);
  split.start_at(0);
  split.take_range();
  split.written(0, 4);
  EXPECT_EQ(split.written_prefix(), 4u);
  EXPECT_FALSE(split.all_written());
}

TEST_F(SplitCopyTest, AFailureStopsTheHandingOutAndAnAnswerForNoRangeIsRefused) {
  SplitCopy split = copy(12, 4);
  split.start_at(0);
  split.take_range();
  EXPECT_THROW(split.written(4, 4), Failure) << "never handed out";
  EXPECT_THROW(split.written(0, 5), Failure) << "more than the range holds";
  split.fail(std::make_exception_ptr(Failure("write /f.bin: failure")));
  EXPECT_EQ(split.take_range(), std::nullopt);
  EXPECT_EQ(split.written_prefix(), 0u);
}

}  // namespace
}  // namespace respaldo
