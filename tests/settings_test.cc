// Reading the settings file: every problem is one clear message that names the
// setting or the file, before anything is connected.
#include "run/settings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>

#include "base/credential_store.h"
#include "base/failure.h"
#include "base/process.h"
#include "fs/path_text.h"
#include "hostkeys/known_hosts.h"
#include "run/password_source.h"
#include "ssh/host_key_algorithms.h"
#include "support/named_cases.h"
#ifdef _WIN32
#include <windows.h>
#include <wincred.h>

#include "base/win32.h"
#include "support/windows_program.h"
#endif
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/acting_as.h"
#include "support/ssh_test_server.h"
#include "support/subprocess.h"
#endif
#include "support/file_access.h"
#include "support/temp_dir.h"
#include "support/toml_text.h"

namespace respaldo {
namespace {

namespace fs = std::filesystem;
using testing::PrintTo;
using testing::TempDir;
using testing::toml_list;
using testing::write_file;

// An ECDSA key, of a type every build checks.
constexpr const char* kKey =
    "ecdsa-sha2-nistp256 AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBF9VJ6uy7C4NQk8Hk51KG0vNh4q6bf0JCUW31uDA"
    "hl2zNWKsabjjRqkBlxkm09mI1LWMitZ6bpy1tfkM5pcz1fI=";
// Stands beside kKey as a second type that can be checked, in the test of which key types are
// offered and in what order.
constexpr const char* kEd25519Key =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIH2rh8OlwOn/7112wmDEeSEVrlehkFTcpqnTangMabBA";
// A DSA key: libssh2 1.11 leaves DSA out, so no build checks these.
constexpr const char* kDssKey =
    "ssh-dss AAAAB3NzaC1kc3MAAACBANd4NjcXxT++yk4ln7xpaU974NazJ1ZReuEOEahHebiwqa2eBcYnAmi/a+Oqx42Lk/nUDfJ2RHSapyAzk/D/a+lLjB3otkYkHwatPWcwVDE/rtcJkyDIZqqMrDwYdvig16SEHacx64rO0H20QcmWE+vZwbRQjToExxAImpbRDZoXAAAAFQC3QUyxXFnV3/dgk9h/gfnMuvHiawAAAIAqMq5hPazoyXsZWKUxCpLutmWPbRnI76hr770Nv85ELB0le2Yafu3XsRO3mm6+sFt60mvRifDysToQFG5DRx+zoRIAqun9H7/xWLBGSzaQIrJ1XxE36mcaQytLGjYfmH+G7Sf2z31pGcD3b3/z/nX8offQrfoffVgFluQa8gkW7gAAAIEAsAuq1wEe+LunpX3YVw+ZPNfW3eBVRxdGWPdkejeME+zEZdpajqtYgOLEgX8HIygn9wgxyE80E6AUFI/mziHlLX4KxLxwkURY+KHr8Ribf6qTsnkrz7wh62vi6ZKro/CbVWBm1EbZDiRTIDEapzlQVyffarbOx4pMQt5vsg2tR6M=";
constexpr const char* kBase =
    "host = \"Backup.Example.test\"\n"
    "password = \"s3cret pass\"\n"
    "known_hosts = \"known_hosts\"\n";

// A path as a settings file holds it: UTF-8, "/" between the parts (a "\" in
// a TOML string in double quotes starts an escape).
std::string with_slashes(const fs::path& path) {
  // generic_u8string returns std::string in C++17 and std::u8string in C++20; copying through the
  // iterators compiles with both and keeps the bytes as they are.
  const auto text = path.generic_u8string();
  return std::string(text.begin(), text.end());
}

// Gives a test a temporary folder of its own with a known hosts file in it, and two ways to try a
// settings text: load() for one that should be accepted and error_of() for one that should be
// refused. Both write the text to the same file(), so a test can try many texts in a row, each
// replacing the one before. PasswordCommandTest and AccessListTest build on it.
class SettingsTest : public ::testing::Test {
 protected:
  // The one key is stored for port 223, the port used when the settings name none. A test that
  // sets another port or host therefore has to write a matching entry itself, or gets the "holds
  // no key" error.
  SettingsTest() {
    write_file(dir.path() / "known_hosts", std::string("# comment\n[backup.example.test]:223 ") + kKey + "\n");
  }
  // The file holds the password: it is its owner's alone, as it must be.
  SftpConfig load(const std::string& text, const char* env_password = nullptr) {
    // The file is written first and restricted afterwards, since the loader looks at the access as
    // it stands when it reads. Without the second step, a file left readable by the umask would be
    // refused for holding the password, and tests about other settings would fail for that reason.
    write_file(file(), text);
    testing::make_owner_only(file());
    return load_settings(file(), env_password);
  }
  // Turns a refusal into its text, so that tables of cases can compare strings. A SettingsError
  // alone is caught: another kind of exception leaves the function and fails the test.
  std::string error_of(const std::string& text, const char* env_password = nullptr) {
    try {
      load(text, env_password);
    } catch (const SettingsError& error) {
      return error.what();
    }
    // A text no case expects, so a setting that is wrongly accepted shows up as a readable
    // mismatch.
    return "(no error)";
  }
  // It lies in the same folder as the fixture's known_hosts, which is what makes the relative name
  // in kBase resolve.
  fs::path file() const { return dir.path() / "respaldo.toml"; }
  TempDir dir;
};

// Beyond host, password, known_hosts and site nothing is set, so the other values checked here are
// the loader's defaults. A changed default has to be changed here too.
TEST_F(SettingsTest, DefaultsAndTheSiteMakeTheRecord) {
  const SftpConfig config = load(std::string(kBase) + "site = \"example.com\"\n");
  // The host is kept as it was written; the lower-case form serves for finding the key and does
  // not replace it.
  EXPECT_EQ(config.SFTP_HOST, "Backup.Example.test");
  EXPECT_EQ(config.SFTP_USER, "tolvane");
  EXPECT_EQ(config.SFTP_PASS, "s3cret pass");
  EXPECT_EQ(config.SFTP_PORT, 223);
  EXPECT_EQ(config.LOCAL_FOLDER, "C:/Tolvane/Respaldo/Actual");
  // The site is put into the middle of the default remote folder: "example.com" becomes the part
  // after www/. The result ends with a slash.
  EXPECT_EQ(config.REMOTE_FOLDER, "/home/tolvane/www/example.com/ftpuser/bkups/");
  // The settings say just "known_hosts"; the record holds the whole path, so that it does not
  // depend on the folder the program was started in.
  EXPECT_EQ(config.KNOWN_HOSTS, utf8(dir.path() / "known_hosts"));
  EXPECT_EQ(config.TIMEOUT_SECONDS, 60);
  EXPECT_EQ(config.FILES_IN_FLIGHT, 64);
  EXPECT_EQ(config.RETRIES, 2);
  EXPECT_EQ(config.SESSIONS, kSessionsAuto);
  EXPECT_EQ(config.MAX_RATE, 0u);
  EXPECT_EQ(config.MIN_AGE_SECONDS, 0);
  // Where writers cannot be told, a file's age is the guard unless min_age is given.
  EXPECT_EQ(config.MIN_AGE_WRITERS_UNSEEN_SECONDS, 300);
  EXPECT_EQ(config.FAILED_FILES_EXIT_STATUS, 0);
  EXPECT_EQ(config.NOTIFY_COMMAND, std::vector<std::string>{});
  EXPECT_TRUE(config.RESUME);
  EXPECT_EQ(config.STATE_FOLDER, "");
}

// Several values sit exactly on a limit: timeout 3600, files_in_flight 1, sessions 16, min_age
// 31536000 and failed_files_exit_status 125. EachProblemIsNamed refuses their neighbours 3601, 0,
// 17, 31536001 and 126, so the two tests together pin the ranges and must be changed together.
TEST_F(SettingsTest, EveryKeyCanBeGiven) {
  // Port 2222 needs an entry of its own, because a key is looked up by host and port together and
  // the fixture's file has one for 223 alone. The file lies in another folder to show that an
  // absolute path is followed.
  write_file(dir.path() / "elsewhere" / "hosts", std::string("[backup.example.test]:2222 ") + kKey + "\n");
  const SftpConfig config = load(
      "host = \"backup.example.test\"\nport = 2222\nuser = \"u\"\npassword = \"p\"\n"
      "remote_folder = \"/srv/exact\"\nlocal_folder = \"/data/out/\"\ntimeout = 3600\nfiles_in_flight = 1\n"
      "sessions = 16\nmax_rate = 1048576\nmin_age = 31536000\nfailed_files_exit_status = 125\n"
      "notify_command = [\"mail\", \"-s\", \"respaldo\", \"root\"]\n"
      "known_hosts = \"" + with_slashes(dir.path() / "elsewhere" / "hosts") + "\"\n");
  EXPECT_EQ(config.SFTP_PORT, 2222);
  EXPECT_EQ(config.SFTP_USER, "u");
  // Kept exactly as given: no slash is added at the end, although the folder made from a site has
  // one.
  EXPECT_EQ(config.REMOTE_FOLDER, "/srv/exact");
  EXPECT_EQ(config.LOCAL_FOLDER, "/data/out/");
  EXPECT_EQ(config.TIMEOUT_SECONDS, 3600);
  EXPECT_EQ(config.FILES_IN_FLIGHT, 1);
  EXPECT_EQ(config.SESSIONS, 16);
  EXPECT_EQ(config.MAX_RATE, 1048576u);
  EXPECT_EQ(config.MIN_AGE_SECONDS, 31536000);
  // One given min_age fills both fields. Left out, they differ: 0 for ordinary files and 300 where
  // writers cannot be told.
  EXPECT_EQ(config.MIN_AGE_WRITERS_UNSEEN_SECONDS, 31536000);
  EXPECT_EQ(config.FAILED_FILES_EXIT_STATUS, 125);
  EXPECT_EQ(config.NOTIFY_COMMAND, (std::vector<std::string>{"mail", "-s", "respaldo", "root"}));
  // From here on each load sets one value on top of kBase, mostly the opposite end of its range or
  // a second accepted form, such as timeout 1, retries 0 and 10, and sessions as the word "auto".
  EXPECT_EQ(load(std::string(kBase) + "site = \"s\"\nfailed_files_exit_status = 3\n").FAILED_FILES_EXIT_STATUS, 3);
  EXPECT_EQ(load(std::string(kBase) + "site = \"s\"\nsessions = \"auto\"\n").SESSIONS, kSessionsAuto);
  EXPECT_EQ(load(std::string(kBase) + "site = \"s\"\ntimeout = 1\n").TIMEOUT_SECONDS, 1);
  EXPECT_EQ(load(std::string(kBase) + "site = \"s\"\nmin_age = 0\n").MIN_AGE_SECONDS, 0);
  EXPECT_EQ(load(std::string(kBase) + "site = \"s\"\nretries = 0\n").RETRIES, 0);
  EXPECT_EQ(load(std::string(kBase) + "site = \"s\"\nretries = 10\n").RETRIES, 10);
  // 0 given says the risk is accepted, for files whose writers cannot be told too.
  EXPECT_EQ(load(std::string(kBase) + "site = \"s\"\nmin_age = 0\n").MIN_AGE_WRITERS_UNSEEN_SECONDS, 0);
  // A given value below the default of 300 wins as it is; the larger of the two is not taken.
  EXPECT_EQ(load(std::string(kBase) + "site = \"s\"\nmin_age = 60\n").MIN_AGE_WRITERS_UNSEEN_SECONDS, 60);
  EXPECT_FALSE(load(std::string(kBase) + "site = \"s\"\nresume = false\n").RESUME);
  // A relative state folder is the settings file's neighbour, as local_folder is.
  EXPECT_EQ(load(std::string(kBase) + "site = \"s\"\nstate_folder = \"estado\"\n").STATE_FOLDER,
            utf8((dir.path() / "estado").make_preferred()));
}

// The environment's password alone; with the file's as well it is refused
// (see OneSourceTest), where it used to win in silence.
TEST_F(SettingsTest, ThePasswordFromTheEnvironmentIsTakenWhenTheFileGivesNone) {
  // The second argument plays the part of the environment variable, so the test does not have to
  // change the environment of its own process.
  const SftpConfig config =
      load("host = \"backup.example.test\"\nsite = \"s\"\nknown_hosts = \"known_hosts\"\n", "only env");
  EXPECT_EQ(config.SFTP_PASS, "only env");
  // PASSWORD_SOURCE records where the password came from: here the variable's name, for a password
  // in the file the file's path, for a command its shortened form.
  EXPECT_EQ(config.PASSWORD_SOURCE, "RESPALDO_PASSWORD");
  // Set but empty counts as not set, as it always did.
  EXPECT_EQ(load(std::string(kBase) + "site = \"s\"\n", "").PASSWORD_SOURCE, "the settings file " + utf8(file()));
}

// A table of texts with one expected fragment each. Where a limit is tested, the value is mostly
// the first one outside the range, such as 3601 for a timeout of at most 3600. Most rows start
// from kBase, so that the appended lines are the one thing wrong.
TEST_F(SettingsTest, EachProblemIsNamed) {
  // Complete but for the password. error_of() passes no environment password either, so this text
  // leaves the loader with no source at all.
  const std::string no_password = "host = \"backup.example.test\"\nsite = \"s\"\nknown_hosts = \"known_hosts\"\n";
  const struct {
    std::string text;
    // A part of the message that names the problem; the loader may put the file's name before it
    // and advice after it.
    std::string expected;
  } cases[] = {
      {"host = ", "cannot read the settings file"},
      {std::string(kBase) + "site = \"s\"\ncolour = \"blue\"\n", "unknown setting colour"},
      {"password = \"p\"\nsite = \"s\"\nknown_hosts = \"known_hosts\"\n", "host is required"},
      {no_password, "password is required"},
      {std::string(kBase), "site is required"},
      {std::string(kBase) + "site = \"a\"\nremote_folder = \"/x/\"\n", "cannot both be given"},
      {std::string(kBase) + "site = \"\"\n", "site must be one plain directory name"},
      {std::string(kBase) + "site = \".\"\n", "site must be one plain directory name"},
      {std::string(kBase) + "site = \"..\"\n", "site must be one plain directory name"},
      {std::string(kBase) + "site = \"a/b\"\n", "site must be one plain directory name"},
      {std::string(kBase) + "site = \"a\\\\b\"\n", "site must be one plain directory name"},
      {std::string(kBase) + "remote_folder = \"relative/\"\n", "remote_folder must be an absolute"},
      {std::string(kBase) + "site = \"s\"\nport = \"223\"\n", "port must be a whole number"},
      {std::string(kBase) + "site = \"s\"\nport = 70000\n", "port must be between 1 and 65535"},
      {std::string(kBase) + "site = \"s\"\nport = 0\n", "port must be between 1 and 65535"},
      {std::string(kBase) + "site = 5\n", "site must be a text"},
      {std::string(kBase) + "site = \"s\"\ntimeout = 0\n", "timeout must be between 1 and 3600 (seconds)"},
      {std::string(kBase) + "site = \"s\"\ntimeout = -60\n", "timeout must be between 1 and 3600 (seconds)"},
      {std::string(kBase) + "site = \"s\"\ntimeout = 3601\n", "timeout must be between 1 and 3600 (seconds)"},
      {std::string(kBase) + "site = \"s\"\ntimeout = 1.5\n", "timeout must be a whole number"},
      {std::string(kBase) + "site = \"s\"\ntimeout = \"60\"\n", "timeout must be a whole number"},
      {std::string(kBase) + "site = \"s\"\nfiles_in_flight = 0\n", "files_in_flight must be between 1 and 1024"},
      {std::string(kBase) + "site = \"s\"\nfiles_in_flight = 1025\n", "files_in_flight must be between 1 and 1024"},
      {std::string(kBase) + "site = \"s\"\nretries = -1\n", "retries must be between 0 and 10"},
      {std::string(kBase) + "site = \"s\"\nretries = 11\n", "retries must be between 0 and 10"},
      {std::string(kBase) + "site = \"s\"\nretries = true\n", "retries must be a whole number"},
      {std::string(kBase) + "site = \"s\"\nsessions = 0\n", "sessions must be \"auto\" or between 1 and 16"},
      {std::string(kBase) + "site = \"s\"\nsessions = 17\n", "sessions must be \"auto\" or between 1 and 16"},
      {std::string(kBase) + "site = \"s\"\nsessions = \"4\"\n", "sessions must be \"auto\" or between 1 and 16"},
      {std::string(kBase) + "site = \"s\"\nmax_rate = 1023\n", "max_rate must be between 1024 and 1099511627776 (bytes per second)"},
      {std::string(kBase) + "site = \"s\"\nmin_age = -1\n", "min_age must be between 0 and 31536000 (seconds)"},
      {std::string(kBase) + "site = \"s\"\nmin_age = 31536001\n", "min_age must be between 0 and 31536000 (seconds)"},
      {std::string(kBase) + "site = \"s\"\nmin_age = 600.5\n", "min_age must be a whole number"},
      {std::string(kBase) + "site = \"s\"\nmin_age = \"10m\"\n", "min_age must be a whole number"},
      {std::string(kBase) + "site = \"s\"\nresume = 1\n", "resume must be true or false"},
      {std::string(kBase) + "site = \"s\"\nverify = \"sha256\"\n", "verify must be \"auto\", \"size\" or \"content\""},
      {std::string(kBase) + "site = \"s\"\nverify = true\n", "verify must be a text"},
      {std::string(kBase) + "site = \"s\"\nnotify_command = \"mail root\"\n", "notify_command must be a list of texts"},
      {std::string(kBase) + "site = \"s\"\nnotify_command = []\n", "notify_command must name a program"},
      {std::string(kBase) + "site = \"s\"\nnotify_command = [\"\", \"x\"]\n", "notify_command must name a program"},
      {std::string(kBase) + "site = \"s\"\nnotify_command = [\"printf\", \"a\\u0000b\"]\n",
       "notify_command must not hold a NUL character"},
      {std::string(kBase) + "site = \"s\"\nstate_folder = \"\"\n",
       "state_folder must not be empty (resume = false turns resuming off)"},
      {std::string(kBase) + "site = \"s\"\nfailed_files_exit_status = -1\n",
       "failed_files_exit_status must be between 0 and 125"},
      {std::string(kBase) + "site = \"s\"\nfailed_files_exit_status = 126\n",
       "failed_files_exit_status must be between 0 and 125"},
      {std::string(kBase) + "site = \"s\"\nfailed_files_exit_status = \"3\"\n",
       "failed_files_exit_status must be a whole number"},
      {std::string(kBase) + "site = \"s\"\nuser = \"\"\n", "user must not be empty"},
      {std::string(kBase) + "site = \"s\"\nlog_file = \"\"\n", "log_file must not be empty"},
      {std::string(kBase) + "site = \"s\"\nlog_file = 1\n", "log_file must be a text"},
      {std::string(kBase) + "site = \"s\"\nlog_file_max_bytes = 1023\n",
       "log_file_max_bytes must be between 1024 and 1099511627776 (bytes)"},
      {std::string(kBase) + "site = \"s\"\nlog_file_max_bytes = 1099511627777\n",
       "log_file_max_bytes must be between 1024 and 1099511627776 (bytes)"},
      {std::string(kBase) + "site = \"s\"\nlog_file_max_bytes = \"10M\"\n", "log_file_max_bytes must be a whole number"},
      {"host = \"backup.example.test\"\npassword = \"p\"\nsite = \"s\"\n", "known_hosts is required"},
      {"host = \"backup.example.test\"\npassword = \"p\"\nsite = \"s\"\nknown_hosts = \"absent\"\n",
       "cannot read the known hosts file"},
      // The file holds the key for port 223, not for this port, and not for
      // another host.
      {std::string(kBase) + "site = \"s\"\nport = 22\n", "holds no key for backup.example.test"},
      {"host = \"other.test\"\npassword = \"p\"\nsite = \"s\"\nknown_hosts = \"known_hosts\"\n",
       "holds no key for [other.test]:223"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // No environment password is given, so a row's outcome depends on its text alone.
    const std::string error = error_of(c.text);
    EXPECT_NE(error.find(c.expected), std::string::npos) << error;
    // "s3cret" is part of kBase's password, so for the rows built on kBase this shows that an
    // error about another setting does not carry the password along.
    EXPECT_EQ(error.find("s3cret"), std::string::npos) << error;
  }
}

TEST_F(SettingsTest, AMiswrittenPasswordIsNamedWithoutQuotingIt) {
  const std::string rest = "host = \"backup.example.test\"\nsite = \"s\"\nknown_hosts = \"known_hosts\"\n";
  // Each miswritten the way the parser would quote: an unquoted word, an
  // unknown escape, a stray word after the value, an unclosed quote.
  for (const char* line : {"password = Zx7secret", "password = \"Zx\\7secret\"", "password = \"Zx6secret\" Zx7",
                           "  \"password\" = 'Zx7secret", "password=\"\"\"Zx7secret"}) {
    SCOPED_TRACE(line);
    const std::string error = error_of(rest + line + "\n");
    // The loader's own wording must replace the parser's here, since the parser would quote the
    // text around the mistake, and that text is the password.
    EXPECT_NE(error.find("(line 4): the password is not written as a text in quotes"), std::string::npos) << error;
    // Each of the secrets starts with Zx, so even a message that quotes just the beginning of one
    // is caught.
    EXPECT_EQ(error.find("Zx"), std::string::npos) << error;
    // Catches a message that names the character after the backslash: in "Zx\7secret" the unknown
    // escape is \7, and that 7 belongs to the password.
    EXPECT_EQ(error.find("'7'"), std::string::npos) << error;
  }
  // Other lines keep the parser's own description.
  EXPECT_NE(error_of(rest + "passwords = x\n").find("Error while parsing"), std::string::npos);
}

#ifndef _WIN32
// Both names exist but neither is a regular file, and the message must say so in place of a failed
// read or a missing key.
TEST_F(SettingsTest, AKnownHostsPathThatIsNoFileIsRefusedWithoutWaiting) {
  // Opening a FIFO for reading normally blocks until a writer opens it, and none comes here. A
  // loader that opened it in the plain way would stop the test at this case.
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir.path() / "folder");
  for (const char* name : {"fifo", "folder"}) {
    SCOPED_TRACE(name);
    // The names are relative, and the message is expected to hold the whole path beside the
    // settings file, so the check happens after the path has been resolved.
    const std::string error =
        error_of("host = \"backup.example.test\"\npassword = \"p\"\nsite = \"s\"\nknown_hosts = \"" +
                 std::string(name) + "\"\n");
    EXPECT_NE(error.find("cannot read the known hosts file " + utf8(dir.path() / name) + ": not a regular file"),
              std::string::npos)
        << error;
  }
}
#endif

// Calls load_settings() directly, because the fixture's load() would first create the file.
TEST_F(SettingsTest, AMissingFileIsNamed) {
  try {
    load_settings(dir.path() / "absent.toml", nullptr);
    FAIL();
  } catch (const SettingsError& error) {
    EXPECT_NE(std::string(error.what()).find("absent.toml"), std::string::npos);
  }
}

// Whatever the path names, the reading ends at once with the file named and
// the reason: a FIFO without a writer must not hold it, a device or a huge
// file must not fill the memory.
TEST_F(SettingsTest, OnlyARegularFileOfAtMostOneMebibyteIsReadAndAnythingElseIsNamedAtOnce) {
  // The four or five kinds of path are each read on a thread with a time limit. They are refused
  // for what they are before their content matters, so none of them is given valid settings.
  const fs::path folder = dir.path() / "folder.toml";
  fs::create_directory(folder);
  const fs::path large = dir.path() / "large.toml";
  // 1,048,577 bytes, one more than the limit. The end of the test reads a file of exactly
  // 1,048,576 bytes, so the two fix the limit to the byte.
  write_file(large, std::string(1024 * 1024 + 1, '#'));
  const fs::path missing = dir.path() / "absent.toml";
#ifdef _WIN32
  // The device that exists under this name in whatever folder, so no file has to be made for it.
  const fs::path device = "NUL";
#else
  // Reading /dev/zero has no end. The expected message speaks of the kind of file, not its size,
  // so the refusal must come from looking at the kind and not from running into the limit.
  const fs::path device = "/dev/zero";
  const fs::path fifo = dir.path() / "fifo.toml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
#endif
  const struct {
    fs::path file;
    std::string expected;
    // A missing file's message ends with the system's own reason, which differs between platforms,
    // so that row compares the start alone.
    bool whole = true;  // otherwise the start of the message
  } cases[] = {
      {folder, "the settings file " + utf8(folder) + " is not a regular file"},
      {device, "the settings file " + utf8(device) + " is not a regular file"},
#ifndef _WIN32
      {fifo, "the settings file " + utf8(fifo) + " is not a regular file"},
#endif
      {large, "the settings file " + utf8(large) + " is larger than 1 MiB"},
      {missing, "cannot read the settings file " + utf8(missing) + ": cannot open the file: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(utf8(c.file));
    // The load runs on a thread of its own so that the test can notice a reader that hangs. The
    // lambda refers to the row c, which stays valid because reading.get() below waits for the
    // thread before the loop goes on.
    auto reading = std::async(std::launch::async, [&c]() -> std::string {
      try {
        load_settings(c.file, nullptr);
        return "(no error)";
      } catch (const SettingsError& error) {
        return error.what();
      } catch (const std::exception& error) {
        // Turned into text rather than left to be thrown again by get(), so a wrong type of
        // exception fails the comparison for this row and the remaining rows still run.
        return std::string("(not a SettingsError) ") + error.what();
      }
    });
    // Reports the hang and goes on without leaving the loop: the thread still has to end, because
    // get() and the destructor of a future from std::async both wait for it.
    if (reading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "still reading after 10 s";
#ifndef _WIN32
      // A writer that comes and goes ends a reader stuck on the FIFO.
      const int writer = ::open(c.file.c_str(), O_WRONLY | O_NONBLOCK);
      // With O_NONBLOCK, opening a FIFO for writing fails at once when nobody is reading, so there
      // may be no descriptor to close. When it succeeds, the close gives the stuck reader an end
      // of file.
      if (writer >= 0) ::close(writer);
#endif
    }
    // Also the point where the thread is known to have ended, which the reference to c relies on.
    const std::string error = reading.get();
    if (c.whole) {
      EXPECT_EQ(error, c.expected);
    } else {
      EXPECT_EQ(error.rfind(c.expected, 0), 0u) << error;
    }
  }

  // Exactly 1 MiB is still read.
  std::string text = std::string(kBase) + "site = \"s\"\n#";
  // The text so far ends in "#", so the filler x characters belong to a comment and leave the
  // settings valid. Filled to 1,048,575 bytes, the text reaches exactly 1,048,576 with the line
  // feed.
  text.resize(1024 * 1024 - 1, 'x');
  text += "\n";
  // Goes through load(), which restricts the file first: this text holds a password, unlike those
  // in the table above.
  EXPECT_EQ(load(text).REMOTE_FOLDER, remote_folder_for_site("s"));
}

#ifndef _WIN32  // ssh-keygen hashes the names; it is not there under Windows
TEST_F(SettingsTest, HashedHostNamesAreFound) {
  const fs::path hosts = dir.path() / "known_hosts";
  // The -H option rewrites the file in place with the host names hashed, so the settings can go on
  // naming the same file.
  const auto hashed = testing::run_program({"ssh-keygen", "-q", "-H", "-f", hosts.string()});
  ASSERT_EQ(hashed.status, 0) << hashed.err;
  // Makes sure the name is really gone from the file; otherwise the load below could succeed by
  // finding it in clear text and show nothing about hashes.
  ASSERT_EQ(testing::read_file(hosts).find("backup.example.test"), std::string::npos);
  EXPECT_NO_THROW(load(std::string(kBase) + "site = \"s\"\n"));
  // The hash covers the host and port together, "[backup.example.test]:223", so port 224 must find
  // nothing. This rules out a lookup that accepts whatever hashed entry it meets.
  EXPECT_NE(error_of(std::string(kBase) + "site = \"s\"\nport = 224\n").find("holds no key"), std::string::npos);
}
#endif

// Saved by Notepad: a byte order mark and CR LF line ends; names outside ASCII
// in the values and in the file's own path.
TEST_F(SettingsTest, NamesOutsideAsciiInTheValuesAndTheFilesPathAreUtf8) {
  // The path is built from UTF-8 explicitly, because on Windows a path made from a plain char
  // string is read in the system's narrow encoding.
  const fs::path folder = dir.path() / path_from_utf8("Configuraci\u00f3n \u00f1");
  // This file too has a name outside ASCII and a CR LF line end, so the carriage return must not
  // become part of the key.
  write_file(folder / path_from_utf8("claves de A\u00f1o"), std::string("[backup.example.test]:223 ") + kKey + "\r\n");
  const fs::path file = folder / "respaldo.toml";
  write_file(file,
             "\xef\xbb\xbfhost = \"backup.example.test\"\r\npassword = \"contrase\u00f1a\"\r\nsite = \"s\"\r\n"
             "local_folder = \"C:/Copias/A\u00f1o\"\r\nknown_hosts = \"claves de A\u00f1o\"\r\n");
  // Needed here because the test writes the file itself, past load(), and the file holds a
  // password.
  testing::make_owner_only(file);
  const SftpConfig config = load_settings(file, nullptr);
  EXPECT_EQ(config.SFTP_PASS, "contrase\u00f1a");
  // Whole on Windows; elsewhere "C:/..." is a relative name, the settings file's neighbour.
  const fs::path local = path_from_utf8("C:/Copias/A\u00f1o");
  EXPECT_EQ(config.LOCAL_FOLDER, local.is_absolute() ? "C:/Copias/A\u00f1o" : utf8((folder / local).make_preferred()));
  // The name given in the file and the folder the file is in both hold letters outside ASCII;
  // joined, they must still come out as valid UTF-8.
  EXPECT_EQ(config.KNOWN_HOSTS, utf8(folder / path_from_utf8("claves de A\u00f1o")));

  // This text also lacks password, site and known_hosts, yet the message is expected to name the
  // unknown setting, so that check comes before the ones for required settings.
  write_file(file, "host = \"backup.example.test\"\ncolour = \"blue\"\n");
  try {
    load_settings(file, nullptr);
    ADD_FAILURE() << "no error";
  } catch (const SettingsError& error) {
    // Compared whole, so that the accented folder name in the message is checked letter by letter.
    EXPECT_EQ(std::string(error.what()), "settings file " + utf8(file) + ": unknown setting colour");
  }
}

// A backslash in double quotes starts an escape: "C:\respaldo\nightly" is a
// carriage return and a line feed in a path, refused with the way to write it.
TEST_F(SettingsTest, AControlCharacterInANameOrPathIsRefusedWithTheEscapeAndTheWayToWriteIt) {
  // The longer hint is for settings that name something on this machine: local_folder, known_hosts
  // and log_file. A Windows path makes sense there, so the message shows how to write one.
  constexpr const char* kPathHint =
      "; in double quotes \"\\\" starts an escape: write Windows paths in single quotes ('C:\\respaldo\\nightly') "
      "or with /";
  // The shorter hint, for host, user and remote_folder, where advice about Windows paths would
  // mislead.
  constexpr const char* kEscapeHint = "; in double quotes \"\\\" starts an escape";
  struct Case {
    std::string settings;  // the settings but the password, host and known_hosts as given
    std::string problem;   // after "settings file F: "
  };
  const std::string host = "host = \"backup.example.test\"\n";
  const std::string known_hosts = "known_hosts = \"known_hosts\"\n";
  const std::string site = "site = \"s\"\n";
  // Positions count characters from 1, not bytes. In "/data/Año" and a control character, the six
  // characters of "/data/" are followed by A, ñ and o at 7, 8 and 9, so the control character is
  // at 10; counted in bytes it would be 11, as ñ takes two. Where a value holds several, the first
  // is reported: "C:\respaldo\nightly" has the carriage return at 3 and a line feed later.
  const std::vector<Case> cases = {
      {host + known_hosts + site + "local_folder = \"C:\\respaldo\\nightly\"\n",
       "local_folder holds a control character (\\r at position 3)" + std::string(kPathHint)},
      {host + known_hosts + site + "local_folder = \"/data/A\u00f1o\\u0001\"\n",
       "local_folder holds a control character (\\u0001 at position 10)" + std::string(kPathHint)},
      {host + known_hosts + site + "local_folder = \"/data/x\\u007F\"\n",
       "local_folder holds a control character (\\u007F at position 8)" + std::string(kPathHint)},
      {"host = \"backup\\texample.test\"\n" + known_hosts + site,
       "host holds a control character (\\t at position 7)" + std::string(kEscapeHint)},
      {host + known_hosts + site + "user = \"tolvane\\n\"\n",
       "user holds a control character (\\n at position 8)" + std::string(kEscapeHint)},
      {host + known_hosts + "remote_folder = \"/srv\\backups\"\n",
       "remote_folder holds a control character (\\b at position 5)" + std::string(kEscapeHint)},
      {host + "known_hosts = \"C:\\files\\backup.hosts\"\n" + site,
       "known_hosts holds a control character (\\f at position 3)" + std::string(kPathHint)},
      {host + known_hosts + site + "log_file = \"C:\\respaldo\\night.log\"\n",
       "log_file holds a control character (\\r at position 3)" + std::string(kPathHint)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    // The password goes in front, so the settings are complete and the control character is the
    // one thing to refuse. The whole message is compared, including which of the two hints it ends
    // with.
    EXPECT_EQ(error_of("password = \"s3cret pass\"\n" + c.settings), "settings file " + utf8(file()) + ": " + c.problem);
  }

  // In single quotes a backslash is itself; elsewhere than on Windows such a
  // path is one relative name.
  const SftpConfig single = load(std::string(kBase) + site + "local_folder = 'C:\\respaldo\\nightly'\n");
  // The expected value follows the platform: on Windows this path is absolute and stays as
  // written, elsewhere it is put under the settings file's folder like other relative names.
  const fs::path windows_path = path_from_utf8("C:\\respaldo\\nightly");
  EXPECT_EQ(single.LOCAL_FOLDER, windows_path.is_absolute() ? "C:\\respaldo\\nightly"
                                                            : utf8((dir.path() / windows_path).make_preferred()));
}

// Leaving the setting out and writing "auto" must give the same mode. Other words, such as
// "sha256", are refused in EachProblemIsNamed.
TEST_F(SettingsTest, VerifyIsAutoUnlessSetToSizeOrContent) {
  EXPECT_EQ(load(std::string(kBase) + "site = \"s\"\n").VERIFY, VerifyMode::kAuto);
  EXPECT_EQ(load(std::string(kBase) + "site = \"s\"\nverify = \"size\"\n").VERIFY, VerifyMode::kSize);
  EXPECT_EQ(load(std::string(kBase) + "site = \"s\"\nverify = \"content\"\n").VERIFY, VerifyMode::kContent);
  EXPECT_EQ(load(std::string(kBase) + "site = \"s\"\nverify = \"auto\"\n").VERIFY, VerifyMode::kAuto);
}

// A relative local folder is the settings file's neighbour, as known_hosts
// is; one given whole is kept as written.
TEST_F(SettingsTest, ARelativeLocalFolderIsTakenFromTheSettingsFilesFolder) {
  // Builds the expected path as the loader does: joined to the settings file's folder and with the
  // platform's separators, but not normalised. So "../hermana" keeps its ".." and "copias/Actual/"
  // keeps its last separator.
  const auto beside = [&](const fs::path& relative) { return utf8((dir.path() / relative).make_preferred()); };
  // Written with "/" on Windows too, so that the row which expects it unchanged would notice a
  // conversion of the separators.
  const std::string absolute = with_slashes(dir.path() / "entera");
  struct Case {
    std::string local_folder;
    std::string expected;
  };
  for (const Case& c : std::vector<Case>{
           {"Actual", beside("Actual")},
           {"copias/Actual/", beside(fs::path("copias") / "Actual" / "")},
           {"../hermana", beside(fs::path("..") / "hermana")},
           // A path from a root stays exactly as written.
           {absolute, absolute},
       }) {
    SCOPED_TRACE(c.local_folder);
    const SftpConfig config = load(std::string(kBase) + "site = \"s\"\nlocal_folder = \"" + c.local_folder + "\"\n");
    EXPECT_EQ(config.LOCAL_FOLDER, c.expected);
  }
}

// No log unless one is named; a relative one is the settings file's
// neighbour, as known_hosts is, wherever the program was started.
TEST_F(SettingsTest, TheLogFileIsOptionalAndARelativeOneIsBesideTheSettings) {
  // Without log_file the field is empty, which stands for no log; the size limit has its default
  // of 10,485,760 bytes all the same.
  const SftpConfig none = load(std::string(kBase) + "site = \"s\"\n");
  EXPECT_EQ(none.LOG_FILE, "");
  EXPECT_EQ(none.LOG_FILE_MAX_BYTES, 10u * 1024 * 1024);
  // Unlike local_folder, an absolute log_file is expected with the platform's separators, which is
  // why its row below applies make_preferred. Outside Windows that changes nothing.
  const std::string absolute = with_slashes(dir.path() / "logs" / "respaldo.log");
  struct Case {
    std::string log_file;
    std::string expected;
  };
  for (const Case& c : std::vector<Case>{
           {"respaldo.log", utf8(dir.path() / "respaldo.log")},
           {"logs/respaldo.log", utf8((dir.path() / "logs" / "respaldo.log").make_preferred())},
           {absolute, utf8(path_from_utf8(absolute).make_preferred())},
       }) {
    SCOPED_TRACE(c.log_file);
    const SftpConfig config =
        load(std::string(kBase) + "site = \"s\"\nlog_file = \"" + c.log_file + "\"\nlog_file_max_bytes = 1024\n");
    EXPECT_EQ(config.LOG_FILE, c.expected);
    // 1024 is the smallest size accepted; EachProblemIsNamed refuses 1023.
    EXPECT_EQ(config.LOG_FILE_MAX_BYTES, 1024u);
  }
}

// A file that holds for the server only keys of a type respaldo cannot check
// (DSA, which libssh2 1.11 leaves out) says so, and names what would do instead.
TEST_F(SettingsTest, AKnownHostsFileWithOnlyKeysThatCannotBeCheckedIsNamedWithTheTypes) {
  // Replaces the fixture's file, so the DSA key is the one entry left for this host and port.
  // There is a key, and the answer must therefore differ from "holds no key".
  write_file(dir.path() / "known_hosts", std::string("[backup.example.test]:223 ") + kDssKey + "\n");
  const std::string error = error_of(std::string(kBase) + "site = \"s\"\n");
  // rfind with position 0 asks whether the message starts with this text. The list of types that
  // follows is left to the loop below, so its exact wording and order are not fixed here.
  EXPECT_EQ(error.rfind("the known hosts file " + utf8(dir.path() / "known_hosts") +
                            " holds for [backup.example.test]:223 only keys of types respaldo cannot check "
                            "(ssh-dss); add the server's key of a type it checks: ",
                        0),
            0u)
      << error;
  // The suggested command uses the host as the settings spell it, "Backup.Example.test", while the
  // first part of the message names the entry in lower case.
  for (const char* type : {"ssh-ed25519", "ecdsa-sha2-nistp256", "rsa-sha2-256",
                           "\"ssh-keyscan -t ed25519 -p 223 Backup.Example.test\""}) {
    EXPECT_NE(error.find(type), std::string::npos) << error;
  }
}

TEST_F(SettingsTest, KeysThatCannotBeCheckedAreLeftOutOfTheOffer) {
  // Three keys for the same host and port: DSA first, then Ed25519, then ECDSA. The unusable one
  // comes first, so a reader that stopped at it would miss the other two.
  write_file(dir.path() / "known_hosts", std::string("[backup.example.test]:223 ") + kDssKey +
                                             "\n[backup.example.test]:223 " + kEd25519Key +
                                             "\n[backup.example.test]:223 " + kKey + "\n");
  // Asks the known hosts code directly, without a settings file. Offering a type that cannot be
  // checked could make the server present just that key, and the connection would fail although a
  // usable key is on file.
  EXPECT_EQ(host_key_preference(utf8(dir.path() / "known_hosts"), "backup.example.test", 223),
            (std::vector<std::string>{"ssh-ed25519", "ecdsa-sha2-nistp256"}));
}

// No fixture is needed: the function works on the three values alone, and the paths in the table
// do not have to exist.
TEST(SettingsFileLocation, TheCommandLineWinsThenTheEnvironmentOtherwiseBesideTheProgram) {
  struct Case {
    const char* command_line;
    const char* env_config;
    fs::path expected;
  };
  // An empty text counts as not given, for the command line as for the environment: "" with
  // /etc/r.toml gives /etc/r.toml, and an empty variable falls through to the program's folder.
  for (const Case& c : std::vector<Case>{
           {"/home/a/cli.toml", "/etc/r.toml", "/home/a/cli.toml"},
           {"/home/a/cli.toml", nullptr, "/home/a/cli.toml"},
           {nullptr, "/etc/r.toml", "/etc/r.toml"},
           {"", "/etc/r.toml", "/etc/r.toml"},
           {nullptr, nullptr, "/opt/respaldo/respaldo.toml"},
           {nullptr, "", "/opt/respaldo/respaldo.toml"},
       }) {
    EXPECT_EQ(settings_file_location(c.command_line, c.env_config, "/opt/respaldo"), c.expected)
        << (c.command_line ? c.command_line : "(none)") << " / " << (c.env_config ? c.env_config : "(none)");
  }
}

// ---- Where the password comes from ----

constexpr const char* kWithoutPassword =
    "host = \"backup.example.test\"\nsite = \"s\"\nknown_hosts = \"known_hosts\"\n";

// A command, what it prints (or does), and what the loader makes of it.
struct PasswordCommandCase {
  std::string name;
  // The program and its arguments as separate texts, written to the settings file as a TOML list.
  std::vector<std::string> argv;
  std::string password;   // when it works
  std::string error_end;  // otherwise: the message's start after the command's name
  // Written to the file as the timeout setting. Rows whose command has to be stopped use 1, so
  // that they end after a second and not after a minute.
  int timeout = 60;
};

// One test body serves commands that work and commands that fail: an empty error_end marks a row
// that must give a password.
class PasswordCommandTest : public SettingsTest, public ::testing::WithParamInterface<PasswordCommandCase> {};

// What every failing command prints (POSIX: built from octal escapes, Windows:
// a variable's value), so that the message naming the command cannot hold it
// by way of the command's own text.
#ifdef _WIN32
constexpr const char* kPrinted = "Windows_NT";
#else
// The failing commands write it as '\114eaked'. Octal 114 is 76, the letter L, so printf produces
// "Leaked" while the word itself does not occur in the command. If it turns up in a message, it
// came from the command's output.
constexpr const char* kPrinted = "Leaked";
#endif

// How the messages name a command: its program as the settings give it, and
// "..." for its arguments.
std::string named_command(const std::vector<std::string>& argv) {
  // For a command with arguments, the closing bracket of the one-item list is cut off and ", ...]"
  // put in its place, so sh with two arguments is named as sh and an ellipsis. A program without
  // arguments is shown as the whole list.
  const std::string program = toml_list({argv.front()});
  return "password_command " + (argv.size() > 1 ? program.substr(0, program.size() - 1) + ", ...]" : program);
}

TEST_P(PasswordCommandTest, TheFirstLineIsThePasswordAndEveryFailureNamesTheProgramOnly) {
  const auto& c = GetParam();
  // The environment password stays unset, so the command is the one source and its result decides
  // the outcome.
  const std::string text = std::string(kWithoutPassword) + "timeout = " + std::to_string(c.timeout) +
                           "\npassword_command = " + toml_list(c.argv) + "\n";
  // However the command behaves, the loading ends: at the latest when the
  // timeout setting stops it.
  auto loading = std::async(std::launch::async, [&]() -> std::pair<std::string, std::string> {
    // Both outcomes come back as a pair: the password and its source, or "(error)" and the
    // message. The lambda refers to text and the row, and both outlive the thread, because the
    // future is destroyed first and its destructor waits.
    try {
      const SftpConfig config = load(text);
      return {config.SFTP_PASS, config.PASSWORD_SOURCE};
    } catch (const SettingsError& error) {
      return {"(error)", error.what()};
    }
  });
  // Fails the row when the loader does not come back. The rows with a timeout of 1 s should be far
  // below this limit.
  ASSERT_EQ(loading.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "still loading after 60 s";
  const auto [password, said] = loading.get();
  const std::string named = named_command(c.argv);
  if (c.error_end.empty()) {
    EXPECT_EQ(password, c.password) << said;
    // On success the second text is PASSWORD_SOURCE, which uses the same short form as the errors
    // and so does not show the arguments either.
    EXPECT_EQ(said, named);
    return;
  }
  EXPECT_EQ(password, "(error)");
  // Compares the beginning alone, because some messages go on with the system's own words, as the
  // Windows row for a program that cannot be started does.
  EXPECT_EQ(said.rfind(named + c.error_end, 0), 0u) << said;
  // Output of a failed command may be part of a secret, so it must not be quoted, whether it came
  // on standard output or on the error stream.
  EXPECT_EQ(said.find(kPrinted), std::string::npos) << said;
  // Nor its arguments, which may hold a secret of their own.
  for (std::size_t i = 1; i < c.argv.size(); ++i) {
    // Arguments of up to three characters, such as "-c" or "300", are left out because they could
    // occur in a message by chance.
    if (c.argv[i].size() > 3) {
      EXPECT_EQ(said.find(c.argv[i]), std::string::npos) << said;
    }
  }
}

// Some rows mark borders. 65,536 characters without a line end are still a password, one more is
// too much. A command that closes its output but runs on is waited for, so the end of its output
// does not count as its end. In the row about arguments, printf repeats "%s|" for each of the six,
// so a bar follows each one and an expansion by a shell would be visible. A command that prints a
// password but fails gives none.
const PasswordCommandCase kPasswordCommandCases[] = {
#ifdef _WIN32
    PasswordCommandCase{"PrintsThePasswordOnItsFirstLine", {"cmd", "/c", "echo S3cret pass& echo second line"},
                        "S3cret pass", ""},
    PasswordCommandCase{"FailsWithAnExitStatus", {"cmd", "/c", "echo %OS%& exit 3"}, "",
                        " failed with exit status 3"},
    PasswordCommandCase{"CannotBeStarted", {"respaldo-no-such-program"}, "", " failed: cannot start it: "},
    PasswordCommandCase{"PrintsNothing", {"cmd", "/c", "rem"}, "", " printed no password (its first line is empty)"},
    PasswordCommandCase{"PrintsAnEmptyFirstLine", {"cmd", "/c", "echo.& echo %OS%"}, "",
                        " printed no password (its first line is empty)"},
    PasswordCommandCase{"RunsBeyondTheTimeout", {"ping", "-n", "300", "127.0.0.1"}, "",
                        " did not end within 1 s (the timeout setting); it was stopped", 1},
    PasswordCommandCase{"StartsAProgramThatRunsBeyondTheTimeout", {"cmd", "/c", "ping -n 300 127.0.0.1 >nul"}, "",
                        " did not end within 1 s (the timeout setting); it was stopped", 1},
    PasswordCommandCase{"PrintsMoreThan64KiB", {"cmd", "/c", "for /l %i in (1,1,100000) do @echo %OS%"}, "",
                        " printed more than 64 KiB; it was stopped"}
#else
    PasswordCommandCase{"PrintsThePasswordOnItsFirstLine", {"printf", "S3cret pass\\nsecond line\\n"},
                        "S3cret pass", ""},
    PasswordCommandCase{"EndsItsLineWithCrLf", {"printf", "S3cret\\r\\n"}, "S3cret", ""},
    PasswordCommandCase{"EndsWithoutALineEnd", {"printf", "S3cret"}, "S3cret", ""},
    PasswordCommandCase{"GetsItsArgumentsAsGivenWithoutAShell",
                        {"printf", "%s|", "a b", "$HOME", "*", "'q'", "`id`;", "\"x\\y\""},
                        "a b|$HOME|*|'q'|`id`;|\"x\\y\"|", ""},
    PasswordCommandCase{"FillsTheOutputLimitExactly", {"sh", "-c", "head -c 65536 /dev/zero | tr '\\000' x"},
                        std::string(65536, 'x'), ""},
    PasswordCommandCase{"FailsWithAnExitStatus", {"sh", "-c", "printf '\\114eaked'; exit 3"}, "",
                        " failed with exit status 3"},
    PasswordCommandCase{"ComplainsOnItsErrorStreamAndFails", {"sh", "-c", "printf '\\114eaked' >&2; exit 1"}, "",
                        " failed with exit status 1"},
    PasswordCommandCase{"CannotBeStarted", {"respaldo-no-such-program"}, "",
                        " failed: cannot start it: No such file or directory"},
    PasswordCommandCase{"IsNotAProgram", {"/dev/null"}, "", " failed: cannot start it: Permission denied"},
    PasswordCommandCase{"IsKilledByASignal", {"sh", "-c", "printf '\\114eaked'; kill -9 $$"}, "",
                        " was ended by signal 9"},
    PasswordCommandCase{"PrintsNothing", {"true"}, "", " printed no password (its first line is empty)"},
    PasswordCommandCase{"PrintsAnEmptyFirstLine", {"printf", "\\n\\114eaked\\n"}, "",
                        " printed no password (its first line is empty)"},
    PasswordCommandCase{"RunsBeyondTheTimeout", {"sleep", "300"}, "",
                        " did not end within 1 s (the timeout setting); it was stopped", 1},
    PasswordCommandCase{"ClosesItsOutputAndRunsOn", {"sh", "-c", "printf '\\114eaked'; exec >&-; sleep 300"}, "",
                        " did not end within 1 s (the timeout setting); it was stopped", 1},
    PasswordCommandCase{"PrintsMoreThan64KiB", {"sh", "-c", "printf '\\114eaked\\n'; exec yes"}, "",
                        " printed more than 64 KiB; it was stopped"}
#endif
};

// Each row runs as a test of its own, so one failing command does not keep the others from being
// tried.
INSTANTIATE_TEST_SUITE_P(Commands, PasswordCommandTest, ::testing::ValuesIn(kPasswordCommandCases), testing::CaseName());

TEST_F(SettingsTest, APasswordCommandThatIsNoListOfTextsIsNamed) {
  const struct {
    const char* setting;
    const char* expected;
  } cases[] = {
      {"password_command = \"secret-tool lookup respaldo backup\"", "password_command must be a list of texts"},
      {"password_command = [\"secret-tool\", 5]", "password_command must be a list of texts"},
      {"password_command = []", "password_command must name a program"},
      {"password_command = [\"\", \"x\"]", "password_command must name a program"},
      {"password_command = [\"printf\", \"a\\u0000b\"]", "password_command must not hold a NUL character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    // Nothing else gives a password here, so the message cannot be about two sources.
    const std::string error = error_of(std::string(kWithoutPassword) + c.setting + "\n");
    EXPECT_NE(error.find(c.expected), std::string::npos) << error;
  }
}

// More than one way to give the password is refused, naming them all, before
// any command runs; so is a run whose other settings are wrong.
TEST_F(SettingsTest, OnlyOneWayToGiveThePasswordIsTaken) {
  // The command creates this file when it runs, which lets the test tell whether it ran, apart
  // from what the loader answered.
  const fs::path ran = dir.path() / "ran";
#ifdef _WIN32
  const std::vector<std::string> command = {"cmd", "/c", "type nul > " + utf8(ran) + "& echo S3cret"};
#else
  // Creates the mark and then prints the password, so the same command serves the refused cases
  // and the accepted one at the end.
  const std::vector<std::string> command = {"sh", "-c", "touch '" + utf8(ran) + "'; echo S3cret"};
#endif
  const std::string in_file = "password = \"S3cret\"\n";
  const std::string by_command = "password_command = " + toml_list(command) + "\n";
  // The sources are then listed in a fixed order, file, command, environment, whichever of them
  // are given.
  const std::string given_twice =
      "settings file " + utf8(file()) + ": the password is given more than one way: ";
  // The last row has a single password source but a bad port. Its command must not run either, so
  // the other settings are checked before the password is fetched.
  const struct {
    const char* what;
    std::string settings;
    const char* environment;
    std::string expected;
  } cases[] = {
      {"file and environment", in_file, "S3cret",
       given_twice + "password (in the settings file) and RESPALDO_PASSWORD (in the environment); give it one way only"},
      {"file and command", in_file + by_command, nullptr,
       given_twice + "password (in the settings file) and password_command (in the settings file); give it one way only"},
      {"command and environment", by_command, "S3cret",
       given_twice +
           "password_command (in the settings file) and RESPALDO_PASSWORD (in the environment); give it one way only"},
      {"all three", in_file + by_command, "S3cret",
       given_twice + "password (in the settings file), password_command (in the settings file) and RESPALDO_PASSWORD "
                     "(in the environment); give it one way only"},
      {"command with a settings problem", by_command + "port = 0\n", nullptr,
       "settings file " + utf8(file()) + ": port must be between 1 and 65535"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(error_of(std::string(kWithoutPassword) + c.settings, c.environment), c.expected);
    // The mark is not removed between rows, so after a command that ran too early the rows that
    // follow fail as well; look at the first failure.
    EXPECT_FALSE(fs::exists(ran)) << "the command ran";
  }
  // Each way alone is taken, and named for the check.
  EXPECT_EQ(load(std::string(kWithoutPassword) + by_command).PASSWORD_SOURCE, named_command(command));
  // Shows that the command does leave its mark, without which the checks for its absence above
  // would prove nothing.
  EXPECT_TRUE(fs::exists(ran));
  EXPECT_EQ(load(std::string(kWithoutPassword) + in_file).PASSWORD_SOURCE, "the settings file " + utf8(file()));
  // An empty password in the file is an error of its own, while an empty environment variable
  // counts as not set.
  EXPECT_EQ(error_of(std::string(kWithoutPassword) + "password = \"\"\n"),
            "settings file " + utf8(file()) + ": password must not be empty");
#ifndef _WIN32
  // With no source at all, the message lists the ways to give one. The whole text is compared
  // outside Windows alone.
  EXPECT_EQ(error_of(kWithoutPassword), "settings file " + utf8(file()) +
                                            ": password is required: set password_command or password in the file, "
                                            "or the environment variable RESPALDO_PASSWORD");
#endif
}

#ifndef _WIN32
// A settings file that holds the password is its owner's alone: any
// permission for its group or for others is refused, with the command that
// fixes it, which a shell then runs as given. Without a password in it, the
// mode is the administrator's business.
TEST_F(SettingsTest, ASettingsFileWithThePasswordMustBeItsOwnersAlone) {
  // The space, the single quotes and the ñ are there for the fix command, which must quote this
  // path so that a shell reads it back unchanged.
  const fs::path folder = dir.path() / "Año 'x' y";
  fs::create_directories(folder);
  // The settings name known_hosts without a folder, and it is looked for beside the settings file,
  // which here is in this subfolder.
  fs::copy_file(dir.path() / "known_hosts", folder / "known_hosts");
  const fs::path settings = folder / "respaldo.toml";
  const std::string with_password = std::string(kWithoutPassword) + "password = \"S3cret\"\n";
  // Prints the same password, so the accepted rows can share one check although this file does not
  // hold the password itself.
  const std::string with_command = std::string(kWithoutPassword) + "password_command = [\"echo\", \"S3cret\"]\n";
  // With the password in the file, a single bit for the group or for others is enough for a
  // refusal, even the execute bit alone as in 0610 and 0601. The last two rows have mode 0644 but
  // no password in the file and are accepted.
  const struct {
    mode_t mode;
    std::string text;
    const char* environment;
    bool refused;
  } cases[] = {
      {0600, with_password, nullptr, false}, {0400, with_password, nullptr, false},
      {0640, with_password, nullptr, true},  {0604, with_password, nullptr, true},
      {0644, with_password, nullptr, true},  {0650, with_password, nullptr, true},
      {0610, with_password, nullptr, true},  {0601, with_password, nullptr, true},
      {0644, with_command, nullptr, false},  {0644, kWithoutPassword, "S3cret", false},
  };
  for (const auto& c : cases) {
    char mode[8];
    // Four octal digits and the final NUL take five of the eight bytes. The message under test
    // shows the mode in the same form.
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.mode));
    SCOPED_TRACE(std::string(mode) + (c.text == with_password ? " with the password" : " without it"));
    // Written afresh: the case before may have left it read-only, which only root could write through.
    fs::remove(settings);
    write_file(settings, c.text);
    // Set after writing, so the mode is exactly the row's and does not depend on the umask.
    ASSERT_EQ(::chmod(settings.c_str(), c.mode), 0);
    std::string error = "(no error)";
    try {
      EXPECT_EQ(load_settings(settings, c.environment).SFTP_PASS, "S3cret");
    } catch (const SettingsError& refusal) {
      error = refusal.what();
    }
    if (!c.refused) {
      EXPECT_EQ(error, "(no error)");
      continue;
    }
    // Inside single quotes a shell cannot escape a quote, so each one in the path closes the
    // quoted text, adds \' and opens it again: 'x' becomes '\''x'\''.
    const std::string fix = "chmod 600 '" + utf8(dir.path()) + "/Año '\\''x'\\'' y/respaldo.toml'";
    EXPECT_EQ(error, "the settings file " + utf8(settings) + " holds the password and its mode " + mode +
                         " gives other accounts access to it; let only its owner read it: " + fix);
    // Runs the command just as the message gives it, which checks the quoting with a real shell;
    // the load that follows shows that the new mode is accepted.
    const auto fixed = testing::run_program({"sh", "-c", fix});
    ASSERT_EQ(fixed.status, 0) << fixed.err;
    EXPECT_EQ(load_settings(settings, nullptr).SFTP_PASS, "S3cret");
  }
}
#endif

#ifndef _WIN32
// Whoever may change the settings file chooses what respaldo runs
// (password_command) and where it writes (log_file), with the rights of the
// account that runs it. So the file belongs to that account or to root, and
// nobody else may write to it, as OpenSSH requires of its configuration;
// anything else is refused before the command runs.
struct OwnerCase {
  const char* name;
  bool as_test_account;  // otherwise root runs it
  // kRunner depends on the row: the test account where as_test_account is set, otherwise root. The
  // others name a fixed account.
  enum class Owner { kRunner, kRoot, kTestAccount, kNobody } owner;
  mode_t mode;
  std::string problem;  // empty: accepted
};

// Needs root, because the test gives files to other accounts and acts as one of them. Each row
// sets owner and mode, loads as the row's account, and for a refusal runs the command from the
// message and loads again.
TEST(SettingsOwner, OnlyTheRunningAccountOrRootMayOwnAndChangeTheSettingsFile) {
  RESPALDO_REQUIRE_ROOT();
  const testing::TestAccount& account = testing::test_account();
  // The beginning shared by two rows; the name of the account that runs respaldo follows the
  // bracket.
  const std::string nobody = "belongs to the account nobody (uid 65534), neither to the account that runs respaldo (";
  using Owner = OwnerCase::Owner;
  // Mode 0644 is accepted, as the file holds a command and not the password, so reading it is no
  // matter here. 0664 is reported for the group and 0646 for other accounts; 0666 opens it to
  // both, and the message speaks of other accounts. A wrong owner and a wrong mode are reported
  // together.
  const OwnerCase cases[] = {
      {"the runner's own", true, Owner::kRunner, 0644, ""},
      {"root's, run by another account", true, Owner::kRoot, 0644, ""},
      {"root's, run by root", false, Owner::kRoot, 0600, ""},
      {"another account's, run by root", false, Owner::kTestAccount, 0600,
       "belongs to the account " + account.user + " (uid " + std::to_string(account.uid) +
           "), neither to the account that runs respaldo (root) nor to root"},
      {"another account's", true, Owner::kNobody, 0644, nobody + account.user + ") nor to root"},
      {"writable by its group", true, Owner::kRunner, 0664, "has the mode 0664, which lets its group change it"},
      {"writable by others", true, Owner::kRoot, 0646, "has the mode 0646, which lets other accounts change it"},
      {"both", true, Owner::kNobody, 0666,
       nobody + account.user + ") nor to root, and has the mode 0666, which lets other accounts change it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The test account has to enter this folder and read what is in it, whatever mode the folder
    // was created with.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    // Where the command would leave its mark, whoever runs it.
    const fs::path marks = dir.path() / "marks";
    fs::create_directory(marks);
    // Open to everyone, like a system's temporary folder. If the test account could not write
    // here, a missing mark would not show that the command was held back.
    ASSERT_EQ(::chmod(marks.c_str(), 01777), 0);
    const fs::path ran = marks / "password_command ran";
    const fs::path log = marks / "respaldo.log";
    write_file(dir.path() / "known_hosts", std::string("[backup.example.test]:223 ") + kKey + "\n");
    const fs::path file = dir.path() / "respaldo.toml";
    write_file(file, std::string(kWithoutPassword) + "password_command = " +
                         toml_list({"sh", "-c", "touch '" + ran.string() + "'; echo S3cret"}) + "\nlog_file = \"" +
                         log.string() + "\"\n");
    const uid_t runner = c.as_test_account ? account.uid : 0;
    // Translates the row's owner into a uid. 65534 is the one the messages above give for nobody.
    const uid_t owner = c.owner == Owner::kRunner        ? runner
                        : c.owner == Owner::kRoot        ? 0
                        : c.owner == Owner::kTestAccount ? account.uid
                                                         : 65534;
    // A group of -1 leaves the file's group as it is, so just the owner changes.
    ASSERT_EQ(::chown(file.c_str(), owner, static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);

    std::string error = "(no error)";
    {
      // The inner block ends the acting before the checks and the fix below, which run as root
      // again.
      std::optional<testing::ActingAs> acting;
      if (c.as_test_account) acting.emplace(account);
      try {
        EXPECT_EQ(load_settings(file, nullptr).SFTP_PASS, "S3cret");
      } catch (const SettingsError& refusal) {
        error = refusal.what();
      }
    }
    if (c.problem.empty()) {
      EXPECT_EQ(error, "(no error)");
      // The password came from the command, so an accepted file must also have left the mark.
      EXPECT_TRUE(fs::exists(ran));
      continue;
    }
    EXPECT_EQ(error.rfind("the settings file " + file.string() + " " + c.problem +
                              "; whoever can change it chooses the commands respaldo runs and the files it writes, "
                              "with the rights of the account that runs it: ",
                          0),
              0u)
        << error;
    // A refusal that came after the command had run would be too late, as the command is exactly
    // what someone else could have chosen.
    EXPECT_FALSE(fs::exists(ran));
    // The command given fixes it, run as root.
    const std::string fix = error.substr(error.rfind(": ") + 2);
    const auto fixed = testing::run_program({"sh", "-c", fix});
    ASSERT_EQ(fixed.status, 0) << fix << ": " << fixed.err;
    // The second load is made by the same account as the first, so the fix must suit the one that
    // runs respaldo and not just root. Declared after dir, acting is destroyed before it, so the
    // folder is removed as root.
    std::optional<testing::ActingAs> acting;
    if (c.as_test_account) acting.emplace(account);
    EXPECT_EQ(load_settings(file, nullptr).SFTP_PASS, "S3cret") << fix;
  }
}

// The whole program: a file another account owns ends it with 2 before the
// command it names runs and before the log it names is touched.
TEST(SettingsOwner, ARunWithAnotherAccountsSettingsFileStopsBeforeAnythingItNames) {
  // The program runs as root here, which makes the test account's file another account's.
  RESPALDO_REQUIRE_ROOT();
  const testing::TestAccount& account = testing::test_account();
  TempDir dir;
  const fs::path ran = dir.path() / "password_command ran";
  const fs::path log = dir.path() / "respaldo.log";
  write_file(dir.path() / "known_hosts", std::string("[backup.example.test]:223 ") + kKey + "\n");
  const fs::path file = dir.path() / "respaldo.toml";
  write_file(file, std::string(kWithoutPassword) + "password_command = " +
                       toml_list({"sh", "-c", "touch '" + ran.string() + "'; echo S3cret"}) + "\nlog_file = \"" +
                       log.string() + "\"\n");
  ASSERT_EQ(::chown(file.c_str(), account.uid, account.gid), 0);
  // The empty text stands for an ordinary run without an action; both forms must stop at the same
  // point.
  for (const std::string action : {"--check", ""}) {
    std::vector<std::string> argv = {RESPALDO_BINARY, "--config", file.string()};
    if (!action.empty()) argv.push_back(action);
    const auto result = testing::run_program(argv);
    // 2 is the status for a problem with the settings, unlike the 1 a refused login ends with.
    EXPECT_EQ(result.status, 2) << result.err;
    EXPECT_EQ(result.err.rfind("respaldo: the settings file " + file.string() + " belongs to the account " +
                                   account.user,
                               0),
              0u)
        << result.err;
    EXPECT_FALSE(fs::exists(ran));
    // Root could have written the log in this folder, so its absence shows that the program
    // stopped before opening it.
    EXPECT_FALSE(fs::exists(log));
  }
}
#endif

#ifdef _WIN32
// The Windows form of the same rule: no entry of the file's access list may
// let Everyone, Users, Authenticated Users or Guests read it.
struct AccessListCase {
  std::string name;
  // In the order in which they stand in the list, which is also how Windows goes through them.
  std::vector<testing::AccessEntry> entries;
  std::string readers;  // empty: accepted
  // The groups the fix removes by name: entries the file holds itself survive
  // icacls /grant:r, which replaces only the named accounts' entries.
  std::string removed;
  // Who else may change the file, which refuses it whatever it holds; empty:
  // nobody.
  std::string writers = "";
};

// Each row is tried twice: on a list built in memory, and on a real file through the loader where
// the system keeps the list as written.
class AccessListTest : public SettingsTest, public ::testing::WithParamInterface<AccessListCase> {};

using Who = testing::AccessEntry::Who;

// The rule on the list in memory, in Windows' own ACL structures, whatever
// the file system under the test keeps (wine keeps only a Unix mode).
TEST_P(AccessListTest, TheRuleFindsWhoElseMayRead) {
  const auto& c = GetParam();
  // Holds the list's bytes and must live until other_readers_of_access_list() has returned, since
  // that gets just a pointer into it.
  const std::vector<unsigned char> list = testing::make_access_list(c.entries);
  const OtherReaders readers = other_readers_of_access_list(list.data(), file());
  if (c.readers.empty()) {
    // Rows in which others may write but not read also end here: this function answers for
    // reading, and the right to change the file is tested with the loader.
    EXPECT_EQ(readers.who, "");
    EXPECT_EQ(readers.fix, "");
    return;
  }
  EXPECT_EQ(readers.who, c.readers + " may read it");
  const std::string quoted_file = "\"" + utf8(file()) + "\"";
  // After this beginning comes the account running the test, whose name is not fixed, so the text
  // is checked in pieces around it.
  EXPECT_EQ(readers.fix.rfind("icacls " + quoted_file + " /inheritance:r /grant:r ", 0), 0u) << readers.fix;
  const std::string grants = ":R Administrators:F SYSTEM:F";
  const std::string removal = " && icacls " + quoted_file + " /remove:g " + c.removed;
  // What follows the fixed grants must be the removal of the named groups, or nothing. An
  // inherited entry needs no removal, since /inheritance:r already drops it.
  EXPECT_EQ(readers.fix.substr(readers.fix.find(grants) + grants.size()), c.removed.empty() ? "" : removal)
      << readers.fix;
}

// The same on a file, read by the settings loader, where the system keeps the
// list as written.
TEST_P(AccessListTest, ASettingsFileThatHoldsThePasswordMustBeItsOwnersAlone) {
  const auto& c = GetParam();
  // The content comes first and the list is set on the finished file.
  write_file(file(), std::string(kWithoutPassword) + "password = \"S3cret\"\n");
  if (!testing::set_access_list(file(), c.entries)) {
    GTEST_SKIP() << "this system does not keep these entries as written (wine makes an access list up from a Unix "
                    "mode, and can show only Everyone); TheRuleFindsWhoElseMayRead covers the rule";
  }
  std::string error = "(no error)";
  try {
    EXPECT_EQ(load_settings(file(), nullptr).SFTP_PASS, "S3cret");
  } catch (const SettingsError& refusal) {
    error = refusal.what();
  }
  // Tested before readers, because AuthenticatedUsersMayDoAll has both: the loader must then
  // complain about the right to change the file, not about reading.
  if (!c.writers.empty()) {
    // Whoever may change it could name any command: refused first.
    EXPECT_EQ(error.rfind("the settings file " + utf8(file()) + " lets " + c.writers +
                              " change it; whoever can change it chooses the commands respaldo runs",
                          0),
              0u)
        << error;
    return;
  }
  if (c.readers.empty()) {
    EXPECT_EQ(error, "(no error)");
    return;
  }
  EXPECT_EQ(error.rfind("the settings file " + utf8(file()) + " holds the password and " + c.readers +
                            " may read it; let only its owner read it: icacls \"" + utf8(file()) +
                            "\" /inheritance:r /grant:r ",
                        0),
            0u)
      << error;

  // Without the password in it, the same file is accepted.
  write_file(file(), kWithoutPassword);
  // Set again after the rewriting, so that the second load meets the same entries and the missing
  // password is the one difference.
  testing::set_access_list(file(), c.entries);
  EXPECT_EQ(load_settings(file(), "S3cret").SFTP_PASS, "S3cret");
}

// Reading counts in whichever form it is granted, generic, as a set or as the single right to the
// data. Changing the permissions counts as changing the file, since whoever can do that can grant
// themselves the rest. An entry marked for inheritance only does not apply to the file itself.
// Everyone is named before Users although the row lists Users first, so the order of the names
// does not follow the list.
const AccessListCase kAccessListCases[] = {
    {"TheOwnerAlone", {{Who::kMe, FILE_ALL_ACCESS}}, "", ""},
    {"EveryoneMayRead", {{Who::kMe, FILE_ALL_ACCESS}, {Who::kEveryone, FILE_GENERIC_READ}}, "Everyone", "Everyone"},
    {"UsersMayReadGenerically", {{Who::kMe, FILE_ALL_ACCESS}, {Who::kUsers, GENERIC_READ}}, "Users", "Users"},
    {"AuthenticatedUsersMayDoAll",
     {{Who::kMe, FILE_ALL_ACCESS}, {Who::kAuthenticatedUsers, GENERIC_ALL}},
     "Authenticated Users",
     "\"Authenticated Users\"",
     "Authenticated Users"},
    {"GuestsMayReadTheData", {{Who::kMe, FILE_ALL_ACCESS}, {Who::kGuests, FILE_READ_DATA}}, "Guests", "Guests"},
    {"EveryoneAndUsersMayRead",
     {{Who::kUsers, FILE_GENERIC_READ}, {Who::kMe, FILE_ALL_ACCESS}, {Who::kEveryone, FILE_GENERIC_READ}},
     "Everyone and Users",
     "Everyone Users"},
    {"EveryoneMayOnlyWrite", {{Who::kMe, FILE_ALL_ACCESS}, {Who::kEveryone, FILE_WRITE_DATA}}, "", "", "Everyone"},
    {"UsersMayAppend", {{Who::kMe, FILE_ALL_ACCESS}, {Who::kUsers, FILE_APPEND_DATA}}, "", "", "Users"},
    {"EveryoneMayChangeThePermissions", {{Who::kMe, FILE_ALL_ACCESS}, {Who::kEveryone, WRITE_DAC}}, "", "", "Everyone"},
    {"EveryoneOnlyForWhatAFolderWouldHold",
     {{Who::kMe, FILE_ALL_ACCESS}, {Who::kEveryone, FILE_GENERIC_READ, true, OBJECT_INHERIT_ACE | INHERIT_ONLY_ACE}},
     "",
     ""},
    {"EveryoneDeniedReading", {{Who::kEveryone, FILE_GENERIC_READ, false}, {Who::kMe, FILE_ALL_ACCESS}}, "", ""},
    // Denied first, Windows would not let Everyone read; the rule does not
    // weigh one entry against another and refuses the file all the same.
    {"EveryoneDeniedAndAllowed",
     {{Who::kEveryone, FILE_GENERIC_READ, false}, {Who::kMe, FILE_ALL_ACCESS}, {Who::kEveryone, FILE_GENERIC_READ}},
     "Everyone",
     "Everyone"},
    {"EveryoneByInheritance",
     {{Who::kMe, FILE_ALL_ACCESS}, {Who::kEveryone, FILE_GENERIC_READ, true, INHERITED_ACE}},
     "Everyone",
     ""},
};

INSTANTIATE_TEST_SUITE_P(Entries, AccessListTest, ::testing::ValuesIn(kAccessListCases), testing::CaseName());

// On Windows a file with no access list at all is open to everyone, unlike one whose list is
// empty, which lets nobody in.
TEST_F(SettingsTest, AFileWithoutAnAccessListMayBeReadByEveryone) {
  const OtherReaders readers = other_readers_of_access_list(nullptr, file());
  EXPECT_EQ(readers.who, "it has no access list, so everyone may read it");

  write_file(file(), std::string(kWithoutPassword) + "password = \"S3cret\"\n");
  // Fails where the system puts a list of its own in place of the removed one; the loader could
  // then not meet this case.
  if (!testing::remove_access_list(file())) {
    GTEST_SKIP() << "this system does not keep a file without an access list (wine gives it one that lets Everyone "
                    "read, refused as such by the Everyone case)";
  }
  std::string error = "(no error)";
  try {
    load_settings(file(), nullptr);
  } catch (const SettingsError& refusal) {
    error = refusal.what();
  }
  // Says "change" where the rule above said "read": without a list both are possible, and the
  // loader checks who may change the file first.
  EXPECT_EQ(error.rfind("the settings file " + utf8(file()) + " has no access list, so everyone may change it; ",
                        0),
            0u)
      << error;
}
#endif


}  // namespace
}  // namespace respaldo
