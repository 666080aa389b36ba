// Reading the settings file: every problem is one clear message that names the
// setting or the file, before anything is connected.
#include "run/settings.h"

#include <gtest/gtest.h>

#include "base/failure.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace respaldo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

constexpr const char* kKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIH2rh8OlwOn/7112wmDEeSEVrlehkFTcpqnTangMabBA";
constexpr const char* kBase =
    "host = \"Backup.Example.test\"\n"
    "password = \"s3cret pass\"\n"
    "known_hosts = \"known_hosts\"\n";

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
  EXPECT_EQ(config.KNOWN_HOSTS, (dir.path() / "known_hosts").string());
}

TEST_F(SettingsTest, EveryKeyCanBeGiven) {
  write_file(dir.path() / "elsewhere" / "hosts", std::string("[backup.example.test]:2222 ") + kKey + "\n");
  const SftpConfig config = load(
      "host = \"backup.example.test\"\nport = 2222\nuser = \"u\"\npassword = \"p\"\n"
      "remote_folder = \"/srv/exact\"\nlocal_folder = \"/data/out/\"\n"
      "known_hosts = \"" + (dir.path() / "elsewhere" / "hosts").string() + "\"\n");
  EXPECT_EQ(config.SFTP_PORT, 2222);
  EXPECT_EQ(config.SFTP_USER, "u");
  EXPECT_EQ(config.REMOTE_FOLDER, "/srv/exact");
  EXPECT_EQ(config.LOCAL_FOLDER, "/data/out/");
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

TEST_F(SettingsTest, AMissingFileIsNamed) {
  try {
    load_settings(dir.path() / "absent.toml", nullptr);
    FAIL();
  } catch (const SettingsError& error) {
    EXPECT_NE(std::string(error.what()).find("absent.toml"), std::string::npos);
  }
}

TEST_F(SettingsTest, HashedHostNamesAreFound) {
  const fs::path hosts = dir.path() / "known_hosts";
  const auto hashed = testing::run_program({"ssh-keygen", "-q", "-H", "-f", hosts.string()});
  ASSERT_EQ(hashed.status, 0) << hashed.err;
  ASSERT_EQ(testing::read_file(hosts).find("backup.example.test"), std::string::npos);
  EXPECT_NO_THROW(load(std::string(kBase) + "site = \"s\"\n"));
  EXPECT_NE(error_of(std::string(kBase) + "site = \"s\"\nport = 224\n").find("holds no key"), std::string::npos);
}

TEST(SettingsFileLocation, TheEnvironmentNamesItOtherwiseBesideTheProgram) {
  EXPECT_EQ(settings_file_location("/etc/r.toml", "/opt/respaldo"), fs::path("/etc/r.toml"));
  EXPECT_EQ(settings_file_location(nullptr, "/opt/respaldo"), fs::path("/opt/respaldo/respaldo.toml"));
  EXPECT_EQ(settings_file_location("", "/opt/respaldo"), fs::path("/opt/respaldo/respaldo.toml"));
}

}  // namespace
}  // namespace respaldo
