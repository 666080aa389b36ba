/*
 * Puts access rights on a test's file: a mode on POSIX, an access list on Windows. There, each
 * entry's account is turned into a SID, make_access_list packs the entries into one ACL in memory,
 * and set_dacl writes that to the file. set_access_list and remove_access_list then read the list
 * back, because a successful write does not prove that the system kept it. A failed write or read
 * throws; a list that was not kept gives false.
 */
#include "support/file_access.h"

#include <stdexcept>
#include <string>

#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>

#include <memory>
#else
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#endif

namespace respaldo::testing {

#ifdef _WIN32
namespace {

// The SID of the account that runs the tests, from the process's token.
std::vector<unsigned char> my_sid() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
    throw std::runtime_error("OpenProcessToken failed: " + std::to_string(::GetLastError()));
  }
  const std::unique_ptr<void, decltype(&::CloseHandle)> owned(token, &::CloseHandle);
  // The first call has no buffer and is expected to fail: it only reports the size that the second
  // one needs.
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (!::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
    throw std::runtime_error("GetTokenInformation failed: " + std::to_string(::GetLastError()));
  }
  // Sid points into buffer, so the SID's own bytes are copied out before buffer is freed.
  const PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  const auto* bytes = static_cast<const unsigned char*>(sid);
  return std::vector<unsigned char>(bytes, bytes + ::GetLengthSid(sid));
}

std::vector<unsigned char> sid_of(AccessEntry::Who who) {
  WELL_KNOWN_SID_TYPE type = WinWorldSid;
  switch (who) {
    case AccessEntry::Who::kMe:
      return my_sid();
    case AccessEntry::Who::kEveryone:
      type = WinWorldSid;
      break;
    case AccessEntry::Who::kUsers:
      type = WinBuiltinUsersSid;
      break;
    case AccessEntry::Who::kAuthenticatedUsers:
      type = WinAuthenticatedUserSid;
      break;
    case AccessEntry::Who::kGuests:
      type = WinBuiltinGuestsSid;
      break;
  }
  // SECURITY_MAX_SID_SIZE has room for any SID. CreateWellKnownSid reads the room from size and
  // leaves the length used there; the cut to that length matters because make_access_list adds up
  // these sizes.
  std::vector<unsigned char> sid(SECURITY_MAX_SID_SIZE);
  DWORD size = static_cast<DWORD>(sid.size());
  if (!::CreateWellKnownSid(type, nullptr, sid.data(), &size)) {
    throw std::runtime_error("CreateWellKnownSid failed: " + std::to_string(::GetLastError()));
  }
  sid.resize(size);
  return sid;
}

// Written as given (SetFileSecurityW, not SetNamedSecurityInfoW, which
// would work out inheritance from the folder itself), and protected, so that
// nothing is inherited.
void set_dacl(const std::filesystem::path& file, PACL dacl) {
  SECURITY_DESCRIPTOR descriptor;
  // The descriptor only points at dacl, which must outlive these calls. TRUE says that a DACL is
  // present, so a null dacl becomes a NULL DACL, unlike a list with no entries, which grants
  // nothing. The chain stops at the first failure, so GetLastError belongs to that call.
  if (!::InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
      !::SetSecurityDescriptorDacl(&descriptor, TRUE, dacl, FALSE) ||
      !::SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED) ||
      !::SetFileSecurityW(file.c_str(), DACL_SECURITY_INFORMATION, &descriptor)) {
    throw std::runtime_error("setting the access list of " + file.string() + " failed: " +
                             std::to_string(::GetLastError()));
  }
}

// The file's access list as the system gives it back; nothing for a NULL
// DACL.
struct ReadBack {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // Points into descriptor, so it is not freed by itself and is valid only while this object
  // lives.
  PACL dacl = nullptr;
  ~ReadBack() { ::LocalFree(descriptor); }
};

void read_back(const std::filesystem::path& file, ReadBack& read) {
  const DWORD error = ::GetNamedSecurityInfoW(file.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                              nullptr, &read.dacl, nullptr, &read.descriptor);
  // The call returns its error code instead of leaving it to GetLastError.
  if (error != ERROR_SUCCESS) throw std::runtime_error("reading the access list failed: " + std::to_string(error));
}

}  // namespace

std::vector<unsigned char> make_access_list(const std::vector<AccessEntry>& entries) {
  std::vector<std::vector<unsigned char>> sids;
  DWORD size = sizeof(ACL);
  for (const auto& entry : entries) {
    sids.push_back(sid_of(entry.who));
    // ACCESS_ALLOWED_ACE already counts the SID's first four bytes as SidStart, so each entry
    // leaves four bytes of slack. One entry for Everyone, whose SID has 12 bytes, gives 8 + 12 +
    // 12 = 32, of which 28 are used.
    size += sizeof(ACCESS_ALLOWED_ACE) + static_cast<DWORD>(sids.back().size());
  }
  std::vector<unsigned char> buffer(size);
  const auto acl = reinterpret_cast<PACL>(buffer.data());
  if (!::InitializeAcl(acl, size, ACL_REVISION)) {
    throw std::runtime_error("InitializeAcl failed: " + std::to_string(::GetLastError()));
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& entry = entries[i];
    // Each call appends at the end and sorts nothing, so a deny entry given after an allow entry
    // stays after it.
    const BOOL added = entry.allow ? ::AddAccessAllowedAceEx(acl, ACL_REVISION, entry.flags, entry.mask, sids[i].data())
                                   : ::AddAccessDeniedAceEx(acl, ACL_REVISION, entry.flags, entry.mask, sids[i].data());
    if (!added) throw std::runtime_error("adding an access entry failed: " + std::to_string(::GetLastError()));
  }
  return buffer;
}

bool set_access_list(const std::filesystem::path& file, const std::vector<AccessEntry>& entries) {
  std::vector<unsigned char> list = make_access_list(entries);
  set_dacl(file, reinterpret_cast<PACL>(list.data()));
  std::vector<std::vector<unsigned char>> sids;
  for (const auto& entry : entries) sids.push_back(sid_of(entry.who));

  ReadBack read;
  read_back(file, read);
  if (read.dacl == nullptr) return false;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const BYTE type = entries[i].allow ? ACCESS_ALLOWED_ACE_TYPE : ACCESS_DENIED_ACE_TYPE;
    // The rights in mask are not compared, nor is the order, and extra entries in the list read
    // back are ignored.
    bool found = false;
    for (DWORD index = 0; index < read.dacl->AceCount && !found; ++index) {
      void* ace = nullptr;
      if (!::GetAce(read.dacl, index, &ace)) continue;
      const auto* header = static_cast<const ACE_HEADER*>(ace);
      // Allowed and denied entries lay out their SID alike.
      const auto* entry = static_cast<ACCESS_ALLOWED_ACE*>(ace);
      found = header->AceType == type && header->AceFlags == entries[i].flags &&
              ::EqualSid(const_cast<DWORD*>(&entry->SidStart), sids[i].data());
    }
    if (!found) return false;
  }
  return true;
}

bool remove_access_list(const std::filesystem::path& file) {
  set_dacl(file, nullptr);
  ReadBack read;
  read_back(file, read);
  return read.dacl == nullptr;
}

void make_owner_only(const std::filesystem::path& file) {
  // Under wine the list read back also holds SYSTEM, which is fine here.
  set_access_list(file, {{AccessEntry::Who::kMe, FILE_ALL_ACCESS}});
}
#else
void make_owner_only(const std::filesystem::path& file) {
  // Replaces all the permission bits, so a file with 0644 ends up with 0600.
  if (::chmod(file.c_str(), 0600) != 0) {
    throw std::runtime_error("chmod 600 " + file.string() + ": " + std::strerror(errno));
  }
}
#endif

}  // namespace respaldo::testing
