// google/calendar/: the Calendar connector, its client and its records.
//
// CalendarConnector: the fourteen Calendar tools on the shared connector
// frame. Listings, free/busy, visibility, the room directory and the colour
// palette run at once and are audited by the frame; reading one event's
// details goes through the review card; the seven writes wait for approval
// with cards that show what changes ("a → b") and, for a recurring event,
// which occurrences. Calendar has no privacy-filter group: each tool's fixed
// choice of fields, and the free/busy setting, limit what the assistant sees.
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "corvane/connectors/connector_frame.hpp"
#include "corvane/connectors/google/calendar/calendar_client.hpp"

namespace corvane::connectors {

class CalendarConnector final : public ConnectorFrame {
 public:
  // `rooms` is the organisation bundle's room directory as it stands (a
  // JSON list of objects, handed back with their keys in the bundle's
  // order); anything but a list reads as an empty one.
  explicit CalendarConnector(std::shared_ptr<CalendarClient> client,
                             nlohmann::ordered_json rooms = nlohmann::ordered_json::array());

  // The resource-name resolver and the settings page's grant list reach
  // list_calendars through it.
  const std::shared_ptr<CalendarClient>& client() const { return client_; }

  // Whether calendar_get_free_busy may hand back colleagues' event details
  // (the settings' calendar.free_busy_full_event_details). Set by the
  // builder before the connector is published.
  bool free_busy_full_details() const { return free_busy_full_details_; }
  void set_free_busy_full_details(bool full) { free_busy_full_details_ = full; }

 private:
  void declare_tools();

  // Reads (calendar_connector_reads.cpp).
  nlohmann::ordered_json list_calendars(const ToolCall& call);
  nlohmann::ordered_json list_events(const ToolCall& call);
  nlohmann::ordered_json get_free_busy(const ToolCall& call);
  nlohmann::ordered_json get_event_details(const ToolCall& call);
  nlohmann::ordered_json get_event_visibility(const ToolCall& call);
  nlohmann::ordered_json list_rooms(const ToolCall& call);
  nlohmann::ordered_json list_colors(const ToolCall& call);

  // Writes (calendar_connector_writes.cpp).
  nlohmann::ordered_json create_event(const ToolCall& call);
  nlohmann::ordered_json update_event(const ToolCall& call);
  nlohmann::ordered_json delete_event(const ToolCall& call);
  nlohmann::ordered_json set_event_visibility(const ToolCall& call);
  nlohmann::ordered_json set_event_color(const ToolCall& call);
  nlohmann::ordered_json create_out_of_office(const ToolCall& call);
  nlohmann::ordered_json set_working_location(const ToolCall& call);

  // The calendar's entry in the person's calendar list, none when the
  // look-up fails. Each outcome is kept for this instance's life.
  std::optional<CalendarListEntry> calendar_entry(const std::string& calendar_id);
  // The calendar's display name for a card: its summary, else the id.
  std::string calendar_name(const std::string& calendar_id);
  // Whether the calendar is one of the person's own: "primary", their own
  // address, or one their calendar list says they own. A failed look-up
  // reads as not theirs.
  bool is_own_calendar(const std::string& calendar_id);
  // The calendar's time zone, for times given without one.
  std::string time_zone(const std::string& calendar_id);
  CalendarEvent read_event(const std::string& calendar_id, const std::string& event_id);
  // The addresses the attendee conditions read: guests and rooms alike,
  // less the rooms of the organisation's directory. A room outside it is
  // as much an outsider as a guest.
  nlohmann::json policy_attendees(const std::vector<std::string>& addresses) const;

  template <class Op>
  auto fetch_calendar(Op op) {
    return fetch<CalendarClientError>(std::move(op));
  }

  std::shared_ptr<CalendarClient> client_;
  const nlohmann::ordered_json rooms_;
  // The directory's room addresses, lower-cased.
  std::set<std::string> room_addresses_;
  bool free_busy_full_details_ = true;
  // Tool calls run on several worker threads at once.
  std::mutex entries_mutex_;
  std::map<std::string, std::optional<CalendarListEntry>> calendar_entries_;
};

namespace calendar {

// The pieces of a comma-separated list (attendees, rooms, addresses),
// trimmed, empty ones dropped.
std::vector<std::string> comma_list(const std::string& text);

// "Monday" … "Sunday" for the date a start time is written on (no zone
// conversion; a bare date works too), or "" when it does not parse.
std::string day_of_week(const std::string& start_time);

// The organizer and guests on one line: "<organizer> (organizer)" first
// when no guest is flagged as organizer, then each guest as
// "Name <address>" or the bare address, joined with ", ".
std::string merged_attendees(const CalendarEvent& event);

}  // namespace calendar

}  // namespace corvane::connectors
