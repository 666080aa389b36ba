// What the program needs of its process, on the real one: standard output
// written line by line (UTF-8 in a file, intact characters on a console, a
// failed write as a Failure), the environment in UTF-8, and its own folder.
#include "base/console.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "base/failure.h"
#include "base/interrupt.h"
#include "base/process.h"
#include "fs/path_text.h"
#include "support/temp_dir.h"

#ifdef _WIN32
#include <windows.h>

#include "base/win32.h"
#else
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace respaldo {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

#ifdef _WIN32
constexpr const char* kLineEnd = "\r\n";
#else
constexpr const char* kLineEnd = "\n";
#endif

// Points standard output at a file, opened for writing or (to make writes
// fail) for reading only, for the life of the object.
class RedirectedStdout {
 public:
  RedirectedStdout(const fs::path& file, bool writable) {
#ifdef _WIN32
    handle_ = ::CreateFileW(file.c_str(), writable ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, writable ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle_ == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open " + utf8(file));
    saved_ = ::GetStdHandle(STD_OUTPUT_HANDLE);
    ::SetStdHandle(STD_OUTPUT_HANDLE, handle_);
#else
    const int fd = ::open(file.c_str(), writable ? (O_WRONLY | O_CREAT | O_TRUNC) : O_RDONLY, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + file.string());
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
#endif
  }
  ~RedirectedStdout() {
#ifdef _WIN32
    ::SetStdHandle(STD_OUTPUT_HANDLE, saved_);
    ::CloseHandle(handle_);
#else
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
#endif
  }
  RedirectedStdout(const RedirectedStdout&) = delete;
  RedirectedStdout& operator=(const RedirectedStdout&) = delete;

 private:
#ifdef _WIN32
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  HANDLE saved_ = nullptr;
#else
  int saved_ = -1;
#endif
};

TEST(StdoutConsole, IntoAFileEachLineIsItsUtf8BytesAndALineEnd) {
  TempDir dir;
  const fs::path file = dir.path() / "out.txt";
  {
    RedirectedStdout redirected(file, true);
    StdoutConsole out;
    out.line("\u2713 Subido: \u00f1and\u00fa caf\u00e9.txt");
    out.line("");
    out.line("Archivos subidos: 1");
    out.line("usage: respaldo\n  respaldo --help");  // a text of several lines, as the help is
  }
  EXPECT_EQ(read_file(file), std::string("\u2713 Subido: \u00f1and\u00fa caf\u00e9.txt") + kLineEnd + kLineEnd +
                                 "Archivos subidos: 1" + kLineEnd + "usage: respaldo" + kLineEnd +
                                 "  respaldo --help" + kLineEnd);
}

TEST(StdoutConsole, AWriteThatFailsIsAFailureWithItsCause) {
  TempDir dir;
  const fs::path file = dir.path() / "read-only-handle.txt";
  testing::write_file(file, "");
#ifdef _WIN32
  const std::string cause = windows_error_text(ERROR_ACCESS_DENIED);
#else
  const std::string cause = std::generic_category().message(EBADF);
#endif
  std::string error = "(no failure)";
  {
    RedirectedStdout redirected(file, false);
    try {
      StdoutConsole().line("\u2713 Subido: a.txt");
    } catch (const Failure& failure) {
      error = failure.what();
    }
  }
  EXPECT_EQ(error, "writing to standard output: " + cause);
}

#ifdef _WIN32
TEST(StdoutConsole, WithoutAStandardOutputAtAllTheWriteIsAFailure) {
  const HANDLE saved = ::GetStdHandle(STD_OUTPUT_HANDLE);
  ::SetStdHandle(STD_OUTPUT_HANDLE, nullptr);
  std::string error = "(no failure)";
  try {
    StdoutConsole().line("x");
  } catch (const Failure& failure) {
    error = failure.what();
  }
  ::SetStdHandle(STD_OUTPUT_HANDLE, saved);
  EXPECT_EQ(error.rfind("writing to standard output: ", 0), 0u) << error;
}

// On a console the characters must arrive as themselves: UTF-8 bytes written
// there would be read in the console's code page and show garbled. The test
// needs a console; under ctest's pipes there is none, and scripts/test-windows.sh
// runs it again on a terminal with RESPALDO_TEST_REQUIRE_CONSOLE set.
TEST(StdoutConsole, OnAConsoleTheCharactersArriveIntact) {
  const HANDLE screen = ::CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                                    nullptr, CONSOLE_TEXTMODE_BUFFER, nullptr);
  if (screen == INVALID_HANDLE_VALUE) {
    const std::string why = "no console here: " + windows_error_text(::GetLastError());
    if (environment_variable("RESPALDO_TEST_REQUIRE_CONSOLE")) FAIL() << why;
    GTEST_SKIP() << why;
  }
  const HANDLE saved = ::GetStdHandle(STD_OUTPUT_HANDLE);
  ::SetStdHandle(STD_OUTPUT_HANDLE, screen);
  const std::wstring expected = L"\u2713 Subido: \u00f1and\u00fa caf\u00e9.txt";
  std::string error;
  try {
    StdoutConsole().line(utf8_from_wide(expected));
    StdoutConsole().line("Archivos subidos: 1");
  } catch (const Failure& failure) {
    error = failure.what();
  }
  ::SetStdHandle(STD_OUTPUT_HANDLE, saved);

  // Each line on a row of its own, from the first column.
  std::wstring first(expected.size() + 1, L'\0');
  std::wstring second(20, L'\0');
  DWORD read = 0;
  ::ReadConsoleOutputCharacterW(screen, first.data(), static_cast<DWORD>(first.size()), COORD{0, 0}, &read);
  ::ReadConsoleOutputCharacterW(screen, second.data(), static_cast<DWORD>(second.size()), COORD{0, 1}, &read);
  ::CloseHandle(screen);

  EXPECT_EQ(error, "");
  EXPECT_TRUE(first == expected + L" ") << utf8_from_wide(first);
  EXPECT_TRUE(second == L"Archivos subidos: 1 ") << utf8_from_wide(second);
}
#endif

// Started with standard output closed, the program puts the null device in its
// place: lines go nowhere, and nothing else can take its number.
TEST(StandardStreams, AClosedStandardOutputIsOpenedOnTheNullDevice) {
  std::string error;
#ifdef _WIN32
  const HANDLE saved = ::GetStdHandle(STD_OUTPUT_HANDLE);
  ::SetStdHandle(STD_OUTPUT_HANDLE, nullptr);
  open_missing_standard_streams();
  const HANDLE opened = ::GetStdHandle(STD_OUTPUT_HANDLE);
  const bool is_null_device =
      opened != nullptr && opened != INVALID_HANDLE_VALUE && ::GetFileType(opened) == FILE_TYPE_CHAR;
  try {
    StdoutConsole().line("goes nowhere");
  } catch (const Failure& failure) {
    error = failure.what();
  }
  if (opened != nullptr && opened != INVALID_HANDLE_VALUE) ::CloseHandle(opened);
  ::SetStdHandle(STD_OUTPUT_HANDLE, saved);
#else
  const int saved = ::dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  ::close(STDOUT_FILENO);
  open_missing_standard_streams();
  struct stat opened {}, null_device {};
  const bool is_null_device = ::fstat(STDOUT_FILENO, &opened) == 0 && ::stat("/dev/null", &null_device) == 0 &&
                              S_ISCHR(opened.st_mode) && opened.st_rdev == null_device.st_rdev;
  try {
    StdoutConsole().line("goes nowhere");
  } catch (const Failure& failure) {
    error = failure.what();
  }
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
#endif
  EXPECT_TRUE(is_null_device);
  EXPECT_EQ(error, "");
}

#ifndef _WIN32
// A reader that stopped reading leaves standard output a full pipe; the user's
// interruption must still end the write, wherever it lands: before the wait
// or during it.
TEST(StdoutConsole, AFullPipeThatNobodyReadsGivesWayToTheInterruption) {
  install_interrupt_handler();
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
  const std::string block(4096, 'x');
  while (::write(ends[1], block.data(), block.size()) > 0) {
  }
  // Full; then blocking again, as a program's standard output is.
  ::fcntl(ends[1], F_SETFL, ::fcntl(ends[1], F_GETFL) & ~O_NONBLOCK);
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(ends[1], STDOUT_FILENO);
  bool interrupted = false;
  std::thread user([] { request_interrupt(); });
  try {
    StdoutConsole().line("\u2713 Subido: a.txt");
  } catch (const Interrupted&) {
    interrupted = true;
  }
  user.join();
  // Nothing may be reported while standard output is the full pipe.
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(ends[0]);
  ::close(ends[1]);
  reset_interrupt();
  EXPECT_TRUE(interrupted);
}
#endif

TEST(Environment, ValuesArriveInUtf8AndAnUnsetOneIsNothing) {
  const std::string value = "contrase\u00f1a \u2713";
#ifdef _WIN32
  ::SetEnvironmentVariableW(L"RESPALDO_TEST_VALUE", wide_from_utf8(value).c_str());
  ::SetEnvironmentVariableW(L"RESPALDO_TEST_UNSET", nullptr);
#else
  ::setenv("RESPALDO_TEST_VALUE", value.c_str(), 1);
  ::unsetenv("RESPALDO_TEST_UNSET");
#endif
  EXPECT_EQ(environment_variable("RESPALDO_TEST_VALUE"), value);
  EXPECT_EQ(environment_variable("RESPALDO_TEST_UNSET"), std::nullopt);
}

TEST(ProgramFolder, IsTheFolderOfTheRunningProgram) {
  EXPECT_TRUE(fs::is_regular_file(program_folder() / RESPALDO_TESTS_FILE_NAME)) << program_folder();
}

}  // namespace
}  // namespace respaldo
