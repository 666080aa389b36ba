/*
 * Runs a Windows program to its end and returns its exit code and captured output. Output and
 * errors go to files in a temporary folder, while input goes through a pipe, so a program that
 * prints a lot can't block on a full output pipe. The environment is changed in this process just
 * around the start, because the child copies it at that moment.
 */
#include "support/windows_program.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <optional>
#include <stdexcept>

#include "support/temp_dir.h"

namespace respaldo::testing {
namespace {

std::wstring wide(const std::string& text) {
  // MultiByteToWideChar treats a length of zero as an error, so empty text returns early.
  if (text.empty()) return {};
  const int length = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring result(static_cast<std::size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), length);
  return result;
}

class Handle {
 public:
  // CreateFileW reports failure as INVALID_HANDLE_VALUE; storing null instead lets one null test
  // cover files and pipes.
  explicit Handle(HANDLE handle = nullptr) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  ~Handle() { close(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return handle_; }
  HANDLE* put() { return &handle_; }
  void close() {
    if (handle_ != nullptr) ::CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_;
};

// Each argument in quotes, by the C runtime's rules.
std::wstring command_line(const std::vector<std::string>& argv) {
  std::wstring line;
  for (const auto& argument : argv) {
    if (!line.empty()) line += L' ';
    line += L'"';
    std::size_t backslashes = 0;
    for (const wchar_t c : wide(argument)) {
      if (c == L'\\') {
        ++backslashes;
        continue;
      }
      // Backslashes are special only before a quote: a run of n becomes 2n+1 there, and stays n
      // before other characters. So a\"b turns into a\\\"b, while a\b is unchanged.
      line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
      backslashes = 0;
      line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
  }
  return line;
}

// This process's environment variables changed for the child, and set back.
class EnvironmentChange {
 public:
  explicit EnvironmentChange(const std::vector<std::string>& entries) {
    for (const auto& entry : entries) {
      // Splits at the first equals sign, so A=b=c sets A to b=c. An empty value removes the
      // variable.
      const auto equals = entry.find('=');
      const std::wstring name = wide(entry.substr(0, equals));
      const std::wstring value = wide(entry.substr(equals + 1));
      wchar_t buffer[32768];
      const DWORD length = ::GetEnvironmentVariableW(name.c_str(), buffer, 32768);
      saved_.emplace_back(name, length > 0 ? std::optional<std::wstring>(std::wstring(buffer, length)) : std::nullopt);
      ::SetEnvironmentVariableW(name.c_str(), value.empty() ? nullptr : value.c_str());
    }
  }
  ~EnvironmentChange() {
    for (const auto& [name, value] : saved_) ::SetEnvironmentVariableW(name.c_str(), value ? value->c_str() : nullptr);
  }
  EnvironmentChange(const EnvironmentChange&) = delete;
  EnvironmentChange& operator=(const EnvironmentChange&) = delete;

 private:
  std::vector<std::pair<std::wstring, std::optional<std::wstring>>> saved_;
};

}  // namespace

WindowsProgramResult run_windows_program(const std::vector<std::string>& argv, const std::string& input,
                                         const std::vector<std::string>& environment) {
  // Declared before the file handles, so these close before the folder is deleted, also when an
  // exception is thrown.
  TempDir dir("respaldo-program");
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const auto output_file = [&](const char* name) {
    return Handle(::CreateFileW((dir.path() / name).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inheritable,
                                CREATE_ALWAYS, 0, nullptr));
  };
  Handle out = output_file("out");
  Handle err = output_file("err");
  Handle input_read;
  Handle input_write;
  // Both pipe ends are created inheritable, then the write end is taken back: a child holding its
  // own copy would never see the end of its input.
  if (!out.get() || !err.get() || !::CreatePipe(input_read.put(), input_write.put(), &inheritable, 0) ||
      !::SetHandleInformation(input_write.get(), HANDLE_FLAG_INHERIT, 0)) {
    throw std::runtime_error("cannot prepare the program's streams: " + std::to_string(::GetLastError()));
  }

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input_read.get();
  startup.hStdOutput = out.get();
  startup.hStdError = err.get();
  PROCESS_INFORMATION started{};
  // CreateProcessW may modify the command line in place, so it gets a mutable string.
  std::wstring line = command_line(argv);
  {
    const EnvironmentChange change(environment);
    if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &started)) {
      throw std::runtime_error("cannot start " + argv.front() + ": " + std::to_string(::GetLastError()));
    }
  }
  const Handle process(started.hProcess);
  const Handle thread(started.hThread);
  input_read.close();
  out.close();
  err.close();
  // Small enough for the pipe's buffer: written whole before the program reads.
  DWORD written = 0;
  ::WriteFile(input_write.get(), input.data(), static_cast<DWORD>(input.size()), &written, nullptr);
  // Closes the last write end, which the program sees as end of input.
  input_write.close();

  // On timeout the test is marked failed but goes on, so the output so far is still returned, with
  // exit code 1 from the kill. Termination is asynchronous, hence the second wait before the files
  // are read.
  if (::WaitForSingleObject(process.get(), 60000) != WAIT_OBJECT_0) {
    ::TerminateProcess(process.get(), 1);
    ::WaitForSingleObject(process.get(), INFINITE);
    ADD_FAILURE() << argv.front() << " still ran after 60 s and was killed";
  }
  WindowsProgramResult result;
  DWORD code = 0;
  ::GetExitCodeProcess(process.get(), &code);
  result.status = code;
  result.out = read_file(dir.path() / "out");
  result.err = read_file(dir.path() / "err");
  return result;
}

}  // namespace respaldo::testing
