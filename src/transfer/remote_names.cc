#include "transfer/remote_names.h"

#include <openssl/evp.h>
#include <utf8proc.h>

#include <cstdlib>
#include <memory>

namespace respaldo {
namespace {

constexpr std::string_view kTemporarySuffix = ".respaldo-part";
// Of the same length, so that both names of a file are shortened alike.
constexpr std::string_view kAsideSuffix = ".respaldo-prev";
static_assert(kAsideSuffix.size() == kTemporarySuffix.size());
// What a server's file name may hold at most (NAME_MAX on POSIX servers).
constexpr std::size_t kLongestRemoteName = 255;
constexpr std::size_t kHashDigits = 32;
// "~" and the digits.
constexpr std::size_t kTagLength = 1 + kHashDigits;

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Whether the folded text ends in "~" and 32 hexadecimal digits, the tag of a
// shortened temporary name. Folded text has no capital letters to consider.
bool ends_with_tag(std::string_view folded) {
  if (folded.size() < kTagLength) return false;
  const std::string_view tag = folded.substr(folded.size() - kTagLength);
  if (tag.front() != '~') return false;
  for (const char c : tag.substr(1)) {
    if (!is_hex_digit(c)) return false;
  }
  return true;
}

std::string sha256_hex(std::string_view text, std::size_t digits) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    // The digest of a string in memory cannot fail short of a broken library.
    std::abort();
  }
  std::string hex;
  for (unsigned int i = 0; i < length && hex.size() < digits; ++i) {
    hex += "0123456789abcdef"[digest[i] >> 4];
    hex += "0123456789abcdef"[digest[i] & 0xf];
  }
  return hex.substr(0, digits);
}

}  // namespace

std::string folded_name(std::string_view name) {
  utf8proc_uint8_t* mapped = nullptr;
  const auto options = static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT |
                                                      UTF8PROC_CASEFOLD | UTF8PROC_IGNORE);
  const utf8proc_ssize_t length = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(name.data()),
                                               static_cast<utf8proc_ssize_t>(name.size()), &mapped, options);
  std::string folded;
  if (length < 0) {
    folded.assign(name);  // not UTF-8: no server can read more into it
  } else {
    const std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owner(mapped, &std::free);
    folded.assign(reinterpret_cast<const char*>(mapped), static_cast<std::size_t>(length));
  }
  while (!folded.empty() && (folded.back() == '.' || folded.back() == ' ')) folded.pop_back();
  return folded;
}

std::string server_name_key(std::string_view name, const ServerNameRules& rules) {
  int options = UTF8PROC_STABLE;
  if (rules.ignores_composition) options |= UTF8PROC_COMPOSE;
  if (rules.ignores_case) options |= UTF8PROC_CASEFOLD;
  std::string key;
  utf8proc_uint8_t* mapped = nullptr;
  const utf8proc_ssize_t length =
      options == UTF8PROC_STABLE
          ? -1
          : utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(name.data()), static_cast<utf8proc_ssize_t>(name.size()),
                         &mapped, static_cast<utf8proc_option_t>(options));
  if (length < 0) {
    key.assign(name);
  } else {
    const std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owner(mapped, &std::free);
    key.assign(reinterpret_cast<const char*>(mapped), static_cast<std::size_t>(length));
  }
  while (!key.empty() && ((rules.drops_trailing_dots && key.back() == '.') ||
                          (rules.drops_trailing_spaces && key.back() == ' '))) {
    key.pop_back();
  }
  return key;
}

namespace {

std::string name_with_suffix(std::string_view name, std::string_view suffix) {
  // A name that ends like the tag of a shortened name gets the shortened form
  // too: a name written whole then never equals another's shortened one.
  if (name.size() + suffix.size() <= kLongestRemoteName && !ends_with_tag(folded_name(name))) {
    return std::string(name) + std::string(suffix);
  }
  std::size_t keep = std::min(name.size(), kLongestRemoteName - suffix.size() - kTagLength);
  // Cut at the start of a UTF-8 character, never inside one.
  while (keep > 0 && keep < name.size() && (static_cast<unsigned char>(name[keep]) & 0xc0) == 0x80) --keep;
  return std::string(name.substr(0, keep)) + "~" + sha256_hex(name, kHashDigits) + std::string(suffix);
}

bool folded_ends_with(const std::string& folded, std::string_view suffix) {
  return folded.size() >= suffix.size() && std::string_view(folded).substr(folded.size() - suffix.size()) == suffix;
}

}  // namespace

std::string temporary_remote_name(std::string_view name) { return name_with_suffix(name, kTemporarySuffix); }

std::string aside_remote_name(std::string_view name) { return name_with_suffix(name, kAsideSuffix); }

bool looks_like_temporary_remote_name(std::string_view name) {
  const std::string folded = folded_name(name);
  return folded_ends_with(folded, kTemporarySuffix) || folded_ends_with(folded, kAsideSuffix);
}

std::string own_copy_name_refusal(std::string_view name) {
  const std::string folded = folded_name(name);
  if (folded_ends_with(folded, kTemporarySuffix)) {
    return "the name ends like the temporary names of copies still being written (" + temporary_remote_name("NAME") +
           ")";
  }
  if (folded_ends_with(folded, kAsideSuffix)) {
    return "the name ends like the names previous copies are set aside under while a new copy takes their place (" +
           aside_remote_name("NAME") + ")";
  }
  return "";
}

}  // namespace respaldo
