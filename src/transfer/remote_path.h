// Text rules for server paths: "/" and "\" both separate components, empty and
// "." components drop out, ".." stays for the server to resolve, and every other
// component is kept exactly as written.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace respaldo {

// The components of a remote path text, in order, without empty or "." ones.
std::vector<std::string> remote_components(std::string_view text);

// The normal form: components joined by "/", behind one "/" when the text is
// absolute; "/" or "." when nothing is left.
std::string remote_normal_form(std::string_view text);

// The normal form without its last component; the parent of "/" is "/" and of
// a one-component relative path, or ".", is ".".
std::string remote_parent(std::string_view text);

// The components of `base` followed by those of `relative`, in normal form;
// absolute when `base` is.
std::string remote_join(std::string_view base, std::string_view relative);

// Why a local file or folder name cannot be carried as exactly one component of
// a remote path (it holds a separator, or is "." or ".."); empty when it can.
std::string remote_component_problem(std::string_view name);

// The components of `base` followed by `names`, each taken whole as one
// component, in normal form. Every name must pass remote_component_problem: a
// name is never split or resolved, so the result stays below `base`.
std::string remote_join_names(std::string_view base, const std::vector<std::string>& names);

}  // namespace respaldo
