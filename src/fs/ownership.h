// Whether what a file or a folder holds may be trusted by this program: what
// the settings file names is run, and what the state folder holds is acted
// on, with this account's rights. As OpenSSH requires of its configuration,
// such a file belongs to the account that runs the program or to the system's
// own accounts, and no other account may change it.
#pragma once

#include <filesystem>
#include <string>

namespace respaldo {

struct Ownership {
  // Empty when it may be trusted; otherwise why not, said of the file for a
  // message: "belongs to the account bob (uid 1001), neither to the account
  // that runs respaldo (root) nor to root", "has the mode 0666, which lets
  // other accounts change it", "lets Everyone change it".
  std::string problem;
  // The command that makes it trustworthy: "chown root FILE", "chmod go-w FILE",
  // on Windows an icacls line.
  std::string fix;

  bool trusted() const { return problem.empty(); }
};

// The ownership of the file or folder open as `handle` (a descriptor on POSIX,
// a HANDLE on Windows, opened with READ_CONTROL), found at `path` (for the
// commands). POSIX: its owner must be the process's effective user or root,
// and its mode must give no write permission to its group or others. Windows:
// its owner must be the account that runs the process, the Administrators or
// SYSTEM, and no entry of its access list may let Everyone, Users,
// Authenticated Users or Guests change it (write, append, make or delete
// entries, change its permissions or owner); a list that is missing lets
// everyone. Throws Failure when the system does not tell.
#ifdef _WIN32
Ownership ownership_of(void* handle, const std::filesystem::path& path, bool is_folder);
#else
Ownership ownership_of(int descriptor, const std::filesystem::path& path, bool is_folder);
#endif

// The POSIX rule on an owner's user id and a mode, as ownership_of applies it
// for a process whose effective user id is `running_uid`.
#ifndef _WIN32
Ownership ownership_rule(unsigned owner_uid, unsigned mode, unsigned running_uid, const std::filesystem::path& path);
#endif

}  // namespace respaldo
