// Whole runs of the real program on a terminal against a real OpenSSH server
// on loopback: the status line a person watches, on wide and narrow
// terminals, and what Ctrl+C leaves on the screen.
#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <csignal>
#include <cwchar>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <locale.h>

#include "support/lines.h"
#include "support/pseudo_terminal.h"
#include "support/real_server_test.h"
#include "support/subprocess.h"
#include "support/tcp_proxy.h"
#include "support/temp_dir.h"

namespace respaldo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;
using testing::run_program;
using testing::TcpProxy;
using testing::TcpProxyOptions;
using testing::write_file;
using testing::Lines;
using testing::has_line;
using testing::RealServerTest;

// What a terminal shows for `output`: carriage returns, backspaces and line
// ends moving the cursor as a terminal moves it, the erasure to the end of the
// row (ESC [ K) blanking it, each row without the spaces at its end, and no
// empty rows at the end. With a `width`, a character written past the last
// column goes to the start of the next row, as a terminal wraps (one written
// into the last column leaves the cursor there until the next).
Lines terminal_screen(const std::string& output, std::size_t width = 0) {
  Lines rows(1);
  std::size_t column = 0;
  for (std::size_t i = 0; i < output.size(); ++i) {
    const char c = output[i];
    if (width > 0 && c != '\r' && c != '\n' && c != '\b' && c != '\x1b') {
      // Columns are characters here: the bytes of one go together.
      const std::string& row = rows.back();
      std::size_t columns_before = column > row.size() ? column - row.size() : 0;
      for (std::size_t at = 0; at < std::min(column, row.size()); ++at) {
        columns_before += (static_cast<unsigned char>(row[at]) & 0xc0) != 0x80;
      }
      if (columns_before >= width) {
        rows.emplace_back();
        column = 0;
      }
    }
    if (c == '\r') {
      column = 0;
    } else if (c == '\n') {
      rows.emplace_back();
      column = 0;
    } else if (c == '\b') {
      if (column > 0) --column;
    } else if (output.compare(i, 3, "\x1b[K") == 0) {
      std::string& row = rows.back();
      if (row.size() > column) row.resize(column);
      i += 2;
    } else {
      // One column per character: its UTF-8 bytes go together.
      std::size_t length = 1;
      while (i + length < output.size() && (static_cast<unsigned char>(output[i + length]) & 0xc0) == 0x80) ++length;
      std::string& row = rows.back();
      // Rows hold ASCII in these tests' names, so a column is a byte there.
      if (row.size() < column) row.append(column - row.size(), ' ');
      row.replace(column, std::min(length, row.size() - std::min(row.size(), column)), output.substr(i, length));
      column += length;
      i += length - 1;
    }
  }
  for (auto& row : rows) row.erase(row.find_last_not_of(' ') + 1);
  while (!rows.empty() && rows.back().empty()) rows.pop_back();
  return rows;
}

// A person watching on a terminal sees what is being sent on a line of its own
// on the error stream; the lines of the run stay exactly as they are.
TEST_F(RealServerTest, ProgressShowsOnATerminalOnlyAndTheLinesStayTheSame) {
  const std::string big(20 * 1024 * 1024, 'b');
  const fs::path settings = write_settings(config());
  const std::string program = std::string("RESPALDO_CONFIG='") + settings.string() + "' " + RESPALDO_BINARY;
  const fs::path out_file = work.path() / "stdout.txt";

  // Standard output to a file, the error stream on a terminal.
  write_file(local() / "big.bin", big);
  const auto on_terminal = run_program({"script", "-qec", program + " > '" + out_file.string() + "'", "/dev/null"},
                                       {}, 120s);
  ASSERT_EQ(on_terminal.status, 0) << on_terminal.out;
  const std::string lines = "\u2713 Subido: big.bin\n\nArchivos subidos: 1\n\n\u2713 Archivos eliminados: 1\n";
  EXPECT_EQ(read_file(out_file), lines);
  EXPECT_NE(on_terminal.out.find("Sending big.bin"), std::string::npos) << on_terminal.out;
  EXPECT_NE(on_terminal.out.find("this file"), std::string::npos) << on_terminal.out;
  // Erased before the lines, and nothing left of it at the end.
  EXPECT_EQ(terminal_screen(on_terminal.out), Lines{}) << on_terminal.out;

  // Both on the terminal: the screen shows the run's lines and nothing else.
  write_file(local() / "big.bin", big);
  const auto both = run_program({"script", "-qec", program, "/dev/null"}, {}, 120s);
  ASSERT_EQ(both.status, 0) << both.out;
  EXPECT_EQ(terminal_screen(both.out),
            (Lines{"\u2713 Subido: big.bin", "", "Archivos subidos: 1", "", "\u2713 Archivos eliminados: 1"}))
      << both.out;
  EXPECT_NE(both.out.find("Sending big.bin"), std::string::npos) << both.out;
  // The error stream as a file or a pipe gets none of it:
  // TheProgramPrintsItsLinesAndExitsWithZero.
}

// Ctrl+C on a real terminal, which echoes "^C" after whatever the row holds,
// while a status line with a long name fills the row: the line and the echo
// are gone from the screen, which shows the message alone. A line that left
// fewer than three columns free would push the echo's "C" onto the next row,
// and its erasure there would leave the line above the message.
TEST_F(RealServerTest, CtrlCOnATerminalLeavesOnlyTheMessageOnTheScreen) {
  const std::string name = std::string(100, 'n') + ".bin";
  write_file(local() / name, std::string(40 * 1024 * 1024, 'b'));
  TcpProxyOptions slow;
  slow.client_bytes_per_second = 2 * 1024 * 1024;
  TcpProxy proxy(server->port(), slow);
  const fs::path settings = write_settings(config(proxy.port()));
  const fs::path typescript = work.path() / "typescript";
  // script gives the program a terminal of its own (80 columns: it is given
  // no size), with the line discipline's defaults: Ctrl+C typed on it sends
  // SIGINT and echoes "^C". It is typed once the status line shows.
  const std::string program = "exec env RESPALDO_CONFIG='" + settings.string() + "' " + RESPALDO_BINARY + " > '" +
                              (work.path() / "out.txt").string() + "'";
  const std::string typist =
      "for i in $(seq 600); do grep -q 'Sending ' \"$1\" 2>/dev/null && break; sleep 0.1; done; printf '\\003'; "
      "for i in $(seq 600); do grep -q 'respaldo: interrupted' \"$1\" && break; sleep 0.1; done";
  const auto result =
      run_program({"sh", "-c", "(" + typist + ") | script -qfec \"$2\" \"$1\"", "sh", typescript.string(), program},
                  {}, 120s);
  EXPECT_EQ(result.status, 130) << result.out << result.err;
  // Without the lines script adds before and after what the terminal showed.
  std::string written = read_file(typescript);
  written = written.substr(written.find('\n') + 1);
  written = written.substr(0, written.rfind("\nScript done"));
  ASSERT_NE(written.find("^C"), std::string::npos) << written;
  EXPECT_EQ(terminal_screen(written, 80), Lines{"respaldo: interrupted"}) << written;
  EXPECT_TRUE(fs::exists(local() / name));
}

// The columns a terminal gives `text`, as the C library's own tables say
// (wcwidth in a UTF-8 locale): two for a wide character, none for a combining
// mark. Empty when the text is not valid UTF-8 or holds a control character.
std::optional<std::size_t> columns_by_the_c_library(const std::string& text) {
  const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  if (utf8 == nullptr) return std::nullopt;
  const locale_t previous = ::uselocale(utf8);
  std::optional<std::size_t> columns = 0;
  std::mbstate_t state{};
  for (std::size_t at = 0; at < text.size();) {
    wchar_t character = 0;
    const std::size_t size = std::mbrtowc(&character, text.data() + at, text.size() - at, &state);
    const int width = size == 0 || size > text.size() - at ? -1 : ::wcwidth(character);
    if (width < 0) {
      columns.reset();
      break;
    }
    *columns += static_cast<std::size_t>(width);
    at += size;
  }
  ::uselocale(previous);
  ::freelocale(utf8);
  return columns;
}

// On a terminal 50 columns wide, a file with a wide (CJK) name: every status
// line fits in 47 columns, so that the terminal never wraps it and never
// keeps a stale row, the file's share shows with all its digits, and the
// waits at the end of the file, at the close and during the clean-up each say
// what they wait for.
TEST_F(RealServerTest, OnANarrowTerminalEveryStatusLineFitsAndSaysWhatTheRunDoes) {
  const std::string name = "\u30d0\u30c3\u30af\u30a2\u30c3\u30d7\u7528\u306e\u5927\u304d\u306a\u30d5\u30a1\u30a4\u30eb.bin";
  write_file(local() / name, std::string(20 * 1024 * 1024, 'w'));
  const fs::path settings = write_settings(config());
  testing::PseudoTerminal terminal(50);
  testing::SubprocessOptions on_terminal;
  on_terminal.stderr_to = terminal.terminal_side();
  testing::Subprocess program({RESPALDO_BINARY}, {"RESPALDO_CONFIG=" + settings.string()}, {}, on_terminal);
  terminal.close_terminal_side();
  const std::string written = terminal.read_until_closed(120s);
  ASSERT_EQ(program.wait(120s), 0) << program.out();
  EXPECT_EQ(program.out(), "\u2713 Subido: " + name + "\n\nArchivos subidos: 1\n\n\u2713 Archivos eliminados: 1\n");

  // Each update is "\r", the text, then the erasure of the rest of the row;
  // an erasure alone has no text.
  Lines updates;
  std::size_t at = 0;
  for (int round = 0; round < 100000 && at < written.size(); ++round) {
    ASSERT_EQ(written[at], '\r') << "at byte " << at << " of:\n" << written;
    const std::size_t end = written.find("\x1b[K", at);
    ASSERT_NE(end, std::string::npos) << written.substr(at);
    updates.push_back(written.substr(at + 1, end - at - 1));
    at = end + 3;
  }
  ASSERT_EQ(at, written.size());

  const std::regex share_whole(".* [0-9]{1,3}%(, .*)?");
  std::size_t sending = 0;
  for (const std::string& update : updates) {
    const auto columns = columns_by_the_c_library(update);
    ASSERT_TRUE(columns.has_value()) << update;
    EXPECT_LE(*columns, 47u) << update;
    if (update.rfind("Sending ", 0) != 0) continue;
    ++sending;
    EXPECT_TRUE(std::regex_match(update, share_whole)) << update;
    // The name keeps its end, with its wide characters whole.
    EXPECT_NE(update.find("\u30d5\u30a1\u30a4\u30eb.bin  "), std::string::npos) << update;
  }
  EXPECT_GE(sending, 1u) << written;
  const auto shown = [&updates](const std::regex& text) { return has_line(updates, text); };
  EXPECT_TRUE(shown(std::regex("(Waiting for the server to flush|Flushing) .*\u30eb\\.bin.*"))) << written;
  EXPECT_TRUE(shown(std::regex("Closing the connection"))) << written;
  EXPECT_TRUE(shown(std::regex("Deleting the sent files.*"))) << written;
  // Nothing is left on the row at the end.
  EXPECT_EQ(updates.back(), "") << written;
}

}  // namespace
}  // namespace respaldo
