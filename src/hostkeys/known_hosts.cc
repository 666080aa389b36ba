#include "hostkeys/known_hosts.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <optional>

#include "base/failure.h"
#include "fs/path_text.h"
#include "fs/small_file.h"
#include "hostkeys/base64.h"
#include "hostkeys/key_blob.h"

namespace respaldo {
namespace {

// Read the way the settings are: a FIFO or a device named by mistake must not
// hold the run or fill its memory.
std::string read_whole_file(const std::string& file) {
  constexpr std::uint64_t kLargestKnownHostsFile = 16 * 1024 * 1024;
  try {
    return read_small_regular_file(path_from_utf8(file), kLargestKnownHostsFile);
  } catch (const Failure& failure) {
    throw Failure("cannot read the known hosts file " + file + ": " + failure.what());
  }
}

// "a, b and c" for a message.
std::string listed(const std::vector<std::string>& items) {
  std::string text;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text += i + 1 == items.size() ? " and " : ", ";
    text += items[i];
  }
  return text;
}

// What a file that holds no key for the server does name, so that a mistyped
// host or port shows at once: "it names a, [b]:2222 and 2 hashed entries".
std::string hosts_named_text(const std::vector<KnownHostLine>& lines) {
  constexpr std::size_t kNamesShown = 5;
  const NamedHosts named = named_hosts(lines);
  std::vector<std::string> parts(named.names.begin(),
                                 named.names.begin() + static_cast<std::ptrdiff_t>(
                                                           std::min(named.names.size(), kNamesShown)));
  if (named.names.size() > kNamesShown) parts.push_back(std::to_string(named.names.size() - kNamesShown) + " more");
  if (named.hashed > 0) {
    parts.push_back(std::to_string(named.hashed) + (named.hashed == 1 ? " hashed entry" : " hashed entries"));
  }
  if (parts.empty()) return "it names no host";
  return "it names " + listed(parts);
}

}  // namespace

std::string keyscan_command(const std::string& host, int port, const std::string& type) {
  return "ssh-keyscan " + (type.empty() ? std::string() : "-t " + type + " ") + "-p " + std::to_string(port) + " " +
         host;
}

std::string keyscan_type(const std::string& algorithm) {
  if (algorithm == "ssh-ed25519") return "ed25519";
  if (algorithm.starts_with("ecdsa-sha2-")) return "ecdsa";
  if (algorithm == "ssh-rsa" || algorithm.starts_with("rsa-sha2-")) return "rsa";
  return "";
}

std::string how_to_add_host_key(const std::string& file, const std::string& keyscan) {
  return "fetch the server's key with \"" + keyscan +
         "\", have the server's administrator confirm its fingerprint (ssh-keygen -lf shows it) and add that line "
         "to " + file;
}

bool hashed_name_matches(std::string_view hashed_field, std::string_view name) {
  // "|1|salt|hash": the HMAC-SHA1 of the name, keyed by the salt, is the hash.
  constexpr std::size_t kSha1Length = 20;
  const auto separator = hashed_field.rfind('|');
  if (!hashed_field.starts_with("|1|") || separator == std::string_view::npos || separator < 3) return false;
  const auto salt = decode_base64(hashed_field.substr(3, separator - 3));
  const auto hash = decode_base64(hashed_field.substr(separator + 1));
  if (!salt || !hash || hash->size() != kSha1Length) return false;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  if (HMAC(EVP_sha1(), salt->data(), static_cast<int>(salt->size()), reinterpret_cast<const unsigned char*>(name.data()),
           name.size(), digest, &digest_length) == nullptr) {
    throw Failure("cannot compute the HMAC-SHA1 of a hashed known hosts name");
  }
  return digest_length == kSha1Length && std::string_view(reinterpret_cast<const char*>(digest), digest_length) == *hash;
}

KeysForHost read_keys_for_server(const std::string& file, const std::string& host, int port) {
  return keys_for_server(parse_known_hosts(read_whole_file(file)), host, port, hashed_name_matches);
}

HostKeyStatus known_host_key_status(const std::string& file, const std::string& host, int port,
                                    std::string_view server_key) {
  return host_key_status(read_keys_for_server(file, host, port), server_key);
}

HostKeyVerdict known_host_key_verdict(const std::string& file, const std::string& host, int port,
                                      std::string_view server_key) {
  const KeysForHost keys = read_keys_for_server(file, host, port);
  HostKeyVerdict verdict{host_key_status(keys, server_key), admitting_line(keys, server_key), !keys.known.empty(), {}};
  const auto presented = canonical_public_key(server_key);
  for (const auto& line : keys.known) {
    if (presented && line.key_type == presented->type) verdict.lines_of_presented_type.push_back(line.line_number);
  }
  return verdict;
}

std::vector<std::string> held_host_key_algorithms(const std::string& file, const std::string& host, int port) {
  std::vector<KnownHostLine> lines;
  try {
    lines = parse_known_hosts(read_whole_file(file));
  } catch (const Failure& failure) {
    throw SettingsError(failure.what());
  }
  const KeysForHost keys = keys_for_server(lines, host, port, hashed_name_matches);
  std::vector<std::string> held = host_key_algorithms(keys);
  const std::string name = known_hosts_name(host, port);
  if (!keys.known.empty() && held.empty()) {
    // Lines for the host whose keys are all revoked leave nothing to trust,
    // and nothing to fetch afresh without the administrator's word.
    throw SettingsError("the known hosts file " + file + " holds no key for " + name + " that is not revoked");
  }
  if (held.empty() && keys.listed) {
    throw SettingsError("the known hosts file " + file + " holds for " + name +
                        " only keys of types respaldo does not know; " +
                        how_to_add_host_key(file, keyscan_command(host, port)));
  }
  if (held.empty()) {
    // Most often a mistyped host or port: what the file does name shows it.
    throw SettingsError("the known hosts file " + file + " holds no key for " + name + "; " +
                        hosts_named_text(lines) + ": check host and port in the settings; if they are right, " +
                        how_to_add_host_key(file, keyscan_command(host, port)));
  }
  return held;
}

}  // namespace respaldo
