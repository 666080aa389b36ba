#include "support/acting_as.h"

#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <system_error>

namespace respaldo::testing {

ActingAs::ActingAs(const TestAccount& account) : gid_(::getegid()) {
  const int count = ::getgroups(0, nullptr);
  if (count < 0) throw std::system_error(errno, std::generic_category(), "getgroups");
  groups_.resize(static_cast<std::size_t>(count));
  if (::getgroups(count, groups_.data()) < 0) throw std::system_error(errno, std::generic_category(), "getgroups");
  // The groups and the group first: once the user id is not root's, neither
  // may change any more.
  const gid_t own = account.gid;
  if (::setgroups(1, &own) != 0) throw std::system_error(errno, std::generic_category(), "setgroups");
  if (::setegid(account.gid) != 0) throw std::system_error(errno, std::generic_category(), "setegid");
  if (::seteuid(account.uid) != 0) throw std::system_error(errno, std::generic_category(), "seteuid");
}

ActingAs::~ActingAs() {
  // Root's saved user id lets it take root's ids back.
  if (::seteuid(0) != 0) std::terminate();
  if (::setegid(gid_) != 0) std::terminate();
  if (::setgroups(groups_.size(), groups_.data()) != 0) std::terminate();
}

}  // namespace respaldo::testing
