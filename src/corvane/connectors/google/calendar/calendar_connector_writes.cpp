// Calendar's seven writes. Each checks its arguments before anything else,
// reads what the person must see about the event it changes, and hands the
// call to the gate with a card of change rows ("current → new"); only a
// released call reaches the client. A pending result is returned as it is
// and nothing is written.
#include "corvane/connectors/google/calendar/calendar_connector.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <utility>

#include "corvane/approvals/approval_record.hpp"
#include "corvane/connectors/google/calendar/calendar_client_internal.hpp"
#include "corvane/connectors/google/common/gmail_recipients.hpp"
#include "corvane/errors.hpp"
#include "corvane/text/unicode_text.hpp"

namespace corvane::connectors {

// The event as its card read it, kept by the approval: a write released by
// that card is compared with (and sends the etag of) this, never a read of
// the repeated call's own.
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(CalendarAttendee, email, display_name, response_status, organizer,
                                                resource)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(CalendarAttachment, file_id, title, mime_type, file_url, icon_link)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(CalendarEvent, id, calendar_id, title, description, start_time,
                                                end_time, all_day, organizer_email, attendees, location, hangout_link,
                                                conference_link, status, html_link, attachments, visibility, color_id,
                                                recurrence, recurring_event_id, original_start_time, etag)

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Written as universal character names, so the source stays ASCII; the spaces are part of the
// strings, and callers add none of their own.
constexpr const char* ARROW = " \u2192 ";
constexpr const char* EN_DASH = " \u2013 ";

// Anything other than 'following' or 'all' reads as a single event, so pass it a value that has
// been through scope_arg or a literal: an unchecked 'ALL' would be labelled "This event".
std::string scope_label(const std::string& scope) {
  if (scope == "following") return "This and following events";
  if (scope == "all") return "All events in the series";
  return "This event";
}

// Trims first and then lowers byte by byte, so ' Following ' becomes 'following'. The cast keeps
// bytes above 127 from reaching std::tolower as negative numbers, which would be undefined.
std::string lowered(std::string_view text) {
  std::string out(trim_unicode_space(text));
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The colour id of a colour argument; none for an empty one.
std::optional<std::string> color_arg(const std::string& color) {
  // An empty argument is not an error at this level, because create and update treat it as "no
  // colour given"; set_event_color turns the missing value into a refusal itself.
  if (color.empty()) return std::nullopt;
  try {
    return normalize_event_color(color);
  } catch (const CalendarClientError& error) {
    // The same sentence, as a rejected argument the assistant may read.
    throw InvalidValueError(error.what());
  }
}

// Gives the one spelling of scope that the rest of the code compares with ==. An empty argument
// means 'this' and 'ALL' becomes 'all'. A string of spaces is not empty, so it goes on to be
// trimmed to nothing and is rejected.
std::string scope_arg(const std::string& scope) {
  if (scope.empty()) return "this";
  const std::string value = lowered(scope);
  if (value != "all" && value != "this" && value != "following") {
    throw InvalidValueError("scope must be one of ['all', 'following', 'this'], got '" + value + "'");
  }
  return value;
}

// Trims but keeps the case, because the accepted value 'externalOnly' is itself mixed-case; 'All'
// is therefore rejected. Empty or blank input returns an empty string, which notified_row shows as
// "Not chosen".
std::string send_updates_arg(const std::string& send_updates) {
  const std::string value(trim_unicode_space(send_updates));
  if (!value.empty() && value != "all" && value != "none" && value != "externalOnly") {
    throw InvalidValueError("send_updates must be one of ['all', 'externalOnly', 'none'], got '" + value + "'");
  }
  return value;
}

// The name a card shows for a colour id: ours, else the id itself.
std::string color_name(const std::string& color_id) {
  for (const auto& [id, name] : calendar::EVENT_COLOR_NAMES) {
    if (id == color_id) return std::string(name);
  }
  return color_id;
}

// An empty new value means "unchanged", so it shows the current one alone. 'Standup' with 'Retro'
// gives 'Standup → Retro'; 'Standup' with an empty string, or with 'Standup' again, gives just
// 'Standup'.
std::string diff_or_value(const std::string& current, const std::string& given) {
  if (!given.empty() && given != current) return current + ARROW + given;
  return current;
}

// No separator goes before the first item, so {a, b} gives 'a, b', one item stands alone and an
// empty list gives an empty string.
std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
  return out;
}

// Starts from json::array() because a default json value is null: an empty list has to come out as
// [] in the record, not as null.
json address_list(const std::vector<std::string>& items) {
  json out = json::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

// Appends to its own copy of the first list, so the caller's list is untouched. Order is kept and
// duplicates are not removed: a room already on the event and named again appears twice.
std::vector<std::string> concatenated(std::vector<std::string> first, const std::vector<std::string>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// A new description is shown with the one it replaces, which is otherwise
// lost from view once the write lands.
std::string replaced_description(const std::string& current, const std::string& given) {
  return given + "\n\nReplaces the current description:\n" + (current.empty() ? std::string("(none)") : current);
}

// Who Calendar tells about a change: the choice as given and the guests it
// can reach (rooms are booked, not told; the person making the change is not
// told).
std::string notified_row(const std::string& send_updates, const CalendarEvent& event, const std::string& me) {
  // Addresses are compared by their key and not as raw text, the same key rooms_removed uses, so
  // both agree on when two spellings are one address.
  const auto key = [](const std::string& address) { return gmail::address_key(address); };
  std::vector<std::string> guests;
  for (const auto& attendee : event.attendees) {
    // An empty me means the person's own address is not known; then nobody is left out on that
    // ground, and the row may list that person among the guests.
    if (attendee.resource || (!me.empty() && key(attendee.email) == key(me))) continue;
    guests.push_back(attendee.email);
  }
  // Tested before send_updates, so an event whose attendees are only rooms and the person making
  // the change says "No one" whatever choice was given.
  if (guests.empty()) return "No one: the event has no guests";
  std::string list;
  for (std::size_t i = 0; i < guests.size(); ++i) list += (i ? ", " : "") + guests[i];
  if (send_updates == "none") return "No one (send_updates: none)";
  if (send_updates == "all") return "Every guest (send_updates: all): " + list;
  // The list is not narrowed to outside guests, since nothing here works out who is outside;
  // "among" tells the reader that only some of those named may be told.
  if (send_updates == "externalOnly") return "Guests outside your organisation (send_updates: externalOnly), among: " + list;
  return "Not chosen: Google Calendar's default applies, for: " + list;
}

// Takes every attendee, rooms and the person making the change included. That differs from
// notified_row on purpose of use: this list feeds the record's attendees, that one a sentence
// about who gets a message.
std::vector<std::string> attendee_addresses(const CalendarEvent& event) {
  std::vector<std::string> out;
  for (const auto& attendee : event.attendees) out.push_back(attendee.email);
  return out;
}

// An address argument read by the one address-list reader that draft
// recipients go through: the card shows this list, the rules read its
// addresses and the request carries exactly those addresses.
gmail::MailAddresses addresses_of(const ToolCall& call, const char* field) {
  return gmail::address_argument(call.tool, field, call.str(field));
}

std::vector<std::string> plain_addresses(const gmail::MailAddresses& list) {
  std::vector<std::string> out;
  for (const auto& entry : list) out.push_back(entry.address);
  return out;
}

// The rooms an event has booked that a new room list leaves out: replacing
// the rooms drops them.
std::vector<std::string> rooms_removed(const CalendarEvent& event, const std::vector<std::string>& rooms) {
  // With rooms A and B booked and a new list of B and C, the result is A: B is kept and C is only
  // an addition. Guests are skipped, since a new room list does not touch them. The address is
  // returned as the event spells it.
  std::vector<std::string> out;
  for (const auto& attendee : event.attendees) {
    if (!attendee.resource) continue;
    const std::string key = gmail::address_key(attendee.email);
    const bool kept = std::any_of(rooms.begin(), rooms.end(),
                                  [&key](const std::string& room) { return gmail::address_key(room) == key; });
    if (!kept) out.push_back(attendee.email);
  }
  return out;
}

// A time as a card shows it: a time without a zone names the zone it is in.
std::string zoned(const std::string& shown, const std::string& value, const std::string& zone) {
  // The decision rests on value while shown is what gets printed, because update_event passes a
  // whole 'old → new' text as shown. With the value '2026-07-10T09:00' and the zone
  // 'Europe/Paris', ' (Europe/Paris)' is added; with '2026-07-10T09:00Z', or with no new time, the
  // text stays as it was.
  if (value.empty() || calendar::has_zone(value)) return shown;
  return shown + " (" + zone + ")";
}

// A series' own event: its id names every occurrence at once.
bool is_series_master(const CalendarEvent& event) {
  // An occurrence carries the id of its series and a single event carries no recurrence, so
  // neither passes both tests.
  return event.recurring_event_id.empty() && !event.recurrence.empty();
}

// Scope "this" on a series' own event would reach every occurrence while
// the card says one.
void refuse_this_on_series(const CalendarEvent& event, const std::string& scope, const char* effect) {
  // Needs the event as read, and has to run before the gate is asked, so that nobody is shown a
  // card for a change wider than its wording. The effect argument is a bare verb such as 'delete',
  // placed after "would".
  if (scope != "this" || !is_series_master(event)) return;
  throw InvalidValueError("Event '" + event.id + "' is a recurring series, so scope 'this' would " + effect +
                          " every occurrence. Name one occurrence's event id (calendar_list_events lists them), "
                          "or use scope 'all' for the whole series.");
}

std::string untitled(const std::string& title) { return title.empty() ? std::string("(untitled)") : title; }

// True for an occurrence as well as for the series' own event, so it is wider than
// is_series_master. Update and delete use it to decide whether the card states a scope.
bool is_recurring(const CalendarEvent& event) {
  return !event.recurring_event_id.empty() || !event.recurrence.empty();
}

ordered_json event_result(const CalendarEvent& event) {
  ordered_json out = {{"id", event.id},
                      {"title", event.title},
                      {"start_time", event.start_time},
                      {"end_time", event.end_time},
                      {"html_link", event.html_link}};
  // The conference link wins and the older Hangout link is only the fallback. With neither, the
  // key is left out of the result instead of being sent empty.
  const std::string link = event.conference_link.empty() ? event.hangout_link : event.conference_link;
  if (!link.empty()) out["conference_link"] = link;
  return out;
}

// Turns the tool convention "empty means not given" into the optional that CalendarEventChanges
// and series_times take, so an omitted field is not mistaken for a new empty value.
std::optional<std::string> given(const std::string& value) {
  if (value.empty()) return std::nullopt;
  return value;
}

// The gate request fields every Calendar write shares.
policy::GateRequest write_request(const ToolCall& call, std::string tool_name, std::string summary,
                                         std::string sender, json record, PreviewFields preview,
                                         std::string details, json args) {
  // The sender, record, preview and args are taken by value and moved on, so callers pass
  // std::move and must not read their preview or record afterwards. Setting card_version is left
  // to the writes that change something existing.
  policy::GateRequest request;
  request.tool = call.tool;
  request.call_args = call.call_args;
  request.tool_name = std::move(tool_name);
  request.summary = std::move(summary);
  request.sender = std::move(sender);
  request.raw_data = std::move(record);
  request.filtered_data = nullptr;
  request.gate = "popup";
  // The rows that say who is invited or told go first; an Attendees row
  // carries its count ("Attendees (41)").
  for (auto& row : preview) {
    // Each row goes to exactly one of the two lists and keeps its order within it. The split
    // depends on the labels the callers choose, so renaming "Notifies" at a call site would drop
    // that row back into the ordinary preview.
    if (row.first.starts_with("Attendees") || row.first == "Notifies") {
      request.destinations.push_back(std::move(row));
    } else {
      request.preview.push_back(std::move(row));
    }
  }
  request.details_text = std::move(details);
  request.args = std::move(args);
  return request;
}

}  // namespace

// Arguments are parsed once, and the card, the record and the client call are all built from the
// same parsed values, so what is approved is what is sent. It uses gate instead of gate_write
// because a new event has no earlier version to hold on to.
ordered_json CalendarConnector::create_event(const ToolCall& call) {
  const std::optional<std::string> color_id = color_arg(call.str("color"));
  const gmail::MailAddresses attendee_list = addresses_of(call, "attendees");
  const gmail::MailAddresses room_list = addresses_of(call, "rooms");
  const std::vector<std::string> attendees = plain_addresses(attendee_list);
  const std::vector<std::string> rooms = plain_addresses(room_list);
  const std::string calendar_id = call.str("calendar_id");
  const std::string title = call.str("title");
  const std::string start = call.str("start_time");
  const std::string end = call.str("end_time");
  const std::string description = call.str("description");
  const std::string location = call.str("location");
  const std::string recurrence = call.str("recurrence");
  const bool meet = call.boolean("add_google_meet");

  // A time without a zone is in the calendar's, and so is a series'
  // repetition: the card names that zone.
  const bool recurring = !trim_unicode_space(recurrence).empty();
  std::string zone;
  // Two times with offsets on a single event fix the moment by themselves, so zone stays empty and
  // no look-up is made. If either one lacks an offset, or the event repeats, the zone is needed:
  // an offset alone does not say how a weekly event moves when daylight saving starts.
  if (recurring || !calendar::has_zone(start) || !calendar::has_zone(end)) zone = time_zone(calendar_id);
  PreviewFields preview = {{"Title", title},
                           {"Time", start + EN_DASH + end + (zone.empty() ? std::string() : " (" + zone + ")")},
                           {"Calendar", calendar_name(calendar_id)}};
  if (!location.empty()) preview.emplace_back("Location", location);
  if (meet) preview.emplace_back("Conferencing", "Google Meet (will be created)");
  if (!rooms.empty()) preview.emplace_back("Rooms", gmail::display_list(room_list));
  if (!attendees.empty()) {
    // The label must begin with "Attendees", because write_request uses that prefix to move the
    // row to the destinations.
    preview.emplace_back(policy::counted_label("Attendees", attendee_list.size()), gmail::card_list(attendee_list));
  }
  if (color_id) preview.emplace_back("Color", color_name(*color_id));
  if (!recurrence.empty()) preview.emplace_back("Recurrence", recurrence);

  // Guests and rooms are joined under attendees, so whatever reads that field sees every address
  // the event will invite; rooms also has its own key. A missing colour is recorded as an empty
  // string.
  json record = {{"calendar_id", calendar_id},  {"title", title},
                 {"start_time", start},         {"end_time", end},
                 {"description", description},  {"attendees", policy_attendees(concatenated(attendees, rooms))},
                 {"location", location},        {"add_google_meet", meet},
                 {"rooms", address_list(rooms)}, {"color", color_id.value_or("")},
                 {"recurrence", recurrence}};
  // The sender given here is the calendar id, as a new event has no organiser yet. An empty
  // description is replaced by a sentence for the card only; the client is still sent the empty
  // one.
  const ordered_json outcome = gate(write_request(
      call, "Create Calendar Event", "Create \"" + title + "\" on " + start, calendar_id, std::move(record),
      std::move(preview),
      description.empty() ? std::string("No description provided; see preview for event details.") : description,
      // The rules read the list as read, never the argument's raw text.
      json{{"calendar_id", calendar_id}, {"attendees", joined(attendees)}}));
  if (is_pending_result(outcome)) return outcome;

  // The zone is the very string the card displayed, not a second look-up. Designated initialisers
  // must follow the order of the struct's members, so a new field belongs at its declared place.
  const CalendarEvent created = fetch_calendar([&] {
    return client_->create_event(calendar_id, {.title = title,
                                               .start_time = start,
                                               .end_time = end,
                                               .description = description,
                                               .attendees = attendees,
                                               .location = location,
                                               .add_google_meet = meet,
                                               .room_emails = rooms,
                                               .color = color_id.value_or(""),
                                               .recurrence = recurrence,
                                               .time_zone = zone});
  });
  // Built from the event the client returned and not from the arguments, because the id and links
  // exist only after the write.
  return event_result(created);
}

// Works in four steps: read the named event, settle which event is really written (target) and
// which one the card describes (shown), build the card from the differences, then write against
// the version the card was built from. Keeping target and shown in step is what makes the card
// true for scope 'all'.
ordered_json CalendarConnector::update_event(const ToolCall& call) {
  const std::optional<std::string> color_id = color_arg(call.str("color"));
  const std::string scope = scope_arg(call.str("scope"));
  const std::string send_updates = send_updates_arg(call.str("send_updates"));
  const std::string calendar_id = call.str("calendar_id");
  const std::string event_id = call.str("event_id");
  // Scope and send_updates have already been checked, so a bad value there costs no request. The
  // read has to come before the refusal below, which needs to know whether the id names a whole
  // series.
  const CalendarEvent event = read_event(calendar_id, event_id);
  refuse_this_on_series(event, scope, "change");
  const gmail::MailAddresses room_list = addresses_of(call, "rooms");
  const std::vector<std::string> rooms = plain_addresses(room_list);
  const std::string title = call.str("title");
  const std::string start = call.str("start_time");
  const std::string end = call.str("end_time");
  const std::string description = call.str("description");
  const std::string location = call.str("location");
  const bool meet = call.boolean("add_google_meet");

  // Named on one occurrence, scope "all" writes the series' own event: the
  // card shows that event (its description, guests, who is told) and the
  // write goes against its version. New times move the series from its
  // own first start.
  std::string target = event_id;
  std::optional<CalendarEvent> series;
  // If the given id is already the series' own event, its recurring_event_id is empty and nothing
  // more is read: event itself is the series. Only an occurrence needs the second read and the
  // change of target.
  if (scope == "all" && !event.recurring_event_id.empty()) {
    series = read_event(calendar_id, event.recurring_event_id);
    target = event.recurring_event_id;
  }
  // A reference to one of two locals, not a copy, so series must not be reset or reassigned after
  // this point.
  const CalendarEvent& shown = series ? *series : event;
  std::string current_start = shown.start_time;
  std::string current_end = shown.end_time;
  std::string new_start = start;
  std::string new_end = end;
  // Given times refer to the named occurrence, but the write goes to the series. Sent unchanged, a
  // time on the 8 June occurrence would move the start of a series that began on 1 June to the
  // 8th, so series_times works out the series' own new times first.
  if (series && (!start.empty() || !end.empty())) {
    // The occurrence's original start is preferred because it is its place in the series' pattern;
    // start_time may have been moved by hand. When the original is missing, the current start
    // stands in for it.
    const auto times = calendar::series_times(
        {series->start_time, series->end_time,
         event.original_start_time.empty() ? event.start_time : event.original_start_time, event.start_time,
         event.end_time},
        given(start), given(end));
    new_start = times.start.value_or("");
    new_end = times.end.value_or("");
  }
  // An update that leaves the times alone needs no zone, so the look-up is skipped and an empty
  // zone is passed on.
  const std::string zone = new_start.empty() && new_end.empty() ? std::string() : time_zone(calendar_id);

  // Collects the names of changed fields for the sentence in details. A new title and location end
  // up as "Event, Location will be updated; description is unchanged."
  std::vector<std::string> changed;
  if (!title.empty() && title != shown.title) changed.emplace_back("Event");
  // The comparison is of text, so the same moment written with another offset counts as a change.
  // The value compared is the one worked out for the series when there is one.
  if (!new_start.empty() && new_start != current_start) changed.emplace_back("Start");
  if (!new_end.empty() && new_end != current_end) changed.emplace_back("End");
  const bool description_changed = !description.empty() && description != shown.description;
  PreviewFields changes;
  if (description_changed) changes.emplace_back("Description", "(changed)");
  if (!location.empty() && location != shown.location) {
    changes.emplace_back("Location", (shown.location.empty() ? std::string("(none)") : shown.location) + ARROW + location);
  }
  // The client keeps an existing conference rather than asking for a second.
  if (meet && shown.conference_link.empty() && shown.hangout_link.empty()) {
    changes.emplace_back("Conferencing", "Add Google Meet");
  }
  // An empty list leaves the bookings alone, so the "Rooms removed" row can only appear together
  // with new rooms.
  if (!rooms.empty()) {
    changes.emplace_back("Rooms", "Book: " + gmail::display_list(room_list));
    // The new list replaces the booked rooms: those it leaves out are released.
    const std::vector<std::string> removed = rooms_removed(shown, rooms);
    if (!removed.empty()) changes.emplace_back("Rooms removed", joined(removed));
  }
  if (color_id && *color_id != shown.color_id) {
    changes.emplace_back("Color", (shown.color_id.empty() ? std::string("(default)") : color_name(shown.color_id)) +
                                      ARROW + color_name(*color_id));
  }
  for (const auto& [name, value] : changes) changed.push_back(name);

  // These four rows are shown even when nothing in them changes, so the reader can tell which
  // event is meant; the rows in changes appear only for real differences.
  PreviewFields preview = {{"Event", diff_or_value(shown.title, title)},
                           {"Calendar", calendar_name(calendar_id)},
                           {"Start", zoned(diff_or_value(current_start, new_start), new_start, zone)},
                           {"End", zoned(diff_or_value(current_end, new_end), new_end, zone)}};
  preview.insert(preview.end(), changes.begin(), changes.end());
  if (is_recurring(event)) preview.emplace_back("Applies to", scope_label(scope));
  // A split starts a new series from this occurrence: occurrences after it
  // that were changed by hand do not come along.
  if (scope == "following" && !event.recurring_event_id.empty()) {
    // The search starts at the occurrence's place in the pattern, even if it was itself moved to
    // another time.
    const std::string from = event.original_start_time.empty() ? event.start_time : event.original_start_time;
    std::string dropped;
    for (const auto& [changed, edits] : fetch_calendar(
             [&] { return client_->changed_occurrences(calendar_id, event.recurring_event_id, from); })) {
      // The occurrence being updated is where the new series begins, so it is not one of those
      // left behind. Within this loop, changed is the occurrence and hides the outer list of field
      // names.
      if (changed.id == event.id) continue;
      // Entries are joined with '; ' because the edits inside the brackets already use commas, as
      // in 'Standup at 2026-07-17T10:00:00Z (title, location); Retro at ...'.
      dropped += (dropped.empty() ? "" : "; ") + untitled(changed.title) + " at " + changed.start_time;
      dropped += " (" + joined(edits) + ")";
    }
    if (!dropped.empty()) preview.emplace_back("Not carried over", "Occurrences changed by hand: " + dropped);
  }
  preview.emplace_back("Notifies", notified_row(send_updates, shown, my_email()));

  // The start and end recorded are the arguments as given, while the card shows the times worked
  // out for the series. The attendees are those of the event being written plus the rooms asked
  // for.
  json record = {{"calendar_id", calendar_id},
                 {"event_id", event_id},
                 {"current_title", shown.title},
                 {"new_title", title},
                 {"start_time", start},
                 {"end_time", end},
                 {"description", description},
                 {"location", location},
                 {"add_google_meet", meet},
                 {"rooms", address_list(rooms)},
                 {"color", color_id.value_or("")},
                 {"scope", scope},
                 {"organizer_email", shown.organizer_email},
                 {"attendees", policy_attendees(concatenated(attendee_addresses(shown), rooms))}};
  // A changed description is given in full, old text included, and the list of field names is then
  // left out; otherwise the sentence names the fields, or says "no fields" when every argument
  // matches the event.
  const std::string details =
      description_changed ? replaced_description(shown.description, description)
                          : (changed.empty() ? std::string("no fields") : joined(changed)) +
                                " will be updated; description is unchanged.";
  policy::GateRequest request = write_request(
      call, "Update Calendar Event", "Update \"" + shown.title + "\"",
      shown.organizer_email.empty() ? calendar_id : shown.organizer_email, std::move(record), std::move(preview),
      details, json{{"calendar_id", calendar_id}, {"event_id", event_id}, {"scope", scope}});
  // Stores the whole event, etag included, as JSON. For scope 'all' on an occurrence this is the
  // series' own event, so its etag already covers the event that gets written.
  request.card_version = shown;
  // A split rewrites the series' own event: it goes as it was when the card
  // was built, or not at all.
  if (scope == "following" && !event.recurring_event_id.empty()) {
    // Added as an extra key beside the event's own fields. Reading the object back as a
    // CalendarEvent picks out only the fields it knows, so the key does no harm there and is
    // fetched separately after the gate.
    request.card_version["series_etag"] = read_event(calendar_id, event.recurring_event_id).etag;
  }
  // From here on the version comes from outcome.card_version and not from shown: a call repeated
  // after approval has read the event afresh, and that newer read must not replace the one the
  // person saw.
  const policy::GateOutcome outcome = gate_write(std::move(request));
  if (is_pending_result(outcome.value)) return outcome.value;

  // An empty argument always means "unchanged": no field can be cleared.
  CalendarEventChanges update{.title = given(title),
                              .start_time = given(new_start),
                              .end_time = given(new_end),
                              .description = given(description),
                              .location = given(location),
                              .add_google_meet = meet,
                              .room_emails = std::nullopt,
                              .color = color_id,
                              .time_zone = zone,
                              .shown = outcome.card_version.get<CalendarEvent>()};
  // The optional stays unset when no rooms were named, which keeps "leave the rooms" apart from
  // "set the rooms to this list".
  if (!rooms.empty()) update.room_emails = rooms;
  // The key is present only for a split, so other scopes leave shown_series_etag as it was.
  if (outcome.card_version.contains("series_etag")) {
    update.shown_series_etag = outcome.card_version["series_etag"].get<std::string>();
  }
  // For scope 'all' on an occurrence, target is the series' id, so the id in the result can differ
  // from the event_id the caller passed.
  const CalendarEvent updated =
      fetch_calendar([&] { return client_->update_event(calendar_id, target, update, scope, send_updates); });
  return event_result(updated);
}

// Unlike update_event, it does not switch to the series' id: the client gets the named event_id
// together with the scope, and the card describes the named occurrence with an "Applies to" row
// for the reach of the deletion.
ordered_json CalendarConnector::delete_event(const ToolCall& call) {
  const std::string scope = scope_arg(call.str("scope"));
  const std::string send_updates = send_updates_arg(call.str("send_updates"));
  const std::string calendar_id = call.str("calendar_id");
  const std::string event_id = call.str("event_id");
  const CalendarEvent event = read_event(calendar_id, event_id);
  refuse_this_on_series(event, scope, "delete");

  PreviewFields preview = {{"Event", untitled(event.title)},
                           {"Calendar", calendar_name(calendar_id)},
                           {"Time", event.start_time + EN_DASH + event.end_time}};
  if (is_recurring(event)) preview.emplace_back("Applies to", scope_label(scope));
  preview.emplace_back("Notifies", notified_row(send_updates, event, my_email()));
  json record = {{"calendar_id", calendar_id},
                 {"event_id", event_id},
                 {"scope", scope},
                 {"organizer_email", event.organizer_email},
                 {"attendees", policy_attendees(attendee_addresses(event))}};
  policy::GateRequest request = write_request(
      call, "Delete Calendar Event", "Delete \"" + event.title + "\"",
      event.organizer_email.empty() ? calendar_id : event.organizer_email, std::move(record), std::move(preview),
      scope_label(scope) + " will be permanently deleted.",
      json{{"calendar_id", calendar_id}, {"event_id", event_id}, {"scope", scope}});
  request.card_version = event;
  // Named on one occurrence, scopes "all" and "following" change the
  // series' own event: it goes as it was when the card was built, or not at all.
  if (scope != "this" && !event.recurring_event_id.empty()) {
    request.card_version["series_etag"] = read_event(calendar_id, event.recurring_event_id).etag;
  }
  const policy::GateOutcome outcome = gate_write(std::move(request));
  if (is_pending_result(outcome.value)) return outcome.value;
  const auto card = outcome.card_version.get<CalendarEvent>();
  // Stays empty for scope 'this', for a single event and when the id given is the series' own; in
  // those cases the card's event carries the etag of what is deleted.
  std::optional<std::string> series_etag;
  if (outcome.card_version.contains("series_etag")) series_etag = outcome.card_version["series_etag"].get<std::string>();

  // The lambda returns nothing, so a failure shows itself only as an exception; reaching the next
  // line means that the deletion was accepted.
  fetch_calendar([&] { client_->delete_event(calendar_id, event_id, scope, send_updates, card, series_etag); });
  // There is no event left to describe, so the result repeats the arguments. The id is the one
  // given, even if the whole series went.
  return ordered_json{{"id", event_id}, {"deleted", true}, {"scope", scope}};
}

ordered_json CalendarConnector::set_event_visibility(const ToolCall& call) {
  // Lowered before the check, so ' Private ' is accepted, and the lowered form is what the card,
  // the record and the client get. The check runs before the event is read, so a bad value makes
  // no request.
  const std::string visibility = lowered(call.str("visibility"));
  if (std::find(calendar::VALID_VISIBILITIES.begin(), calendar::VALID_VISIBILITIES.end(), visibility) ==
      calendar::VALID_VISIBILITIES.end()) {
    throw InvalidValueError(
        "calendar_set_event_visibility: visibility must be one of ['confidential', 'default', 'private', 'public'], "
        "got '" +
        visibility + "'");
  }
  const std::string calendar_id = call.str("calendar_id");
  const std::string event_id = call.str("event_id");
  const CalendarEvent event = read_event(calendar_id, event_id);

  PreviewFields preview = {{"Event", untitled(event.title)},
                           {"Calendar", calendar_name(calendar_id)},
                           {"Visibility", event.visibility + ARROW + visibility}};
  // Set on a series' own event, the change reaches every occurrence.
  if (is_series_master(event)) preview.emplace_back("Applies to", scope_label("all"));
  json record = {{"calendar_id", calendar_id},
                 {"event_id", event_id},
                 {"visibility", visibility},
                 {"organizer_email", event.organizer_email},
                 {"attendees", policy_attendees(attendee_addresses(event))}};
  policy::GateRequest request = write_request(
      call, "Set Event Visibility", "Set visibility of \"" + event.title + "\" to " + visibility,
      event.organizer_email.empty() ? calendar_id : event.organizer_email, std::move(record), std::move(preview),
      "Only the event's visibility will change; no other fields are affected.",
      json{{"calendar_id", calendar_id}, {"event_id", event_id}, {"visibility", visibility}});
  // The event travels with the approval, and card below is read back from it, so the client
  // compares against the version behind the card.
  request.card_version = event;
  const policy::GateOutcome outcome = gate_write(std::move(request));
  if (is_pending_result(outcome.value)) return outcome.value;
  const auto card = outcome.card_version.get<CalendarEvent>();

  const CalendarEvent updated =
      fetch_calendar([&] { return client_->set_event_visibility(calendar_id, event_id, visibility, card); });
  // Reports the visibility the client returned, not the one asked for, so the caller sees the
  // state after the write.
  return ordered_json{{"id", updated.id}, {"title", updated.title}, {"visibility", updated.visibility}};
}

ordered_json CalendarConnector::set_event_color(const ToolCall& call) {
  const std::optional<std::string> color_id = color_arg(call.str("color"));
  // color_arg gives no value for an empty string; refusing here, before the event is read, also
  // makes the later uses of *color_id valid.
  if (!color_id) throw InvalidValueError("calendar_set_event_color: color is required");
  const std::string calendar_id = call.str("calendar_id");
  const std::string event_id = call.str("event_id");
  const CalendarEvent event = read_event(calendar_id, event_id);

  // An event without a colour of its own has an empty color_id and shows as "(default)". Names
  // replace ids on both sides where the palette has one, though the record and the request carry
  // the id.
  PreviewFields preview = {
      {"Event", untitled(event.title)},
      {"Calendar", calendar_name(calendar_id)},
      {"Color", (event.color_id.empty() ? std::string("(default)") : color_name(event.color_id)) + ARROW +
                    color_name(*color_id)}};
  if (is_series_master(event)) preview.emplace_back("Applies to", scope_label("all"));
  json record = {{"calendar_id", calendar_id},
                 {"event_id", event_id},
                 {"color", *color_id},
                 {"organizer_email", event.organizer_email},
                 {"attendees", policy_attendees(attendee_addresses(event))}};
  policy::GateRequest request = write_request(
      call, "Set Event Color", "Set color of \"" + event.title + "\" to " + color_name(*color_id),
      event.organizer_email.empty() ? calendar_id : event.organizer_email, std::move(record), std::move(preview),
      "Only the event's color will change; no other fields are affected.",
      json{{"calendar_id", calendar_id}, {"event_id", event_id}, {"color", *color_id}});
  request.card_version = event;
  const policy::GateOutcome outcome = gate_write(std::move(request));
  if (is_pending_result(outcome.value)) return outcome.value;
  const auto card = outcome.card_version.get<CalendarEvent>();

  // Sends the normalised id along with the event read back from the card, so a repeated call does
  // not swap in its own later read.
  const CalendarEvent updated =
      fetch_calendar([&] { return client_->set_event_color(calendar_id, event_id, *color_id, card); });
  return ordered_json{{"id", updated.id}, {"title", updated.title}, {"color_id", updated.color_id}};
}

// Creates on 'primary' and has no event to read first, so it goes through gate with no card
// version, as create_event does.
ordered_json CalendarConnector::create_out_of_office(const ToolCall& call) {
  const std::string title = call.str("title");
  const std::string start = call.str("start_time");
  const std::string end = call.str("end_time");
  const std::string message = call.str("decline_message");
  // One time without an offset is enough to need the calendar's zone. '2026-07-10T09:00Z' to
  // '2026-07-10T17:00' looks it up; if both end in Z, zone stays empty and the card shows no zone.
  const std::string zone =
      calendar::has_zone(start) && calendar::has_zone(end) ? std::string() : time_zone("primary");
  PreviewFields preview = {{"Title", title},
                           {"Time", start + EN_DASH + end + (zone.empty() ? std::string() : " (" + zone + ")")},
                           {"Auto-decline", "New conflicting invitations only"}};
  json record = {{"title", title}, {"start_time", start}, {"end_time", end}, {"decline_message", message}};
  // The decline message is the details text because organisers will receive it. When there is
  // none, a bracketed note appears on the card, while the client is still passed the empty string.
  const ordered_json outcome = gate(write_request(
      call, "Create Out of Office", "Out of Office \"" + title + "\" " + start + EN_DASH + end, "primary",
      std::move(record), std::move(preview),
      message.empty() ? std::string("(no custom decline message)") : message, json::object()));
  if (is_pending_result(outcome)) return outcome;

  const CalendarEvent created = fetch_calendar([&] { return client_->create_out_of_office(title, start, end, message, zone); });
  return ordered_json{{"id", created.id},
                      {"title", created.title},
                      {"start_time", created.start_time},
                      {"end_time", created.end_time},
                      {"html_link", created.html_link}};
}

// Replaces the day's entry, so the version that matters belongs to what was there before.
// shown_etag has three states: unset when the date could not be read as a plain date, empty when
// the day had no entry, and otherwise that entry's etag.
ordered_json CalendarConnector::set_working_location(const ToolCall& call) {
  const std::string date = call.str("date");
  const std::string location = call.str("location");
  const std::string building = call.str("building_id");
  const std::string label = call.str("label");
  // Checked by the client after approval, as the card shows what was asked.
  const std::string shown = location == "office" ? "Office" : location == "home" ? "Home" : location;
  PreviewFields preview = {{"Date", date}, {"Location", shown}};
  if (!building.empty()) preview.emplace_back("Building", building);
  if (!label.empty()) preview.emplace_back("Label", label);
  // The day's entry is replaced: the card names it, and the write stops if
  // it is not the one there when the card was built. A date the client
  // cannot read is refused after approval, as before.
  std::optional<std::string> shown_etag;
  const auto day = calendar::parse_iso_time(date);
  // A value with a time of day parses but is not date-only, so it is treated like an unreadable
  // one: no look-up, no "Replaces" row and no etag.
  if (day && day->date_only) {
    const auto entry = fetch_calendar([&] { return client_->working_location_on(date); });
    // The empty string is kept apart from "unset" on purpose of meaning: it records that the day
    // was looked at and found empty, so an entry added later can be told from one the card named.
    shown_etag = entry ? entry->etag : std::string();
    if (entry) {
      const std::string kind = entry->kind == "office" ? "Office" : entry->kind == "home" ? "Home" : entry->kind;
      // With a label, the row reads like 'Office (North Wing)'; without one, the brackets are left
      // out. A kind other than office or home is shown as the client gave it.
      preview.emplace_back("Replaces", entry->label.empty() ? kind : kind + " (" + entry->label + ")");
    }
  }
  json record = {{"date", date}, {"location", location}, {"building_id", building}, {"label", label}};
  policy::GateRequest request = write_request(
      call, "Set Working Location", "Set " + shown + " on " + date, "primary", std::move(record), std::move(preview),
      "Working location will be set as shown above; no other calendar changes.", json::object());
  // Left unset when no look-up was made, so the request does not claim a version that was never
  // read.
  if (shown_etag) request.card_version = *shown_etag;
  const policy::GateOutcome outcome = gate_write(std::move(request));
  if (is_pending_result(outcome.value)) return outcome.value;
  // The etag kept by the approval takes the place of the one just read. The type is checked first
  // because no string was stored when the date could not be read, and get on another type would
  // throw.
  if (outcome.card_version.is_string()) shown_etag = outcome.card_version.get<std::string>();

  const CalendarEvent written =
      fetch_calendar([&] { return client_->set_working_location(date, location, building, label, shown_etag); });
  return ordered_json{{"id", written.id},
                      {"start_time", written.start_time},
                      {"end_time", written.end_time},
                      {"html_link", written.html_link}};
}

}  // namespace corvane::connectors
