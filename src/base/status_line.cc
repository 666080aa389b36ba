#include "base/status_line.h"

#include <algorithm>
#include <string>
#include <utf8proc.h>

namespace respaldo {
namespace {

// Columns the status line took when last written; 0 when none shows.
std::size_t shown_columns = 0;

// Where a name cut at its start says so.
constexpr std::string_view kCutMark = "\u2026";

// Of the names a line must make room for, this many columns tell a file apart.
constexpr std::size_t kNameRoom = 12;

// One character of UTF-8 text: its bytes and its columns.
struct Character {
  std::size_t size;
  std::size_t columns;
};

Character character_at(std::string_view text, std::size_t at) {
  utf8proc_int32_t code_point = 0;
  const utf8proc_ssize_t size = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + at),
                                                 static_cast<utf8proc_ssize_t>(text.size() - at), &code_point);
  // A byte that is not UTF-8 shows as one replacement character.
  if (size <= 0) return Character{1, 1};
  const int width = utf8proc_charwidth(code_point);
  return Character{static_cast<std::size_t>(size), width > 0 ? static_cast<std::size_t>(width) : 0};
}

}  // namespace

bool status_line_enabled() {
  static const bool enabled = error_stream_is_terminal();
  return enabled;
}

std::size_t text_columns(std::string_view text) {
  std::size_t columns = 0;
  for (std::size_t at = 0; at < text.size();) {
    const Character c = character_at(text, at);
    columns += c.columns;
    at += c.size;
  }
  return columns;
}

std::string_view text_start_within(std::string_view text, std::size_t columns) {
  std::size_t counted = 0;
  for (std::size_t at = 0; at < text.size();) {
    const Character c = character_at(text, at);
    if (counted + c.columns > columns) return text.substr(0, at);
    counted += c.columns;
    at += c.size;
  }
  return text;
}

std::string_view text_end_within(std::string_view text, std::size_t columns) {
  std::vector<std::pair<std::size_t, Character>> characters;
  for (std::size_t at = 0; at < text.size();) {
    const Character c = character_at(text, at);
    characters.emplace_back(at, c);
    at += c.size;
  }
  std::size_t counted = 0;
  std::size_t start = characters.size();
  while (start > 0 && counted + characters[start - 1].second.columns <= columns) {
    counted += characters[start - 1].second.columns;
    --start;
  }
  // A combining mark kept without its base character would sit on the cut
  // mark instead.
  while (start < characters.size() && characters[start].second.columns == 0) ++start;
  return start < characters.size() ? text.substr(characters[start].first) : std::string_view();
}

std::string fit_status_text(const std::vector<StatusLayout>& layouts, std::string_view name, std::size_t columns) {
  if (layouts.empty()) return std::string(text_start_within(name, columns));
  const std::size_t name_columns = text_columns(name);
  const std::size_t wanted_room = std::min(name_columns, kNameRoom);
  const StatusLayout* chosen = &layouts.back();
  for (const StatusLayout& layout : layouts) {
    if (text_columns(layout.before_name) + text_columns(layout.after_name) + wanted_room <= columns) {
      chosen = &layout;
      break;
    }
  }
  const std::size_t fixed = text_columns(chosen->before_name) + text_columns(chosen->after_name);
  const std::size_t room = columns > fixed ? columns - fixed : 0;
  std::string text = chosen->before_name;
  if (name_columns <= room) {
    text += name;
  } else if (room > 0) {
    text += kCutMark;
    text += text_end_within(name, room - 1);
  }
  text += chosen->after_name;
  if (text_columns(text) <= columns) return text;
  std::string cut(text_start_within(text, columns));
  cut.erase(cut.find_last_not_of(' ') + 1);
  return cut;
}

std::string count_text(std::uint64_t count) {
  std::string digits = std::to_string(count);
  for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
  return digits;
}

bool StatusLinePace::due() {
  const auto now = std::chrono::steady_clock::now();
  if (last_ && now - *last_ < kInterval) return false;
  last_ = now;
  return true;
}

std::size_t status_line_room() {
  const std::size_t width = status_line_columns();
  return width > 3 ? width - 3 : 0;
}

void show_status_line(std::string_view text) {
  if (!status_line_enabled()) return;
  const std::string_view fitted = text_start_within(text, status_line_room());
  const std::size_t columns = text_columns(fitted);
  std::string line = "\r";
  line += fitted;
  // What is left of a longer previous line goes.
  line += rest_of_row_blanked(shown_columns > columns ? shown_columns - columns : 0);
  // A write cut short may have left part of either line: the longer counts.
  const bool whole = write_to_terminal_now(line);
  shown_columns = std::max<std::size_t>(whole ? columns : std::max(columns, shown_columns), 1);
}

void show_status_line(const std::vector<StatusLayout>& layouts, std::string_view name) {
  if (!status_line_enabled()) return;
  show_status_line(fit_status_text(layouts, name, status_line_room()));
}

std::string status_line_erasure() {
  if (shown_columns == 0) return "";
  const std::string erasure = "\r" + rest_of_row_blanked(shown_columns);
  shown_columns = 0;
  return erasure;
}

void erase_status_line() {
  // Whatever happens, it is not written over again: a terminal that took
  // nothing shows at worst a stale line above the next one.
  const std::string erasure = status_line_erasure();
  if (!erasure.empty()) write_to_terminal_now(erasure);
}

}  // namespace respaldo
