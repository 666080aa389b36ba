// The real program's command line and settings, with no server at all: what
// it refuses, and that it refuses it before connecting.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>
#include <sys/stat.h>

#include "support/ssh_test_server.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace respaldo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::run_program;
using testing::TempDir;
using testing::write_file;

// The command line and the settings, with no server at all.
TEST(Program, HelpAndVersionPrintAndAnythingElseIsRefused) {
  const auto help = run_program({RESPALDO_BINARY, "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("usage: respaldo"), std::string::npos);
  EXPECT_NE(help.out.find("respaldo --check"), std::string::npos);
  EXPECT_NE(help.out.find("--config wins"), std::string::npos) << help.out;
  // The version, the commit when the build knows it, and the libraries it runs with.
  const auto version = run_program({RESPALDO_BINARY, "--version"});
  EXPECT_EQ(version.status, 0);
  // regex_match has to cover the whole output, so exactly these two lines may be printed:
  // "respaldo 1.2.3" alone passes the first part, and so does "respaldo 1.2.3 (abc)", but an extra
  // line before or after fails.
  EXPECT_TRUE(std::regex_match(version.out, std::regex("respaldo [0-9]+\\.[0-9]+\\.[0-9]+( \\([^)]+\\))?\n"
                                                        "libssh2 [0-9][^,]*, OpenSSL [0-9][^\n]*\n")))
      << version.out;

  struct Refused {
    std::vector<std::string> arguments;
    std::string error;  // the first line on standard error
  };
  // Where several arguments are wrong, the first one is named: "a" "b" complains of a alone. A
  // repeated option is refused even if its value differs, as with x.toml and y.toml, and other
  // options between the two do not hide the repeat.
  for (const Refused& c : std::vector<Refused>{
           {{"--dry-run"}, "respaldo: unknown argument: --dry-run"},
           {{"a", "b"}, "respaldo: unknown argument: a"},
           {{"--check", "extra"}, "respaldo: unknown argument: extra"},
           {{"--config"}, "respaldo: --config needs the settings file's name"},
           {{"--config", "x.toml", "--config", "y.toml"}, "respaldo: --config given more than once"},
           {{"--check", "--save-password"}, "respaldo: only one of --check and --save-password may be given"},
           {{"--check", "--check"}, "respaldo: --check given twice"},
           {{"--save-password", "--config", "x.toml", "--save-password"}, "respaldo: --save-password given twice"},
       }) {
    std::vector<std::string> argv{RESPALDO_BINARY};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    // The settings file named here does not exist, yet each expected error is about the arguments.
    // The command line therefore has to be judged before the settings are opened.
    const auto refused = run_program(argv, {"RESPALDO_CONFIG=/nonexistent/respaldo.toml"});
    EXPECT_EQ(refused.status, 2) << c.error;
    EXPECT_EQ(refused.out, "");
    // Only the first line is compared in full, because the usage text follows it. With no newline
    // at all, find gives npos and substr takes the whole text.
    EXPECT_EQ(refused.err.substr(0, refused.err.find('\n')), c.error);
    // The leading newline in the pattern makes the usage start a line of its own after the error.
    EXPECT_NE(refused.err.find("\nusage: respaldo"), std::string::npos) << refused.err;
  }
}

// --config names the settings file, and wins over RESPALDO_CONFIG.
TEST(Program, ConfigOnTheCommandLineWinsOverTheEnvironment) {
  // Both files hold a site with a slash, which is refused with a message naming the file. That
  // message shows which file was read, and no server is needed to find out.
  TempDir dir;
  write_file(dir.path() / "cli.toml", "host = \"127.0.0.1\"\nsite = \"from/cli\"\n");
  write_file(dir.path() / "env.toml", "host = \"127.0.0.1\"\nsite = \"from/env\"\n");
  const std::string env = "RESPALDO_CONFIG=" + (dir.path() / "env.toml").string();
  const std::string cli = (dir.path() / "cli.toml").string();
  // The option is tried in both spellings, "--config FILE" and "--config=FILE", and on either side
  // of --check, so its place must not matter.
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{RESPALDO_BINARY, "--config", cli},
        std::vector<std::string>{RESPALDO_BINARY, "--config=" + cli},
        std::vector<std::string>{RESPALDO_BINARY, "--check", "--config", cli},
        std::vector<std::string>{RESPALDO_BINARY, "--config", cli, "--check"}}) {
    const auto result = run_program(argv, {env});
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.err.find("cli.toml: site must be one plain directory name"), std::string::npos) << result.err;
  }
  // The counterpart without --config: the same environment entry does take effect, so the runs
  // above passed because the option won and not because the variable was ignored.
  const auto from_environment = run_program({RESPALDO_BINARY, "--check"}, {env});
  EXPECT_NE(from_environment.err.find("env.toml: site must be"), std::string::npos) << from_environment.err;
}

TEST(Program, SettingsProblemsExitWithTwoBeforeConnecting) {
  TempDir dir;
  // The site is what gets refused. The password is there so that the error text can be searched
  // for it below.
  write_file(dir.path() / "respaldo.toml", "host = \"127.0.0.1\"\npassword = \"Sekr3t-pw\"\nsite = \"a/b\"\n");
  // The check reads the settings the same way.
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{RESPALDO_BINARY}, std::vector<std::string>{RESPALDO_BINARY, "--check"}}) {
    SCOPED_TRACE(argv.size() == 1 ? "run" : "check");
    const auto result = run_program(argv, {"RESPALDO_CONFIG=" + (dir.path() / "respaldo.toml").string()});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("site must be one plain directory name"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("Sekr3t"), std::string::npos);
    // A file that is absent ends with the same status as one with a bad value, and the message has
    // to name it.
    const auto missing = run_program(argv, {"RESPALDO_CONFIG=" + (dir.path() / "absent.toml").string()});
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find("absent.toml"), std::string::npos);
  }
}

// Where the password may come from is settled before anything is connected:
// one way only, and a settings file that holds it is its owner's alone.
TEST(Program, APasswordGivenTwiceOrInAFileOthersMayReadExitsWithTwo) {
  TempDir dir;
  const fs::path file = dir.path() / "respaldo.toml";
  // The known_hosts setting below names this file without a folder, and its entry is for port
  // 2222, the port in the settings.
  write_file(dir.path() / "known_hosts", "[127.0.0.1]:2222 " + testing::generate_other_public_key("ed25519") + "\n");
  write_file(file, "host = \"127.0.0.1\"\nport = 2222\npassword = \"Sekr3t-pw\"\nsite = \"s\"\n"
                   "known_hosts = \"known_hosts\"\n");
  const struct {
    const char* what;
    mode_t mode;
    std::vector<std::string> environment;
    std::string err;
  } cases[] = {
      {"also in the environment", 0600, {"RESPALDO_PASSWORD=Sekr3t-env"},
       "respaldo: settings file " + file.string() +
           ": the password is given more than one way: password (in the settings file) and RESPALDO_PASSWORD (in "
           "the environment); give it one way only\n"},
      {"readable by others", 0644, {},
       "respaldo: the settings file " + file.string() +
           " holds the password and its mode 0644 gives other accounts access to it; let only its owner read it: "
           "chmod 600 " + file.string() + "\n"},
  };
  // Each case has one fault only: mode 0600 rules out the complaint about access in the first, and
  // the second puts no password in the environment.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // chmod sets the mode outright, whatever the umask gave the file when it was written, and
    // undoes the mode left by the case before.
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    for (const char* argument : {"", "--check"}) {
      std::vector<std::string> argv = {RESPALDO_BINARY};
      // The empty string stands for a plain run. It is left out of argv, since passing it on would
      // hand the program an empty argument.
      if (*argument != '\0') argv.push_back(argument);
      auto environment = c.environment;
      environment.push_back("RESPALDO_CONFIG=" + file.string());
      const auto result = run_program(argv, environment);
      EXPECT_EQ(result.status, 2);
      EXPECT_EQ(result.out, "");
      // Comparing the whole text also proves that neither password is shown, as the expected
      // messages contain only the names of their sources.
      EXPECT_EQ(result.err, c.err);
    }
  }
}

TEST(Program, SavePasswordIsForWindowsOnly) {
  // The settings file does not exist, but the error expected is about the platform, so the option
  // is refused without the file being needed.
  const auto result = run_program({RESPALDO_BINARY, "--save-password"}, {"RESPALDO_CONFIG=/nonexistent/respaldo.toml"});
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "respaldo: --save-password is for Windows only, where it saves the password in the Credential Manager; "
            "here give the password through password_command (see the README)\n");
}

TEST(Program, ASettingsFileThatIsAFifoExitsWithTwoAtOnce) {
  TempDir dir;
  const fs::path fifo = dir.path() / "respaldo.toml";
  // Opening a FIFO for reading normally blocks until something opens it for writing, and nothing
  // does so here. The program reaches its message only if it finds out the file's type without
  // waiting for a writer.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto result = run_program({RESPALDO_BINARY}, {"RESPALDO_CONFIG=" + fifo.string()}, 10s);
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.err, "respaldo: the settings file " + fifo.string() + " is not a regular file\n");
}

}  // namespace
}  // namespace respaldo
