// Draft messages with GMime. GMime would pick iso-8859-1 for a text that
// fits it and fold long headers; both are overridden here: every part and
// encoded word says utf-8, and the outermost headers are written raw on one
// line each.
#include "corvane/connectors/google/gmail/gmail_mime.hpp"

#include "corvane/connectors/google/gmail/email_markdown.hpp"
#include "corvane/connectors/google/gmail/gmail_client.hpp"
#include "corvane/connectors/google/common/gmail_gmime.hpp"
#include "corvane/text/unicode_text.hpp"

namespace corvane::connectors::gmail {

namespace {

using gmime::CHARSET;
using gmime::format_options;
using gmime::GPtr;
using gmime::take;
using gmime::unfolded;

bool has_line_break(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

bool holds_line_break(const MimeHeader& header) {
  if (has_line_break(header.value)) return true;
  for (const auto& address : header.addresses) {
    if (has_line_break(address.name) || has_line_break(address.address)) return true;
  }
  return false;
}

// One leaf part holding `bytes`, base64-encoded.
GPtr<GMimePart> leaf_part(const std::string& type, const std::string& bytes) {
  const auto slash = type.find('/');
  const std::string main = slash == std::string::npos ? type : type.substr(0, slash);
  const std::string sub = slash == std::string::npos ? "octet-stream" : type.substr(slash + 1);
  GPtr<GMimePart> part(g_mime_part_new_with_type(main.c_str(), sub.c_str()));
  const GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
  const GPtr<GMimeDataWrapper> content(g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
  g_mime_part_set_content(part.get(), content.get());
  g_mime_part_set_content_encoding(part.get(), GMIME_CONTENT_ENCODING_BASE64);
  return part;
}

GPtr<GMimeObject> text_part(const char* subtype, const std::string& text) {
  // Base64, as for any UTF-8 text: the recipient gets the text exactly, with
  // no line-ending or trailing-newline guesses.
  auto part = leaf_part(std::string("text/") + subtype, text);
  g_mime_object_set_content_type_parameter(GMIME_OBJECT(part.get()), "charset", CHARSET);
  return GPtr<GMimeObject>(GMIME_OBJECT(part.release()));
}

void utf8_parameters(GMimeParamList* list) {
  if (list == nullptr) return;
  for (int i = 0; i < g_mime_param_list_length(list); ++i) {
    g_mime_param_set_charset(g_mime_param_list_get_parameter_at(list, i), CHARSET);
  }
}

GPtr<GMimeObject> file_part(const MimeFile& file) {
  auto part = leaf_part(file.mime_type, file.bytes);
  g_mime_object_set_disposition(GMIME_OBJECT(part.get()), GMIME_DISPOSITION_ATTACHMENT);
  g_mime_part_set_filename(part.get(), file.name.c_str());
  // The names were set with GMime's guessed charset; a non-Latin-1 name
  // would otherwise be written as iso-8859-1.
  utf8_parameters(g_mime_content_disposition_get_parameters(
      g_mime_object_get_content_disposition(GMIME_OBJECT(part.get()))));
  utf8_parameters(g_mime_content_type_get_parameters(g_mime_object_get_content_type(GMIME_OBJECT(part.get()))));
  return GPtr<GMimeObject>(GMIME_OBJECT(part.release()));
}

GPtr<GMimeObject> body_part(const std::string& body, const std::string& body_markdown) {
  if (!body_given(body) && !body_given(body_markdown)) {
    throw GmailClientError("email body: provide body and/or body_markdown -- at least one must be non-empty");
  }
  if (!body_given(body_markdown)) return text_part("plain", body);
  GPtr<GMimeMultipart> alternative(g_mime_multipart_new_with_subtype("alternative"));
  const auto plain = text_part("plain", body_given(body) ? body : email_markdown::markdown_to_plain(body_markdown));
  const auto html = text_part("html", email_markdown::markdown_to_html(body_markdown));
  g_mime_multipart_add(alternative.get(), plain.get());
  g_mime_multipart_add(alternative.get(), html.get());
  return GPtr<GMimeObject>(GMIME_OBJECT(alternative.release()));
}

std::string encoded_value(const MimeHeader& header) {
  switch (header.kind) {
    case HeaderKind::Addresses:
      return header_value(header.addresses);
    case HeaderKind::Text:
      return unfolded(take(g_mime_utils_header_encode_text(format_options(), header.value.c_str(), CHARSET)));
    case HeaderKind::Verbatim:
      break;
  }
  return header.value;
}

// Appends the header with its value written exactly as given: GMime would
// re-encode and fold whatever it formats itself.
void append_raw_header(GMimeObject* object, const std::string& name, const std::string& value) {
  g_mime_object_append_header(object, name.c_str(), "", CHARSET);
  GMimeHeaderList* list = g_mime_object_get_header_list(object);
  GMimeHeader* header = g_mime_header_list_get_header_at(list, g_mime_header_list_get_count(list) - 1);
  g_mime_header_set_raw_value(header, (" " + value + "\n").c_str());
}

}  // namespace

bool body_given(std::string_view text) { return !trim_unicode_space(text).empty(); }

std::string build_message(const std::vector<MimeHeader>& headers, const std::string& body,
                          const std::string& body_markdown, const std::vector<MimeFile>& files) {
  gmime::ensure_initialized();
  // Checked before anything is built: a line break in any value, ours or
  // the replied-to message's, could start a header of its own.
  for (const auto& header : headers) {
    if (holds_line_break(header)) {
      throw GmailClientError("email header " + header.name + " must not contain line breaks");
    }
  }
  GPtr<GMimeObject> content = body_part(body, body_markdown);
  if (!files.empty()) {
    GPtr<GMimeMultipart> mixed(g_mime_multipart_new_with_subtype("mixed"));
    g_mime_multipart_add(mixed.get(), content.get());
    for (const auto& file : files) g_mime_multipart_add(mixed.get(), file_part(file).get());
    content.reset(GMIME_OBJECT(mixed.release()));
  }
  const GPtr<GMimeMessage> message(g_mime_message_new(FALSE));
  g_mime_message_set_mime_part(message.get(), content.get());
  for (const auto& header : headers) append_raw_header(GMIME_OBJECT(message.get()), header.name, encoded_value(header));
  return take(g_mime_object_to_string(GMIME_OBJECT(message.get()), format_options()));
}

}  // namespace corvane::connectors::gmail
