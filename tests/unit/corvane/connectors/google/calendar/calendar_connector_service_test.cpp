// CalendarConnector on the real client against the Calendar fake, through
// the real gate and its auto-accept rules: what a rule reads and what a
// card shows is what reaches the calendar. Rooms outside the organisation's
// directory are attendees, others' calendars are listed as free/busy lists
// them, a series' own event is never changed under a single-event card,
// and times land where the card says.
#include <gtest/gtest.h>

#include <future>

#include <algorithm>

#include "corvane/connectors/connector_call_fixture.hpp"
#include "corvane/connectors/google/calendar/calendar_connector.hpp"
#include "corvane/connectors/google/common/google_auth.hpp"
#include "corvane/connectors/google_client_fixture.hpp"
#include "corvane/loopback_http_server.hpp"
#include "corvane/policy/rule_printer.hpp"
#include "corvane/call/safe_errors.hpp"
#include "fakes/calendar_fake.hpp"
#include "fakes/google_oauth_fake.hpp"
#include "fakes/rest_fake.hpp"

namespace corvane::connectors {
namespace {

using nlohmann::json;

// writes() keeps requests by this prefix, so lookups under "/calendar/v3/users/me/calendarList"
// fall outside it while everything done to a calendar or its events falls inside.
const std::string CALENDARS = "/calendar/v3/calendars/";
const std::string EVENTS = CALENDARS + "me@example.com/events";

// Builds a start or end value as the service writes it. With no zone the "timeZone" key is left
// out altogether rather than sent empty, which matters because the tests compare whole objects:
// at("2026-07-15T09:00:00") and the same time with "Europe/Berlin" are not equal.
json at(const std::string& date_time, const std::string& zone = {}) {
  json entry{{"dateTime", date_time}};
  if (!zone.empty()) entry["timeZone"] = zone;
  return entry;
}

// The smallest event the tests need: a title, two times and a confirmed status, with no guests,
// zone or description. Tests add those fields afterwards, so whatever a card shows about them
// comes from the test itself.
json event(const std::string& id, const std::string& title, const std::string& start, const std::string& end) {
  return {{"id", id}, {"summary", title}, {"start", at(start)}, {"end", at(end)}, {"status", "confirmed"}};
}

// A weekly series begun 2026-07-03 at 11:00 in Berlin, and its first two
// occurrences as the service lists them.
json series_master() {
  // The id "m1" is what occurrence() points back to. Tests that need a series of their own copy
  // this master and overwrite the id, and must then overwrite "recurringEventId" on its
  // occurrences as well.
  json master = event("m1", "Standup", "2026-07-03T11:00:00+02:00", "2026-07-03T11:15:00+02:00");
  master["start"]["timeZone"] = "Europe/Berlin";
  master["end"]["timeZone"] = "Europe/Berlin";
  master["recurrence"] = {"RRULE:FREQ=WEEKLY;COUNT=10"};
  return master;
}

// Makes the occurrence of one date, for example id "m1_2026-07-10" starting at 11:00+02:00.
// "originalStartTime" equals the start, so the occurrence counts as unmoved until a test changes
// "start" and leaves the original alone. The fixed +02:00 offset is Berlin summer time, so dates
// should stay in summer.
json occurrence(const std::string& date) {
  json out = event("m1_" + date, "Standup", date + "T11:00:00+02:00", date + "T11:15:00+02:00");
  out["recurringEventId"] = "m1";
  out["originalStartTime"] = at(date + "T11:00:00+02:00");
  return out;
}

// Wires connector_ to client_, which speaks HTTP to rest_; oauth_ and calendar_ are both built on
// that one fake server, so its request log holds token traffic and calendar traffic together. The
// constructor body fills the calendar every test starts from. Tests check three things against
// each other: the card, the logged request and the event the fake holds afterwards.
class CalendarServiceTest : public connector_testing::ConnectorCallTest {
 protected:
  CalendarServiceTest() {
    // The refresh token is registered with the OAuth fake and the token file written here, in the
    // constructor body. client_ has been built by then with only the file's path, so no calendar
    // call may be made before these two lines.
    oauth_.add_refresh_token(testing::SEEDED_REFRESH_TOKEN);
    testing::write_google_token(oauth_, token_path_, CALENDAR_SCOPES);
    // Times given without an offset are expected to land in this zone, and series are expected to
    // repeat in it, so the expected values of the times test depend on it.
    calendar_.set_time_zone("primary", "Europe/Berlin");
    // The three roles drive the listing test: only "owner" makes a calendar the person's own.
    // "writer" on the team calendar may change events and is still listed as free/busy when
    // details are off.
    calendar_.add_calendar("ann@example.com", "Ann", "reader");
    calendar_.add_calendar("team@group.example", "Team", "writer");
    calendar_.add_calendar("side@group.example", "Side project", "owner");
    json sync = event("sync", "Sync", "2026-07-10T09:00:00+02:00", "2026-07-10T10:00:00+02:00");
    sync["attendees"] = {{{"email", "me@example.com"}}, {{"email", "ann@example.com"}}};
    calendar_.add_event("primary", sync);
    // Kept in a zone other than the calendar's, with the zone named on both ends. An update that
    // wrongly borrowed the event's zone for a wall time would write New York instead of Berlin,
    // and the times test would see it.
    json call = event("ny-call", "Call", "2026-07-12T09:00:00-04:00", "2026-07-12T10:00:00-04:00");
    call["start"]["timeZone"] = "America/New_York";
    call["end"]["timeZone"] = "America/New_York";
    calendar_.add_event("primary", call);
    // The series' own event and its occurrences are stored as separate entries. Only the first two
    // of the ten dates exist here, which is enough for naming an occurrence before and one after
    // the start of a change.
    calendar_.add_event("primary", series_master());
    calendar_.add_event("primary", occurrence("2026-07-03"));
    calendar_.add_event("primary", occurrence("2026-07-10"));
    // The title is deliberately telling: the listing test searches the whole answer for it to
    // prove that details did not get through.
    calendar_.add_event("ann@example.com",
                        event("ann-hr", "Layoff planning with HR", "2026-07-10T14:00:00Z", "2026-07-10T15:00:00Z"));
    calendar_.add_event("team@group.example", event("retro", "Retro", "2026-07-10T16:00:00Z", "2026-07-10T17:00:00Z"));
    calendar_.add_event("side@group.example", event("side", "Side plan", "2026-07-10T18:00:00Z", "2026-07-10T19:00:00Z"));
    attach(connector_, "me@example.com");
  }

  Connector& connector_under_test() override { return connector_; }

  // Requests that change the calendar.
  std::vector<fakes::RestRequest> writes() const {
    // Collects every request under CALENDARS that is not a GET, including edits a test makes
    // directly through client_. Earlier writes stay in the log, so a test takes the size first and
    // expects it to grow by one, or not at all, instead of expecting a fixed number.
    std::vector<fakes::RestRequest> out;
    for (auto& request : rest_.requests()) {
      if (request.method != "GET" && request.path.starts_with(CALENDARS)) out.push_back(std::move(request));
    }
    return out;
  }

  // An update whose card waits for an answer through the registry; the
  // text it fails with, or "(no error)".
  std::future<std::string> carded_call(json args) {
    // Runs on the test's own thread, before the call starts, so the registry and the card list are
    // in place when the test goes on to wait for a card.
    install(true);
    // The call blocks until its card is answered, so it needs its own thread for the test to act
    // meanwhile. The policy launch::async guarantees one. The returned future also waits in its
    // destructor, so a test has to answer the card for the call, and with it the test, to finish.
    return std::async(std::launch::async, [this, args = std::move(args)] {
      try {
        connector_.call("calendar_update_event", args);
        // A fixed text for success lets the test compare one string either way: if the update went
        // through, the comparison with the expected refusal fails and prints this.
        return std::string("(no error)");
      } catch (const std::exception& error) {
        return std::string(error.what());
      }
    });
  }

  // "GET /path" per request to the service, in order.
  std::vector<std::string> service_calls() const {
    // Token requests are dropped because whether one happens depends on the state of the access
    // token, not on the behaviour under test. What remains can be counted exactly, or required to
    // be empty.
    std::vector<std::string> out;
    for (const auto& request : rest_.requests()) {
      if (request.path != fakes::GoogleOAuthFake::TOKEN_PATH) out.push_back(request.method + " " + request.path);
    }
    return out;
  }

  // Declaration order matters from here on, since members are built top to bottom and destroyed in
  // reverse. The fakes need rest_, the client needs the OAuth section and the token path, and the
  // connector needs the client. Moving one above what it uses would read a member that is not
  // built yet.
  testing::ScopedNoProxy no_proxy_;
  fakes::RestFake rest_;
  fakes::GoogleOAuthFake oauth_{rest_};
  // The calendar fake asks oauth_ about each token it checks, through a lambda that holds this
  // fixture, so oauth_ has to be declared before it and outlive it.
  fakes::CalendarFake calendar_{rest_, [this](const std::string& token) { return oauth_.is_valid_access_token(token); }};
  testing::TempDir credentials_;
  std::filesystem::path token_path_ = credentials_.path() / "calendar_token.json";
  std::shared_ptr<CalendarClient> client_ =
      std::make_shared<CalendarClient>(json{{"installed", oauth_.google_section()}}, token_path_);
  CalendarConnector connector_{
      client_, json::array({{{"resource_email", "fjord@resource.example"}, {"resource_name", "Fjord"}}})};
};

// --- Rooms -----------------------------------------------------------------------

TEST_F(CalendarServiceTest, RoomsOutsideTheDirectoryAreAttendeesForTheRules) {
  // The only rule accepts an event change without a card as long as no attendee is external.
  // Whether a card appears thus shows how the rule classed the attendees.
  policy::set_policy_v2_store_rules({testing::make_rule("always_allow", nullptr, {"calendar.create_modify_event"},
                                                        {{"no_external_attendees", nullptr}})});
  const json create{{"calendar_id", "primary"},
                    {"title", "Plan"},
                    {"start_time", "2026-07-15T10:00:00+02:00"},
                    {"end_time", "2026-07-15T11:00:00+02:00"},
                    {"attendees", "ann@example.com"}};
  // Names no attendees, so the room added by each case is the only new address the rule has to
  // judge.
  const json update{{"calendar_id", "primary"}, {"event_id", "sync"}, {"send_updates", "all"}};
  struct Case {
    std::string name;
    std::string tool;
    json args;
    std::string room;
    bool card;
  };
  const std::vector<Case> cases = {
      {"create with a room of the directory", "calendar_create_event", create, "fjord@resource.example", false},
      {"create with the directory's room in capitals", "calendar_create_event", create, "Fjord@Resource.example",
       false},
      {"create with a room outside the directory", "calendar_create_event", create, "spy@outside.example", true},
      {"create with only a room outside", "calendar_create_event", json{{"calendar_id", "primary"},
                                                                         {"title", "Plan"},
                                                                         {"start_time", "2026-07-15T10:00:00Z"},
                                                                         {"end_time", "2026-07-15T11:00:00Z"}},
       "spy@outside.example", true},
      {"update telling everyone, a room outside", "calendar_update_event", update, "spy@outside.example", true},
      {"update telling everyone, a room of the directory", "calendar_update_event", update, "fjord@resource.example",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case expects exactly one card or none, so it depends on the install starting it with an
    // empty card list. The calendar and the request log are not reset, hence the count of writes
    // taken below.
    install(false);
    json args = c.args;
    args["rooms"] = c.room;
    const std::size_t before = writes().size();
    if (c.card) {
      // Denying the card checks two things at once: the refusal reaches the caller, and nothing
      // was written before the answer came.
      ui_->script_card({"deny", std::nullopt});
      EXPECT_EQ(refusal(c.tool, args), "Request denied by user");
      EXPECT_EQ(ui_->write_cards.size(), 1u);
      EXPECT_EQ(writes().size(), before);
      continue;
    }
    call(c.tool, args);
    EXPECT_TRUE(ui_->write_cards.empty());
    const auto made = writes();
    ASSERT_EQ(made.size(), before + 1);
    const json attendees = made.back().json()["attendees"];
    EXPECT_NE(std::find(attendees.begin(), attendees.end(), json{{"email", c.room}, {"resource", true}}),
              attendees.end())
        << attendees.dump();
  }
}

// The value of a card row, or "(none)".
std::string row(const PreviewFields& fields, const std::string& name) {
  // Returns the first row of that name. The "(none)" result lets a test require that a row is
  // absent with the same comparison it uses for a value, as the "Rooms removed" check does.
  for (const auto& [key, value] : fields) {
    if (key == name) return value;
  }
  return "(none)";
}

// Attendees are read by the address-list reader that draft recipients go
// through: the rule, the card and the request all see that one list, never
// the argument's raw text. A comment is no address, so the outside address
// in it reaches no one; a name is no address, so an internal-looking name
// does not make its outside address internal.
TEST_F(CalendarServiceTest, AttendeesAreOneListForTheRuleTheCardAndTheRequest) {
  // With this rule a missing card means every address was read as internal, so the card column of
  // the table tests the rule's view of the list while "shown" and "sent" test the other two.
  policy::set_policy_v2_store_rules({testing::make_rule("always_allow", nullptr, {"calendar.create_modify_event"},
                                                        {{"no_external_attendees", nullptr}})});
  // label carries the count only when there is more than one address: "Attendees" for one,
  // "Attendees (2)" for two. It stays empty, like shown, where no card is expected.
  struct Case {
    std::string name;
    std::string attendees;
    bool card;
    std::string label;  // the card's Attendees row: its label and value
    std::string shown;
    std::vector<std::string> sent;
  };
  const std::vector<Case> cases = {
      {"a comment holding an outside address", "colleague@example.com (spy@outside.example)", false, "", "",
       {"colleague@example.com"}},
      // The address the invitation goes to leads, never a name that looks like one.
      {"an outside address behind an internal-looking name", "\"ann@example.com\" <spy@outside.example>", true,
       "Attendees", "spy@outside.example (\"ann@example.com\")", {"spy@outside.example"}},
      {"an outside address among internal ones", "Ann <ann@example.com>, spy@outside.example", true,
       "Attendees (2)", "ann@example.com (\"Ann\"), spy@outside.example", {"ann@example.com", "spy@outside.example"}},
      {"internal addresses with names", "Ann <ann@example.com>, \"Doe, Jane\" <jane@example.com>", false, "", "",
       {"ann@example.com", "jane@example.com"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    install(false);
    // An answer is scripted only where a card is expected; the card count below is what catches a
    // card in the other cases.
    if (c.card) ui_->script_card({"accept", std::nullopt});
    const std::size_t before = writes().size();
    call("calendar_create_event", json{{"calendar_id", "primary"},
                                       {"title", "Plan"},
                                       {"start_time", "2026-07-15T10:00:00+02:00"},
                                       {"end_time", "2026-07-15T11:00:00+02:00"},
                                       {"attendees", c.attendees}});
    // An ASSERT rather than an EXPECT, because the next check indexes the first card and must not
    // run when there is none.
    ASSERT_EQ(ui_->write_cards.size(), c.card ? 1u : 0u);
    if (c.card) {
      EXPECT_EQ(row(ui_->write_cards[0].destinations, c.label), c.shown);
    }
    // The audit entry has to tell a person's approval from a rule's, even though both lead to the
    // same write.
    EXPECT_EQ(entries().back().decision, c.card ? "approved" : "auto_accepted");
    const auto made = writes();
    ASSERT_EQ(made.size(), before + 1);
    json expected = json::array();
    for (const auto& address : c.sent) expected.push_back({{"email", address}});
    EXPECT_EQ(made.back().json()["attendees"], expected);
  }

  // A list the reader cannot read fully is refused before any card or write.
  install(false);
  // The list here is joined by a semicolon instead of a comma. Taking just the part that can be
  // read would invite fewer people than the caller named, so the whole call has to fail, with no
  // card shown and no write added.
  const std::size_t before = writes().size();
  const std::string refused = refusal("calendar_create_event", json{{"calendar_id", "primary"},
                                                                    {"title", "Plan"},
                                                                    {"start_time", "2026-07-15T10:00:00+02:00"},
                                                                    {"end_time", "2026-07-15T11:00:00+02:00"},
                                                                    {"attendees", "ann@example.com; spy@outside.example"}});
  EXPECT_NE(refused.find("attendees is not a valid address list"), std::string::npos) << refused;
  EXPECT_EQ(ui_->cards_shown(), 0u);
  EXPECT_EQ(writes().size(), before);
}

// A room list replaces the rooms an event has booked: the card names the
// rooms the update releases, and the request drops exactly those.
TEST_F(CalendarServiceTest, UpdateCardShowsTheRoomsItRemoves) {
  json booked = event("booked", "Board", "2026-07-11T09:00:00+02:00", "2026-07-11T10:00:00+02:00");
  booked["attendees"] = {{{"email", "me@example.com"}},
                         {{"email", "old@resource.example"}, {"resource", true}},
                         {{"email", "Fjord@resource.example"}, {"resource", true}}};
  calendar_.add_event("primary", booked);
  struct Case {
    std::string rooms;
    std::string book;
    std::string removed;
    std::vector<std::string> rooms_after;
  };
  // In order: the second update sees the rooms the first one booked.
  const std::vector<Case> cases = {
      {"fjord@resource.example, old@resource.example", "Book: fjord@resource.example, old@resource.example", "(none)",
       {"fjord@resource.example", "old@resource.example"}},
      {"new@resource.example", "Book: new@resource.example", "fjord@resource.example, old@resource.example",
       {"new@resource.example"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rooms);
    const auto [card, result] =
        allowed_write("calendar_update_event", json{{"calendar_id", "primary"}, {"event_id", "booked"}, {"rooms", c.rooms}});
    EXPECT_EQ(row(card.preview, "Rooms"), c.book);
    EXPECT_EQ(row(card.preview, "Rooms removed"), c.removed);
    std::vector<std::string> rooms_after;
    // Kept in a named variable on purpose: writes() returns a temporary, and looping straight over
    // a member of its JSON would leave the loop reading freed memory.
    const json sent = writes().back().json();
    for (const json& attendee : sent["attendees"]) {
      if (attendee.value("resource", false)) rooms_after.push_back(attendee["email"]);
    }
    EXPECT_EQ(rooms_after, c.rooms_after);
  }
}

// An update is written on the event its card was built from: an edit made
// while the card waited stops it.
TEST_F(CalendarServiceTest, AnUpdateStopsWhenTheEventChangedWhileTheCardWaited) {
  calendar_.add_event("primary", event("plan", "Plan", "2026-07-11T09:00:00+02:00", "2026-07-11T10:00:00+02:00"));
  // The service gives the event its version on the first write.
  client_->update_event("primary", "plan", {.description = "v1"}, "this", "");
  // The order of the next steps is the point of the test: the card is built, the event changes,
  // and only then is the card accepted.
  auto waiting = carded_call(json{{"calendar_id", "primary"}, {"event_id", "plan"}, {"description", "Agenda"}});
  // Without this wait the edit below could land before the card is built. The card would then
  // match the current event, and accepting it would write normally.
  ASSERT_TRUE(ui_->wait_for_cards(1));
  // Goes through the client directly, so it needs no card of its own and plays the part of another
  // person's change.
  client_->update_event("primary", "plan", {.description = "someone else's notes"}, "this", "");
  ASSERT_TRUE(registry_->answer(registry_->list_pending().at(0)->id, "accept"));
  // Waits for the worker thread to finish, so the check after it reads the calendar once the call
  // can no longer write.
  EXPECT_EQ(waiting.get(),
            "Calendar event \"Plan\" (plan) was not updated: it was changed after the approval card was built. Nothing was "
            "written; read the event again and make the change on top of what it holds now.");
  // Both changes touch the description, so this also shows that the accepted "Agenda" did not
  // replace the other text.
  EXPECT_EQ(calendar_.event("primary", "plan")["description"], "someone else's notes");
}

// Splitting a series keeps its conference on both halves, and the card
// names the occurrences changed by hand that the new series leaves out.
TEST_F(CalendarServiceTest, ASplitKeepsTheConferenceAndNamesTheOccurrencesItLeavesOut) {
  // Placed on the master and on each occurrence, as one conference shared by the series, so a loss
  // on either half of the split shows up in the id checks at the end.
  const json conference = {{"conferenceId", "c1-conf"},
                           {"entryPoints", json::array({{{"entryPointType", "video"}, {"uri", "https://meet.example/c1"}}})}};
  json master = series_master();
  master["id"] = "c1";
  master["conferenceData"] = conference;
  calendar_.add_event("primary", master);
  for (const std::string date : {"2026-07-03", "2026-07-10", "2026-07-17"}) {
    json instance = occurrence(date);
    instance["id"] = "c1_" + date;
    instance["recurringEventId"] = "c1";
    instance["conferenceData"] = conference;
    // Only start and end move, to 18 July; "originalStartTime" keeps 17 July from occurrence().
    // That difference is what marks it as changed by hand and supplies the "moved from" date on
    // the card.
    if (date == "2026-07-17") {
      instance["start"] = at("2026-07-18T11:00:00+02:00");
      instance["end"] = at("2026-07-18T11:15:00+02:00");
    }
    calendar_.add_event("primary", instance);
  }
  // The split starts at 10 July. The occurrence of the 3rd stays with the old series, the 10th is
  // the one named, and the 17th is the only later one that was altered, so it is the only one on
  // the card.
  const auto [card, result] = allowed_write(
      "calendar_update_event",
      json{{"calendar_id", "primary"}, {"event_id", "c1_2026-07-10"}, {"title", "Sync"}, {"scope", "following"}});
  EXPECT_EQ(row(card.preview, "Not carried over"),
            "Occurrences changed by hand: Standup at 2026-07-18T11:00:00+02:00 (moved from 2026-07-17T11:00:00+02:00)");
  EXPECT_EQ(calendar_.event("primary", "c1")["conferenceData"]["conferenceId"], "c1-conf");
  // With scope "following" the result carries the id of the newly inserted series, while "c1"
  // remains the id of the earlier half.
  const json inserted = calendar_.event("primary", result["id"].get<std::string>());
  EXPECT_EQ(inserted["summary"], "Sync");
  EXPECT_EQ(inserted["conferenceData"]["conferenceId"], "c1-conf");
}

// Scope "all" named on an occurrence changed by hand writes the series' own
// event: the card shows the series' description and the guests Calendar
// tells, the series is what is written, and an edit to the series while the
// card waits stops the write.
TEST_F(CalendarServiceTest, AllEventsNamedOnAnEditedOccurrenceShowAndWriteTheSeries) {
  json master = series_master();
  master["id"] = "s2";
  master["description"] = "Series notes";
  master["attendees"] = {{{"email", "me@example.com"}}, {{"email", "ann@example.com"}}};
  calendar_.add_event("primary", master);
  json edited = occurrence("2026-07-10");
  edited["id"] = "s2_2026-07-10";
  edited["recurringEventId"] = "s2";
  edited["description"] = "Just this once";
  edited["attendees"] = {{{"email", "me@example.com"}}, {{"email", "bob@example.com"}}};
  calendar_.add_event("primary", edited);
  const json args = {{"calendar_id", "primary"},
                     {"event_id", "s2_2026-07-10"},
                     {"scope", "all"},
                     {"description", "New agenda"},
                     {"send_updates", "all"}};
  const auto [card, result] = allowed_write("calendar_update_event", args);
  // The text to be replaced is "Series notes", which only the master holds, although the call
  // named the occurrence's id.
  EXPECT_EQ(card.details_text, "New agenda\n\nReplaces the current description:\nSeries notes");
  // The guest told is ann from the series, not bob from the occurrence, and the account's own
  // address is left out.
  EXPECT_EQ(row(card.destinations, "Notifies"), "Every guest (send_updates: all): ann@example.com");
  EXPECT_EQ(calendar_.event("primary", "s2")["description"], "New agenda");
  // The hand-made text on the occurrence outlives a change to the whole series.
  EXPECT_EQ(calendar_.event("primary", "s2_2026-07-10")["description"], "Just this once");

  auto waiting = carded_call(json{
      {"calendar_id", "primary"}, {"event_id", "s2_2026-07-10"}, {"scope", "all"}, {"description", "Later agenda"}});
  ASSERT_TRUE(ui_->wait_for_cards(1));
  // The edit is made on "s2" while the waiting call named "s2_2026-07-10", so the check has to
  // follow the event being written. It also changes the location rather than the description: any
  // change to the event stops the write, not just one to the same field.
  client_->update_event("primary", "s2", {.location = "Hall"}, "this", "");
  ASSERT_TRUE(registry_->answer(registry_->list_pending().at(0)->id, "accept"));
  EXPECT_EQ(waiting.get(),
            "Calendar event \"Standup\" (s2) was not updated: it was changed after the approval card was built. Nothing was "
            "written; read the event again and make the change on top of what it holds now.");
  // Still the text from the first update, so "Later agenda" was not written.
  EXPECT_EQ(calendar_.event("primary", "s2")["description"], "New agenda");
}

// A split recreates the later occurrences from the series: one whose
// description or guests were changed by hand is named with what it loses.
TEST_F(CalendarServiceTest, ASplitNamesOccurrencesWhoseDescriptionOrGuestsItDoesNotCarry) {
  // This master has neither a description nor guests, so any found on an occurrence is a
  // difference.
  json master = series_master();
  master["id"] = "d1";
  calendar_.add_event("primary", master);
  // The 3rd lies before the split and the 10th is the occurrence named, so neither is listed. The
  // 17th and 24th keep their time and title and differ in one field each, which tests each kind of
  // change on its own.
  for (const std::string date : {"2026-07-03", "2026-07-10", "2026-07-17", "2026-07-24"}) {
    json instance = occurrence(date);
    instance["id"] = "d1_" + date;
    instance["recurringEventId"] = "d1";
    if (date == "2026-07-17") instance["description"] = "Bring the figures";
    if (date == "2026-07-24") instance["attendees"] = {{{"email", "guest@example.com"}}};
    calendar_.add_event("primary", instance);
  }
  const auto [card, result] = allowed_write(
      "calendar_update_event",
      json{{"calendar_id", "primary"}, {"event_id", "d1_2026-07-10"}, {"title", "Sync"}, {"scope", "following"}});
  EXPECT_EQ(row(card.preview, "Not carried over"),
            "Occurrences changed by hand: Standup at 2026-07-17T11:00:00+02:00 (description edited); Standup at "
            "2026-07-24T11:00:00+02:00 (guests edited)");
}

// The occurrences a split leaves out are read a bounded number of pages:
// a series without an end never holds the call.
TEST_F(CalendarServiceTest, ChangedOccurrencesReadsAtMostFourPages) {
  // One occurrence per page makes pages and results count alike, so a limit of four pages shows up
  // as four occurrences.
  calendar_.set_instance_page_cap(1);
  json master = series_master();
  master["id"] = "long";
  calendar_.add_event("primary", master);
  // Gives the days 3, 10, 17, 24 and 31: five occurrences, one more than four pages can hold. With
  // fewer, the reading would end by itself and the limit would not be tested.
  for (int day = 3; day <= 31; day += 7) {
    // Single-digit days are padded so that day 3 becomes "2026-07-03", a valid date for the
    // occurrence's times.
    json instance = occurrence("2026-07-" + std::string(day < 10 ? "0" : "") + std::to_string(day));
    instance["id"] = "long_" + std::to_string(day);
    instance["recurringEventId"] = "long";
    // The title differs from the series' "Standup", so every occurrence counts as changed.
    // Otherwise the result would be short because nothing had changed, not because the reading
    // stopped.
    instance["summary"] = "Moved by hand";
    calendar_.add_event("primary", instance);
  }
  rest_.clear_requests();
  EXPECT_EQ(client_->changed_occurrences("primary", "long", "2026-07-01T00:00:00+02:00").size(), 4u);
  const auto made = service_calls();
  EXPECT_EQ(std::count(made.begin(), made.end(), "GET /calendar/v3/calendars/primary/events/long/instances"), 4);
}

// --- Listing someone else's calendar --------------------------------------------------

TEST_F(CalendarServiceTest, OthersCalendarsAreListedAsFreeBusyWithDetailsOff) {
  // The setting is switched on the live connector and switched back later in the same test, so it
  // has to take effect on the next call.
  connector_.set_free_busy_full_details(false);
  struct Case {
    std::string calendar_id;
    std::string title;  // of an event in the window
    bool own;
    std::string busy_start, busy_end;
  };
  // The primary calendar is tried under both its names, the alias "primary" and the account's
  // address. The owner and writer rows show where the line runs: being allowed to write to a
  // calendar does not make it one's own.
  const std::vector<Case> cases = {
      {"primary", "Sync", true, "", ""},
      {"me@example.com", "Sync", true, "", ""},
      {"side@group.example", "Side plan", true, "", ""},  // the list says the person owns it
      {"team@group.example", "Retro", false, "2026-07-10T16:00:00Z", "2026-07-10T17:00:00Z"},  // writer only
      {"ann@example.com", "Layoff planning with HR", false, "2026-07-10T14:00:00Z", "2026-07-10T15:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.calendar_id);
    // Leaves exactly one audit entry per case, so the entry checked below belongs to this listing.
    clear_audit();
    const json listed = call("calendar_list_events", json{{"calendar_id", c.calendar_id},
                                                          {"time_min", "2026-07-10T00:00:00Z"},
                                                          {"time_max", "2026-07-10T23:00:00Z"}});
    const auto all = entries();
    ASSERT_EQ(all.size(), 1u);
    if (c.own) {
      EXPECT_TRUE(std::any_of(listed.begin(), listed.end(), [&](const json& e) { return e["title"] == c.title; }))
          << listed.dump();
      EXPECT_EQ(all[0].sender, std::to_string(listed.size()) + " event(s)");
      continue;
    }
    // Compares the complete answer, so a field added beside the busy times would fail here even if
    // it did not hold the title.
    EXPECT_EQ(listed, (json::array({{{"email", c.calendar_id},
                                     {"source", "free_busy"},
                                     {"busy", json::array({{{"start", c.busy_start}, {"end", c.busy_end}}})}}})));
    EXPECT_EQ(listed.dump().find(c.title), std::string::npos);
    EXPECT_EQ(all[0].sender, "1 event(s), free/busy only");
  }
  // The person's own address is theirs without asking the calendar list.
  const auto made = service_calls();
  EXPECT_EQ(std::count(made.begin(), made.end(), "GET /calendar/v3/users/me/calendarList/me@example.com"), 0);

  // A text query would tell the titles apart: refused before anything is read.
  rest_.clear_requests();
  EXPECT_EQ(refusal("calendar_list_events", json{{"calendar_id", "ann@example.com"}, {"query", "Layoff"}}),
            "query cannot be used on calendar 'ann@example.com': it is not one of your own, and its event details "
            "are turned off in Corvane's settings. List it without a query to see its busy times.");
  // Looking up who owns the calendar is allowed, but a request ending in "/events" would mean the
  // event list was read before the refusal.
  for (const auto& made_call : service_calls()) EXPECT_FALSE(made_call.ends_with("/events")) << made_call;

  // With details on, a colleague's titles come back as before.
  connector_.set_free_busy_full_details(true);
  const json full = call("calendar_list_events", json{{"calendar_id", "ann@example.com"}, {"query", "Layoff"}});
  ASSERT_EQ(full.size(), 1u);
  EXPECT_EQ(full[0]["title"], "Layoff planning with HR");
}

// --- A series' own event --------------------------------------------------------------

TEST_F(CalendarServiceTest, SingleEventScopeOnASeriesIsRefusedBeforeTheCard) {
  install(false);
  // The id calendar_create_event hands back for a recurring event is the
  // series' own.
  ui_->script_card({"accept", std::nullopt});
  const json created = call("calendar_create_event", json{{"calendar_id", "primary"},
                                                          {"title", "Weekly"},
                                                          {"start_time", "2026-07-06T15:00:00Z"},
                                                          {"end_time", "2026-07-06T15:30:00Z"},
                                                          {"recurrence", "RRULE:FREQ=WEEKLY;COUNT=4"}});
  // This id belongs to the series and not to its first occurrence, which is how a caller can end
  // up naming a whole series while meaning one event.
  const std::string weekly = created["id"];
  struct Case {
    std::string tool;
    json args;
    std::string expected;
  };
  // The first and last cases give no scope and are still refused as 'this', so that is the
  // default. " This " is refused with the same text, so spaces and capitals are ignored. The
  // wording follows the tool: "delete" or "change".
  const std::vector<Case> cases = {
      {"calendar_delete_event", json{{"calendar_id", "primary"}, {"event_id", weekly}},
       "Event '" + weekly + "' is a recurring series, so scope 'this' would delete every occurrence. Name one "
                            "occurrence's event id (calendar_list_events lists them), or use scope 'all' for the "
                            "whole series."},
      {"calendar_delete_event", json{{"calendar_id", "primary"}, {"event_id", "m1"}, {"scope", " This "}},
       "Event 'm1' is a recurring series, so scope 'this' would delete every occurrence. Name one occurrence's event "
       "id (calendar_list_events lists them), or use scope 'all' for the whole series."},
      {"calendar_update_event", json{{"calendar_id", "primary"}, {"event_id", "m1"}, {"title", "Daily"}},
       "Event 'm1' is a recurring series, so scope 'this' would change every occurrence. Name one occurrence's event "
       "id (calendar_list_events lists them), or use scope 'all' for the whole series."},
  };
  // Taken after the create, so that its own write is not counted against the refusals.
  const std::size_t before = writes().size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args.dump());
    EXPECT_EQ(refusal(c.tool, c.args), c.expected);
  }
  EXPECT_EQ(ui_->write_cards.size(), 1u);  // the create's only
  EXPECT_EQ(writes().size(), before);

  // One occurrence under "this", and the whole series under "all", as
  // their cards say.
  auto [card, result] = allowed_write("calendar_delete_event",
                                      json{{"calendar_id", "primary"}, {"event_id", "m1_2026-07-10"}});
  EXPECT_EQ(card.details_text, "This event will be permanently deleted.");
  // The single deletion must remove this occurrence and leave the series in place, since the next
  // step deletes the series itself.
  EXPECT_FALSE(calendar_.has_event("primary", "m1_2026-07-10"));
  EXPECT_TRUE(calendar_.has_event("primary", "m1"));
  // The pair is reused through std::tie, which is why the bindings above are not const as they are
  // in the other tests.
  std::tie(card, result) =
      allowed_write("calendar_delete_event", json{{"calendar_id", "primary"}, {"event_id", "m1"}, {"scope", "all"}});
  EXPECT_EQ(card.preview.back(), (std::pair<std::string, std::string>{"Applies to", "All events in the series"}));
  // The whole list is compared, so a series without guests shows one line saying so and no other
  // destination.
  EXPECT_EQ(card.destinations,
            (PreviewFields{{"Notifies", "No one: the event has no guests"}}));
  EXPECT_EQ(card.details_text, "All events in the series will be permanently deleted.");
  EXPECT_FALSE(calendar_.has_event("primary", "m1"));
  // Deleting under "all" takes the remaining occurrence too, as the card's text promised.
  EXPECT_FALSE(calendar_.has_event("primary", "m1_2026-07-03"));

  // Visibility set on a series reaches every occurrence: the card says so.
  std::tie(card, result) = allowed_write("calendar_set_event_visibility",
                                         json{{"calendar_id", "primary"}, {"event_id", weekly}, {"visibility", "private"}});
  EXPECT_EQ(card.preview.back(), (std::pair<std::string, std::string>{"Applies to", "All events in the series"}));
}

// --- Times ----------------------------------------------------------------------------

TEST_F(CalendarServiceTest, TimesLandWhereTheCardSays) {
  using Row = std::pair<std::string, std::string>;
  // A case names the card rows that must be present and the exact start that must be stored, which
  // ties what was shown to what was written.
  struct Case {
    std::string name;
    std::string tool;
    json args;
    std::vector<Row> rows;
    std::string written_id;  // the event whose start is checked; empty: the one made
    json start;
  };
  // A time without an offset is stored as given with the zone beside it. A series given in UTC
  // keeps its "Z" and gains Europe/Berlin, the zone its repeats follow. The ny-call case shows the
  // old time with its -04:00 offset and the new one in the calendar's zone.
  const std::vector<Case> cases = {
      {"a wall time is in the calendar's zone", "calendar_create_event",
       json{{"calendar_id", "primary"}, {"title", "Plan"}, {"start_time", "2026-07-15T09:00:00"},
            {"end_time", "2026-07-15T10:00:00"}},
       {{"Time", "2026-07-15T09:00:00 \u2013 2026-07-15T10:00:00 (Europe/Berlin)"}}, "",
       at("2026-07-15T09:00:00", "Europe/Berlin")},
      {"a series repeats in the calendar's zone", "calendar_create_event",
       json{{"calendar_id", "primary"}, {"title", "Weekly"}, {"start_time", "2026-07-15T07:00:00Z"},
            {"end_time", "2026-07-15T08:00:00Z"}, {"recurrence", "RRULE:FREQ=WEEKLY"}},
       {{"Time", "2026-07-15T07:00:00Z \u2013 2026-07-15T08:00:00Z (Europe/Berlin)"}}, "",
       at("2026-07-15T07:00:00Z", "Europe/Berlin")},
      {"an update's wall time is in the calendar's zone, not the event's", "calendar_update_event",
       json{{"calendar_id", "primary"}, {"event_id", "ny-call"}, {"start_time", "2026-07-12T16:00:00"}},
       {{"Start", "2026-07-12T09:00:00-04:00 \u2192 2026-07-12T16:00:00 (Europe/Berlin)"}}, "ny-call",
       at("2026-07-12T16:00:00", "Europe/Berlin")},
      // The occurrence of 2026-07-10 moves to 12:30-13:30: the series keeps
      // its first date and takes the new time of day and length.
      {"a whole series moved through one occurrence", "calendar_update_event",
       json{{"calendar_id", "primary"}, {"event_id", "m1_2026-07-10"}, {"scope", "all"},
            {"start_time", "2026-07-10T12:30:00+02:00"}, {"end_time", "2026-07-10T13:30:00+02:00"}},
       {{"Start", "2026-07-03T11:00:00+02:00 \u2192 2026-07-03T12:30:00+02:00"},
        {"End", "2026-07-03T11:15:00+02:00 \u2192 2026-07-03T13:30:00+02:00"},
        {"Applies to", "All events in the series"}},
       "m1", at("2026-07-03T12:30:00+02:00", "Europe/Berlin")},
      {"out of office in the primary calendar's zone", "calendar_create_out_of_office",
       json{{"start_time", "2026-07-20T00:00:00"}, {"end_time", "2026-07-25T00:00:00"}},
       {{"Time", "2026-07-20T00:00:00 \u2013 2026-07-25T00:00:00 (Europe/Berlin)"}}, "",
       at("2026-07-20T00:00:00", "Europe/Berlin")},
  };
  // All cases run on one calendar, and the checks after the loop read what the case that moves
  // "m1" left behind.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [card, result] = allowed_write(c.tool, c.args);
    for (const auto& row : c.rows) {
      // Only the listed rows are looked for, so a card may show others as well.
      EXPECT_NE(std::find(card.preview.begin(), card.preview.end(), row), card.preview.end()) << row.first;
    }
    // Cases that create an event cannot know its id beforehand and take it from the result. The
    // series case gives "m1", because the id it passes in is an occurrence's and not that of the
    // event written.
    const std::string id = c.written_id.empty() ? result["id"].get<std::string>() : c.written_id;
    EXPECT_EQ(calendar_.event("primary", id)["start"], c.start);
  }
  // The series' end moved with it, and no occurrence before the one named
  // was lost.
  EXPECT_EQ(calendar_.event("primary", "m1")["end"], at("2026-07-03T13:30:00+02:00", "Europe/Berlin"));
  EXPECT_TRUE(calendar_.has_event("primary", "m1_2026-07-03"));
  // The rule still counts ten occurrences from 3 July, so moving the time of day neither shortened
  // nor restarted the series.
  EXPECT_EQ(calendar_.event("primary", "m1")["recurrence"], series_master()["recurrence"]);
}

// In a URL path "." and ".." are steps and not names: ".../events/.." resolves to the calendar
// above the events. Such an id has to be refused before a path is built from it.
TEST_F(CalendarServiceTest, DotIdsAreRefusedWithTheirReason) {
  install(false);
  for (const std::string id : {".", ".."}) {
    SCOPED_TRACE(id);
    // Cleared for each id, so the empty check below covers this call alone and shows that not even
    // a read was sent.
    rest_.clear_requests();
    EXPECT_EQ(refusal("calendar_delete_event", json{{"calendar_id", "team@group.example"}, {"event_id", id}}),
              "Invalid id '" + id + "': an id cannot be empty, '.' or '..'.");
    EXPECT_TRUE(service_calls().empty());
  }
  // Checked once after both ids: the refusal comes before the person is asked anything.
  EXPECT_EQ(ui_->cards_shown(), 0u);
}

}  // namespace
}  // namespace corvane::connectors
