/*
 * Splits remote path texts into components and composes them again, so that the results share one
 * spelling with "/" between components. Whether a result is absolute is read from the original
 * text, because the component list no longer shows it. All of it is text work: the server is never
 * asked.
 */
#include "transfer/remote_path.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

namespace respaldo {
namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }


bool is_absolute(std::string_view text) { return !text.empty() && is_separator(text.front()); }

std::string compose(bool absolute, const std::vector<std::string>& components, size_t count) {
  if (count == 0) return absolute ? "/" : ".";
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    // With a and b this gives "/a/b" when absolute and "a/b" when not.
    if (absolute || i > 0) text += '/';
    text += components[i];
  }
  return text;
}

}  // namespace

std::vector<std::string> remote_components(std::string_view text) {
  std::vector<std::string> components;
  size_t start = 0;
  // Also runs with start at the end of the text: "a/" yields a last empty component, which is
  // dropped, and start then passes the end.
  while (start <= text.size()) {
    size_t end = start;
    while (end < text.size() && !is_separator(text[end])) ++end;
    std::string_view component = text.substr(start, end - start);
    if (!component.empty() && component != ".") components.emplace_back(component);
    start = end + 1;
  }
  return components;
}

std::string remote_normal_form(std::string_view text) {
  const auto components = remote_components(text);
  return compose(is_absolute(text), components, components.size());
}

std::string remote_parent(std::string_view text) {
  const auto components = remote_components(text);
  // The check for empty keeps size() - 1 from wrapping round to a huge count.
  return compose(is_absolute(text), components, components.empty() ? 0 : components.size() - 1);
}

std::string remote_join(std::string_view base, std::string_view relative) {
  auto components = remote_components(base);
  // A leading separator in `relative` has no effect: "/srv" and "/a" give "/srv/a".
  for (auto& component : remote_components(relative)) components.push_back(std::move(component));
  return compose(is_absolute(base), components, components.size());
}

std::string remote_component_problem(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return "the name cannot stand in a remote path";
  if (name.find('\\') != std::string_view::npos) {
    return "the name holds a backslash, which remote paths take as a folder separator";
  }
  if (name.find('/') != std::string_view::npos) return "the name holds a slash";
  return {};
}

std::string remote_join_names(std::string_view base, const std::vector<std::string>& names) {
  auto components = remote_components(base);
  // Appended without going through remote_components, which would split a name at a backslash.
  components.insert(components.end(), names.begin(), names.end());
  return compose(is_absolute(base), components, components.size());
}

}  // namespace respaldo
