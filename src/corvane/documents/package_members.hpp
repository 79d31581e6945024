// The kinds of member an Office package holds, told by their bytes: XML
// parts, and the images, fonts and printer settings that hold no text a
// reader of the document is shown. Anything else is content of its own.
#pragma once

#include <string>
#include <string_view>

namespace corvane::documents {

enum class MemberKind { xml, image, font, printer_settings, other };

// The member's kind. An image, font or printer setting is one only when its
// structure says so, up to its last byte.
MemberKind member_kind(std::string_view bytes);

// The device and form names of a printer-settings member, one a line.
std::string printer_settings_text(std::string_view bytes);

}  // namespace corvane::documents
