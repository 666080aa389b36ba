/*
 * Keeps the counters of a running upload and words them as one status line that fits the room
 * given. Calls from the upload change a single UploadStatus; draw_if_due() samples both rates from
 * its byte counts and hands a copy to upload_progress_text(), which offers wordings from the
 * fullest to the tersest. A short wait is still drawn as sending, so status_.activity and
 * shown_activity_ can differ. start_file() has to come before the add() calls for its file, since
 * it resets that file's count and rate. With enabled_ false these calls return before they change
 * anything.
 */
#include "transfer/upload_progress.h"

#include <cmath>
#include <cstdio>
#include <vector>

namespace respaldo {
namespace {

std::string amount(double bytes) {
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  std::size_t unit = 0;
  // The test on unit stops at the last name, so 2048 TiB stays in TiB instead of reading past
  // kUnits. 1536 bytes give "1.5 KiB".
  while (bytes >= 1024 && unit + 1 < std::size(kUnits)) {
    bytes /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, kUnits[unit]);
  return text;
}

// "0:42", "12:05", "3:07:59": rounded up, so that it never says 0:00 while
// bytes are left.
std::string duration_text(double seconds) {
  const auto total = static_cast<std::uint64_t>(std::ceil(std::max(seconds, 0.0)));
  char text[48];
  if (total >= 3600) {
    // 11279 seconds give 3 hours, 187 % 60 = 7 minutes and 59 seconds: "3:07:59".
    std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", static_cast<unsigned long long>(total / 3600),
                  static_cast<unsigned long long>(total / 60 % 60), static_cast<unsigned long long>(total % 60));
  } else {
    std::snprintf(text, sizeof text, "%llu:%02llu", static_cast<unsigned long long>(total / 60),
                  static_cast<unsigned long long>(total % 60));
  }
  return text;
}

std::string files_text(const UploadStatus& status) {
  std::string text = count_text(status.files_done);
  if (status.files_total) text += "/" + count_text(*status.files_total);
  // The noun follows the total once it is known: "1/3 files", but "0/1 file".
  return text + (status.files_total.value_or(status.files_done) == 1 ? " file" : " files");
}

// "  a, b, c" after the name; nothing when there is nothing to say.
std::string details(const std::vector<std::string>& parts) {
  std::string text;
  for (const std::string& part : parts) {
    if (part.empty()) continue;
    text += text.empty() ? "  " : ", ";
    text += part;
  }
  return text;
}

std::vector<StatusLayout> sending_layouts(const UploadStatus& status) {
  const std::string files = files_text(status);
  const std::string bytes = amount(static_cast<double>(status.run_bytes));
  const std::string rate = status.run_bytes_per_second > 0 ? amount(status.run_bytes_per_second) + "/s" : "";
  std::string share;
  std::string time_left;
  if (status.file_size >= UploadProgress::kLargeFile) {
    // file_size is set once, while file_bytes grows with what is read. Without the cap a file that
    // grew meanwhile would show over 100%, and the unsigned subtraction below would wrap.
    const std::uint64_t done = std::min(status.file_bytes, status.file_size);
    share = std::to_string(done * 100 / status.file_size) + "%";
    // With 20 MiB left at 2 MiB/s this says "0:10 left"; with no rate yet, the text stays empty
    // and details() drops it.
    if (status.file_bytes_per_second > 0 && done < status.file_size) {
      time_left = duration_text(static_cast<double>(status.file_size - done) / status.file_bytes_per_second) + " left";
    }
  }
  const std::string lead = "Sending ";
  const std::string long_share = share.empty() ? "" : "this file " + share;
  return {
      {lead, details({files, bytes + " sent", rate, long_share, time_left})},
      {lead, details({files, bytes, rate, share, time_left})},
      {lead, details({files, bytes, share, time_left})},
      {lead, details({files, share, time_left})},
      {lead, details({share, time_left})},
      {lead, details({share})},
  };
}

std::vector<StatusLayout> waiting_layouts(const UploadStatus& status) {
  std::string lead;
  std::string short_lead;
  switch (status.activity) {
    case UploadActivity::kFlushing:
      lead = "Waiting for the server to flush ";
      short_lead = "Flushing ";
      break;
    case UploadActivity::kClosing:
      lead = "Waiting for the server to close ";
      short_lead = "Closing ";
      break;
    case UploadActivity::kRenaming:
      lead = "Waiting for the server to rename ";
      short_lead = "Renaming ";
      break;
    // upload_progress_text() words kSending through sending_layouts(), so of these two kWaiting is
    // the one that arrives here.
    case UploadActivity::kSending:
    case UploadActivity::kWaiting:
      lead = "Waiting for the server: ";
      short_lead = "Waiting: ";
      break;
  }
  const std::string files = files_text(status);
  const std::string bytes = amount(static_cast<double>(status.run_bytes));
  return {
      {lead, details({files, bytes + " sent"})},
      {lead, details({files, bytes})},
      {short_lead, details({files, bytes})},
      {short_lead, details({files})},
      {short_lead, ""},
  };
}

}  // namespace

// With samples at 0, 4, 9 and 12 s, one at 19 s puts the window's start at 9 s: those at 0 and 4
// go, and the one at 9 becomes the front. Two samples stay however old they are, so a rate can
// still be worked out after a long pause.
void RecentRate::sample(time_point time, std::uint64_t bytes) {
  samples_.emplace_back(time, bytes);
  // The oldest sample kept is the last one at or before the window's start,
  // so that the samples span the whole window once the run is that old.
  while (samples_.size() > 2 && samples_[1].first <= time - kWindow) samples_.pop_front();
}

double RecentRate::bytes_per_second() const {
  if (samples_.size() < 2) return 0;
  const double seconds = std::chrono::duration<double>(samples_.back().first - samples_.front().first).count();
  // Under a second the quotient would jump about, or divide by zero; a count that went down would
  // wrap in the unsigned subtraction.
  if (seconds < 1 || samples_.back().second < samples_.front().second) return 0;
  return static_cast<double>(samples_.back().second - samples_.front().second) / seconds;
}

std::string upload_progress_text(const UploadStatus& status, std::size_t columns) {
  return fit_status_text(status.activity == UploadActivity::kSending ? sending_layouts(status) : waiting_layouts(status),
                         status.name, columns);
}

UploadProgress::UploadProgress() : enabled_(status_line_enabled()) {}

UploadProgress::~UploadProgress() {
  if (drawn_) erase_status_line();
}

void UploadProgress::start_file(std::string name, std::uint64_t size, std::uint64_t sent) {
  if (!enabled_) return;
  status_.name = std::move(name);
  status_.file_size = size;
  status_.file_bytes = sent;
  file_rate_.clear();
  // Starting from `sent` keeps bytes read before the file was shown from counting as speed.
  file_rate_.sample(std::chrono::steady_clock::now(), sent);
  // The first file shows at once; later ones when the line is due.
  draw_if_due(!drawn_);
}

void UploadProgress::add(std::uint64_t bytes, bool of_file_shown) {
  if (!enabled_) return;
  // Bytes of other files in flight count for the run alone, or the share of the file shown would
  // run ahead.
  if (of_file_shown) status_.file_bytes += bytes;
  status_.run_bytes += bytes;
  draw_if_due(false);
}

void UploadProgress::file_done() {
  if (!enabled_) return;
  ++status_.files_done;
  draw_if_due(false);
}

void UploadProgress::all_files_seen(std::uint64_t total) {
  if (!enabled_) return;
  status_.files_total = total;
}

void UploadProgress::set_activity(UploadActivity activity) {
  if (!enabled_ || activity == status_.activity) return;
  const auto time = std::chrono::steady_clock::now();
  // The clock starts on leaving kSending and runs on through a change from one wait to another, so
  // flushing, closing and renaming in a row are timed as one wait.
  if (status_.activity == UploadActivity::kSending) {
    waiting_since_ = time;
  } else if (activity == UploadActivity::kSending) {
    last_wait_was_long_ = time - waiting_since_ >= StatusLinePace::kInterval;
  }
  status_.activity = activity;
  // The line is not drawn again until something arrives: a wait that may be
  // long shows at once. Short waits between the files of a fast server show
  // only when they last, or the line would flicker between two texts; so does
  // a large file's flush while small files after it are read.
  draw_if_due(activity != UploadActivity::kSending && activity != shown_activity_ &&
              (status_.file_size >= kLargeFile || last_wait_was_long_));
}

void UploadProgress::draw_if_due(bool now) {
  if (!pace_.due() && !now) return;
  const auto time = std::chrono::steady_clock::now();
  run_rate_.sample(time, status_.run_bytes);
  file_rate_.sample(time, status_.file_bytes);
  status_.run_bytes_per_second = run_rate_.bytes_per_second();
  status_.file_bytes_per_second = file_rate_.bytes_per_second();
  UploadStatus shown = status_;
  // Only the copy is changed: status_ keeps the true activity, so a later draw shows the wait once
  // it has lasted kInterval.
  if (!now && time - waiting_since_ < StatusLinePace::kInterval) shown.activity = UploadActivity::kSending;
  // Remembered as drawn, so that set_activity() does not force a second draw of a wait already on
  // the line.
  shown_activity_ = shown.activity;
  show_status_line(upload_progress_text(shown, status_line_room()));
  drawn_ = true;
}

}  // namespace respaldo
