#include "base/console.h"

#include <cerrno>
#include <unistd.h>

#include "base/failure.h"

namespace respaldo {

void StdoutConsole::line(std::string_view text) {
  std::string buffer(text);
  buffer.push_back('\n');
  std::string_view rest = buffer;
  while (!rest.empty()) {
    const ssize_t written = write(STDOUT_FILENO, rest.data(), rest.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      throw os_failure("writing to standard output", errno);
    }
    rest.remove_prefix(static_cast<size_t>(written));
  }
}

}  // namespace respaldo
