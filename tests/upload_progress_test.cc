// The text of the status line a person watching a run sees.
#include <gtest/gtest.h>

#include <string>

#include "base/status_line.h"
#include "transfer/upload_progress.h"

namespace respaldo {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

TEST(UploadProgressText, SaysTheFileTheRunsBytesTheRateAndALargeFilesShare) {
  const struct {
    const char* what;
    std::uint64_t file_size;
    std::string text;
  } cases[] = {
      {"small file", 10, "Sending a.txt  1.5 KiB sent, 512 B/s"},
      {"large file", 2 * UploadProgress::kLargeFile, "Sending a.txt  1.5 KiB sent, 512 B/s, this file 0%"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(upload_progress_text("a.txt", 1536, 512, 1536, c.file_size, 200), c.text);
  }
  EXPECT_EQ(upload_progress_text("a", 40 * kMiB, 2.5 * kMiB, 32 * kMiB, 32 * kMiB, 200),
            "Sending a  40.0 MiB sent, 2.5 MiB/s, this file 100%");
}

// A long name gives up its start, never what is said about it, and the line
// never takes more columns than it has, whatever the characters.
TEST(UploadProgressText, ALongNameIsCutAtItsStartToTheWidth) {
  const std::string name = "carpet\u00e1/" + std::string(100, 'x') + "/\u00faltimo-archivo.sql";
  for (const std::size_t columns : {std::size_t{50}, std::size_t{79}, std::size_t{119}}) {
    SCOPED_TRACE(columns);
    const std::string text = upload_progress_text(name, 1536, 512, 0, 10, columns);
    EXPECT_EQ(text_columns(text), columns) << text;
    EXPECT_EQ(text.rfind("Sending \u2026", 0), 0u) << text;
    EXPECT_TRUE(text.ends_with("\u00faltimo-archivo.sql  1.5 KiB sent, 512 B/s")) << text;
  }
}

}  // namespace
}  // namespace respaldo
