// Values written as a settings file writes them.
#pragma once

#include <string>
#include <vector>

namespace respaldo::testing {

// A list of texts in TOML: ["a", "b"], with \, " and line breaks escaped.
// respaldo names a command in its messages the same way, so that the reader
// finds it in the file.
inline std::string toml_list(const std::vector<std::string>& items) {
  std::string text = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text += ", ";
    text += '"';
    for (const char c : items[i]) {
      switch (c) {
        case '\\': text += "\\\\"; break;
        case '"': text += "\\\""; break;
        case '\n': text += "\\n"; break;
        case '\r': text += "\\r"; break;
        case '\t': text += "\\t"; break;
        default: text += c;
      }
    }
    text += '"';
  }
  return text + "]";
}

}  // namespace respaldo::testing
