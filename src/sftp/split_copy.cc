/*
 * Hands out a file's bytes as consecutive ranges and tracks which of them the server has answered.
 * take_range() moves next_offset_ forward and records the range in unanswered_; written() counts
 * its bytes down and drops it at zero. The lowest range still recorded therefore marks where the
 * answered prefix ends.
 */
#include "sftp/split_copy.h"

#include <algorithm>
#include <stdexcept>

#include "base/failure.h"

namespace respaldo {

SplitCopy::SplitCopy(LocalFileReader& local, std::string remote, std::uint64_t size, std::uint64_t range_size)
    : local_(&local), remote_(std::move(remote)), size_(size), range_size_(std::max<std::uint64_t>(range_size, 1)) {}

void SplitCopy::start_at(std::uint64_t offset) {
  started_ = true;
  next_offset_ = std::min(offset, size_);
}

void SplitCopy::keep_digests() {
  if (range_size_ % BlockDigests::kBlockSize != 0) throw std::logic_error("ranges that share a block of the digests");
  if (!digests_) digests_ = std::make_shared<BlockDigests>(size_);
}

std::optional<ByteRange> SplitCopy::take_range() {
  if (!started_ || failure_ || next_offset_ >= size_) return std::nullopt;
  // With ranges of 32, a start at 70 gives the boundary 96 and a first range of 26 bytes; the next
  // starts aligned.
  const std::uint64_t boundary = (next_offset_ / range_size_ + 1) * range_size_;
  const ByteRange range{next_offset_, std::min(boundary, size_) - next_offset_};
  next_offset_ += range.length;
  unanswered_[range.offset] = {range.offset + range.length, range.length};
  return range;
}

void SplitCopy::written(std::uint64_t offset, std::uint64_t length) {
  auto range = unanswered_.upper_bound(offset);
  if (range == unanswered_.begin()) throw Failure("writing " + remote_ + ": an answer for a range never handed out");
  --range;
  auto& [end, left] = range->second;
  if (offset + length > end || length > left) {
    throw Failure("writing " + remote_ + ": an answer for more than the range holds");
  }
  // Only a byte count is kept: pieces may be answered in any order, but each must be reported
  // once.
  left -= length;
  if (left == 0) unanswered_.erase(range);
}

std::uint64_t SplitCopy::written_prefix() const {
  if (!started_) return 0;
  return unanswered_.empty() ? next_offset_ : unanswered_.begin()->first;
}

}  // namespace respaldo
