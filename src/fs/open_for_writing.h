// A file that another program holds open for writing is neither sent nor
// deleted: whatever that program writes next belongs in the copy. How a writer
// shows is the platform's own (fs/open_for_writing_posix.h: a read lease,
// fs/open_for_writing_win.h: share modes); what the run then says is this.
#pragma once

namespace respaldo {

// Why such a file stays. Thrown as HeldBack: the file goes in a later run.
inline constexpr const char* kOpenForWriting =
    "another program has the file open for writing; left for a later run";

}  // namespace respaldo
