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

#include "corvane/connectors/google/common/gmail_recipients.hpp"

namespace corvane::connectors::gmail {

// How a header value is written.
enum class HeaderKind {
  Addresses,  // `addresses`, written as header_value
  Text,       // unstructured (Subject): non-ASCII as encoded words
  Verbatim,   // Message-ID, References: as given
};

struct MimeHeader {
  std::string name;
  std::string value;  // Text and Verbatim
  HeaderKind kind = HeaderKind::Text;
  MailAddresses addresses{};  // Addresses
};

// An address header.
inline MimeHeader address_header(std::string name, MailAddresses addresses) {
  return MimeHeader{.name = std::move(name), .value = {}, .kind = HeaderKind::Addresses,
                    .addresses = std::move(addresses)};
}

// A file read for a draft; `name` is what the recipient sees.
struct MimeFile {
  std::string name;
  std::string mime_type;
  std::string bytes;
};

// Whether a body part counts as given: not blank. The card and the builder
// decide by this one rule, so a blank Markdown body neither hides the plain
// text from the card nor adds an empty HTML part to the draft.
bool body_given(std::string_view text);

// The serialised message: the body part alone, or multipart/mixed with the
// body part first and the files after it; the headers in the given order on
// the outermost part. The body is text/plain holding `body` without a given
// Markdown body, else multipart/alternative of the plain text (`body` when
// given, else the Markdown as plain) and the Markdown as HTML. Throws
// GmailClientError when neither body is given or a header value holds CR or
// LF.
std::string build_message(const std::vector<MimeHeader>& headers, const std::string& body,
                          const std::string& body_markdown, const std::vector<MimeFile>& files);

}  // namespace corvane::connectors::gmail
