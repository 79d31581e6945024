// The media type an upload declares, guessed from the file name's extension
// through the same table the document extraction uses (the platform's
// /etc/mime.types, with the Office and ZIP types fixed on every platform).
#pragma once

#include <string>
#include <string_view>

namespace corvane::connectors::drive {

inline constexpr std::string_view UNKNOWN_MIME_TYPE = "application/octet-stream";

// The type for the name's last extension, compared without case;
// application/octet-stream when there is none or the table lacks it.
std::string guess_mime_type(std::string_view file_name);

}  // namespace corvane::connectors::drive
