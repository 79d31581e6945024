// Ids that would leave their place in a request path ("", "." and "..",
// which the URL layer drops or resolves as steps up the path) are refused
// by the shared check, and by every Google client before it sends anything.
#include <gtest/gtest.h>

#include <functional>

#include "corvane/connectors/google/apps_script/apps_script_client.hpp"
#include "corvane/connectors/google/calendar/calendar_client.hpp"
#include "corvane/connectors/google/contacts/contacts_client.hpp"
#include "corvane/connectors/google/drive/drive_client.hpp"
#include "corvane/connectors/google/gmail/gmail_client.hpp"
#include "corvane/connectors/google/common/google_api.hpp"
#include "corvane/connectors/google/common/google_auth.hpp"
#include "corvane/connectors/google/tasks/tasks_client.hpp"
#include "corvane/connectors/google_client_fixture.hpp"
#include "corvane/errors.hpp"

namespace corvane::connectors {
namespace {

using nlohmann::json;

// The table goes through both entry points: id_segment returns the encoded path segment, while
// check_id accepts or throws without giving a value. The two have to agree on which ids they
// refuse.
TEST(GoogleIds, OnlyIdsThatNameAnItemEnterAPath) {
  struct Case {
    std::string id;
    std::string segment;  // empty: refused
  };
  // The refusal covers the whole id, not ids that merely contain dots. "a/.." is taken because its
  // slash becomes %2F, so the dots never stand as a segment of their own. A percent sign is
  // encoded too: "%2E%2E" goes out as "%252E%252E", and decoding that once gives back the literal
  // text, not two dots.
  const std::vector<Case> cases = {
      {"", ""},
      {".", ""},
      {"..", ""},
      {"...", "..."},
      {".hidden", ".hidden"},
      {"a/..", "a%2F.."},
      {"%2E%2E", "%252E%252E"},
      {" ..", "%20.."},
      {"evt_20260710T090000Z", "evt_20260710T090000Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.id + "'");
    // An empty segment can serve as the mark for a refusal because no accepted id in the table
    // encodes to nothing.
    if (!c.segment.empty()) {
      EXPECT_EQ(GoogleApi::id_segment(c.id), c.segment);
      EXPECT_NO_THROW(GoogleApi::check_id(c.id));
      continue;
    }
    // The message is compared as well as the type, so the call is caught by hand. ADD_FAILURE,
    // unlike FAIL, lets the remaining cases run.
    try {
      GoogleApi::id_segment(c.id);
      ADD_FAILURE() << "taken";
    } catch (const InvalidValueError& e) {
      EXPECT_EQ(std::string(e.what()), "Invalid id '" + c.id + "': an id cannot be empty, '.' or '..'.");
    }
    EXPECT_THROW(GoogleApi::check_id(c.id), InvalidValueError);
  }
}

// No service routes at all: any request that got out would be logged.
struct NoService {
  // Both arguments are ignored, so nothing is registered on the fake server.
  NoService(fakes::RestFake&, std::function<bool(const std::string&)>) {}
};

// Joins the scopes of the six clients, so that one token file can serve all of them in the test
// below.
std::vector<std::string> every_scope() {
  std::vector<std::string> all;
  // The list holds addresses, which avoids copying the scope vectors.
  for (const auto* scopes : {&GMAIL_SCOPES, &DRIVE_SCOPES, &CALENDAR_SCOPES, &CONTACTS_SCOPES, &TASKS_SCOPES,
                             &APPS_SCRIPT_SCOPES}) {
    all.insert(all.end(), scopes->begin(), scopes->end());
  }
  return all;
}

class GoogleClientIdsTest : public testing::GoogleClientTest<NoService> {
 protected:
  GoogleClientIdsTest() : GoogleClientTest(every_scope(), "credentials/google_token.json") {}
};

// Runs 22 operations with three ids each, 66 calls in all, and after each one checks both that
// nothing was sent and what was thrown.
TEST_F(GoogleClientIdsTest, EveryClientRefusesBeforeAnyRequest) {
  GmailClient gmail(client_config(), token_path_);
  DriveClient drive(client_config(), token_path_);
  CalendarClient calendar(client_config(), token_path_);
  ContactsClient contacts(client_config(), token_path_);
  TasksClient tasks(client_config(), token_path_);
  AppsScriptClient script(client_config(), token_path_);
  struct Operation {
    std::string name;
    std::function<void(const std::string& id)> call;
  };
  // Each call puts the bad id in one place and plausible values in the others, so the id under
  // test is the one to be refused. For "contacts person" the id follows "people/", and the refusal
  // must still quote just the part after it: '..', not 'people/..'.
  const std::vector<Operation> operations = {
      {"gmail message", [&](const std::string& id) { gmail.get_message(id); }},
      {"gmail thread", [&](const std::string& id) { gmail.get_thread(id); }},
      // These would look up, or even create, a label first.
      {"gmail add label", [&](const std::string& id) { gmail.add_label(id, "Later"); }},
      {"gmail remove label", [&](const std::string& id) { gmail.remove_label(id, "Later"); }},
      {"gmail archive", [&](const std::string& id) { gmail.archive_message(id); }},
      {"gmail filter", [&](const std::string& id) { gmail.update_filter(id, {}); }},
      {"drive file", [&](const std::string& id) { drive.get_file_metadata(id); }},
      {"drive comment", [&](const std::string& id) { drive.add_comment(id, "note"); }},
      {"docs document", [&](const std::string& id) { drive.edit_doc_content(id, "a", "b"); }},
      {"sheets spreadsheet", [&](const std::string& id) { drive.list_sheets(id); }},
      {"sheets range", [&](const std::string& id) { drive.get_sheet_values("s1", id); }},
      {"calendar calendar", [&](const std::string& id) { calendar.list_events(id); }},
      {"calendar event", [&](const std::string& id) { calendar.get_event("primary", id); }},
      {"calendar delete", [&](const std::string& id) { calendar.delete_event("team@group.example", id); }},
      {"calendar list entry", [&](const std::string& id) { calendar.get_calendar(id); }},
      {"calendar time zone", [&](const std::string& id) { calendar.get_time_zone(id); }},
      {"contacts person", [&](const std::string& id) { contacts.get_contact("people/" + id); }},
      {"contacts resource", [&](const std::string& id) { contacts.get_contact(id); }},
      {"tasks list", [&](const std::string& id) { tasks.get_task_list(id); }},
      {"tasks task", [&](const std::string& id) { tasks.get_task("@default", id); }},
      {"tasks list of a task", [&](const std::string& id) { tasks.create_task(id, "Call Bo"); }},
      {"apps script project", [&](const std::string& id) { script.get_content(id); }},
  };
  for (const auto& operation : operations) {
    for (const std::string id : {"", ".", ".."}) {
      SCOPED_TRACE(operation.name + " '" + id + "'");
      // Cleared for each call, so that a request found below belongs to this operation and this
      // id.
      rest_.clear_requests();
      // Stays empty if the operation throws nothing, and an empty text fails both comparisons
      // below.
      std::string refusal;
      try {
        operation.call(id);
      } catch (const InvalidValueError& e) {
        refusal = e.what();
      } catch (const std::exception& e) {
        // An empty id may meet the operation's own check first.
        refusal = id.empty() ? e.what() : std::string("another error: ") + e.what();
      }
      // The streamed part is evaluated only when the expectation fails, so front() is not called
      // on an empty list.
      EXPECT_TRUE(service_requests().empty()) << service_requests().front().path;
      // An empty id needs some refusal in any wording. The ids "." and ".." need the shared
      // check's exact text; an error of another type carries a prefix above and so cannot match.
      if (id.empty()) {
        EXPECT_FALSE(refusal.empty());
      } else {
        EXPECT_EQ(refusal, "Invalid id '" + id + "': an id cannot be empty, '.' or '..'.");
      }
    }
  }
}

}  // namespace
}  // namespace corvane::connectors
