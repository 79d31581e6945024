// The server's own request and response values: header fields with names
// compared without regard to case, the decoded path and query of a request
// target, cookies, and the few response shapes every route uses.
#include "corvane/web/http/http_message.hpp"

#include <algorithm>
#include <cstddef>

namespace corvane::web {
namespace {

// Folds ASCII letters only, whatever the locale; other bytes must match exactly.
bool names_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The value 0 to 15 of one hex digit, or -1, which percent_decode takes as the sign to leave the
// "%" alone.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Lenient percent-decoding: a "%" not followed by two hex digits is kept as
// it is, so a sloppy link still reaches its route instead of failing.
std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Both digits must lie inside the text: "%41" passes at i = 0 because 2 < 3, while a trailing
    // "%4" is copied as written.
    if (c == '%' && i + 2 < text.size()) {
      int high = hex_value(text[i + 1]);
      int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        // "%2F" gives 2 * 16 + 15 = 47, a "/". Output is not scanned again, so "%2541" becomes
        // "%41" and stays that way.
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    // Only a literal "+" can turn into a space; an escaped "%2B" was handled above and remains a
    // plus sign.
    out.push_back(plus_is_space && c == '+' ? ' ' : c);
  }
  return out;
}

std::string_view trim(std::string_view text) {
  auto is_space = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

// With repeated fields the first one added wins; get_all returns the rest too.
std::optional<std::string> HttpHeaders::get(std::string_view name) const {
  for (const auto& [field, value] : fields_) {
    if (names_equal(field, name)) return value;
  }
  return std::nullopt;
}

std::vector<std::string> HttpHeaders::get_all(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [field, value] : fields_) {
    if (names_equal(field, name)) values.push_back(value);
  }
  return values;
}

void HttpHeaders::set(std::string_view name, std::string value) {
  // The one field keeps the place of the first one it replaces.
  auto first = std::find_if(fields_.begin(), fields_.end(),
                            [name](const auto& field) { return names_equal(field.first, name); });
  if (first == fields_.end()) {
    fields_.emplace_back(std::string(name), std::move(value));
    return;
  }
  // The field takes the caller's spelling of the name, which may differ in case from the one
  // stored.
  first->first = std::string(name);
  first->second = std::move(value);
  // Starts after the field just written, so later duplicates go and that one stays.
  fields_.erase(std::remove_if(std::next(first), fields_.end(),
                               [name](const auto& field) { return names_equal(field.first, name); }),
                fields_.end());
}

// Appends even when the name is already present, as fields that may repeat, such as Set-Cookie,
// need; set would replace them.
void HttpHeaders::add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void HttpHeaders::remove(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [name](const auto& field) { return names_equal(field.first, name); }),
                fields_.end());
}

std::optional<std::string> HttpRequest::query_param(std::string_view name) const {
  // Names compare exactly, case included, against the decoded query; for "a=1&a=2" the answer for
  // "a" is "1".
  for (const auto& [key, value] : query) {
    if (key == name) return value;
  }
  return std::nullopt;
}

std::optional<std::string> HttpRequest::cookie(std::string_view name) const {
  // cookies() builds a fresh vector that lives until the loop ends, so the value can be moved out
  // without touching the request.
  for (auto& [cookie_name, value] : cookies()) {
    if (cookie_name == name) return std::move(value);
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> HttpRequest::cookies() const {
  std::vector<std::pair<std::string, std::string>> out;
  // A request may carry several Cookie fields; their pairs are joined in field order, and cookie()
  // then returns the first match.
  for (const auto& header : headers.get_all("cookie")) {
    std::string_view rest = header;
    while (!rest.empty()) {
      std::size_t end = rest.find(';');
      std::string_view pair = rest.substr(0, end);
      // Without a further ";" the rest becomes empty, which ends the loop after this last pair.
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
      std::size_t equals = pair.find('=');
      // A piece without "=" is skipped, and only the first "=" splits: "a=1; b; c=x=y" yields a
      // with "1" and c with "x=y". Values are not percent-decoded.
      if (equals == std::string_view::npos) continue;
      out.emplace_back(trim(pair.substr(0, equals)), trim(pair.substr(equals + 1)));
    }
  }
  return out;
}

bool parse_request_target(HttpRequest& request) {
  request.path.clear();
  request.query.clear();
  std::string_view target = request.target;
  if (target.empty() || target.front() != '/') return false;

  std::size_t question = target.find('?');
  // The target is cut at "?" before decoding, so "/a%3Fb?c=1" has the path "/a?b". A "+" in the
  // path is kept, and an escaped slash becomes an ordinary one.
  request.path = percent_decode(target.substr(0, question), false);
  if (question == std::string_view::npos) return true;

  std::string_view rest = target.substr(question + 1);
  while (!rest.empty()) {
    std::size_t end = rest.find('&');
    std::string_view pair = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (pair.empty()) continue;
    std::size_t equals = pair.find('=');
    std::string_view name = pair.substr(0, equals);
    // A name without "=" is kept with an empty value, so "?flag" and "?flag=" read alike.
    std::string_view value = equals == std::string_view::npos ? std::string_view{} : pair.substr(equals + 1);
    // Decoding comes after the split, so an escaped separator stays inside its value: "a=1%262"
    // gives "1&2".
    request.query.emplace_back(percent_decode(name, true), percent_decode(value, true));
  }
  return true;
}

HttpResponse HttpResponse::text(int status, std::string body, std::string content_type) {
  HttpResponse response;
  response.status = status;
  response.headers.set("Content-Type", std::move(content_type));
  response.body = std::move(body);
  return response;
}

HttpResponse HttpResponse::html(int status, std::string body) {
  return text(status, std::move(body), "text/html; charset=utf-8");
}

// The text must already be serialised JSON; it goes into the body unchanged.
HttpResponse HttpResponse::json(int status, const std::string& json_text) {
  return text(status, json_text, "application/json");
}

HttpResponse HttpResponse::redirect(int status, std::string location) {
  HttpResponse response;
  response.status = status;
  response.headers.set("Location", std::move(location));
  return response;
}

// Writes the pieces in order and stops at the first write that returns false; earlier pieces may
// have gone out by then. The coroutine holds only views, so the array and the bytes behind it must
// live until it finishes.
boost::asio::awaitable<bool> EventSink::write_together(std::span<const std::string_view> pieces) {
  for (std::string_view piece : pieces) {
    if (!co_await write(piece)) co_return false;
  }
  co_return true;
}

}  // namespace corvane::web
