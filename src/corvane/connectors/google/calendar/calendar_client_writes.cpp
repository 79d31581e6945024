// CalendarClient's writes: new events, updates and deletions in the three
// scopes of a recurring event (with the split of a series into two),
// visibility and colour, out-of-office events and the working location.
// Updates read the event and write its whole body back, as the service's
// update replaces the event. Every update and deletion of an existing event
// carries the etag it was built from as If-Match: the service refuses (412)
// an event changed in between, which a read just before the write cannot
// see, and the refusal says so.
#include "corvane/connectors/google/calendar/calendar_client.hpp"
#include "corvane/call/service_client_error.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <set>
#include <sstream>

#include "corvane/connectors/card_guard.hpp"
#include "corvane/connectors/google/calendar/calendar_client_internal.hpp"
#include "corvane/connectors/google/common/google_auth.hpp"
#include "corvane/errors.hpp"
#include "corvane/text/unicode_text.hpp"

namespace corvane::connectors {

using nlohmann::json;

namespace {

// Compares whole strings exactly, so case and surrounding spaces count: a caller that wants to
// accept "Private" for "private" has to fold the value before asking.
template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& values, const std::string& value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

// Called before the first request of an update or deletion, so a bad argument never leaves a
// half-done write. `scope` is required, while an empty `send_updates` passes and later means the
// parameter is left out.
void check_scope(const char* operation, const std::string& scope, const std::string& send_updates) {
  if (!one_of(calendar::VALID_EVENT_SCOPES, scope)) {
    throw CalendarClientError(std::string(operation) + ": scope must be one of ['all', 'following', 'this'], got '" +
                              scope + "'");
  }
  if (!send_updates.empty() && !one_of(calendar::VALID_SEND_UPDATES, send_updates)) {
    throw CalendarClientError(std::string(operation) +
                              ": send_updates must be one of ['all', 'externalOnly', 'none'], got '" + send_updates +
                              "'");
  }
}

// An empty value yields an empty query, not `sendUpdates=`, which leaves the choice to the
// service's default. The deletion and the series split reuse the one result for several of their
// writes.
GoogleQuery send_updates_query(const std::string& send_updates) {
  if (send_updates.empty()) return {};
  return {{"sendUpdates", send_updates}};
}

// A lenient read: a non-object, a missing key and a value that is no string all come back as "".
// Callers therefore cannot tell absent from empty, and two events that both lack a field compare
// as equal on it.
std::string string_of(const json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The order of the tests matters: `operator[]` on a const json must not be used with a missing
// key, so `contains` has to come first. An empty array counts as not recurring.
bool has_recurrence(const json& body) {
  return body.contains("recurrence") && body["recurrence"].is_array() && !body["recurrence"].empty();
}

// Where a series is cut for an instance: its original start, else its start.
const json& split_point(const json& instance) {
  // An occurrence moved from 10 July to 12 July is still cut at 10 July, because the recurrence
  // rule generates it there. The result is a reference into `instance`, which must outlive it.
  if (instance.contains("originalStartTime") && instance["originalStartTime"].is_object()) {
    return instance["originalStartTime"];
  }
  // With neither time present the instance itself is returned. It is no time entry, so the failure
  // surfaces where the point is parsed.
  return instance.contains("start") ? instance["start"] : instance;
}

// Timed events carry `dateTime` and all-day events `date`; the date-time wins, and "" means the
// entry holds neither.
std::string point_text(const json& point) {
  const std::string date_time = string_of(point, "dateTime");
  return date_time.empty() ? string_of(point, "date") : date_time;
}

// Splits the caller's recurrence text into one entry per non-blank line, so "RRULE:FREQ=DAILY", a
// blank line and an EXDATE line give two entries. Text of nothing but blanks gives an empty list,
// which create_event takes as a single event.
std::vector<std::string> recurrence_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // `trimmed` is only a view, so the entry is built as its own string before the next getline
    // overwrites the buffer.
    const std::string_view trimmed = trim_unicode_space(line);
    if (!trimmed.empty()) lines.emplace_back(trimmed);
  }
  return lines;
}

// Starts with the quote that closes the event id: callers write "event '" + id + NOT_RECURRING and
// must open that quote themselves.
const char* NOT_RECURRING = "' is not part of a recurring series; scope='following' requires a recurring event";

// `title` is the event's as its card showed it (empty: the card read none).
WriteNotCompletedError event_changed(const std::string& event_id, const char* not_done, const std::string& title) {
  // Logs and builds the error but does not throw it; callers write `throw event_changed(...)`.
  // Calling it without the throw would log a refusal and carry on with the write.
  calendar::calendar_logger()->warn("{}: changed since the card; not {}", event_id, not_done);
  return changed_after_card(shown_target("Calendar event", title, event_id), not_done, "it was changed", "event");
}

// An event read again just before a write, held to what its card showed:
// its etag, or, for an event the service gave none, the whole event. Only
// the etag also reaches the service (If-Match), which alone sees a change
// landing after this read.
void refuse_changed_event(const json& event, const std::string& calendar_id, const std::string& event_id,
                          const std::optional<CalendarEvent>& shown, const char* not_done) {
  // Without a card there is nothing to hold the event to, so the check passes.
  if (!shown) return;
  // In the whole-event case the fresh body goes through the same parse_event with the same
  // calendar id as a displayed event, so the two sides compare field by field in one form.
  const bool same = shown->etag.empty() ? calendar::parse_event(event, calendar_id) == *shown
                                        : string_of(event, "etag") == shown->etag;
  if (!same) throw event_changed(event_id, not_done, shown->title);
}

// A write sent with If-Match: the service's 412 is the event changed since
// the version the write was built on.
template <class F>
auto preconditioned(const std::string& prefix, const std::string& event_id, const char* not_done, F&& call,
                    const std::string& title = {})
    -> decltype(call()) {
  // The 412 is translated inside the call that `wrapped` guards, before `wrapped` can turn it into
  // a CalendarClientError. Every other service error is rethrown as it is and picks up the prefix
  // there, and the changed-event error passes through `wrapped` untouched.
  return calendar::wrapped(prefix, [&] {
    try {
      return call();
    } catch (const GoogleApiError& e) {
      if (e.status() == 412) throw event_changed(event_id, not_done, title);
      throw;
    }
  });
}

// The date after a working-location day; a day that is no ISO date is
// refused, as the assistant can correct it.
std::string day_after(const std::string& date) {
  // The parser also accepts date-times, so `date_only` is tested as well: "2026-07-10T09:00"
  // parses but is refused here.
  const auto day = calendar::parse_iso_time(date);
  if (!day || !day->date_only) {
    throw InvalidValueError("set_working_location: date must be an ISO date (YYYY-MM-DD), got '" + date + "'");
  }
  // Adding the day on the day count, not on the day field, carries over months and years:
  // 2026-12-31 becomes 2027-01-01, and 2028-02-28 becomes 2028-02-29.
  const std::chrono::year_month_day next{std::chrono::floor<std::chrono::days>(day->local) + std::chrono::days{1}};
  char end_date[16];
  // Zero padding keeps the ISO form, so 5 March is written "03-05". A four-digit year needs 10
  // characters and the terminator.
  std::snprintf(end_date, sizeof end_date, "%04d-%02u-%02u", static_cast<int>(next.year()),
                static_cast<unsigned>(next.month()), static_cast<unsigned>(next.day()));
  return end_date;
}

// Reduces the guest list to a set of lower-cased addresses, so order, letter case and duplicates
// make no difference when two events are compared. A missing list and an empty one both give the
// empty set.
std::set<std::string> attendee_emails(const json& event) {
  std::set<std::string> out;
  if (!event.is_object() || !event.contains("attendees") || !event["attendees"].is_array()) return out;
  for (const json& attendee : event["attendees"]) {
    std::string email = string_of(attendee, "email");
    // The lambda takes unsigned char because `tolower` is undefined for negative values, which a
    // plain char can hold for bytes outside ASCII.
    std::transform(email.begin(), email.end(), email.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    out.insert(std::move(email));
  }
  return out;
}

}  // namespace

CalendarEvent CalendarClient::create_event(const std::string& calendar_id, const NewCalendarEvent& event) {
  // The recurrence is split first because it decides the time entries as well: a series needs a
  // named zone even when both times carry an offset.
  const std::vector<std::string> recurrence = recurrence_lines(event.recurrence);
  const bool recurring = !recurrence.empty();
  // Checked before the zone is read: a refused colour sends nothing.
  const std::string color_id = event.color.empty() ? std::string() : normalize_event_color(event.color);
  std::string zone;
  // zone_source returns a callable, and the call at the end of the next line is what fetches the
  // zone. A single event from 09:00+02:00 to 10:00+02:00 skips it and leaves `zone` empty, which
  // time_entry does not need then.
  if (recurring || !calendar::has_zone(event.start_time) || !calendar::has_zone(event.end_time)) {
    zone = zone_source(calendar_id, event.time_zone)();
  }
  json body{{"summary", event.title},
            {"start", calendar::time_entry(event.start_time, zone, recurring)},
            {"end", calendar::time_entry(event.end_time, zone, recurring)}};
  // Optional fields are left out when empty instead of being sent as empty strings.
  if (!event.description.empty()) body["description"] = event.description;
  if (!event.location.empty()) body["location"] = event.location;
  if (!color_id.empty()) body["colorId"] = color_id;
  if (recurring) body["recurrence"] = recurrence;
  if (!event.attendees.empty() || !event.room_emails.empty()) {
    json attendees = json::array();
    // Guests and rooms share the one attendee list; the `resource` flag is what marks a room as
    // such.
    for (const auto& address : event.attendees) attendees.push_back({{"email", address}});
    for (const auto& room : event.room_emails) attendees.push_back({{"email", room}, {"resource", true}});
    body["attendees"] = std::move(attendees);
  }
  GoogleQuery query;
  if (event.add_google_meet) {
    body["conferenceData"] = calendar::meet_request();
    // The service ignores `conferenceData` in a request that does not declare this version, so the
    // body field and the parameter have to be set together.
    query.emplace_back("conferenceDataVersion", "1");
  }
  auto& api = this->api();
  const json created = calendar::wrapped("create_event(" + calendar_id + ") failed: ",
                                         [&] { return api.post(calendar::events_path(calendar_id), body, query); });
  // The result is built from the service's answer, not from the request, so it carries the id and
  // times the service assigned.
  CalendarEvent result = calendar::parse_event(created, calendar_id);
  calendar::calendar_logger()->info("create_event: {}", result.short_summary());
  return result;
}

// Reads the named event, holds it to the card, then routes by scope. "following" goes to
// update_following; "all" on an occurrence rewrites the series' master with translated times;
// "this", and "all" on an event without a `recurringEventId`, write the named event itself.
CalendarEvent CalendarClient::update_event(const std::string& calendar_id, const std::string& event_id,
                                           const CalendarEventChanges& changes, const std::string& scope,
                                           const std::string& send_updates) {
  check_scope("update_event", scope, send_updates);
  std::optional<std::string> color_id;
  // Resolved before the read, so a refused colour sends nothing. An unset optional means the
  // colour stays as it is.
  if (changes.color) color_id = normalize_event_color(*changes.color);
  auto& api = this->api();
  json body = calendar::wrapped("update_event get(" + event_id + ") failed: ",
                                [&] { return api.get(calendar::event_path(calendar_id, event_id)); });
  refuse_changed_event(body, calendar_id, event_id, changes.shown, "updated");
  if (scope == "following") return update_following(calendar_id, event_id, body, changes, color_id, send_updates);

  std::string target = event_id;
  const std::string master_id = string_of(body, "recurringEventId");
  if (scope == "all" && !master_id.empty()) {
    target = master_id;
    // `body` is about to hold the master, so the occurrence is moved aside first; its slot and
    // current times are still needed below.
    const json instance = std::move(body);
    body = calendar::wrapped("update_event get master(" + master_id + ") failed: ",
                             [&] { return api.get(calendar::event_path(calendar_id, master_id)); });
    // The occurrence's date is not the series' first: only its change in
    // time of day and duration reaches the master.
    CalendarEventChanges series = changes;
    // The default for missing time entries; point_text then gives "" for them instead of the
    // lookup throwing.
    const json empty = json::object();
    // Say the series first ran on 1 June from 09:00 to 10:00 and the occurrence of 10 July, in its
    // 09:00 slot, is given 11:00 to 12:30. The start moves by two hours and the length becomes 90
    // minutes, so the master gets 1 June, 11:00 to 12:30. Passing the caller's times straight on
    // would move the series' first date to 10 July.
    const auto times = calendar::series_times(
        {point_text(body.value("start", empty)), point_text(body.value("end", empty)),
         point_text(split_point(instance)), point_text(instance.value("start", empty)),
         point_text(instance.value("end", empty))},
        changes.start_time, changes.end_time);
    // Only the times are swapped in the copy; title, guests and the other changes reach the master
    // exactly as given.
    series.start_time = times.start;
    series.end_time = times.end;
    return update_in_place(calendar_id, target, std::move(body), series, color_id, send_updates);
  }
  return update_in_place(calendar_id, target, std::move(body), changes, color_id, send_updates);
}

// The common last step for a single event, for a master, and for a "following" update that turns
// out to cover the whole series. `body` must be the complete event as fetched, `etag` included,
// since both the replacement and its precondition are taken from it.
CalendarEvent CalendarClient::update_in_place(const std::string& calendar_id, const std::string& target, json body,
                                              const CalendarEventChanges& changes,
                                              const std::optional<std::string>& color_id,
                                              const std::string& send_updates) {
  // The zone is handed over as a callable, so it is looked up only if a changed time turns out to
  // need it.
  calendar::apply_event_changes(body, changes, color_id, zone_source(calendar_id, changes.time_zone));
  GoogleQuery query;
  // A new Meet link is requested only when the event has no conference yet, so an existing link is
  // kept.
  if (changes.add_google_meet && !body.contains("conferenceData")) body["conferenceData"] = calendar::meet_request();
  // Without the version the service drops the conference on a full update.
  if (body.contains("conferenceData")) query.emplace_back("conferenceDataVersion", "1");
  for (auto& item : send_updates_query(send_updates)) query.push_back(std::move(item));
  auto& api = this->api();
  // This is the etag of the version the changes were applied to. Taking a newer one would let this
  // body overwrite an edit it never saw.
  const std::string etag = string_of(body, "etag");
  const json updated = preconditioned("update_event(" + target + ") failed: ", target, "updated", [&] {
    return api.put(calendar::event_path(calendar_id, target), body, query, etag);
  }, changes.shown ? changes.shown->title : std::string());
  CalendarEvent result = calendar::parse_event(updated, calendar_id);
  calendar::calendar_logger()->info("update_event: {}", result.short_summary());
  return result;
}

// Pages through the occurrences that start before `point` and keeps two counts. In a weekly series
// of ten cut at the fifth, with the second one removed, `generated` is 4 and `remaining` is 3. The
// first counts down the rule's COUNT; the second tells whether the old half would hold anything at
// all.
CalendarClient::Occurrences CalendarClient::occurrences_before(const std::string& calendar_id,
                                                               const std::string& master_id, const json& point,
                                                               const std::string& operation) {
  auto& api = this->api();
  // Removed occurrences too: a COUNT counts them as well.
  GoogleQuery query{{"timeMax", calendar::utc_bound(point)}, {"showDeleted", "true"}, {"maxResults", "2500"}};
  Occurrences found;
  // A split counts every occurrence before it, so every page is read; a
  // listing past 100,000 occurrences is no calendar's and is refused.
  constexpr int MAX_PAGES = 40;
  for (int pages = 1;; ++pages) {
    const json page = calendar::wrapped(operation + " instances(" + master_id + ") failed: ", [&] {
      return api.get(calendar::event_path(calendar_id, master_id) + "/instances", query);
    });
    if (page.is_object() && page.contains("items") && page["items"].is_array()) {
      for (const json& item : page["items"]) {
        // Counted whatever its status, since a cancelled occurrence has used up one of the rule's
        // COUNT too.
        ++found.generated;
        if (string_of(item, "status") != "cancelled") ++found.remaining;
      }
    }
    const std::string next = string_of(page, "nextPageToken");
    // Tested before the page limit, so a listing that ends exactly on page 40 is still accepted.
    if (next.empty()) return found;
    if (pages == MAX_PAGES) {
      // Throws instead of returning the count so far: too low a number would leave the new half
      // with too many occurrences.
      throw CalendarClientError(operation + " instances(" + master_id + ") failed: more than " +
                                std::to_string(MAX_PAGES) + " pages of occurrences");
    }
    // Drops the previous page's token and keeps the three base parameters. The number must grow
    // with any parameter added to the initial query, or that one is lost from the second page on.
    query.resize(3);
    query.emplace_back("pageToken", next);
  }
}

// Splits a series with two separate writes: the master is cut short first, then the rest is
// inserted as a new series. Everything that can be refused beforehand is checked before the first
// write, and a failed insert has the cut undone by restore_series.
CalendarEvent CalendarClient::update_following(const std::string& calendar_id, const std::string& event_id,
                                               const json& fetched, const CalendarEventChanges& changes,
                                               const std::optional<std::string>& color_id,
                                               const std::string& send_updates) {
  const std::string master_id = string_of(fetched, "recurringEventId");
  // An event with neither a series id nor a recurrence of its own is a plain single event, which
  // has nothing following it.
  if (master_id.empty() && !has_recurrence(fetched)) {
    throw CalendarClientError("update_event: event '" + event_id + NOT_RECURRING);
  }
  // Named on the master, "this and following" is the whole series:
  // truncating the master before its own start would leave an empty
  // series behind the new one.
  if (master_id.empty()) return update_in_place(calendar_id, event_id, fetched, changes, color_id, send_updates);

  auto& api = this->api();
  // A reference into `fetched`. It stays valid through the final log line because the new half is
  // edited in a copy, whose `originalStartTime` is erased further down.
  const json& point = split_point(fetched);
  // UNTIL is inclusive, so the cut lies just before the split: 9 July for an all-day occurrence of
  // 10 July, 08:59:59 UTC for one at 09:00 UTC. Computed ahead of the requests below, so a point
  // that does not parse stops the split before anything is written.
  const std::string cut_off = calendar::until_before(point);
  json master = calendar::wrapped("update_event get master(" + master_id + ") failed: ",
                                  [&] { return api.get(calendar::event_path(calendar_id, master_id)); });
  // Both halves are written from this read of the series, sent with its
  // etag: it must be the version the card was built from.
  if (changes.shown_series_etag && !changes.shown_series_etag->empty() &&
      string_of(master, "etag") != *changes.shown_series_etag) {
    throw event_changed(master_id, "updated", changes.shown ? changes.shown->title : std::string());
  }
  // Has to be known before the master is cut, as it decides whether there is a split at all.
  const Occurrences kept = occurrences_before(calendar_id, master_id, point, "update_event");
  // Likewise at the series' first occurrence (or the first not removed).
  if (kept.remaining == 0) return update_in_place(calendar_id, master_id, master, changes, color_id, send_updates);

  // Kept unchanged for three uses: the shortened rule, the new half's rule, and the restore if the
  // insert fails.
  const json original_recurrence = master.contains("recurrence") ? master["recurrence"] : json::array();
  // A copy of the whole master, as the update replaces the event; `master` itself still supplies
  // the etag and, if needed, the conference.
  json truncated = master;
  truncated["recurrence"] = calendar::truncate_recurrence(original_recurrence, cut_off);
  const GoogleQuery notify = send_updates_query(send_updates);
  // A full update without the version drops the series' conference.
  GoogleQuery truncate_query = notify;
  if (truncated.contains("conferenceData")) truncate_query.emplace_back("conferenceDataVersion", "1");
  // Stands outside the try block below: if this write is refused, the series has not been cut and
  // there is nothing to restore.
  preconditioned("update_event truncate master(" + master_id + ") failed: ", master_id, "updated", [&] {
    return api.put(calendar::event_path(calendar_id, master_id), truncated, truncate_query, string_of(master, "etag"));
  });

  // The new series starts from the occurrence, not the master, so its date and its own edits carry
  // over. The keys erased next belong to the old event's identity or are set by the service; the
  // conference is put back separately below.
  json head = fetched;
  for (const char* key : {"id", "recurringEventId", "originalStartTime", "etag", "iCalUID", "htmlLink", "hangoutLink",
                          "conferenceData", "created", "updated", "sequence", "status"}) {
    head.erase(key);
  }
  // Uses the count that includes removed occurrences: COUNT=10 with four generated before the
  // split leaves COUNT=6 here. Counting only the remaining ones would let the two halves together
  // run past the original ten.
  head["recurrence"] = calendar::continuing_recurrence(original_recurrence, kept.generated);
  // Here the caller's times apply as they stand, because the new series begins at this very
  // occurrence. The translation that scope "all" needs would be wrong here.
  calendar::apply_event_changes(head, changes, color_id, zone_source(calendar_id, changes.time_zone));
  GoogleQuery query = notify;
  // The new half joins the series' own conference; a copied create request
  // would ask for a second one.
  json conference = fetched.contains("conferenceData") ? fetched["conferenceData"]
                                                        : master.value("conferenceData", json());
  // A conference that held nothing but the create request is now empty and counts as none, so the
  // branch for a requested Meet link can still apply.
  if (conference.is_object()) conference.erase("createRequest");
  if (conference.is_object() && !conference.empty()) {
    head["conferenceData"] = std::move(conference);
    query.emplace_back("conferenceDataVersion", "1");
  } else if (changes.add_google_meet) {
    head["conferenceData"] = calendar::meet_request();
    query.emplace_back("conferenceDataVersion", "1");
  }
  json inserted;
  try {
    inserted = calendar::wrapped("update_event insert new series(" + event_id + ") failed: ",
                                 [&] { return api.post(calendar::events_path(calendar_id), head, query); });
  } catch (...) {
    // The cut has already been written at this point. restore_series reports its own request
    // failure only in the log, so the `throw` after it still passes on the insert's error.
    restore_series(calendar_id, master_id, truncated, original_recurrence, notify);
    throw;
  }
  CalendarEvent result = calendar::parse_event(inserted, calendar_id);
  calendar::calendar_logger()->info("update_event: split series at {} -> new head {}", point_text(point), result.id);
  return result;
}

// Finds the occurrences from `from_start` on that differ from their series, each with a list of
// its differences in words. It only reads. Times are compared with the occurrence's own slot, the
// other fields with the master.
std::vector<CalendarClient::ChangedOccurrence> CalendarClient::changed_occurrences(const std::string& calendar_id,
                                                                                   const std::string& master_id,
                                                                                   const std::string& from_start) {
  auto& api = this->api();
  const json master = calendar::wrapped("changed_occurrences get(" + master_id + ") failed: ",
                                        [&] { return api.get(calendar::event_path(calendar_id, master_id)); });
  // utc_bound expects a time entry, so the plain text is wrapped as one; the "T" tells a date-time
  // from a date. "2026-07-10" becomes a `date` entry and the bound 2026-07-10T00:00:00Z.
  const json from = from_start.find('T') == std::string::npos ? json{{"date", from_start}} : json{{"dateTime", from_start}};
  GoogleQuery query{{"timeMin", calendar::utc_bound(from)}, {"maxResults", "2500"}};
  std::vector<ChangedOccurrence> changed;
  // A series without an end lists page after page: four pages are 10,000
  // occurrences, decades of a daily event, and the call never runs on.
  constexpr int MAX_PAGES = 4;
  for (int pages = 1;; ++pages) {
    const json page = calendar::wrapped("changed_occurrences instances(" + master_id + ") failed: ", [&] {
      return api.get(calendar::event_path(calendar_id, master_id) + "/instances", query);
    });
    if (page.is_object() && page.contains("items") && page["items"].is_array()) {
      for (const json& item : page["items"]) {
        // A split copies the series into the new one: whatever an
        // occurrence holds apart from the series is lost.
        std::vector<std::string> edits;
        // Without an `originalStartTime` there is no slot to compare with, and the occurrence is
        // not reported as moved.
        const std::string original = item.contains("originalStartTime") ? point_text(item["originalStartTime"]) : "";
        if (!original.empty() && original != point_text(item.value("start", json::object()))) {
          edits.push_back("moved from " + original);
        }
        if (string_of(item, "summary") != string_of(master, "summary")) edits.emplace_back("retitled");
        if (string_of(item, "description") != string_of(master, "description")) {
          edits.emplace_back("description edited");
        }
        // Only addresses are compared, so a guest who accepted or declined a single occurrence
        // does not make it an edited one.
        if (attendee_emails(item) != attendee_emails(master)) edits.emplace_back("guests edited");
        if (string_of(item, "location") != string_of(master, "location")) edits.emplace_back("location edited");
        // An occurrence appears once, however many differences it has; one that matches its series
        // is left out.
        if (!edits.empty()) changed.push_back({calendar::parse_event(item, calendar_id), std::move(edits)});
      }
    }
    const std::string next = string_of(page, "nextPageToken");
    // At the limit the list gathered so far is returned, where occurrences_before throws. For a
    // very long series the result therefore covers the first four pages only.
    if (next.empty() || pages == MAX_PAGES) return changed;
    // Keeps the start bound and the page size and drops the old token; the number must follow the
    // initial query.
    query.resize(2);
    query.emplace_back("pageToken", next);
  }
}

// Undoes the cut of update_following by writing the same body back with the original recurrence.
// It takes `truncated` by value and changes only that copy.
void CalendarClient::restore_series(const std::string& calendar_id, const std::string& master_id, json truncated,
                                    const json& original_recurrence, const GoogleQuery& notify) {
  // Without the new half, a truncated master would silently delete the
  // rest of the series. Whoever the truncation notified hears of the
  // restore too.
  truncated["recurrence"] = original_recurrence;
  GoogleQuery query = notify;
  if (truncated.contains("conferenceData")) query.emplace_back("conferenceDataVersion", "1");
  try {
    // Sent without an etag: the one inside `truncated` dates from before the cut, and the cut
    // itself gave the series a new version.
    api().put(calendar::event_path(calendar_id, master_id), truncated, query);
    calendar::calendar_logger()->warn("update_event: split of series {} failed; its recurrence was restored",
                                      master_id);
  } catch (const std::exception& e) {
    // Logged and not rethrown, so that the caller still reports why the insert failed. This entry
    // is then the record that the series was left shortened.
    calendar::calendar_logger()->error(
        "update_event: split of series {} failed and restoring its recurrence failed too ({}); the series now ends "
        "before the split point",
        master_id, e.what());
  }
}

// Scope "this" removes the one event, "all" removes the series' master, and "following" shortens
// the master's recurrence so that it ends before the named occurrence. Where the occurrence is the
// first one left, "following" removes the whole series instead.
void CalendarClient::delete_event(const std::string& calendar_id, const std::string& event_id,
                                  const std::string& scope, const std::string& send_updates,
                                  const std::optional<CalendarEvent>& shown,
                                  const std::optional<std::string>& shown_series_etag) {
  check_scope("delete_event", scope, send_updates);
  auto& api = this->api();
  const GoogleQuery notify = send_updates_query(send_updates);
  const auto remove = [&](const std::string& id, const std::string& etag) {
    preconditioned("delete_event(" + id + ") failed: ", id, "deleted",
                   [&] { return api.remove(calendar::event_path(calendar_id, id), notify, etag); },
                   shown ? shown->title : std::string());
  };
  // `operation` is only wording for the error text, telling the read of the named event from that
  // of its master.
  const auto read = [&](const std::string& id, const std::string& operation) {
    return calendar::wrapped("delete_event " + operation + "(" + id + ") failed: ",
                             [&] { return api.get(calendar::event_path(calendar_id, id)); });
  };
  // One occurrence with the etag its card read goes without a read: the
  // service holds the deletion to that etag. Without one, the event is read
  // and compared whole.
  const bool by_etag = scope == "this" && shown && !shown->etag.empty();
  json fetched;
  // The other scopes always read, since they need the event's series id and its slot. For "this"
  // without a card `fetched` stays null, and string_of gives "" for its etag.
  if (scope != "this" || (shown && !by_etag)) {
    fetched = read(event_id, "get");
    refuse_changed_event(fetched, calendar_id, event_id, shown, "deleted");
  }
  if (scope == "this") {
    remove(event_id, by_etag ? shown->etag : string_of(fetched, "etag"));
    calendar::calendar_logger()->info("delete_event: {} (this instance)", event_id);
    return;
  }
  const std::string master_id = string_of(fetched, "recurringEventId");
  // The named event and its series go as their card read them; a version
  // read here would let a change landing after that read through.
  const std::string event_etag = shown && !shown->etag.empty() ? shown->etag : string_of(fetched, "etag");
  // An empty series etag counts as none shown, just as an unset one does.
  const bool series_shown = shown_series_etag && !shown_series_etag->empty();
  if (scope == "all") {
    // The series goes with its own event, held to the version its card
    // read: one changed while the card waited is refused by the service.
    const std::string target_id = master_id.empty() ? event_id : master_id;
    // The conditional evaluates one branch only, so the master is read here just when the event is
    // an occurrence and the card supplied no etag for its series.
    remove(target_id, master_id.empty()  ? event_etag
                      : series_shown     ? *shown_series_etag
                                         : string_of(read(master_id, "get master"), "etag"));
    calendar::calendar_logger()->info("delete_event: {} (entire series)", target_id);
    return;
  }
  // Without a series id the named event is either the master, where "this and following" means the
  // whole series, or a single event, which is refused.
  if (master_id.empty()) {
    if (!has_recurrence(fetched)) throw CalendarClientError("delete_event: event '" + event_id + NOT_RECURRING);
    remove(event_id, event_etag);
    calendar::calendar_logger()->info("delete_event: {} (entire series)", event_id);
    return;
  }
  const json& point = split_point(fetched);
  const std::string cut_off = calendar::until_before(point);
  // Read even when the card's etag is known, because shortening the series sends the whole master
  // back.
  json master = read(master_id, "get master");
  // The card's etag goes ahead of the one just read: if the series changed while the card waited,
  // the service refuses the write although this body is fresh.
  const std::string master_etag = series_shown ? *shown_series_etag : string_of(master, "etag");
  // From the first occurrence on is the whole series; a master truncated
  // before its own start would stay behind as an empty series.
  if (occurrences_before(calendar_id, master_id, point, "delete_event").remaining == 0) {
    // Taken when no occurrence before the point is left, including when earlier ones existed but
    // were all removed.
    remove(master_id, master_etag);
    calendar::calendar_logger()->info("delete_event: {} (entire series)", master_id);
    return;
  }
  master["recurrence"] =
      calendar::truncate_recurrence(master.contains("recurrence") ? master["recurrence"] : json::array(), cut_off);
  preconditioned("delete_event truncate master(" + master_id + ") failed: ", master_id, "deleted",
                 [&] { return api.put(calendar::event_path(calendar_id, master_id), master, notify, master_etag); });
  calendar::calendar_logger()->info("delete_event: truncated series {} before {} (this and following)", master_id,
                                    point_text(point));
}

CalendarEvent CalendarClient::set_event_visibility(const std::string& calendar_id, const std::string& event_id,
                                                   const std::string& visibility,
                                                   const std::optional<CalendarEvent>& shown) {
  // Trimmed and lower-cased before the check, so " Private " is accepted and sent as "private".
  // The error message shows the folded value.
  std::string value(trim_unicode_space(visibility));
  std::transform(value.begin(), value.end(), value.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (!one_of(calendar::VALID_VISIBILITIES, value)) {
    throw CalendarClientError(
        "set_event_visibility: visibility must be one of ['confidential', 'default', 'private', 'public'], got '" +
        value + "'");
  }
  auto& api = this->api();
  json body = calendar::wrapped("set_event_visibility get(" + event_id + ") failed: ",
                                [&] { return api.get(calendar::event_path(calendar_id, event_id)); });
  // Compared before the new visibility goes into `body`; afterwards the body would differ from the
  // card by this very change.
  refuse_changed_event(body, calendar_id, event_id, shown, "changed");
  body["visibility"] = value;
  const json updated = preconditioned("set_event_visibility update(" + event_id + ") failed: ", event_id, "changed", [&] {
    return api.put(calendar::event_path(calendar_id, event_id), body, {}, string_of(body, "etag"));
  }, shown ? shown->title : std::string());
  CalendarEvent result = calendar::parse_event(updated, calendar_id);
  calendar::calendar_logger()->info("set_event_visibility: {} -> {}", result.short_summary(), value);
  return result;
}

CalendarEvent CalendarClient::set_event_color(const std::string& calendar_id, const std::string& event_id,
                                              const std::string& color, const std::optional<CalendarEvent>& shown) {
  // Resolved first, so an unknown colour is refused before any request is sent.
  const std::string color_id = normalize_event_color(color);
  auto& api = this->api();
  json body = calendar::wrapped("set_event_color get(" + event_id + ") failed: ",
                                [&] { return api.get(calendar::event_path(calendar_id, event_id)); });
  refuse_changed_event(body, calendar_id, event_id, shown, "changed");
  body["colorId"] = color_id;
  const json updated = preconditioned("set_event_color update(" + event_id + ") failed: ", event_id, "changed", [&] {
    return api.put(calendar::event_path(calendar_id, event_id), body, {}, string_of(body, "etag"));
  }, shown ? shown->title : std::string());
  CalendarEvent result = calendar::parse_event(updated, calendar_id);
  calendar::calendar_logger()->info("set_event_color: {} -> {}", result.short_summary(), color_id);
  return result;
}

CalendarEvent CalendarClient::create_out_of_office(const std::string& title, const std::string& start_time,
                                                   const std::string& end_time, const std::string& decline_message,
                                                   const std::string& time_zone) {
  // Only invitations that arrive later and conflict are declined; meetings already accepted stay
  // as they are.
  json properties{{"autoDeclineMode", "declineOnlyNewConflictingInvitations"}};
  if (!decline_message.empty()) properties["declineMessage"] = decline_message;
  std::string zone;
  // The zone is looked up once if either time lacks one. With a start of 09:00 and an end of
  // 17:00+02:00, time_entry adds it to the start alone, as the event does not recur.
  if (!calendar::has_zone(start_time) || !calendar::has_zone(end_time)) zone = zone_source("primary", time_zone)();
  // "opaque" makes the event block its time as busy.
  const json body{{"summary", title},
                  {"start", calendar::time_entry(start_time, zone, false)},
                  {"end", calendar::time_entry(end_time, zone, false)},
                  {"eventType", "outOfOffice"},
                  {"transparency", "opaque"},
                  {"outOfOfficeProperties", properties}};
  auto& api = this->api();
  const json created = calendar::wrapped("create_out_of_office failed: ",
                                         [&] { return api.post(calendar::events_path("primary"), body); });
  CalendarEvent result = calendar::parse_event(created, "primary");
  calendar::calendar_logger()->info("create_out_of_office: {}", result.short_summary());
  return result;
}

// Lists the working-location entries of one day on the primary calendar. Both working_location_on
// and set_working_location go through it, so a card and the later write see the day the same way.
std::vector<CalendarClient::WorkingLocationEntry> CalendarClient::working_locations(const std::string& date) {
  const std::string end_date = day_after(date);
  // The window runs from midnight UTC of the day to midnight UTC of the next. `singleEvents`
  // expands a repeating entry into its occurrences, so an id found here stands for that day and
  // not for the whole series.
  GoogleQuery lookup{{"timeMin", date + "T00:00:00Z"},
                     {"timeMax", end_date + "T00:00:00Z"},
                     {"eventTypes", "workingLocation"},
                     {"singleEvents", "true"}};
  auto& api = this->api();
  std::vector<WorkingLocationEntry> entries;
  // A day holds a handful at most; a listing that keeps paging is no day's.
  constexpr int MAX_PAGES = 10;
  for (int pages = 1;; ++pages) {
    const json found = calendar::wrapped("set_working_location lookup failed: ",
                                         [&] { return api.get(calendar::events_path("primary"), lookup); });
    if (found.is_object() && found.contains("items") && found["items"].is_array()) {
      for (const json& item : found["items"]) {
        WorkingLocationEntry entry{.id = string_of(item, "id"), .etag = string_of(item, "etag"), .kind = {}, .label = {}};
        const json properties = item.value("workingLocationProperties", json::object());
        const std::string type = string_of(properties, "type");
        // Turns the service's types into the words set_working_location accepts, "office" and
        // "home"; another type keeps the service's own name.
        entry.kind = type == "officeLocation" ? "office" : type == "homeOffice" ? "home" : type;
        if (type == "officeLocation") {
          entry.label = string_of(properties.value("officeLocation", json::object()), "label");
        }
        entries.push_back(std::move(entry));
      }
    }
    const std::string next = string_of(found, "nextPageToken");
    if (next.empty()) return entries;
    // A partial list is never returned, as it could hide the second entry that refuse_several
    // looks for.
    if (pages == MAX_PAGES) {
      throw CalendarClientError("set_working_location lookup failed: the listing of " + date + " ran past " +
                                std::to_string(MAX_PAGES) + " pages");
    }
    // Keeps the four base parameters and replaces the page token; the number must follow the
    // initial query.
    lookup.resize(4);
    lookup.emplace_back("pageToken", next);
  }
}

namespace {

// A day's entries in the card's words: "Office (HQ), Home".
std::string entry_names(const std::vector<CalendarClient::WorkingLocationEntry>& entries) {
  std::vector<std::string> names;
  for (const auto& entry : entries) {
    // A kind other than office or home is shown under the name it came with, and the label is
    // added only when there is one.
    const std::string kind = entry.kind == "office" ? "Office" : entry.kind == "home" ? "Home" : entry.kind;
    names.push_back(entry.label.empty() ? kind : kind + " (" + entry.label + ")");
  }
  return and_list(names);
}

// Which entry a write would replace is a guess when the day holds more.
void refuse_several(const std::string& date, const std::vector<CalendarClient::WorkingLocationEntry>& entries) {
  // An empty day and a day with one entry pass, so after this check the first entry, if there is
  // one, is the only one.
  if (entries.size() < 2) return;
  throw InvalidValueError("set_working_location: " + date + " holds " + std::to_string(entries.size()) +
                          " working-location entries (" + entry_names(entries) +
                          "), and this tool replaces one; change that day in Google Calendar itself.");
}

}  // namespace

// Reads the day without writing; nullopt means no entry is set. The entry's etag is what
// set_working_location compares with its `shown_etag`.
std::optional<CalendarClient::WorkingLocationEntry> CalendarClient::working_location_on(const std::string& date) {
  const std::vector<WorkingLocationEntry> entries = working_locations(date);
  refuse_several(date, entries);
  if (entries.empty()) return std::nullopt;
  return entries.front();
}

// Creates the day's entry, or replaces it when there is one. `shown_etag` has three states: unset
// skips the comparison, "" says the day was shown without an entry, and a value names the entry
// that was shown.
CalendarEvent CalendarClient::set_working_location(const std::string& date, const std::string& location,
                                                   const std::string& building_id, const std::string& label,
                                                   const std::optional<std::string>& shown_etag) {
  json properties;
  if (location == "office") {
    // Begins as an empty object so that an office without building or label is sent as {} and not
    // as null.
    json office = json::object();
    if (!building_id.empty()) office["buildingId"] = building_id;
    if (!label.empty()) office["label"] = label;
    properties = {{"type", "officeLocation"}, {"officeLocation", office}};
  } else if (location == "home") {
    properties = {{"type", "homeOffice"}};
  } else {
    // Refused before the date is checked and before any request is sent.
    throw CalendarClientError("set_working_location: location must be 'office' or 'home', got '" + location + "'");
  }
  const std::string end_date = day_after(date);
  // An all-day event's end date is exclusive, so 10 July alone runs from 2026-07-10 to 2026-07-11.
  // "transparent" keeps the entry from blocking the day as busy.
  const json body{{"start", {{"date", date}}},
                  {"end", {{"date", end_date}}},
                  {"eventType", "workingLocation"},
                  {"visibility", "public"},
                  {"transparency", "transparent"},
                  {"workingLocationProperties", properties}};

  const std::vector<WorkingLocationEntry> entries = working_locations(date);
  // Builds the refusal for the three places that find the day changed; like event_changed it
  // returns the error, and the caller throws it.
  const auto changed = [&] {
    calendar::calendar_logger()->warn("set_working_location {}: changed since the card; not set", date);
    return changed_after_card("The working location of " + date, "set", "it was changed", "calendar");
  };
  // The card showed one entry at most.
  if (shown_etag && entries.size() > 1) throw changed();
  // Reached with several entries only when no card was shown, as the line above has already
  // refused the other case as a change.
  refuse_several(date, entries);
  const std::optional<WorkingLocationEntry> entry =
      entries.empty() ? std::nullopt : std::optional<WorkingLocationEntry>(entries.front());
  // A missing entry counts as "", so a day shown empty and still empty passes. A day shown empty
  // that now has an entry with an etag is refused, and so is one whose shown entry is gone.
  if (shown_etag && *shown_etag != (entry ? entry->etag : std::string())) throw changed();
  const std::string existing = entry ? entry->id : std::string();
  auto& api = this->api();
  const json written = calendar::wrapped("set_working_location failed: ", [&] {
    // The write has no id to replace on an empty day, so it inserts; otherwise it overwrites the
    // one entry found, and the old kind's properties go with it.
    if (existing.empty()) return api.post(calendar::events_path("primary"), body);
    try {
      // The etag comes from the listing read just above, which covers a change landing between
      // that read and this write. The service's 412 then gives the same refusal as the comparison
      // before it.
      return api.put(calendar::event_path("primary", existing), body, {}, entry->etag);
    } catch (const GoogleApiError& e) {
      if (e.status() == 412) throw changed();
      throw;
    }
  });
  calendar::calendar_logger()->info("set_working_location: {} on {} ({})", location, date,
                                    existing.empty() ? "created new entry" : "replaced existing entry");
  return calendar::parse_event(written, "primary");
}

}  // namespace corvane::connectors
