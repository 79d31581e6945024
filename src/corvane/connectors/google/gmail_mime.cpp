// Draft messages with GMime. GMime would pick iso-8859-1 for a text that
// fits it and fold long headers; both are overridden here: every part and
// encoded word says utf-8, and the outermost headers are written raw on one
// line each.
#include "corvane/connectors/google/gmail_mime.hpp"

#include <gmime/gmime.h>

#include <memory>
#include <mutex>

#include "corvane/connectors/google/email_markdown.hpp"
#include "corvane/connectors/google/gmail_client.hpp"
#include "corvane/connectors/google/gmail_client_parsing.hpp"

namespace corvane::connectors::gmail {

namespace {

// Turns header values, a body pair and files into the text of one MIME message. build_message
// rejects line breaks, has body_part build the body, wraps it with the files when there are some,
// then appends each header after encoded_value has encoded it by kind. GMime objects are reference
// counted: a container takes its own reference to what is added, so the local GPtr can drop its
// own. GMime must be initialised first, which the public functions see to through ensure_gmime.
constexpr const char* CHARSET = "utf-8";

// Threads may build their first message at the same moment; call_once lets one initialise while
// the others wait.
void ensure_gmime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

// Gives up one reference rather than destroying the object, which lives on while a container still
// holds it.
struct ObjectUnref {
  void operator()(void* object) const { g_object_unref(object); }
};
template <class T>
using GPtr = std::unique_ptr<T, ObjectUnref>;

// GMime's strings come from GLib's allocator, so they must go back through g_free, not delete.
struct GFree {
  void operator()(void* memory) const { g_free(memory); }
};
using GText = std::unique_ptr<char, GFree>;

// Takes ownership of text: the caller must not free it or use it afterwards. Null becomes an empty
// string.
std::string take(char* text) {
  const GText owned(text);
  return owned ? std::string(owned.get()) : std::string();
}

bool has_line_break(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

// Whatever GMime writes, a header stays on one line.
std::string unfolded(std::string text) {
  // Only the break characters go; the blank that starts a folded line stays, so "a,\n b" becomes
  // "a, b".
  std::erase_if(text, [](char c) { return c == '\r' || c == '\n'; });
  return text;
}

GMimeFormatOptions* format_options() {
  // Read-only after creation; GMime's default options are shared likewise.
  static GMimeFormatOptions* const options = [] {
    ensure_gmime();
    return g_mime_format_options_new();
  }();
  return options;
}

// One leaf part holding `bytes`, base64-encoded.
GPtr<GMimePart> leaf_part(const std::string& type, const std::string& bytes) {
  // "application/pdf" splits into "application" and "pdf"; a type with no slash, such as
  // "application", becomes "application/octet-stream".
  const auto slash = type.find('/');
  const std::string main = slash == std::string::npos ? type : type.substr(0, slash);
  const std::string sub = slash == std::string::npos ? "octet-stream" : type.substr(slash + 1);
  GPtr<GMimePart> part(g_mime_part_new_with_type(main.c_str(), sub.c_str()));
  const GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
  // DEFAULT says the stream holds plain, unencoded bytes; the base64 set below is applied when the
  // part is written out.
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
  // release hands the one reference on under the base type; the cast adds none, so nothing leaks
  // or is dropped twice.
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
  // g_mime_part_set_filename stores the name twice, as the disposition's filename and as the
  // content type's name, so both lists need the charset.
  utf8_parameters(g_mime_content_type_get_parameters(g_mime_object_get_content_type(GMIME_OBJECT(part.get()))));
  return GPtr<GMimeObject>(GMIME_OBJECT(part.release()));
}

GPtr<GMimeObject> body_part(const std::string& body, const std::string& body_markdown) {
  if (body.empty() && body_markdown.empty()) {
    throw GmailClientError("email body: provide body and/or body_markdown -- at least one must be non-empty");
  }
  // Body alone gives a single text/plain part; any Markdown leads to the plain and HTML pair
  // below.
  if (body_markdown.empty()) return text_part("plain", body);
  GPtr<GMimeMultipart> alternative(g_mime_multipart_new_with_subtype("alternative"));
  const auto plain = text_part("plain", body.empty() ? email_markdown::markdown_to_plain(body_markdown) : body);
  const auto html = text_part("html", email_markdown::markdown_to_html(body_markdown));
  // Order matters: in multipart/alternative the last part a mail program can show is the preferred
  // one, so HTML follows plain.
  g_mime_multipart_add(alternative.get(), plain.get());
  g_mime_multipart_add(alternative.get(), html.get());
  return GPtr<GMimeObject>(GMIME_OBJECT(alternative.release()));
}

std::string encoded_value(const MimeHeader& header) {
  switch (header.kind) {
    case HeaderKind::Address:
      return encode_address(header.value);
    case HeaderKind::AddressList:
      return encode_address_list(header.value);
    case HeaderKind::Text:
      return unfolded(take(g_mime_utils_header_encode_text(format_options(), header.value.c_str(), CHARSET)));
    case HeaderKind::Verbatim:
      break;
  }
  // Reached by Verbatim alone among the cases above; the value goes out untouched.
  return header.value;
}

// Appends the header with its value written exactly as given: GMime would
// re-encode and fold whatever it formats itself.
void append_raw_header(GMimeObject* object, const std::string& name, const std::string& value) {
  // Creates an entry with an empty value at the end of the list, so the entry at count - 1 is this
  // one, even if the name occurred before.
  g_mime_object_append_header(object, name.c_str(), "", CHARSET);
  GMimeHeaderList* list = g_mime_object_get_header_list(object);
  GMimeHeader* header = g_mime_header_list_get_header_at(list, g_mime_header_list_get_count(list) - 1);
  // A raw value is everything after the colon, so it needs its own leading space and closing
  // newline; without the newline the next header would run into this line.
  g_mime_header_set_raw_value(header, (" " + value + "\n").c_str());
}

}  // namespace

// Encodes the display name of a single mailbox. Text that parses to none, to several or to a group
// is returned as given, so callers get no error for it.
std::string encode_address(std::string_view text) {
  ensure_gmime();
  const std::string given(text);
  if (given.empty()) return given;
  const GPtr<InternetAddressList> list(internet_address_list_parse(nullptr, given.c_str()));
  if (!list || internet_address_list_length(list.get()) != 1) return given;
  InternetAddress* address = internet_address_list_get_address(list.get(), 0);
  if (!INTERNET_ADDRESS_IS_MAILBOX(address)) return given;
  const char* mailbox = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address));
  if (mailbox == nullptr || *mailbox == '\0') return given;
  internet_address_set_charset(address, CHARSET);
  return unfolded(take(internet_address_to_string(address, format_options(), TRUE)));
}

// Pieces are encoded one by one, so one that cannot be parsed stays as it is while the others are
// still encoded.
std::string encode_address_list(std::string_view text) {
  std::string out;
  for (const auto& piece : split_addresses(text)) {
    if (!out.empty()) out += ", ";
    out += encode_address(piece);
  }
  return out;
}

// Gives the bare mailbox of the first address, lower-cased for ASCII letters only, so differently
// cased spellings compare equal. Unlike encode_address it accepts several addresses, and it
// returns an empty string when there is no usable first mailbox.
std::string address_of(std::string_view text) {
  ensure_gmime();
  const std::string given(text);
  if (given.empty()) return {};
  const GPtr<InternetAddressList> list(internet_address_list_parse(nullptr, given.c_str()));
  if (!list || internet_address_list_length(list.get()) < 1) return {};
  InternetAddress* address = internet_address_list_get_address(list.get(), 0);
  if (!INTERNET_ADDRESS_IS_MAILBOX(address)) return {};
  const char* mailbox = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address));
  // Copied because the mailbox text belongs to the address list, which is released on return.
  std::string lowered = mailbox == nullptr ? std::string() : std::string(mailbox);
  for (char& c : lowered) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return lowered;
}

std::string build_message(const std::vector<MimeHeader>& headers, const std::string& body,
                          const std::string& body_markdown, const std::vector<MimeFile>& files) {
  ensure_gmime();
  // Checked before anything is built: a line break in any value, ours or
  // the replied-to message's, could start a header of its own.
  for (const auto& header : headers) {
    if (has_line_break(header.value)) {
      throw GmailClientError("email header " + header.name + " must not contain line breaks");
    }
  }
  GPtr<GMimeObject> content = body_part(body, body_markdown);
  // Without files the body itself is the root part; with them it becomes the first child of a
  // multipart/mixed, ahead of the files in their given order.
  if (!files.empty()) {
    GPtr<GMimeMultipart> mixed(g_mime_multipart_new_with_subtype("mixed"));
    g_mime_multipart_add(mixed.get(), content.get());
    // The temporary part drops its reference at the end of the statement; mixed keeps the one it
    // took.
    for (const auto& file : files) g_mime_multipart_add(mixed.get(), file_part(file).get());
    content.reset(GMIME_OBJECT(mixed.release()));
  }
  const GPtr<GMimeMessage> message(g_mime_message_new(FALSE));
  g_mime_message_set_mime_part(message.get(), content.get());
  for (const auto& header : headers) append_raw_header(GMIME_OBJECT(message.get()), header.name, encoded_value(header));
  return take(g_mime_object_to_string(GMIME_OBJECT(message.get()), format_options()));
}

}  // namespace corvane::connectors::gmail
