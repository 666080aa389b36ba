#include "fs/small_file.h"

#include <windows.h>
#include <aclapi.h>

#include <string_view>
#include <vector>

#include "base/win32.h"
#include "fs/path_text.h"
#include "fs/windows_accounts.h"

namespace respaldo {
namespace {

class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() {
    if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

// A buffer the system allocated with LocalAlloc.
class LocalMemory {
 public:
  explicit LocalMemory(void* memory) : memory_(memory) {}
  ~LocalMemory() { ::LocalFree(memory_); }
  LocalMemory(const LocalMemory&) = delete;
  LocalMemory& operator=(const LocalMemory&) = delete;

 private:
  void* memory_;
};

// The README's line for a settings file readable by one account and the
// administrators, and a removal of the entries for broad groups that the file
// holds itself (not inherited from its folder): /grant:r only replaces the
// entries of the accounts it names.
std::string owner_only_command(const std::filesystem::path& path, const std::vector<std::string>& explicit_groups) {
  const std::string file = '"' + utf8(std::filesystem::path(path).make_preferred()) + '"';
  std::string command = "icacls " + file + " /inheritance:r /grant:r " + quoted_for_command(running_account()) +
                        ":R " + quoted_for_command(well_known_name(WinBuiltinAdministratorsSid, "Administrators")) +
                        ":F " + quoted_for_command(well_known_name(WinLocalSystemSid, "SYSTEM")) + ":F";
  if (!explicit_groups.empty()) {
    command += " && icacls " + file + " /remove:g";
    for (const auto& group : explicit_groups) command += " " + quoted_for_command(group);
  }
  return command;
}

// The access list of the open file (asked through the handle, so it is the
// list of the very file that is read), judged by the rule below.
OtherReaders other_readers(HANDLE file, const std::filesystem::path& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD error = ::GetSecurityInfo(file, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                        nullptr, &descriptor);
  if (error != ERROR_SUCCESS) throw windows_failure("cannot read the file's permissions", error);
  const LocalMemory owned(descriptor);
  return other_readers_of_access_list(dacl, path);
}

}  // namespace

// Who besides the owner, the administrators and the system may read a file
// with this access list. Entries that allow reading (the data itself, or
// generic read or all access) to a broad group count; deny entries are not
// weighed against them, so a list that allows and then denies the same group
// is still refused: the rule leans to the safe side.
OtherReaders other_readers_of_access_list(const void* access_list, const std::filesystem::path& path) {
  const auto dacl = static_cast<PACL>(const_cast<void*>(access_list));
  if (dacl == nullptr) {
    return {"it has no access list, so everyone may read it", owner_only_command(path, {})};
  }
  std::vector<std::string> readers;
  std::vector<std::string> explicit_groups;
  for (const auto& group : kBroadGroups) {
    WellKnownSid sid(group.type);
    bool reads = false;
    bool inherited_only = true;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
      void* entry = nullptr;
      if (!::GetAce(dacl, i, &entry)) throw windows_failure("cannot read the file's permissions", ::GetLastError());
      const auto* header = static_cast<const ACE_HEADER*>(entry);
      // An entry only for what is made inside (a folder's) does not apply to the file.
      if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE)) continue;
      const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
      if ((allowed->Mask & (FILE_READ_DATA | GENERIC_READ | GENERIC_ALL)) == 0) continue;
      if (!::EqualSid(const_cast<DWORD*>(&allowed->SidStart), sid.get())) continue;
      reads = true;
      if (!(header->AceFlags & INHERITED_ACE)) inherited_only = false;
    }
    if (!reads) continue;
    readers.push_back(group.name);
    if (!inherited_only) explicit_groups.push_back(account_name(sid.get(), group.name));
  }
  if (readers.empty()) return {};
  return {joined_names(readers) + " may read it", owner_only_command(path, explicit_groups)};
}

std::string read_small_regular_file(const std::filesystem::path& path, std::uint64_t max_size) {
  return read_small_file_and_readers(path, max_size).content;
}

SmallFile read_small_file_and_readers(const std::filesystem::path& path, std::uint64_t max_size) {
  // FILE_FLAG_BACKUP_SEMANTICS opens a folder too, so that it is refused as
  // what it is rather than with "access denied". Others may go on using the
  // file meanwhile.
  const Handle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) throw windows_failure("cannot open the file", ::GetLastError());
  // A pipe or a character device (NUL, CON) is FILE_TYPE_PIPE or FILE_TYPE_CHAR.
  if (::GetFileType(file.get()) != FILE_TYPE_DISK) throw UnsuitableFile(UnsuitableFile::Reason::kNotARegularFile);
  BY_HANDLE_FILE_INFORMATION information{};
  if (!::GetFileInformationByHandle(file.get(), &information)) {
    throw windows_failure("cannot examine the file", ::GetLastError());
  }
  if (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    throw UnsuitableFile(UnsuitableFile::Reason::kNotARegularFile);
  }
  const std::uint64_t size = (static_cast<std::uint64_t>(information.nFileSizeHigh) << 32) | information.nFileSizeLow;
  if (size > max_size) throw UnsuitableFile(UnsuitableFile::Reason::kTooLarge);

  SmallFile read;
  read.others = other_readers(file.get(), path);
  read.ownership = ownership_of(file.get(), path, false);
  // Bounded again while reading: the file may grow after the look at its size.
  std::string& content = read.content;
  char buffer[16384];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr)) {
      throw windows_failure("cannot read the file", ::GetLastError());
    }
    if (got == 0) return read;
    content.append(buffer, got);
    if (content.size() > max_size) throw UnsuitableFile(UnsuitableFile::Reason::kTooLarge);
  }
}

}  // namespace respaldo
