// Windows only: the accounts and groups that the permissions of files and
// folders name, and the protection of what respaldo makes for itself alone.
#pragma once

#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

namespace respaldo {

struct WellKnownSid {
  explicit WellKnownSid(WELL_KNOWN_SID_TYPE type);
  PSID get() { return bytes; }
  unsigned char bytes[SECURITY_MAX_SID_SIZE];
};

// The groups that stand for "every account on this computer" (or beyond it).
struct BroadGroup {
  WELL_KNOWN_SID_TYPE type;
  const char* name;  // in English, for messages
};
inline constexpr BroadGroup kBroadGroups[] = {
    {WinWorldSid, "Everyone"},
    {WinBuiltinUsersSid, "Users"},
    {WinAuthenticatedUserSid, "Authenticated Users"},
    {WinBuiltinGuestsSid, "Guests"},
};

// The SID of the account the process runs as (its token's user). Throws
// Failure.
std::vector<unsigned char> running_account_sid();

// The account's or group's name on this computer (localised: "Jeder" on a
// German Windows), for a command that names it; `fallback` when it has none.
std::string account_name(PSID sid, const std::string& fallback);
std::string well_known_name(WELL_KNOWN_SID_TYPE type, const std::string& fallback);
// The name of the account the process runs as.
std::string running_account();

// `text` in double quotes when cmd.exe would split it or read a character of
// it as its own.
std::string quoted_for_command(const std::string& text);

// "A", "A and B", "A, B and C".
std::string joined_names(const std::vector<std::string>& names);

// The security attributes of a file or folder that respaldo makes for itself
// alone (a log, the state folder and its records): an access list that lets
// the account that runs it, the Administrators and SYSTEM do everything and
// nobody else anything, inheriting nothing from the folder it is in, as the
// README's icacls line leaves the settings file. Throws Failure.
class OwnerOnlySecurity {
 public:
  OwnerOnlySecurity();
  ~OwnerOnlySecurity();
  OwnerOnlySecurity(const OwnerOnlySecurity&) = delete;
  OwnerOnlySecurity& operator=(const OwnerOnlySecurity&) = delete;
  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{};
};

}  // namespace respaldo
