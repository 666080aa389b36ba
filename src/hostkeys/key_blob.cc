#include "hostkeys/key_blob.h"

#include <cstdint>

namespace respaldo {
namespace {

std::string wire_string(std::string_view bytes) {
  const auto length = static_cast<std::uint32_t>(bytes.size());
  std::string encoded;
  encoded += static_cast<char>((length >> 24) & 0xff);
  encoded += static_cast<char>((length >> 16) & 0xff);
  encoded += static_cast<char>((length >> 8) & 0xff);
  encoded += static_cast<char>(length & 0xff);
  encoded += bytes;
  return encoded;
}

// Reads the length-prefixed strings of the SSH wire form.
class WireReader {
 public:
  explicit WireReader(std::string_view data) : data_(data) {}

  std::optional<std::string_view> string() {
    if (data_.size() < 4) return std::nullopt;
    std::uint32_t length = 0;
    for (int i = 0; i < 4; ++i) length = (length << 8) | static_cast<unsigned char>(data_[static_cast<std::size_t>(i)]);
    data_.remove_prefix(4);
    if (length > data_.size()) return std::nullopt;
    const auto value = data_.substr(0, length);
    data_.remove_prefix(length);
    return value;
  }

  // A non-negative multiple-precision integer, re-encoded canonically:
  // OpenSSH refuses negative ones and ignores leading zero bytes.
  std::optional<std::string> mpint() {
    auto value = string();
    if (!value) return std::nullopt;
    if (!value->empty() && (static_cast<unsigned char>(value->front()) & 0x80) != 0) return std::nullopt;
    while (!value->empty() && value->front() == '\0') value->remove_prefix(1);
    std::string canonical;
    if (!value->empty() && (static_cast<unsigned char>(value->front()) & 0x80) != 0) canonical += '\0';
    canonical += *value;
    return wire_string(canonical);
  }

  bool at_end() const { return data_.empty(); }

 private:
  std::string_view data_;
};

// The key type names OpenSSH reads in known_hosts lines and key blobs; the
// rsa-sha2 names are RSA keys too.
constexpr KeyFormat kKeyFormats[] = {
    {"ssh-ed25519", "ssh-ed25519", false},
    {"ssh-ed25519-cert-v01@openssh.com", "ssh-ed25519", true},
    {"ecdsa-sha2-nistp256", "ecdsa-sha2-nistp256", false},
    {"ecdsa-sha2-nistp256-cert-v01@openssh.com", "ecdsa-sha2-nistp256", true},
    {"ecdsa-sha2-nistp384", "ecdsa-sha2-nistp384", false},
    {"ecdsa-sha2-nistp384-cert-v01@openssh.com", "ecdsa-sha2-nistp384", true},
    {"ecdsa-sha2-nistp521", "ecdsa-sha2-nistp521", false},
    {"ecdsa-sha2-nistp521-cert-v01@openssh.com", "ecdsa-sha2-nistp521", true},
    {"ssh-rsa", "ssh-rsa", false},
    {"rsa-sha2-256", "ssh-rsa", false},
    {"rsa-sha2-512", "ssh-rsa", false},
    {"ssh-rsa-cert-v01@openssh.com", "ssh-rsa", true},
    {"rsa-sha2-256-cert-v01@openssh.com", "ssh-rsa", true},
    {"rsa-sha2-512-cert-v01@openssh.com", "ssh-rsa", true},
    {"ssh-dss", "ssh-dss", false},
    {"ssh-dss-cert-v01@openssh.com", "ssh-dss", true},
};

// The public fields of a plain key of `type`, canonically encoded; a
// certificate carries the same fields right after its nonce.
std::optional<std::string> read_public_fields(WireReader& reader, std::string_view type) {
  std::string fields;
  if (type == "ssh-ed25519") {
    const auto point = reader.string();
    if (!point || point->size() != 32) return std::nullopt;
    return wire_string(*point);
  }
  if (type.starts_with("ecdsa-sha2-")) {
    const auto curve = reader.string();
    const auto point = reader.string();
    if (!curve || *curve != type.substr(std::string_view("ecdsa-sha2-").size()) || !point || point->empty()) {
      return std::nullopt;
    }
    return wire_string(*curve) + wire_string(*point);
  }
  const int integers = type == "ssh-rsa" ? 2 : type == "ssh-dss" ? 4 : 0;
  if (integers == 0) return std::nullopt;
  for (int i = 0; i < integers; ++i) {
    const auto integer = reader.mpint();
    if (!integer) return std::nullopt;
    fields += *integer;
  }
  return fields;
}

}  // namespace

const KeyFormat* key_format(std::string_view name) {
  for (const auto& format : kKeyFormats) {
    if (format.name == name) return &format;
  }
  return nullptr;
}

std::optional<PublicKey> canonical_public_key(std::string_view blob) {
  WireReader reader(blob);
  const auto name = reader.string();
  if (!name) return std::nullopt;
  const KeyFormat* format = key_format(*name);
  if (format == nullptr) return std::nullopt;
  if (format->certificate && !reader.string()) return std::nullopt;  // the nonce
  const auto fields = read_public_fields(reader, format->plain_type);
  if (!fields) return std::nullopt;
  // A certificate goes on with its serial, principals, validity and
  // signature, none of which matters for recognising the key it certifies.
  if (!format->certificate && !reader.at_end()) return std::nullopt;
  return PublicKey{std::string(format->plain_type), wire_string(format->plain_type) + *fields, format->certificate};
}

std::string key_blob_type(std::string_view blob) {
  WireReader reader(blob);
  const auto name = reader.string();
  return name ? std::string(*name) : std::string();
}

}  // namespace respaldo
