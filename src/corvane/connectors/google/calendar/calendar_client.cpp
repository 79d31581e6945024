// CalendarClient's reads (connection check, calendars, colours, events,
// free/busy and colleagues' schedules) and the time and recurrence helpers
// its writes share. The writes live in calendar_client_writes.cpp.
#include "corvane/connectors/google/calendar/calendar_client.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <limits>

#include "corvane/connectors/google/calendar/calendar_client_internal.hpp"
#include "corvane/connectors/google/common/google_auth.hpp"
#include "corvane/connectors/result_counts.hpp"
#include "corvane/connectors/service_answer.hpp"
#include "corvane/crypto_util.hpp"
#include "corvane/errors.hpp"
#include "corvane/text/unicode_text.hpp"

namespace corvane::connectors {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Reads exactly `count` ASCII digits at `pos`. `pos` moves on only when all of them are digits, so
// a failed read leaves the position where it was; `out` may by then hold a partial number and must
// be ignored on false.
bool read_digits(std::string_view text, std::size_t& pos, std::size_t count, int& out) {
  if (pos + count > text.size()) return false;
  out = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  pos += count;
  return true;
}

// A missing key, a null, a value of another type and a non-object all come back as "", so callers
// cannot tell an absent field from an empty one.
std::string string_of(const json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The non-empty ";"-separated parts of a rule ("FREQ=WEEKLY;COUNT=10").
std::vector<std::string> rule_parts(const std::string& rule) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // `<=` lets `start` equal the size, which happens after a trailing ";" and for an empty rule.
  // `substr` accepts that position and gives an empty part, which is dropped before the loop
  // breaks.
  while (start <= rule.size()) {
    const auto semi = rule.find(';', start);
    std::string part = rule.substr(start, semi == std::string::npos ? std::string::npos : semi - start);
    if (!part.empty()) parts.push_back(std::move(part));
    if (semi == std::string::npos) break;
    start = semi + 1;
  }
  return parts;
}

// Splits "RRULE:FREQ=WEEKLY;COUNT=10" into its prefix and the rule parts
// other than its end (UNTIL, COUNT).
std::pair<std::string, std::vector<std::string>> open_rule(const std::string& line) {
  // The line must contain a colon. truncate_recurrence, which calls this, passes only lines
  // beginning with "RRULE:".
  const auto colon = line.find(':');
  std::vector<std::string> parts;
  for (auto& part : rule_parts(line.substr(colon + 1))) {
    if (!part.starts_with("UNTIL=") && !part.starts_with("COUNT=")) parts.push_back(std::move(part));
  }
  return {line.substr(0, colon), parts};
}

// The reverse of open_rule: prefix, colon, then the parts with ";" between them and none at either
// end.
std::string join_rule(const std::string& prefix, const std::vector<std::string>& parts) {
  std::string out = prefix + ":";
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? ";" : "") + parts[i];
  return out;
}

}  // namespace

namespace calendar {

std::string calendar_path(const std::string& calendar_id) {
  return "/calendar/v3/calendars/" + GoogleApi::id_segment(calendar_id);
}

std::string events_path(const std::string& calendar_id) { return calendar_path(calendar_id) + "/events"; }

std::string event_path(const std::string& calendar_id, const std::string& event_id) {
  // Each id goes through id_segment exactly once, the calendar's in calendar_path and the event's
  // here, so callers pass raw ids and append only fixed text to the result.
  return events_path(calendar_id) + "/" + GoogleApi::id_segment(event_id);
}

// Accepts a date alone, or a date, "T" or a space, HH:MM, optional seconds with a fraction, and an
// optional "Z" or offset. The wall time is kept as written and the offset apart from it:
// "2024-03-05T09:30+02:00" gives `local` 09:30 and `offset` 7200 s, with nothing converted.
// Leftover characters make the whole text invalid.
std::optional<IsoTime> parse_iso_time(std::string_view s) {
  using namespace std::chrono;
  std::size_t pos = 0;
  int y = 0, mo = 0, d = 0;
  // The order of the tests matters: read_digits moves `pos` to the separator, the bound is
  // checked, and only then is `s[pos++]` read.
  if (!read_digits(s, pos, 4, y) || pos >= s.size() || s[pos++] != '-' || !read_digits(s, pos, 2, mo) ||
      pos >= s.size() || s[pos++] != '-' || !read_digits(s, pos, 2, d)) {
    return std::nullopt;
  }
  const year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // The digits alone would let through days that do not exist, such as 2023-02-29 or month 13.
  if (!date.ok()) return std::nullopt;
  IsoTime out{sys_days{date}, std::nullopt, false};
  if (pos == s.size()) {
    out.date_only = true;
    return out;
  }
  if (s[pos] != 'T' && s[pos] != ' ') return std::nullopt;
  ++pos;
  int hh = 0, mm = 0, ss = 0;
  // Hours end at 23, so "24:00" is refused; so is a time without minutes.
  if (!read_digits(s, pos, 2, hh) || hh > 23 || pos >= s.size() || s[pos++] != ':' || !read_digits(s, pos, 2, mm) ||
      mm > 59) {
    return std::nullopt;
  }
  if (pos < s.size() && s[pos] == ':') {
    ++pos;
    // A leap second written as 60 is refused.
    if (!read_digits(s, pos, 2, ss) || ss > 59) return std::nullopt;
    // The fraction is checked and then dropped, since times are held in whole seconds:
    // "09:30:15.75" becomes 09:30:15. A point or comma with no digit after it is an error.
    if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
      const std::size_t start = ++pos;
      while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
      if (pos == start) return std::nullopt;
    }
  }
  out.local += hours{hh} + minutes{mm} + seconds{ss};
  // No zone was written, so `offset` stays empty. That differs from "Z", which sets it to zero;
  // has_zone and in_frame depend on the difference.
  if (pos == s.size()) return out;
  const char zone = s[pos++];
  if (zone == 'Z') {
    if (pos != s.size()) return std::nullopt;
    out.offset = seconds{0};
    return out;
  }
  if (zone != '+' && zone != '-') return std::nullopt;
  int zh = 0, zm = 0;
  if (!read_digits(s, pos, 2, zh) || zh > 23) return std::nullopt;
  // The minutes of an offset may be left out or follow with or without a colon: "+02", "+0230" and
  // "+02:30" all pass, while "+02:" fails because two digits must come after the colon.
  if (pos < s.size()) {
    if (s[pos] == ':') ++pos;
    if (!read_digits(s, pos, 2, zm) || zm > 59) return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  const seconds offset = hours{zh} + minutes{zm};
  // The sign covers hours and minutes together, so "-05:30" is -19800 s and not -5 h plus 30 min.
  out.offset = zone == '+' ? offset : -offset;
  return out;
}

// False for a plain date and for text that does not parse, as well as for a time without an
// offset; callers then attach a named zone to the value.
bool has_zone(std::string_view value) {
  const auto parsed = parse_iso_time(value);
  return parsed && parsed->offset.has_value();
}

// A recurring event gets the named zone even if the value has an offset: an offset fixes one
// instant, while the repeats need a zone whose offset can change over the year.
json time_entry(const std::string& value, const std::string& zone, bool recurring) {
  json entry{{"dateTime", value}};
  if (recurring || !has_zone(value)) entry["timeZone"] = zone;
  return entry;
}

namespace {

// Reads an event's start or end object, preferring "dateTime" to "date". With neither present the
// text is empty, does not parse, and is refused like any other bad value.
IsoTime split_time(const json& point) {
  const std::string date_time = string_of(point, "dateTime");
  const std::string text = date_time.empty() ? string_of(point, "date") : date_time;
  const auto parsed = parse_iso_time(text);
  // The form must match the field it came from: a bare date under "dateTime", or a time under
  // "date", is refused, so callers can rely on `date_only` to tell an all-day series from a timed
  // one.
  if (!parsed || (date_time.empty() != parsed->date_only)) {
    throw InvalidValueError("Cannot split a series at '" + text + "': not an ISO 8601 date or date-time.");
  }
  return *parsed;
}

// "YYYYMMDDTHHMMSSZ" (compact) or "YYYY-MM-DDTHH:MM:SSZ".
std::string utc_text(std::chrono::sys_seconds utc, bool compact) {
  using namespace std::chrono;
  const auto day_start = floor<days>(utc);
  const year_month_day day{day_start};
  const hh_mm_ss time{utc - day_start};
  char out[32];
  // Both formats take the same six arguments in the same order; a change to one must be matched in
  // the other.
  std::snprintf(out, sizeof out, compact ? "%04d%02u%02uT%02d%02d%02dZ" : "%04d-%02u-%02uT%02d:%02d:%02dZ",
                static_cast<int>(day.year()), static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return out;
}

}  // namespace

namespace {

// `what` names the value at the start of the error message, so that a bad argument can be told
// from a bad time in the series itself.
IsoTime parsed_time(const std::string& text, const std::string& what) {
  const auto parsed = parse_iso_time(text);
  if (!parsed) throw InvalidValueError(what + " must be an ISO 8601 date or date-time, got '" + text + "'");
  return *parsed;
}

// The wall time of `time` where the offset is `frame`; a time without a
// zone is taken as written there already.
std::chrono::sys_seconds in_frame(const IsoTime& time, std::chrono::seconds frame) {
  // With a frame of +01:00, 10:00+02:00 becomes 10:00 - 2 h + 1 h = 09:00.
  return time.offset ? time.local - *time.offset + frame : time.local;
}

std::chrono::seconds time_of_day(std::chrono::sys_seconds wall) {
  // `floor` rounds down before 1970 too, so the result stays from 0 up to but not including 24
  // hours.
  return wall - std::chrono::floor<std::chrono::days>(wall);
}

// "YYYY-MM-DDTHH:MM:SS" with the offset ("Z", "+02:00") or none.
std::string written_time(std::chrono::sys_seconds wall, const std::optional<std::chrono::seconds>& offset) {
  using namespace std::chrono;
  const auto day_start = floor<days>(wall);
  const year_month_day day{day_start};
  const hh_mm_ss time{wall - day_start};
  char out[40];
  std::snprintf(out, sizeof out, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(day.year()),
                static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  std::string text = out;
  if (!offset) return text;
  // A zero offset is written "Z" even if the input said "+00:00".
  if (*offset == seconds{0}) return text + "Z";
  // The sign is taken off first so that hours and minutes come from a positive value: -19800 s
  // gives 5 and 30, written "-05:30". Reusing `out` is fine because `text` already holds its own
  // copy.
  const auto magnitude = abs(*offset);
  std::snprintf(out, sizeof out, "%c%02d:%02d", *offset < seconds{0} ? '-' : '+',
                static_cast<int>(duration_cast<hours>(magnitude).count()),
                static_cast<int>(duration_cast<minutes>(magnitude % hours{1}).count()));
  return text + out;
}

}  // namespace

// Carries a change made to one occurrence over to the whole series: the start shifts by the change
// in time of day, and the end follows from the new duration. With a slot at
// 2024-05-14T09:00+02:00, a series start of 2024-01-02T09:00+01:00 and new times 10:30 to 11:30 at
// +02:00, the shift is 1 h 30 min, giving 2024-01-02T10:30:00+01:00 to 2024-01-02T11:30:00+01:00.
SeriesTimes series_times(const SeriesMove& series, const std::optional<std::string>& start,
                         const std::optional<std::string>& end) {
  // Returns before any parsing, so a change that leaves the times alone cannot fail on the series'
  // own times.
  if (!start && !end) return {};
  const IsoTime slot = parsed_time(series.original_start, "The occurrence's original start");
  const IsoTime first = parsed_time(series.master_start, "The series' start");
  // A time not given is the occurrence's present one, which may differ from its original slot.
  // Changing the start alone therefore keeps the occurrence's end and alters the duration.
  const IsoTime new_start = parsed_time(start.value_or(series.occurrence_start), start ? "start_time" : "The occurrence's start");
  const IsoTime new_end = parsed_time(end.value_or(series.occurrence_end), end ? "end_time" : "The occurrence's end");
  // Compared in the occurrence's own offset, so that a new start written
  // in another zone, or on another day, changes the time of day only.
  const std::chrono::seconds frame = slot.offset.value_or(std::chrono::seconds{0});
  std::chrono::sys_seconds first_start = first.local;
  SeriesTimes out;
  if (start) {
    // Measured from the original slot, not from where the occurrence stands now: if it was moved
    // from 09:00 to 10:00 by hand and is now set to 11:00, a 09:00 series moves 2 h and also lands
    // on 11:00. Taking times of day keeps the date: 23:30 to 00:15 is a shift of -23 h 15 min,
    // which puts the start at 00:15 on the same day, not the next.
    first_start += time_of_day(in_frame(new_start, frame)) - time_of_day(slot.local);
    out.start = written_time(first_start, first.offset);
  }
  // The duration uses full dates, not times of day, so an event running past midnight keeps its
  // length. If only the end was given, `first_start` is still the series' own start and
  // `out.start` stays unset.
  out.end = written_time(first_start + (in_frame(new_end, frame) - in_frame(new_start, frame)), first.offset);
  return out;
}

// UNTIL is inclusive, so the old series must end just before the split point. An all-day point
// steps back a day, 2024-03-01 giving "20240229"; a timed one steps back a second in UTC,
// 2024-03-01T09:00+01:00 giving "20240301T075959Z". The form follows the point's, as UNTIL has to
// be a date for an all-day series.
std::string until_before(const json& point) {
  using namespace std::chrono;
  const IsoTime parsed = split_time(point);
  if (parsed.date_only) {
    const year_month_day day{floor<days>(parsed.local) - days{1}};
    char out[16];
    std::snprintf(out, sizeof out, "%04d%02u%02u", static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                  static_cast<unsigned>(day.day()));
    return out;
  }
  return utc_text(parsed.local - parsed.offset.value_or(seconds{0}) - seconds{1}, true);
}

// The split point itself as a UTC instant, with no step back. A plain date counts from midnight
// UTC: "2024-03-01" gives "2024-03-01T00:00:00Z".
std::string utc_bound(const json& point) {
  const IsoTime parsed = split_time(point);
  return utc_text(parsed.local - parsed.offset.value_or(std::chrono::seconds{0}), false);
}

// The recurrence for the half of a split series that stays. Each RRULE gets `cut_off` as its end,
// and other lines, such as EXDATE, are kept as they are. With "20240229",
// "RRULE:FREQ=WEEKLY;COUNT=10" becomes "RRULE:FREQ=WEEKLY;UNTIL=20240229".
std::vector<std::string> truncate_recurrence(const json& recurrence, const std::string& cut_off) {
  std::vector<std::string> out;
  if (!recurrence.is_array()) return out;
  for (const json& item : recurrence) {
    if (!item.is_string()) continue;
    const std::string line = item.get<std::string>();
    if (!line.starts_with("RRULE:")) {
      out.push_back(line);
      continue;
    }
    // A rule may not carry both COUNT and UNTIL, so open_rule removes either before the new end is
    // added. The old end is not compared with `cut_off`; a cut-off later than it would lengthen
    // the series.
    auto [prefix, parts] = open_rule(line);
    parts.push_back("UNTIL=" + cut_off);
    out.push_back(join_rule(prefix, parts));
  }
  return out;
}

// The recurrence for the half that starts at the split. `kept` is the number of occurrences left
// to the old series and is taken off COUNT: COUNT=10 with 4 kept gives COUNT=6. The result is held
// at 1 or more, and an UNTIL passes through unchanged since it names a fixed end.
std::vector<std::string> continuing_recurrence(const json& recurrence, long long kept) {
  std::vector<std::string> out;
  if (!recurrence.is_array()) return out;
  for (const json& item : recurrence) {
    if (!item.is_string()) continue;
    const std::string& line = item.get_ref<const std::string&>();
    // Matched without a colon because parameters may come first, as in "EXDATE;TZID=...:".
    if (line.starts_with("EXDATE")) {
      out.push_back(line);
      continue;
    }
    // Lines that are neither EXDATE nor RRULE, RDATE among them, are not carried into the new
    // series, whereas truncate_recurrence keeps them in the old one.
    if (!line.starts_with("RRULE:")) continue;
    const auto colon = line.find(':');
    std::vector<std::string> parts;
    for (const auto& part : rule_parts(line.substr(colon + 1))) {
      if (!part.starts_with("COUNT=")) {
        parts.push_back(part);
        continue;
      }
      long long count = 0;
      const std::string digits = part.substr(6);
      // `from_chars` stops quietly at the first character that is not a digit, so the end pointer
      // is checked as well: "10x" yields 10 without an error but does not use up the text.
      const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
      // A count the service would refuse anyway is passed on as written.
      if (error != std::errc() || end != digits.data() + digits.size()) {
        parts.push_back(part);
        continue;
      }
      // The instance the split starts at is itself one of the occurrences.
      parts.push_back("COUNT=" + std::to_string(std::max(count - kept, 1LL)));
    }
    out.push_back(join_rule(line.substr(0, colon), parts));
  }
  return out;
}

// Each call draws a new request id, because Calendar ignores a conference request that repeats the
// id of the one before.
json meet_request() {
  // A version-4 UUID in its 36-character form.
  std::string bytes = random_bytes(16);
  // The upper half of byte 6 becomes 4, the version (0xAB turns into 0x4B), and the top two bits
  // of byte 8 become 10, the variant (0xFF turns into 0xBF). The other 122 bits stay random.
  bytes[6] = static_cast<char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<char>((bytes[8] & 0x3F) | 0x80);
  const std::string hex = to_hex(bytes);
  const std::string uuid = hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
                           hex.substr(16, 4) + "-" + hex.substr(20);
  return {{"createRequest", {{"conferenceSolutionKey", {{"type", "hangoutsMeet"}}}, {"requestId", uuid}}}};
}

// Edits `body` in place and leaves absent fields alone; a present but empty string is written and
// so blanks the field. The colour comes in already resolved as `color_id`, and the Meet flag is
// not handled here.
void apply_event_changes(json& body, const CalendarEventChanges& changes, const std::optional<std::string>& color_id,
                         const std::function<std::string()>& zone) {
  if (changes.title) body["summary"] = *changes.title;
  if (changes.description) body["description"] = *changes.description;
  if (changes.location) body["location"] = *changes.location;
  if (color_id) body["colorId"] = *color_id;
  // `zone` is called only when its answer is needed, as it may cost a request. A "timeZone"
  // already in the entry survives only if the new value carries its own offset.
  const auto set_time = [&body, &zone](const char* key, const std::string& value) {
    json& entry = body[key];
    // `body[key]` creates a null when the key is missing, and this turns it into an object that
    // can take the fields.
    if (!entry.is_object()) entry = json::object();
    entry["dateTime"] = value;
    // A wall time is in the calendar's zone, not in whichever zone the
    // event happens to carry.
    if (!has_zone(value) || !entry.contains("timeZone")) entry["timeZone"] = zone();
  };
  if (changes.start_time) set_time("start", *changes.start_time);
  if (changes.end_time) set_time("end", *changes.end_time);
  // An empty list counts as no change, so it does not remove the rooms an event has.
  if (changes.room_emails && !changes.room_emails->empty()) {
    json attendees = json::array();
    // The list is rebuilt from `body`, so `body` must already hold the event's attendees or the
    // guests are lost. Two guests and one room, given a different room, become the same two guests
    // and the new room.
    if (body.contains("attendees") && body["attendees"].is_array()) {
      for (const json& attendee : body["attendees"]) {
        const bool resource = attendee.is_object() && attendee.contains("resource") && attendee["resource"] == true;
        if (!resource) attendees.push_back(attendee);
      }
    }
    for (const auto& room : *changes.room_emails) attendees.push_back({{"email", room}, {"resource", true}});
    body["attendees"] = std::move(attendees);
  }
}

}  // namespace calendar

// Tries the trimmed text as an id first, then as a name without regard to case. Ids must match
// exactly, so "01" matches neither and is refused.
std::string normalize_event_color(std::string_view color) {
  const std::string value(trim_unicode_space(color));
  for (const auto& [id, name] : calendar::EVENT_COLOR_NAMES) {
    if (value == id) return value;
  }
  std::string lowered = value;
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& [id, name] : calendar::EVENT_COLOR_NAMES) {
    std::string candidate(name);
    std::transform(candidate.begin(), candidate.end(), candidate.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (candidate == lowered) return std::string(id);
  }
  throw CalendarClientError(
      "color must be an event color id (1-11) or name (Lavender, Sage, Grape, Flamingo, Banana, Tangerine, "
      "Peacock, Graphite, Blueberry, Basil, Tomato), got '" +
      value + "'");
}

// The default root is passed on as an empty string, which leaves in force any root that
// `client_config` itself carries.
CalendarClient::CalendarClient(const json& client_config, fs::path token_path, std::string api_root)
    : auth_(std::make_unique<GoogleClient<CalendarClientError>>(
          CALENDAR_PROFILE, with_api_root(client_config, api_root == DEFAULT_API_ROOT ? std::string() : api_root),
          std::move(token_path))) {}

// Defined here and not in the header, where GoogleClient is only declared: destroying the
// `unique_ptr` needs the complete type.
CalendarClient::~CalendarClient() = default;

void CalendarClient::authorize_interactive() { auth_->authorize_interactive(); }

const fs::path& CalendarClient::token_path() const { return auth_->token_path(); }

// Handles belong to threads and the client is called on several, so each method asks for its own
// and must not store it in the object.
GoogleApi& CalendarClient::api() { return auth_->thread_api(0); }

std::string CalendarClient::check_connection() {
  auto& api = this->api();
  const json calendar = calendar::wrapped("Calendar connection check failed: ",
                                          [&] { return api.get(calendar::calendar_path("primary")); });
  std::string id = string_of(ServiceAnswer("Calendar").object(calendar), "id");
  if (id.empty()) id = "unknown";
  calendar::calendar_logger()->info("Connected to Calendar as {}", id);
  return id;
}

namespace {

// Apart from the id, fields fall back to empty text when missing. `primary` needs a JSON true; its
// absence means false.
CalendarListEntry parse_list_entry(const json& item) {
  return {ServiceAnswer("Calendar").text(item, "id"), string_of(item, "summary"), string_of(item, "description"),
          item.is_object() && item.contains("primary") && item["primary"] == true, string_of(item, "accessRole")};
}

}  // namespace

std::vector<CalendarListEntry> CalendarClient::list_calendars() {
  auto& api = this->api();
  const json listing = calendar::wrapped("list_calendars failed: ",
                                         [&] { return api.get("/calendar/v3/users/me/calendarList"); });
  std::vector<CalendarListEntry> calendars;
  // Calendar answers an empty "items" list when there is nothing to list.
  for (const json& item : ServiceAnswer("Calendar").list(listing, "items", WhenAbsent::Refuse)) {
    calendars.push_back(parse_list_entry(item));
  }
  calendar::calendar_logger()->info("list_calendars returned {} calendar(s)", calendars.size());
  return calendars;
}

CalendarListEntry CalendarClient::get_calendar(const std::string& calendar_id) {
  if (calendar_id.empty()) throw CalendarClientError("get_calendar requires a calendar_id");
  auto& api = this->api();
  const json item = calendar::wrapped("get_calendar(" + calendar_id + ") failed: ", [&] {
    return api.get("/calendar/v3/users/me/calendarList/" + GoogleApi::id_segment(calendar_id));
  });
  return parse_list_entry(item);
}

// Asks for the calendar itself, not its entry in the person's list as get_calendar does, so it
// also serves calendars that are not on the list.
std::string CalendarClient::get_time_zone(const std::string& calendar_id) {
  auto& api = this->api();
  const json calendar = calendar::wrapped("get_time_zone(" + calendar_id + ") failed: ",
                                          [&] { return api.get(calendar::calendar_path(calendar_id)); });
  const std::string zone = string_of(calendar, "timeZone");
  return zone.empty() ? "UTC" : zone;
}

// The cached zone sits behind a `shared_ptr` so that copies of the returned function share one
// lookup. A non-empty `given` means no request at all, and a failed lookup leaves the cache empty
// for the next call to retry. The function holds `this` and must not outlive the client.
std::function<std::string()> CalendarClient::zone_source(const std::string& calendar_id, const std::string& given) {
  auto known = std::make_shared<std::string>(given);
  return [this, calendar_id, known] {
    if (known->empty()) *known = get_time_zone(calendar_id);
    return *known;
  };
}

std::vector<EventColor> CalendarClient::list_event_colors() {
  auto& api = this->api();
  const json palette = calendar::wrapped("list_event_colors failed: ", [&] { return api.get("/calendar/v3/colors"); });
  std::vector<std::pair<long long, EventColor>> sorted;
  for (const auto& [id, colors] : ServiceAnswer("Calendar").object(palette, "event").items()) {
    // An id without a known name is shown under the id itself.
    std::string name = id;
    for (const auto& entry : calendar::EVENT_COLOR_NAMES) {
      if (entry.id == id) name = entry.name;
    }
    // Ids are integers in practice; anything else sorts last.
    long long order = std::numeric_limits<long long>::max();
    try {
      std::size_t used = 0;
      const long long value = std::stoll(id, &used);
      // `stoll` accepts a leading number and ignores the rest, so "7a" would pass as 7 without
      // this check. Text with no number, or one too large, throws and keeps the maximum set above.
      if (used == id.size()) order = value;
    } catch (const std::exception&) {
    }
    sorted.emplace_back(order, EventColor{id, name, string_of(colors, "background"), string_of(colors, "foreground")});
  }
  // The JSON object yields its keys in text order ("1", "10", "11", "2"), hence the sort by
  // number. Being stable, it leaves ids that are not integers in text order at the end.
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<EventColor> out;
  for (auto& entry : sorted) out.push_back(std::move(entry.second));
  calendar::calendar_logger()->info("list_event_colors returned {} color(s)", out.size());
  return out;
}

std::vector<CalendarEvent> CalendarClient::list_events(const std::string& calendar_id, const json& max_results,
                                                       const std::string& time_min, const std::string& time_max,
                                                       const std::string& query) {
  // `singleEvents` expands each series into its occurrences, and Calendar accepts ordering by
  // start time only with it on; the two must stay together.
  GoogleQuery params{{"maxResults", std::to_string(clamp_result_count(max_results, {20, 250}))},
                     {"singleEvents", "true"},
                     {"orderBy", "startTime"}};
  if (!time_min.empty()) params.emplace_back("timeMin", time_min);
  if (!time_max.empty()) params.emplace_back("timeMax", time_max);
  if (!query.empty()) params.emplace_back("q", query);
  auto& api = this->api();
  const json listing = calendar::wrapped("list_events(" + calendar_id + ") failed: ",
                                         [&] { return api.get(calendar::events_path(calendar_id), params); });
  std::vector<CalendarEvent> events;
  const ServiceAnswer answer("Calendar");
  const json& items = answer.list(listing, "items", WhenAbsent::Refuse);
  answer.texts_in_each(items, "id");
  for (const json& item : items) events.push_back(calendar::parse_event(item, calendar_id));
  calendar::calendar_logger()->info("list_events {} returned {} event(s)", calendar_id, events.size());
  return events;
}

CalendarEvent CalendarClient::get_event(const std::string& calendar_id, const std::string& event_id) {
  if (calendar_id.empty() || event_id.empty()) {
    throw CalendarClientError("get_event requires calendar_id and event_id");
  }
  auto& api = this->api();
  const json payload = calendar::wrapped("get_event(" + calendar_id + ", " + event_id + ") failed: ",
                                         [&] { return api.get(calendar::event_path(calendar_id, event_id)); });
  ServiceAnswer("Calendar").text(payload, "id");
  CalendarEvent event = calendar::parse_event(payload, calendar_id);
  calendar::calendar_logger()->info("get_event {}: {}", event_id, event.short_summary());
  return event;
}

// Asks about all the addresses in one request and builds the results from `emails`, not from the
// answer, which keeps request order and repeats an address given twice. An address the answer
// lacks gets an entry with no busy slots.
std::vector<FreeBusyResult> CalendarClient::get_free_busy(const std::vector<std::string>& emails,
                                                          const std::string& time_min, const std::string& time_max) {
  if (emails.empty()) throw CalendarClientError("get_free_busy requires a non-empty emails list");
  json items = json::array();
  for (const auto& email : emails) items.push_back({{"id", email}});
  const json body{{"timeMin", time_min}, {"timeMax", time_max}, {"items", items}};
  auto& api = this->api();
  const json answer =
      calendar::wrapped("get_free_busy failed: ", [&] { return api.post("/calendar/v3/freeBusy", body); });
  std::vector<FreeBusyResult> results;
  const json empty = json::object();
  const json& calendars = ServiceAnswer("Calendar").object(answer, "calendars");
  for (const auto& email : emails) {
    FreeBusyResult result{email, {}};
    if (calendars.is_object() && calendars.contains(email) && calendars[email].is_object()) {
      // `empty` is an object, so a calendar without "busy" fails the array test below and adds no
      // slots. It is a named local because `busy` refers to it.
      const json& busy = calendars[email].contains("busy") ? calendars[email]["busy"] : empty;
      if (busy.is_array()) {
        for (const json& slot : busy) result.busy.push_back({string_of(slot, "start"), string_of(slot, "end")});
      }
    }
    results.push_back(std::move(result));
  }
  calendar::calendar_logger()->info("get_free_busy: {} email(s) queried", emails.size());
  return results;
}

// Tries each calendar's events first and collects the addresses that fail for a single free/busy
// request. Results follow that order, not the request's: for a, b, c with b unreadable, the list
// is a, c, b. Callers should match on `email` and look at `source` to see which fields are filled.
std::vector<ColleagueSchedule> CalendarClient::get_colleagues_schedule(const std::vector<std::string>& emails,
                                                                       const std::string& time_min,
                                                                       const std::string& time_max) {
  std::vector<ColleagueSchedule> out;
  std::vector<std::string> fallback;
  for (const auto& email : emails) {
    try {
      out.push_back({.email = email, .source = "events", .events = list_events(email, 50, time_min, time_max)});
    } catch (const CalendarClientError&) {
      fallback.push_back(email);
    }
  }
  if (fallback.empty()) return out;
  try {
    // get_free_busy returns its full list before the first entry is added, so when it fails no
    // address has been added yet and the handler below gives each one a single "error" entry with
    // the same message.
    for (auto& result : get_free_busy(fallback, time_min, time_max)) {
      out.push_back({.email = result.email, .source = "free_busy", .busy = std::move(result.busy)});
    }
  } catch (const CalendarClientError& e) {
    for (const auto& email : fallback) out.push_back({.email = email, .source = "error", .error = e.what()});
  }
  return out;
}

}  // namespace corvane::connectors
