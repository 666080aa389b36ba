#include "run/command_text.h"

#include <cstdio>

#include "base/printable.h"

namespace respaldo {
namespace {

// An argument as the settings file would write it, in double quotes, and safe
// to print on one line.
std::string quoted(const std::string& argument) {
  std::string escaped;
  for (const char c : argument) {
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return '"' + printable(escaped) + '"';
}

}  // namespace

std::string named_command(std::string_view key, const std::vector<std::string>& argv) {
  if (argv.empty()) return std::string(key) + " []";
  return std::string(key) + " [" + quoted(argv.front()) + (argv.size() > 1 ? ", ...]" : "]");
}

std::string exit_status_text(long long code) {
  std::string text = "exit status " + std::to_string(code);
  if (code > 0xffff) {
    char hex[24];
    std::snprintf(hex, sizeof hex, " (0x%llx)", code);
    text += hex;
  }
  return text;
}

}  // namespace respaldo
