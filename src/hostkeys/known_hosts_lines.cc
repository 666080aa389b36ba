/*
 * Turns known_hosts text into parsed lines, then picks out what those lines say about one server.
 * parse_known_hosts builds the list; keys_for_server or keys_for_host filters it by name into a
 * KeysForHost, which host_key_status, admitting_line and host_key_algorithms take as input. No
 * state is kept between calls, and a line that cannot be read is left out rather than reported.
 * Keys are compared as canonical blobs, so both the file's key and the presented one go through
 * canonical_public_key first.
 */
#include "hostkeys/known_hosts_lines.h"

#include <algorithm>

#include "hostkeys/base64.h"
#include "hostkeys/key_blob.h"

namespace respaldo {
namespace {

constexpr std::string_view kBlanks = " \t";

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) { return ascii_lower(c); });
  return lower;
}

// OpenSSH copies each pattern into a 1024-byte buffer and answers "no match"
// for the whole list when one does not fit.
constexpr std::size_t kLongestHostPattern = 1022;

// "|1|" + base64 of a 20-byte salt + "|" + base64 of the 20-byte HMAC-SHA1.
constexpr std::string_view kHashedNameMagic = "|1|";
constexpr std::size_t kSha1Length = 20;

// The longest marker OpenSSH accepts is 31 characters, '@' included.
constexpr std::size_t kLongestMarker = 31;

std::size_t skip_blanks(std::string_view text, std::size_t position) {
  const auto next = text.find_first_not_of(kBlanks, position);
  return next == std::string_view::npos ? text.size() : next;
}

// Encoding the decoded bytes again and comparing leaves a single accepted spelling: 20 bytes must
// be exactly 28 characters, one '=' included.
bool is_canonical_base64_of(std::string_view text, std::size_t length) {
  const auto bytes = decode_base64(text);
  return bytes && bytes->size() == length && encode_base64(*bytes) == text;
}

// Reads marker, hosts, key type and blob from left to right and gives nullopt as soon as one is
// cut short or malformed. line_number stays 0 here; parse_known_hosts fills it in.
std::optional<KnownHostLine> parse_line(std::string_view line) {
  // OpenSSH reads each line as a C string.
  line = line.substr(0, line.find('\0'));
  std::size_t at = skip_blanks(line, 0);
  if (at == line.size() || line[at] == '#') return std::nullopt;

  KnownHostLine parsed;
  while (at < line.size() && line[at] == '@') {
    if (parsed.marker != KnownHostMarker::none) return std::nullopt;  // one marker only
    // As in OpenSSH, the marker ends at the line's first space, or at its
    // first tab when it has no space.
    auto end = line.find(' ', at);
    if (end == std::string_view::npos) end = line.find('\t', at);
    // Drops a marker with nothing after it, a lone '@' and one over 31 characters. Because a space
    // wins over an earlier tab, "@revoked" followed by a tab, with spaces later in the line, gives
    // a marker that includes the host, and the comparisons below reject it.
    if (end == std::string_view::npos || end <= at + 1 || end - at > kLongestMarker) return std::nullopt;
    const auto marker = line.substr(at, end - at);
    if (marker == "@cert-authority") {
      parsed.marker = KnownHostMarker::cert_authority;
    } else if (marker == "@revoked") {
      parsed.marker = KnownHostMarker::revoked;
    } else {
      return std::nullopt;
    }
    at = skip_blanks(line, end);
  }

  const auto hosts_end = line.find_first_of(kBlanks, at);
  if (hosts_end == std::string_view::npos) return std::nullopt;
  parsed.hosts = std::string(line.substr(at, hosts_end - at));

  const auto type_start = skip_blanks(line, hosts_end);
  if (type_start == line.size() || line[type_start] == '#') return std::nullopt;
  const auto type_end = line.find_first_of(kBlanks, type_start);
  if (type_end == std::string_view::npos) return std::nullopt;
  // A null format is acted on only after a blob is known to follow, so a line of an unknown type
  // that stops short is still dropped.
  const KeyFormat* format = key_format(line.substr(type_start, type_end - type_start));

  const auto blob_start = skip_blanks(line, type_end);
  if (blob_start == line.size()) return std::nullopt;
  // A type OpenSSH may know (and then count the line as naming its hosts).
  if (format == nullptr) return parsed;
  auto blob_end = line.find_first_of(kBlanks, blob_start);
  if (blob_end == std::string_view::npos) blob_end = line.size();
  // What follows the key is its comment.
  const auto blob = decode_base64(line.substr(blob_start, blob_end - blob_start));
  if (!blob) return std::nullopt;
  auto key = canonical_public_key(*blob);
  // The type named on the line and the one inside the blob must agree, and a certificate must
  // stand under a certificate's type name.
  if (!key || key->type != format->plain_type || key->certificate != format->certificate) return std::nullopt;

  parsed.key_type = std::move(key->type);
  parsed.key = std::move(key->key);
  parsed.certificate = key->certificate;
  return parsed;
}

// One RSA key can sign under several algorithms. The SHA-1 based "ssh-rsa" comes last, and
// host_key_algorithms keeps this order.
std::vector<std::string> algorithms_for_key_type(const std::string& key_type) {
  if (key_type == "ssh-rsa") return {"rsa-sha2-512", "rsa-sha2-256", "ssh-rsa"};
  return {key_type};
}

}  // namespace

std::string known_hosts_name(std::string_view host, int port) {
  std::string name = ascii_lower(host);
  if (port == 22) return name;
  return "[" + name + "]:" + std::to_string(port);
}

bool wildcard_match(std::string_view text, std::string_view pattern) {
  // Greedy, going back to the last '*' on a mismatch: it has no other choice
  // point, so this finds a match whenever one exists.
  std::size_t t = 0, p = 0;
  // `star` is the last '*' seen, and `star_text` the place in the text from which the rest of the
  // pattern is being tried. For "aab" against "*ab", the try from 0 fails at position 1, so
  // star_text becomes 1 and the try from there succeeds.
  std::size_t star = std::string_view::npos, star_text = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_text = t;
    } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++star_text;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

HostPatternMatch match_host_patterns(std::string_view host, std::string_view patterns) {
  const std::string lower_host = ascii_lower(host);
  bool positive = false;
  std::size_t at = 0;
  while (at < patterns.size()) {
    const bool negated = patterns[at] == '!';
    if (negated) ++at;
    const auto comma = patterns.find(',', at);
    const auto end = comma == std::string_view::npos ? patterns.size() : comma;
    const auto pattern = patterns.substr(at, end - at);
    // The '!' is not counted in the size. An overlong pattern undoes an earlier positive match,
    // but a negated pattern that matched before it has already decided the result.
    if (pattern.size() > kLongestHostPattern) return HostPatternMatch::none;
    at = comma == std::string_view::npos ? patterns.size() : comma + 1;
    if (wildcard_match(lower_host, ascii_lower(pattern))) {
      if (negated) return HostPatternMatch::negated;
      // The scan goes on because a later '!' pattern can still exclude the host:
      // "*.example.org,!db.example.org" ends as negated for db.example.org.
      positive = true;
    }
  }
  return positive ? HostPatternMatch::positive : HostPatternMatch::none;
}

bool is_well_formed_hashed_name(std::string_view hosts) {
  if (!hosts.starts_with(kHashedNameMagic)) return false;
  hosts.remove_prefix(kHashedNameMagic.size());
  const auto separator = hosts.find('|');
  if (separator == std::string_view::npos) return false;
  return is_canonical_base64_of(hosts.substr(0, separator), kSha1Length) &&
         is_canonical_base64_of(hosts.substr(separator + 1), kSha1Length);
}

std::vector<KnownHostLine> parse_known_hosts(std::string_view text) {
  std::vector<KnownHostLine> lines;
  int line_number = 0;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const auto line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    ++line_number;
    if (auto parsed = parse_line(line)) {
      parsed->line_number = line_number;
      lines.push_back(std::move(*parsed));
    }
  }
  return lines;
}

bool line_names_host(const KnownHostLine& line, std::string_view name, const HashedNameCheck& hashed_name_check) {
  // A host field that starts with '|' is one hashed name, never patterns.
  if (line.hosts.starts_with('|')) {
    // The order matters: the caller's check runs only on a field of the right form, so it can rely
    // on finding a salt and a hash there.
    return is_well_formed_hashed_name(line.hosts) && hashed_name_check(line.hosts, name);
  }
  return match_host_patterns(name, line.hosts) == HostPatternMatch::positive;
}

KeysForHost keys_for_host(const std::vector<KnownHostLine>& lines, std::string_view name,
                          const HashedNameCheck& hashed_name_check) {
  KeysForHost keys;
  for (const auto& line : lines) {
    if (!line_names_host(line, name, hashed_name_check)) continue;
    switch (line.marker) {
      case KnownHostMarker::none:
        // Set whatever the key is, since keys_for_server tries the plain name only when no
        // unmarked line names the host; a certificate or an unknown type counts as well.
        keys.listed = true;
        if (!line.key.empty() && !line.certificate) keys.known.push_back(line);
        break;
      case KnownHostMarker::revoked:
        if (!line.key.empty()) keys.revoked.push_back(line.key);
        break;
      case KnownHostMarker::cert_authority:
        break;  // certificates are not checked, so their authorities vouch for nothing
    }
  }
  return keys;
}

KeysForHost keys_for_server(const std::vector<KnownHostLine>& lines, std::string_view host, int port,
                            const HashedNameCheck& hashed_name_check) {
  KeysForHost keys = keys_for_host(lines, known_hosts_name(host, port), hashed_name_check);
  // On port 22 both names are the same, so a second lookup would add nothing. When `listed` is
  // false, `known` is empty too, and only the revocations need carrying over below.
  if (port == 22 || keys.listed) return keys;
  // ssh finds the host "new" under "[host]:port" and tries the plain name
  // (sshconnect.c, check_host_key), but a key revoked under the first name
  // has already been refused.
  KeysForHost plain = keys_for_host(lines, known_hosts_name(host, 22), hashed_name_check);
  plain.revoked.insert(plain.revoked.end(), keys.revoked.begin(), keys.revoked.end());
  return plain;
}

HostKeyStatus host_key_status(const KeysForHost& keys, std::string_view server_key_blob) {
  const auto presented = canonical_public_key(server_key_blob);
  // A blob that cannot be read and a certificate both end as unknown, even when the certificate's
  // own key is listed or revoked.
  if (!presented || presented->certificate) return HostKeyStatus::unknown;
  if (std::find(keys.revoked.begin(), keys.revoked.end(), presented->key) != keys.revoked.end()) {
    return HostKeyStatus::revoked;
  }
  for (const auto& line : keys.known) {
    if (line.key == presented->key) return HostKeyStatus::known;
  }
  return HostKeyStatus::unknown;
}

std::optional<int> admitting_line(const KeysForHost& keys, std::string_view server_key_blob) {
  if (host_key_status(keys, server_key_blob) != HostKeyStatus::known) return std::nullopt;
  // A known status means canonical_public_key has just accepted this same blob, so the result is
  // dereferenced without a test.
  const auto presented = canonical_public_key(server_key_blob);
  for (const auto& line : keys.known) {
    if (line.key == presented->key) return line.line_number;
  }
  return std::nullopt;
}

std::string openssh_sha256_fingerprint(std::string_view sha256_digest) {
  // A 32-byte digest encodes to 44 characters with one '=' at the end, which leaves 43. The caller
  // does the hashing.
  std::string text = encode_base64(sha256_digest);
  while (!text.empty() && text.back() == '=') text.pop_back();
  return "SHA256:" + text;
}

std::vector<std::string> host_key_algorithms(const KeysForHost& keys) {
  std::vector<std::string> algorithms;
  for (const auto& line : keys.known) {
    if (std::find(keys.revoked.begin(), keys.revoked.end(), line.key) != keys.revoked.end()) continue;
    for (auto& algorithm : algorithms_for_key_type(line.key_type)) {
      // The first line of a type fixes its place: keys of type ssh-ed25519, ssh-rsa and
      // ssh-ed25519 give ssh-ed25519 and then the three RSA names.
      if (std::find(algorithms.begin(), algorithms.end(), algorithm) == algorithms.end()) {
        algorithms.push_back(std::move(algorithm));
      }
    }
  }
  return algorithms;
}

NamedHosts named_hosts(const std::vector<KnownHostLine>& lines) {
  NamedHosts named;
  for (const auto& line : lines) {
    if (line.marker != KnownHostMarker::none) continue;
    if (line.hosts.starts_with('|')) {
      // Counts lines, not distinct hosts: the same name hashed with two salts looks like two
      // names. Malformed hashed fields are not counted.
      if (is_well_formed_hashed_name(line.hosts)) ++named.hashed;
      continue;
    }
    std::string_view patterns = line.hosts;
    while (!patterns.empty()) {
      const auto comma = patterns.find(',');
      const std::string pattern = ascii_lower(patterns.substr(0, comma));
      patterns.remove_prefix(comma == std::string_view::npos ? patterns.size() : comma + 1);
      if (pattern.empty() || pattern.starts_with('!')) continue;
      if (std::find(named.names.begin(), named.names.end(), pattern) == named.names.end()) {
        named.names.push_back(pattern);
      }
    }
  }
  return named;
}

}  // namespace respaldo
