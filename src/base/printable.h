// Text from outside (file names, the server's and the system's descriptions)
// made safe to print as part of one line.
#pragma once

#include <string>
#include <string_view>

namespace respaldo {

// `text` with every control character (C0, DEL, C1) and every byte that is not
// part of valid UTF-8 written as an escape: "\n", "\r", "\t", otherwise "\xNN"
// for a byte and "\u0085" for a C1 character. Everything else, letters outside
// ASCII included, stays exactly as it is. A name can then neither start a line
// of its own nor move the cursor, and the output stays valid UTF-8.
std::string printable(std::string_view text);

}  // namespace respaldo
