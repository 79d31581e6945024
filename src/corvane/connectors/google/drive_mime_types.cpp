// Extension table for upload media types.
#include "corvane/connectors/google/drive_mime_types.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace corvane::connectors::drive {

namespace {

// Turns a file name into a media type by cutting out the last extension, lower-casing it and
// scanning this list from the top. The comparison is exact, so each key has to be stored in lower
// case and without its dot. The size 40 has to match the number of rows: a larger one would leave
// blank pairs at the end, and a name ending in a dot, whose extension is empty, would match one
// and get an empty type.
constexpr std::array<std::pair<std::string_view, std::string_view>, 40> TYPES{{
    {"txt", "text/plain"},
    {"md", "text/markdown"},
    {"csv", "text/csv"},
    {"tsv", "text/tab-separated-values"},
    {"html", "text/html"},
    {"htm", "text/html"},
    {"css", "text/css"},
    {"xml", "application/xml"},
    {"json", "application/json"},
    {"js", "text/javascript"},
    {"py", "text/x-python"},
    {"ics", "text/calendar"},
    {"eml", "message/rfc822"},
    {"pdf", "application/pdf"},
    {"rtf", "application/rtf"},
    {"zip", "application/zip"},
    {"gz", "application/gzip"},
    {"tar", "application/x-tar"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {"odp", "application/vnd.oasis.opendocument.presentation"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"svg", "image/svg+xml"},
    {"bmp", "image/bmp"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"mp3", "audio/mpeg"},
    {"wav", "audio/wav"},
    {"mp4", "video/mp4"},
    {"mov", "video/quicktime"},
}};

}  // namespace

std::string guess_mime_type(std::string_view file_name) {
  // Folders are cut off first, so a dot in one is not taken for an extension: "v1.2/notes" is
  // judged as "notes" and gets the unknown type.
  const std::size_t slash = file_name.find_last_of('/');
  const std::string_view base = slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
  const std::size_t dot = base.find_last_of('.');
  // ".bashrc" is a hidden file's name, not an extension.
  if (dot == std::string_view::npos || dot == 0) return std::string(UNKNOWN_MIME_TYPE);
  // "archive.tar.gz" gives "gz", and "report." gives an empty string.
  std::string extension(base.substr(dot + 1));
  // tolower is undefined for negative values, hence the unsigned char parameter.
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& [known, type] : TYPES) {
    if (known == extension) return std::string(type);
  }
  return std::string(UNKNOWN_MIME_TYPE);
}

}  // namespace corvane::connectors::drive
