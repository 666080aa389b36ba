// Reading the settings file: every problem is one clear message that names the
// setting or the file, before anything is connected.
#include "run/settings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "base/failure.h"
#include "fs/local_files.h"
#include "hostkeys/known_hosts.h"
#include "ssh/host_key_algorithms.h"
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/subprocess.h"
#endif
#include "support/temp_dir.h"

namespace respaldo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// An ECDSA key, of a type every build checks.
constexpr const char* kKey =
    "ecdsa-sha2-nistp256 AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBF9VJ6uy7C4NQk8Hk51KG0vNh4q6bf0JCUW31uDA"
    "hl2zNWKsabjjRqkBlxkm09mI1LWMitZ6bpy1tfkM5pcz1fI=";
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
  const auto text = path.generic_u8string();
  return std::string(text.begin(), text.end());
}

class SettingsTest : public ::testing::Test {
 protected:
  SettingsTest() {
    write_file(dir.path() / "known_hosts", std::string("# comment\n[backup.example.test]:223 ") + kKey + "\n");
  }
  SftpConfig load(const std::string& text, const char* env_password = nullptr) {
    write_file(file(), text);
    return load_settings(file(), env_password);
  }
  std::string error_of(const std::string& text, const char* env_password = nullptr) {
    try {
      load(text, env_password);
    } catch (const SettingsError& error) {
      return error.what();
    }
    return "(no error)";
  }
  fs::path file() const { return dir.path() / "respaldo.toml"; }
  TempDir dir;
};

TEST_F(SettingsTest, DefaultsAndTheSiteMakeTheRecord) {
  const SftpConfig config = load(std::string(kBase) + "site = \"example.com\"\n");
  EXPECT_EQ(config.SFTP_HOST, "Backup.Example.test");
  EXPECT_EQ(config.SFTP_USER, "tolvane");
  EXPECT_EQ(config.SFTP_PASS, "s3cret pass");
  EXPECT_EQ(config.SFTP_PORT, 223);
  EXPECT_EQ(config.LOCAL_FOLDER, "C:/Tolvane/Respaldo/Actual");
  EXPECT_EQ(config.REMOTE_FOLDER, "/home/tolvane/www/example.com/ftpuser/bkups/");
  EXPECT_EQ(config.KNOWN_HOSTS, utf8(dir.path() / "known_hosts"));
  EXPECT_EQ(config.TIMEOUT_SECONDS, 60);
  EXPECT_EQ(config.FILES_IN_FLIGHT, 64);
  EXPECT_EQ(config.MIN_AGE_SECONDS, 0);
}

TEST_F(SettingsTest, EveryKeyCanBeGiven) {
  write_file(dir.path() / "elsewhere" / "hosts", std::string("[backup.example.test]:2222 ") + kKey + "\n");
  const SftpConfig config = load(
      "host = \"backup.example.test\"\nport = 2222\nuser = \"u\"\npassword = \"p\"\n"
      "remote_folder = \"/srv/exact\"\nlocal_folder = \"/data/out/\"\ntimeout = 3600\nfiles_in_flight = 1\n"
      "min_age = 31536000\n"
      "known_hosts = \"" + with_slashes(dir.path() / "elsewhere" / "hosts") + "\"\n");
  EXPECT_EQ(config.SFTP_PORT, 2222);
  EXPECT_EQ(config.SFTP_USER, "u");
  EXPECT_EQ(config.REMOTE_FOLDER, "/srv/exact");
  EXPECT_EQ(config.LOCAL_FOLDER, "/data/out/");
  EXPECT_EQ(config.TIMEOUT_SECONDS, 3600);
  EXPECT_EQ(config.FILES_IN_FLIGHT, 1);
  EXPECT_EQ(config.MIN_AGE_SECONDS, 31536000);
  EXPECT_EQ(load(std::string(kBase) + "site = \"s\"\ntimeout = 1\n").TIMEOUT_SECONDS, 1);
  EXPECT_EQ(load(std::string(kBase) + "site = \"s\"\nmin_age = 0\n").MIN_AGE_SECONDS, 0);
}

TEST_F(SettingsTest, ThePasswordFromTheEnvironmentWins) {
  EXPECT_EQ(load(std::string(kBase) + "site = \"s\"\n", "from env").SFTP_PASS, "from env");
  EXPECT_EQ(load("host = \"backup.example.test\"\nsite = \"s\"\nknown_hosts = \"known_hosts\"\n", "only env").SFTP_PASS,
            "only env");
}

TEST_F(SettingsTest, EachProblemIsNamed) {
  const std::string no_password = "host = \"backup.example.test\"\nsite = \"s\"\nknown_hosts = \"known_hosts\"\n";
  const struct {
    std::string text;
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
      {std::string(kBase) + "site = \"s\"\nmin_age = -1\n", "min_age must be between 0 and 31536000 (seconds)"},
      {std::string(kBase) + "site = \"s\"\nmin_age = 31536001\n", "min_age must be between 0 and 31536000 (seconds)"},
      {std::string(kBase) + "site = \"s\"\nmin_age = 600.5\n", "min_age must be a whole number"},
      {std::string(kBase) + "site = \"s\"\nmin_age = \"10m\"\n", "min_age must be a whole number"},
      {std::string(kBase) + "site = \"s\"\nuser = \"\"\n", "user must not be empty"},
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
    const std::string error = error_of(c.text);
    EXPECT_NE(error.find(c.expected), std::string::npos) << error;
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
    EXPECT_NE(error.find("(line 4): the password is not written as a text in quotes"), std::string::npos) << error;
    EXPECT_EQ(error.find("Zx"), std::string::npos) << error;
    EXPECT_EQ(error.find("'7'"), std::string::npos) << error;
  }
  // Other lines keep the parser's own description.
  EXPECT_NE(error_of(rest + "passwords = x\n").find("Error while parsing"), std::string::npos);
}

#ifndef _WIN32
TEST_F(SettingsTest, AKnownHostsPathThatIsNoFileIsRefusedWithoutWaiting) {
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir.path() / "folder");
  for (const char* name : {"fifo", "folder"}) {
    SCOPED_TRACE(name);
    const std::string error =
        error_of("host = \"backup.example.test\"\npassword = \"p\"\nsite = \"s\"\nknown_hosts = \"" +
                 std::string(name) + "\"\n");
    EXPECT_NE(error.find("cannot read the known hosts file " + utf8(dir.path() / name) + ": not a regular file"),
              std::string::npos)
        << error;
  }
}
#endif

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
  const fs::path folder = dir.path() / "folder.toml";
  fs::create_directory(folder);
  const fs::path large = dir.path() / "large.toml";
  write_file(large, std::string(1024 * 1024 + 1, '#'));
  const fs::path missing = dir.path() / "absent.toml";
#ifdef _WIN32
  const fs::path device = "NUL";
#else
  const fs::path device = "/dev/zero";
  const fs::path fifo = dir.path() / "fifo.toml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
#endif
  const struct {
    fs::path file;
    std::string expected;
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
    auto reading = std::async(std::launch::async, [&c]() -> std::string {
      try {
        load_settings(c.file, nullptr);
        return "(no error)";
      } catch (const SettingsError& error) {
        return error.what();
      } catch (const std::exception& error) {
        return std::string("(not a SettingsError) ") + error.what();
      }
    });
    if (reading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "still reading after 10 s";
#ifndef _WIN32
      // A writer that comes and goes ends a reader stuck on the FIFO.
      const int writer = ::open(c.file.c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) ::close(writer);
#endif
    }
    const std::string error = reading.get();
    if (c.whole) {
      EXPECT_EQ(error, c.expected);
    } else {
      EXPECT_EQ(error.rfind(c.expected, 0), 0u) << error;
    }
  }

  // Exactly 1 MiB is still read.
  std::string text = std::string(kBase) + "site = \"s\"\n#";
  text.resize(1024 * 1024 - 1, 'x');
  text += "\n";
  EXPECT_EQ(load(text).REMOTE_FOLDER, remote_folder_for_site("s"));
}

#ifndef _WIN32  // ssh-keygen hashes the names; it is not there under Windows
TEST_F(SettingsTest, HashedHostNamesAreFound) {
  const fs::path hosts = dir.path() / "known_hosts";
  const auto hashed = testing::run_program({"ssh-keygen", "-q", "-H", "-f", hosts.string()});
  ASSERT_EQ(hashed.status, 0) << hashed.err;
  ASSERT_EQ(testing::read_file(hosts).find("backup.example.test"), std::string::npos);
  EXPECT_NO_THROW(load(std::string(kBase) + "site = \"s\"\n"));
  EXPECT_NE(error_of(std::string(kBase) + "site = \"s\"\nport = 224\n").find("holds no key"), std::string::npos);
}
#endif

// Saved by Notepad: a byte order mark and CR LF line ends; names outside ASCII
// in the values and in the file's own path.
TEST_F(SettingsTest, NamesOutsideAsciiInTheValuesAndTheFilesPathAreUtf8) {
  const fs::path folder = dir.path() / path_from_utf8("Configuraci\u00f3n \u00f1");
  write_file(folder / path_from_utf8("claves de A\u00f1o"), std::string("[backup.example.test]:223 ") + kKey + "\r\n");
  const fs::path file = folder / "respaldo.toml";
  write_file(file,
             "\xef\xbb\xbfhost = \"backup.example.test\"\r\npassword = \"contrase\u00f1a\"\r\nsite = \"s\"\r\n"
             "local_folder = \"C:/Copias/A\u00f1o\"\r\nknown_hosts = \"claves de A\u00f1o\"\r\n");
  const SftpConfig config = load_settings(file, nullptr);
  EXPECT_EQ(config.SFTP_PASS, "contrase\u00f1a");
  EXPECT_EQ(config.LOCAL_FOLDER, "C:/Copias/A\u00f1o");
  EXPECT_EQ(config.KNOWN_HOSTS, utf8(folder / path_from_utf8("claves de A\u00f1o")));

  write_file(file, "host = \"backup.example.test\"\ncolour = \"blue\"\n");
  try {
    load_settings(file, nullptr);
    ADD_FAILURE() << "no error";
  } catch (const SettingsError& error) {
    EXPECT_EQ(std::string(error.what()), "settings file " + utf8(file) + ": unknown setting colour");
  }
}

// A file that holds for the server only keys of a type respaldo cannot check
// (DSA, which libssh2 1.11 leaves out) says so, and names what would do instead.
TEST_F(SettingsTest, AKnownHostsFileWithOnlyKeysThatCannotBeCheckedIsNamedWithTheTypes) {
  write_file(dir.path() / "known_hosts", std::string("[backup.example.test]:223 ") + kDssKey + "\n");
  const std::string error = error_of(std::string(kBase) + "site = \"s\"\n");
  EXPECT_EQ(error.rfind("the known hosts file " + utf8(dir.path() / "known_hosts") +
                            " holds for [backup.example.test]:223 only keys of types respaldo cannot check "
                            "(ssh-dss); add the server's key of a type it checks: ",
                        0),
            0u)
      << error;
  for (const char* type : {"ssh-ed25519", "ecdsa-sha2-nistp256", "rsa-sha2-256"}) {
    EXPECT_NE(error.find(type), std::string::npos) << error;
  }
}

TEST_F(SettingsTest, KeysThatCannotBeCheckedAreLeftOutOfTheOffer) {
  write_file(dir.path() / "known_hosts", std::string("[backup.example.test]:223 ") + kDssKey +
                                             "\n[backup.example.test]:223 " + kEd25519Key +
                                             "\n[backup.example.test]:223 " + kKey + "\n");
  EXPECT_EQ(host_key_preference(utf8(dir.path() / "known_hosts"), "backup.example.test", 223),
            (std::vector<std::string>{"ssh-ed25519", "ecdsa-sha2-nistp256"}));
}

TEST(SettingsFileLocation, TheEnvironmentNamesItOtherwiseBesideTheProgram) {
  EXPECT_EQ(settings_file_location("/etc/r.toml", "/opt/respaldo"), fs::path("/etc/r.toml"));
  EXPECT_EQ(settings_file_location(nullptr, "/opt/respaldo"), fs::path("/opt/respaldo/respaldo.toml"));
  EXPECT_EQ(settings_file_location("", "/opt/respaldo"), fs::path("/opt/respaldo/respaldo.toml"));
}

}  // namespace
}  // namespace respaldo
