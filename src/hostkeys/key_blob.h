// SSH public keys in their wire form (RFC 4253 section 6.6, and OpenSSH's
// certificates, sshkey.c): the blob a server presents and a known_hosts line
// holds in base64, read as OpenSSH reads it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace respaldo {

// A key type name OpenSSH reads in known_hosts lines and key blobs: the plain
// key type it stands for (the rsa-sha2 names are RSA keys too) and whether it
// names a certificate of such a key.
struct KeyFormat {
  std::string_view name;
  std::string_view plain_type;
  bool certificate;
};

// The format of the key type `name`; null for a type respaldo does not know.
const KeyFormat* key_format(std::string_view name);

// The public key in a key blob (the SSH wire form the server presents, or the
// decoded base64 of a known_hosts line), as type and fields re-encoded
// canonically, so that two encodings of the same key compare equal. A
// certificate yields the plain key it certifies. Nothing for a blob that is
// not a key of a known type.
struct PublicKey {
  std::string type;
  std::string key;
  bool certificate = false;
};
std::optional<PublicKey> canonical_public_key(std::string_view blob);

// The type named at the start of a key blob, e.g. "ssh-ed25519"; empty when
// the blob does not start with a name.
std::string key_blob_type(std::string_view blob);

}  // namespace respaldo
