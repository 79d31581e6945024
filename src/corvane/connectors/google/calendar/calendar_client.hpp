// CalendarClient: the blocking client of Calendar v3 the Calendar connector
// calls on worker threads. It turns calendar, event, colour and free/busy
// payloads into the plain records of calendar_records.hpp and carries the
// calendar-specific write logic: time-zone defaults, rooms, Meet requests,
// the three edit scopes of a recurring event (with the split of a series),
// out-of-office events and the one-per-day working location. Sign-in, the
// token file and per-thread API handles come from the shared Google base.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/connectors/google/calendar/calendar_records.hpp"
#include "corvane/call/service_client_error.hpp"

namespace corvane::connectors {

class GoogleApi;
template <class ClientError>
class GoogleClient;

class CalendarClientError : public ServiceClientError {
 public:
  using ServiceClientError::ServiceClientError;
};

// The colour id for an id ("1".."11", no leading zero) or a colour name in
// any case, the value trimmed first; CalendarClientError otherwise.
std::string normalize_event_color(std::string_view color);

// A new event. Optional strings are left out of the request when empty.
struct NewCalendarEvent {
  std::string title{};
  std::string start_time{};
  std::string end_time{};
  std::string description{};
  std::vector<std::string> attendees{};  // addresses
  std::string location{};
  bool add_google_meet = false;
  std::vector<std::string> room_emails{};
  std::string color{};       // id or name
  std::string recurrence{};  // RRULE/EXDATE/... lines, one per line
  // The calendar's IANA time zone: a time without a zone is in it, and a
  // recurring event repeats in it. Empty: read from the calendar.
  std::string time_zone{};
};

// Changes to an existing event; an absent value leaves its field as it is.
struct CalendarEventChanges {
  std::optional<std::string> title{};
  std::optional<std::string> start_time{};
  std::optional<std::string> end_time{};
  std::optional<std::string> description{};
  std::optional<std::string> location{};
  bool add_google_meet = false;
  // A non-empty list replaces every room attendee.
  std::optional<std::vector<std::string>> room_emails{};
  std::optional<std::string> color{};  // id or name
  // As NewCalendarEvent's: the zone of a time given without one.
  std::string time_zone{};
  // The named event as its card showed it: the write carries its etag as
  // If-Match, so the service refuses an event changed since, and one read
  // without an etag is compared whole just before the write. Absent: the
  // write carries the etag of its own read.
  std::optional<CalendarEvent> shown{};
  // With scope "following" on an occurrence: the etag of the series' own
  // event when the card was built. The series is split only as it was then.
  std::optional<std::string> shown_series_etag{};
};

class CalendarClient {
 public:
  inline static constexpr std::string_view DEFAULT_API_ROOT = "https://www.googleapis.com";

  // `client_config` is {"installed": <bundle's google section>} or empty; a
  // non-empty `api_root` overrides the section's. Touches neither network
  // nor disk.
  CalendarClient(const nlohmann::json& client_config, std::filesystem::path token_path, std::string api_root = {});
  virtual ~CalendarClient();
  CalendarClient(const CalendarClient&) = delete;
  CalendarClient& operator=(const CalendarClient&) = delete;

  virtual void authorize_interactive();
  // The primary calendar's id (the account's address), "unknown" when none.
  virtual std::string check_connection();

  // The first page of the person's calendar list.
  virtual std::vector<CalendarListEntry> list_calendars();
  virtual CalendarListEntry get_calendar(const std::string& calendar_id);
  // The calendar's IANA time zone ("Europe/Berlin"), "UTC" when it names
  // none. Works for any calendar the account can see, listed or not.
  virtual std::string get_time_zone(const std::string& calendar_id);
  // The event palette, ordered by the ids' integer values.
  virtual std::vector<EventColor> list_event_colors();
  // One page of single events ordered by start; `max_results` is held
  // between 1 and 250.
  virtual std::vector<CalendarEvent> list_events(const std::string& calendar_id,
                                                 const nlohmann::json& max_results = 20,
                                                 const std::string& time_min = {}, const std::string& time_max = {},
                                                 const std::string& query = {});
  virtual CalendarEvent get_event(const std::string& calendar_id, const std::string& event_id);
  // One result per address, in request order.
  virtual std::vector<FreeBusyResult> get_free_busy(const std::vector<std::string>& emails,
                                                    const std::string& time_min, const std::string& time_max);
  // Events of every readable calendar, busy periods for the others; never
  // fails for one address.
  virtual std::vector<ColleagueSchedule> get_colleagues_schedule(const std::vector<std::string>& emails,
                                                                 const std::string& time_min,
                                                                 const std::string& time_max);

  virtual CalendarEvent create_event(const std::string& calendar_id, const NewCalendarEvent& event);
  // `scope` is "this", "all" or "following" (which splits the series and
  // returns the new one; from the series' first occurrence or its master
  // it updates the whole series in place). A failed split writes the
  // master's recurrence back before the failure is raised. With "all" on
  // an occurrence, new times move the series by the occurrence's change in
  // time of day and duration; the series keeps its first date.
  // `send_updates` is "", "all", "none" or "externalOnly".
  virtual CalendarEvent update_event(const std::string& calendar_id, const std::string& event_id,
                                     const CalendarEventChanges& changes, const std::string& scope = "this",
                                     const std::string& send_updates = {});
  // `shown`, when given, is the named event as its card showed it: an
  // event changed since is not deleted (WriteNotCompletedError), as for
  // CalendarEventChanges::shown. `shown_series_etag`, when given, is the
  // etag of the series' own event when that card was built: scopes "all"
  // and "following" on an occurrence change the series against it.
  virtual void delete_event(const std::string& calendar_id, const std::string& event_id,
                            const std::string& scope = "this", const std::string& send_updates = {},
                            const std::optional<CalendarEvent>& shown = std::nullopt,
                            const std::optional<std::string>& shown_series_etag = std::nullopt);
  // The occurrences of a series from `from_start` on (a date or date-time)
  // that were changed by hand, each with what was changed ("moved from
  // <start>", "retitled", "description edited", "guests edited", "location
  // edited"): splitting the series there cannot carry them into the new one.
  struct ChangedOccurrence {
    CalendarEvent event;
    std::vector<std::string> edits;
  };
  virtual std::vector<ChangedOccurrence> changed_occurrences(const std::string& calendar_id,
                                                             const std::string& master_id,
                                                             const std::string& from_start);
  // `shown` as for delete_event.
  virtual CalendarEvent set_event_visibility(const std::string& calendar_id, const std::string& event_id,
                                             const std::string& visibility,
                                             const std::optional<CalendarEvent>& shown = std::nullopt);
  virtual CalendarEvent set_event_color(const std::string& calendar_id, const std::string& event_id,
                                        const std::string& color,
                                        const std::optional<CalendarEvent>& shown = std::nullopt);
  // A time without a zone is in `time_zone`, else in the primary calendar's.
  virtual CalendarEvent create_out_of_office(const std::string& title, const std::string& start_time,
                                             const std::string& end_time, const std::string& decline_message = {},
                                             const std::string& time_zone = {});
  // The day's working-location entry on the primary calendar, read from
  // every page; a day holding more than one is refused naming them
  // (InvalidValueError), as a write would replace only one.
  struct WorkingLocationEntry {
    std::string id;
    std::string etag;
    std::string kind;  // "office", "home" or the service's own type
    std::string label;
  };
  virtual std::optional<WorkingLocationEntry> working_location_on(const std::string& date);
  // `location` is "office" or "home"; building id and label apply to an
  // office only. Replaces the day's entry on the primary calendar, with
  // its etag as If-Match. `shown_etag`, when given, is the etag of the
  // entry its card showed (empty: the card showed none): a day whose entry
  // differs now is not written (WriteNotCompletedError).
  virtual CalendarEvent set_working_location(const std::string& date, const std::string& location,
                                             const std::string& building_id = {}, const std::string& label = {},
                                             const std::optional<std::string>& shown_etag = std::nullopt);

  const std::filesystem::path& token_path() const;

 private:
  std::vector<WorkingLocationEntry> working_locations(const std::string& date);
  GoogleApi& api();
  // The zone for times given without one: `given`, else the calendar's,
  // read once and only when first asked for.
  std::function<std::string()> zone_source(const std::string& calendar_id, const std::string& given);
  CalendarEvent update_in_place(const std::string& calendar_id, const std::string& target, nlohmann::json body,
                                const CalendarEventChanges& changes, const std::optional<std::string>& color_id,
                                const std::string& send_updates);
  CalendarEvent update_following(const std::string& calendar_id, const std::string& event_id,
                                 const nlohmann::json& fetched, const CalendarEventChanges& changes,
                                 const std::optional<std::string>& color_id, const std::string& send_updates);
  // The occurrences of a series that start before `point`, by the
  // service's instance listing: all the rule generated, and those not
  // removed since.
  struct Occurrences {
    long long generated = 0;
    long long remaining = 0;
  };
  Occurrences occurrences_before(const std::string& calendar_id, const std::string& master_id,
                               const nlohmann::json& point, const std::string& operation);
  // Writes the master's recurrence back after a failed split; logs the outcome.
  void restore_series(const std::string& calendar_id, const std::string& master_id, nlohmann::json truncated,
                      const nlohmann::json& original_recurrence,
                      const std::vector<std::pair<std::string, std::string>>& notify);

  std::unique_ptr<GoogleClient<CalendarClientError>> auth_;
};

}  // namespace corvane::connectors
