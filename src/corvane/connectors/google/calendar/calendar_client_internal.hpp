// Helpers shared by the CalendarClient's source files: the error wrapping
// each service request goes through, the Calendar paths, and the time and
// recurrence arithmetic behind the time-zone rule and the series split.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/connectors/google/calendar/calendar_client.hpp"
#include "corvane/connectors/google/common/google_api.hpp"
#include "corvane/logging/logging.hpp"

namespace corvane::connectors::calendar {

inline const auto& calendar_logger() {
  static const auto logger = get_logger("corvane.calendar");
  return logger;
}

std::string calendar_path(const std::string& calendar_id);
std::string events_path(const std::string& calendar_id);
std::string event_path(const std::string& calendar_id, const std::string& event_id);

// Runs one service request; an error answer of the service becomes
// "<prefix><error>". A request that got no answer at all (status 0) passes
// through unchanged, as does every other failure.
template <class F>
auto wrapped(const std::string& prefix, F&& call) -> decltype(call()) {
  try {
    return call();
  } catch (const GoogleApiError& e) {
    if (e.status() == 0) throw;
    std::throw_with_nested(CalendarClientError(prefix + e.what()));
  }
}

// An ISO 8601 date ("2026-07-10") or date-time ("2026-07-10T09:00",
// "...:00.5Z", "...:00+02:00"). `local` is the wall time as written;
// `offset` is set when a zone (Z or an offset) was given.
struct IsoTime {
  std::chrono::sys_seconds local;
  std::optional<std::chrono::seconds> offset;
  bool date_only = false;
};
std::optional<IsoTime> parse_iso_time(std::string_view text);

// Whether a time argument carries its own zone.
bool has_zone(std::string_view value);

// {dateTime: value}, with timeZone `zone` when the value carries no zone
// (it is a wall time there) or the event recurs (the service expands a
// series in a named zone; an offset value is converted into it).
nlohmann::json time_entry(const std::string& value, const std::string& zone, bool recurring);

// A series moved through one of its occurrences (scope "all"): its own
// first start and end, and the occurrence's slot in it (original start)
// and its current times. Texts as the service writes them.
struct SeriesMove {
  std::string master_start;
  std::string master_end;
  std::string original_start;
  std::string occurrence_start;
  std::string occurrence_end;
};
struct SeriesTimes {
  std::optional<std::string> start;
  std::optional<std::string> end;
};
// The series' new first start and end for a new start and/or end given on
// the occurrence: the first start keeps its date and takes the change in
// time of day from the occurrence's slot to the new start; the end follows
// at the duration the occurrence would have. A given time without a zone
// is read in the occurrence's own offset. Results are written in the
// first start's form. Throws InvalidValueError naming a time that does not
// parse.
SeriesTimes series_times(const SeriesMove& series, const std::optional<std::string>& start,
                         const std::optional<std::string>& end);

// The last moment of a series that ends before the instance starting at
// `point` (an event's start or originalStartTime): the day before for a
// date, one second before in UTC for a date-time. Throws InvalidValueError
// when the point does not parse.
std::string until_before(const nlohmann::json& point);

// The split point as an RFC 3339 time in UTC ("2026-07-10T09:00:00Z"; a
// date stands for its midnight), for the service's time bounds. Throws
// InvalidValueError as until_before does.
std::string utc_bound(const nlohmann::json& point);

// RRULE lines with their end replaced by UNTIL=<cut_off>; other lines kept.
std::vector<std::string> truncate_recurrence(const nlohmann::json& recurrence, const std::string& cut_off);
// The recurrence of a series' new half, where `kept` occurrences stay with
// the old half: RRULE lines keep their UNTIL and count down their COUNT by
// `kept`, so a finite series stays finite; EXDATE lines are carried over so
// removed occurrences stay removed; RDATE and EXRULE lines stay behind.
std::vector<std::string> continuing_recurrence(const nlohmann::json& recurrence, long long kept);

// A Meet create request with a fresh random request id.
nlohmann::json meet_request();

// The event fields the caller changes, applied to a fetched body. A new
// time without a zone takes `zone()`'s, as does one whose entry names no
// zone yet; `zone` is called only then.
void apply_event_changes(nlohmann::json& body, const CalendarEventChanges& changes,
                         const std::optional<std::string>& color_id, const std::function<std::string()>& zone);

}  // namespace corvane::connectors::calendar
