// Rules for single names on the server: which names a server's disk may take
// as one, and the names of the copies still being written.
#pragma once

#include <string>
#include <string_view>

namespace respaldo {

// A key under which two names are equal whenever some server's disk may take
// them as one name: letter case (Windows, macOS, exFAT, many NAS, ext4 with
// casefold), Unicode normalisation (macOS), the trailing dots and spaces that
// Windows drops. It is Unicode's NFKC_Casefold, which is wider than any of
// them (it also drops the characters that display as nothing), then without
// trailing dots and spaces. A name that is not valid UTF-8 is its own key. Two
// names with one key are not one name on every server: the server decides.
std::string folded_name(std::string_view name);

// What a server's disk was seen to take as one name, in one folder.
struct ServerNameRules {
  bool ignores_case = false;            // A and a, É and é
  bool ignores_composition = false;     // é as one character and as e with an accent
  bool drops_trailing_dots = false;     // "a." is "a"
  bool drops_trailing_spaces = false;   // "a " is "a"
};

// What `name` is under `rules`: two names that the server takes as one give
// the same key. Letter case is folded as Unicode folds it, which may take two
// names as one that the server tells apart (ß and ss), never the other way.
std::string server_name_key(std::string_view name, const ServerNameRules& rules);

// The name a file's copy is written under before it replaces the file's
// previous copy: NAME.respaldo-part; where that would pass the 255 bytes a
// server's name may hold, or where NAME itself ends like such a shortened
// name, the beginning of NAME followed by "~", 32 hexadecimal digits of the
// SHA-256 of NAME, and ".respaldo-part". The same name gives the same
// temporary name on every run, so a copy left behind by a broken run is
// overwritten by the next one. Two different names never give one temporary
// name, not even under folded_name, unless their own folded names are equal.
std::string temporary_remote_name(std::string_view name);

// The name a file's previous copy is moved aside to while the new copy takes
// its place, on a server that cannot move a file over another in one step:
// formed as the temporary name, with ".respaldo-prev".
std::string aside_remote_name(std::string_view name);

// True for every name that ends like a temporary or an aside name under
// folded_name, so that no file is ever sent to a place another file's copy in
// the making may take, whatever the server folds.
bool looks_like_temporary_remote_name(std::string_view name);

// Why a file named `name` is not sent when it looks like a temporary or an
// aside name: the refusal, naming the form it ends like ("NAME.respaldo-part"
// or "NAME.respaldo-prev"); empty when it looks like neither.
std::string own_copy_name_refusal(std::string_view name);

}  // namespace respaldo
