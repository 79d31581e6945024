// The MIME side of a Gmail draft, built with GMime: address headers with
// RFC 2047 display names, the plain or rich (plain plus HTML) body, local
// files as attachments, and the serialised message. Every text goes out as
// UTF-8, and the outermost headers are never folded.
//
// It refuses any header value holding CR or LF, whoever supplied it (the
// assistant or the message being replied to): such a value could add a
// header of its own, such as a hidden Bcc. Nothing here touches the network
// or the disk.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvane::connectors::gmail {

// How a header value is written.
enum class HeaderKind {
  Address,      // one address: encoded as encode_address
  AddressList,  // comma-separated: encoded as encode_address_list
  Text,         // unstructured (Subject): non-ASCII as encoded words
  Verbatim,     // Message-ID, References: as given
};

struct MimeHeader {
  std::string name;
  std::string value;
  HeaderKind kind = HeaderKind::Text;
};

// A file read for a draft; `name` is what the recipient sees.
struct MimeFile {
  std::string name;
  std::string mime_type;
  std::string bytes;
};

// "Name <address>" again, the display name quoted as needed and written as
// an RFC 2047 encoded word when it is not ASCII, the address plain. Text
// without one parsable address (or empty) is returned unchanged.
std::string encode_address(std::string_view text);

// Split at commas, trimmed, empties dropped, each encode_address'ed, joined
// with ", ".
std::string encode_address_list(std::string_view text);

// The address part, lower-cased; "" when the text has none.
std::string address_of(std::string_view text);

// The serialised message: the body part alone, or multipart/mixed with the
// body part first and the files after it; the headers in the given order on
// the outermost part. The body is text/plain holding `body` without
// Markdown, else multipart/alternative of the plain text (`body`, else the
// Markdown as plain) and the Markdown as HTML. Throws GmailClientError when
// both bodies are empty or a header value holds CR or LF.
std::string build_message(const std::vector<MimeHeader>& headers, const std::string& body,
                          const std::string& body_markdown, const std::vector<MimeFile>& files);

}  // namespace corvane::connectors::gmail
