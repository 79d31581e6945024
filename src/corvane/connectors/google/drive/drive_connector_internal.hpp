// Small text helpers the Drive connector's handler files share.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/connectors/google/drive/drive_records.hpp"

namespace corvane::connectors::drive {

inline std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out.append(separator);
    out.append(items[i]);
  }
  return out;
}

// The owners joined with ", ", "(unknown)" when there are none.
inline std::string owners_or_unknown(const DriveFile& file) {
  return file.owners.empty() ? std::string("(unknown)") : join(file.owners, ", ");
}

// The first `count` characters of UTF-8 text, never splitting a character.
inline std::string first_chars(const std::string& text, std::size_t count) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (chars == count) return text.substr(0, i);
      ++chars;
    }
  }
  return text;
}

}  // namespace corvane::connectors::drive
