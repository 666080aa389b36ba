#include "support/capabilities.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace respaldo::testing {

namespace {

struct CapabilitySets {
  __user_cap_header_struct header{};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
};

// pid 0 in the header means "the calling thread" for both syscalls; glibc's
// wrappers would not help here since they are not exposed without libcap.
CapabilitySets get_current() {
  CapabilitySets sets;
  sets.header.version = _LINUX_CAPABILITY_VERSION_3;
  sets.header.pid = 0;
  if (::syscall(SYS_capget, &sets.header, sets.data) != 0) {
    throw std::system_error(errno, std::generic_category(), "capget");
  }
  return sets;
}

void set_current(CapabilitySets& sets) {
  sets.header.version = _LINUX_CAPABILITY_VERSION_3;
  sets.header.pid = 0;
  if (::syscall(SYS_capset, &sets.header, sets.data) != 0) {
    throw std::system_error(errno, std::generic_category(), "capset");
  }
}

}  // namespace

ScopedWithoutCapabilities::ScopedWithoutCapabilities(std::initializer_list<int> capabilities) {
  CapabilitySets sets = get_current();
  for (int i = 0; i < _LINUX_CAPABILITY_U32S_3; ++i) {
    saved_effective_[i] = sets.data[i].effective;
  }
  for (int cap : capabilities) {
    sets.data[CAP_TO_INDEX(cap)].effective &= ~CAP_TO_MASK(cap);
  }
  set_current(sets);
}

ScopedWithoutCapabilities::~ScopedWithoutCapabilities() {
  try {
    CapabilitySets sets = get_current();
    for (int i = 0; i < _LINUX_CAPABILITY_U32S_3; ++i) {
      sets.data[i].effective = saved_effective_[i];
    }
    set_current(sets);
  } catch (const std::system_error&) {
    // Cannot fail for capabilities that are still permitted; nothing useful
    // to do from a destructor otherwise.
  }
}

ScopedNoDacOverride::ScopedNoDacOverride()
    : ScopedWithoutCapabilities({CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {}

ScopedNoLeaseOnOthersFiles::ScopedNoLeaseOnOthersFiles() : ScopedWithoutCapabilities({CAP_LEASE}) {}

}  // namespace respaldo::testing
