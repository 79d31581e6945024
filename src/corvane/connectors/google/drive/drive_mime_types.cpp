// Upload media types: the document extraction's extension table, with the
// generic binary type for what it does not know.
#include "corvane/connectors/google/drive/drive_mime_types.hpp"

#include "corvane/documents/document_text.hpp"

namespace corvane::connectors::drive {

std::string guess_mime_type(std::string_view file_name) {
  return documents::guess_mime_type(file_name).value_or(std::string(UNKNOWN_MIME_TYPE));
}

}  // namespace corvane::connectors::drive
