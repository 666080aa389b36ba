#pragma once

#include <cstdint>
#include <initializer_list>

namespace respaldo::testing {

// While this object lives, the calling thread's effective capability set lacks
// the given capabilities (CAP_* numbers), so the kernel treats that thread as
// an ordinary user in what they cover; other threads keep theirs
// (capabilities are per thread in the kernel). The capabilities stay
// permitted, which is what lets the destructor put the previous effective set
// back.
//
// Programs started while it lives do NOT inherit the restriction (exec
// recomputes root's capabilities); run them under e.g.
// `setpriv --bounding-set -dac_override,-dac_read_search,-fowner ...`.
//
// Without those capabilities in the first place (not root) it does nothing.
// Throws std::system_error if the kernel refuses the change.
class ScopedWithoutCapabilities {
 public:
  explicit ScopedWithoutCapabilities(std::initializer_list<int> capabilities);
  ~ScopedWithoutCapabilities();

  ScopedWithoutCapabilities(const ScopedWithoutCapabilities&) = delete;
  ScopedWithoutCapabilities& operator=(const ScopedWithoutCapabilities&) = delete;

 private:
  std::uint32_t saved_effective_[2] = {0, 0};
};

// Root ignores file permission bits, so a test running as root cannot make
// a file unreadable or a folder undeletable with chmod alone. While this
// object lives, the calling thread lacks CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH
// and CAP_FOWNER, so permission bits apply to it.
class ScopedNoDacOverride : public ScopedWithoutCapabilities {
 public:
  ScopedNoDacOverride();
};

// Root may take a lease on any file; while this object lives, the calling
// thread lacks CAP_LEASE, so it may take one only on a file it owns.
class ScopedNoLeaseOnOthersFiles : public ScopedWithoutCapabilities {
 public:
  ScopedNoLeaseOnOthersFiles();
};

}  // namespace respaldo::testing
