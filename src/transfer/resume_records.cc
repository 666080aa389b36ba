#include "transfer/resume_records.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <map>
#include <random>
#include <system_error>

#include "base/failure.h"

namespace fs = std::filesystem;

namespace respaldo {
namespace {

constexpr std::string_view kFirstLine = "respaldo resume record 1";
// A record is a few lines; anything larger is no record of ours.
constexpr std::uint64_t kLargestRecord = 8 * 1024;

std::string hex_digest(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // The digest of a string in memory cannot fail short of a broken library.
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1) std::abort();
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += "0123456789abcdef"[digest[i] >> 4];
    hex += "0123456789abcdef"[digest[i] & 0xf];
  }
  return hex;
}

std::string record_text(const std::string& server, const std::string& remote, const LocalStamp& stamp,
                        std::uint64_t flushed) {
  std::string text(kFirstLine);
  text += "\nserver=" + server;
  text += "\nremote=" + remote;
  text += "\ndevice=" + std::to_string(stamp.device);
  text += "\nfile_id=" + std::to_string(stamp.file_id);
  text += "\nsize=" + std::to_string(stamp.size);
  text += "\nmodified=" + std::to_string(static_cast<long long>(stamp.modified.time_since_epoch().count()));
  text += "\nflushed=" + std::to_string(flushed);
  text += "\n";
  return text;
}

#ifdef _WIN32
fs::path environment_path(const wchar_t* name) {
  const wchar_t* value = ::_wgetenv(name);
  return value != nullptr && *value != L'\0' ? fs::path(value) : fs::path();
}
#else
fs::path environment_path(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? fs::path(value) : fs::path();
}
#endif

}  // namespace

fs::path default_state_folder() {
#ifdef _WIN32
  const fs::path local_app_data = environment_path(L"LOCALAPPDATA");
  return local_app_data.empty() ? fs::path() : local_app_data / "respaldo";
#else
  const fs::path state_home = environment_path("XDG_STATE_HOME");
  // The XDG rule: a relative value is to be ignored.
  if (state_home.is_absolute()) return state_home / "respaldo";
  const fs::path home = environment_path("HOME");
  return home.is_absolute() ? home / ".local" / "state" / "respaldo" : fs::path();
#endif
}

namespace {

std::string fact_text(ResumeRecords::ServerFact fact) {
  switch (fact) {
    case ResumeRecords::ServerFact::kAsideCopiesMade: return "aside copies made";
    case ResumeRecords::ServerFact::kRangesRefused: return "copies in ranges refused";
  }
  return "";
}

// A fact's file: named, as a record is, by a digest of the server and of what
// it says, with an ending no record has.
std::string fact_file_name(const std::string& server, ResumeRecords::ServerFact fact) {
  return hex_digest(server + '\n' + fact_text(fact)) + ".fact";
}

}  // namespace

ResumeRecords::ResumeRecords(fs::path folder, std::string server)
    : folder_(std::move(folder)),
      opened_(PrivateFolder::open_existing(folder_)),
      server_(std::move(server)),
      fact_names_{fact_file_name(server_, ServerFact::kAsideCopiesMade),
                  fact_file_name(server_, ServerFact::kRangesRefused)} {
  if (!opened_) return;
  for (auto& name : opened_->names()) present_.insert(std::move(name));
}

ResumeRecords::~ResumeRecords() = default;
ResumeRecords::ResumeRecords(ResumeRecords&&) noexcept = default;

fs::path ResumeRecords::file_for(const std::string& remote) const {
  // The server and the copy's path both name the record, and both are inside
  // it too: a digest shared by two keys still never hands one the other's.
  return folder_ / (hex_digest(server_ + '\n' + remote) + ".resume");
}

bool ResumeRecords::knows(ServerFact fact) const {
  return opened_ && present_.contains(fact_names_[static_cast<std::size_t>(fact)]);
}

fs::path ResumeRecords::fact_file(ServerFact fact) const {
  return folder_ / fact_names_[static_cast<std::size_t>(fact)];
}

void ResumeRecords::note(ServerFact fact) {
  if (knows(fact)) return;
  if (!opened_) opened_ = PrivateFolder::open_or_make(folder_);
  const std::string& name = fact_names_[static_cast<std::size_t>(fact)];
  opened_->replace(name, "respaldo server fact 1\nserver=" + server_ + "\nfact=" + fact_text(fact) + "\n");
  present_.insert(name);
}

std::optional<std::uint64_t> ResumeRecords::flushed_length(const std::string& remote, const LocalStamp& stamp) const {
  const std::string name = utf8(file_for(remote).filename());
  if (!opened_ || !present_.contains(name)) return std::nullopt;
  const std::optional<std::string> read = opened_->read(name, kLargestRecord);
  if (!read) return std::nullopt;
  const std::string& text = *read;
  // The whole record must be the one this file version would have written,
  // but for its length: record_text ends in "flushed=0\n".
  std::string expected = record_text(server_, remote, stamp, 0);
  expected.resize(expected.size() - 2);
  if (text.size() <= expected.size() + 1 || text.compare(0, expected.size(), expected) != 0) return std::nullopt;
  const std::string_view digits = std::string_view(text).substr(expected.size());
  if (digits.back() != '\n' || digits.size() > 21) return std::nullopt;
  std::uint64_t flushed = 0;
  for (std::size_t i = 0; i + 1 < digits.size(); ++i) {
    if (digits[i] < '0' || digits[i] > '9') return std::nullopt;
    flushed = flushed * 10 + static_cast<std::uint64_t>(digits[i] - '0');
  }
  if (flushed == 0 || flushed > stamp.size) return std::nullopt;
  return flushed;
}

void ResumeRecords::record(const std::string& remote, const LocalStamp& stamp, std::uint64_t flushed) {
  if (flushed == 0) return forget(remote);
  // Made for its owner only when the first record is written; one that
  // another account made meanwhile is judged as any other.
  if (!opened_) opened_ = PrivateFolder::open_or_make(folder_);
  const std::string name = utf8(file_for(remote).filename());
  // A record is replaced whole: a cut mid-write leaves the old one or the new
  // one, never a mixture (and a torn one reads as none).
  opened_->replace(name, record_text(server_, remote, stamp, flushed));
  present_.insert(name);
}

void ResumeRecords::forget(const std::string& remote) noexcept {
  try {
    const std::string name = utf8(file_for(remote).filename());
    if (!opened_ || !present_.contains(name)) return;
    opened_->remove(name);
    present_.erase(name);
  } catch (...) {
  }
}

std::uint64_t check_seed_for(std::uint64_t run_seed, const std::string& remote) {
  const std::string digest = hex_digest(remote);
  return run_seed ^ std::stoull(digest.substr(0, 16), nullptr, 16);
}

std::vector<ByteRange> ranges_to_check(std::uint64_t continue_at, std::uint64_t seed) {
  std::vector<ByteRange> ranges;
  const std::uint64_t tail = std::min(continue_at, kCheckedTail);
  const std::uint64_t before = continue_at - tail;
  const std::uint64_t stretch = before / kSampledBlocks;
  if (stretch < kSampledBlockSize) {
    // Too short to sample: all of it.
    if (continue_at > 0) ranges.push_back({0, continue_at});
    return ranges;
  }
  std::mt19937_64 random(seed);
  for (std::uint64_t i = 0; i < kSampledBlocks; ++i) {
    const std::uint64_t place = std::uniform_int_distribution<std::uint64_t>(0, stretch - kSampledBlockSize)(random);
    ranges.push_back({i * stretch + place, kSampledBlockSize});
  }
  ranges.push_back({before, tail});
  return ranges;
}

}  // namespace respaldo
