// CalendarConnector on a canned client and the real gate: the tool table,
// the audited reads and what each hands back, the event-details card and
// its thirteen released fields, the write cards with their argument checks,
// and that a write reaches the client only once it is released.
#include "corvane/connectors/google/calendar/calendar_connector.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <map>
#include <mutex>

#include "corvane/connectors/connector_call_fixture.hpp"
#include "corvane/connectors/field_order.hpp"
#include "corvane/policy/gate_fixture.hpp"
#include "corvane/call/safe_errors.hpp"
#include "test_support.hpp"

namespace corvane::connectors {
namespace {

using connector_testing::OrderCase;
using nlohmann::json;
using nlohmann::ordered_json;
using testing::LogCapture;

// Serves canned events by id and records every call; writes answer with
// the event they were asked about.
class FakeCalendarClient final : public CalendarClient {
 public:
  // The base client still has to be constructed, so it gets an empty JSON object and a token path
  // that does not exist. The answers the tests compare come from the overrides below, not from
  // that path.
  FakeCalendarClient() : CalendarClient(json::object(), "/nonexistent/credentials/calendar_token.json", "") {}

  std::vector<CalendarListEntry> list_calendars() override {
    record("list_calendars");
    return calendars;
  }
  // The call is recorded before the lookup, so a failed lookup still shows in calls(). Only ids in
  // calendar_names succeed; the fixture enters "primary" alone, which makes any other calendar id
  // take the throwing branch unless a test adds it.
  CalendarListEntry get_calendar(const std::string& calendar_id) override {
    record("get_calendar " + calendar_id);
    const auto found = calendar_names.find(calendar_id);
    if (found == calendar_names.end()) throw CalendarClientError("get_calendar(" + calendar_id + ") failed: 404");
    return {calendar_id, found->second, "", false, "owner"};
  }
  // Answers the same zone for each calendar id. Cards that append "(Europe/Berlin)" to a time
  // prove that the connector asked for the zone, since no test passes one as an argument.
  std::string get_time_zone(const std::string& calendar_id) override {
    record("get_time_zone " + calendar_id);
    return "Europe/Berlin";
  }
  // Reports no individually changed occurrences, so series writes in these tests run without any
  // exceptions to deal with.
  std::vector<ChangedOccurrence> changed_occurrences(const std::string& calendar_id, const std::string& master_id,
                                                     const std::string& from_start) override {
    record("changed_occurrences " + calendar_id + " " + master_id + " " + from_start);
    return {};
  }
  // Returns just ids 1 and 11. Tests that expect other names on a card, such as Sage or Peacock,
  // therefore show that those names do not come from this call.
  std::vector<EventColor> list_event_colors() override {
    record("list_event_colors");
    return {{"1", "Lavender", "#a4bdfc", "#1d1d1d"}, {"11", "Tomato", "#dc2127", "#1d1d1d"}};
  }
  // The limit is recorded through dump(), so the number 5 reads as 5 while a string would keep its
  // quotes. Empty filters leave their separators behind: with no times and no query the record
  // ends in three spaces.
  std::vector<CalendarEvent> list_events(const std::string& calendar_id, const json& max_results,
                                         const std::string& time_min, const std::string& time_max,
                                         const std::string& query) override {
    record("list_events " + calendar_id + " " + max_results.dump() + " " + time_min + " " + time_max + " " + query);
    return listed;
  }
  // The message text matters: FailedReadIsHiddenFromTheAssistantAndNotAudited looks for
  // "get_event(primary, gone) failed: 404" in the log. As in get_calendar, the attempt is recorded
  // before the throw.
  CalendarEvent get_event(const std::string& calendar_id, const std::string& event_id) override {
    record("get_event " + calendar_id + " " + event_id);
    const auto found = events.find(event_id);
    if (found == events.end()) throw CalendarClientError("get_event(" + calendar_id + ", " + event_id + ") failed: 404");
    return found->second;
  }
  // Each address is followed by a semicolon, so a blank entry that slipped through argument
  // parsing would show up as an extra ";". The time bounds are not recorded.
  std::vector<ColleagueSchedule> get_colleagues_schedule(const std::vector<std::string>& emails,
                                                         const std::string&, const std::string&) override {
    std::string joined;
    for (const auto& email : emails) joined += email + ";";
    record("get_colleagues_schedule " + joined);
    return schedule;
  }
  // Keeps the whole request in created so a test can inspect fields the call record leaves out,
  // then answers with written. The result thus reflects what the test prepared, not the event that
  // was asked for.
  CalendarEvent create_event(const std::string& calendar_id, const NewCalendarEvent& event) override {
    record("create_event " + calendar_id);
    created = event;
    return written;
  }
  // The changes go into updated and the answer is written, whichever event was named. An empty
  // send_updates leaves the record ending in a space, which the expected strings have to include.
  CalendarEvent update_event(const std::string& calendar_id, const std::string& event_id,
                             const CalendarEventChanges& changes, const std::string& scope,
                             const std::string& send_updates) override {
    record("update_event " + calendar_id + " " + event_id + " " + scope + " " + send_updates);
    updated = changes;
    return written;
  }
  // The delete is recorded before fail_writes is checked, so a refused delete still counts as
  // having reached the client. The last two arguments are ignored.
  void delete_event(const std::string& calendar_id, const std::string& event_id, const std::string& scope,
                    const std::string& send_updates, const std::optional<CalendarEvent>&,
                    const std::optional<std::string>&) override {
    record("delete_event " + calendar_id + " " + event_id + " " + scope + " " + send_updates);
    if (!fail_writes.empty()) throw CalendarClientError(fail_writes);
  }
  // The record leaves out the calendar id, so expected strings for this call start with the event
  // id.
  CalendarEvent set_event_visibility(const std::string&, const std::string& event_id, const std::string& visibility,
                                     const std::optional<CalendarEvent>&) override {
    record("set_event_visibility " + event_id + " " + visibility);
    return written;
  }
  CalendarEvent set_event_color(const std::string&, const std::string& event_id, const std::string& color,
                                const std::optional<CalendarEvent>&) override {
    record("set_event_color " + event_id + " " + color);
    return written;
  }
  CalendarEvent create_out_of_office(const std::string& title, const std::string& start, const std::string& end,
                                     const std::string& message, const std::string& zone) override {
    record("create_out_of_office " + title + " " + start + " " + end + " " + message + " " + zone);
    return written;
  }
  // Reports that the day has no working location yet, so the card is tested with a plain value and
  // not with a change from an older one.
  std::optional<WorkingLocationEntry> working_location_on(const std::string& date) override {
    record("working_location_on " + date);
    return std::nullopt;
  }
  // The comparison is exact and case-sensitive: "home" passes and "Office" throws. OtherWriteCards
  // uses this to get a failure that occurs only after the user has approved. The call is recorded
  // either way.
  CalendarEvent set_working_location(const std::string& date, const std::string& location,
                                     const std::string& building, const std::string& label,
                                     const std::optional<std::string>&) override {
    record("set_working_location " + date + " " + location + " " + building + " " + label);
    if (location != "office" && location != "home") throw CalendarClientError("set_working_location: location");
    return written;
  }

  // Returns a copy made under the lock, so a test can loop over it or index into it while a call
  // on another thread is still recording.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Lets a test compare the complete list of calls for one step without those of earlier steps.
  void clear_calls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

  // These canned answers are read and written without the mutex, which guards calls_ alone. Set
  // them before starting a call on another thread.
  std::vector<CalendarListEntry> calendars;
  // Calendar id to display name. An id missing from this map makes get_calendar throw.
  std::map<std::string, std::string> calendar_names;
  std::vector<CalendarEvent> listed;
  std::map<std::string, CalendarEvent> events;
  std::vector<ColleagueSchedule> schedule;
  // The answer for the writes that return an event. A test that checks fields of a write's result
  // has to set them here.
  CalendarEvent written;
  // When not empty, the text of the error delete_event throws; the other writes do not look at it.
  std::string fail_writes;
  // The last create_event request. It stays empty until a create has reached the client, so
  // has_value() doubles as proof that the write was released.
  std::optional<NewCalendarEvent> created;
  std::optional<CalendarEventChanges> updated;

 private:
  // Shared by the overrides. The lock is needed because some tests run connector calls through
  // std::async and so may record from several threads.
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  // Mutable so that the const calls() can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

// A timed occurrence with most fields filled in. The links, attachment, visibility, colour and
// series id are there so that the details test can show they are not released. 10 July 2026 is a
// Friday, which is where the expected day_of_week comes from.
CalendarEvent standup() {
  CalendarEvent event;
  event.id = "occ-1";
  event.calendar_id = "primary";
  event.title = "Standup";
  event.description = "Daily sync";
  event.start_time = "2026-07-10T09:00:00+02:00";
  event.end_time = "2026-07-10T09:15:00+02:00";
  event.organizer_email = "boss@example.com";
  event.attendees = {{"boss@example.com", "Boss", "accepted", true}, {"me@example.com", "", "needsAction", false}};
  event.location = "Room 1";
  event.hangout_link = "https://meet.example/abc";
  event.conference_link = "https://meet.example/abc";
  event.status = "confirmed";
  event.html_link = "https://calendar.example/occ-1";
  event.attachments = {{"f1", "Notes", "application/vnd.google-apps.document", "https://drive.example/f1"}};
  event.visibility = "private";
  event.color_id = "11";
  // Names the series this occurrence belongs to. The update-card test stores an event under "m1",
  // and an update with scope "all" shows that event instead of this one.
  event.recurring_event_id = "m1";
  return event;
}

// The sparse counterpart to standup(): no guests, organizer, description, location, colour or
// series, so the fallback texts come into play. It is an all-day event on 11 July; the end date is
// exclusive, hence the 12th.
CalendarEvent solo() {
  CalendarEvent event;
  event.id = "solo";
  event.calendar_id = "primary";
  event.title = "Lunch";
  event.start_time = "2026-07-11";
  event.end_time = "2026-07-12";
  event.all_day = true;
  event.status = "confirmed";
  return event;
}

// The message up to the opening quote of the rejected value. Each case appends the value and the
// closing quote, for example "01'".
const std::string COLOR_TEXT =
    "color must be an event color id (1-11) or name (Lavender, Sage, Grape, Flamingo, Banana, Tangerine, Peacock, "
    "Graphite, Blueberry, Basil, Tomato), got '";

// Every test starts from a fresh fixture, so a test may change the canned client data or the
// connector's settings without affecting the next one.
class CalendarConnectorTest : public connector_testing::ConnectorCallTest {
 protected:
  CalendarConnectorTest() {
    // The map key, not the event's own id, is what get_event looks up. Some tests rely on that by
    // storing solo() under another key.
    client_->events = {{"occ-1", standup()}, {"solo", solo()}};
    client_->calendar_names = {{"primary", "Me"}};
    // By default a write answers with solo(), so a result id of "solo" is expected even when the
    // write named a different event.
    client_->written = solo();
    // The address given here is the one the Notifies row leaves out of an event's guests.
    attach(connector_, "me@example.com");
  }

  Connector& connector_under_test() override { return connector_; }

  // Must stay declared above connector_: members are initialized in declaration order and
  // connector_ takes this pointer in its initializer. The tests keep using the same object to set
  // answers and read calls.
  std::shared_ptr<FakeCalendarClient> client_ = std::make_shared<FakeCalendarClient>();
  // Entries keep the bundle's key order.
  CalendarConnector connector_{client_, ordered_json::array({{{"resource_id", "r1"},
                                                              {"resource_name", "Fjord"},
                                                              {"resource_email", "north-fjord@resource.example"},
                                                              {"building_id", "SOUTH-2"},
                                                              {"capacity", 8}},
                                                             {{"resource_id", "r2"},
                                                              {"resource_name", "Glacier"},
                                                              {"resource_email", "glacier@resource.example"},
                                                              {"building_id", "NORTH-1"},
                                                              {"floor_name", "3"},
                                                              {"capacity", 4},
                                                              {"extra", "kept"}}})};
};

// --- Tool table -------------------------------------------------------------------

TEST_F(CalendarConnectorTest, DeclaresFourteenToolsInOrder) {
  struct Row {
    std::string name;
    bool read_only;
    std::string params;  // without reason
  };
  // The row order is compared as well as the contents, and the numeric indexes used after the loop
  // count from the first row at 0.
  const std::vector<Row> table = {
      {"calendar_list_calendars", true, ""},
      {"calendar_list_events", true, "calendar_id,max_results,time_min,time_max,query"},
      {"calendar_get_free_busy", true, "emails,time_min,time_max"},
      {"calendar_get_event_details", true, "calendar_id,event_id"},
      {"calendar_get_event_visibility", true, "calendar_id,event_id"},
      {"calendar_set_event_visibility", false, "calendar_id,event_id,visibility"},
      {"calendar_list_rooms", true, "query"},
      {"calendar_list_colors", true, ""},
      {"calendar_create_event", false,
       "calendar_id,title,start_time,end_time,description,attendees,location,add_google_meet,rooms,color,recurrence"},
      {"calendar_update_event", false,
       "calendar_id,event_id,title,start_time,end_time,description,location,add_google_meet,rooms,color,scope,"
       "send_updates"},
      {"calendar_delete_event", false, "calendar_id,event_id,scope,send_updates"},
      {"calendar_set_event_color", false, "calendar_id,event_id,color"},
      {"calendar_create_out_of_office", false, "start_time,end_time,title,decline_message"},
      {"calendar_set_working_location", false, "date,location,building_id,label"},
  };
  const auto specs = connector_.tool_specs();
  // Has to be an ASSERT, since the loop indexes specs by the table's size and would read past the
  // end of a shorter list.
  ASSERT_EQ(specs.size(), table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(table[i].name);
    EXPECT_EQ(specs[i].name, table[i].name);
    EXPECT_EQ(specs[i].read_only, table[i].read_only);
    std::string names;
    // Joins all parameter names but the last, which the next check expects to be the reason. With
    // calendar_id, event_id and reason the result is "calendar_id,event_id". Writing the bound as
    // p + 1 < size avoids subtracting from an unsigned size.
    for (std::size_t p = 0; p + 1 < specs[i].params.size(); ++p) names += (p ? "," : "") + specs[i].params[p].name;
    EXPECT_EQ(names, table[i].params);
    EXPECT_EQ(specs[i].params.back(), reason_param());
  }
  EXPECT_EQ(connector_.name(), "calendar");
  // specs[1] is calendar_list_events and its params[1] is max_results. In the same way,
  // specs[9].params[10] is the scope of calendar_update_event and specs[12].params[2] is the title
  // of calendar_create_out_of_office.
  EXPECT_EQ(specs[1].params[1].default_value, 20);
  EXPECT_EQ(specs[9].params[10].default_value, "this");
  EXPECT_EQ(specs[12].params[2].default_value, "Out of Office");
  // calendar_list_calendars takes whatever a client sends.
  EXPECT_TRUE(call("calendar_list_calendars", json{{"anything", 1}}).is_array());
  EXPECT_EQ(refusal("calendar_foo", json::object()), "Unknown Calendar tool: 'calendar_foo'");
}

// --- Auto tools -----------------------------------------------------------------------

TEST_F(CalendarConnectorTest, AutoToolsReturnTheirFieldsAndAreAudited) {
  // The value "secret" sits in a field the tool does not hand on; the exact comparison below would
  // fail if it appeared in the result.
  client_->calendars = {{"me@example.com", "Me", "secret", true, "owner"}};
  client_->listed = {standup(), solo()};
  // Stored under the key "untitled" while its id stays "solo" and its title is blank. The expected
  // summary reads "Get visibility: untitled", so the event's own id is not what stands in for a
  // missing title.
  client_->events["untitled"] = solo();
  client_->events["untitled"].title = "";
  struct Case {
    std::string tool;
    json args;
    json expected;
    std::string summary;
    // For these reads the audit entry's sender field carries a short note on the result, such as
    // "2 event(s)" or the visibility found, and not a person.
    std::string sender;
  };
  // The day of the week is derived from the start, both for a date with a time (2026-07-10,
  // Friday) and for a bare date (2026-07-11, Saturday). The room query "north" finds "NORTH-1", so
  // matching ignores case. A blank visibility is reported as "default".
  const std::vector<Case> cases = {
      {"calendar_list_calendars", json::object(),
       json::array({{{"id", "me@example.com"}, {"summary", "Me"}, {"primary", true}, {"access_role", "owner"}}}),
       "List all calendars", "1 calendar(s)"},
      {"calendar_list_events", json{{"calendar_id", "primary"}, {"max_results", 5}},
       json::array({{{"id", "occ-1"}, {"title", "Standup"}, {"start_time", "2026-07-10T09:00:00+02:00"},
                     {"end_time", "2026-07-10T09:15:00+02:00"}, {"day_of_week", "Friday"}, {"all_day", false},
                     {"status", "confirmed"}},
                    {{"id", "solo"}, {"title", "Lunch"}, {"start_time", "2026-07-11"}, {"end_time", "2026-07-12"},
                     {"day_of_week", "Saturday"}, {"all_day", true}, {"status", "confirmed"}}}),
       "List events: primary", "2 event(s)"},
      {"calendar_get_event_visibility", json{{"calendar_id", "primary"}, {"event_id", "occ-1"}},
       json{{"visibility", "private"}}, "Get visibility: Standup", "private"},
      {"calendar_get_event_visibility", json{{"calendar_id", "primary"}, {"event_id", "untitled"}},
       json{{"visibility", "default"}}, "Get visibility: untitled", "default"},
      {"calendar_list_colors", json::object(),
       json::array({{{"id", "1"}, {"name", "Lavender"}, {"background", "#a4bdfc"}, {"foreground", "#1d1d1d"}},
                    {{"id", "11"}, {"name", "Tomato"}, {"background", "#dc2127"}, {"foreground", "#1d1d1d"}}}),
       "List event colors", "2 color(s)"},
      // The building id matches; the e-mail alone does not.
      {"calendar_list_rooms", json{{"query", "north"}},
       json::array({{{"resource_id", "r2"}, {"resource_name", "Glacier"}, {"resource_email", "glacier@resource.example"},
                     {"building_id", "NORTH-1"}, {"floor_name", "3"}, {"capacity", 4}, {"extra", "kept"}}}),
       "List rooms: north", "1 room(s)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args.dump());
    // Without this the count of one entry below would include those of earlier cases.
    clear_audit();
    // Objects of type json are sorted by key, so this checks fields and values but not their
    // order. ResultsKeepTheirFieldOrder covers the order.
    EXPECT_EQ(call(c.tool, c.args), c.expected);
    const auto all = entries();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].tool, c.tool);
    EXPECT_EQ(all[0].summary, c.summary);
    EXPECT_EQ(all[0].sender, c.sender);
    // This decision marks a read that went through with no card; none is scripted in this test.
    EXPECT_EQ(all[0].decision, "auto_accepted");
  }
  // Without a query both configured rooms come back, the one without a floor included.
  EXPECT_EQ(call("calendar_list_rooms", json::object()).size(), 2u);
  // Index 1 is the second case, as each of the first two cases makes one client call. The limit 5
  // arrives unchanged and the three omitted filters arrive as empty strings, which gives the
  // trailing spaces.
  EXPECT_EQ(client_->calls()[1], "list_events primary 5   ");

  // A room field that is not text fails a query, not a plain listing.
  CalendarConnector odd(client_, json::array({{{"resource_name", 7}}}));
  // The room's name is the number 7. A plain listing returns it untouched, while a query has to
  // compare it as text and throws.
  EXPECT_EQ(odd.call("calendar_list_rooms", json::object()).size(), 1u);
  EXPECT_THROW(odd.call("calendar_list_rooms", json{{"query", "x"}}), RuntimeError);
}

// Covers two things the setting governs: whether a colleague's full events are returned or cut
// down to busy slots, and how the audit note counts each kind.
TEST_F(CalendarConnectorTest, FreeBusyKeepsTheDetailTheSettingAllows) {
  // The client found this colleague's events readable. Whether they are handed on as "events" is
  // still up to the setting.
  const ColleagueSchedule readable{.email = "ann@example.com", .source = "events", .events = {standup(), solo()}};
  const ColleagueSchedule busy{.email = "bo@example.com", .source = "free_busy", .busy = {{"s", "e"}}};
  // A colleague with neither events nor slots. Such an entry stays in the result with source
  // "error" but is counted in neither half of the note.
  const ColleagueSchedule failed{.email = "cy@example.com", .source = "error", .error = "get_free_busy failed: 500"};
  struct Case {
    std::string name;
    bool full;
    std::vector<ColleagueSchedule> schedule;
    std::string note;
    std::vector<std::string> sources;
  };
  // The note counts what is handed out, not what the client returned. With the setting off, one
  // readable colleague gives "0 with full events, 1 free/busy only". One readable and one failed
  // give 1 and 0, although two entries come back. If there is nothing but errors, or nobody, the
  // note falls back to a plain result count.
  const std::vector<Case> cases = {
      {"setting off", false, {readable}, "0 with full events, 1 free/busy only", {"free_busy"}},
      {"setting on", true, {readable, busy}, "1 with full events, 1 free/busy only", {"events", "free_busy"}},
      {"fallback failed", true, {readable, failed}, "1 with full events, 0 free/busy only", {"events", "error"}},
      {"errors only", true, {failed}, "1 result(s)", {"error"}},
      {"nobody", true, {}, "0 result(s)", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_audit();
    client_->clear_calls();
    client_->schedule = c.schedule;
    // Changed on a connector that is already attached and in use, so the setting has to take
    // effect on the next call.
    connector_.set_free_busy_full_details(c.full);
    // The list has outer spaces and a blank entry on purpose. The client has to receive the two
    // trimmed addresses, while the audit summary keeps the text exactly as given, which explains
    // the double space after "Schedule:".
    const json result = call("calendar_get_free_busy",
                             json{{"emails", " ann@example.com, ,bo@example.com "}, {"time_min", "a"}, {"time_max", "b"}});
    std::vector<std::string> sources;
    for (const auto& entry : result) sources.push_back(entry["source"]);
    EXPECT_EQ(sources, c.sources);
    // Comparing the full list shows that all addresses go out in a single client call, with no
    // further reads.
    EXPECT_EQ(client_->calls(), std::vector<std::string>{"get_colleagues_schedule ann@example.com;bo@example.com;"});
    const auto all = entries();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].sender, c.note);
    EXPECT_EQ(all[0].summary, "Schedule:  ann@example.com, ,bo@example.com ");
  }
  // With the setting off, a readable colleague's events are slots only.
  connector_.set_free_busy_full_details(false);
  // Each event shrinks to its start and end: title, guests and location are dropped. The all-day
  // event becomes a slot with bare dates.
  client_->schedule = {readable};
  EXPECT_EQ(call("calendar_get_free_busy", json{{"emails", "ann@example.com"}, {"time_min", "a"}, {"time_max", "b"}}),
            json::array({{{"email", "ann@example.com"},
                          {"source", "free_busy"},
                          {"busy", json::array({{{"start", "2026-07-10T09:00:00+02:00"},
                                                 {"end", "2026-07-10T09:15:00+02:00"}},
                                                {{"start", "2026-07-11"}, {"end", "2026-07-12"}}})}}}));
}

// Compares the order of keys in each result, which the json comparisons in the other tests cannot
// see.
TEST_F(CalendarConnectorTest, ResultsKeepTheirFieldOrder) {
  client_->calendars = {{"me@example.com", "Me", "secret", true, "owner"}};
  client_->listed = {standup()};
  client_->schedule = {{.email = "ann@example.com", .source = "events", .events = {standup()}}};
  // With the setting off the entry has a busy list, so the paths /0 and /0/busy/0 exist even
  // though the canned schedule holds events.
  connector_.set_free_busy_full_details(false);
  // solo() has no conference link, whereas standup() does, and conference_link is among the fields
  // expected from calendar_create_event.
  client_->written = standup();
  // Each path is a JSON pointer into the result: "" is the result itself and "/attendees/0" the
  // first guest. The rooms case looks at "/1" because the second room has all seven keys,
  // "floor_name" and "extra" included. The flag is true for the tools that need a card, namely
  // event details and the writes.
  const std::vector<OrderCase> cases = {
      {"calendar_list_calendars", json::object(), false, {{"/0", {"id", "summary", "primary", "access_role"}}}},
      {"calendar_list_events", {{"calendar_id", "primary"}}, false,
       {{"/0", {"id", "title", "start_time", "end_time", "day_of_week", "all_day", "status"}}}},
      {"calendar_get_free_busy", {{"emails", "ann@example.com"}, {"time_min", "a"}, {"time_max", "b"}}, false,
       {{"/0", {"email", "source", "busy"}}, {"/0/busy/0", {"start", "end"}}}},
      {"calendar_list_colors", json::object(), false, {{"/0", {"id", "name", "background", "foreground"}}}},
      {"calendar_list_rooms", json::object(), false,
       {{"/1", {"resource_id", "resource_name", "resource_email", "building_id", "floor_name", "capacity", "extra"}}}},
      {"calendar_get_event_details", {{"calendar_id", "primary"}, {"event_id", "occ-1"}}, true,
       {{"",
         {"id", "calendar_id", "title", "description", "start_time", "end_time", "day_of_week", "all_day",
          "organizer_email", "attendees", "location", "status", "html_link"}},
        {"/attendees/0", {"email", "display_name", "response_status", "organizer"}}}},
      {"calendar_create_event",
       {{"calendar_id", "primary"}, {"title", "Sync"}, {"start_time", "2026-07-10T09:00:00+02:00"},
        {"end_time", "2026-07-10T09:30:00+02:00"}},
       true, {{"", {"id", "title", "start_time", "end_time", "html_link", "conference_link"}}}},
      {"calendar_delete_event", {{"calendar_id", "primary"}, {"event_id", "solo"}}, true,
       {{"", {"id", "deleted", "scope"}}}},
      {"calendar_set_event_visibility", {{"calendar_id", "primary"}, {"event_id", "solo"}, {"visibility", "private"}},
       true, {{"", {"id", "title", "visibility"}}}},
      {"calendar_set_event_color", {{"calendar_id", "primary"}, {"event_id", "solo"}, {"color", "Tomato"}}, true,
       {{"", {"id", "title", "color_id"}}}},
      {"calendar_create_out_of_office", {{"start_time", "2026-07-20"}, {"end_time", "2026-07-25"}}, true,
       {{"", {"id", "title", "start_time", "end_time", "html_link"}}}},
      {"calendar_set_working_location", {{"date", "2026-07-10"}, {"location", "home"}}, true,
       {{"", {"id", "start_time", "end_time", "html_link"}}}},
  };
  install(false);
  connector_testing::expect_results_in_order(connector_, *ui_, cases);
}

// A failed read is split in two: the caller gets a generic message, and the client's own text,
// which names the calendar and the event, goes to the log.
TEST_F(CalendarConnectorTest, FailedReadIsHiddenFromTheAssistantAndNotAudited) {
  LogCapture log;
  EXPECT_EQ(refusal("calendar_get_event_visibility", json{{"calendar_id", "primary"}, {"event_id", "gone"}}),
            GENERIC_PUBLIC_MESSAGE);
  EXPECT_TRUE(log.contains("Calendar fetch failed: get_event(primary, gone) failed: 404"));
  // The client threw before there was a result to release, so no audit entry is expected, in
  // contrast to a successful read.
  EXPECT_TRUE(entries().empty());
}

// --- Event details ------------------------------------------------------------------------

TEST_F(CalendarConnectorTest, EventDetailsReleaseThirteenFieldsAfterReview) {
  install(false);
  // The answer is scripted before the call because the call does not return until the card has
  // been decided.
  ui_->script_card({"accept", std::nullopt});
  const json released = call("calendar_get_event_details", json{{"calendar_id", "primary"}, {"event_id", "occ-1"}});
  // An exact comparison, so a fourteenth field fails the test. The meeting links, attachments,
  // visibility, colour and series id set in standup() must all be absent.
  EXPECT_EQ(released, (json{{"id", "occ-1"},
                            {"calendar_id", "primary"},
                            {"title", "Standup"},
                            {"description", "Daily sync"},
                            {"start_time", "2026-07-10T09:00:00+02:00"},
                            {"end_time", "2026-07-10T09:15:00+02:00"},
                            {"day_of_week", "Friday"},
                            {"all_day", false},
                            {"organizer_email", "boss@example.com"},
                            {"attendees", json::array({{{"email", "boss@example.com"}, {"display_name", "Boss"},
                                                        {"response_status", "accepted"}, {"organizer", true}},
                                                       {{"email", "me@example.com"}, {"display_name", ""},
                                                        {"response_status", "needsAction"}, {"organizer", false}}})},
                            {"location", "Room 1"},
                            {"status", "confirmed"},
                            {"html_link", "https://calendar.example/occ-1"}}));
  ASSERT_EQ(ui_->read_cards.size(), 1u);
  const auto& card = ui_->read_cards[0];
  EXPECT_EQ(card.title, "Read Calendar Event");
  // The preview holds the title and the time alone. Guests, location and description are listed
  // separately in new_info, so the reviewer sees what the release would add.
  EXPECT_EQ(card.preview, (PreviewFields{{"Title", "Standup"},
                                         {"Time", "2026-07-10T09:00:00+02:00 \u2013 2026-07-10T09:15:00+02:00"}}));
  EXPECT_EQ(card.new_info, (PreviewFields{{"Attendees", "Boss <boss@example.com> (organizer), me@example.com"},
                                          {"Location", "Room 1"},
                                          {"Description", "Daily sync"}}));
  EXPECT_EQ(card.details_text,
            "Location: Room 1\n\nDescription:\nDaily sync\n\nAttendees:\n  Boss <boss@example.com> (organizer)\n"
            "  me@example.com");
  const auto all = entries();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].summary, "Read \"Standup\"");
  // For event details the audit sender is the organizer's address, unlike the reads above, which
  // store a note on the result there.
  EXPECT_EQ(all[0].sender, "boss@example.com");
}

// An always_allow rule covers this read, yet personal data in the title, the location or a guest's
// name must still bring up a card. The description is left alone, so the hit can only come from
// one of those other fields.
TEST_F(CalendarConnectorTest, RuleHoldsEventDetailsWithPersonalDataOutsideTheDescription) {
  const std::string ssn = "SSN 123-45-6789";
  struct Case {
    std::string name;
    std::function<void(CalendarEvent&)> change;
  };
  const std::vector<Case> cases = {
      {"title", [&](CalendarEvent& e) { e.title = "Payroll " + ssn; }},
      {"location", [&](CalendarEvent& e) { e.location = "Room 1, " + ssn; }},
      {"attendee name", [&](CalendarEvent& e) { e.attendees[1].display_name = ssn; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_audit();
    // Repeated for each case: the expectation of a single read card below depends on starting with
    // none.
    install(false);
    policy::set_policy_v2_store_rules(
        {corvane::testing::make_rule("always_allow", nullptr, {"calendar.read_event_details"})});
    ui_->script_card({"accept", std::nullopt});
    ui_->script_pii(true);
    // Starts from a new standup() each time, so only the field named by the case carries the
    // number.
    CalendarEvent event = standup();
    c.change(event);
    client_->events["occ-1"] = event;
    const json released = call("calendar_get_event_details", json{{"calendar_id", "primary"}, {"event_id", "occ-1"}});
    // Approval releases the event unredacted: the number is still in the result.
    EXPECT_NE(released.dump().find(ssn), std::string::npos);
    EXPECT_EQ(ui_->read_cards.size(), 1u);
    const auto all = entries();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_TRUE(all[0].pii_detected);
    // "approved" means the user's answer decided. Had the rule applied, no card would have been
    // needed.
    EXPECT_EQ(all[0].decision, "approved");
  }
}

TEST_F(CalendarConnectorTest, EventDetailsListOrganizerAndGuestsOnOneLine) {
  CalendarEvent organizer_only = solo();
  // An organizer but no guest list. The organizer has to appear under Attendees anyway, marked as
  // such.
  organizer_only.organizer_email = "me@example.com";
  CalendarEvent nobody = solo();
  CalendarEvent comma_name = solo();
  comma_name.attendees = {{"x@example.com", "Doe, Jane", "accepted", false}};
  struct Case {
    std::string name;
    CalendarEvent event;
    std::string details_tail;
  };
  const std::vector<Case> cases = {
      {"organizer without guests", organizer_only, "Attendees:\n  me@example.com (organizer)"},
      {"neither", nobody, "Attendees:\n  (none)"},
      {"a name with a comma", comma_name, "Attendees:\n  Doe\n  Jane <x@example.com>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    install(false);
    // Denying is enough here, as the card is built before the answer is taken and its text can be
    // checked afterwards.
    ui_->script_card({"deny", std::nullopt});
    client_->events["e"] = c.event;
    EXPECT_EQ(refusal("calendar_get_event_details", json{{"calendar_id", "primary"}, {"event_id", "e"}}),
              "Request denied by user");
    ASSERT_EQ(ui_->read_cards.size(), 1u);
    EXPECT_TRUE(ui_->read_cards[0].details_text.ends_with(c.details_tail)) << ui_->read_cards[0].details_text;
    // solo() has neither location nor description, so both headings stay and show "(none)".
    EXPECT_TRUE(ui_->read_cards[0].details_text.starts_with("Location: (none)\n\nDescription:\n(none)\n\n"));
  }
}

// --- Writes ---------------------------------------------------------------------------------

TEST_F(CalendarConnectorTest, WriteArgumentsAreCheckedBeforeAnyRead) {
  const json event{{"calendar_id", "primary"}, {"event_id", "occ-1"}};
  struct Case {
    std::string tool;
    json extra;
    std::string expected;
  };
  // The echoed value shows the normalization that ran first. Scope and visibility are trimmed and
  // lowercased, so " Future " is reported as 'future'. Colour is trimmed, so " red " becomes
  // 'red'. send_updates is matched as written, so 'ALL' is refused although 'all' is valid. Colour
  // ids are compared as text, so "01" does not count as 1.
  const std::vector<Case> cases = {
      {"calendar_set_event_color", {{"color", ""}}, "calendar_set_event_color: color is required"},
      {"calendar_set_event_color", {{"color", "01"}}, COLOR_TEXT + "01'"},
      {"calendar_update_event", {{"send_updates", "ALL"}},
       "send_updates must be one of ['all', 'externalOnly', 'none'], got 'ALL'"},
      {"calendar_update_event", {{"scope", " Future "}}, "scope must be one of ['all', 'following', 'this'], got 'future'"},
      {"calendar_update_event", {{"color", " red "}}, COLOR_TEXT + "red'"},
      {"calendar_delete_event", {{"send_updates", "everyone"}},
       "send_updates must be one of ['all', 'externalOnly', 'none'], got 'everyone'"},
      {"calendar_set_event_visibility", {{"visibility", " Secret "}},
       "calendar_set_event_visibility: visibility must be one of ['confidential', 'default', 'private', 'public'], "
       "got 'secret'"},
  };
  install(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.extra.dump());
    json args = event;
    // Adds the case's argument to the shared ids, so that each call is complete except for the one
    // bad value.
    args.update(c.extra);
    EXPECT_EQ(refusal(c.tool, args), c.expected);
  }
  // "12" is one past the highest colour id. The times "a" and "b" draw no complaint of their own;
  // a later test creates an event with the same two values.
  json create{{"calendar_id", "primary"}, {"title", "T"}, {"start_time", "a"}, {"end_time", "b"}, {"color", "12"}};
  EXPECT_EQ(refusal("calendar_create_event", create), COLOR_TEXT + "12'");
  // These checks cover all the refusals above together: no client call, no card and no audit entry
  // from any of them.
  EXPECT_TRUE(client_->calls().empty());
  EXPECT_EQ(ui_->cards_shown(), 0u);
  EXPECT_TRUE(entries().empty());
}

TEST_F(CalendarConnectorTest, UpdateCardShowsWhatChanges) {
  CalendarEvent plain = solo();
  // The event already has a Meet link, so asking for one adds no row to the card.
  plain.hangout_link = "https://meet.example/old";
  // Id 2 is Sage, which the colour row shows as the old value.
  plain.color_id = "2";
  client_->events["plain"] = plain;
  struct Case {
    std::string name;
    json args;
    PreviewFields preview;
    std::string details;
  };
  const std::string time = "2026-07-10T09:00:00+02:00";
  // Scope "all" writes the series' own event, so its card shows that one:
  // its times and its guests, not the named occurrence's.
  CalendarEvent series = standup();
  // Same id as standup()'s recurring_event_id, which is how an update with scope "all" gets from
  // the occurrence to this event.
  series.id = "m1";
  series.recurring_event_id.clear();
  series.recurrence = {"RRULE:FREQ=DAILY"};
  series.start_time = "2026-07-03T09:00:00+02:00";
  series.end_time = "2026-07-03T09:15:00+02:00";
  series.attendees.push_back({"team@example.com", "", "needsAction", false});
  client_->events["m1"] = series;
  // A changed value reads "old → new" and an unchanged one stands alone. "Applies to" appears for
  // the recurring event but not for the single one. "tomato" resolves to 11, the colour occ-1
  // already has, so it adds no row and is missing from the list of updated fields. The blank entry
  // between the two rooms is dropped.
  const std::vector<Case> cases = {
      {"only the scope of a recurring event",
       {{"event_id", "occ-1"}, {"scope", " ALL "}},
       {{"Notifies", "Not chosen: Google Calendar's default applies, for: boss@example.com, team@example.com"},
        {"Event", "Standup"},
        {"Calendar", "Me"},
        {"Start", "2026-07-03T09:00:00+02:00"},
        {"End", "2026-07-03T09:15:00+02:00"},
        {"Applies to", "All events in the series"}},
       "no fields will be updated; description is unchanged."},
      {"every guest told",
       {{"event_id", "occ-1"}, {"send_updates", "all"}},
       {{"Notifies", "Every guest (send_updates: all): boss@example.com"},
        {"Event", "Standup"},
        {"Calendar", "Me"},
        {"Start", time},
        {"End", "2026-07-10T09:15:00+02:00"},
        {"Applies to", "This event"}},
       "no fields will be updated; description is unchanged."},
      {"no one told",
       {{"event_id", "occ-1"}, {"send_updates", "none"}},
       {{"Notifies", "No one (send_updates: none)"},
        {"Event", "Standup"},
        {"Calendar", "Me"},
        {"Start", time},
        {"End", "2026-07-10T09:15:00+02:00"},
        {"Applies to", "This event"}},
       "no fields will be updated; description is unchanged."},
      {"title, start, location and rooms",
       {{"event_id", "occ-1"}, {"title", "Sync"}, {"start_time", "2026-07-10T10:00:00+02:00"},
        {"location", "Hall"}, {"rooms", "a@resource.example, ,b@resource.example"}, {"color", "tomato"},
        {"scope", "following"}},
       {{"Notifies", "Not chosen: Google Calendar's default applies, for: boss@example.com"},
        {"Event", "Standup \u2192 Sync"},
        {"Calendar", "Me"},
        {"Start", time + " \u2192 2026-07-10T10:00:00+02:00"},
        {"End", "2026-07-10T09:15:00+02:00"},
        {"Location", "Room 1 \u2192 Hall"},
        {"Rooms", "Book: a@resource.example, b@resource.example"},
        {"Applies to", "This and following events"}},
       "Event, Start, Location, Rooms will be updated; description is unchanged."},
      {"a single event: new colour, Meet already there, new description",
       {{"event_id", "plain"}, {"color", "Basil"}, {"add_google_meet", true}, {"description", "New notes"}},
       {{"Notifies", "No one: the event has no guests"},
        {"Event", "Lunch"},
        {"Calendar", "Me"},
        {"Start", "2026-07-11"},
        {"End", "2026-07-12"},
        {"Description", "(changed)"},
        {"Color", "Sage \u2192 Basil"}},
       "New notes\n\nReplaces the current description:\n(none)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json args = c.args;
    args["calendar_id"] = "primary";
    const auto [card, result] = allowed_write("calendar_update_event", args);
    EXPECT_EQ(card.title, "Update Calendar Event");
    EXPECT_EQ(testing::card_rows(card), c.preview);
    EXPECT_EQ(card.details_text, c.details);
    // The fake answers with written, which is solo(), whichever event the case updated.
    EXPECT_EQ(result["id"], "solo");
  }
  // The same colour shows no row but is still sent; empty fields stay absent.
  const auto [card, result] = allowed_write(
      "calendar_update_event", json{{"calendar_id", "primary"}, {"event_id", "occ-1"}, {"color", "11"}});
  // Matches the case above where "tomato" was sent, this time with the id form.
  for (const auto& [name, value] : card.preview) EXPECT_NE(name, "Color");
  ASSERT_TRUE(client_->updated.has_value());
  EXPECT_EQ(client_->updated->color, "11");
  // Fields the caller left out must reach the client as absent rather than as empty text, so they
  // can be told apart from a request to blank them.
  EXPECT_FALSE(client_->updated->title.has_value());
  EXPECT_FALSE(client_->updated->room_emails.has_value());
  // Without a scope the call uses "this". The trailing space is the empty send_updates, passed on
  // as not chosen.
  EXPECT_EQ(client_->calls().back(), "update_event primary occ-1 this ");
}

TEST_F(CalendarConnectorTest, CreateCardNamesTheAttendeesFirstAndTheRooms) {
  // Set on the canned answer so the test can see the link carried from the client's reply into the
  // tool's result.
  client_->written.conference_link = "https://meet.example/new";
  const auto [card, result] = allowed_write(
      "calendar_create_event",
      json{{"calendar_id", "team@example.com"}, {"title", "Plan"}, {"start_time", "2026-07-10T09:00:00Z"},
           {"end_time", "2026-07-10T10:00:00Z"}, {"attendees", "ann@example.com, bo@example.com"},
           {"rooms", "r@resource.example"}, {"add_google_meet", true}, {"color", "7"},
           {"recurrence", "RRULE:FREQ=WEEKLY;COUNT=3"}});
  // Attendees are shown as destinations, apart from the preview, with their number in the label:
  // two addresses give "Attendees (2)".
  EXPECT_EQ(card.destinations, (PreviewFields{{"Attendees (2)", "ann@example.com, bo@example.com"}}));
  // The zone comes from get_time_zone and is added even though both times already carry "Z". The
  // colour id "7" is shown by name, as Peacock.
  EXPECT_EQ(card.preview, (PreviewFields{{"Title", "Plan"},
                                         {"Time", "2026-07-10T09:00:00Z \u2013 2026-07-10T10:00:00Z (Europe/Berlin)"},
                                         {"Calendar", "team@example.com"},
                                         {"Conferencing", "Google Meet (will be created)"},
                                         {"Rooms", "r@resource.example"},
                                         {"Color", "Peacock"},
                                         {"Recurrence", "RRULE:FREQ=WEEKLY;COUNT=3"}}));
  EXPECT_EQ(card.details_text, "No description provided; see preview for event details.");
  ASSERT_TRUE(client_->created.has_value());
  EXPECT_EQ(client_->created->attendees, (std::vector<std::string>{"ann@example.com", "bo@example.com"}));
  EXPECT_EQ(client_->created->room_emails, std::vector<std::string>{"r@resource.example"});
  // The card shows the name but the client receives the id.
  EXPECT_EQ(client_->created->color, "7");
  EXPECT_EQ(result["conference_link"], "https://meet.example/new");
  // The calendar's name was looked up once and the failure kept.
  client_->clear_calls();
  allowed_write("calendar_create_event", json{{"calendar_id", "team@example.com"}, {"title", "Again"},
                                              {"start_time", "a"}, {"end_time", "b"}});
  EXPECT_EQ(client_->calls(),
            (std::vector<std::string>{"get_time_zone team@example.com", "create_event team@example.com"}));
  ASSERT_TRUE(client_->created.has_value());
  // The zone the connector looked up is put into the request itself, not just on the card.
  EXPECT_EQ(client_->created->time_zone, "Europe/Berlin");
}

TEST_F(CalendarConnectorTest, OtherWriteCards) {
  struct Case {
    std::string tool;
    json args;
    std::string summary;
    PreviewFields preview;
    std::string details;
    std::string client_call;
  };
  // The recorded calls show what normalization leaves: "DEFAULT" is sent as default and " tomato "
  // as 11. Omitted text arrives empty, hence the double space before Europe/Berlin and the
  // trailing spaces. An event with no visibility or colour set shows "default" and "(default)" as
  // its old value.
  const std::vector<Case> cases = {
      {"calendar_delete_event",
       {{"calendar_id", "primary"}, {"event_id", "solo"}, {"scope", "following"}},
       "Delete \"Lunch\" \u2014 Notifies: No one: the event has no guests",
       {{"Notifies", "No one: the event has no guests"},
        {"Event", "Lunch"},
        {"Calendar", "Me"},
        {"Time", "2026-07-11 \u2013 2026-07-12"}},
       "This and following events will be permanently deleted.",
       "delete_event primary solo following "},
      {"calendar_set_event_visibility",
       {{"calendar_id", "primary"}, {"event_id", "solo"}, {"visibility", "DEFAULT"}},
       "Set visibility of \"Lunch\" to default",
       {{"Event", "Lunch"}, {"Calendar", "Me"}, {"Visibility", "default \u2192 default"}},
       "Only the event's visibility will change; no other fields are affected.",
       "set_event_visibility solo default"},
      {"calendar_set_event_color",
       {{"calendar_id", "primary"}, {"event_id", "solo"}, {"color", " tomato "}},
       "Set color of \"Lunch\" to Tomato",
       {{"Event", "Lunch"}, {"Calendar", "Me"}, {"Color", "(default) \u2192 Tomato"}},
       "Only the event's color will change; no other fields are affected.",
       "set_event_color solo 11"},
      {"calendar_create_out_of_office",
       {{"start_time", "2026-07-20"}, {"end_time", "2026-07-25"}},
       "Out of Office \"Out of Office\" 2026-07-20 \u2013 2026-07-25",
       {{"Title", "Out of Office"},
        {"Time", "2026-07-20 \u2013 2026-07-25 (Europe/Berlin)"},
        {"Auto-decline", "New conflicting invitations only"}},
       "(no custom decline message)",
       "create_out_of_office Out of Office 2026-07-20 2026-07-25  Europe/Berlin"},
      {"calendar_set_working_location",
       {{"date", "2026-07-10"}, {"location", "home"}, {"building_id", "B1"}},
       "Set Home on 2026-07-10",
       {{"Date", "2026-07-10"}, {"Location", "Home"}, {"Building", "B1"}},
       "Working location will be set as shown above; no other calendar changes.",
       "set_working_location 2026-07-10 home B1 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    clear_audit();
    allowed_write(c.tool, c.args);
    // A reference into write_cards, so it must not be used after the next write adds a card.
    const auto& card = ui_->write_cards.back();
    EXPECT_EQ(testing::card_rows(card), c.preview);
    EXPECT_EQ(card.details_text, c.details);
    // The write has to be the last call made; the reads needed to build the card come before it.
    EXPECT_EQ(client_->calls().back(), c.client_call);
    const auto all = entries();
    // One write gives one audit entry, however many client calls it took.
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].summary, c.summary);
  }

  // A location the client refuses shows as given and fails after approval.
  install(false);
  ui_->script_card({"accept", std::nullopt});
  // The capital "O" is passed on as given, so the fake refuses it. This happens after the card was
  // accepted, and the caller sees the generic message instead of the client's text.
  EXPECT_EQ(refusal("calendar_set_working_location", json{{"date", "2026-07-10"}, {"location", "Office"}}),
            GENERIC_PUBLIC_MESSAGE);
  EXPECT_EQ(ui_->write_cards.back().preview, (PreviewFields{{"Date", "2026-07-10"}, {"Location", "Office"}}));
}

TEST_F(CalendarConnectorTest, PendingWriteLeavesTheCalendarAlone) {
  install(true);
  // The call blocks while it waits for a decision, so it runs on its own thread and this one moves
  // the wait along through advance_until_ready.
  auto pending = std::async(std::launch::async, [this] {
    return connector_.call("calendar_delete_event", json{{"calendar_id", "primary"}, {"event_id", "occ-1"}});
  });
  advance_until_ready(pending, 31);
  // Kept as ordered_json because the next check compares key order, which a plain json would lose
  // by sorting.
  const ordered_json result = pending.get();
  EXPECT_TRUE(is_pending_result(result));
  // Handed on in the gate's order.
  connector_testing::expect_field_order(
      result, {{"", {"status", "approval_id", "url", "expires_at", "pending_count", "binder_url", "message"}}});
  // Reads are allowed before approval, as the card needs the event's data. Only the delete itself
  // must be missing, and matching on the prefix catches it whatever its arguments.
  for (const auto& made : client_->calls()) EXPECT_FALSE(made.starts_with("delete_event")) << made;
}

// Two calls with equal arguments must join one approval, while a call that differs in a single
// field gets its own.
TEST_F(CalendarConnectorTest, IdenticalOutOfOfficeCallsShareOneApproval) {
  install(true);
  const json first{{"start_time", "2026-07-20"}, {"end_time", "2026-07-25"}};
  json other = first;
  other["end_time"] = "2026-07-26";
  std::vector<std::future<json>> calls;
  for (const json& args : {first, first, other}) {
    // Captures args by value, since the loop's reference may be gone by the time the thread reads
    // it.
    calls.push_back(std::async(std::launch::async, [this, args] { return call("calendar_create_out_of_office", args); }));
    // Waits for the first card before the second call starts, so the identical call finds an
    // approval to join instead of racing the first one.
    if (calls.size() == 1) {
      ASSERT_TRUE(ui_->wait_for_cards(1));
    }
  }
  // The other call's card is shown on its own thread; the hold window must
  // not end before it is.
  ASSERT_TRUE(ui_->wait_for_cards(2));
  std::vector<std::string> ids;
  for (auto& pending : calls) {
    advance_until_ready(pending, 31);
    const json result = pending.get();
    ASSERT_TRUE(is_pending_result(result)) << result.dump();
    // The ids keep the order of the calls: 0 and 1 are the identical pair and 2 is the one with
    // the later end date.
    ids.push_back(result["approval_id"]);
  }
  EXPECT_EQ(ids[0], ids[1]);
  EXPECT_NE(ids[0], ids[2]);
  // Three calls leave two approvals, and the same holds for the cards: the joined call must not
  // ask the user a second time.
  EXPECT_EQ(registry_->list_pending().size(), 2u);
  EXPECT_EQ(ui_->cards_shown(), 2u);
  for (const auto& made : client_->calls()) EXPECT_FALSE(made.starts_with("create_out_of_office")) << made;
}

}  // namespace
}  // namespace corvane::connectors
