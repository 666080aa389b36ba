/*
 * Works out which host-key algorithms can serve for a server, from two sides.
 * host_key_preference() keeps those held in the known hosts file that libssh2 also supports, and
 * throws with advice when none remain. offered_host_key_algorithms() needs no session: it parses
 * the raw bytes a server sent. The readers under it share a position that they advance, and return
 * nothing when the input is too short.
 */
#include "ssh/host_key_algorithms.h"

#include <cstdint>
#include <memory>
#include <string_view>

#include <libssh2.h>

#include "base/failure.h"
#include "hostkeys/known_hosts.h"
#include "ssh/libssh2_library.h"

namespace respaldo {
namespace {

struct SessionFree {
  void operator()(LIBSSH2_SESSION* session) const { libssh2_session_free(session); }
};

std::string join(const std::vector<std::string>& items, const char* separator) {
  std::string text;
  for (const auto& item : items) {
    if (!text.empty()) text += separator;
    text += item;
  }
  return text;
}

// A big-endian uint32 at `at`, moving past it; nothing past the end.
std::optional<std::uint32_t> read_uint32(std::string_view bytes, std::size_t& at) {
  // The size is tested first because size() - 4 would wrap around for a shorter input.
  if (bytes.size() < 4 || at > bytes.size() - 4) return std::nullopt;
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at++]);
  return value;
}

// An SSH name-list at `at`, moving past it.
std::optional<std::vector<std::string>> read_name_list(std::string_view bytes, std::size_t& at) {
  const auto length = read_uint32(bytes, at);
  // read_uint32() leaves the position within the input, so this subtraction cannot wrap.
  if (!length || *length > bytes.size() - at) return std::nullopt;
  std::vector<std::string> names;
  std::string_view list = bytes.substr(at, *length);
  at += *length;
  while (!list.empty()) {
    const auto comma = list.find(',');
    names.emplace_back(list.substr(0, comma));
    // "a,b" gives a, then b: the last name has no comma after it, so the whole rest is removed and
    // the loop ends.
    list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
  }
  return names;
}

}  // namespace

std::optional<std::vector<std::string>> offered_host_key_algorithms(std::string_view received) {
  // Past the line that starts with "SSH-": the lines before it are notices.
  std::size_t at = 0;
  for (;;) {
    const auto end = received.find('\n', at);
    if (end == std::string_view::npos) return std::nullopt;
    const bool identification = received.substr(at, 4) == "SSH-";
    at = end + 1;
    if (identification) break;
  }
  // The packet: its length, the padding's length, the payload.
  constexpr unsigned char kKexInit = 20;
  constexpr std::size_t kCookieLength = 16;
  const auto packet_length = read_uint32(received, at);
  // A packet that has not arrived whole gives nothing. Two bytes are the least that hold the
  // padding's length and a message type.
  if (!packet_length || *packet_length > received.size() - at || *packet_length < 2) return std::nullopt;
  std::string_view packet = received.substr(at, *packet_length);
  const auto padding = static_cast<unsigned char>(packet[0]);
  if (padding + 1u > packet.size()) return std::nullopt;
  // In a packet of 100 bytes with 6 of padding, the payload is the 93 bytes after the first.
  const std::string_view payload = packet.substr(1, packet.size() - 1 - padding);
  if (payload.size() < 1 + kCookieLength || static_cast<unsigned char>(payload[0]) != kKexInit) return std::nullopt;
  // The name-lists start at 17, after the message type and the cookie.
  std::size_t field = 1 + kCookieLength;
  if (!read_name_list(payload, field)) return std::nullopt;  // the key-exchange methods
  return read_name_list(payload, field);
}

std::vector<std::string> host_key_preference(const std::string& file, const std::string& host, int port) {
  const std::vector<std::string> held = held_host_key_algorithms(file, host, port);
  ensure_libssh2_initialised();
  const std::unique_ptr<LIBSSH2_SESSION, SessionFree> session(libssh2_session_init());
  if (!session) throw SettingsError("cannot set up an SSH session: out of memory");

  const char** supported = nullptr;
  const int count = libssh2_session_supported_algs(session.get(), LIBSSH2_METHOD_HOSTKEY, &supported);
  std::vector<std::string> usable;
  // The outer loop runs over the held algorithms so that the result keeps their order, not
  // libssh2's.
  for (const auto& algorithm : held) {
    for (int i = 0; i < count; ++i) {
      if (algorithm == supported[i]) usable.push_back(algorithm);
    }
  }
  // What the user could fetch instead (certificates aside, which known_hosts
  // files do not hold as plain keys).
  std::vector<std::string> checkable;
  for (int i = 0; i < count; ++i) {
    if (std::string_view(supported[i]).find("-cert-") == std::string_view::npos) checkable.emplace_back(supported[i]);
  }
  // The names are copied into strings by now, so the array can go before the throw below would
  // skip freeing it. With a count of zero or less there is nothing to free.
  if (count > 0) libssh2_free(session.get(), supported);
  if (usable.empty()) {
    throw SettingsError("the known hosts file " + file + " holds for " + known_hosts_name(host, port) +
                        " only keys of types respaldo cannot check (" + join(held, ", ") +
                        "); add the server's key of a type it checks: " + join(checkable, ", ") + "; " +
                        how_to_add_host_key(file, keyscan_command(host, port)));
  }
  return usable;
}

}  // namespace respaldo
