// POSIX only: whether another process has a file open for writing, told by a
// read lease (Linux's F_SETLEASE).
#pragma once

#include <string>

#include "fs/open_for_writing.h"

namespace respaldo {

// A read lease on a file open for reading, given back when the object goes.
// The kernel refuses it with EAGAIN while any process has the file open for
// writing, which is how a file still being written shows. It refuses it for
// other reasons too (EACCES: the file is another owner's and we lack
// CAP_LEASE; EINVAL: a file system without leases): then nothing can be told
// either way, and why_not_told() says why.
class ReadLease {
 public:
  enum class State { kHeld, kWriterHasItOpen, kCannotTell };

  explicit ReadLease(int fd);
  ~ReadLease();
  ReadLease(const ReadLease&) = delete;
  ReadLease& operator=(const ReadLease&) = delete;

  State state() const { return state_; }

  // Of kCannotTell: why no lease could be had, for the person who can change
  // that (the account the program runs as, or where the files are kept).
  std::string why_not_told() const;

  // Whether a writer began to open the file since the lease was taken: the
  // kernel then marks the lease as breaking (F_GETLEASE no longer reports the
  // read lease), and the writer waits until we give it back.
  bool broken() const;

 private:
  int fd_;
  State state_;
  int refusal_ = 0;
};

}  // namespace respaldo
