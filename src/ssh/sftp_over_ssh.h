// The channel an SFTP session runs on, over the libssh2 connection: a
// "session" channel with the "sftp" subsystem started on it.
#pragma once

#include <memory>

#include "sftp/sftp_channel.h"
#include "ssh/libssh2_connection.h"

namespace respaldo {

// Opens the channel and starts the server's sftp subsystem; the connection
// must outlive it. Throws a Failure ("opening the SFTP session: ...") when the
// server refuses either.
std::unique_ptr<SftpChannel> open_sftp_channel(Libssh2Connection& connection);

// The same opening, moved on by its owner without waiting (see
// SftpChannelOpening), for a further session on a connection that already
// carries one: its failures are Failures of go_on().
std::unique_ptr<SftpChannelOpening> start_opening_sftp_channel(Libssh2Connection& connection);

}  // namespace respaldo
