// A test that needs the program to run as an ordinary account, with root's
// files and another account's around it (who may own the settings file, the
// state folder).
#pragma once

#include <sys/types.h>

#include <vector>

#include "support/ssh_test_server.h"

namespace respaldo::testing {

// While it lives, the process acts as `account`: its effective user and group
// ids and its groups are the account's, so that what the program checks
// against "the account that runs it" is that account, and the file system
// grants what the account may do. Needs root; the destructor puts root's ids
// back. Programs started meanwhile run as the account too. Throws
// std::system_error when the system refuses a change.
class ActingAs {
 public:
  explicit ActingAs(const TestAccount& account);
  ~ActingAs();
  ActingAs(const ActingAs&) = delete;
  ActingAs& operator=(const ActingAs&) = delete;

 private:
  std::vector<gid_t> groups_;
  gid_t gid_;
};

}  // namespace respaldo::testing
