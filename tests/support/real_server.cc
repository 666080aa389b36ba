/*
 * Turns a running test server into the settings of a run, as fields in memory or as a settings
 * file on disk, and reads a folder tree back for comparison. The proxy variant starts from the
 * direct settings and replaces only the port and the known hosts file, so both kinds of run share
 * host, account and folders.
 */
#include "support/real_server.h"

#include "support/file_access.h"

namespace respaldo::testing {

namespace fs = std::filesystem;

std::map<std::string, std::string> files_below(const fs::path& root) {
  std::map<std::string, std::string> files;
  if (!fs::exists(root)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // Folders leave no entry of their own, so an empty one does not show. A symbolic link to a
    // regular file counts as a file, with its target's content.
    if (entry.is_regular_file()) files[fs::relative(entry.path(), root).string()] = read_file(entry.path());
  }
  return files;
}

SftpConfig server_settings(const SshTestServer& server, const fs::path& local_folder,
                           const std::string& remote_folder) {
  SftpConfig config;
  config.SFTP_HOST = server.host();
  config.SFTP_PORT = server.port();
  config.SFTP_USER = server.account().user;
  config.SFTP_PASS = server.account().password;
  config.LOCAL_FOLDER = local_folder.string();
  config.REMOTE_FOLDER = remote_folder;
  config.KNOWN_HOSTS = server.known_hosts_file().string();
  return config;
}

fs::path write_known_hosts_through(const SshTestServer& server, int port, const fs::path& file) {
  // The known hosts format files a host on a port other than 22 as [host]:port; without the
  // brackets the lookup would not match.
  write_file(file, "[127.0.0.1]:" + std::to_string(port) + " " + server.host_public_key("ed25519") + "\n");
  return file;
}

SftpConfig server_settings_through(const SshTestServer& server, int port, const fs::path& local_folder,
                                   const std::string& remote_folder, const fs::path& known_hosts) {
  SftpConfig config = server_settings(server, local_folder, remote_folder);
  config.SFTP_PORT = port;
  config.KNOWN_HOSTS = write_known_hosts_through(server, port, known_hosts).string();
  return config;
}

void write_settings_file(const fs::path& file, const SftpConfig& config, const std::string& password_setting,
                         const std::string& extra) {
  // `password_setting` and `extra` go in as they stand, so a `password_setting` that is not empty
  // must end its own line, or `remote_folder` would run on from it.
  write_file(file, "host = \"" + config.SFTP_HOST + "\"\nport = " + std::to_string(config.SFTP_PORT) +
                       "\nuser = \"" + config.SFTP_USER + "\"\n" + password_setting + "remote_folder = \"" +
                       config.REMOTE_FOLDER + "\"\nlocal_folder = \"" + config.LOCAL_FOLDER +
                       "\"\nknown_hosts = \"" + config.KNOWN_HOSTS + "\"\n" + extra);
  make_owner_only(file);
}

}  // namespace respaldo::testing
