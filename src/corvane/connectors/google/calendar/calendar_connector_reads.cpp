// Calendar's reading tools: the audited listings, colleagues' schedules in
// the detail the person's setting allows, the room directory, and one
// event's details behind the review card. What leaves is each tool's fixed
// choice of fields: an event's details never carry its links or
// attachments, and with the free/busy setting off a colleague's events
// come back as busy slots only.
#include "corvane/connectors/google/calendar/calendar_connector.hpp"

#include <array>
#include <cctype>
#include <chrono>
#include <utility>

#include "corvane/approvals/approval_record.hpp"
#include "corvane/connectors/google/calendar/calendar_client_internal.hpp"
#include "corvane/errors.hpp"
#include "corvane/text/unicode_text.hpp"

namespace corvane::connectors {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Lower-cases byte by byte. The cast to unsigned char is needed because std::tolower is undefined
// for the negative values a plain char can hold, as the bytes of UTF-8 letters may be. Both sides
// of a comparison must go through this function to match.
std::string ascii_lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Every readable colleague's events as busy slots only, for the setting
// that keeps titles and statuses from the assistant.
ordered_json busy_only(const ColleagueSchedule& entry) {
  // The busy slots are built afresh from the start and end times alone, so a field added to the
  // event type later cannot slip through here.
  ordered_json busy = ordered_json::array();
  for (const auto& event : entry.events) busy.push_back({{"start", event.start_time}, {"end", event.end_time}});
  // The source is always written as "free_busy", whatever the entry came in with. get_free_busy
  // counts by this value, and an entry reduced here is therefore counted as free/busy only.
  return {{"email", entry.email}, {"source", "free_busy"}, {"busy", std::move(busy)}};
}

// Whether a room entry matches a lower-case query. A searched field that
// is not text fails the call; a missing one reads as empty.
bool room_matches(const ordered_json& room, const std::string& query) {
  if (!room.is_object()) throw RuntimeError("A room directory entry is not an object.");
  // The fields are tried in this order and the first match ends the search, so a later field that
  // is not text goes unnoticed when an earlier one matches.
  for (const char* key : {"resource_name", "building_id", "floor_name", "description"}) {
    const auto found = room.find(key);
    if (found == room.end() || found->is_null()) continue;
    if (!found->is_string()) {
      throw RuntimeError(std::string("The room directory field ") + key + " is not text.");
    }
    // A plain substring test: the query "north" finds a description "North wing, projector". The
    // query is not lowered here; the caller has to do it.
    if (ascii_lower(found->get<std::string>()).find(query) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

namespace calendar {

std::vector<std::string> comma_list(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The test is <= so that a trailing comma is handled: for "a," start becomes 2, equal to the
  // size, and the last piece is an empty view. Empty text makes one pass and gives an empty list.
  while (start <= text.size()) {
    const auto comma = text.find(',', start);
    const std::string_view piece = trim_unicode_space(
        std::string_view(text).substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    // The piece is only a view into the text, so it is copied here. With " a, ,b," the blank
    // pieces drop out and "a" and "b" remain. Duplicates are kept.
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

std::string day_of_week(const std::string& start_time) {
  static constexpr std::array<const char*, 7> NAMES = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
  const auto parsed = parse_iso_time(start_time);
  if (!parsed) return {};
  // Works on the local time as written: "2024-05-06T23:30:00-07:00" is a Monday, though it is
  // already Tuesday in UTC. floor, unlike a truncating cast, also picks the right day for times
  // before 1970.
  const std::chrono::weekday day{std::chrono::floor<std::chrono::days>(parsed->local)};
  // c_encoding counts from 0 for Sunday to 6 for Saturday, so NAMES has to begin with Sunday.
  return NAMES[day.c_encoding()];
}

std::string merged_attendees(const CalendarEvent& event) {
  std::vector<std::string> parts;
  bool organizer_listed = false;
  // A single guest flagged as organizer is enough; the separate organizer line is then left out,
  // so the organizer is not shown twice.
  for (const auto& attendee : event.attendees) organizer_listed = organizer_listed || attendee.organizer;
  // The service leaves out the whole attendee list of an event without
  // guests; this keeps its organizer visible then.
  if (!organizer_listed && !event.organizer_email.empty()) parts.push_back(event.organizer_email + " (organizer)");
  for (const auto& attendee : event.attendees) {
    std::string part = attendee.display_name.empty() ? attendee.email
                                                     : attendee.display_name + " <" + attendee.email + ">";
    if (attendee.organizer) part += " (organizer)";
    parts.push_back(std::move(part));
  }
  std::string out;
  // The separator goes before every part but the first. With no organizer address and no guests
  // the result is an empty string, which get_event_details tests for.
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? ", " : "") + parts[i];
  return out;
}

}  // namespace calendar

std::optional<CalendarListEntry> CalendarConnector::calendar_entry(const std::string& calendar_id) {
  {
    std::lock_guard lock(entries_mutex_);
    const auto found = calendar_entries_.find(calendar_id);
    // A stored empty optional counts as a hit too: it records a failed look-up and is returned
    // without asking again.
    if (found != calendar_entries_.end()) return found->second;
  }
  // Looked up without the lock; two first look-ups may both ask and store
  // the same entry.
  std::optional<CalendarListEntry> entry;
  try {
    // The lock is not held during this call, so a slow answer does not hold up other threads that
    // only need a cached entry. Exceptions other than CalendarClientError pass through and leave
    // nothing in the cache.
    entry = client_->get_calendar(calendar_id);
  } catch (const CalendarClientError&) {
    // A room's resource calendar, for one, is not in the calendar list:
    // the card shows the id, and the failure is not retried.
  }
  std::lock_guard lock(entries_mutex_);
  calendar_entries_[calendar_id] = entry;
  return entry;
}

std::string CalendarConnector::calendar_name(const std::string& calendar_id) {
  const auto entry = calendar_entry(calendar_id);
  return entry && !entry->summary.empty() ? entry->summary : calendar_id;
}

bool CalendarConnector::is_own_calendar(const std::string& calendar_id) {
  if (calendar_id == "primary") return true;
  const std::string mine = ascii_lower(my_email());
  // The check for an empty address matters: without it, an unknown own address would equal an
  // empty calendar id and make that calendar count as the person's own.
  if (!mine.empty() && ascii_lower(calendar_id) == mine) return true;
  const auto entry = calendar_entry(calendar_id);
  // Only "owner" counts; any other access role, even one that allows editing, leaves the calendar
  // as someone else's. list_events then withholds its details when the setting is off.
  return entry && entry->access_role == "owner";
}

std::string CalendarConnector::time_zone(const std::string& calendar_id) {
  return fetch_calendar([&] { return client_->get_time_zone(calendar_id); });
}

json CalendarConnector::policy_attendees(const std::vector<std::string>& addresses) const {
  json out = json::array();
  for (const auto& address : addresses) {
    if (!room_addresses_.contains(ascii_lower(address))) out.push_back(address);
  }
  return out;
}

CalendarEvent CalendarConnector::read_event(const std::string& calendar_id, const std::string& event_id) {
  return fetch_calendar([&] { return client_->get_event(calendar_id, event_id); });
}

// --- Auto tools ------------------------------------------------------------------

ordered_json CalendarConnector::list_calendars(const ToolCall& call) {
  // Taken before the fetch and handed to auto_audit at the end, so the audit entry can cover the
  // time the service took. The other audited reads follow the same order.
  const auto started = start_time();
  const auto calendars = fetch_calendar([&] { return client_->list_calendars(); });
  ordered_json out = ordered_json::array();
  for (const auto& entry : calendars) {
    out.push_back({{"id", entry.id}, {"summary", entry.summary}, {"primary", entry.primary},
                   {"access_role", entry.access_role}});
  }
  auto_audit(call.tool, "List Calendars", "List all calendars", std::to_string(calendars.size()) + " calendar(s)",
             started);
  return out;
}

ordered_json CalendarConnector::list_events(const ToolCall& call) {
  const auto started = start_time();
  const std::string calendar_id = call.str("calendar_id");
  const std::string query = call.str("query");
  // Someone else's calendar, with their details withheld, is listed as
  // free/busy lists it: a text query would tell titles apart all the same.
  const bool busy_only_listing = !free_busy_full_details_ && !is_own_calendar(calendar_id);
  // Refused before anything is fetched, so that not even the number of matches gets out.
  if (busy_only_listing && !query.empty()) {
    throw InvalidValueError("query cannot be used on calendar '" + calendar_id +
                            "': it is not one of your own, and its event details are turned off in Corvane's "
                            "settings. List it without a query to see its busy times.");
  }
  const auto events = fetch_calendar([&] {
    return client_->list_events(calendar_id, call.value("max_results"), call.str("time_min"), call.str("time_max"),
                                query);
  });
  if (busy_only_listing) {
    auto_audit(call.tool, "List Calendar Events", "List events: " + calendar_id,
               std::to_string(events.size()) + " event(s), free/busy only", started);
    // The events are wrapped as a one-person schedule so that busy_only can reduce them. The
    // result is a one-element array holding the calendar id as its email, not the flat list of
    // events returned below.
    return ordered_json::array({busy_only({.email = calendar_id, .source = "events", .events = events})});
  }
  ordered_json out = ordered_json::array();
  for (const auto& event : events) {
    // This path has no review card: a field added here goes straight to the assistant.
    // Description, location and guests are therefore left to get_event_details.
    out.push_back({{"id", event.id},
                   {"title", event.title},
                   {"start_time", event.start_time},
                   {"end_time", event.end_time},
                   {"day_of_week", calendar::day_of_week(event.start_time)},
                   {"all_day", event.all_day},
                   {"status", event.status}});
  }
  auto_audit(call.tool, "List Calendar Events", "List events: " + calendar_id,
             std::to_string(events.size()) + " event(s)", started);
  return out;
}

ordered_json CalendarConnector::get_free_busy(const ToolCall& call) {
  const auto started = start_time();
  const std::string emails = call.str("emails");
  const auto schedule = fetch_calendar([&] {
    return client_->get_colleagues_schedule(calendar::comma_list(emails), call.str("time_min"), call.str("time_max"));
  });
  ordered_json out = ordered_json::array();
  // Both counts are taken from what is handed back, not from what was read. With two "events"
  // entries and one "free_busy", the note says 2 and 1 with the setting on, 0 and 3 with it off.
  int full = 0;
  int busy = 0;
  for (const auto& entry : schedule) {
    // The events were read all the same; only what is handed back changes.
    ordered_json shown = entry.source == "events" && !free_busy_full_details_ ? busy_only(entry) : entry.to_json();
    const std::string source = shown["source"];
    full += source == "events" ? 1 : 0;
    busy += source == "free_busy" ? 1 : 0;
    out.push_back(std::move(shown));
  }
  // Entries with any other source are in neither count; if there are no others, the note falls
  // back to the number of results.
  const std::string note = full > 0 || busy > 0 ? std::to_string(full) + " with full events, " +
                                                      std::to_string(busy) + " free/busy only"
                                                : std::to_string(schedule.size()) + " result(s)";
  auto_audit(call.tool, "Get Schedule", "Schedule: " + emails, note, started);
  return out;
}

ordered_json CalendarConnector::get_event_visibility(const ToolCall& call) {
  const auto started = start_time();
  const std::string event_id = call.str("event_id");
  // The whole event is read, but only its visibility is returned; the title goes no further than
  // the audit line.
  const CalendarEvent event = read_event(call.str("calendar_id"), event_id);
  auto_audit(call.tool, "Get Event Visibility", "Get visibility: " + (event.title.empty() ? event_id : event.title),
             event.visibility, started);
  return ordered_json{{"visibility", event.visibility}};
}

ordered_json CalendarConnector::list_rooms(const ToolCall& call) {
  const auto started = start_time();
  const std::string query = call.str("query");
  ordered_json out = ordered_json::array();
  const std::string needle = ascii_lower(query);
  for (const ordered_json& room : rooms_) {
    // An empty query skips room_matches and its checks, so every entry is returned as it stands,
    // even one that a search would reject. rooms_ is const, so worker threads can read it without
    // a lock.
    if (query.empty() || room_matches(room, needle)) out.push_back(room);
  }
  auto_audit(call.tool, "List Meeting Rooms", query.empty() ? "List rooms" : "List rooms: " + query,
             std::to_string(out.size()) + " room(s)", started);
  return out;
}

ordered_json CalendarConnector::list_colors(const ToolCall& call) {
  const auto started = start_time();
  const auto colors = fetch_calendar([&] { return client_->list_event_colors(); });
  ordered_json out = ordered_json::array();
  for (const auto& color : colors) out.push_back(color.to_json());
  auto_audit(call.tool, "List Event Colors", "List event colors", std::to_string(colors.size()) + " color(s)",
             started);
  return out;
}

// --- One event's details -----------------------------------------------------------

ordered_json CalendarConnector::get_event_details(const ToolCall& call) {
  const std::string calendar_id = call.str("calendar_id");
  const std::string event_id = call.str("event_id");
  // The event has to be read before the review, since the card is built from its title, times and
  // guests. The tool's result is only what gate returns.
  const CalendarEvent event = read_event(calendar_id, event_id);
  const std::string attendees = calendar::merged_attendees(event);

  std::string details = "Location: " + (event.location.empty() ? std::string("(none)") : event.location) +
                        "\n\nDescription:\n" + (event.description.empty() ? std::string("(none)") : event.description) +
                        "\n\nAttendees:";
  if (attendees.empty()) {
    details += "\n  (none)";
  } else {
    std::size_t start = 0;
    for (;;) {
      const auto split = attendees.find(", ", start);
      details += "\n  " + attendees.substr(start, split == std::string::npos ? std::string::npos : split - start);
      if (split == std::string::npos) break;
      start = split + 2;
    }
  }

  // No links, attachments, visibility, colour or recurrence leave here.
  ordered_json people = ordered_json::array();
  for (const auto& attendee : event.attendees) people.push_back(attendee.to_json());
  const ordered_json record = {{"id", event.id},
                               {"calendar_id", event.calendar_id},
                               {"title", event.title},
                               {"description", event.description},
                               {"start_time", event.start_time},
                               {"end_time", event.end_time},
                               {"day_of_week", calendar::day_of_week(event.start_time)},
                               {"all_day", event.all_day},
                               {"organizer_email", event.organizer_email},
                               {"attendees", std::move(people)},
                               {"location", event.location},
                               {"status", event.status},
                               {"html_link", event.html_link}};

  policy::GateRequest request;
  request.tool = call.tool;
  request.call_args = call.call_args;
  request.tool_name = "Read Calendar Event";
  request.summary = "Read \"" + event.title + "\"";
  // An event without an organizer address is shown under its calendar's id, so the sender is not
  // blank merely for that reason.
  request.sender = event.organizer_email.empty() ? calendar_id : event.organizer_email;
  // The raw side takes the event's complete to_json, while filtered_data takes the fields picked
  // by hand above. A new event field reaches the second only if it is added to that record.
  request.raw_data = json(event.to_json());
  request.raw_form = policy::RawDataForm::Records;
  request.filtered_data = record;
  request.gate = "review";
  request.preview = {{"Title", event.title.empty() ? std::string("(untitled)") : event.title},
                     {"Time", event.start_time + " \u2013 " + event.end_time}};
  request.new_info = PreviewFields{{"Attendees", attendees}, {"Location", event.location},
                                   {"Description", event.description}};
  request.details_text = std::move(details);
  request.pii_scan_text = event.description;
  request.args = json{{"calendar_id", calendar_id}, {"event_id", event_id}};
  return gate(std::move(request));
}

}  // namespace corvane::connectors
