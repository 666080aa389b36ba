// Reading the deployment's settings file into the run's record.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "run/config.h"

namespace respaldo {

// The settings file: $RESPALDO_CONFIG when set, otherwise respaldo.toml beside
// the program.
std::filesystem::path settings_file_location(const char* env_config, const std::filesystem::path& program_folder);

// Reads and checks the settings file. `env_password` ($RESPALDO_PASSWORD), when
// set, takes the place of the file's password. Throws SettingsError naming the
// setting or the file; the message never holds the password.
SftpConfig load_settings(const std::filesystem::path& file, const char* env_password);

// The remote folder for a web site's directory name.
std::string remote_folder_for_site(const std::string& site);

}  // namespace respaldo
