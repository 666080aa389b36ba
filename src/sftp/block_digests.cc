/*
 * Hashes a file block by block with SHA-256 and checks bytes read back against those digests.
 * BlockDigests takes pieces of different blocks interleaved, but within one block the bytes must
 * come in order, since each open block has its own running hash until its last byte arrives.
 * ReadBackCheck takes pieces in any order, holds those ahead of a gap, feeds a second BlockDigests
 * in strict file order and stops at the first block that differs. Each expected block must be
 * finished before it is compared, or the comparison throws.
 */
#include "sftp/block_digests.h"

#include <openssl/evp.h>

#include <algorithm>
#include <stdexcept>

namespace respaldo {
namespace {

struct ContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using Context = std::unique_ptr<EVP_MD_CTX, ContextFree>;

Context new_sha256() {
  Context context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 is not available");
  }
  return context;
}

void update(EVP_MD_CTX* context, std::string_view data) {
  if (EVP_DigestUpdate(context, data.data(), data.size()) != 1) throw std::runtime_error("SHA-256 failed");
}

Sha256 final_digest(EVP_MD_CTX* context) {
  Sha256 digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context, digest.data(), &length) != 1 || length != digest.size()) {
    throw std::runtime_error("SHA-256 failed");
  }
  return digest;
}

// The index must lie below the block count, or size - start wraps around. For a file of two blocks
// and 5 bytes, index 2 gives 5.
std::uint64_t block_length(std::size_t index, std::uint64_t size) {
  const std::uint64_t start = index * BlockDigests::kBlockSize;
  return std::min(BlockDigests::kBlockSize, size - start);
}

}  // namespace

struct BlockDigests::Running {
  Context context = new_sha256();
  std::uint64_t next = 0;  // the offset of the byte the block needs next
};

// The block count rounds up: an empty file has no blocks, one byte over a full block makes two.
// done_ takes its length from digests_, which must therefore be declared before it.
BlockDigests::BlockDigests(std::uint64_t size)
    : size_(size),
      digests_(static_cast<std::size_t>((size + kBlockSize - 1) / kBlockSize)),
      done_(digests_.size(), false) {}

// Defined here because destroying the running hashes needs the complete Running type.
BlockDigests::~BlockDigests() = default;

void BlockDigests::add(std::uint64_t offset, std::string_view data) {
  // Compares against the room left, since offset + data.size() could overflow.
  if (offset > size_ || data.size() > size_ - offset) throw std::logic_error("bytes hashed past the end of the file");
  // Splits the piece at block ends: 10 bytes that start 4 before a boundary give 4 to one block
  // and 6 to the next.
  while (!data.empty()) {
    const auto index = static_cast<std::size_t>(offset / kBlockSize);
    const std::uint64_t block_start = index * kBlockSize;
    const std::uint64_t block_end = block_start + block_length(index, size_);
    // A finished block has no running entry any more, so without this test its bytes could start a
    // second hash.
    if (done_[index]) throw std::logic_error("bytes hashed twice");
    auto running = running_.find(index);
    if (running == running_.end()) {
      if (offset != block_start) throw std::logic_error("bytes hashed out of order");
      running = running_.emplace(index, std::make_unique<Running>()).first;
      running->second->next = block_start;
    }
    Running& block = *running->second;
    if (offset != block.next) throw std::logic_error("bytes hashed out of order");
    const auto taken = static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), block_end - offset));
    update(block.context.get(), data.substr(0, taken));
    block.next += taken;
    offset += taken;
    data.remove_prefix(taken);
    if (block.next == block_end) {
      digests_[index] = final_digest(block.context.get());
      done_[index] = true;
      ++blocks_done_;
      // Frees the hash context; the reference block dangles from here on.
      running_.erase(running);
    }
  }
}

const Sha256& BlockDigests::block(std::size_t index) const {
  if (index >= digests_.size() || !done_[index]) throw std::logic_error("the digest of a block not hashed");
  return digests_[index];
}

// Old digests stay in digests_, but block() refuses them while done_ is false.
void BlockDigests::reset() {
  std::fill(done_.begin(), done_.end(), false);
  blocks_done_ = 0;
  running_.clear();
}

std::optional<std::size_t> first_block_that_differs(const BlockDigests& expected, const std::vector<Sha256>& found) {
  for (std::size_t index = 0; index < found.size() && index < expected.block_count(); ++index) {
    if (expected.block(index) != found[index]) return index;
  }
  // All shared blocks agree, so the first one that only one side has is the difference: 3 found
  // against 5 expected gives index 3.
  if (found.size() != expected.block_count()) return std::min(found.size(), expected.block_count());
  return std::nullopt;
}

ReadBackCheck::ReadBackCheck(const BlockDigests& expected)
    : expected_(expected), found_(std::make_unique<BlockDigests>(expected.size())) {}

ReadBackCheck::~ReadBackCheck() = default;

void ReadBackCheck::add(std::uint64_t offset, std::string_view data) {
  if (difference_) return;
  if (offset > expected_.size() || data.size() > expected_.size() - offset) {
    throw std::logic_error("bytes read back past the end of the file");
  }
  if (data.empty()) return;
  if (offset < next_) throw std::logic_error("bytes read back twice");
  if (offset > next_) {
    // Ahead of a gap: held until the bytes before it come.
    const auto later = held_.lower_bound(offset);
    // Held pieces never overlap, so checking the two neighbours is enough. With bytes 100 to 149
    // held, a piece at 140 is caught by the one before it.
    if (later != held_.end() && later->first < offset + data.size()) throw std::logic_error("bytes read back twice");
    if (later != held_.begin()) {
      const auto before = std::prev(later);
      if (before->first + before->second.size() > offset) throw std::logic_error("bytes read back twice");
    }
    held_bytes_ += data.size();
    held_.emplace(offset, std::string(data));
    return;
  }
  hash(data);
  while (!difference_ && !held_.empty() && held_.begin()->first == next_) {
    // Moved out and uncounted before hashing, because hash() may clear held_ and zero held_bytes_.
    const std::string piece = std::move(held_.begin()->second);
    held_.erase(held_.begin());
    held_bytes_ -= piece.size();
    hash(piece);
  }
  // A held piece that starts before next_ overlaps what was just hashed: one held at 10 when bytes
  // 0 to 14 arrive.
  if (held_.empty() || held_.begin()->first >= next_) return;
  throw std::logic_error("bytes read back twice");
}

void ReadBackCheck::hash(std::string_view data) {
  const std::uint64_t start = next_;
  found_->add(start, data);
  next_ += data.size();
  // Each block that the bytes finished is compared at once: the first one
  // that differs is where the check stops.
  const auto first = static_cast<std::size_t>(start / BlockDigests::kBlockSize);
  // Starts at the block holding the first new byte, as earlier ones are already compared, and
  // stops at the first unfinished block.
  for (std::size_t index = first; index < found_->block_count(); ++index) {
    const std::uint64_t block_end = index * BlockDigests::kBlockSize + block_length(index, expected_.size());
    if (block_end > next_) break;
    if (found_->block(index) != expected_.block(index)) {
      difference_ = index;
      held_.clear();
      held_bytes_ = 0;
      return;
    }
  }
}

// Counts blocks from 1 and names the last byte inclusively: index 0 of a 5-byte file reads "bytes
// 0 to 4". An index past the end skips block_length, which would wrap, and shows its start twice.
std::string block_text(std::size_t index, std::uint64_t file_size) {
  const std::uint64_t start = index * BlockDigests::kBlockSize;
  const std::uint64_t end = start + (file_size > start ? block_length(index, file_size) : 0);
  const std::size_t blocks = static_cast<std::size_t>((file_size + BlockDigests::kBlockSize - 1) / BlockDigests::kBlockSize);
  return "MiB " + std::to_string(index + 1) + " of " + std::to_string(blocks) + " (bytes " + std::to_string(start) +
         " to " + std::to_string(end == start ? start : end - 1) + ")";
}

}  // namespace respaldo
