// The lines of an OpenSSH known_hosts file read the way OpenSSH's own client
// reads them (hostfile.c, match.c): an optional marker, the host patterns or
// one hashed name, the key (its blob read by hostkeys/key_blob.h). Pure
// functions over text; only the HMAC-SHA1 of a hashed name is left to the
// caller.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace respaldo {

// The name under which OpenSSH files a server: "host" on port 22, otherwise
// "[host]:port"; host names are compared in lower case.
std::string known_hosts_name(std::string_view host, int port);

// OpenSSH's match_pattern: '*' stands for any run of characters (none too),
// '?' for any one character, every other character only for itself.
bool wildcard_match(std::string_view text, std::string_view pattern);

// OpenSSH's match_hostname over a comma-separated list of patterns, each
// optionally preceded by '!', ignoring ASCII case. A matching negated pattern
// excludes the host whatever else matches.
enum class HostPatternMatch { none, positive, negated };
HostPatternMatch match_host_patterns(std::string_view host, std::string_view patterns);

// A host field of the hashed form "|1|salt|hash" exactly as OpenSSH writes it
// (both parts the canonical base64 of 20 bytes); anything else starting with
// '|' names no host at all.
bool is_well_formed_hashed_name(std::string_view hosts);

enum class KnownHostMarker { none, revoked, cert_authority };

struct KnownHostLine {
  KnownHostMarker marker = KnownHostMarker::none;
  // The host field as written: patterns, or one hashed name.
  std::string hosts;
  // The type of the plain public key: "ssh-ed25519", "ecdsa-sha2-nistp256",
  // "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521", "ssh-rsa" or "ssh-dss".
  // Empty for a key of a type respaldo does not know (OpenSSH may: security
  // keys, newer types), which can admit nothing but still names its hosts.
  std::string key_type;
  // That plain public key in canonical wire form (see canonical_public_key);
  // empty when the type is not known.
  std::string key;
  // The line holds a certificate of `key` rather than the plain key: such a
  // line never admits a plain host key, but when revoked it revokes `key`.
  bool certificate = false;
  // Where it stands in the file, counting from 1, for the person who has to
  // find it there.
  int line_number = 0;
};

// The lines OpenSSH would load, in file order. Comments, blank lines and lines
// OpenSSH cannot parse (unknown marker, a key that does not decode or does not
// match its named type, a truncated line) are left out, as OpenSSH leaves
// them out. A line with a key type respaldo does not know is kept, without
// its key.
std::vector<KnownHostLine> parse_known_hosts(std::string_view text);

// Whether the well-formed hashed host field names `name` (whose HMAC-SHA1 the
// caller computes with the hashed name's salt).
using HashedNameCheck = std::function<bool(std::string_view hashed_field, std::string_view name)>;

// Whether the line applies to `name` (lower case, "[host]:port" off port 22).
bool line_names_host(const KnownHostLine& line, std::string_view name, const HashedNameCheck& hashed_name_check);

// What a known_hosts file holds for one host.
struct KeysForHost {
  // The unmarked lines naming the host with a plain key, in file order.
  std::vector<KnownHostLine> known;
  // The keys of the @revoked lines naming the host (a line's host patterns
  // must match, as in OpenSSH: "@revoked *" revokes a key for every host).
  std::vector<std::string> revoked;
  // Whether any unmarked line names the host, whatever its key.
  bool listed = false;
};
KeysForHost keys_for_host(const std::vector<KnownHostLine>& lines, std::string_view name,
                          const HashedNameCheck& hashed_name_check);

// What the file holds for the server at `host`:`port`, looked up as OpenSSH's
// ssh looks it up: under known_hosts_name(host, port), and for a port other
// than 22 that no unmarked line names so, under the plain host name too; the
// keys then come from the plain name's lines and revocations under either
// name count.
KeysForHost keys_for_server(const std::vector<KnownHostLine>& lines, std::string_view host, int port,
                            const HashedNameCheck& hashed_name_check);

// What OpenSSH decides about the key the server presented (its blob).
// Revocation wins over every line that lists the same key.
enum class HostKeyStatus { known, revoked, unknown };
HostKeyStatus host_key_status(const KeysForHost& keys, std::string_view server_key_blob);

// The number of the first unmarked line that admits the key the server
// presented (its blob); nothing when none does.
std::optional<int> admitting_line(const KeysForHost& keys, std::string_view server_key_blob);

// A SHA-256 digest of a key blob as OpenSSH shows it (ssh-keygen -l):
// "SHA256:" and the digest in base64 without its padding.
std::string openssh_sha256_fingerprint(std::string_view sha256_digest);

// The host-key algorithms that can present the known keys that are not
// revoked, in the file's order, each once (an RSA key admits rsa-sha2-512,
// rsa-sha2-256 and ssh-rsa).
std::vector<std::string> host_key_algorithms(const KeysForHost& keys);

// The hosts a file's unmarked lines name, for a person looking for a
// mistyped host or port: the plain patterns as written (lower case, each once,
// in file order; negated ones left out) and the number of lines with a hashed
// name, which cannot be shown.
struct NamedHosts {
  std::vector<std::string> names;
  int hashed = 0;
};
NamedHosts named_hosts(const std::vector<KnownHostLine>& lines);

}  // namespace respaldo
