// Running the command that hands the password over: the command line Windows
// gets, and what the running itself must guarantee that the settings' own
// tests (tests/password_sources_test.cc) cannot see: what the program
// inherits, that a stopped command leaves nothing running, and that the
// user's interruption ends the wait.
#include "base/run_command.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "base/failure.h"
#include "base/interrupt.h"
#include "support/named_cases.h"
#include "support/temp_dir.h"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#else
#include <csignal>
#include <fstream>
#include <sstream>
#endif

namespace respaldo {
namespace {

using namespace std::chrono_literals;
using testing::PrintTo;

struct CommandLineCase {
  std::string name;
  std::vector<std::string> argv;
  std::string line;
};

class WindowsCommandLineTest : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(WindowsCommandLineTest, QuotesEachArgumentAsTheCRuntimeSplitsIt) {
  const auto& c = GetParam();
  EXPECT_EQ(windows_command_line(c.argv), c.line);
#ifdef _WIN32
  // Windows' own splitter takes the line back apart into the same argv.
  int count = 0;
  const std::wstring line(c.line.begin(), c.line.end());  // the cases are ASCII
  wchar_t** parts = ::CommandLineToArgvW(line.c_str(), &count);
  ASSERT_NE(parts, nullptr);
  std::vector<std::string> split;
  for (int i = 0; i < count; ++i) {
    const std::wstring part(parts[i]);
    split.emplace_back(part.begin(), part.end());
  }
  ::LocalFree(parts);
  EXPECT_EQ(split, c.argv);
#endif
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, WindowsCommandLineTest,
    ::testing::Values(
        CommandLineCase{"PlainWordsStayAsTheyAre", {"secret-tool", "lookup", "respaldo"}, "secret-tool lookup respaldo"},
        CommandLineCase{"BackslashesInAPathStayAsTheyAre", {"prog", "C:\\Keys\\vault.kdbx"}, "prog C:\\Keys\\vault.kdbx"},
        CommandLineCase{"SpacesAndTabsAreQuoted", {"prog", "a b", "c\td"}, "prog \"a b\" \"c\td\""},
        CommandLineCase{"AnEmptyArgumentIsKept", {"prog", "", "x"}, "prog \"\" x"},
        CommandLineCase{"AQuoteIsEscaped", {"prog", "say \"hi\""}, "prog \"say \\\"hi\\\"\""},
        CommandLineCase{"BackslashesBeforeAQuoteAreDoubled", {"prog", "a\\\\\"b"}, "prog \"a\\\\\\\\\\\"b\""},
        CommandLineCase{"ATrailingBackslashInQuotesIsDoubled", {"prog", "C:\\My Keys\\"}, "prog \"C:\\My Keys\\\\\""},
        CommandLineCase{"AProgramPathWithSpacesIsQuotedWithoutEscapes",
                        {"C:\\Program Files\\KeePassXC\\keepassxc-cli.exe", "show"},
                        "\"C:\\Program Files\\KeePassXC\\keepassxc-cli.exe\" show"},
        CommandLineCase{"ShellCharactersMeanNothing", {"prog", "%PATH%", "a&b", "|", "$HOME"},
                        "prog %PATH% a&b | $HOME"}),
    testing::CaseName());

TEST(WindowsCommandLine, WhatCannotBeHandedOverIsRefused) {
  EXPECT_THROW(windows_command_line({}), Failure);
  EXPECT_THROW(windows_command_line({""}), Failure);
  EXPECT_THROW(windows_command_line({"pro\"g"}), Failure);
  EXPECT_THROW(windows_command_line({"prog", std::string("a\0b", 3)}), Failure);
}

// The wait for a command that never ends is cut short by the user: Ctrl+C
// must not have to wait for the timeout setting.
TEST(RunCommand, TheUsersInterruptionStopsTheCommandAndEndsTheWait) {
  install_interrupt_handler();
#ifdef _WIN32
  const std::vector<std::string> argv = {"ping", "-n", "300", "127.0.0.1"};
#else
  const std::vector<std::string> argv = {"sleep", "300"};
#endif
  auto running = std::async(std::launch::async, [&]() -> std::string {
    try {
      run_command_for_output(argv, 300s, 1024 * 1024);
      return "(it ended)";
    } catch (const Interrupted&) {
      return "interrupted";
    }
  });
  // The command is started (or about to be) when the user interrupts; either
  // way the wait ends.
  std::this_thread::sleep_for(200ms);
  request_interrupt();
  const bool ended = running.wait_for(60s) == std::future_status::ready;
  reset_interrupt();
  ASSERT_TRUE(ended) << "still waiting for the command 60 s after the interruption";
  EXPECT_EQ(running.get(), "interrupted");
}

// The notice's command gets the run's outcome in variables of its own and
// never the password, which may have come to this program in its
// environment; the rest of the environment passes on.
TEST(RunCommand, TheEnvironmentIsChangedAsAskedAndTheRestPassesOn) {
#ifdef _WIN32
  ::SetEnvironmentVariableW(L"RESPALDO_TEST_KEPT", L"kept");
  ::SetEnvironmentVariableW(L"RESPALDO_PASSWORD", L"secret");
  ::SetEnvironmentVariableW(L"RESPALDO_TEST_SET", L"before");
  const std::vector<std::string> argv = {"cmd", "/c", "set RESPALDO_"};
#else
  ::setenv("RESPALDO_TEST_KEPT", "kept", 1);
  ::setenv("RESPALDO_PASSWORD", "secret", 1);
  ::setenv("RESPALDO_TEST_SET", "before", 1);
  const std::vector<std::string> argv = {"env"};
#endif
  CommandEnvironment environment;
  environment.set = {{"RESPALDO_TEST_SET", "after"}, {"RESPALDO_TEST_NEW", "3"}};
  environment.removed = {"RESPALDO_PASSWORD"};
  const CommandOutcome outcome = run_command_for_output(argv, 60s, 1024 * 1024, environment);
#ifdef _WIN32
  ::SetEnvironmentVariableW(L"RESPALDO_TEST_KEPT", nullptr);
  ::SetEnvironmentVariableW(L"RESPALDO_PASSWORD", nullptr);
  ::SetEnvironmentVariableW(L"RESPALDO_TEST_SET", nullptr);
#else
  ::unsetenv("RESPALDO_TEST_KEPT");
  ::unsetenv("RESPALDO_PASSWORD");
  ::unsetenv("RESPALDO_TEST_SET");
#endif
  ASSERT_EQ(outcome.end, CommandOutcome::End::kExited);
  std::string output = outcome.output;
  output.erase(std::remove(output.begin(), output.end(), '\r'), output.end());
  output = "\n" + output;
  EXPECT_NE(output.find("\nRESPALDO_TEST_KEPT=kept\n"), std::string::npos) << output;
  EXPECT_NE(output.find("\nRESPALDO_TEST_SET=after\n"), std::string::npos) << output;
  EXPECT_EQ(output.find("RESPALDO_TEST_SET=before"), std::string::npos) << output;
  EXPECT_NE(output.find("\nRESPALDO_TEST_NEW=3\n"), std::string::npos) << output;
  EXPECT_EQ(output.find("secret"), std::string::npos) << output;
  EXPECT_EQ(output.find("RESPALDO_PASSWORD"), std::string::npos) << output;
}

// A command run for its effect alone: its exit status comes back, and one
// that does not end in time is stopped.
TEST(RunCommand, ACommandRunForItsEffectGivesItsStatusAndIsStoppedAtTheTimeLimit) {
#ifdef _WIN32
  const std::vector<std::string> exits_7 = {"cmd", "/c", "exit 7"};
  const std::vector<std::string> hangs = {"ping", "-n", "300", "127.0.0.1"};
#else
  // Its output goes to the null device.
  const std::vector<std::string> exits_7 = {"sh", "-c", "[ \"$(readlink /proc/$$/fd/1)\" = /dev/null ] && exit 7"};
  const std::vector<std::string> hangs = {"sleep", "300"};
#endif
  const CommandOutcome ended = run_command(exits_7, 60s);
  EXPECT_EQ(ended.end, CommandOutcome::End::kExited);
  EXPECT_EQ(ended.code, 7);
  const auto started = std::chrono::steady_clock::now();
  const CommandOutcome stopped = run_command(hangs, 1s);
  EXPECT_EQ(stopped.end, CommandOutcome::End::kTimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  EXPECT_THROW(run_command({"respaldo-no-such-program"}, 10s), Failure);
}

#ifdef _WIN32
// A program the command starts may hold the output open long after the
// command has ended (an agent of a secret store): the command's own end ends
// the wait, with what it printed, not the time limit. Here a cmd.exe of its
// own holds it for 8 s, past the limit of 4 s.
TEST(RunCommand, TheCommandsOwnEndEndsTheWaitWhateverItLeftHoldingItsOutput) {
  const CommandOutcome outcome = run_command_for_output(
      {"cmd", "/c", "start /b cmd /c \"ping -n 9 127.0.0.1 >nul\" & echo S3cret& exit 4"}, 4s, 64 * 1024);
  EXPECT_EQ(outcome.end, CommandOutcome::End::kExited) << outcome.output;
  EXPECT_EQ(outcome.code, 4);
  EXPECT_EQ(outcome.output.substr(0, outcome.output.find_first_of("\r\n")), "S3cret");
}
#endif

#ifndef _WIN32
// This program ignores SIGPIPE (and the clean-up SIGIO); a command that
// inherited that would, inside a pipeline of its own, keep writing into a
// closed pipe instead of ending.
TEST(RunCommand, TheCommandStartsWithNoSignalIgnoredOrBlocked) {
  install_interrupt_handler();
  ASSERT_EQ(std::signal(SIGPIPE, SIG_IGN), SIG_IGN);
  const CommandOutcome outcome = run_command_for_output({"cat", "/proc/self/status"}, 60s, 64 * 1024);
  ASSERT_EQ(outcome.end, CommandOutcome::End::kExited);
  // The standard signals (1 to 31); glibc's own spawn leaves its two internal
  // real-time signals ignored, which no program sees.
  const auto standard_signals = [&](const std::string& field) -> unsigned long long {
    const auto at = outcome.output.find("\n" + field + ":\t");
    if (at == std::string::npos) return ~0ull;
    return std::stoull(outcome.output.substr(at + field.size() + 3, 16), nullptr, 16) & 0x7fffffffull;
  };
  EXPECT_EQ(standard_signals("SigIgn"), 0u) << outcome.output;
  EXPECT_EQ(standard_signals("SigBlk"), 0u) << outcome.output;
}

TEST(RunCommand, ItsInputIsTheNullDevice) {
  const CommandOutcome outcome =
      run_command_for_output({"sh", "-c", "cat; readlink /proc/self/fd/0"}, 60s, 64 * 1024);
  EXPECT_EQ(outcome.end, CommandOutcome::End::kExited);
  EXPECT_EQ(outcome.output, "/dev/null\n");
}

// Whether process `pid` is gone (or a zombie waiting for init): nothing of it
// runs any more.
bool gone(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

// A program the command starts may leave its process group and hold the
// output open long after the command has ended (an agent of a secret store
// that makes itself a daemon): the command's own end ends the wait, with
// what it printed, not the time limit.
TEST(RunCommand, TheCommandsOwnEndEndsTheWaitWhateverItLeftHoldingItsOutput) {
  const CommandOutcome outcome = run_command_for_output(
      {"sh", "-c", "setsid sleep 300 2>/dev/null & echo $!; echo S3cret; exit 4"}, 20s, 64 * 1024);
  std::istringstream lines(outcome.output);
  std::string pid;
  std::string password;
  std::getline(lines, pid);
  std::getline(lines, password);
  if (!pid.empty() && pid.find_first_not_of("0123456789") == std::string::npos) ::kill(std::stoi(pid), SIGKILL);
  EXPECT_EQ(outcome.end, CommandOutcome::End::kExited) << outcome.output;
  EXPECT_EQ(outcome.code, 4);
  EXPECT_EQ(password, "S3cret");
}

// A script stopped at the time limit takes what it started with it: a
// `sleep` left behind would hold the output open and run on for minutes.
TEST(RunCommand, ACommandStoppedAtTheTimeLimitLeavesNothingRunning) {
  const CommandOutcome outcome =
      run_command_for_output({"sh", "-c", "sleep 300 & echo $!; wait"}, 1s, 64 * 1024);
  ASSERT_EQ(outcome.end, CommandOutcome::End::kTimedOut);
  std::istringstream lines(outcome.output);
  std::string pid;
  ASSERT_TRUE(std::getline(lines, pid)) << "the script printed no pid";
  // The kill is sent before the function returns; the kernel may take a
  // moment to finish the process off.
  bool ended = gone(pid);
  for (int i = 0; i < 100 && !ended; ++i) {
    std::this_thread::sleep_for(50ms);
    ended = gone(pid);
  }
  EXPECT_TRUE(ended) << "the script's sleep (pid " << pid << ") still runs";
  if (!ended) ::kill(std::stoi(pid), SIGKILL);
}

// Only the command itself is waited for: what it leaves running once it has
// ended (a mail program's delivery) is its own, and is not stopped.
TEST(RunCommand, ACommandRunForItsEffectIsNotWaitedForBeyondItsOwnEnd) {
  testing::TempDir dir;
  const std::string pid_file = (dir.path() / "pid").string();
  const auto started = std::chrono::steady_clock::now();
  const CommandOutcome outcome = run_command({"sh", "-c", "sleep 30 & echo $! > \"$0\"", pid_file}, 20s);
  EXPECT_EQ(outcome.end, CommandOutcome::End::kExited);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  const std::string pid = testing::read_file(pid_file).substr(0, testing::read_file(pid_file).find('\n'));
  ASSERT_FALSE(pid.empty());
  EXPECT_FALSE(gone(pid));
  ::kill(std::stoi(pid), SIGKILL);
}
#endif

}  // namespace
}  // namespace respaldo
