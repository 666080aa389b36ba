// One line on the error stream, rewritten in place, for a person who watches a
// run on a terminal (on Windows, a console): what is being done and how far
// along. A scheduled run's log file or pipe never gets a byte of it. Every line
// written to standard output or the error stream erases it first, so the lines
// on the console are the same as without it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace respaldo {

// Whether a status line shows at all: the error stream is a terminal. Decided
// at the first call.
bool status_line_enabled();

// Replaces the status line with `text` (one line of printable text), cut to
// status_line_room(), read anew each time. Best effort: a terminal that takes
// nothing right now does not hold the run up, it misses the update.
void show_status_line(std::string_view text);

// The columns a status line may take: three less than the terminal's width. A
// line that filled the row would wrap on some terminals, and so would the
// "^C" the terminal echoes after it when the user presses Ctrl+C; the next
// update, or the erasure before "respaldo: interrupted", would then blank
// only the second row and leave the line behind on the first.
std::size_t status_line_room();

// Blanks the status line when one shows.
void erase_status_line();

// What blanks the status line, where one shows, for a writer to put before
// its own text and write with it: a message that ends the run waits for the
// terminal to take it, and the erasure must not be dropped meanwhile (as an
// update is) and leave the line in front of the message. From then on the
// line counts as erased. Empty when none shows.
std::string status_line_erasure();

// Erases the status line when it goes out of scope, however the scope is left:
// a word such as "Closing the connection" must not stay behind on the row the
// shell prompt comes to next.
class StatusLineScope {
 public:
  StatusLineScope() = default;
  ~StatusLineScope() { erase_status_line(); }
  StatusLineScope(const StatusLineScope&) = delete;
  StatusLineScope& operator=(const StatusLineScope&) = delete;
};

// Says when a status line that could change many times a second is due to be
// drawn again: at the first call, then a few times a second. A person reads no
// faster, and a terminal that scrolls slowly must not slow the run.
class StatusLinePace {
 public:
  static constexpr std::chrono::milliseconds kInterval{250};
  bool due();

 private:
  std::optional<std::chrono::steady_clock::time_point> last_;
};

// Columns that UTF-8 text takes on a terminal: two for a wide character (CJK,
// most emoji), none for a combining mark or other zero-width character, one
// for the rest (a byte that is not UTF-8 too).
std::size_t text_columns(std::string_view text);

// The longest start of `text` that fits in `columns`, cut between characters.
std::string_view text_start_within(std::string_view text, std::size_t columns);

// The longest end of `text` that fits in `columns`, cut between characters and
// never just before a combining mark, which would then stand alone.
std::string_view text_end_within(std::string_view text, std::size_t columns);

// "20,000": a count with its thousands set apart, for the counts of a long run.
std::string count_text(std::uint64_t count);

// One way to say a status: what comes before a name and what follows it.
struct StatusLayout {
  std::string before_name;
  std::string after_name;
};

// The status text for `name` in at most `columns`, from `layouts`, the fullest
// first: the first one that leaves the name a fair share of the room (all of
// it, or a dozen columns), else the last one. The name loses its start first
// ("…" in its place), so that the end, which tells the files of one folder
// apart, and what is said about it stay whole. Only when even the last layout
// does not fit alone is it cut at its end.
std::string fit_status_text(const std::vector<StatusLayout>& layouts, std::string_view name, std::size_t columns);

// Replaces the status line with the text fit_status_text makes of `layouts`
// and `name` for the terminal's width as it is now.
void show_status_line(const std::vector<StatusLayout>& layouts, std::string_view name = {});

// The width of the terminal on the error stream; 80 when it tells none.
std::size_t status_line_columns();

// What each platform provides: whether the error stream is a terminal, writing
// to it without waiting (false when it took nothing or failed), and what
// blanks the rest of the row from the cursor on, where the row holds at most
// `columns_after_cursor` columns of an earlier line, leaving the cursor where
// it was.
bool error_stream_is_terminal();
bool write_to_terminal_now(std::string_view text);
std::string rest_of_row_blanked(std::size_t columns_after_cursor);

}  // namespace respaldo
