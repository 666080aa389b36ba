// One line on the error stream, rewritten in place, for a person who watches a
// run on a terminal (on Windows, a console): what is being sent and how far
// along. A scheduled run's log file or pipe never gets a byte of it. Every line
// written to standard output or the error stream erases it first, so the lines
// on the console are the same as without it.
#pragma once

#include <cstddef>
#include <string_view>

namespace respaldo {

// Whether a status line shows at all: the error stream is a terminal. Decided
// at the first call.
bool status_line_enabled();

// Replaces the status line with `text` (one line of printable text), cut to
// the terminal's width. Best effort: a terminal that takes nothing right now
// does not hold the run up, it misses the update.
void show_status_line(std::string_view text);

// Blanks the status line when one shows.
void erase_status_line();

// Columns that UTF-8 text takes on a terminal, counted as one per character.
std::size_t text_columns(std::string_view text);

// The width of the terminal on the error stream; 80 when it tells none.
std::size_t status_line_columns();

// What each platform provides: whether the error stream is a terminal, and
// writing to it without waiting (false when it took nothing or failed).
bool error_stream_is_terminal();
bool write_to_terminal_now(std::string_view text);

}  // namespace respaldo
