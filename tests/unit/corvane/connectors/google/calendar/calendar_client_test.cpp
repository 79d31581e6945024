// CalendarClient against the Calendar and OAuth fakes: reading payloads into
// records, the requests each operation sends, recurring-series edits in
// their three scopes, and the error texts.
#include "corvane/connectors/google/calendar/calendar_client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>

#include "corvane/connectors/google/calendar/calendar_client_internal.hpp"
#include "corvane/connectors/google/common/google_auth.hpp"
#include "corvane/errors.hpp"
#include "corvane/call/service_client_error.hpp"
#include "corvane/connectors/google_client_fixture.hpp"
#include "fakes/calendar_fake.hpp"
#include "corvane/connectors/wrong_shapes.hpp"
#include "test_support.hpp"

namespace corvane::connectors {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The client's error texts take the status and error.message from such a body, which gives "HTTP
// 500: Backend Error" throughout these tests.
const std::string BACKEND_ERROR = R"({"error":{"code":500,"message":"Backend Error","status":"INTERNAL"}})";
// The fake matches request paths by prefix, so looking up "PUT" with EVENTS also finds a PUT to
// EVENTS + "/m1". Tests append the id where they need one particular event.
const std::string EVENTS = "/calendar/v3/calendars/primary/events";

// Returns the text of a CalendarClientError, or "" on success. An InvalidValueError is not caught
// here, which is why tests that expect one use EXPECT_THROW or a catch of their own.
template <class F>
std::string error_of(F&& operation) {
  try {
    operation();
  } catch (const CalendarClientError& e) {
    return e.what();
  }
  return "";
}

// Lists the keys in the order in which the object yields them. It is a template because the
// records' to_json() results keep insertion order, whereas a plain nlohmann::json sorts its keys
// and would hide a wrong order.
template <class J>
std::vector<std::string> keys_of(const J& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// A weekly series on primary and its second instance.
json weekly_master() {
  // Ten weekly occurrences from 2026-07-03 at 09:00 UTC, with the one on 2026-07-17 excluded. The
  // etag's quotation marks are part of its value and have to come back unchanged in If-Match.
  return {{"id", "m1"},
          {"summary", "Standup"},
          {"start", {{"dateTime", "2026-07-03T09:00:00Z"}, {"timeZone", "Europe/Berlin"}}},
          {"end", {{"dateTime", "2026-07-03T09:15:00Z"}, {"timeZone", "Europe/Berlin"}}},
          {"recurrence", {"RRULE:FREQ=WEEKLY;COUNT=10", "EXDATE:20260717T090000Z"}},
          {"attendees", json::array({{{"email", "ann@example.com"}}})},
          {"etag", "\"e1\""},
          {"iCalUID", "m1@example.com"},
          {"sequence", 2}};
}

json weekly_instance() {
  // Its start, 11:00 at +02:00, is 09:00 UTC, exactly one week after the master's. It also carries
  // conference data and a Meet link, so a split has to decide what the new series takes over.
  return {{"id", "occ-0710"},
          {"summary", "Standup"},
          {"start", {{"dateTime", "2026-07-10T11:00:00+02:00"}}},
          {"end", {{"dateTime", "2026-07-10T11:15:00+02:00"}}},
          {"recurringEventId", "m1"},
          {"originalStartTime", {{"dateTime", "2026-07-10T11:00:00+02:00"}}},
          {"conferenceData", {{"conferenceId", "old"}}},
          {"hangoutLink", "https://meet.example/old"}};
}

// An occurrence of `master` as the instance listing gives it.
json weekly_occurrence(const std::string& master, const std::string& start, const std::string& status = "confirmed") {
  // The id joins master and start, for example "m1_2026-07-03T09:00:00Z", and tests spell such ids
  // out. A status of "cancelled" makes it a removed occurrence.
  return {{"id", master + "_" + start},
          {"summary", "Standup"},
          {"start", {{"dateTime", start}}},
          {"end", {{"dateTime", start}}},
          {"recurringEventId", master},
          {"originalStartTime", {{"dateTime", start}}},
          {"status", status}};
}

class CalendarClientTest : public testing::GoogleClientTest<fakes::CalendarFake> {
 protected:
  CalendarClientTest() : GoogleClientTest(CALENDAR_SCOPES, "credentials/calendar_token.json") {}

  CalendarClient& client() {
    // Built on first use and then kept, so the calls of one test run on the same client.
    if (!client_) client_ = std::make_unique<CalendarClient>(client_config(), token_path_);
    return *client_;
  }

  // "GET /path" per request, in order.
  std::vector<std::string> calls() const {
    // Comparing this list whole checks the order of the calls and also that no further request was
    // made.
    std::vector<std::string> out;
    for (const auto& request : service_requests()) out.push_back(request.method + " " + request.path);
    return out;
  }

  // Deleting a series deletes its instances too.
  void clear_calendar() {
    // The list is taken before the deletions start, and deleting a master removes its instances
    // with it. Without the has_event check, the loop would then delete an event that is gone and
    // get a 404. The deletions go through the client and are logged, so callers clear the request
    // log afterwards.
    for (const auto& event : calendar_.events("primary")) {
      if (calendar_.has_event("primary", event["id"])) client().delete_event("primary", event["id"], "this");
    }
  }

  // The series, its first occurrence and its second (occ-0710).
  void seed_series() {
    calendar_.add_event("primary", weekly_master());
    calendar_.add_event("primary", weekly_occurrence("m1", "2026-07-03T09:00:00Z"));
    calendar_.add_event("primary", weekly_instance());
  }

  fakes::CalendarFake& calendar_ = service_;
  std::unique_ptr<CalendarClient> client_;
};

TEST(CalendarRecords, ReadsEventPayloads) {
  struct Case {
    std::string name;
    json payload;
    std::function<void(const CalendarEvent&)> check;
  };
  // The first payload sets traps for the reader: the phone entry point comes before the video one,
  // the second guest has only an address, and the original start is a date while the event itself
  // is timed.
  const std::vector<Case> cases = {
      {"full timed event",
       {{"id", "e1"},
        {"summary", "Review"},
        {"description", "Notes"},
        {"start", {{"dateTime", "2026-07-10T09:00:00+02:00"}}},
        {"end", {{"dateTime", "2026-07-10T10:00:00+02:00"}}},
        {"organizer", {{"email", "boss@example.com"}}},
        {"attendees", json::array({{{"email", "a@example.com"}, {"displayName", "A"}, {"responseStatus", "accepted"},
                                    {"organizer", true}},
                                   {{"email", "b@example.com"}}})},
        {"conferenceData",
         {{"entryPoints", json::array({{{"entryPointType", "phone"}, {"uri", "tel:+1"}},
                                       {{"entryPointType", "video"}, {"uri", "https://meet.example/x"}}})}}},
        {"attachments", json::array({{{"fileId", "f1"}, {"title", "Notes"}, {"mimeType", "text/plain"},
                                      {"fileUrl", "https://drive.example/f1"}}})},
        {"visibility", "private"},
        {"colorId", "11"},
        {"recurringEventId", "m"},
        {"originalStartTime", {{"date", "2026-07-10"}}}},
       [](const CalendarEvent& e) {
         EXPECT_FALSE(e.all_day);
         EXPECT_EQ(e.start_time, "2026-07-10T09:00:00+02:00");
         EXPECT_EQ(e.organizer_email, "boss@example.com");
         ASSERT_EQ(e.attendees.size(), 2u);
         EXPECT_EQ(e.attendees[0], (CalendarAttendee{"a@example.com", "A", "accepted", true}));
         // A guest with no name and no answer gets an empty name and "needsAction", and is not
         // taken for the organizer.
         EXPECT_EQ(e.attendees[1], (CalendarAttendee{"b@example.com", "", "needsAction", false}));
         // The link is the entry point of type video, although the phone number is listed first.
         EXPECT_EQ(e.conference_link, "https://meet.example/x");
         ASSERT_EQ(e.attachments.size(), 1u);
         EXPECT_EQ(e.attachments[0].file_id, "f1");
         EXPECT_EQ(e.attachments[0].icon_link, "");
         // The payload has no status, so this is the default.
         EXPECT_EQ(e.status, "confirmed");
         EXPECT_EQ(e.visibility, "private");
         EXPECT_EQ(e.color_id, "11");
         EXPECT_EQ(e.original_start_time, "2026-07-10");
         EXPECT_EQ(e.short_summary(), "Review (2026-07-10T09:00:00+02:00)");
       }},
      {"all-day event",
       {{"id", "d"}, {"start", {{"date", "2026-07-10"}}}, {"end", {{"date", "2026-07-11"}}}},
       [](const CalendarEvent& e) {
         // The event counts as all-day because its start has a date and no dateTime. The end date
         // is exclusive in the Calendar API, so this event covers 2026-07-10 alone.
         EXPECT_TRUE(e.all_day);
         EXPECT_EQ(e.start_time, "2026-07-10");
         EXPECT_EQ(e.end_time, "2026-07-11");
       }},
      {"no guests, nulls and defaults",
       {{"id", "n"}, {"organizer", {{"email", "me@example.com"}}}, {"attendees", nullptr}, {"recurrence", nullptr},
        {"attachments", nullptr}},
       [](const CalendarEvent& e) {
         // Null where a list belongs reads as an empty list, just like a missing key.
         EXPECT_TRUE(e.attendees.empty());
         EXPECT_TRUE(e.recurrence.empty());
         EXPECT_TRUE(e.attachments.empty());
         EXPECT_EQ(e.organizer_email, "me@example.com");
         EXPECT_EQ(e.visibility, "default");
         EXPECT_EQ(e.start_time, "");
         // Without a start the event is not taken for an all-day one; its start time is simply
         // empty.
         EXPECT_FALSE(e.all_day);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The payloads do not name their calendar, so the id has to come from the second argument.
    const CalendarEvent event = calendar::parse_event(c.payload, "cal-given");
    EXPECT_EQ(event.calendar_id, "cal-given");
    c.check(event);
  }
  // Even an empty payload yields the full set of keys, so a reader of the result never has to
  // allow for a missing one.
  EXPECT_EQ(keys_of(calendar::parse_event(json::object(), "c").to_json()),
            (std::vector<std::string>{"id", "calendar_id", "title", "description", "start_time", "end_time", "all_day",
                                      "organizer_email", "attendees", "location", "hangout_link", "conference_link",
                                      "status", "html_link", "attachments", "visibility", "color_id", "recurrence",
                                      "recurring_event_id", "original_start_time"}));
}

TEST(CalendarRecords, JsonFormsKeepFieldOrder) {
  // Default-constructed records are enough here, because the keys are written whatever the values
  // are.
  EXPECT_EQ(keys_of(CalendarListEntry{}.to_json()),
            (std::vector<std::string>{"id", "summary", "description", "primary", "access_role"}));
  EXPECT_EQ(keys_of(CalendarRoom{}.to_json()),
            (std::vector<std::string>{"resource_id", "resource_name", "resource_email", "building_id", "floor_name",
                                      "capacity", "description"}));
  EXPECT_EQ(keys_of(CalendarAttendee{}.to_json()),
            (std::vector<std::string>{"email", "display_name", "response_status", "organizer"}));
  EXPECT_EQ(keys_of(EventColor{}.to_json()), (std::vector<std::string>{"id", "name", "background", "foreground"}));
  EXPECT_EQ((FreeBusyResult{"a@x", {{"s", "e"}}}.to_json().dump()), R"({"email":"a@x","busy":[{"start":"s","end":"e"}]})");

  CalendarEvent event = calendar::parse_event({{"id", "e"}, {"summary", "T"}, {"start", {{"date", "2026-01-01"}}}}, "c");
  struct Case {
    std::string name;
    ColleagueSchedule schedule;
    std::string expected;
  };
  // The source decides which one of events, busy and error is written. Events appear in a short
  // form with six keys, without guests, description or links.
  const std::vector<Case> cases = {
      {"events", {.email = "a", .source = "events", .events = {event}},
       R"({"email":"a","source":"events","events":[{"id":"e","title":"T","start_time":"2026-01-01","end_time":"",)"
       R"("status":"confirmed","all_day":true}]})"},
      {"free_busy", {.email = "b", .source = "free_busy", .busy = {{"s", "e"}}},
       R"({"email":"b","source":"free_busy","busy":[{"start":"s","end":"e"}]})"},
      {"error", {.email = "c", .source = "error", .error = "boom"}, R"({"email":"c","source":"error","error":"boom"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.schedule.to_json().dump(), c.expected);
  }
}

TEST(CalendarColors, NormalisesIdsAndNames) {
  struct Case {
    std::string input;
    std::string expected;  // "" = fails
  };
  // Names are trimmed and compared without regard to case, so " tomato " and "TOMATO" both give
  // 11. Ids have to match exactly: "01" is refused although it reads as 1, and 12 lies outside the
  // range.
  const std::vector<Case> cases = {{"11", "11"}, {"1", "1"},      {" tomato ", "11"}, {"Tomato", "11"},
                                   {"TOMATO", "11"}, {"peacock", "7"}, {"01", ""},        {"12", ""},
                                   {"", ""},       {"Red", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    if (!c.expected.empty()) {
      EXPECT_EQ(normalize_event_color(c.input), c.expected);
    } else {
      // The message quotes the input as it was given, which the empty string shows as a pair of
      // quotes.
      EXPECT_EQ(error_of([&] { normalize_event_color(c.input); }),
                "color must be an event color id (1-11) or name (Lavender, Sage, Grape, Flamingo, Banana, Tangerine, "
                "Peacock, Graphite, Blueberry, Basil, Tomato), got '" +
                    c.input + "'");
    }
  }
}

TEST(CalendarTimes, ZonesAndCutOffs) {
  struct ZoneCase {
    std::string value;
    bool zoned;
  };
  // A time counts as zoned only when the whole value reads as a date-time with an offset.
  // "2026-02-30T09:00:00Z" ends in Z but names a day that does not exist, so it is not zoned.
  for (const auto& c : std::vector<ZoneCase>{{"2026-07-10T09:00:00Z", true},
                                             {"2026-07-10T09:00:00+02:00", true},
                                             {"2026-07-10T09:00:00.250-0500", true},
                                             {"2026-07-10T09:00:00", false},
                                             {"2026-07-10", false},
                                             {"tomorrow at nine", false},
                                             {"2026-02-30T09:00:00Z", false}}) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(calendar::has_zone(c.value), c.zoned);
    // For a single event the given zone is added only when the value has none of its own:
    // "2026-07-10T09:00:00" gets Europe/Berlin, the same time with Z does not. The value itself is
    // passed on unchanged, even when it is unreadable.
    const json single = calendar::time_entry(c.value, "Europe/Berlin", false);
    EXPECT_EQ(single["dateTime"], c.value);
    EXPECT_EQ(single.contains("timeZone"), !c.zoned);
    // A series always names the zone it repeats in.
    EXPECT_EQ(calendar::time_entry(c.value, "Europe/Berlin", true),
              (json{{"dateTime", c.value}, {"timeZone", "Europe/Berlin"}}));
  }

  struct CutCase {
    json point;
    std::string expected;
  };
  // UNTIL is inclusive, so the cut has to fall just before the split point. A date steps back one
  // day, 2026-03-01 to 20260228. A time is turned into UTC and loses one second: 11:00 at +02:00
  // is 09:00 UTC, which gives 085959Z. A time without a zone is read as UTC.
  for (const auto& c : std::vector<CutCase>{{{{"date", "2026-07-10"}}, "20260709"},
                                            {{{"date", "2026-03-01"}}, "20260228"},
                                            {{{"dateTime", "2026-07-10T11:00:00+02:00"}}, "20260710T085959Z"},
                                            {{{"dateTime", "2026-07-10T09:00:00Z"}}, "20260710T085959Z"},
                                            {{{"dateTime", "2026-01-01T00:00:00"}}, "20251231T235959Z"},
                                            {{{"dateTime", "2026-07-10T00:30:00-03:00"}}, "20260710T032959Z"}}) {
    SCOPED_TRACE(c.point.dump());
    EXPECT_EQ(calendar::until_before(c.point), c.expected);
  }
  // An unreadable or missing point throws, so a series is never cut at a guessed place.
  EXPECT_THROW(calendar::until_before(json{{"dateTime", "soon"}}), InvalidValueError);
  EXPECT_THROW(calendar::until_before(json::object()), InvalidValueError);
}

TEST(CalendarTimes, SeriesMovesByTheOccurrencesTimeOfDay) {
  // A weekly series begun 2026-07-03 at 09:00 UTC (11:00 in Berlin), and its
  // occurrence of 2026-07-10 as the service writes it, in Berlin's offset.
  const calendar::SeriesMove summer{"2026-07-03T09:00:00Z", "2026-07-03T09:15:00Z", "2026-07-10T11:00:00+02:00",
                                    "2026-07-10T11:00:00+02:00", "2026-07-10T11:15:00+02:00"};
  // Begun in winter: the occurrence's offset differs from the first's.
  const calendar::SeriesMove winter{"2026-01-02T09:00:00+01:00", "2026-01-02T09:30:00+01:00",
                                    "2026-07-10T09:00:00+02:00", "2026-07-10T09:00:00+02:00",
                                    "2026-07-10T09:30:00+02:00"};
  // An occurrence moved on its own to 12:00 keeps its slot at 11:00.
  calendar::SeriesMove moved = summer;
  moved.occurrence_start = "2026-07-10T12:00:00+02:00";
  moved.occurrence_end = "2026-07-10T12:45:00+02:00";
  using Opt = std::optional<std::string>;
  // An empty start or end means that the caller leaves that side alone. An empty expected value
  // means that the series keeps its own.
  struct Case {
    std::string name;
    calendar::SeriesMove series;
    Opt start, end, expected_start, expected_end;
  };
  // The shift is the new time of day less the occurrence's slot. In the first row 12:30 less 11:00
  // is an hour and a half, so 09:00 UTC becomes 10:30. In the fourth, 01:00 less 11:00 is ten
  // hours back, which lands on the evening before in UTC. In the winter row the clock moves from
  // 09:00 to 10:00, and the series keeps its own +01:00.
  const std::vector<Case> cases = {
      {"an hour and a half later", summer, "2026-07-10T12:30:00+02:00", "2026-07-10T13:30:00+02:00",
       "2026-07-03T10:30:00Z", "2026-07-03T11:30:00Z"},
      {"without a zone: in the occurrence's offset", summer, "2026-07-10T12:30:00", "2026-07-10T13:00:00",
       "2026-07-03T10:30:00Z", "2026-07-03T11:00:00Z"},
      {"another day and zone: the time of day only", summer, "2026-07-11T10:30:00Z", "2026-07-11T11:00:00Z",
       "2026-07-03T10:30:00Z", "2026-07-03T11:00:00Z"},
      {"past midnight in UTC", summer, "2026-07-10T01:00:00+02:00", "2026-07-10T01:30:00+02:00",
       "2026-07-02T23:00:00Z", "2026-07-02T23:30:00Z"},
      {"only a longer end", summer, std::nullopt, "2026-07-10T12:00:00+02:00", std::nullopt, "2026-07-03T10:00:00Z"},
      {"only the start: the end stays where it was", summer, "2026-07-10T10:30:00+02:00", std::nullopt,
       "2026-07-03T08:30:00Z", "2026-07-03T09:15:00Z"},
      {"across daylight saving: the same wall clock", winter, "2026-07-10T10:00:00+02:00",
       "2026-07-10T10:30:00+02:00", "2026-01-02T10:00:00+01:00", "2026-01-02T10:30:00+01:00"},
      {"from a moved occurrence: its slot counts", moved, "2026-07-10T12:00:00+02:00", std::nullopt,
       "2026-07-03T10:00:00Z", "2026-07-03T10:45:00Z"},
      {"nothing new", summer, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // When only the start is given, the end follows the occurrence's present end. For the moved
    // occurrence that is 12:45 at +02:00, hence 10:45 UTC, and not the 09:15 stored on the series.
    const auto times = calendar::series_times(c.series, c.start, c.end);
    EXPECT_EQ(times.start, c.expected_start);
    EXPECT_EQ(times.end, c.expected_end);
  }
  try {
    calendar::series_times(summer, "soon", std::nullopt);
    ADD_FAILURE() << "an unreadable start was taken";
  } catch (const InvalidValueError& e) {
    EXPECT_STREQ(e.what(), "start_time must be an ISO 8601 date or date-time, got 'soon'");
  }
}

TEST(CalendarTimes, RewritesRecurrenceLines) {
  // One list serves both halves of a split. It holds a counted rule, a rule with an end date and
  // an empty part between two semicolons, and the other kinds of line: EXDATE with and without a
  // zone, RDATE and EXRULE.
  const json lines = {"RRULE:FREQ=WEEKLY;COUNT=10", "EXDATE:20260717T090000Z", "RRULE:FREQ=DAILY;;UNTIL=20270101;BYDAY=MO",
                      "RDATE:20260801", "EXDATE;TZID=Europe/Berlin:20260724T110000", "EXRULE:FREQ=MONTHLY"};
  // In each RRULE the old COUNT or UNTIL is taken out and the new UNTIL goes at the end, since a
  // rule may not hold both. The empty part disappears as well. Lines that are not RRULEs are
  // passed on as they are.
  EXPECT_EQ(calendar::truncate_recurrence(lines, "20260710T085959Z"),
            (std::vector<std::string>{"RRULE:FREQ=WEEKLY;UNTIL=20260710T085959Z", "EXDATE:20260717T090000Z",
                                      "RRULE:FREQ=DAILY;BYDAY=MO;UNTIL=20260710T085959Z", "RDATE:20260801",
                                      "EXDATE;TZID=Europe/Berlin:20260724T110000", "EXRULE:FREQ=MONTHLY"}));
  // The new half keeps the series' end and the removed occurrences.
  EXPECT_EQ(calendar::continuing_recurrence(lines, 3),
            (std::vector<std::string>{"RRULE:FREQ=WEEKLY;COUNT=7", "EXDATE:20260717T090000Z",
                                      "RRULE:FREQ=DAILY;UNTIL=20270101;BYDAY=MO",
                                      "EXDATE;TZID=Europe/Berlin:20260724T110000"}));
  // In the continuing half above, COUNT=10 with three kept gives COUNT=7, and an UNTIL stays as it
  // was. The RDATE and EXRULE lines do not go along; the EXDATE lines do.
  struct Case {
    std::string rule;
    long long kept;
    std::string expected;
  };
  // The second value is how many occurrences stay with the old half: 5 less 4 leaves 1. A count
  // that cannot be read, or a rule without one, is left as it is.
  for (const auto& c : std::vector<Case>{{"RRULE:FREQ=DAILY;COUNT=5", 0, "RRULE:FREQ=DAILY;COUNT=5"},
                                         {"RRULE:FREQ=DAILY;COUNT=5", 4, "RRULE:FREQ=DAILY;COUNT=1"},
                                         // More kept than counted: the split instance itself still runs.
                                         {"RRULE:FREQ=DAILY;COUNT=5", 9, "RRULE:FREQ=DAILY;COUNT=1"},
                                         {"RRULE:FREQ=DAILY;COUNT=x", 2, "RRULE:FREQ=DAILY;COUNT=x"},
                                         {"RRULE:FREQ=DAILY", 2, "RRULE:FREQ=DAILY"}}) {
    SCOPED_TRACE(c.rule + " less " + std::to_string(c.kept));
    EXPECT_EQ(calendar::continuing_recurrence(json{c.rule}, c.kept), std::vector<std::string>{c.expected});
  }
  EXPECT_TRUE(calendar::continuing_recurrence(json(), 1).empty());
  // The bound is a UTC instant: 11:00 at +02:00 becomes 09:00Z, and a date becomes midnight UTC of
  // that day.
  EXPECT_EQ(calendar::utc_bound(json{{"dateTime", "2026-07-10T11:00:00+02:00"}}), "2026-07-10T09:00:00Z");
  EXPECT_EQ(calendar::utc_bound(json{{"date", "2026-07-10"}}), "2026-07-10T00:00:00Z");
}

TEST_F(CalendarClientTest, ChecksConnectionAndListsCalendars) {
  EXPECT_EQ(client().check_connection(), "me@example.com");
  // The check answers with the primary calendar's id, and with "unknown" when the service gives an
  // empty one.
  calendar_.set_primary_id("");
  EXPECT_EQ(client().check_connection(), "unknown");
  calendar_.set_primary_id("me@example.com");

  calendar_.add_calendar("team@group.example", "Team", "writer", "Shared");
  const auto calendars = client().list_calendars();
  ASSERT_EQ(calendars.size(), 2u);
  EXPECT_EQ(calendars[0], (CalendarListEntry{"me@example.com", "me@example.com", "", true, "owner"}));
  EXPECT_EQ(calendars[1], (CalendarListEntry{"team@group.example", "Team", "Shared", false, "writer"}));
  EXPECT_EQ(client().get_calendar("primary").id, "me@example.com");
  EXPECT_EQ(client().get_calendar("team@group.example").summary, "Team");

  // From here up to the empty-log check, missing ids have to be refused without a request.
  rest_.clear_requests();
  EXPECT_EQ(error_of([&] { client().get_calendar(""); }), "get_calendar requires a calendar_id");
  EXPECT_EQ(error_of([&] { client().get_event("primary", ""); }), "get_event requires calendar_id and event_id");
  EXPECT_EQ(error_of([&] { client().get_event("", "e"); }), "get_event requires calendar_id and event_id");
  EXPECT_TRUE(service_requests().empty());

  EXPECT_EQ(error_of([&] { client().get_calendar("nope"); }), "get_calendar(nope) failed: HTTP 404: Not Found");
  // The connection check reads the primary calendar, on the same path as get_calendar("primary"),
  // but reports failures in its own words.
  rest_.fail_next("GET", "/calendar/v3/calendars/primary", 500, BACKEND_ERROR);
  EXPECT_EQ(error_of([&] { client().check_connection(); }), "Calendar connection check failed: HTTP 500: Backend Error");
  rest_.fail_next("GET", "/calendar/v3/users/me/calendarList", 500, BACKEND_ERROR);
  EXPECT_EQ(error_of([&] { client().list_calendars(); }), "list_calendars failed: HTTP 500: Backend Error");
}

TEST_F(CalendarClientTest, ListsEventColorsInNumericOrder) {
  // As text the ids would sort 10, 11, 12, 9. Expecting 9 first shows that they are compared as
  // numbers.
  calendar_.set_event_palette({{"9", {{"background", "#9"}, {"foreground", "#f"}}},
                               {"10", {{"background", "#10"}, {"foreground", "#f"}}},
                               {"11", {{"background", "#11"}, {"foreground", "#f"}}},
                               {"12", {{"background", "#12"}, {"foreground", "#f"}}}});
  const auto colors = client().list_event_colors();
  ASSERT_EQ(colors.size(), 4u);
  EXPECT_EQ(colors[0], (EventColor{"9", "Blueberry", "#9", "#f"}));
  EXPECT_EQ(colors[1].name, "Basil");
  EXPECT_EQ(colors[2].name, "Tomato");
  // The service may offer a colour outside the eleven known names; its id then serves as the name.
  EXPECT_EQ(colors[3], (EventColor{"12", "12", "#12", "#f"}));
  rest_.fail_next("GET", "/calendar/v3/colors", 500, BACKEND_ERROR);
  EXPECT_EQ(error_of([&] { client().list_event_colors(); }), "list_event_colors failed: HTTP 500: Backend Error");
}

TEST_F(CalendarClientTest, ListsEventsWithClampedCountAndOptionalFilters) {
  // The later event is stored first, so finding "early" at the front of the unfiltered listing
  // below is not just storage order.
  calendar_.add_event("primary", {{"id", "late"}, {"summary", "Late sync"}, {"start", {{"dateTime", "2026-07-10T15:00:00Z"}}},
                                  {"end", {{"dateTime", "2026-07-10T16:00:00Z"}}}});
  calendar_.add_event("primary", {{"id", "early"}, {"summary", "Early"}, {"start", {{"dateTime", "2026-07-10T08:00:00Z"}}},
                                  {"end", {{"dateTime", "2026-07-10T09:00:00Z"}}}});
  struct Case {
    json max_results;
    std::string expected;
  };
  // The count is held within 1 to 250 and may also arrive as a string of digits: "7" is sent as 7.
  for (const auto& c : std::vector<Case>{{20, "20"}, {0, "1"}, {-3, "1"}, {1000, "250"}, {"7", "7"}}) {
    SCOPED_TRACE(c.max_results.dump());
    rest_.clear_requests();
    client().list_events("primary", c.max_results);
    const auto requests = service_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].query.at("maxResults"), c.expected);
    // The Calendar API accepts orderBy=startTime only together with singleEvents=true, which
    // expands series into their occurrences.
    EXPECT_EQ(requests[0].query.at("singleEvents"), "true");
    EXPECT_EQ(requests[0].query.at("orderBy"), "startTime");
    // Filters that were not given are left out of the query, not sent empty.
    EXPECT_FALSE(requests[0].query.contains("timeMin"));
    EXPECT_FALSE(requests[0].query.contains("q"));
  }

  const auto all = client().list_events("primary");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].id, "early");
  EXPECT_EQ(all[0].calendar_id, "primary");

  rest_.clear_requests();
  // The window opens at noon and the text is "sync", so the event at 15:00 matches on both counts
  // and the one at 08:00 on neither.
  const auto found = client().list_events("primary", 5, "2026-07-10T12:00:00Z", "2026-07-11T00:00:00Z", "sync");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].id, "late");
  const auto request = service_requests().at(0);
  EXPECT_EQ(request.query.at("timeMin"), "2026-07-10T12:00:00Z");
  EXPECT_EQ(request.query.at("timeMax"), "2026-07-11T00:00:00Z");
  EXPECT_EQ(request.query.at("q"), "sync");

  EXPECT_EQ(client().get_event("primary", "late").title, "Late sync");
  EXPECT_EQ(error_of([&] { client().get_event("primary", "gone"); }),
            "get_event(primary, gone) failed: HTTP 404: Not Found");
  EXPECT_EQ(error_of([&] { client().list_events("ghost@example.com"); }),
            "list_events(ghost@example.com) failed: HTTP 404: Not Found");
}

TEST_F(CalendarClientTest, QueriesFreeBusyInRequestOrder) {
  // Only the second address has busy times. The first is unknown to the fake, yet it has to come
  // back in its place, with an empty list.
  calendar_.set_busy("b@example.com", json::array({{{"start", "2026-07-10T09:00:00Z"}, {"end", "2026-07-10T10:00:00Z"}}}));
  const auto results = client().get_free_busy({"z@example.com", "b@example.com"}, "2026-07-10T00:00:00Z",
                                              "2026-07-11T00:00:00Z");
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0], (FreeBusyResult{"z@example.com", {}}));  // listed with errors only
  EXPECT_EQ(results[1], (FreeBusyResult{"b@example.com", {{"2026-07-10T09:00:00Z", "2026-07-10T10:00:00Z"}}}));
  // One request carries both addresses, in the order they were given.
  const json body = service_requests().at(0).json();
  EXPECT_EQ(body, (json{{"timeMin", "2026-07-10T00:00:00Z"},
                        {"timeMax", "2026-07-11T00:00:00Z"},
                        {"items", json::array({{{"id", "z@example.com"}}, {{"id", "b@example.com"}}})}}));

  rest_.clear_requests();
  EXPECT_EQ(error_of([&] { client().get_free_busy({}, "a", "b"); }), "get_free_busy requires a non-empty emails list");
  EXPECT_TRUE(service_requests().empty());
  rest_.fail_next("POST", "/calendar/v3/freeBusy", 500, BACKEND_ERROR);
  EXPECT_EQ(error_of([&] { client().get_free_busy({"a@example.com"}, "a", "b"); }),
            "get_free_busy failed: HTTP 500: Backend Error");
}

TEST_F(CalendarClientTest, ColleaguesScheduleFallsBackToFreeBusy) {
  // Calendars a and c can be read. Address b gets none, so its event listing fails and it can be
  // answered only from free/busy.
  for (const std::string who : {"a@example.com", "c@example.com"}) {
    calendar_.add_calendar(who, who);
    calendar_.add_event(who, {{"id", "ev-" + who}, {"summary", "Busy " + who},
                              {"start", {{"dateTime", "2026-07-10T09:00:00Z"}}},
                              {"end", {{"dateTime", "2026-07-10T10:00:00Z"}}}});
  }
  calendar_.set_busy("b@example.com", json::array({{{"start", "s"}, {"end", "e"}}}));
  const std::vector<std::string> emails = {"a@example.com", "b@example.com", "c@example.com"};
  auto schedule = client().get_colleagues_schedule(emails, "2026-07-10T00:00:00Z", "2026-07-11T00:00:00Z");
  ASSERT_EQ(schedule.size(), 3u);
  // The result is not in the order asked: a and c, whose events could be read, come first, and b
  // follows from the free/busy query.
  EXPECT_EQ(schedule[0].email, "a@example.com");
  EXPECT_EQ(schedule[0].source, "events");
  ASSERT_EQ(schedule[0].events.size(), 1u);
  EXPECT_EQ(schedule[0].events[0].title, "Busy a@example.com");
  EXPECT_EQ(schedule[1].email, "c@example.com");
  EXPECT_EQ(schedule[1].source, "events");
  EXPECT_EQ(schedule[2].email, "b@example.com");
  EXPECT_EQ(schedule[2].source, "free_busy");
  EXPECT_EQ(schedule[2].busy, (std::vector<FreeBusySlot>{{"s", "e"}}));
  // Each colleague's listing asks for at most 50 events. The addresses left over share a single
  // free/busy request, as the next check shows.
  EXPECT_EQ(service_requests().at(0).query.at("maxResults"), "50");
  EXPECT_EQ(rest_.requests_to("POST", "/calendar/v3/freeBusy").size(), 1u);

  // When the fallback fails as well, the call does not throw. Each address it was meant to cover
  // gets an entry with source "error" and the text, and a's events are still returned.
  rest_.fail_next("POST", "/calendar/v3/freeBusy", 500, BACKEND_ERROR);
  schedule = client().get_colleagues_schedule({"x@example.com", "a@example.com", "y@example.com"}, "a", "b");
  ASSERT_EQ(schedule.size(), 3u);
  EXPECT_EQ(schedule[0].source, "events");
  EXPECT_EQ(schedule[1].email, "x@example.com");
  EXPECT_EQ(schedule[1].source, "error");
  EXPECT_EQ(schedule[1].error, "get_free_busy failed: HTTP 500: Backend Error");
  EXPECT_EQ(schedule[2].email, "y@example.com");
  EXPECT_EQ(schedule[2].source, "error");

  rest_.clear_requests();
  EXPECT_TRUE(client().get_colleagues_schedule({}, "a", "b").empty());
  EXPECT_TRUE(service_requests().empty());
}

TEST_F(CalendarClientTest, CreatesEvents) {
  calendar_.set_time_zone("primary", "Europe/Berlin");
  struct Case {
    std::string name;
    NewCalendarEvent event;
    // Each check gets the body sent, the whole request for its query, and the record the client
    // read from the answer.
    std::function<void(const json& body, const fakes::RestRequest&, const CalendarEvent&)> check;
  };
  // The first event mixes a start with an offset and an end without one, so the two sides have to
  // be treated separately.
  const std::vector<Case> cases = {
      {"plain, zone given and missing",
       {.title = "Plan", .start_time = "2026-07-10T09:00:00+02:00", .end_time = "2026-07-10T10:00:00"},
       [](const json& body, const fakes::RestRequest& request, const CalendarEvent& created) {
         EXPECT_EQ(body["start"], (json{{"dateTime", "2026-07-10T09:00:00+02:00"}}));
         // A wall time is in the calendar's zone.
         EXPECT_EQ(body["end"], (json{{"dateTime", "2026-07-10T10:00:00"}, {"timeZone", "Europe/Berlin"}}));
         // Fields the caller left empty are absent from the body.
         for (const char* key : {"description", "location", "colorId", "recurrence", "attendees", "conferenceData"}) {
           EXPECT_FALSE(body.contains(key)) << key;
         }
         EXPECT_FALSE(request.query.contains("conferenceDataVersion"));
         EXPECT_EQ(created.title, "Plan");
         EXPECT_EQ(created.organizer_email, "me@example.com");
       }},
      {"recurring with all extras",
       {.title = "Weekly",
        .start_time = "2026-07-10T09:00:00Z",
        .end_time = "2026-07-10T10:00:00Z",
        .description = "Agenda",
        .attendees = {"a@example.com", "b@example.com"},
        .location = "Room 1",
        .add_google_meet = true,
        .room_emails = {"room@resource.example"},
        .color = " basil ",
        .recurrence = "\n  RRULE:FREQ=WEEKLY;COUNT=4  \n\nEXDATE:20260717T090000Z\n"},
       [](const json& body, const fakes::RestRequest& request, const CalendarEvent& created) {
         // The series repeats in the calendar's zone; the offset says when it starts.
         EXPECT_EQ(body["start"], (json{{"dateTime", "2026-07-10T09:00:00Z"}, {"timeZone", "Europe/Berlin"}}));
         EXPECT_EQ(body["end"]["timeZone"], "Europe/Berlin");
         // The recurrence arrives as one text. It is split into lines, each line is trimmed and
         // blank ones are dropped, leaving two entries.
         EXPECT_EQ(body["recurrence"], (json{"RRULE:FREQ=WEEKLY;COUNT=4", "EXDATE:20260717T090000Z"}));
         // Rooms are sent as attendees marked with resource, after the people.
         EXPECT_EQ(body["attendees"], (json::array({{{"email", "a@example.com"}},
                                                    {{"email", "b@example.com"}},
                                                    {{"email", "room@resource.example"}, {"resource", true}}})));
         EXPECT_EQ(body["colorId"], "10");
         EXPECT_EQ(body["description"], "Agenda");
         EXPECT_EQ(body["location"], "Room 1");
         const json& create = body["conferenceData"]["createRequest"];
         EXPECT_EQ(create["conferenceSolutionKey"], (json{{"type", "hangoutsMeet"}}));
         const std::string id = create["requestId"];
         // The request id is a UUID in text form: 36 characters, a hyphen at index 8 and the
         // version digit 4 at index 14. It has to be new for each creation, because the service
         // recognises a repeated request by it.
         ASSERT_EQ(id.size(), 36u);
         EXPECT_EQ(id[8], '-');
         EXPECT_EQ(id[14], '4');
         // The Calendar API ignores conferenceData in a write unless conferenceDataVersion=1 goes
         // with it.
         EXPECT_EQ(request.query.at("conferenceDataVersion"), "1");
         EXPECT_FALSE(created.conference_link.empty());
         EXPECT_EQ(created.hangout_link, created.conference_link);
         EXPECT_EQ(created.color_id, "10");
       }},
      {"blank recurrence and rooms only",
       {.title = "Once", .start_time = "2026-07-10", .end_time = "2026-07-11", .room_emails = {"r@resource.example"},
        .recurrence = " \n\t\n"},
       [](const json& body, const fakes::RestRequest&, const CalendarEvent& created) {
         // A recurrence of nothing but white space counts as none, so the event stays a single
         // one.
         EXPECT_FALSE(body.contains("recurrence"));
         EXPECT_EQ(body["start"], (json{{"dateTime", "2026-07-10"}, {"timeZone", "Europe/Berlin"}}));
         EXPECT_EQ(body["attendees"], (json::array({{{"email", "r@resource.example"}, {"resource", true}}})));
         EXPECT_TRUE(created.recurrence.empty());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, so that the calls compared below are those of this one creation.
    rest_.clear_requests();
    const CalendarEvent created = client().create_event("primary", c.event);
    const auto posts = rest_.requests_to("POST", EVENTS);
    ASSERT_EQ(posts.size(), 1u);
    c.check(posts[0].json(), posts[0], created);
    EXPECT_TRUE(calendar_.has_event("primary", created.id));
    // The zone is read once, before the insert.
    EXPECT_EQ(calls(), (std::vector<std::string>{"GET /calendar/v3/calendars/primary", "POST " + EVENTS}));
  }
  // A zone the caller already knows is not read again; zoned times of a
  // single event need none.
  for (const NewCalendarEvent& event :
       {NewCalendarEvent{.title = "Known", .start_time = "2026-07-10T09:00:00", .end_time = "2026-07-10T10:00:00",
                         .time_zone = "Asia/Tokyo"},
        NewCalendarEvent{.title = "Zoned", .start_time = "2026-07-10T09:00:00Z", .end_time = "2026-07-10T10:00:00Z"}}) {
    SCOPED_TRACE(event.title);
    rest_.clear_requests();
    client().create_event("primary", event);
    EXPECT_EQ(calls(), std::vector<std::string>{"POST " + EVENTS});
    const json body = rest_.requests_to("POST", EVENTS).at(0).json();
    // For the event with zoned times both sides are empty: the body has no timeZone, and the event
    // names none. For the other, the caller's Asia/Tokyo is sent.
    EXPECT_EQ(body["start"].value("timeZone", ""), event.time_zone);
  }

  rest_.clear_requests();
  // The colour is checked before anything is sent, so the log stays empty.
  EXPECT_NE(error_of([&] { client().create_event("primary", {.title = "x", .color = "Red"}); }), "");
  EXPECT_TRUE(service_requests().empty());
  rest_.fail_next("POST", EVENTS, 500, BACKEND_ERROR);
  EXPECT_EQ(error_of([&] { client().create_event("primary", {.title = "x"}); }),
            "create_event(primary) failed: HTTP 500: Backend Error");
}

TEST_F(CalendarClientTest, UpdatesOneEventOrTheWholeSeries) {
  seed_series();
  // People and rooms alternate in the guest list, so rooms have to be recognised by their resource
  // mark and not by position. The end has a zone of its own, and the event already has a
  // conference.
  calendar_.add_event("primary", {{"id", "solo"},
                                  {"summary", "Solo"},
                                  {"start", {{"date", "2026-07-12"}}},
                                  {"end", {{"dateTime", "2026-07-12T10:00:00Z"}, {"timeZone", "Europe/Paris"}}},
                                  {"attendees", json::array({{{"email", "p@example.com"}},
                                                             {{"email", "old1@resource.example"}, {"resource", true}},
                                                             {{"email", "q@example.com"}},
                                                             {{"email", "old2@resource.example"}, {"resource", true}}})},
                                  {"conferenceData", {{"conferenceId", "keep"},
                                                      {"entryPoints", json::array({{{"entryPointType", "video"},
                                                                                    {"uri", "https://meet.example/keep"}}})}}},
                                  {"location", "Old place"}});

  // "this" on an instance changes that occurrence only.
  CalendarEvent updated = client().update_event("primary", "occ-0710", {.title = "Moved"});
  EXPECT_EQ(updated.id, "occ-0710");
  EXPECT_EQ(calendar_.event("primary", "occ-0710")["summary"], "Moved");
  EXPECT_EQ(calendar_.event("primary", "m1")["summary"], "Standup");

  // "all" on an instance goes to the master.
  rest_.clear_requests();
  // The instance is read first because only its recurringEventId tells which series it belongs to.
  // The master is then read and written back.
  updated = client().update_event("primary", "occ-0710", {.description = "Series notes"}, "all", "none");
  EXPECT_EQ(updated.id, "m1");
  EXPECT_EQ(calls(), (std::vector<std::string>{"GET " + EVENTS + "/occ-0710", "GET " + EVENTS + "/m1",
                                               "PUT " + EVENTS + "/m1"}));
  EXPECT_EQ(rest_.requests_to("PUT", EVENTS).at(0).query.at("sendUpdates"), "none");
  EXPECT_EQ(calendar_.event("primary", "m1")["description"], "Series notes");
  // A full replacement: fields not changed go back as read.
  EXPECT_EQ(calendar_.event("primary", "m1")["recurrence"], weekly_master()["recurrence"]);

  // "all" on a plain event; rooms replaced, people kept, conference kept.
  rest_.clear_requests();
  // Each option changes one part of the event. The checks below cover both what was replaced and
  // what had to survive the full replacement.
  updated = client().update_event("primary", "solo",
                                  {.start_time = "2026-07-12T09:00:00+02:00",
                                   .end_time = "2026-07-12T11:00:00Z",
                                   .add_google_meet = true,
                                   .room_emails = std::vector<std::string>{"new@resource.example"},
                                   .color = "grape"},
                                  "all");
  const auto put = rest_.requests_to("PUT", EVENTS + "/solo");
  ASSERT_EQ(put.size(), 1u);
  const json body = put[0].json();
  EXPECT_EQ(put[0].query.at("conferenceDataVersion"), "1");
  EXPECT_FALSE(put[0].query.contains("sendUpdates"));
  // A Meet link was asked for, but the event already has a conference, so no second one is
  // requested. The version parameter is still sent, because the existing conference data goes back
  // in the body.
  EXPECT_FALSE(body["conferenceData"].contains("createRequest"));
  EXPECT_EQ(body["start"], (json{{"date", "2026-07-12"}, {"dateTime", "2026-07-12T09:00:00+02:00"}, {"timeZone", "UTC"}}));
  // The new end has an offset, so the zone already stored with it stays.
  EXPECT_EQ(body["end"], (json{{"dateTime", "2026-07-12T11:00:00Z"}, {"timeZone", "Europe/Paris"}}));
  // Both old rooms are gone, the two people keep their order, and the new room comes last.
  EXPECT_EQ(body["attendees"], (json::array({{{"email", "p@example.com"}},
                                             {{"email", "q@example.com"}},
                                             {{"email", "new@resource.example"}, {"resource", true}}})));
  EXPECT_EQ(body["location"], "Old place");
  EXPECT_EQ(body["colorId"], "3");
  EXPECT_EQ(updated.conference_link, "https://meet.example/keep");

  // An empty room list leaves the rooms alone.
  client().update_event("primary", "solo", {.room_emails = std::vector<std::string>{}});
  EXPECT_EQ(calendar_.event("primary", "solo")["attendees"].size(), 3u);
}

TEST_F(CalendarClientTest, UpdatedTimesWithoutAZoneTakeTheCalendars) {
  calendar_.set_time_zone("primary", "Europe/Berlin");
  // The two stored forms are a time that names its zone and one that does not.
  const json new_york{{"dateTime", "2026-07-12T09:00:00-04:00"}, {"timeZone", "America/New_York"}};
  const json bare{{"dateTime", "2026-07-12T09:00:00Z"}};
  struct Case {
    std::string name;
    json stored;
    CalendarEventChanges changes;
    json start;
    bool reads_zone;
  };
  // The calendar's zone is read only when nothing nearer settles it. A wall time needs it unless
  // the caller passes a zone; a time with an offset needs it only when the event has no zone of
  // its own. In the first row 10:00 is therefore Berlin time, although the event was kept in New
  // York's.
  const std::vector<Case> cases = {
      {"a wall time: the calendar's zone, not the event's", new_york, {.start_time = "2026-07-12T10:00:00"},
       {{"dateTime", "2026-07-12T10:00:00"}, {"timeZone", "Europe/Berlin"}}, true},
      {"an offset keeps the event's zone", new_york, {.start_time = "2026-07-12T10:00:00-04:00"},
       {{"dateTime", "2026-07-12T10:00:00-04:00"}, {"timeZone", "America/New_York"}}, false},
      {"an offset on an event without a zone names the calendar's", bare, {.start_time = "2026-07-12T10:00:00Z"},
       {{"dateTime", "2026-07-12T10:00:00Z"}, {"timeZone", "Europe/Berlin"}}, true},
      {"a zone the caller read is used as it is", bare,
       {.start_time = "2026-07-12T10:00:00", .time_zone = "Asia/Tokyo"},
       {{"dateTime", "2026-07-12T10:00:00"}, {"timeZone", "Asia/Tokyo"}}, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string id = "e" + std::to_string(i);
    calendar_.add_event("primary", {{"id", id}, {"start", c.stored}, {"end", c.stored}});
    rest_.clear_requests();
    client().update_event("primary", id, c.changes);
    EXPECT_EQ(rest_.requests_to("PUT", EVENTS + "/" + id).at(0).json()["start"], c.start);
    const auto made = calls();
    // Counts the zone reads alone, since the event itself is read in each case. The path is
    // compared whole, so event paths below the same calendar are not counted.
    EXPECT_EQ(std::count(made.begin(), made.end(), "GET /calendar/v3/calendars/primary"), c.reads_zone ? 1 : 0);
  }
  // The event's read comes first; the zone's fails.
  rest_.fail_next("GET", "/calendar/v3/calendars/primary", 500, BACKEND_ERROR, 1, 1);
  // Paths match by prefix, so the read of e0 also fits the calendar's path. The two trailing
  // arguments therefore let one matching request through and fail the next, which is the zone
  // read.
  EXPECT_EQ(error_of([&] { client().update_event("primary", "e0", {.start_time = "2026-07-12T11:00:00"}); }),
            "get_time_zone(primary) failed: HTTP 500: Backend Error");
  // Still the time written by the first case: a failed zone read stops the update before the
  // write.
  EXPECT_EQ(calendar_.event("primary", "e0")["start"]["dateTime"], "2026-07-12T10:00:00");
}

TEST_F(CalendarClientTest, AllOnAnOccurrenceKeepsTheSeriesFirstDate) {
  seed_series();
  // The occurrence of 2026-07-10 (11:00 in Berlin) moves to 12:30-13:30:
  // the series still begins on 2026-07-03, an hour and a half later.
  const CalendarEvent updated = client().update_event(
      "primary", "occ-0710", {.start_time = "2026-07-10T12:30:00+02:00", .end_time = "2026-07-10T13:30:00+02:00"},
      "all");
  EXPECT_EQ(updated.id, "m1");
  const json master = calendar_.event("primary", "m1");
  // The shift from 11:00 to 12:30 is applied to 09:00 UTC and gives 10:30 UTC on the series' own
  // first day. Sending the caller's times as they are would have moved the start of the series to
  // 2026-07-10 and lost its first occurrence.
  EXPECT_EQ(master["start"], (json{{"dateTime", "2026-07-03T10:30:00Z"}, {"timeZone", "Europe/Berlin"}}));
  EXPECT_EQ(master["end"], (json{{"dateTime", "2026-07-03T11:30:00Z"}, {"timeZone", "Europe/Berlin"}}));
  EXPECT_EQ(master["recurrence"], weekly_master()["recurrence"]);
  // Only the master was written; the stored occurrence is as it was.
  EXPECT_EQ(calendar_.event("primary", "occ-0710")["start"]["dateTime"], "2026-07-10T11:00:00+02:00");

  rest_.clear_requests();
  // The unreadable time raises InvalidValueError, not the client's error, and it does so before a
  // write.
  EXPECT_THROW(client().update_event("primary", "occ-0710", {.start_time = "noon"}, "all"), InvalidValueError);
  EXPECT_TRUE(rest_.requests_to("PUT", EVENTS).empty());
}

TEST_F(CalendarClientTest, UpdateRejectsBadArgumentsBeforeAnyRequest) {
  seed_series();
  calendar_.add_event("primary", {{"id", "solo"}, {"start", {{"dateTime", "2026-07-12T09:00:00Z"}}}});
  struct Case {
    std::string name;
    std::function<void()> call;
    std::string expected;
    // How many requests go out before the refusal: none for an argument that is wrong in itself,
    // one where the event has to be read to find out.
    std::size_t requests;
  };
  const std::vector<Case> cases = {
      {"scope", [&] { client().update_event("primary", "solo", {}, "future"); },
       "update_event: scope must be one of ['all', 'following', 'this'], got 'future'", 0},
      {"send_updates", [&] { client().update_event("primary", "solo", {}, "this", "All"); },
       "update_event: send_updates must be one of ['all', 'externalOnly', 'none'], got 'All'", 0},
      {"colour", [&] { client().update_event("primary", "solo", {.color = "12"}); },
       "color must be an event color id (1-11) or name (Lavender, Sage, Grape, Flamingo, Banana, Tangerine, "
       "Peacock, Graphite, Blueberry, Basil, Tomato), got '12'",
       0},
      {"following on a plain event", [&] { client().update_event("primary", "solo", {.title = "x"}, "following"); },
       "update_event: event 'solo' is not part of a recurring series; scope='following' requires a recurring event", 1},
      {"missing event", [&] { client().update_event("primary", "gone", {}); },
       "update_event get(gone) failed: HTTP 404: Not Found", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rest_.clear_requests();
    EXPECT_EQ(error_of(c.call), c.expected);
    EXPECT_EQ(service_requests().size(), c.requests);
    EXPECT_TRUE(rest_.requests_to("PUT", "/").empty());
  }

  struct Failure {
    std::string name;
    std::string method;
    std::string path;
    std::string scope;
    std::string expected;
  };
  // Each row fails one step, and the text names that step and its id. Reads and writes of the
  // series name m1; inserting the new half names the occurrence at which it was split.
  for (const auto& f : std::vector<Failure>{
           {"master read", "GET", EVENTS + "/m1", "all", "update_event get master(m1) failed: HTTP 500: Backend Error"},
           {"write", "PUT", EVENTS + "/m1", "all", "update_event(m1) failed: HTTP 500: Backend Error"},
           {"instances", "GET", EVENTS + "/m1/instances", "following",
            "update_event instances(m1) failed: HTTP 500: Backend Error"},
           {"truncate", "PUT", EVENTS + "/m1", "following",
            "update_event truncate master(m1) failed: HTTP 500: Backend Error"},
           {"insert", "POST", EVENTS, "following",
            "update_event insert new series(occ-0710) failed: HTTP 500: Backend Error"}}) {
    SCOPED_TRACE(f.name);
    rest_.fail_next(f.method, f.path, 500, BACKEND_ERROR);
    // The rows can share one seeded series: the changes are empty, and a failed insert is followed
    // by restoring the recurrence.
    EXPECT_EQ(error_of([&] { client().update_event("primary", "occ-0710", {}, f.scope); }), f.expected);
  }
}

TEST_F(CalendarClientTest, FollowingUpdateSplitsTheSeries) {
  seed_series();
  CalendarEvent head = client().update_event("primary", "occ-0710",
                                             {.title = "New standup", .add_google_meet = true}, "following", "all");
  // The split point is 09:00 UTC on 2026-07-10, so the old half ends one second earlier. Its COUNT
  // gives way to the UNTIL.
  EXPECT_EQ(calendar_.event("primary", "m1")["recurrence"],
            (json{"RRULE:FREQ=WEEKLY;UNTIL=20260710T085959Z", "EXDATE:20260717T090000Z"}));
  // The instances before the split are listed to learn how many stay with the old half. timeMax is
  // the split point, and showDeleted brings in removed occurrences, because they use up the COUNT
  // too.
  const auto instances = rest_.requests_to("GET", EVENTS + "/m1/instances");
  ASSERT_EQ(instances.size(), 1u);
  EXPECT_EQ(instances[0].query.at("timeMax"), "2026-07-10T09:00:00Z");
  EXPECT_EQ(instances[0].query.at("showDeleted"), "true");
  const auto post = rest_.requests_to("POST", EVENTS);
  ASSERT_EQ(post.size(), 1u);
  const json body = post[0].json();
  // These belong to the occurrence that was read. The new series is an event of its own and gets
  // its id and etag from the service.
  for (const char* key : {"id", "recurringEventId", "originalStartTime", "hangoutLink", "status", "etag"}) {
    EXPECT_FALSE(body.contains(key)) << key;
  }
  // One occurrence stays with the old half.
  EXPECT_EQ(body["recurrence"], (json{"RRULE:FREQ=WEEKLY;COUNT=9", "EXDATE:20260717T090000Z"}));
  EXPECT_EQ(body["summary"], "New standup");
  EXPECT_EQ(body["start"], (json{{"dateTime", "2026-07-10T11:00:00+02:00"}}));
  // The new half joins the series' conference rather than asking for a second.
  EXPECT_EQ(body["conferenceData"], (json{{"conferenceId", "old"}}));
  EXPECT_EQ(post[0].query.at("conferenceDataVersion"), "1");
  // Both writes of the split, the insert here and the truncation below, carry the caller's choice
  // of who is notified.
  EXPECT_EQ(post[0].query.at("sendUpdates"), "all");
  EXPECT_EQ(rest_.requests_to("PUT", EVENTS + "/m1").at(0).query.at("sendUpdates"), "all");
  EXPECT_EQ(head.title, "New standup");
  EXPECT_NE(head.id, "m1");
  EXPECT_EQ(head.recurrence, (std::vector<std::string>{"RRULE:FREQ=WEEKLY;COUNT=9", "EXDATE:20260717T090000Z"}));
}

TEST_F(CalendarClientTest, SplitKeepsTheSeriesEnd) {
  // A weekly series from 2026-07-02; the split is at its fourth occurrence.
  const std::vector<std::string> starts = {"2026-07-02T09:00:00Z", "2026-07-09T09:00:00Z", "2026-07-16T09:00:00Z",
                                           "2026-07-23T09:00:00Z", "2026-07-30T09:00:00Z"};
  // page_cap limits how many instances the fake returns per page. With 2, the three occurrences
  // before the split do not fit on one page, so the client has to follow the page token to count
  // them.
  struct Case {
    std::string name;
    json recurrence;
    std::vector<std::string> removed;  // occurrences removed before the split
    std::size_t page_cap;
    json old_half;
    json new_half;
  };
  // Three occurrences come before the split on 2026-07-23, so COUNT=10 continues as COUNT=7. In
  // the last row the new half keeps the end date it had, while the RDATE stays with the old half
  // only.
  const std::vector<Case> cases = {
      {"count", {"RRULE:FREQ=WEEKLY;COUNT=10"}, {}, 2500, {"RRULE:FREQ=WEEKLY;UNTIL=20260723T085959Z"},
       {"RRULE:FREQ=WEEKLY;COUNT=7"}},
      {"count over several instance pages", {"RRULE:FREQ=WEEKLY;COUNT=10"}, {}, 2,
       {"RRULE:FREQ=WEEKLY;UNTIL=20260723T085959Z"}, {"RRULE:FREQ=WEEKLY;COUNT=7"}},
      // A removed occurrence was generated all the same: the count still drops by three.
      {"count with a removed occurrence",
       {"RRULE:FREQ=WEEKLY;COUNT=10", "EXDATE:20260709T090000Z"},
       {"2026-07-09T09:00:00Z"},
       2500,
       {"RRULE:FREQ=WEEKLY;UNTIL=20260723T085959Z", "EXDATE:20260709T090000Z"},
       {"RRULE:FREQ=WEEKLY;COUNT=7", "EXDATE:20260709T090000Z"}},
      {"until and exdates",
       {"RRULE:FREQ=WEEKLY;UNTIL=20261231T235959Z;BYDAY=TH", "EXDATE:20260806T090000Z", "RDATE:20260704T090000Z"},
       {},
       2500,
       {"RRULE:FREQ=WEEKLY;BYDAY=TH;UNTIL=20260723T085959Z", "EXDATE:20260806T090000Z", "RDATE:20260704T090000Z"},
       {"RRULE:FREQ=WEEKLY;UNTIL=20261231T235959Z;BYDAY=TH", "EXDATE:20260806T090000Z"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_calendar();
    calendar_.set_instance_page_cap(c.page_cap);
    json master = weekly_master();
    master["id"] = "s";
    master["start"] = {{"dateTime", starts[0]}};
    master["recurrence"] = c.recurrence;
    calendar_.add_event("primary", master);
    for (const auto& start : starts) {
      // A removed occurrence is stored as cancelled instead of being left out, because the client
      // has to see it to count it.
      const bool removed = std::find(c.removed.begin(), c.removed.end(), start) != c.removed.end();
      calendar_.add_event("primary", weekly_occurrence("s", start, removed ? "cancelled" : "confirmed"));
    }
    rest_.clear_requests();
    const CalendarEvent head =
        client().update_event("primary", "s_2026-07-23T09:00:00Z", {.title = "Later standup"}, "following");
    EXPECT_EQ(calendar_.event("primary", "s")["recurrence"], c.old_half);
    EXPECT_EQ(calendar_.event("primary", head.id)["recurrence"], c.new_half);
    // The new series begins at the split occurrence, not at the first date of the old one.
    EXPECT_EQ(calendar_.event("primary", head.id)["start"]["dateTime"], "2026-07-23T09:00:00Z");
  }
}

TEST_F(CalendarClientTest, FollowingUpdateFromTheSeriesStartUpdatesItInPlace) {
  struct Case {
    std::string name;
    std::string event_id;
    std::vector<std::string> calls;
  };
  const std::string first = "m1_2026-07-03T09:00:00Z";
  // Nothing comes before the first occurrence, so a split would leave an empty old half; the
  // series is updated with one PUT. Named on the master, that is known without listing instances.
  // Named on an occurrence, the listing has to show that none precedes it.
  const std::vector<Case> cases = {
      {"named on the master", "m1", {"GET " + EVENTS + "/m1", "PUT " + EVENTS + "/m1"}},
      {"named on the first occurrence", first,
       {"GET " + EVENTS + "/" + first, "GET " + EVENTS + "/m1", "GET " + EVENTS + "/m1/instances",
        "PUT " + EVENTS + "/m1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_calendar();
    seed_series();
    rest_.clear_requests();
    const CalendarEvent updated = client().update_event("primary", c.event_id, {.location = "Hall"}, "following");
    EXPECT_EQ(calls(), c.calls);
    EXPECT_EQ(updated.id, "m1");
    EXPECT_EQ(updated.location, "Hall");
    EXPECT_EQ(calendar_.event("primary", "m1")["recurrence"], weekly_master()["recurrence"]);
    EXPECT_TRUE(rest_.requests_to("POST", EVENTS).empty());
  }

  // The first occurrence removed: the second is where the series starts now.
  clear_calendar();
  // The cancelled first occurrence does not count as something to keep, so the second is treated
  // as the start and no new series is inserted. In a real split a cancelled occurrence still
  // counts towards COUNT.
  calendar_.add_event("primary", weekly_master());
  calendar_.add_event("primary", weekly_occurrence("m1", "2026-07-03T09:00:00Z", "cancelled"));
  calendar_.add_event("primary", weekly_instance());
  rest_.clear_requests();
  EXPECT_EQ(client().update_event("primary", "occ-0710", {.location = "Hall"}, "following").id, "m1");
  EXPECT_TRUE(rest_.requests_to("POST", EVENTS).empty());
}

TEST_F(CalendarClientTest, FailedSplitRestoresTheSeries) {
  struct Case {
    std::string name;
    int restore_failures;
    std::string log_line;
  };
  // A split is two writes, truncating the old series and then inserting the new one. When the
  // insert fails, the client writes the old recurrence back, and these rows cover that restore
  // succeeding and failing.
  for (const auto& c : std::vector<Case>{
           {"restored", 0, "split of series m1 failed; its recurrence was restored"},
           {"restore failed too", 1, "split of series m1 failed and restoring its recurrence failed too"}}) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log;
    clear_calendar();
    seed_series();
    rest_.clear_requests();
    rest_.fail_next("POST", EVENTS, 500, BACKEND_ERROR);
    // The truncation goes through; only the restore after it may fail.
    if (c.restore_failures > 0) rest_.fail_next("PUT", EVENTS + "/m1", 500, BACKEND_ERROR, 1, 1);
    // The caller gets the insert's error in both rows. Whether the restore worked is told only in
    // the log.
    EXPECT_EQ(error_of([&] { client().update_event("primary", "occ-0710", {.title = "x"}, "following", "all"); }),
              "update_event insert new series(occ-0710) failed: HTTP 500: Backend Error");
    EXPECT_TRUE(log.contains(c.log_line));
    const auto puts = rest_.requests_to("PUT", EVENTS + "/m1");
    // The first PUT is the truncation and the second the restore, which carries the full original
    // recurrence.
    ASSERT_EQ(puts.size(), 2u);
    EXPECT_EQ(puts[1].json()["recurrence"], weekly_master()["recurrence"]);
    // Those told of the truncation are told of the restore.
    EXPECT_EQ(puts[1].query.at("sendUpdates"), "all");
    // After a failed restore the series stays cut off at the split, which is why that case needs a
    // log line of its own.
    EXPECT_EQ(calendar_.event("primary", "m1")["recurrence"][0],
              c.restore_failures == 0 ? "RRULE:FREQ=WEEKLY;COUNT=10" : "RRULE:FREQ=WEEKLY;UNTIL=20260710T085959Z");
  }
}

TEST_F(CalendarClientTest, DeletesInEachScope) {
  struct Case {
    std::string name;
    std::string event_id;
    std::string scope;
    std::string send_updates;
    std::vector<std::string> calls;
    std::function<void()> check;
  };
  const std::string instance = "occ-0710";
  // The expected calls show what each scope has to learn first. "this" deletes at once. "all"
  // reads the event to find its master. "following" also lists the instances, to choose between
  // truncating the series and deleting it whole.
  const std::vector<Case> cases = {
      {"this, without a read", instance, "this", "",
       {"DELETE " + EVENTS + "/" + instance},
       [&] {
         EXPECT_FALSE(calendar_.has_event("primary", instance));
         EXPECT_TRUE(calendar_.has_event("primary", "m1"));
       }},
      {"all from an instance", instance, "all", "externalOnly",
       {"GET " + EVENTS + "/" + instance, "GET " + EVENTS + "/m1", "DELETE " + EVENTS + "/m1"},
       [&] {
         EXPECT_FALSE(calendar_.has_event("primary", "m1"));
         EXPECT_EQ(rest_.requests_to("DELETE", EVENTS).at(0).query.at("sendUpdates"), "externalOnly");
         // The series goes at the version just read.
         EXPECT_EQ(rest_.requests_to("DELETE", EVENTS).at(0).header("if-match"), "\"e1\"");
       }},
      {"following from an instance truncates", instance, "following", "",
       {"GET " + EVENTS + "/" + instance, "GET " + EVENTS + "/m1", "GET " + EVENTS + "/m1/instances",
        "PUT " + EVENTS + "/m1"},
       [&] {
         // Truncating only writes the master's rule. The fake does not derive instances from the
         // rule, so the stored one remains.
         EXPECT_TRUE(calendar_.has_event("primary", instance));
         EXPECT_EQ(calendar_.event("primary", "m1")["recurrence"],
                   (json{"RRULE:FREQ=WEEKLY;UNTIL=20260710T085959Z", "EXDATE:20260717T090000Z"}));
         // The truncation is a replacing PUT and is tied to the etag of the master just read, like
         // the deletion above.
         EXPECT_EQ(rest_.requests_to("PUT", EVENTS).at(0).header("if-match"), "\"e1\"");
       }},
      {"following on the master deletes the series", "m1", "following", "",
       {"GET " + EVENTS + "/m1", "DELETE " + EVENTS + "/m1"},
       [&] { EXPECT_FALSE(calendar_.has_event("primary", "m1")); }},
      {"following from the first occurrence deletes the series", "m1_2026-07-03T09:00:00Z", "following", "",
       {"GET " + EVENTS + "/m1_2026-07-03T09:00:00Z", "GET " + EVENTS + "/m1", "GET " + EVENTS + "/m1/instances",
        "DELETE " + EVENTS + "/m1"},
       [&] { EXPECT_FALSE(calendar_.has_event("primary", "m1")); }},
      {"all on a plain event", "solo", "all", "", {"GET " + EVENTS + "/solo", "DELETE " + EVENTS + "/solo"},
       [&] { EXPECT_FALSE(calendar_.has_event("primary", "solo")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Earlier cases delete parts of the calendar, so each one starts from a fresh series. The log
    // is cleared after that, since the clean-up sends requests too.
    clear_calendar();
    seed_series();
    calendar_.add_event("primary", {{"id", "solo"}, {"start", {{"dateTime", "2026-07-12T09:00:00Z"}}}});
    rest_.clear_requests();
    client().delete_event("primary", c.event_id, c.scope, c.send_updates);
    EXPECT_EQ(calls(), c.calls);
    c.check();
  }
}

TEST_F(CalendarClientTest, DeleteErrors) {
  seed_series();
  calendar_.add_event("primary", {{"id", "solo"}, {"start", {{"dateTime", "2026-07-12T09:00:00Z"}}}});
  struct Case {
    std::string name;
    std::string event_id;
    std::string scope;
    std::string send_updates;
    std::string fail_method;
    std::string fail_path;
    std::string expected;
  };
  // An empty fail_method in the table means that no failure is set up: the arguments themselves,
  // or the unknown id "gone", cause the error.
  const std::string instance = "occ-0710";
  for (const auto& c : std::vector<Case>{
           {"scope", "solo", "some", "", "", "", "delete_event: scope must be one of ['all', 'following', 'this'], got 'some'"},
           {"send_updates", "solo", "this", "everyone", "", "",
            "delete_event: send_updates must be one of ['all', 'externalOnly', 'none'], got 'everyone'"},
           {"not recurring", "solo", "following", "", "", "",
            "delete_event: event 'solo' is not part of a recurring series; scope='following' requires a recurring "
            "event"},
           {"read", instance, "all", "", "GET", EVENTS + "/" + instance,
            "delete_event get(" + instance + ") failed: HTTP 500: Backend Error"},
           {"master read", instance, "following", "", "GET", EVENTS + "/m1",
            "delete_event get master(m1) failed: HTTP 500: Backend Error"},
           {"instances", instance, "following", "", "GET", EVENTS + "/m1/instances",
            "delete_event instances(m1) failed: HTTP 500: Backend Error"},
           {"truncate", instance, "following", "", "PUT", EVENTS + "/m1",
            "delete_event truncate master(m1) failed: HTTP 500: Backend Error"},
           {"delete", "gone", "this", "", "", "", "delete_event(gone) failed: HTTP 404: Not Found"}}) {
    SCOPED_TRACE(c.name);
    rest_.clear_requests();
    if (!c.fail_method.empty()) rest_.fail_next(c.fail_method, c.fail_path, 500, BACKEND_ERROR);
    EXPECT_EQ(error_of([&] { client().delete_event("primary", c.event_id, c.scope, c.send_updates); }), c.expected);
    // Only the last row gets as far as a DELETE. A failure at an earlier step has to stop the
    // operation before it.
    EXPECT_EQ(rest_.requests_to("DELETE", "/").size(), c.name == "delete" ? 1u : 0u);
  }
  // None of the rows changed anything, the failed truncation included.
  EXPECT_TRUE(calendar_.has_event("primary", "solo"));
  EXPECT_EQ(calendar_.event("primary", "m1")["recurrence"], weekly_master()["recurrence"]);
}

TEST_F(CalendarClientTest, SetsVisibilityAndColor) {
  calendar_.add_event("primary", {{"id", "e"}, {"summary", "Call"}, {"start", {{"dateTime", "2026-07-12T09:00:00Z"}}},
                                  {"attendees", json::array({{{"email", "p@example.com"}}})}});
  // The visibility is trimmed and lower-cased before it is checked, so "  Private " is accepted.
  // The refusal further down quotes 'secret' for the same reason.
  CalendarEvent event = client().set_event_visibility("primary", "e", "  Private ");
  EXPECT_EQ(event.visibility, "private");
  event = client().set_event_color("primary", "e", "Sage");
  EXPECT_EQ(event.color_id, "2");
  // Each of these setters reads the event and writes it back whole. The visibility set before and
  // the guest therefore have to survive the change of colour.
  EXPECT_EQ(event.visibility, "private");
  EXPECT_EQ(event.attendees.size(), 1u);
  // The two setters take no choice about notifying guests, and the query leaves it out.
  for (const auto& put : rest_.requests_to("PUT", EVENTS + "/e")) EXPECT_FALSE(put.query.contains("sendUpdates"));

  rest_.clear_requests();
  EXPECT_EQ(error_of([&] { client().set_event_visibility("primary", "e", " Secret "); }),
            "set_event_visibility: visibility must be one of ['confidential', 'default', 'private', 'public'], got "
            "'secret'");
  EXPECT_NE(error_of([&] { client().set_event_color("primary", "e", "0"); }), "");
  EXPECT_TRUE(service_requests().empty());

  struct Failure {
    std::string method;
    std::function<void()> call;
    std::string expected;
  };
  // Both setters are a read followed by a write, and the text tells which of the two failed.
  for (const auto& f : std::vector<Failure>{
           {"GET", [&] { client().set_event_visibility("primary", "e", "public"); },
            "set_event_visibility get(e) failed: HTTP 500: Backend Error"},
           {"PUT", [&] { client().set_event_visibility("primary", "e", "public"); },
            "set_event_visibility update(e) failed: HTTP 500: Backend Error"},
           {"GET", [&] { client().set_event_color("primary", "e", "1"); },
            "set_event_color get(e) failed: HTTP 500: Backend Error"},
           {"PUT", [&] { client().set_event_color("primary", "e", "1"); },
            "set_event_color update(e) failed: HTTP 500: Backend Error"}}) {
    SCOPED_TRACE(f.expected);
    rest_.fail_next(f.method, EVENTS + "/e", 500, BACKEND_ERROR);
    EXPECT_EQ(error_of(f.call), f.expected);
  }
}

TEST_F(CalendarClientTest, CreatesOutOfOffice) {
  CalendarEvent event = client().create_out_of_office("Away", "2026-07-20T00:00:00", "2026-07-25T00:00:00Z", "Back Monday");
  EXPECT_EQ(event.calendar_id, "primary");
  json body = rest_.requests_to("POST", EVENTS).at(0).json();
  // The body is compared whole. The start has no offset and is given the calendar's zone; the end
  // has one and goes without. The entry blocks time through transparency "opaque", and the decline
  // message is included only when there is one.
  EXPECT_EQ(body, (json{{"summary", "Away"},
                        {"start", {{"dateTime", "2026-07-20T00:00:00"}, {"timeZone", "UTC"}}},
                        {"end", {{"dateTime", "2026-07-25T00:00:00Z"}}},
                        {"eventType", "outOfOffice"},
                        {"transparency", "opaque"},
                        {"outOfOfficeProperties", {{"autoDeclineMode", "declineOnlyNewConflictingInvitations"},
                                                   {"declineMessage", "Back Monday"}}}}));
  rest_.clear_requests();
  client().create_out_of_office("Away", "2026-07-20T00:00:00Z", "2026-07-25T00:00:00Z");
  body = rest_.requests_to("POST", EVENTS).at(0).json();
  EXPECT_FALSE(body["outOfOfficeProperties"].contains("declineMessage"));
  rest_.fail_next("POST", EVENTS, 500, BACKEND_ERROR);
  EXPECT_EQ(error_of([&] { client().create_out_of_office("A", "x", "y"); }),
            "create_out_of_office failed: HTTP 500: Backend Error");
}

TEST_F(CalendarClientTest, SetsOneWorkingLocationPerDay) {
  // The entry of the day before ends on 2026-07-10, because end dates are exclusive. It must not
  // be mistaken for that day's own entry, and neither must the meeting.
  calendar_.add_event("primary", {{"id", "wl-prev"}, {"eventType", "workingLocation"},
                                  {"start", {{"date", "2026-07-09"}}}, {"end", {{"date", "2026-07-10"}}}});
  calendar_.add_event("primary", {{"id", "meeting"}, {"start", {{"dateTime", "2026-07-10T09:00:00Z"}}},
                                  {"end", {{"dateTime", "2026-07-10T10:00:00Z"}}}});
  const CalendarEvent first = client().set_working_location("2026-07-10", "office", "b-1", "Desk 4");
  EXPECT_EQ(first.calendar_id, "primary");
  json body = rest_.requests_to("POST", EVENTS).at(0).json();
  // The entry covers one day, so its end is the following date.
  EXPECT_EQ(body, (json{{"start", {{"date", "2026-07-10"}}},
                        {"end", {{"date", "2026-07-11"}}},
                        {"eventType", "workingLocation"},
                        {"visibility", "public"},
                        {"transparency", "transparent"},
                        {"workingLocationProperties",
                         {{"type", "officeLocation"}, {"officeLocation", {{"buildingId", "b-1"}, {"label", "Desk 4"}}}}}}));
  // The lookup comes before the write. It covers the day from midnight to midnight in UTC and asks
  // for working locations only.
  const auto lookup = rest_.requests_to("GET", EVENTS).at(0);
  EXPECT_EQ(lookup.query.at("timeMin"), "2026-07-10T00:00:00Z");
  EXPECT_EQ(lookup.query.at("timeMax"), "2026-07-11T00:00:00Z");
  EXPECT_EQ(lookup.query.at("eventTypes"), "workingLocation");

  rest_.clear_requests();
  const CalendarEvent second = client().set_working_location("2026-07-10", "home", "b-1", "Desk 4");
  // The same id shows that the day's entry was replaced, not joined by a second one.
  EXPECT_EQ(second.id, first.id);
  EXPECT_TRUE(rest_.requests_to("POST", EVENTS).empty());
  body = rest_.requests_to("PUT", EVENTS + "/" + first.id).at(0).json();
  // For "home" the building and label are ignored, and the office details from the first write are
  // gone.
  EXPECT_EQ(body["workingLocationProperties"], (json{{"type", "homeOffice"}}));
  int entries = 0;
  // The comparison adds 0 or 1, so the sum is the number of working-location entries.
  for (const auto& event : calendar_.events("primary")) entries += event.value("eventType", "") == "workingLocation";
  EXPECT_EQ(entries, 2);  // the neighbouring day's and this day's
  EXPECT_EQ(calendar_.event("primary", "wl-prev")["start"]["date"], "2026-07-09");

  // Year end, and an office with neither building nor label.
  rest_.clear_requests();
  // The next day has to be worked out as a calendar date, across the month and the year.
  client().set_working_location("2026-12-31", "office");
  body = rest_.requests_to("POST", EVENTS).at(0).json();
  EXPECT_EQ(body["end"]["date"], "2027-01-01");
  EXPECT_EQ(body["workingLocationProperties"]["officeLocation"], json::object());

  rest_.clear_requests();
  // The location is compared exactly, so "Office" is refused; unlike visibility and colour, it is
  // not normalised.
  EXPECT_EQ(error_of([&] { client().set_working_location("2026-07-10", "Office"); }),
            "set_working_location: location must be 'office' or 'home', got 'Office'");
  EXPECT_THROW(client().set_working_location("10/07/2026", "home"), InvalidValueError);
  EXPECT_TRUE(service_requests().empty());
  rest_.fail_next("GET", EVENTS, 500, BACKEND_ERROR);
  EXPECT_EQ(error_of([&] { client().set_working_location("2026-07-10", "home"); }),
            "set_working_location lookup failed: HTTP 500: Backend Error");
  // 2026-07-10 already has its entry, so the write is a PUT. The path is given without an id and
  // matches by prefix.
  rest_.fail_next("PUT", EVENTS, 500, BACKEND_ERROR);
  EXPECT_EQ(error_of([&] { client().set_working_location("2026-07-10", "home"); }),
            "set_working_location failed: HTTP 500: Backend Error");
}

// A write holds the event to what its card showed: by the etag, sent as
// If-Match, or, for an event the service gave no etag, by the whole event
// read again. Another client's edit in between stops it either way.
TEST_F(CalendarClientTest, AWriteHoldsTheEventToWhatItsCardShowed) {
  // write gets the event as the card showed it, and not_done is the verb the refusal uses for that
  // operation.
  struct Case {
    const char* name;
    std::function<void(const std::optional<CalendarEvent>&)> write;
    const char* not_done;
  };
  const std::vector<Case> cases = {
      {"update", [&](const auto& shown) { client().update_event("primary", "e", {.title = "Ours", .shown = shown}); },
       "updated"},
      {"delete", [&](const auto& shown) { client().delete_event("primary", "e", "this", "", shown); }, "deleted"},
      {"color", [&](const auto& shown) { client().set_event_color("primary", "e", "Sage", shown); }, "changed"},
      {"visibility", [&](const auto& shown) { client().set_event_visibility("primary", "e", "private", shown); },
       "changed"},
  };
  for (const auto& c : cases) {
    // Each write runs once with an etag and once without, so both ways of noticing a change are
    // covered.
    for (const bool tagged : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (tagged ? " with an etag" : " without an etag"));
      clear_calendar();
      json event{{"id", "e"},
                 {"summary", "Plan"},
                 {"start", {{"dateTime", "2026-07-20T09:00:00Z"}}},
                 {"end", {{"dateTime", "2026-07-20T10:00:00Z"}}}};
      if (tagged) event["etag"] = "\"e-card\"";
      calendar_.add_event("primary", event);
      // This read stands for the one from which the approval card is built.
      const CalendarEvent shown = client().get_event("primary", "e");

      // Unchanged, it is written, carrying the etag when there is one.
      rest_.clear_requests();
      c.write(shown);
      const auto requests = service_requests();
      // Without an etag the event is read again before the write, so the first request may be a
      // GET. The search skips to the write itself.
      const auto sent = std::find_if(requests.begin(), requests.end(),
                                     [](const auto& request) { return request.method != "GET"; });
      ASSERT_NE(sent, requests.end());
      EXPECT_EQ(sent->header("if-match"), tagged ? "\"e-card\"" : "");

      // The first write changed or deleted the event, so the second half starts again from the
      // same payload.
      clear_calendar();
      calendar_.add_event("primary", event);
      const CalendarEvent card = client().get_event("primary", "e");
      // This plays the other client. It changes the description and leaves the title, so the
      // refusal can still name the event "Plan".
      client().update_event("primary", "e", {.description = "Theirs"});
      rest_.clear_requests();
      try {
        c.write(card);
        ADD_FAILURE() << "written over another client's change";
      } catch (const WriteNotCompletedError& error) {
        // The text is the same with and without an etag; only the verb depends on the operation.
        EXPECT_EQ(std::string(error.what()), std::string("Calendar event \"Plan\" (e) was not ") + c.not_done +
                                                 ": it was changed after the approval card was built. Nothing was "
                                                 "written; read the event again and make the change on top of what "
                                                 "it holds now.");
      }
      // The other change is kept and ours is absent, and for the delete the event is still there.
      EXPECT_EQ(calendar_.event("primary", "e")["summary"], "Plan");
      EXPECT_EQ(calendar_.event("primary", "e")["description"], "Theirs");
    }
  }
}

// The working-location listing is read to its last page: a day's second
// entry on another page makes the day ambiguous, named rather than guessed.
TEST_F(CalendarClientTest, ADayWithSeveralWorkingLocationsOnAnyPageIsRefusedNamingThem) {
  // With one entry per page, the day's second entry can only be found by following the page token.
  calendar_.set_list_page_cap(1);
  const auto day_entry = [](const std::string& id, json properties) {
    return json{{"id", id},
                {"etag", "\"" + id + "\""},
                {"eventType", "workingLocation"},
                {"start", {{"date", "2026-07-10"}}},
                {"end", {{"date", "2026-07-11"}}},
                {"workingLocationProperties", std::move(properties)}};
  };
  calendar_.add_event("primary", day_entry("wl-office", {{"type", "officeLocation"}, {"officeLocation", {{"label", "HQ"}}}}));
  EXPECT_EQ(client().working_location_on("2026-07-10")->id, "wl-office");
  calendar_.add_event("primary", day_entry("wl-home", {{"type", "homeOffice"}}));
  // Reading the day's entry and replacing it run into the same refusal, so neither picks one of
  // the two.
  for (const auto& attempt : std::vector<std::function<void()>>{
           [&] { client().working_location_on("2026-07-10"); },
           [&] { client().set_working_location("2026-07-10", "home"); }}) {
    try {
      attempt();
      ADD_FAILURE() << "one of two entries taken";
    } catch (const InvalidValueError& error) {
      // The message lists what the day holds in readable form: an office with its label in
      // brackets, and Home.
      EXPECT_EQ(std::string(error.what()),
                "set_working_location: 2026-07-10 holds 2 working-location entries (Office (HQ) and Home), and this "
                "tool replaces one; change that day in Google Calendar itself.");
    }
  }
  // The last listing carried a page token, so the second page was in fact asked for.
  EXPECT_GE(rest_.requests_to("GET", EVENTS).back().query.count("pageToken"), 1u);
  // A card that showed one entry is told the day changed.
  EXPECT_THROW(client().set_working_location("2026-07-10", "home", "", "", "\"wl-office\""), WriteNotCompletedError);
  EXPECT_EQ(calendar_.event("primary", "wl-home")["workingLocationProperties"]["type"], "homeOffice");
}

TEST_F(CalendarClientTest, SignInAndTransportFailuresAreNotWrapped) {
  // No token file: the sign-in layer's own error.
  fs::remove(token_path_);
  EXPECT_NE(error_of([&] { client().list_calendars(); }), "");

  // The token is put back so that the next client gets past sign-in and fails at the connection
  // itself.
  write_token();
  // Nothing listens on port 1: no answer at all passes through as it is.
  CalendarClient offline(client_config(), token_path_, "http://127.0.0.1:1");
  // A CalendarClientError here would mean that the failure had been wrapped. The expected error
  // has status 0, since no HTTP answer came.
  try {
    offline.list_calendars();
    ADD_FAILURE() << "expected a transport failure";
  } catch (const CalendarClientError& e) {
    ADD_FAILURE() << "wrapped: " << e.what();
  } catch (const GoogleApiError& e) {
    EXPECT_EQ(e.status(), 0);
  }
}

TEST_F(CalendarClientTest, AnAnswerOfTheWrongShapeIsAnErrorNamingCalendar) {
  // The series gives the reads something to find, m1 in particular, which the get_event row asks
  // for by id.
  seed_series();
  // The listed bodies are valid JSON that cannot become a record: an entry without an id, a null
  // entry, or an id that is null. The lambdas reduce each result to a size, so that the rows share
  // one signature.
  testing::expect_wrong_shapes_refused(
      rest_, "Calendar",
      {{"list_events", "GET", "/calendar/v3/calendars/primary/events",
        [&] { return client().list_events("primary").size(); }, false,
        {R"({"items": [{"summary": "no id"}]})", R"({"items": [null]})"}},
       {"get_event", "GET", "/calendar/v3/calendars/primary/events/m1",
        [&] { return client().get_event("primary", "m1").id.size(); }, false, {R"({"summary": "Standup"})"}},
       {"list_calendars", "GET", "/calendar/v3/users/me/calendarList",
        [&] { return client().list_calendars().size(); }, false, {R"({"items": [{"id": null}]})"}},
       {"list_event_colors", "GET", "/calendar/v3/colors", [&] { return client().list_event_colors().size(); }},
       {"get_free_busy", "POST", "/calendar/v3/freeBusy",
        [&] { return client().get_free_busy({"a@example.com"}, "2026-07-01T00:00:00Z", "2026-07-02T00:00:00Z").size(); }}});
}

// Every read of the client is held to the one retry policy.
TEST_F(CalendarClientTest, APauseTheServiceAsksForIsWaitedOnlyWhenTheCallMayWaitThatLong) {
  seed_series();
  testing::expect_retry_policy(
      rest_, "Calendar",
      {{"list_events", "GET", "/calendar/v3/calendars/primary/events",
        [&] { return client().list_events("primary").size(); }}});
}

}  // namespace
}  // namespace corvane::connectors
