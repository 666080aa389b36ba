/*
 * Turns SFTP fields into big-endian bytes and the bytes of replies back into values. The put
 * functions append to the caller's string, while Fields consumes a view from the front and checks
 * its length before each read, so a short reply throws instead of being read past its end. The
 * expect functions decode the reply type they want and leave other types to expect_ok() for the
 * error. Fields must be read in wire order, since reading one drops it.
 */
#include "sftp/sftp_wire.h"

#include "base/failure.h"

namespace respaldo::sftp_wire {
namespace {

constexpr std::uint32_t kAttrSize = 0x1;
constexpr std::uint32_t kAttrUidGid = 0x2;
constexpr std::uint32_t kAttrPermissions = 0x4;
constexpr std::uint32_t kAttrTimes = 0x8;
constexpr std::uint32_t kAttrExtended = 0x80000000;

}  // namespace

void put_u8(std::string& out, std::uint8_t value) { out.push_back(static_cast<char>(value)); }

void put_u32(std::string& out, std::uint32_t value) {
  // The most significant byte goes first whatever the host's byte order: 0x00000102 is appended as
  // 00 00 01 02.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
}

void put_u64(std::string& out, std::uint64_t value) {
  put_u32(out, static_cast<std::uint32_t>(value >> 32));
  put_u32(out, static_cast<std::uint32_t>(value));
}

void put_string(std::string& out, std::string_view value) {
  put_u32(out, static_cast<std::uint32_t>(value.size()));
  out.append(value);
}

std::uint32_t Fields::u32() {
  need(4);
  std::uint32_t value = 0;
  // Without the cast, a byte such as 0xff would be sign-extended where char is signed and
  // overwrite the bytes already gathered.
  for (int i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(data_[i]);
  data_.remove_prefix(4);
  return value;
}

std::uint64_t Fields::u64() {
  // The high half is read in a statement of its own because the operands of | have no fixed order:
  // two u32() calls in one expression could swap the halves.
  const std::uint64_t high = u32();
  return (high << 32) | u32();
}

std::string Fields::string() {
  const std::uint32_t length = u32();
  // The length is the server's word, so it is checked before remove_prefix(), which must not go
  // past the end.
  need(length);
  std::string value(data_.substr(0, length));
  data_.remove_prefix(length);
  return value;
}

void Fields::need(std::size_t bytes) const {
  if (data_.size() < bytes) throw Failure(what_ + ": malformed reply from the server");
}

const char* status_text(std::uint32_t status) {
  switch (status) {
    case 1: return "end of file";
    case 2: return "no such file";
    case 3: return "permission denied";
    case 4: return "failure";
    case 5: return "bad message";
    case 6: return "no connection";
    case 7: return "connection lost";
    case 8: return "operation unsupported";
    case 11: return "file already exists";
    default: return "unknown error";
  }
}

RemoteAttributes read_attributes(Fields& fields) {
  RemoteAttributes attributes;
  const std::uint32_t flags = fields.u32();
  if (flags & kAttrSize) attributes.size = fields.u64();
  if (flags & kAttrUidGid) {
    // The two ids are read only to move past them; the permissions would otherwise be taken from
    // their bytes.
    fields.u32();
    fields.u32();
  }
  if (flags & kAttrPermissions) {
    // The file type bits, as POSIX and every SFTP server we know lay them out.
    switch (fields.u32() & 0170000) {
      case 0040000: attributes.type = RemoteType::kFolder; break;
      case 0100000: attributes.type = RemoteType::kFile; break;
      case 0120000: attributes.type = RemoteType::kLink; break;
      default: attributes.type = RemoteType::kOther; break;
    }
  }
  if (flags & kAttrTimes) {
    fields.u32();  // the last access
    attributes.modified = fields.u32();
  }
  if (flags & kAttrExtended) {
    const std::uint32_t count = fields.u32();
    // A huge count cannot keep this running: each string uses up at least its 4 length bytes, so
    // need() throws once the body is spent.
    for (std::uint32_t i = 0; i < count; ++i) {
      fields.string();
      fields.string();
    }
  }
  return attributes;
}

void expect_ok(std::uint8_t type, std::string_view body, const std::string& what) {
  if (type != kStatus) throw Failure(what + ": unexpected reply from the server");
  Fields fields(body, what);
  const std::uint32_t status = fields.u32();
  if (status != kStatusOk) throw SftpFailure(what + ": " + status_text(status), status);
}

RemoteAttributes expect_attributes(std::uint8_t type, std::string_view body, const std::string& what) {
  if (type == kAttrs) {
    Fields fields(body, what);
    return read_attributes(fields);
  }
  expect_ok(type, body, what);
  // Reached only for a STATUS of success, which carries no attributes; expect_ok() has thrown for
  // the rest.
  throw Failure(what + ": unexpected reply from the server");
}

std::string expect_handle(std::uint8_t type, std::string_view body, const std::string& what) {
  if (type == kHandle) {
    Fields fields(body, what);
    return fields.string();
  }
  expect_ok(type, body, what);
  throw Failure(what + ": unexpected reply from the server");
}

std::string_view expect_data(std::uint8_t type, std::string_view body, const std::string& what) {
  if (type == kData) {
    Fields fields(body, what);
    const std::uint32_t length = fields.u32();
    // u32() has thrown for a body under 4 bytes, so the subtraction cannot wrap. A body of 10
    // leaves 6 for data, and a stated length of 7 is refused.
    if (body.size() - 4 < length) throw Failure(what + ": malformed reply from the server");
    return body.substr(4, length);
  }
  expect_ok(type, body, what);
  throw Failure(what + ": unexpected reply from the server");
}

ServerLimits read_limits(std::string_view body, const std::string& what) {
  Fields fields(body, what);
  ServerLimits limits;
  limits.largest_packet = fields.u64();
  limits.largest_read = fields.u64();
  limits.largest_write = fields.u64();
  limits.open_handles = fields.u64();
  return limits;
}

}  // namespace respaldo::sftp_wire
