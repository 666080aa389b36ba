#pragma once

#include <string>

#include "ssh/sftp_session.h"

namespace respaldo {

// Makes sure something stands at `remote_dir` on the server: asks for it, and
// when the server answers "no such file", first makes its parent exist (the
// highest missing level first), then creates it. "/" is taken as present.
// Every other failure goes to the caller; nothing made is undone.
void create_remote_directory(SftpSession& sftp, const std::string& remote_dir);

}  // namespace respaldo
