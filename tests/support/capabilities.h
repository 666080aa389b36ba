#pragma once

#include <cstdint>

namespace respaldo::testing {

// Root ignores file permission bits, so a test running as root cannot make
// a file unreadable or a folder undeletable with chmod alone. While this
// object lives, the calling thread's effective capability set lacks
// CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH and CAP_FOWNER, so permission bits
// apply to it; other threads keep theirs (capabilities are per thread in the
// kernel). The capabilities stay permitted, which is what lets the
// destructor put the previous effective set back.
//
// Programs started while it lives do NOT inherit the restriction (exec
// recomputes root's capabilities); run them under e.g.
// `setpriv --bounding-set -dac_override,-dac_read_search,-fowner ...`.
//
// Without those capabilities in the first place (not root) it does nothing.
// Throws std::system_error if the kernel refuses the change.
class ScopedNoDacOverride {
 public:
  ScopedNoDacOverride();
  ~ScopedNoDacOverride();

  ScopedNoDacOverride(const ScopedNoDacOverride&) = delete;
  ScopedNoDacOverride& operator=(const ScopedNoDacOverride&) = delete;

 private:
  std::uint32_t saved_effective_[2] = {0, 0};
};

}  // namespace respaldo::testing
