// JSON forms of the Calendar records, and reading event payloads into them.
#include "corvane/connectors/google/calendar/calendar_records.hpp"

namespace corvane::connectors {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// A missing key, a non-object parent and a value of another type give the fallback instead of a
// throw. A string that is present but empty is returned as it is: "status": "" stays "" even where
// the fallback is "confirmed".
std::string string_member(const json& object, const char* key, const std::string& fallback = {}) {
  if (!object.is_object()) return fallback;
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// Returns a reference, either into `object` or to one shared null, so `object` must outlive the
// result; a temporary would leave it dangling. Because null is not an object, lookups can be
// nested: a missing outer key makes the inner lookup give null too.
const json& member(const json& object, const char* key) {
  static const json null_value;
  if (!object.is_object()) return null_value;
  const auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

// Strict about type: the number 1 and the string "true" both read as false.
bool bool_member(const json& object, const char* key) {
  const json& value = member(object, key);
  return value.is_boolean() && value.get<bool>();
}

// dateTime, else date, else empty.
std::string time_of(const json& entry) {
  std::string value = string_member(entry, "dateTime");
  // The test is for emptiness, so a `dateTime` that is absent, not a string or "" falls through to
  // `date`.
  return value.empty() ? string_member(entry, "date") : value;
}

template <class T>
ordered_json list_json(const std::vector<T>& items) {
  // Starting from an explicit array makes an empty vector come out as [] and not as null.
  ordered_json out = ordered_json::array();
  for (const auto& item : items) out.push_back(item.to_json());
  return out;
}

}  // namespace

ordered_json CalendarListEntry::to_json() const {
  // A braced list whose items are all pairs led by a string becomes an object, and `ordered_json`
  // keeps the keys in the order written here.
  return {{"id", id}, {"summary", summary}, {"description", description}, {"primary", primary},
          {"access_role", access_role}};
}

ordered_json CalendarAttendee::to_json() const {
  return {{"email", email}, {"display_name", display_name}, {"response_status", response_status},
          {"organizer", organizer}};
}

ordered_json CalendarAttachment::to_json() const {
  return {{"file_id", file_id}, {"title", title}, {"mime_type", mime_type}, {"file_url", file_url},
          {"icon_link", icon_link}};
}

std::string CalendarEvent::short_summary() const { return title + " (" + start_time + ")"; }

ordered_json CalendarEvent::to_json() const {
  ordered_json out;
  out["id"] = id;
  out["calendar_id"] = calendar_id;
  out["title"] = title;
  out["description"] = description;
  out["start_time"] = start_time;
  out["end_time"] = end_time;
  out["all_day"] = all_day;
  out["organizer_email"] = organizer_email;
  out["attendees"] = list_json(attendees);
  out["location"] = location;
  out["hangout_link"] = hangout_link;
  out["conference_link"] = conference_link;
  out["status"] = status;
  out["html_link"] = html_link;
  out["attachments"] = list_json(attachments);
  out["visibility"] = visibility;
  out["color_id"] = color_id;
  out["recurrence"] = recurrence;
  out["recurring_event_id"] = recurring_event_id;
  out["original_start_time"] = original_start_time;
  return out;
}

ordered_json EventColor::to_json() const {
  return {{"id", id}, {"name", name}, {"background", background}, {"foreground", foreground}};
}

ordered_json CalendarRoom::to_json() const {
  return {{"resource_id", resource_id}, {"resource_name", resource_name}, {"resource_email", resource_email},
          {"building_id", building_id}, {"floor_name", floor_name},       {"capacity", capacity},
          {"description", description}};
}

ordered_json FreeBusySlot::to_json() const { return {{"start", start}, {"end", end}}; }

ordered_json FreeBusyResult::to_json() const { return {{"email", email}, {"busy", list_json(busy)}}; }

ordered_json ColleagueSchedule::to_json() const {
  ordered_json out{{"email", email}, {"source", source}};
  // `source` selects which one of the three keys is written. Any value other than "events" and
  // "free_busy", the empty default included, ends in the error branch.
  if (source == "events") {
    ordered_json listed = ordered_json::array();
    for (const auto& event : events) {
      // Built by hand because `CalendarEvent::to_json` would also put out the description,
      // attendees and the rest.
      listed.push_back({{"id", event.id}, {"title", event.title}, {"start_time", event.start_time},
                        {"end_time", event.end_time}, {"status", event.status}, {"all_day", event.all_day}});
    }
    out["events"] = std::move(listed);
  } else if (source == "free_busy") {
    out["busy"] = list_json(busy);
  } else {
    out["error"] = error;
  }
  return out;
}

namespace calendar {

// Tolerates any payload shape: a null payload still gives a record, with status "confirmed",
// visibility "default", the caller's calendar id and empty texts.
CalendarEvent parse_event(const json& payload, const std::string& calendar_id) {
  CalendarEvent event;
  // Both references point into `payload`, or to the shared null when the key is missing.
  const json& start = member(payload, "start");
  const json& end = member(payload, "end");
  event.id = string_member(payload, "id");
  event.etag = string_member(payload, "etag");
  event.calendar_id = calendar_id;
  event.title = string_member(payload, "summary");
  event.description = string_member(payload, "description");
  event.start_time = time_of(start);
  event.end_time = time_of(end);
  // Decided by which keys are present: {"date": "2025-03-10"} gives true and a start_time of
  // "2025-03-10", while a missing start gives false.
  event.all_day = start.is_object() && start.contains("date") && !start.contains("dateTime");
  event.organizer_email = string_member(member(payload, "organizer"), "email");
  const json& attendees = member(payload, "attendees");
  if (attendees.is_array()) {
    for (const json& attendee : attendees) {
      // Filled by position, so the order must match the fields of `CalendarAttendee`; swapping the
      // two trailing bools would still compile.
      event.attendees.push_back({string_member(attendee, "email"), string_member(attendee, "displayName"),
                                 string_member(attendee, "responseStatus", "needsAction"),
                                 bool_member(attendee, "organizer"), bool_member(attendee, "resource")});
    }
  }
  event.location = string_member(payload, "location");
  event.hangout_link = string_member(payload, "hangoutLink");
  const json& entry_points = member(member(payload, "conferenceData"), "entryPoints");
  if (entry_points.is_array()) {
    for (const json& point : entry_points) {
      // The first video entry wins and ends the search, so a phone entry listed before it is
      // passed over. Without a video entry the link stays empty.
      if (string_member(point, "entryPointType") == "video") {
        event.conference_link = string_member(point, "uri");
        break;
      }
    }
  }
  event.status = string_member(payload, "status", "confirmed");
  event.html_link = string_member(payload, "htmlLink");
  const json& attachments = member(payload, "attachments");
  if (attachments.is_array()) {
    for (const json& attachment : attachments) {
      // Also positional: five strings in the field order of `CalendarAttachment`, where the
      // compiler cannot notice a swap.
      event.attachments.push_back({string_member(attachment, "fileId"), string_member(attachment, "title"),
                                   string_member(attachment, "mimeType"), string_member(attachment, "fileUrl"),
                                   string_member(attachment, "iconLink")});
    }
  }
  event.visibility = string_member(payload, "visibility", "default");
  event.color_id = string_member(payload, "colorId");
  const json& recurrence = member(payload, "recurrence");
  if (recurrence.is_array()) {
    for (const json& line : recurrence) {
      // Checked first because `get<std::string>()` throws on another type; the lines that are
      // strings keep their order.
      if (line.is_string()) event.recurrence.push_back(line.get<std::string>());
    }
  }
  event.recurring_event_id = string_member(payload, "recurringEventId");
  // Without an `originalStartTime` the lookup gives null, and `time_of` turns that into "".
  event.original_start_time = time_of(member(payload, "originalStartTime"));
  return event;
}

}  // namespace calendar

}  // namespace corvane::connectors
