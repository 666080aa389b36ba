// One large file written through several sessions at once: the first session
// creates the copy, the others open that same file for writing, and each takes
// the next range of the file still to be written whenever it has room for more
// data. Here is what they share: which ranges are handed out, how much of each
// the server has answered, who still writes, and the first failure.
//
// How the one flush covers every range: the server answers a write once it has
// written its bytes to the file, so once every range is answered, every byte
// of the copy is in that one file, whichever session's handle wrote it. Only
// then does the first session flush its own handle (fsync@openssh.com), and
// fsync flushes the file's data, not the data of one handle: every range with
// it. The flushes on the way cover what lies below written_prefix() when they
// are sent, by the same rule.
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "sftp/block_digests.h"
#include "sftp/sftp_session.h"

namespace respaldo {

class LocalFileReader;

class SplitCopy {
 public:
  // `size` bytes of `local` go to `remote`, in ranges of `range_size` bytes.
  SplitCopy(LocalFileReader& local, std::string remote, std::uint64_t size, std::uint64_t range_size);

  // The digests of the bytes every writer sends are kept from now on, for
  // the check of the copy's content; throws std::logic_error unless the range
  // size is a multiple of their block. Null while none are kept.
  void keep_digests();
  const std::shared_ptr<BlockDigests>& digests() const { return digests_; }

  LocalFileReader& local() const { return *local_; }
  const std::string& remote() const { return remote_; }
  std::uint64_t size() const { return size_; }

  // The copy exists and its writing starts at `offset` (0, or where a cut copy
  // goes on): from now on ranges are handed out and others may join.
  void start_at(std::uint64_t offset);
  bool started() const { return started_; }

  // The next range to write, in order, ending at a multiple of the range
  // size (or the file's end); none once everything is handed out or the copy
  // has failed.
  std::optional<ByteRange> take_range();
  std::uint64_t left_to_hand_out() const { return size_ - next_offset_; }

  // The server answered the write of [offset, offset + length).
  void written(std::uint64_t offset, std::uint64_t length);
  // Every byte below this offset was answered.
  std::uint64_t written_prefix() const;
  bool all_written() const { return written_prefix() == size_; }

  // The first failure of any writer: the others stop taking ranges.
  void fail(std::exception_ptr failure) {
    if (!failure_) failure_ = failure;
  }
  // A writer found that the copy's name holds something else (a link put
  // there): the copy fails, and whoever created it removes the name once
  // every handle is closed.
  void fail_as_not_the_copy(std::exception_ptr failure) {
    fail(failure);
    name_not_the_copy_ = true;
  }
  bool name_not_the_copy() const { return name_not_the_copy_; }
  // The server refused the first write of a session that joined the copy,
  // before any other write of the copy was refused.
  void note_first_joined_write_refused() {
    if (!failure_) joined_write_refused_ = true;
  }
  bool joined_write_refused() const { return joined_write_refused_; }
  std::exception_ptr failure() const { return failure_; }

  // The sessions writing the copy, by identity: each joins once.
  bool joins(const void* session) { return writers_.insert(session).second; }
  bool has_writer(const void* session) const { return writers_.count(session) > 0; }
  // Writers other than the first that still hold (or are opening) the file:
  // the first closes and checks the copy only once they are done.
  void writer_joined() { ++joined_writers_; }
  void writer_left() { --joined_writers_; }
  std::size_t joined_writers() const { return joined_writers_; }

 private:
  LocalFileReader* local_;
  std::string remote_;
  std::uint64_t size_;
  std::uint64_t range_size_;
  bool started_ = false;
  std::uint64_t next_offset_ = 0;
  // Ranges handed out and not yet answered in full: offset -> {end, bytes unanswered}.
  std::map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> unanswered_;
  std::exception_ptr failure_;
  std::set<const void*> writers_;
  std::size_t joined_writers_ = 0;
  std::shared_ptr<BlockDigests> digests_;
  bool name_not_the_copy_ = false;
  bool joined_write_refused_ = false;
};

}  // namespace respaldo
