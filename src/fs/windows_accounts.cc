/*
 * Finds the SIDs of accounts and groups, turns SIDs into names that commands can use, and builds
 * the access list for what respaldo keeps to itself. The running account's SID is read from the
 * process token; OwnerOnlySecurity writes it as text into an SDDL string, from which Windows makes
 * the descriptor. Failing to get a SID or a descriptor throws, while a failed name lookup yields a
 * substitute text.
 */
#include "fs/windows_accounts.h"

#include <sddl.h>

#include <string_view>

#include "base/failure.h"
#include "base/win32.h"

namespace respaldo {

WellKnownSid::WellKnownSid(WELL_KNOWN_SID_TYPE type) {
  DWORD size = sizeof bytes;
  if (!::CreateWellKnownSid(type, nullptr, bytes, &size)) throw windows_failure("cannot name a group", ::GetLastError());
}

std::vector<unsigned char> running_account_sid() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
    throw windows_failure("cannot tell the account respaldo runs as", ::GetLastError());
  }
  std::vector<unsigned char> buffer(512);
  DWORD size = 0;
  BOOL got = ::GetTokenInformation(token, TokenUser, buffer.data(), static_cast<DWORD>(buffer.size()), &size);
  // When 512 bytes are too few, the failed call has left the needed length in `size`, so the
  // second try fits.
  if (!got && ::GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
    buffer.resize(size);
    got = ::GetTokenInformation(token, TokenUser, buffer.data(), static_cast<DWORD>(buffer.size()), &size);
  }
  // Taken before CloseHandle, which may overwrite the thread's last error.
  const DWORD error = ::GetLastError();
  ::CloseHandle(token);
  if (!got) throw windows_failure("cannot tell the account respaldo runs as", error);
  // `sid` points into `buffer`, so its bytes are copied out before the buffer goes.
  const PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  const auto* bytes = static_cast<const unsigned char*>(sid);
  return std::vector<unsigned char>(bytes, bytes + ::GetLengthSid(sid));
}

std::string account_name(PSID sid, const std::string& fallback) {
  wchar_t name[256];
  wchar_t domain[256];
  DWORD name_size = 256;
  DWORD domain_size = 256;
  SID_NAME_USE use;
  if (!::LookupAccountSidW(nullptr, sid, name, &name_size, domain, &domain_size, &use)) return fallback;
  // On success `name_size` leaves out the closing NUL, unlike the size GetUserNameW gives.
  return utf8_from_wide(std::wstring_view(name, name_size));
}

std::string well_known_name(WELL_KNOWN_SID_TYPE type, const std::string& fallback) {
  WellKnownSid sid(type);
  return account_name(sid.get(), fallback);
}

std::string running_account() {
  wchar_t name[257];
  DWORD size = 257;
  // cmd.exe expands this fallback to the user's name when the command is run.
  if (!::GetUserNameW(name, &size) || size == 0) return "%USERNAME%";
  return utf8_from_wide(std::wstring_view(name, size - 1));
}

std::string quoted_for_command(const std::string& text) {
  return text.find_first_of(" \t&()^|<>,;=") == std::string::npos ? text : '"' + text + '"';
}

std::string joined_names(const std::vector<std::string>& names) {
  std::string joined;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // With three names, i = 1 puts ", " and i = 2, the last, puts " and ".
    if (i > 0) joined += i + 1 == names.size() ? " and " : ", ";
    joined += names[i];
  }
  return joined;
}

OwnerOnlySecurity::OwnerOnlySecurity() {
  std::vector<unsigned char> user = running_account_sid();
  wchar_t* user_text = nullptr;
  if (!::ConvertSidToStringSidW(user.data(), &user_text)) {
    throw windows_failure("cannot name the account respaldo runs as", ::GetLastError());
  }
  const std::wstring user_sid(user_text);
  ::LocalFree(user_text);
  // P: nothing inherited from the folder above; OICI: what is made inside a
  // folder so protected gets the same entries.
  const std::wstring sddl = L"D:P(A;OICI;FA;;;" + user_sid + L")(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)";
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor_, nullptr)) {
    throw windows_failure("cannot describe the permissions of a file for its owner alone", ::GetLastError());
  }
  attributes_.nLength = sizeof attributes_;
  // Points to memory this object owns until its destructor frees it, so the attributes must not be
  // used after that.
  attributes_.lpSecurityDescriptor = descriptor_;
  attributes_.bInheritHandle = FALSE;
}

OwnerOnlySecurity::~OwnerOnlySecurity() { ::LocalFree(descriptor_); }

}  // namespace respaldo
