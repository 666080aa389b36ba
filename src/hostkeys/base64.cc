#include "hostkeys/base64.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstddef>

namespace respaldo {
namespace {

// isspace() in the C locale, which is what b64_pton skips.
bool is_c_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// OpenSSL counts in int: longer text goes through in pieces of whole groups,
// three bytes to four characters.
constexpr std::size_t kBytesPerPiece = std::size_t{3} << 20;
constexpr std::size_t kCharactersPerPiece = kBytesPerPiece / 3 * 4;

unsigned char* bytes_of(std::string& text) { return reinterpret_cast<unsigned char*>(text.data()); }
const unsigned char* bytes_of(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

}  // namespace

std::optional<std::string> decode_base64(std::string_view text) {
  std::string compact;
  compact.reserve(text.size());
  for (const char c : text) {
    if (!is_c_space(c)) compact += c;
  }
  if (compact.size() % 4 != 0) return std::nullopt;
  std::string bytes(compact.size() / 4 * 3, '\0');
  std::size_t filled = 0;
  for (std::size_t at = 0; at < compact.size(); at += kCharactersPerPiece) {
    const std::size_t piece = std::min(kCharactersPerPiece, compact.size() - at);
    const int decoded =
        EVP_DecodeBlock(bytes_of(bytes) + filled, bytes_of(compact) + at, static_cast<int>(piece));
    if (decoded < 0) return std::nullopt;
    filled += static_cast<std::size_t>(decoded);
  }
  // EVP_DecodeBlock fills the last group out to three bytes, the padding's
  // among them.
  const std::size_t padding = compact.ends_with("==") ? 2 : compact.ends_with('=') ? 1 : 0;
  if (filled < padding) return std::nullopt;
  bytes.resize(filled - padding);
  // It also takes '=' anywhere for zero bits, drops some characters at the end
  // and leaves the bits after the last byte unchecked. Base64 as b64_pton reads
  // it is the one text that encodes the bytes it gives.
  if (encode_base64(bytes) != compact) return std::nullopt;
  return bytes;
}

std::string encode_base64(std::string_view bytes) {
  // Room for EVP_EncodeBlock's closing NUL too.
  std::string text((bytes.size() + 2) / 3 * 4 + 1, '\0');
  std::size_t written = 0;
  for (std::size_t at = 0; at < bytes.size(); at += kBytesPerPiece) {
    const std::size_t piece = std::min(kBytesPerPiece, bytes.size() - at);
    written += static_cast<std::size_t>(
        EVP_EncodeBlock(bytes_of(text) + written, bytes_of(bytes) + at, static_cast<int>(piece)));
  }
  text.resize(written);
  return text;
}

}  // namespace respaldo
