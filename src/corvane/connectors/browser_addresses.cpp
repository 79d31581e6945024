// The address rules are those of the URL standard browsers follow, for
// the one question asked here: does the address leave the page's site?
// Our pages are served over https, so "//host" and "\\host" reach that
// host over https. An address with a network scheme but no slashes
// ("https:evil.example") is relative only when the page's scheme is the
// same; it is read as reaching the host, which at worst asks once more.
#include "corvane/connectors/browser_addresses.hpp"

#include <algorithm>
#include <array>

#include "corvane/connectors/outward_links.hpp"
#include "corvane/content/html_tokenizer.hpp"
#include "corvane/text/unicode_text.hpp"

namespace corvane::connectors {
namespace {

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_scheme_char(char c) {
  return is_ascii_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_css_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The schemes a browser fetches from a host by itself.
bool is_network_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ftp" || scheme == "ws" || scheme == "wss";
}

// The style text with its comments gone and its escapes read: "\75 rl("
// is "url(" to the browser.
std::string css_plain(std::string_view css) {
  std::string out;
  std::size_t i = 0;
  while (i < css.size()) {
    if (css.compare(i, 2, "/*") == 0) {
      const std::size_t end = css.find("*/", i + 2);
      i = end == std::string_view::npos ? css.size() : end + 2;
      continue;
    }
    if (css[i] != '\\' || i + 1 == css.size()) {
      out += css[i++];
      continue;
    }
    ++i;
    if (is_hex(css[i])) {
      std::size_t end = i;
      while (end < css.size() && end - i < 6 && is_hex(css[end])) ++end;
      // A null, a surrogate or past the last code point reads as U+FFFD.
      unsigned long code = std::stoul(std::string(css.substr(i, end - i)), nullptr, 16);
      if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) code = 0xFFFD;
      append_utf8(out, static_cast<char32_t>(code));
      i = end;
      if (i < css.size() && is_css_space(css[i])) ++i;
    } else if (css[i] == '\n') {
      ++i;
    } else {
      out += css[i++];
    }
  }
  return out;
}

std::string css_unquoted(std::string_view text) {
  while (!text.empty() && is_css_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_css_space(text.back())) text.remove_suffix(1);
  if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') && text.back() == text.front()) {
    text = text.substr(1, text.size() - 2);
  }
  return std::string(text);
}

void add_once(std::vector<std::string>& items, std::string item) {
  if (std::find(items.begin(), items.end(), item) == items.end()) items.push_back(std::move(item));
}

// Every word of a srcset: its candidates are addresses followed by size
// descriptors, split by commas; a descriptor never reaches outside.
std::vector<std::string> srcset_addresses(std::string_view srcset) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < srcset.size()) {
    const std::size_t end = std::min(srcset.find_first_of(" \t\n\r\f,", at), srcset.size());
    if (const auto address = outside_address(srcset.substr(at, end - at))) add_once(out, *address);
    at = end + 1;
  }
  return out;
}

std::string_view without_spaces(std::string_view text) {
  while (!text.empty() && is_css_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_css_space(text.back())) text.remove_suffix(1);
  return text;
}

// The addresses of a ping attribute, separated by white space: each is
// sent a request when the link is followed.
std::vector<std::string> ping_addresses(std::string_view ping) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < ping.size()) {
    const std::size_t end = std::min(ping.find_first_of(" \t\n\r\f", at), ping.size());
    if (const auto address = outside_address(ping.substr(at, end - at))) add_once(out, *address);
    at = end + 1;
  }
  return out;
}

// The address a refresh declaration sends the page to, read as a browser
// reads `content`: a delay, a ";" or ",", then the address, after an
// optional "url=" and inside optional quotes. Empty when it names none
// (the page reloads itself).
std::string refresh_target(std::string_view content) {
  const auto skip = [&](auto&& pred) {
    while (!content.empty() && pred(content.front())) content.remove_prefix(1);
  };
  const auto space = [](char c) { return is_css_space(c); };
  skip(space);
  skip([](char c) { return (c >= '0' && c <= '9') || c == '.'; });
  skip(space);
  if (!content.empty() && (content.front() == ';' || content.front() == ',')) content.remove_prefix(1);
  skip(space);
  if (content.size() >= 3 && ascii_lower(content.substr(0, 3)) == "url") {
    std::string_view after = content.substr(3);
    while (!after.empty() && is_css_space(after.front())) after.remove_prefix(1);
    if (!after.empty() && after.front() == '=') {
      after.remove_prefix(1);
      while (!after.empty() && is_css_space(after.front())) after.remove_prefix(1);
      content = after;
    }
  }
  if (!content.empty() && (content.front() == '"' || content.front() == '\'')) {
    const char quote = content.front();
    content.remove_prefix(1);
    content = content.substr(0, std::min(content.find(quote), content.size()));
  }
  return std::string(content);
}

struct Loader {
  std::string_view element;  // empty: any element
  std::string_view attribute;
  std::string_view phrase;  // empty: the element's name
};

constexpr std::array<Loader, 24> LOADERS = {{
    {"img", "src", "image"},
    {"img", "srcset", "image"},
    {"source", "src", ""},
    {"source", "srcset", ""},
    {"video", "src", ""},
    {"video", "poster", "video poster"},
    {"audio", "src", ""},
    {"track", "src", ""},
    {"iframe", "src", ""},
    {"frame", "src", ""},
    {"embed", "src", ""},
    {"script", "src", ""},
    {"object", "data", ""},
    {"input", "src", "input image"},
    {"link", "href", ""},
    {"image", "href", ""},
    {"image", "xlink:href", ""},
    {"feimage", "href", ""},
    {"use", "href", ""},
    {"use", "xlink:href", ""},
    {"", "background", "background"},
    {"", "style", "style"},
    {"a", "ping", "link ping"},
    {"area", "ping", "link ping"},
}};

using Attributes = std::vector<std::pair<std::string, std::string>>;
using Loads = std::vector<std::pair<std::string, std::string>>;

// A frame's inline document (srcdoc) is a page of its own whose tags load
// as well; nesting is bounded, since each level is a decoded attribute.
constexpr int MAX_FRAME_DEPTH = 4;

void add_loads(std::string_view element, const Attributes& attributes, int depth, Loads& out);

void add_document_loads(std::string_view html, int depth, Loads& out) {
  tokenize_html(html, [&](const HtmlToken& token) {
    if (token.kind == HtmlToken::Kind::StartTag) add_loads(token.data, token.attributes, depth, out);
  });
}

void add_loads(std::string_view element, const Attributes& attributes, int depth, Loads& out) {
  const auto add = [&out](std::string phrase, std::string address) {
    std::pair<std::string, std::string> item{std::move(phrase), std::move(address)};
    if (std::find(out.begin(), out.end(), item) == out.end()) out.push_back(std::move(item));
  };
  if (element == "meta") {
    const std::string* equiv = nullptr;
    const std::string* content = nullptr;
    for (const auto& [name, value] : attributes) {
      if (name == "http-equiv") equiv = &value;
      if (name == "content") content = &value;
    }
    if (equiv != nullptr && content != nullptr && ascii_lower(without_spaces(*equiv)) == "refresh") {
      if (auto address = outside_address(refresh_target(*content))) add("page refresh", std::move(*address));
    }
  }
  for (const auto& [name, value] : attributes) {
    if (element == "iframe" && name == "srcdoc") {
      if (depth < MAX_FRAME_DEPTH) {
        add_document_loads(value, depth + 1, out);
      } else {
        add("iframe document", "nested too deep to read");
      }
      continue;
    }
    for (const Loader& loader : LOADERS) {
      if (loader.attribute != name || (!loader.element.empty() && loader.element != element)) continue;
      const std::string phrase = loader.phrase.empty()    ? std::string(element)
                                 : loader.element.empty() ? std::string(element) + " " + std::string(loader.phrase)
                                                          : std::string(loader.phrase);
      if (name == "style") {
        for (auto& address : css_addresses(value)) add(phrase, std::move(address));
      } else if (name == "srcset") {
        for (auto& address : srcset_addresses(value)) add(phrase, std::move(address));
      } else if (name == "ping") {
        for (auto& address : ping_addresses(value)) add(phrase, std::move(address));
      } else if (auto address = outside_address(value)) {
        add(phrase, std::move(*address));
      }
    }
  }
}

}  // namespace

std::optional<std::string> outside_address(std::string_view raw) {
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string text;
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  }
  std::string scheme = "https";
  std::size_t rest_at = 0;
  if (!text.empty() && is_ascii_alpha(text.front())) {
    std::size_t end = 1;
    while (end < text.size() && is_scheme_char(text[end])) ++end;
    if (end < text.size() && text[end] == ':') {
      scheme = ascii_lower(std::string_view(text).substr(0, end));
      if (!is_network_scheme(scheme)) return std::nullopt;
      rest_at = end + 1;
    }
  }
  std::string rest = text.substr(rest_at);
  // Before the query, a backslash is a slash to a browser.
  const std::size_t query = std::min(rest.find_first_of("?#"), rest.size());
  std::replace(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(query), '\\', '/');
  // Without a scheme only "//host" leaves the site; after one, any number
  // of slashes comes before the host.
  if (rest_at == 0 && !rest.starts_with("//")) return std::nullopt;
  const std::size_t host = rest.find_first_not_of('/');
  if (host == std::string::npos) return std::nullopt;
  return scheme + "://" + rest.substr(host);
}

std::vector<std::string> css_addresses(std::string_view css) {
  const std::string plain = css_plain(css);
  const std::string lower = ascii_lower(plain);
  std::vector<std::string> out;
  for (std::size_t at = lower.find("url("); at != std::string::npos; at = lower.find("url(", at + 4)) {
    const std::size_t close = std::min(plain.find(')', at + 4), plain.size());
    if (const auto address = outside_address(css_unquoted(std::string_view(plain).substr(at + 4, close - at - 4)))) {
      add_once(out, *address);
    }
  }
  // Quoted strings: image-set("...") and @import "..." load them too.
  for (std::size_t at = plain.find_first_of("\"'"); at != std::string::npos;) {
    const std::size_t close = plain.find(plain[at], at + 1);
    if (close == std::string::npos) break;
    if (const auto address = outside_address(std::string_view(plain).substr(at + 1, close - at - 1))) {
      add_once(out, *address);
    }
    at = plain.find_first_of("\"'", close + 1);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> loaded_addresses(
    std::string_view element, const std::vector<std::pair<std::string, std::string>>& attributes) {
  Loads out;
  add_loads(element, attributes, 0, out);
  return out;
}

}  // namespace corvane::connectors
