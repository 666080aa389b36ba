// Windows only: whether another handle has a file open for writing, told by
// share modes.
#pragma once

#include <string>

#include "fs/open_for_writing.h"

namespace respaldo {

// Whether reading the file at `path` is refused for want of write sharing:
// what our opens, which share no writing, meet while another handle may write
// the file. A sharing violation also comes from a holder that shares no
// reading at all, or one deleting the file; the two probes (neither keeps the
// file open) tell a writer apart from those.
bool another_handle_writes(const std::wstring& path);

}  // namespace respaldo
