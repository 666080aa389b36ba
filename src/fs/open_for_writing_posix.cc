#include "fs/open_for_writing_posix.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>

namespace respaldo {
namespace {

// A writer that opens a file while we hold a lease on it makes the kernel send
// us SIGIO, whose default action ends the process. Nothing here asks for that
// signal otherwise, so it is ignored, once, unless someone installed a handler.
void ignore_lease_breaks() {
  static const bool ignored = [] {
    struct sigaction current {};
    if (::sigaction(SIGIO, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      ::sigemptyset(&ignore.sa_mask);
      ::sigaction(SIGIO, &ignore, nullptr);
    }
    return true;
  }();
  (void)ignored;
}

}  // namespace

ReadLease::ReadLease(int fd) : fd_(fd) {
  ignore_lease_breaks();
  if (::fcntl(fd_, F_SETLEASE, F_RDLCK) == 0) {
    state_ = State::kHeld;
  } else {
    refusal_ = errno;
    state_ = refusal_ == EAGAIN ? State::kWriterHasItOpen : State::kCannotTell;
  }
}

ReadLease::~ReadLease() {
  if (state_ == State::kHeld) ::fcntl(fd_, F_SETLEASE, F_UNLCK);
}

std::string ReadLease::why_not_told() const {
  switch (refusal_) {
    case EACCES:
    case EPERM:
      return "no lease on another account's file without CAP_LEASE";
    case EINVAL:
      return "its file system grants no leases";
    default:
      return std::string("no lease: ") + std::strerror(refusal_);
  }
}

bool ReadLease::broken() const { return state_ == State::kHeld && ::fcntl(fd_, F_GETLEASE) != F_RDLCK; }

}  // namespace respaldo
