// A small, strict reader of multipart/form-data request bodies (browser file
// uploads). It takes the boundary from the Content-Type, insists on CRLF
// line ends, a blank line after each part's headers, a field name on every
// part and a closing delimiter, and stops at its size limits before it
// copies anything large. Anything else is refused with a sentence saying
// what is wrong; nothing is guessed or repaired.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/errors.hpp"

namespace corvane::web {

// A body the reader refuses; the message says why.
class MultipartError : public InvalidValueError {
 public:
  using InvalidValueError::InvalidValueError;
};

// The body, a part or its headers exceed a limit.
class MultipartTooLargeError : public MultipartError {
 public:
  using MultipartError::MultipartError;
};

struct MultipartLimits {
  std::size_t max_body_bytes = 1024 * 1024;
  std::size_t max_parts = 32;
  // One part's header block, up to the blank line.
  std::size_t max_header_bytes = 8 * 1024;
};

struct MultipartPart {
  std::string name;
  // Present exactly when the part is an uploaded file (its disposition has
  // a filename, possibly empty).
  std::optional<std::string> filename;
  std::string content_type;  // "" when the part names none
  std::string data;
};

// The boundary named by a multipart/form-data Content-Type value (quoted or
// not). Throws MultipartError for another media type or a missing, empty
// or over-long (more than 70 characters) boundary.
std::string multipart_boundary(std::string_view content_type);

// Whether a Content-Type value names multipart/form-data at all (whatever
// its parameters).
bool is_form_data(std::string_view content_type);

// Every part of `body`, in order. Throws MultipartTooLargeError past a
// limit and MultipartError for a malformed body.
std::vector<MultipartPart> parse_multipart_form(std::string_view content_type, std::string_view body,
                                                const MultipartLimits& limits = {});

// The first part named `name`, or null.
const MultipartPart* find_form_part(const std::vector<MultipartPart>& parts, std::string_view name);

}  // namespace corvane::web
