// The content check of a copy: the SHA-256 of each MiB of a file, taken from
// the very bytes that went into the write requests, against the same of what
// the server holds (its own digests, or the copy read back).
//
// Why per MiB rather than one digest of the whole file: a copy written in
// ranges has its ranges read and sent by several sessions at once, each range
// in order but the ranges in any order, and one running digest of the whole
// file would need its bytes in order. A digest per MiB needs each MiB's bytes
// in order only, which every writer gives: a plain copy is sent from its first
// byte to its last, and a copy in ranges is cut along MiB boundaries
// (split_copy.h), each range sent in order by one session. It also tells
// which MiB differs, and servers that answer for a digest (check-file-name)
// answer per block too.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace respaldo {

using Sha256 = std::array<unsigned char, 32>;

// The SHA-256 of each MiB of a file of a known size, fed with its bytes. The
// last block is shorter unless the size is a multiple of a MiB; a file of 0
// bytes has no block.
class BlockDigests {
 public:
  static constexpr std::uint64_t kBlockSize = 1024 * 1024;

  explicit BlockDigests(std::uint64_t size);
  ~BlockDigests();
  BlockDigests(const BlockDigests&) = delete;
  BlockDigests& operator=(const BlockDigests&) = delete;

  std::uint64_t size() const { return size_; }
  std::size_t block_count() const { return digests_.size(); }

  // Bytes [offset, offset + data.size()) of the file. Within one block they
  // must come in order, each byte once; bytes of different blocks may come
  // in any order. Throws std::logic_error otherwise, or past the size: a
  // digest of bytes out of place would vouch for nothing.
  void add(std::uint64_t offset, std::string_view data);

  // Whether every byte of the file was added.
  bool complete() const { return blocks_done_ == digests_.size(); }
  // The digest of a block every byte of which was added.
  const Sha256& block(std::size_t index) const;

  // Forgets what was added: the file is sent again from its start.
  void reset();

 private:
  struct Running;
  std::uint64_t size_;
  std::vector<Sha256> digests_;
  std::vector<bool> done_;
  std::size_t blocks_done_ = 0;
  // Blocks begun and not finished, by index: one for a file sent in order,
  // one per session writing it for a copy in ranges.
  std::map<std::size_t, std::unique_ptr<Running>> running_;
};

// Where a copy's content first differs from the file's, as a block index.
// Compares the digests a server sent for each block, in order; nullopt when
// all of them equal `expected`'s. The caller checked that there are as many
// as `expected` has blocks.
std::optional<std::size_t> first_block_that_differs(const BlockDigests& expected, const std::vector<Sha256>& found);

// A copy read back, its pieces in any order (servers may answer reads out of
// order or with less than asked), hashed a MiB at a time as its bytes become
// contiguous and compared with the file's digests at once. What arrived ahead
// of a gap is held until the gap is filled; the caller bounds it by the reads
// it keeps on their way.
class ReadBackCheck {
 public:
  explicit ReadBackCheck(const BlockDigests& expected);
  ~ReadBackCheck();
  ReadBackCheck(const ReadBackCheck&) = delete;
  ReadBackCheck& operator=(const ReadBackCheck&) = delete;

  // The bytes read back at `offset`. Throws std::logic_error for bytes that
  // overlap bytes added before, or lie past the file's size.
  void add(std::uint64_t offset, std::string_view data);

  // Every byte up to here was read back and hashed.
  std::uint64_t checked_up_to() const { return next_; }
  // Every block was read back and equals the file's.
  bool matched() const { return next_ == expected_.size() && !difference_; }
  // The first block found to differ; checking stops there.
  std::optional<std::size_t> difference() const { return difference_; }
  // Bytes held back behind a gap.
  std::size_t held_back() const { return held_bytes_; }

 private:
  void hash(std::string_view data);

  const BlockDigests& expected_;
  std::unique_ptr<BlockDigests> found_;
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, std::string> held_;
  std::size_t held_bytes_ = 0;
  std::optional<std::size_t> difference_;
};

// "MiB 3 (bytes 2097152 to 3145727)": a block, for a message.
std::string block_text(std::size_t index, std::uint64_t file_size);

}  // namespace respaldo
