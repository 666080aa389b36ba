#include "base/process.h"

#include <cstdlib>
#include <unistd.h>

namespace respaldo {

std::filesystem::path program_folder() {
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) return self.parent_path();
  return std::filesystem::current_path(error);
}

void write_to_error_stream(const std::string& text) {
  std::string rest = text + "\n";
  while (!rest.empty()) {
    const ssize_t written = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (written <= 0) return;
    rest.erase(0, static_cast<size_t>(written));
  }
}

std::optional<std::string> environment_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace respaldo
