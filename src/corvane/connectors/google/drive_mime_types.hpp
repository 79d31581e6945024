// The media type an upload declares, guessed from the file name's extension
// through a small table of common types (no system or library database, so
// the result never depends on the machine).
#pragma once

#include <string>
#include <string_view>

namespace corvane::connectors::drive {

inline constexpr std::string_view UNKNOWN_MIME_TYPE = "application/octet-stream";

// The type for the name's last extension, compared without case;
// application/octet-stream when there is none or it is not in the table.
std::string guess_mime_type(std::string_view file_name);

}  // namespace corvane::connectors::drive
