#include "transfer/remote_path.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

namespace respaldo {
namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

constexpr std::string_view kTemporarySuffix = ".respaldo-part";
// What a server's file name may hold at most (NAME_MAX on POSIX servers).
constexpr std::size_t kLongestRemoteName = 255;

bool is_absolute(std::string_view text) { return !text.empty() && is_separator(text.front()); }

std::string compose(bool absolute, const std::vector<std::string>& components, size_t count) {
  if (count == 0) return absolute ? "/" : ".";
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    if (absolute || i > 0) text += '/';
    text += components[i];
  }
  return text;
}

}  // namespace

std::vector<std::string> remote_components(std::string_view text) {
  std::vector<std::string> components;
  size_t start = 0;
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
  return compose(is_absolute(text), components, components.empty() ? 0 : components.size() - 1);
}

std::string remote_join(std::string_view base, std::string_view relative) {
  auto components = remote_components(base);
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
  components.insert(components.end(), names.begin(), names.end());
  return compose(is_absolute(base), components, components.size());
}

std::string temporary_remote_name(std::string_view name) {
  if (name.size() + kTemporarySuffix.size() <= kLongestRemoteName) return std::string(name) + std::string(kTemporarySuffix);
  // FNV-1a: any stable spread will do, the full name is what is compared.
  std::uint64_t hash = 0xcbf29ce484222325u;
  for (const char c : name) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3u;
  }
  char tag[18] = "~";
  for (int i = 0; i < 16; ++i) tag[1 + i] = "0123456789abcdef"[(hash >> (60 - 4 * i)) & 0xf];
  std::size_t keep = kLongestRemoteName - kTemporarySuffix.size() - 17;
  // Cut at the start of a UTF-8 character, never inside one.
  while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xc0) == 0x80) --keep;
  return std::string(name.substr(0, keep)) + tag + std::string(kTemporarySuffix);
}

bool looks_like_temporary_remote_name(std::string_view name) {
  if (name.size() < kTemporarySuffix.size()) return false;
  const std::string_view tail = name.substr(name.size() - kTemporarySuffix.size());
  return std::equal(tail.begin(), tail.end(), kTemporarySuffix.begin(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == static_cast<unsigned char>(b);
  });
}

}  // namespace respaldo
