/*
 * Reads the owner and the access list through the open handle and turns each objection into a
 * problem and an icacls command that cures it. ownership_of checks the owner itself and leaves the
 * list to broad_writers, which reports the broad groups that may change the object. The two lists
 * of problems and fixes grow in step and are joined at the end; both empty means trusted.
 */
#include "fs/ownership.h"

#include <windows.h>
#include <aclapi.h>

#include <vector>

#include "base/failure.h"
#include "base/win32.h"
#include "fs/path_text.h"
#include "fs/windows_accounts.h"

namespace respaldo {
namespace {

// Rights that change what a file holds, or what a folder holds, or who may.
constexpr ACCESS_MASK kChanging = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD | DELETE | WRITE_DAC |
                                  WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

// Gives a block back with LocalFree, which is how the descriptor from GetSecurityInfo must be
// freed. Copying is deleted because two holders would free the same block twice.
class LocalMemory {
 public:
  explicit LocalMemory(void* memory) : memory_(memory) {}
  ~LocalMemory() { ::LocalFree(memory_); }
  LocalMemory(const LocalMemory&) = delete;
  LocalMemory& operator=(const LocalMemory&) = delete;

 private:
  void* memory_;
};

// The broad groups that an entry of `dacl` lets change what it guards (an
// entry only for what is made inside a folder does not count), and of those
// the ones the list holds itself rather than inherits.
void broad_writers(PACL dacl, std::vector<std::string>& writers, std::vector<std::string>& explicit_groups) {
  for (const auto& group : kBroadGroups) {
    WellKnownSid sid(group.type);
    bool writes = false;
    bool inherited_only = true;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
      void* entry = nullptr;
      if (!::GetAce(dacl, i, &entry)) throw windows_failure("cannot read the permissions", ::GetLastError());
      const auto* header = static_cast<const ACE_HEADER*>(entry);
      // Deny entries are passed over as well, so a right that one entry allows counts even where
      // another denies it.
      if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE)) continue;
      const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
      // One changing right is enough; an entry that grants only reading leaves 0 here and is
      // skipped.
      if ((allowed->Mask & kChanging) == 0) continue;
      // The SID lies inside the entry itself and SidStart is its first word, so the address of
      // that field is the SID.
      if (!::EqualSid(const_cast<DWORD*>(&allowed->SidStart), sid.get())) continue;
      writes = true;
      // A single entry set on the object itself clears the flag, however many inherited ones the
      // group has besides; such an entry needs its own removal in the fix.
      if (!(header->AceFlags & INHERITED_ACE)) inherited_only = false;
    }
    if (!writes) continue;
    writers.push_back(group.name);
    if (!inherited_only) explicit_groups.push_back(account_name(sid.get(), group.name));
  }
}

}  // namespace

Ownership ownership_of(void* handle, const std::filesystem::path& path, bool is_folder) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD error = ::GetSecurityInfo(static_cast<HANDLE>(handle), SE_FILE_OBJECT,
                                        OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                                        &dacl, nullptr, &descriptor);
  if (error != ERROR_SUCCESS) throw windows_failure("cannot read the permissions of " + utf8(path), error);
  // owner and dacl point into this block, so it is held until the function returns, past their
  // last use.
  const LocalMemory owned(descriptor);

  const std::string quoted = '"' + utf8(std::filesystem::path(path).make_preferred()) + '"';
  const std::string me = running_account();
  std::vector<std::string> problems;
  std::vector<std::string> fixes;

  std::vector<unsigned char> running = running_account_sid();
  WellKnownSid administrators(WinBuiltinAdministratorsSid);
  WellKnownSid system(WinLocalSystemSid);
  // The null test comes first because EqualSid needs a valid SID on both sides.
  if (owner == nullptr || !(::EqualSid(owner, running.data()) || ::EqualSid(owner, administrators.get()) ||
                            ::EqualSid(owner, system.get()))) {
    const std::string name = owner == nullptr ? "nobody" : account_name(owner, "an unknown account");
    problems.push_back("belongs to " + name + ", neither to the account that runs respaldo (" + me +
                       "), nor to the Administrators or SYSTEM");
    fixes.push_back("icacls " + quoted + " /setowner " + quoted_for_command(me));
  }

  std::vector<std::string> writers;
  std::vector<std::string> explicit_groups;
  // A missing list gives everyone full access, while an empty one gives nobody any: that one goes
  // to broad_writers and yields no writers.
  if (dacl == nullptr) {
    problems.push_back("has no access list, so everyone may change it");
  } else {
    broad_writers(dacl, writers, explicit_groups);
    if (!writers.empty()) problems.push_back("lets " + joined_names(writers) + " change it");
  }
  // Either way exactly one problem was added above, so exactly one fix follows, which keeps the
  // two lists in step.
  if (dacl == nullptr || !writers.empty()) {
    // These flags pass an entry on to the files and folders made inside. For an account bob a
    // folder's grant reads bob:(OI)(CI)F, a file's bob:F.
    const std::string inherit = is_folder ? "(OI)(CI)" : "";
    std::string fix = "icacls " + quoted + " /inheritance:r /grant:r " + quoted_for_command(me + ":" + inherit + "F") +
                      " " + quoted_for_command(well_known_name(WinBuiltinAdministratorsSid, "Administrators") + ":" +
                                               inherit + "F") +
                      " " + quoted_for_command(well_known_name(WinLocalSystemSid, "SYSTEM") + ":" + inherit + "F");
    // /inheritance:r drops the inherited entries and /grant:r replaces those of the three accounts
    // it names. A group's own entry would survive both, so it is removed by name.
    if (!explicit_groups.empty()) {
      fix += " && icacls " + quoted + " /remove:g";
      for (const auto& group : explicit_groups) fix += " " + quoted_for_command(group);
    }
    fixes.push_back(fix);
  }

  Ownership ownership;
  for (std::size_t i = 0; i < problems.size(); ++i) {
    ownership.problem += (i == 0 ? "" : ", and ") + problems[i];
    ownership.fix += (i == 0 ? "" : " && ") + fixes[i];
  }
  return ownership;
}

}  // namespace respaldo
