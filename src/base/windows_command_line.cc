// Platform-free, so that its rules are tested on every build; only Windows
// runs commands with it.
#include "base/failure.h"
#include "base/run_command.h"

namespace respaldo {
namespace {

// One argument after the program name, by the C runtime's rules: backslashes
// are literal except before a quote, where each pair becomes one backslash and
// an odd one escapes the quote. Inside quotes, then, every backslash run that
// precedes a quote (or the closing quote) is doubled.
void append_quoted_argument(std::string& line, const std::string& argument) {
  if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string::npos) {
    line += argument;
    return;
  }
  line += '"';
  std::size_t backslashes = 0;
  for (const char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      line.append(backslashes * 2 + 1, '\\');
    } else {
      line.append(backslashes, '\\');
    }
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, '\\');
  line += '"';
}

}  // namespace

std::string windows_command_line(const std::vector<std::string>& argv) {
  if (argv.empty() || argv.front().empty()) throw Failure("no program is named");
  for (const auto& argument : argv) {
    if (argument.find('\0') != std::string::npos) throw Failure("an argument holds a NUL character");
  }
  const std::string& program = argv.front();
  if (program.find('"') != std::string::npos) throw Failure("the program name holds a double quote");
  std::string line;
  if (program.find_first_of(" \t") != std::string::npos) {
    line = '"' + program + '"';
  } else {
    line = program;
  }
  for (std::size_t i = 1; i < argv.size(); ++i) {
    line += ' ';
    append_quoted_argument(line, argv[i]);
  }
  return line;
}

}  // namespace respaldo
