// Reading and writing Google's authorized-user JSON, and laying a token
// endpoint's answer over stored credentials.
#include "corvane/connectors/google/common/google_auth_credentials.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>

#include "corvane/errors.hpp"

namespace corvane::connectors {
namespace {

using nlohmann::json;
using TimePoint = GoogleCredentials::TimePoint;

// Keys that have a field of their own in GoogleCredentials. from_json puts every key not listed
// here into extra, and to_json starts from extra, so a new field needs its key here too; otherwise
// an old value kept in extra could be written back after the field was cleared.
const char* const KNOWN_KEYS[] = {"token",           "refresh_token", "token_uri", "client_id",
                                  "client_secret",   "scopes",        "expiry",    "granted_scopes",
                                  "universe_domain", "account"};

// An absent key and a JSON null both give the fallback, while an empty text is returned as it
// stands and does not trigger it.
std::string text_field(const json& value, const char* key, std::string fallback = {}) {
  const auto it = value.find(key);
  if (it == value.end() || it->is_null()) return fallback;
  if (!it->is_string()) {
    throw InvalidValueError(std::string("The token file's \"") + key + "\" is not a text.");
  }
  return it->get<std::string>();
}

// A list of texts, or one text of blank-separated names; empty when absent.
std::vector<std::string> scope_list(const json& value, const char* key) {
  const auto it = value.find(key);
  if (it == value.end() || it->is_null()) return {};
  if (it->is_string()) return split_scopes(it->get<std::string>());
  // all_of holds for an empty array, so [] reads as no scopes; a single item that is not a text
  // refuses the whole list.
  if (it->is_array() && std::all_of(it->begin(), it->end(), [](const json& s) { return s.is_string(); })) {
    return it->get<std::vector<std::string>>();
  }
  throw InvalidValueError(std::string("The token file's \"") + key + "\" is not a list of texts.");
}

// Takes exactly `digits` digits, so "5" or "+5" fails where two are wanted. pos and out change
// only on success.
bool read_number(std::string_view text, std::size_t& pos, std::size_t digits, int& out) {
  if (pos + digits > text.size()) return false;
  for (std::size_t i = pos; i < pos + digits; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  // The loop has proved every character a digit and callers ask for four at most, so the
  // conversion cannot fail or overflow an int.
  std::from_chars(text.data() + pos, text.data() + pos + digits, out);
  pos += digits;
  return true;
}

bool expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

// With the 60-second margin, an expiry of 12:00:00 counts as expired from 11:59:00 on.
bool GoogleCredentials::expired(TimePoint now) const {
  return expiry.has_value() && now >= *expiry - TOKEN_EXPIRY_MARGIN;
}

// Rounds down, so 12:00:00.9 is written as 12:00:00 and a stored expiry is never later than the
// real one. floor also keeps the time of day non-negative for moments before 1970, where a plain
// cast would round towards zero.
std::string format_rfc3339_utc(TimePoint when) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(when);
  const auto days = std::chrono::floor<std::chrono::days>(seconds);
  const std::chrono::year_month_day date{days};
  const std::chrono::hh_mm_ss clock{seconds - days};
  char buffer[32];
  std::snprintf(buffer, sizeof(buffer), "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  return buffer;
}

// Walks the text once with pos as the cursor: date, separator, time, then an optional fraction and
// an optional offset. Whatever is left over at the end makes the whole text invalid.
std::optional<TimePoint> parse_rfc3339(std::string_view text) {
  std::size_t pos = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!read_number(text, pos, 4, year) || !expect(text, pos, '-') || !read_number(text, pos, 2, month) ||
      !expect(text, pos, '-') || !read_number(text, pos, 2, day)) {
    return std::nullopt;
  }
  if (pos >= text.size() || (text[pos] != 'T' && text[pos] != 't' && text[pos] != ' ')) return std::nullopt;
  ++pos;
  if (!read_number(text, pos, 2, hour) || !expect(text, pos, ':') || !read_number(text, pos, 2, minute) ||
      !expect(text, pos, ':') || !read_number(text, pos, 2, second)) {
    return std::nullopt;
  }
  std::chrono::microseconds fraction{0};
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t digits = 0;
    long long micros = 0;
    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
      // Digits past the sixth are consumed but dropped: ".1234567" gives 123456 microseconds.
      if (digits < 6) micros = micros * 10 + (text[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    // Scales a short fraction up to microseconds: ".5" reads as 5 and becomes 500000.
    for (std::size_t i = digits; i < 6; ++i) micros *= 10;
    fraction = std::chrono::microseconds(micros);
  }
  std::chrono::minutes offset{0};
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    int offset_hours = 0, offset_minutes = 0;
    if (!read_number(text, pos, 2, offset_hours) || !expect(text, pos, ':') ||
        !read_number(text, pos, 2, offset_minutes)) {
      return std::nullopt;
    }
    // The sign covers hours and minutes together: "-05:30" is -330 minutes.
    offset = std::chrono::minutes(sign * (offset_hours * 60 + offset_minutes));
  }
  // Python writes naive UTC times without a suffix; those count as UTC.
  if (pos != text.size()) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  // ok() turns away days the month lacks, such as 30 February. Second 60 is let through for leap
  // seconds, and the sum below carries it into the next minute.
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  // The offset is subtracted to reach UTC: 14:00:00+02:00 becomes 12:00:00.
  const auto when = std::chrono::sys_days(date) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
                    std::chrono::seconds(second) + fraction - offset;
  // The sum counts microseconds, while the system clock's own tick differs between standard
  // libraries.
  return std::chrono::time_point_cast<TimePoint::duration>(when);
}

// Starts from the unknown keys and lays the known fields over them, so a field wins over a key of
// the same name in extra.
json GoogleCredentials::to_json() const {
  json out = extra.is_object() ? extra : json::object();
  out["token"] = token;
  if (!refresh_token.empty()) out["refresh_token"] = refresh_token;
  out["token_uri"] = token_uri;
  out["client_id"] = client_id;
  out["client_secret"] = client_secret;
  out["scopes"] = scopes;
  if (!granted_scopes.empty()) out["granted_scopes"] = granted_scopes;
  out["universe_domain"] = universe_domain;
  out["account"] = account;
  if (expiry) out["expiry"] = format_rfc3339_utc(*expiry);
  return out;
}

std::string GoogleCredentials::to_file_text() const {
  // Compact, on one line. The replace handler swaps invalid UTF-8 for the replacement character,
  // where the default would throw in the middle of a save.
  return to_json().dump(-1, ' ', false, json::error_handler_t::replace);
}

// No key is required: a file without "token" still loads, with an empty token that valid()
// rejects.
GoogleCredentials GoogleCredentials::from_json(const json& value) {
  if (!value.is_object()) throw InvalidValueError("The token file does not hold a JSON object.");
  GoogleCredentials credentials;
  credentials.token = text_field(value, "token");
  credentials.refresh_token = text_field(value, "refresh_token");
  credentials.token_uri = text_field(value, "token_uri", std::string(GOOGLE_TOKEN_URI));
  credentials.client_id = text_field(value, "client_id");
  credentials.client_secret = text_field(value, "client_secret");
  credentials.universe_domain = text_field(value, "universe_domain", "googleapis.com");
  credentials.account = text_field(value, "account");
  credentials.scopes = scope_list(value, "scopes");
  credentials.granted_scopes = scope_list(value, "granted_scopes");
  // An absent, null or empty expiry leaves the field unset, which expired() treats as never
  // expiring; a text that cannot be parsed is an error instead.
  if (const std::string expiry = text_field(value, "expiry"); !expiry.empty()) {
    credentials.expiry = parse_rfc3339(expiry);
    if (!credentials.expiry) throw InvalidValueError("The token file's \"expiry\" is not an RFC 3339 time.");
  }
  for (const auto& [key, item] : value.items()) {
    if (std::find(std::begin(KNOWN_KEYS), std::end(KNOWN_KEYS), key) == std::end(KNOWN_KEYS)) {
      credentials.extra[key] = item;
    }
  }
  return credentials;
}

GoogleCredentials GoogleCredentials::from_file_text(std::string_view text) {
  // With exceptions off, bad JSON comes back as a discarded value, so callers see
  // InvalidValueError and not the library's own parse error.
  const json parsed = json::parse(text, nullptr, false);
  if (parsed.is_discarded()) throw InvalidValueError("The token file is not valid JSON.");
  return from_json(parsed);
}

// Serves both the code exchange and the refresh. base is taken by value, so a throw leaves the
// caller's credentials as they were.
GoogleCredentials apply_token_response(GoogleCredentials base, const json& response, TimePoint now) {
  if (!response.is_object() || !response.contains("access_token") || !response["access_token"].is_string() ||
      response["access_token"].get<std::string>().empty()) {
    throw InvalidValueError("The token endpoint's answer carries no access token.");
  }
  base.token = response["access_token"].get<std::string>();
  if (const auto it = response.find("refresh_token"); it != response.end() && it->is_string() && !it->empty()) {
    base.refresh_token = it->get<std::string>();
  }
  if (const auto it = response.find("scope"); it != response.end() && it->is_string()) {
    // A scope text of blanks alone splits to nothing and keeps the base's scopes. granted_scopes
    // is not touched here.
    if (auto granted = split_scopes(it->get<std::string>()); !granted.empty()) base.scopes = std::move(granted);
  }
  // Cleared first, because on a refresh the old expiry has usually passed and would make the new
  // token look expired at once.
  base.expiry.reset();
  if (const auto it = response.find("expires_in"); it != response.end()) {
    // -1 means no usable lifetime. from_chars leaves it alone when the text does not start with a
    // number, so "3600" sets an expiry and "soon" sets none.
    long long seconds = -1;
    if (it->is_number()) {
      seconds = it->get<long long>();
    } else if (it->is_string()) {
      const std::string& text = it->get_ref<const std::string&>();
      std::from_chars(text.data(), text.data() + text.size(), seconds);
    }
    if (seconds >= 0) base.expiry = now + std::chrono::seconds(seconds);
  }
  return base;
}

std::string join_scopes(const std::vector<std::string>& scopes) {
  std::string out;
  for (const auto& scope : scopes) out += (out.empty() ? "" : " ") + scope;
  return out;
}

// Only the blank separates, and runs of blanks add no empty names: "a  b" gives "a" and "b".
std::vector<std::string> split_scopes(const std::string& text) {
  std::vector<std::string> scopes;
  std::size_t start = 0;
  while (start < text.size()) {
    // After the last name find returns npos, which min turns into the text's size; start then
    // lands past the end and the loop stops.
    const std::size_t end = std::min(text.find(' ', start), text.size());
    if (end > start) scopes.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return scopes;
}

}  // namespace corvane::connectors
