// Base64 as OpenSSH reads it in known_hosts lines and writes it in lines and
// fingerprints, through OpenSSL's codec.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace respaldo {

// Decodes base64 as OpenSSH's b64_pton does: whitespace anywhere is skipped,
// padding is optional only at a byte boundary and the bits it leaves over must
// be zero. Nothing for text that is not base64.
std::optional<std::string> decode_base64(std::string_view text);

// The base64 of `bytes`, padded to whole groups of four characters.
std::string encode_base64(std::string_view bytes);

}  // namespace respaldo
