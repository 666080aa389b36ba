#include "run/settings.h"

#include <set>
#include <utility>

#include <toml++/toml.h>

#include "base/failure.h"
#include "fs/path_text.h"
#include "fs/small_file.h"
#include "run/password_source.h"
#include "ssh/host_key_algorithms.h"

namespace fs = std::filesystem;

namespace respaldo {
namespace {

constexpr std::int64_t kMostMinAgeSeconds = 365 * 24 * 60 * 60;
constexpr std::int64_t kLeastLogBytes = 1024;
constexpr std::int64_t kMostLogBytes = std::int64_t{1} << 40;
// Below a kilobyte a second a run of any size would not end; beyond 2^40 the
// number is surely a mistake.
constexpr std::int64_t kLeastRate = 1024;
constexpr std::int64_t kMostRate = std::int64_t{1} << 40;

const std::set<std::string, std::less<>> kKnownKeys = {
    "host", "port", "user", "password", "password_command", "site", "remote_folder", "local_folder", "known_hosts",
    "fsync", "verify", "timeout", "files_in_flight", "sessions", "max_rate", "min_age", "failed_files_exit_status",
    "log_file", "log_file_max_bytes", "resume", "state_folder", "notify_command", "retries"};

class SettingsReader {
 public:
  SettingsReader(const toml::table& table, const fs::path& file) : table_(table), file_(utf8(file)) {}

  std::optional<std::string> text(std::string_view key) const {
    const toml::node* node = table_.get(key);
    if (node == nullptr) return std::nullopt;
    const auto value = node->value<std::string>();
    if (!node->is_string() || !value) fail(key, "must be a text in quotes");
    return *value;
  }

  bool is_text(std::string_view key) const {
    const toml::node* node = table_.get(key);
    return node != nullptr && node->is_string();
  }

  std::optional<bool> boolean(std::string_view key) const {
    const toml::node* node = table_.get(key);
    if (node == nullptr) return std::nullopt;
    if (!node->is_boolean()) fail(key, "must be true or false");
    return node->value<bool>();
  }

  std::optional<std::int64_t> integer(std::string_view key) const {
    const toml::node* node = table_.get(key);
    if (node == nullptr) return std::nullopt;
    if (!node->is_integer()) fail(key, "must be a whole number");
    return node->value<std::int64_t>();
  }

  // An array of texts, such as a command and its arguments.
  std::optional<std::vector<std::string>> texts(std::string_view key) const {
    const toml::node* node = table_.get(key);
    if (node == nullptr) return std::nullopt;
    const toml::array* array = node->as_array();
    if (array == nullptr) fail(key, "must be a list of texts in quotes, [\"program\", \"argument\", ...]");
    std::vector<std::string> values;
    for (const toml::node& element : *array) {
      const auto value = element.value<std::string>();
      if (!element.is_string() || !value) fail(key, "must be a list of texts in quotes, [\"program\", \"argument\", ...]");
      values.push_back(*value);
    }
    return values;
  }

  [[noreturn]] void fail(std::string_view key, const std::string& problem) const {
    throw SettingsError("settings file " + file_ + ": " + std::string(key) + " " + problem);
  }

 private:
  const toml::table& table_;
  std::string file_;
};

// How a control character is written in a TOML text in double quotes, as a
// reader of the file would look for it.
std::string escape_of(unsigned char c) {
  switch (c) {
    case '\b': return "\\b";
    case '\t': return "\\t";
    case '\n': return "\\n";
    case '\f': return "\\f";
    case '\r': return "\\r";
    default: {
      constexpr const char* kHex = "0123456789ABCDEF";
      return std::string("\\u00") + kHex[c >> 4] + kHex[c & 0xf];
    }
  }
}

// A host, a user or a path holds no control character: none names anything
// real, and most come from a backslash in double quotes, where "\r", "\n",
// "\t", "\b" and "\f" are escapes ("C:\respaldo\nightly" holds a carriage
// return and a line feed). Names the first, by its escape and its place in
// characters from 1, never the value itself.
void refuse_control_characters(const SettingsReader& read, std::string_view key, const std::string& value,
                               bool is_local_path) {
  std::size_t position = 0;
  for (const unsigned char c : value) {
    if ((c & 0xC0) != 0x80) ++position;  // not a continuation byte: a character starts
    if (c >= 0x20 && c != 0x7f) continue;
    std::string problem = "holds a control character (" + escape_of(c) + " at position " +
                          std::to_string(position) + "); in double quotes \"\\\" starts an escape";
    if (is_local_path) problem += ": write Windows paths in single quotes ('C:\\respaldo\\nightly') or with /";
    read.fail(key, problem);
  }
}

bool is_plain_directory_name(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (const unsigned char c : name) {
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// Whether line `number` (from 1) of the settings text sets the password.
bool is_password_line(std::string_view content, std::size_t number) {
  for (std::size_t line = 1; line < number; ++line) {
    const auto end = content.find('\n');
    if (end == std::string_view::npos) return false;
    content.remove_prefix(end + 1);
  }
  content = content.substr(0, content.find('\n'));
  const auto start = content.find_first_not_of(" \t");
  if (start == std::string_view::npos) return false;
  content.remove_prefix(start);
  for (const std::string_view key : {"password", "\"password\"", "'password'"}) {
    if (content.substr(0, key.size()) != key) continue;
    const std::string_view rest = content.substr(key.size());
    const auto next = rest.find_first_not_of(" \t");
    if (next == std::string_view::npos || rest[next] == '=') return true;
  }
  return false;
}

}  // namespace

fs::path settings_file_location(const char* command_line, const char* env_config, const fs::path& program_folder) {
  if (command_line != nullptr && *command_line != '\0') return path_from_utf8(command_line);
  if (env_config != nullptr && *env_config != '\0') return path_from_utf8(env_config);
  return program_folder / "respaldo.toml";
}

std::string remote_folder_for_site(const std::string& site) {
  return "/home/tolvane/www/" + site + "/ftpuser/bkups/";
}

Settings read_settings(const fs::path& file, const char* env_password) {
  const std::string file_text = utf8(file);
  // Read here rather than by toml++, which would open a narrow path: on
  // Windows that is the ANSI code page, not the UTF-8 the name is held in.
  // Only a regular file of modest size: a FIFO, a device or a folder named by
  // mistake must neither hold the program nor fill its memory.
  Settings settings;
  settings.file = file;
  std::string content;
  try {
    SmallFile read = read_small_file_and_readers(file, 1024 * 1024);
    // Before anything it says is used: it names a command to run and files
    // to write, with the rights of whoever runs respaldo (root, often).
    if (!read.ownership.trusted()) {
      throw SettingsError("the settings file " + file_text + " " + read.ownership.problem +
                          "; whoever can change it chooses the commands respaldo runs and the files it writes, with "
                          "the rights of the account that runs it: " + read.ownership.fix);
    }
    content = std::move(read.content);
    settings.password.file_readers = std::move(read.others);
  } catch (const UnsuitableFile& unsuitable) {
    throw SettingsError("the settings file " + file_text +
                        (unsuitable.reason() == UnsuitableFile::Reason::kTooLarge ? " is larger than 1 MiB"
                                                                                  : " is not a regular file"));
  } catch (const Failure& failure) {
    throw SettingsError("cannot read the settings file " + file_text + ": " + failure.what());
  }

  toml::table table;
  try {
    table = toml::parse(content, file_text);
  } catch (const toml::parse_error& error) {
    const auto& where = error.source().begin;
    std::string message = "cannot read the settings file " + file_text;
    if (where.line > 0) message += " (line " + std::to_string(where.line) + ")";
    // The parser quotes what it stumbled on, which on the password's line
    // would be a piece of the password.
    if (is_password_line(content, where.line)) {
      throw SettingsError(message + ": the password is not written as a text in quotes");
    }
    throw SettingsError(message + ": " + std::string(error.description()));
  }

  for (const auto& [key, value] : table) {
    if (!kKnownKeys.count(key.str())) {
      throw SettingsError("settings file " + file_text + ": unknown setting " + std::string(key.str()));
    }
  }

  const SettingsReader read(table, file);
  SftpConfig& config = settings.config;

  const auto host = read.text("host");
  if (!host || host->empty()) read.fail("host", "is required: the backup server's host name");
  refuse_control_characters(read, "host", *host, false);
  config.SFTP_HOST = *host;

  if (const auto port = read.integer("port")) {
    if (*port < 1 || *port > 65535) read.fail("port", "must be between 1 and 65535");
    config.SFTP_PORT = static_cast<int>(*port);
  }

  if (const auto user = read.text("user")) {
    if (user->empty()) read.fail("user", "must not be empty");
    refuse_control_characters(read, "user", *user, false);
    config.SFTP_USER = *user;
  } else {
    config.SFTP_USER_IS_DEFAULT = true;
  }

  // Only gathered here; whether they conflict, and the fetching, come after
  // every other setting has been checked, so that a slow command or a store
  // is not asked for a run that would not start anyway.
  PasswordSettings& password = settings.password;
  password.in_file = read.text("password");
  if (const auto command = read.texts("password_command")) {
    if (command->empty() || command->front().empty()) {
      read.fail("password_command", "must name a program: [\"program\", \"argument\", ...]");
    }
    for (const auto& argument : *command) {
      if (argument.find('\0') != std::string::npos) read.fail("password_command", "must not hold a NUL character");
    }
    password.command = *command;
  }
  if (env_password != nullptr && *env_password != '\0') password.from_environment = env_password;

  const auto site = read.text("site");
  const auto remote_folder = read.text("remote_folder");
  if (site && remote_folder) read.fail("site", "and remote_folder cannot both be given");
  if (site) {
    if (!is_plain_directory_name(*site)) read.fail("site", "must be one plain directory name");
    config.REMOTE_FOLDER = remote_folder_for_site(*site);
  } else if (remote_folder) {
    if (remote_folder->empty() || remote_folder->front() != '/') {
      read.fail("remote_folder", "must be an absolute server path, starting with /");
    }
    refuse_control_characters(read, "remote_folder", *remote_folder, false);
    config.REMOTE_FOLDER = *remote_folder;
  } else {
    read.fail("site", "is required (or remote_folder): the web site's directory on the server");
  }

  if (const auto local_folder = read.text("local_folder")) {
    if (local_folder->empty()) read.fail("local_folder", "must not be empty");
    refuse_control_characters(read, "local_folder", *local_folder, true);
    // A relative folder is the settings file's neighbour, as known_hosts is,
    // not whatever folder the program was started in (a scheduled task's is
    // System32). A folder given whole stays exactly as written; so does a
    // Windows "\folder" or "C:folder", which names a drive's place already.
    const fs::path folder = path_from_utf8(*local_folder);
    config.LOCAL_FOLDER = folder.has_root_name() || folder.has_root_directory()
                              ? *local_folder
                              : utf8((file.parent_path() / folder).make_preferred());
  }

  if (const auto fsync = read.boolean("fsync")) config.FSYNC = *fsync;

  if (const auto verify = read.text("verify")) {
    if (*verify == "auto") {
      config.VERIFY = VerifyMode::kAuto;
    } else if (*verify == "size") {
      config.VERIFY = VerifyMode::kSize;
    } else if (*verify == "content") {
      config.VERIFY = VerifyMode::kContent;
    } else {
      read.fail("verify", "must be \"auto\", \"size\" or \"content\"");
    }
  }

  if (const auto timeout = read.integer("timeout")) {
    if (*timeout < 1 || *timeout > 3600) read.fail("timeout", "must be between 1 and 3600 (seconds)");
    config.TIMEOUT_SECONDS = static_cast<int>(*timeout);
  }

  if (const auto retries = read.integer("retries")) {
    if (*retries < 0 || *retries > 10) read.fail("retries", "must be between 0 and 10");
    config.RETRIES = static_cast<int>(*retries);
  }

  if (const auto files = read.integer("files_in_flight")) {
    if (*files < 1 || *files > 1024) read.fail("files_in_flight", "must be between 1 and 1024");
    config.FILES_IN_FLIGHT = static_cast<int>(*files);
  }

  if (read.is_text("sessions")) {
    if (*read.text("sessions") != "auto") read.fail("sessions", "must be \"auto\" or between 1 and 16");
    config.SESSIONS = kSessionsAuto;
  } else if (const auto sessions = read.integer("sessions")) {
    if (*sessions < 1 || *sessions > 16) read.fail("sessions", "must be \"auto\" or between 1 and 16");
    config.SESSIONS = static_cast<int>(*sessions);
  }

  if (const auto rate = read.integer("max_rate")) {
    if (*rate < kLeastRate || *rate > kMostRate) {
      read.fail("max_rate", "must be between " + std::to_string(kLeastRate) + " and " + std::to_string(kMostRate) +
                                " (bytes per second)");
    }
    config.MAX_RATE = static_cast<std::uint64_t>(*rate);
  }

  if (const auto min_age = read.integer("min_age")) {
    // A year: beyond it a typo more likely than a wish.
    if (*min_age < 0 || *min_age > kMostMinAgeSeconds) {
      read.fail("min_age", "must be between 0 and " + std::to_string(kMostMinAgeSeconds) + " (seconds)");
    }
    config.MIN_AGE_SECONDS = static_cast<int>(*min_age);
    // Given, it is the rule for every file: 0 says the risk is accepted.
    config.MIN_AGE_WRITERS_UNSEEN_SECONDS = config.MIN_AGE_SECONDS;
  }

  if (const auto resume = read.boolean("resume")) config.RESUME = *resume;
  if (const auto state_folder = read.text("state_folder")) {
    if (state_folder->empty()) read.fail("state_folder", "must not be empty (resume = false turns resuming off)");
    refuse_control_characters(read, "state_folder", *state_folder, true);
    const fs::path folder = path_from_utf8(*state_folder);
    config.STATE_FOLDER = folder.has_root_name() || folder.has_root_directory()
                              ? *state_folder
                              : utf8((file.parent_path() / folder).make_preferred());
  }

  if (const auto status = read.integer("failed_files_exit_status")) {
    // Beyond 125 the shells keep the statuses for themselves (126, 127, and
    // 128 + a signal's number), and Windows' 0x82 of an interruption is 130.
    if (*status < 0 || *status > 125) read.fail("failed_files_exit_status", "must be between 0 and 125");
    config.FAILED_FILES_EXIT_STATUS = static_cast<int>(*status);
  }

  if (const auto command = read.texts("notify_command")) {
    if (command->empty() || command->front().empty()) {
      read.fail("notify_command", "must name a program: [\"program\", \"argument\", ...]");
    }
    for (const auto& argument : *command) {
      if (argument.find('\0') != std::string::npos) read.fail("notify_command", "must not hold a NUL character");
    }
    config.NOTIFY_COMMAND = *command;
  }

  if (const auto log_file = read.text("log_file")) {
    if (log_file->empty()) read.fail("log_file", "must not be empty (leave it out for no log)");
    refuse_control_characters(read, "log_file", *log_file, true);
    // Beside the settings file when relative, as known_hosts is: a scheduled
    // task starts in a folder of its own.
    fs::path log_path = path_from_utf8(*log_file);
    if (log_path.is_relative()) log_path = file.parent_path() / log_path;
    config.LOG_FILE = utf8(log_path.make_preferred());
  }
  if (const auto log_bytes = read.integer("log_file_max_bytes")) {
    if (*log_bytes < kLeastLogBytes || *log_bytes > kMostLogBytes) {
      read.fail("log_file_max_bytes", "must be between " + std::to_string(kLeastLogBytes) + " and " +
                                          std::to_string(kMostLogBytes) + " (bytes)");
    }
    config.LOG_FILE_MAX_BYTES = static_cast<std::uint64_t>(*log_bytes);
  }

  const auto known_hosts = read.text("known_hosts");
  if (!known_hosts || known_hosts->empty()) {
    read.fail("known_hosts", "is required: an OpenSSH known_hosts file with the server's host key");
  }
  refuse_control_characters(read, "known_hosts", *known_hosts, true);
  fs::path known_hosts_path = path_from_utf8(*known_hosts);
  if (known_hosts_path.is_relative()) known_hosts_path = file.parent_path() / known_hosts_path;
  config.KNOWN_HOSTS = utf8(known_hosts_path.make_preferred());
  // A file without a usable key for this server is a settings problem, found
  // before anything is connected.
  host_key_preference(config.KNOWN_HOSTS, config.SFTP_HOST, config.SFTP_PORT);

  return settings;
}

SftpConfig load_settings(const fs::path& file, const char* env_password) {
  Settings settings = read_settings(file, env_password);
  fetch_password(settings);
  return std::move(settings.config);
}

}  // namespace respaldo
