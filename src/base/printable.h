// Text from outside (file names, the server's and the system's descriptions)
// made safe to print as part of one line.
#pragma once

#include <string>
#include <string_view>

namespace respaldo {

// `text` with every control character (C0, DEL, C1), every format character
// (Unicode's category Cf: the bidirectional controls, the zero-width ones),
// the line and paragraph separators, and every byte that is not part of valid
// UTF-8 written as an escape: "\n", "\r", "\t", otherwise "\xNN" for a byte,
// "\u0085" or "\u202e" for a character ("\U000e0001" beyond U+FFFF).
// Everything else, letters outside ASCII included, stays exactly as it is. A
// name can then neither start a line of its own, nor move the cursor, nor
// turn the rest of the line around or hide a character, and the output stays
// valid UTF-8.
std::string printable(std::string_view text);

}  // namespace respaldo
