// Addresses in written content, read the way the services that link or
// fetch them read them: the host an address reaches, and the bare web
// addresses a chat service turns into links (and unfurls) in plain text.
// Pure functions; nothing here throws.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvane::connectors {

// `text` with its ASCII capitals lowered: schemes, hosts and markup names
// compare without case; other characters stay as they are.
std::string ascii_lower(std::string_view text);

// The host `address` reaches, lower-cased, without user or port: from an
// absolute URL, or from a scheme-less "name.tld/path". Empty when it names
// none.
std::string address_host(std::string_view address);

// Whether `address` ends inside its host: more text joined on would extend
// the host itself ("https://evil." & A2 reaches a host the data names).
bool ends_in_host(std::string_view address);

// The web addresses that a chat service links in `text`: every http, https
// or ftp URL, every "www." name, and every bare name under a listed
// top-level domain ("evil.example.com/c?d=1"), each once, in order, with
// the punctuation that closes a sentence left off. Mail addresses are not
// among them.
std::vector<std::string> bare_links(std::string_view text);

// How a card names a link: the target alone when the shown text is empty
// or the target itself, else "\"shown\" goes to target".
std::string link_line(std::string_view shown, std::string_view target);

}  // namespace corvane::connectors
