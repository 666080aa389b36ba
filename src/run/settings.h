// Reading the deployment's settings file into the run's record.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fs/small_file.h"
#include "run/config.h"

namespace respaldo {

// The settings file: --config's file when given, otherwise $RESPALDO_CONFIG
// when set, otherwise respaldo.toml beside the program. The command line wins:
// it is what the person running the program typed just now, the environment
// may be left over from elsewhere.
std::filesystem::path settings_file_location(const char* command_line, const char* env_config,
                                             const std::filesystem::path& program_folder);

// What the settings give for the password, before it is fetched. Each way is
// kept apart, so that more than one given can be refused rather than one of
// them silently winning.
struct PasswordSettings {
  std::optional<std::string> in_file;  // `password`
  std::vector<std::string> command;    // `password_command`; empty when not given
  std::optional<std::string> from_environment;  // RESPALDO_PASSWORD, when set and not empty
  // Who besides its owner may read the settings file, as it was read.
  OtherReaders file_readers;
};

struct Settings {
  std::filesystem::path file;
  SftpConfig config;  // every setting but the password
  PasswordSettings password;
};

// Reads and checks the settings file, every setting but the password, which
// is not fetched (no command is run, no store read). `env_password` is
// $RESPALDO_PASSWORD. Throws SettingsError naming the setting or the file; the
// message never holds the password.
Settings read_settings(const std::filesystem::path& file, const char* env_password);

// read_settings, and then the password from the one way the settings give it
// (see fetch_password in run/password_source.h).
SftpConfig load_settings(const std::filesystem::path& file, const char* env_password);

// The remote folder for a web site's directory name.
std::string remote_folder_for_site(const std::string& site);

}  // namespace respaldo
