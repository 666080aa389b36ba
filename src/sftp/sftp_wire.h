// How SFTP version 3 messages look on the wire (draft-ietf-secsh-filexfer-02):
// the numbers, the encoding of requests and the decoding of replies. No I/O;
// the request engine (sftp_request_engine.h) and the steps over it (sftp_client.h)
// decide what goes out when.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "sftp/sftp_session.h"

namespace respaldo::sftp_wire {

// Message types.
inline constexpr std::uint8_t kInit = 1;
inline constexpr std::uint8_t kVersion = 2;
inline constexpr std::uint8_t kOpen = 3;
inline constexpr std::uint8_t kClose = 4;
inline constexpr std::uint8_t kRead = 5;
inline constexpr std::uint8_t kWrite = 6;
inline constexpr std::uint8_t kLstat = 7;
inline constexpr std::uint8_t kFstat = 8;
inline constexpr std::uint8_t kOpendir = 11;
inline constexpr std::uint8_t kReaddir = 12;
inline constexpr std::uint8_t kRemove = 13;
inline constexpr std::uint8_t kMkdir = 14;
inline constexpr std::uint8_t kRmdir = 15;
inline constexpr std::uint8_t kStat = 17;
inline constexpr std::uint8_t kRename = 18;
inline constexpr std::uint8_t kStatus = 101;
inline constexpr std::uint8_t kHandle = 102;
inline constexpr std::uint8_t kData = 103;
inline constexpr std::uint8_t kName = 104;
inline constexpr std::uint8_t kAttrs = 105;
inline constexpr std::uint8_t kExtended = 200;
inline constexpr std::uint8_t kExtendedReply = 201;

// Flags of an OPEN.
inline constexpr std::uint32_t kOpenRead = 0x01;
inline constexpr std::uint32_t kOpenWrite = 0x02;
inline constexpr std::uint32_t kOpenCreate = 0x08;
inline constexpr std::uint32_t kOpenTruncate = 0x10;
inline constexpr std::uint32_t kOpenExclusive = 0x20;

inline constexpr std::uint32_t kStatusOk = 0;
inline constexpr std::uint32_t kStatusEof = 1;

void put_u8(std::string& out, std::uint8_t value);
void put_u32(std::string& out, std::uint32_t value);
void put_u64(std::string& out, std::uint64_t value);
void put_string(std::string& out, std::string_view value);

// The fields of a reply, read in order; a reply that ends early is a protocol
// failure of the operation `what`.
class Fields {
 public:
  Fields(std::string_view data, std::string what) : data_(data), what_(std::move(what)) {}
  std::uint32_t u32();
  std::uint64_t u64();
  std::string string();
  bool empty() const { return data_.empty(); }
  // What is left, unread.
  std::string_view rest() const { return data_; }

 private:
  void need(std::size_t bytes) const;
  std::string_view data_;
  std::string what_;
};

// The text of an SSH_FX_* status code.
const char* status_text(std::uint32_t status);

// The ATTRS of a reply; only the size, the type and the modification time are
// kept.
RemoteAttributes read_attributes(Fields& fields);

// Throws unless the reply is a STATUS of success: SftpFailure "what: status
// text" for a refusal, Failure for a reply of another type.
void expect_ok(std::uint8_t type, std::string_view body, const std::string& what);

// The attributes an ATTRS reply carries; a STATUS reply throws as expect_ok.
RemoteAttributes expect_attributes(std::uint8_t type, std::string_view body, const std::string& what);

// The handle a HANDLE reply carries; a STATUS reply throws as expect_ok.
std::string expect_handle(std::uint8_t type, std::string_view body, const std::string& what);

// The data a DATA reply carries (a view into `body`); a STATUS reply throws
// as expect_ok, so the end of the file is an SftpFailure with kSftpEof.
std::string_view expect_data(std::uint8_t type, std::string_view body, const std::string& what);

// What limits@openssh.com answers; 0 where the server sets no limit.
struct ServerLimits {
  std::uint64_t largest_packet = 0;
  std::uint64_t largest_read = 0;
  std::uint64_t largest_write = 0;
  std::uint64_t open_handles = 0;
};
ServerLimits read_limits(std::string_view body, const std::string& what);

}  // namespace respaldo::sftp_wire
