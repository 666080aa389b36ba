#include "base/status_line.h"

#include <string>

namespace respaldo {
namespace {

// Columns the status line took when last written; 0 when none shows.
std::size_t shown_columns = 0;

// The longest start of `text` that fits in `columns`, cut between characters.
std::string_view fit_columns(std::string_view text, std::size_t columns) {
  std::size_t counted = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xc0) == 0x80) continue;
    if (counted == columns) return text.substr(0, i);
    ++counted;
  }
  return text;
}

}  // namespace

bool status_line_enabled() {
  static const bool enabled = error_stream_is_terminal();
  return enabled;
}

std::size_t text_columns(std::string_view text) {
  std::size_t columns = 0;
  for (const char c : text) {
    if ((static_cast<unsigned char>(c) & 0xc0) != 0x80) ++columns;
  }
  return columns;
}

void show_status_line(std::string_view text) {
  if (!status_line_enabled()) return;
  // One column short of the width: a line that fills it would wrap on some
  // terminals, and the next "\r" would then go back to the wrong line.
  const std::size_t width = status_line_columns();
  const std::string_view fitted = fit_columns(text, width > 1 ? width - 1 : 1);
  const std::size_t columns = text_columns(fitted);
  std::string line = "\r";
  line += fitted;
  // Spaces over what is left of a longer previous line, then back over them.
  if (shown_columns > columns) {
    line.append(shown_columns - columns, ' ');
    line.append(shown_columns - columns, '\b');
  }
  if (write_to_terminal_now(line)) shown_columns = columns;
}

void erase_status_line() {
  if (shown_columns == 0) return;
  std::string blank = "\r";
  blank.append(shown_columns, ' ');
  blank += '\r';
  // Whatever happens, it is not written over again: a terminal that took
  // nothing shows at worst a stale line above the next one.
  write_to_terminal_now(blank);
  shown_columns = 0;
}

}  // namespace respaldo
