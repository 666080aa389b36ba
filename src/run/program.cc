#include "run/program.h"

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "base/console.h"
#include "base/failure.h"
#include "base/interrupt.h"
#include "run/backup_run.h"
#include "run/settings.h"

#ifndef RESPALDO_VERSION
#define RESPALDO_VERSION "0.0.0"
#endif

namespace respaldo {
namespace {

constexpr const char* kUsage = "usage: respaldo [--help | --version]";

constexpr const char* kHelp =
    "respaldo " RESPALDO_VERSION "\n"
    "Uploads every file below the local backup folder to the backup server over SFTP,\n"
    "checks each copy's size, and then deletes the local files whose copies checked out.\n"
    "\n"
    "usage: respaldo            run one backup with the settings file\n"
    "       respaldo --help     show this text\n"
    "       respaldo --version  show the version\n"
    "\n"
    "Settings: the file named by RESPALDO_CONFIG, otherwise respaldo.toml beside the program.\n"
    "The password may come from RESPALDO_PASSWORD instead of the file.\n"
    "Exit status: 0 run completed, 1 a failure ended it, 2 bad command line or settings,\n"
    "130 interrupted.\n";

// The error stream: best effort, since there is nowhere left to report to.
void write_error(const std::string& text) {
  std::string rest = text + "\n";
  while (!rest.empty()) {
    const ssize_t written = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (written <= 0) return;
    rest.erase(0, static_cast<size_t>(written));
  }
}

void write_out(const std::string& text) {
  try {
    StdoutConsole().line(text);
  } catch (const std::exception&) {
  }
}

// No description of a failure may carry the password, whatever produced it.
std::string without_secret(std::string text, const std::string& secret) {
  if (secret.empty()) return text;
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
    text.replace(at, secret.size(), "***");
  }
  return text;
}

std::filesystem::path program_folder(const char* argv0) {
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) return self.parent_path();
  return std::filesystem::absolute(argv0 != nullptr ? argv0 : "", error).parent_path();
}

}  // namespace

int run_program(int argc, char** argv) {
  if (argc > 2) {
    write_error(kUsage);
    return kExitUsage;
  }
  if (argc == 2) {
    const std::string argument = argv[1];
    if (argument == "--help" || argument == "-h") {
      write_out(std::string(kHelp).substr(0, std::string(kHelp).size() - 1));
      return kExitDone;
    }
    if (argument == "--version") {
      write_out("respaldo " RESPALDO_VERSION);
      return kExitDone;
    }
    write_error(kUsage);
    return kExitUsage;
  }

  install_interrupt_handler();

  SftpConfig config;
  try {
    const auto file = settings_file_location(std::getenv("RESPALDO_CONFIG"), program_folder(argv[0]));
    config = load_settings(file, std::getenv("RESPALDO_PASSWORD"));
  } catch (const std::exception& error) {
    write_error(std::string("respaldo: ") + error.what());
    return kExitUsage;
  }
  const SftpConfig& SFTP_CONFIG = config;

  try {
    StdoutConsole out;
    main(SFTP_CONFIG, out);
    return kExitDone;
  } catch (const Interrupted&) {
    write_error("respaldo: interrupted");
    return kExitInterrupted;
  } catch (const std::exception& error) {
    write_error(without_secret(std::string("respaldo: ") + error.what(), SFTP_CONFIG.SFTP_PASS));
    return kExitFailed;
  }
}

}  // namespace respaldo
