// Who may read a test's file: the settings file that holds a password must be
// its owner's alone, and tests make it so, or give it away on purpose.
#pragma once

#include <filesystem>
#include <vector>

namespace respaldo::testing {

// Leaves `file` to its owner (the account running the tests): mode 0600 on
// POSIX; on Windows an access list of its own (nothing inherited) that
// allows the account alone.
void make_owner_only(const std::filesystem::path& file);

#ifdef _WIN32
// One entry of a file's access list.
struct AccessEntry {
  enum class Who { kMe, kEveryone, kUsers, kAuthenticatedUsers, kGuests };
  Who who;
  unsigned long mask;     // e.g. FILE_GENERIC_READ, GENERIC_ALL, FILE_WRITE_DATA
  bool allow = true;      // otherwise a deny entry
  unsigned char flags = 0;  // ACE flags, e.g. INHERIT_ONLY_ACE
};

// An access list (an ACL) in memory holding `entries`, in that order.
std::vector<unsigned char> make_access_list(const std::vector<AccessEntry>& entries);

// Replaces `file`'s access list with `entries`, in that order, nothing
// inherited. Returns whether the system kept them: the list read back holds
// an entry of the same kind, flags and account for each. Wine does not: it
// keeps a Unix mode and makes a list up from it (owner, SYSTEM, and Everyone
// for the permissions of others), so that only Everyone can be shown there.
bool set_access_list(const std::filesystem::path& file, const std::vector<AccessEntry>& entries);

// Gives `file` no access list at all (a NULL DACL), which lets everyone do
// everything. Returns whether the system kept it so (wine makes a list with
// Everyone in it instead).
bool remove_access_list(const std::filesystem::path& file);
#endif

}  // namespace respaldo::testing
