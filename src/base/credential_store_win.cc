#include "base/credential_store.h"

#include <windows.h>
#include <wincred.h>

#include <cstring>

#include "base/failure.h"
#include "base/interrupt.h"
#include "base/status_line.h"
#include "base/win32.h"

namespace respaldo {
namespace {

// The longest line taken as a secret; a pipe that never sends a line end must
// not fill the memory.
constexpr std::size_t kLongestSecret = 64 * 1024;

class Credential {
 public:
  explicit Credential(PCREDENTIALW credential) : credential_(credential) {}
  ~Credential() { ::CredFree(credential_); }
  Credential(const Credential&) = delete;
  Credential& operator=(const Credential&) = delete;
  const CREDENTIALW* operator->() const { return credential_; }

 private:
  PCREDENTIALW credential_;
};

// Wipes a copy of the secret when it goes.
class WipedOnExit {
 public:
  explicit WipedOnExit(std::wstring& text) : text_(text) {}
  ~WipedOnExit() { ::SecureZeroMemory(text_.data(), text_.size() * sizeof(wchar_t)); }
  WipedOnExit(const WipedOnExit&) = delete;
  WipedOnExit& operator=(const WipedOnExit&) = delete;

 private:
  std::wstring& text_;
};

// The console's input mode, given back however the reading ends.
class ConsoleModeKept {
 public:
  ConsoleModeKept(HANDLE console, DWORD mode) : console_(console), mode_(mode) {}
  ~ConsoleModeKept() { ::SetConsoleMode(console_, mode_); }
  ConsoleModeKept(const ConsoleModeKept&) = delete;
  ConsoleModeKept& operator=(const ConsoleModeKept&) = delete;

 private:
  HANDLE console_;
  DWORD mode_;
};

void write_prompt(const std::string& text) {
  erase_status_line();
  write_text_to_handle(::GetStdHandle(STD_ERROR_HANDLE), text);
}

std::string line_from_console(HANDLE input, DWORD mode) {
  const ConsoleModeKept kept(input, mode);
  // Line input without echo; Ctrl+C still goes to the interruption handler.
  if (!::SetConsoleMode(input, (mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) | ENABLE_LINE_INPUT |
                                   ENABLE_PROCESSED_INPUT)) {
    throw windows_failure("cannot turn off the console's echo", ::GetLastError());
  }
  std::wstring line;
  const WipedOnExit wiped(line);
  wchar_t buffer[256];
  while (line.find(L'\n') == std::wstring::npos) {
    DWORD got = 0;
    const BOOL read = ::ReadConsoleW(input, buffer, 256, &got, nullptr);
    throw_if_interrupted();
    if (!read) throw windows_failure("cannot read from the console", ::GetLastError());
    if (got == 0) throw Failure("the input ended before a line was given");
    line.append(buffer, got);
    if (line.size() > kLongestSecret) throw Failure("the line is longer than 64 KiB");
  }
  // The Enter the user typed was not shown either.
  write_text_to_handle(::GetStdHandle(STD_ERROR_HANDLE), "\n");
  std::wstring_view typed(line.data(), line.find(L'\n'));
  if (!typed.empty() && typed.back() == L'\r') typed.remove_suffix(1);
  return utf8_from_wide(typed);
}

// One byte at a time: what follows the line (the second copy of the
// password) stays in the pipe for the next question.
std::string line_from_stream(HANDLE input) {
  std::string line;
  for (;;) {
    throw_if_interrupted();
    char byte = 0;
    DWORD got = 0;
    if (!::ReadFile(input, &byte, 1, &got, nullptr)) {
      const DWORD error = ::GetLastError();
      if (error != ERROR_BROKEN_PIPE) throw windows_failure("cannot read standard input", error);
      got = 0;
    }
    if (got == 0) {
      if (line.empty()) throw Failure("standard input ended before a line was given");
      break;
    }
    if (byte == '\n') break;
    line += byte;
    if (line.size() > kLongestSecret) throw Failure("the line is longer than 64 KiB");
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

bool has_credential_store() { return true; }

std::optional<std::string> read_stored_password(const std::string& target) {
  PCREDENTIALW found = nullptr;
  if (!::CredReadW(wide_from_utf8(target).c_str(), CRED_TYPE_GENERIC, 0, &found)) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_NOT_FOUND) return std::nullopt;
    throw windows_failure("cannot read " + target + " from the Credential Manager", error);
  }
  const Credential credential(found);
  // Saved as UTF-16, as cmdkey /generic saves a password too.
  const DWORD size = credential->CredentialBlobSize;
  if (size % sizeof(wchar_t) != 0) {
    throw Failure("the Credential Manager's entry " + target + " does not hold a password as text");
  }
  std::wstring password(size / sizeof(wchar_t), L'\0');
  const WipedOnExit wiped(password);
  if (size > 0) std::memcpy(password.data(), credential->CredentialBlob, size);
  while (!password.empty() && password.back() == L'\0') password.pop_back();
  return utf8_from_wide(password);
}

void store_password(const std::string& target, const std::string& user, const std::string& password) {
  std::wstring wide_target = wide_from_utf8(target);
  std::wstring wide_user = wide_from_utf8(user);
  std::wstring wide_password = wide_from_utf8(password);
  const WipedOnExit wiped(wide_password);
  std::wstring comment = L"respaldo: the backup server's password";
  CREDENTIALW credential{};
  credential.Type = CRED_TYPE_GENERIC;
  credential.TargetName = wide_target.data();
  credential.UserName = wide_user.data();
  credential.Comment = comment.data();
  credential.CredentialBlobSize = static_cast<DWORD>(wide_password.size() * sizeof(wchar_t));
  credential.CredentialBlob = reinterpret_cast<LPBYTE>(wide_password.data());
  // For this account on this computer: it survives logging off, and does not
  // travel with a roaming profile to other computers.
  credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
  if (!::CredWriteW(&credential, 0)) {
    throw windows_failure("cannot save " + target + " in the Credential Manager", ::GetLastError());
  }
}

std::string ask_for_secret(const std::string& prompt) {
  write_prompt(prompt);
  const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (::GetConsoleMode(input, &mode)) return line_from_console(input, mode);
  std::string line = line_from_stream(input);
  // Nothing was typed where anyone could see it: the next line goes below.
  write_text_to_handle(::GetStdHandle(STD_ERROR_HANDLE), "\n");
  return line;
}

}  // namespace respaldo
