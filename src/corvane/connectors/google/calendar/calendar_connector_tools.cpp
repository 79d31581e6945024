// The Calendar tool table: names, parameters, defaults, descriptions and the
// read-only flag, in the order the tools are offered.
#include <cctype>
#include <utility>

#include "corvane/connectors/google/calendar/calendar_connector.hpp"

namespace corvane::connectors {

namespace {

constexpr const char* ISO_DATETIME = "ISO 8601 datetime";
// Shared by calendar_update_event and calendar_delete_event, so both promise the same rules. The
// words must stay in step with scope_arg, which accepts exactly these three values, and with
// refuse_this_on_series, which makes the refusal described in the last sentence.
constexpr const char* SCOPE_DESCRIPTION =
    "For a recurring event: 'this' (default) changes only this occurrence, 'following' this and every later "
    "occurrence, 'all' the whole series. Ignored for a single event. On the series itself (the id "
    "calendar_create_event returns for a recurring event) 'this' is refused: name one occurrence, or use 'all'.";
// The warning about case is real: send_updates_arg trims the value but does not lower it, so
// 'externalonly' is rejected, whereas scope is accepted in either case.
constexpr const char* SEND_UPDATES_DESCRIPTION =
    "Who is notified: 'all', 'externalOnly' or 'none' (case-sensitive). Omit for the service's default.";
constexpr const char* COLOR_DESCRIPTION =
    "Event color id (1-11) or name, e.g. 'Tomato' or 'Sage'; see calendar_list_colors.";

}  // namespace

// The room directory is taken by value and kept only when it is a JSON array; null, an object or
// any other shape becomes an empty array, so the loop below and later readers of rooms_ can rely
// on iterating a list.
CalendarConnector::CalendarConnector(std::shared_ptr<CalendarClient> client, nlohmann::ordered_json rooms)
    : ConnectorFrame("calendar", "Calendar", std::string("Calendar fetch failed: ")),
      client_(std::move(client)),
      rooms_(rooms.is_array() ? std::move(rooms) : nlohmann::ordered_json::array()) {
  // Builds the set of room addresses from the directory, lower-cased, so that spelling a room's
  // address with capitals in the directory makes no difference to the stored form.
  for (const auto& room : rooms_) {
    // An entry that is not an object, has no resource_email or holds something other than a string
    // adds no address. It still stays in rooms_, so the two members can differ in size.
    const auto email = room.is_object() ? room.find("resource_email") : room.end();
    if (email == room.end() || !email->is_string()) continue;
    std::string address = email->get<std::string>();
    for (char& c : address) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    room_addresses_.insert(std::move(address));
  }
  declare_tools();
}

// Pairs each tool's declaration with the member function that serves it. The handlers capture a
// bare this, so the connector has to stay alive and at the same address for as long as a tool can
// be called. In the parameter helpers, the second argument of str_param is the description, but
// the second argument of opt_str_param is the default and the third the description; swapping them
// would turn help text into a value.
void CalendarConnector::declare_tools() {
  // Held in a local, unlike the other declarations, because a flag on its spec must be set before
  // the declaration is moved into add_tool.
  DeclaredTool list_calendars_spec =
      read_tool("calendar_list_calendars", "List all Google Calendars for the authenticated user. Auto-approved.", {});
  list_calendars_spec.spec.ignores_undeclared_args = true;
  add_tool(std::move(list_calendars_spec), [this](const ToolCall& call) { return list_calendars(call); });
  // Only calendar_id is required. The handler sees max_results as 20 when the caller leaves it
  // out.
  add_tool(read_tool("calendar_list_events",
                     "List events from a calendar (id, title, start_time, end_time, all_day, status). No attendees, "
                     "description, or links returned. When colleagues' event details are turned off in Corvane's "
                     "settings, a calendar that is not one of your own comes back as calendar_get_free_busy returns "
                     "it: [{email, source: 'free_busy', busy: [{start, end}]}], busy times only, never titles, and "
                     "query is refused for it. Auto-approved.",
                     {str_param("calendar_id"), opt_int_param("max_results", 20), opt_str_param("time_min"),
                      opt_str_param("time_max"), opt_str_param("query")}),
           [this](const ToolCall& call) { return list_events(call); });
  // Both ends of the time window are required here, while calendar_list_events leaves them
  // optional.
  add_tool(read_tool("calendar_get_free_busy",
                     "Check colleagues' schedules for meeting scheduling. For each address: full event details "
                     "(title, time, status) where your account can read that calendar, otherwise free/busy slots "
                     "only. Auto-approved.",
                     {str_param("emails", "Comma-separated list of email addresses"),
                      str_param("time_min", ISO_DATETIME), str_param("time_max", ISO_DATETIME)}),
           [this](const ToolCall& call) { return get_free_busy(call); });
  // Declared with read_tool like the auto-approved reads, although its text says approval is
  // required: read or write states whether the event changes, not whether a person is asked.
  add_tool(read_tool("calendar_get_event_details",
                     "Get the full details of one calendar event: attendees, description, conferencing links and "
                     "file attachments (such as the meeting notes Google Meet attaches; their file ids can be read "
                     "with drive_get_file_content). Requires user approval.",
                     {str_param("calendar_id"), str_param("event_id")}),
           [this](const ToolCall& call) { return get_event_details(call); });
  add_tool(read_tool("calendar_get_event_visibility",
                     "Get an event's visibility ('default', 'public', 'private' or 'confidential') without its "
                     "details. Auto-approved.",
                     {str_param("calendar_id"), str_param("event_id")}),
           [this](const ToolCall& call) { return get_event_visibility(call); });
  // IfMatchEtag goes with the handler's use of gate_write: it stores the event it read as the
  // card's version and hands that version to the client with the write. The four names in the text
  // have to agree with the list the handler checks against.
  add_tool(write_tool("calendar_set_event_visibility",
                     "Set who can see an event's details: 'default' (the calendar's sharing settings), 'public' "
                     "(anyone who can see the calendar), 'private' (only attendees) or 'confidential' (a legacy "
                     "synonym of 'private'). Nothing else about the event changes. Requires user approval.",
                     {str_param("calendar_id"), str_param("event_id"),
                      str_param("visibility", "'default', 'public', 'private', or 'confidential'")}, WriteGuard::IfMatchEtag),
           [this](const ToolCall& call) { return set_event_visibility(call); });
  // The empty second argument is the default and the long text after it the description, so an
  // omitted query reaches the handler as an empty string.
  add_tool(read_tool("calendar_list_rooms",
                     "List meeting rooms and resource calendars from the organization's room directory: a snapshot "
                     "the administrators refresh outside Corvane, which may be empty (not a live directory "
                     "look-up). Returns name, email, building, floor and capacity. Check a room's availability "
                     "with calendar_get_free_busy on its resource_email, and book it by that address through the "
                     "rooms argument of calendar_create_event or calendar_update_event. Auto-approved.",
                     {opt_str_param("query", "",
                                    "Optional substring filter matched against room name, building, floor, or "
                                    "description (case-insensitive)")}),
           [this](const ToolCall& call) { return list_rooms(call); });
  add_tool(read_tool("calendar_list_colors",
                     "List the fixed event color palette (id, name such as Tomato or Sage, background and foreground "
                     "hex colors). The id or the name is the color argument of the event writes. Auto-approved.",
                     {}),
           [this](const ToolCall& call) { return list_colors(call); });
  // CreatesOnly, since there is no earlier event whose version could be compared; the handler
  // accordingly calls gate and sets no card version. Omitted text arguments arrive as empty
  // strings, which the handler reads as "not given".
  add_tool(write_tool("calendar_create_event",
                     "Create a new calendar event. A time without an offset is in the calendar's time zone, and a "
                     "recurring event repeats in it. Requires user approval.",
                     {str_param("calendar_id"), str_param("title"), str_param("start_time", ISO_DATETIME),
                      str_param("end_time", ISO_DATETIME), opt_str_param("description"),
                      opt_str_param("attendees", "", "Comma-separated email addresses"), opt_str_param("location"),
                      opt_bool_param("add_google_meet", false),
                      opt_str_param("rooms", "", "Comma-separated room resource email addresses to book"),
                      opt_str_param("color", "", COLOR_DESCRIPTION),
                      opt_str_param("recurrence", "",
                                    "One RRULE line, e.g. 'RRULE:FREQ=WEEKLY;COUNT=10', or several lines (an RRULE "
                                    "with EXDATE, RDATE or EXRULE lines). Omit for a single event.")}, WriteGuard::CreatesOnly),
           [this](const ToolCall& call) { return create_event(call); });
  // The defaults carry meaning: an empty string leaves a field as it is, and scope falls back to
  // 'this', so a call that names one occurrence and no scope touches that occurrence alone. The
  // same call on the series' own id is refused by the handler.
  add_tool(write_tool("calendar_update_event",
                     "Update a calendar event. Empty fields stay unchanged; a time without an offset is in the "
                     "calendar's time zone. For a recurring event, scope chooses which occurrences change "
                     "('following' splits the series at this occurrence; 'all' with new times named on an "
                     "occurrence moves every occurrence to the new time of day and duration); add_google_meet "
                     "is skipped when the event already has a conference link. Requires user approval.",
                     {str_param("calendar_id"), str_param("event_id"), opt_str_param("title"),
                      opt_str_param("start_time", "", ISO_DATETIME), opt_str_param("end_time", "", ISO_DATETIME),
                      opt_str_param("description"), opt_str_param("location"), opt_bool_param("add_google_meet", false),
                      opt_str_param("rooms", "", "Comma-separated room resource email addresses to book"),
                      opt_str_param("color", "", COLOR_DESCRIPTION), opt_str_param("scope", "this", SCOPE_DESCRIPTION),
                      opt_str_param("send_updates", "", SEND_UPDATES_DESCRIPTION)}, WriteGuard::IfMatchEtag),
           [this](const ToolCall& call) { return update_event(call); });
  // Uses the same scope default and the same two descriptions as the update, so leaving scope out
  // deletes one occurrence and not the series.
  add_tool(write_tool("calendar_delete_event",
                     "Delete a calendar event. For a recurring event, scope chooses which occurrences go "
                     "('following' ends the series before this occurrence). Requires user approval.",
                     {str_param("calendar_id"), str_param("event_id"), opt_str_param("scope", "this", SCOPE_DESCRIPTION),
                      opt_str_param("send_updates", "", SEND_UPDATES_DESCRIPTION)}, WriteGuard::IfMatchEtag),
           [this](const ToolCall& call) { return delete_event(call); });
  // Here color is a required parameter, while the create and update tools make it optional; the
  // handler also rejects an empty string.
  add_tool(write_tool("calendar_set_event_color",
                     "Set an event's color by id or name; only the color changes. Requires user approval.",
                     {str_param("calendar_id"), str_param("event_id"), str_param("color", COLOR_DESCRIPTION)}, WriteGuard::IfMatchEtag),
           [this](const ToolCall& call) { return set_event_color(call); });
  // The title's default is set here and only here: the handler uses whatever title it receives and
  // has no fallback of its own. There is no calendar_id, because the handler works on 'primary'.
  add_tool(write_tool("calendar_create_out_of_office",
                     "Create an out-of-office event on the primary calendar. While it is in effect, new conflicting "
                     "invitations are declined automatically; existing ones are left alone. Requires user approval.",
                     {str_param("start_time", ISO_DATETIME), str_param("end_time", ISO_DATETIME),
                      opt_str_param("title", "Out of Office"),
                      opt_str_param("decline_message", "", "Message sent to organizers of auto-declined invitations")}, WriteGuard::CreatesOnly),
           [this](const ToolCall& call) { return create_out_of_office(call); });
  // Guarded by IfMatchEtag although it reads like a creation, because it replaces the entry the
  // day may already have. The version kept for the card is that entry's etag as a plain string,
  // not a whole event as in the other guarded writes.
  add_tool(write_tool("calendar_set_working_location",
                     "Set your working location (office or home) for a single day on the primary calendar. Requires "
                     "user approval.",
                     {str_param("date", "ISO 8601 date, e.g. 2026-07-10"), str_param("location", "'office' or 'home'"),
                      opt_str_param("building_id", "", "Workspace building id (office only; see calendar_list_rooms)"),
                      opt_str_param("label", "", "Office label shown on Calendar (office only)")}, WriteGuard::IfMatchEtag),
           [this](const ToolCall& call) { return set_working_location(call); });
}

}  // namespace corvane::connectors
