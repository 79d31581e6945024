// The plain records the Calendar client hands out, and reading the service's
// event payload into them. Field names and order are fixed: the auto-accept
// policy, the approval card and the assistant read their JSON forms by these
// names. Also the fixed tables of allowed values and colour names.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::connectors {

struct CalendarListEntry {
  std::string id{};
  std::string summary{};
  std::string description{};
  bool primary = false;
  std::string access_role{};
  nlohmann::ordered_json to_json() const;
  bool operator==(const CalendarListEntry&) const = default;
};

struct CalendarAttendee {
  std::string email{};
  std::string display_name{};
  std::string response_status{};
  bool organizer = false;
  // A room or other resource booked as an attendee; not in to_json.
  bool resource = false;
  nlohmann::ordered_json to_json() const;
  bool operator==(const CalendarAttendee&) const = default;
};

// A document listed on an event (Meet notes, transcripts).
struct CalendarAttachment {
  std::string file_id{};
  std::string title{};
  std::string mime_type{};
  std::string file_url{};
  std::string icon_link{};
  nlohmann::ordered_json to_json() const;
  bool operator==(const CalendarAttachment&) const = default;
};

struct CalendarEvent {
  std::string id{};
  std::string calendar_id{};  // as the caller named it
  std::string title{};
  std::string description{};
  std::string start_time{};  // as sent: a date-time with offset, or a date
  std::string end_time{};
  bool all_day = false;
  std::string organizer_email{};
  std::vector<CalendarAttendee> attendees{};
  std::string location{};
  std::string hangout_link{};
  std::string conference_link{};
  std::string status{};
  std::string html_link{};
  std::vector<CalendarAttachment> attachments{};
  std::string visibility = "default";
  std::string color_id{};
  std::vector<std::string> recurrence{};
  std::string recurring_event_id{};
  std::string original_start_time{};
  // The version read; not in to_json.
  std::string etag{};

  // "<title> (<start_time>)", for log lines.
  std::string short_summary() const;
  nlohmann::ordered_json to_json() const;
  bool operator==(const CalendarEvent&) const = default;
};

struct EventColor {
  std::string id{};
  std::string name{};
  std::string background{};
  std::string foreground{};
  nlohmann::ordered_json to_json() const;
  bool operator==(const EventColor&) const = default;
};

// One room-directory entry (the connector serves the directory).
struct CalendarRoom {
  std::string resource_id{};
  std::string resource_name{};
  std::string resource_email{};
  std::string building_id{};
  std::string floor_name{};
  int capacity = 0;
  std::string description{};
  nlohmann::ordered_json to_json() const;
  bool operator==(const CalendarRoom&) const = default;
};

struct FreeBusySlot {
  std::string start{};
  std::string end{};
  nlohmann::ordered_json to_json() const;
  bool operator==(const FreeBusySlot&) const = default;
};

struct FreeBusyResult {
  std::string email{};
  std::vector<FreeBusySlot> busy{};
  nlohmann::ordered_json to_json() const;
  bool operator==(const FreeBusyResult&) const = default;
};

// One address of a colleagues' schedule: its events when the calendar was
// readable ("events"), else its busy periods ("free_busy"), else the error
// of the free/busy query ("error").
struct ColleagueSchedule {
  std::string email{};
  std::string source{};
  std::vector<CalendarEvent> events{};
  std::vector<FreeBusySlot> busy{};
  std::string error{};
  // Only the keys of its source: events as {id, title, start_time,
  // end_time, status, all_day}, busy as {start, end}.
  nlohmann::ordered_json to_json() const;
};

namespace calendar {

inline constexpr std::array<std::string_view, 4> VALID_VISIBILITIES = {"public", "default", "private",
                                                                       "confidential"};
inline constexpr std::array<std::string_view, 3> VALID_EVENT_SCOPES = {"all", "this", "following"};
inline constexpr std::array<std::string_view, 3> VALID_SEND_UPDATES = {"all", "none", "externalOnly"};

struct ColorName {
  std::string_view id;
  std::string_view name;
};
// The service never names its colours; these names are ours.
inline constexpr std::array<ColorName, 11> EVENT_COLOR_NAMES = {{{"1", "Lavender"},
                                                                 {"2", "Sage"},
                                                                 {"3", "Grape"},
                                                                 {"4", "Flamingo"},
                                                                 {"5", "Banana"},
                                                                 {"6", "Tangerine"},
                                                                 {"7", "Peacock"},
                                                                 {"8", "Graphite"},
                                                                 {"9", "Blueberry"},
                                                                 {"10", "Basil"},
                                                                 {"11", "Tomato"}}};

// An event payload as a record; `calendar_id` is the caller's.
CalendarEvent parse_event(const nlohmann::json& payload, const std::string& calendar_id);

}  // namespace calendar

}  // namespace corvane::connectors
