// The fixture most whole runs against a real OpenSSH server on loopback share
// (support/real_server.h has the settings for tests with a fixture of their
// own). The test binary defines RESPALDO_BINARY, the real program.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "run/config.h"
#include "support/real_server.h"
#include "support/ssh_test_server.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace respaldo::testing {

// A fresh OpenSSH server for each test (needs root), a work folder with the
// local folder in it, and the settings of runs from one to the other.
class RealServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RESPALDO_REQUIRE_ROOT();
    start_server({});
  }

  void start_server(const SshServerOptions& options) {
    server.reset();
    server = std::make_unique<SshTestServer>(options);
  }

  std::filesystem::path local() const { return work.path() / "local"; }
  std::filesystem::path remote() const { return server->remote_root() / "bk" / "site"; }

  // Settings for a run through `port` (the server's own when 0). Records of
  // cut copies stay with the test, not in the account's home.
  SftpConfig config(int port = 0) const {
    SftpConfig config =
        port == 0 ? server_settings(*server, local(), remote().string() + "/")
                  : server_settings_through(*server, port, local(), remote().string() + "/",
                                            work.path() / ("known_hosts_" + std::to_string(port)));
    config.STATE_FOLDER = (work.path() / "state").string();
    return config;
  }

  // How the runs name the server in the state folder's records.
  std::string server_id() const {
    const SftpConfig c = config();
    return c.SFTP_USER + "@" + c.SFTP_HOST + ":" + std::to_string(c.SFTP_PORT);
  }

  // A settings file for the real program, named `name`, in the work folder,
  // readable by its owner only (it holds the password).
  std::filesystem::path write_settings(const SftpConfig& c, const std::string& known_hosts_text = "",
                                       const std::string& name = "respaldo.toml") const {
    return write_settings_giving(c, "password = \"" + c.SFTP_PASS + "\"\n", known_hosts_text, name);
  }

  // The same with `password_setting` as the line that gives the password.
  std::filesystem::path write_settings_giving(SftpConfig c, const std::string& password_setting,
                                              const std::string& known_hosts_text = "",
                                              const std::string& name = "respaldo.toml") const {
    if (!known_hosts_text.empty()) {
      c.KNOWN_HOSTS = (work.path() / "known_hosts_custom").string();
      write_file(c.KNOWN_HOSTS, known_hosts_text);
    }
    const std::filesystem::path file = work.path() / name;
    write_settings_file(file, c, password_setting,
                        "files_in_flight = " + std::to_string(c.FILES_IN_FLIGHT) +
                            "\nretries = " + std::to_string(c.RETRIES) + "\n" +
                            // Given, min_age is the rule for files whose writers cannot be told too.
                            (c.MIN_AGE_WRITERS_UNSEEN_SECONDS == c.MIN_AGE_SECONDS
                                 ? "min_age = " + std::to_string(c.MIN_AGE_SECONDS) + "\n"
                                 : std::string()));
    return file;
  }

  RunResult run_respaldo(const std::filesystem::path& settings, std::vector<std::string> env = {}) const {
    env.push_back("RESPALDO_CONFIG=" + settings.string());
    return run_program({RESPALDO_BINARY}, env, std::chrono::seconds(120));
  }

  // Local files, relative, with their content.
  std::map<std::string, std::string> tree(const std::filesystem::path& root) const { return files_below(root); }

  // Files whose lines, one per file with its name, come to more than a pipe
  // holds (64 KiB). Returns them, relative, with their content.
  std::map<std::string, std::string> write_files_with_long_names(int count) const {
    std::map<std::string, std::string> files;
    for (int i = 0; i < count; ++i) {
      const std::string number = std::to_string(1000 + i);
      files[number + std::string(240, 'n')] = number;
    }
    for (const auto& [name, content] : files) write_file(local() / name, content);
    return files;
  }

  TempDir work;
  std::unique_ptr<SshTestServer> server;
};

}  // namespace respaldo::testing
