// Google's OAuth endpoints, Gmail v1, Calendar v3, Drive v3, Docs v1, Sheets
// v4, Script v1, People v1 and Tasks v1 on one loopback port, for the
// whole-daemon tests: the bundle's google section (api_root, token_uri,
// auth_uri) points here.
// Usage: google_fake_server <fixture.json>.
//
// The fixture is GmailFake's (email, messages, threads), CalendarFake's
// under "calendar", plus "client_id", "client_secret" (the OAuth client the
// fake accepts), "refresh_tokens" (a list of refresh tokens to accept, for
// seeded token files) and "drive":
//   {"email", "files": [{id, name, mime_type, owners, parents,
//                        modified_time, and the content as "content" (text),
//                        "pdf" {text, size} or "size" (+ "fill"); "exports"
//                        {type: text or the same content forms}; "thumbnail"
//                        {base64, content_type}; "document" (a documents.get
//                        answer, a path relative to the fixture)}],
//    "shared_drives": [{id, name}]}
// and "sheets" (SheetsFake's fixture) and "apps_script" (ScriptFake's).
//
// The first stdout line is the base URL. Besides the Google routes:
//   GET  /__log    every request so far: [{method, path, query, target,
//                  range}], token requests also with their "grant_type",
//                  others with their JSON "body" (null when none) except a
//                  Gmail draft's write, whose raw message /__state has parsed
//   GET  /__state  what Gmail's writes left: drafts (parsed), labels,
//                  filters, each message's label ids
//   GET  /__people PeopleFake's state (fixture "people": {people, groups})
//   GET  /__tasks  TasksFake's state (fixture "tasks": {lists})
//   POST /__consent {grant}: whether the consent page grants or refuses
//   POST /__fail   {method, path_prefix, status, body, times} -> fail_next
//   POST /__stall  {method, path_prefix, mode: hang|endless|stalled_body|
//                  short_body, times, skip} -> stall_next
//   POST /__docs_edit {id, requests}: a collaborator's batchUpdate of a
//                  document, which moves the file's modified time on
// Stdin's end or SIGTERM stops it. It writes no files.

#include <filesystem>

#include "fakes/calendar_fake.hpp"
#include "fakes/drive_fake.hpp"
#include "fakes/gmail_fake.hpp"
#include "fakes/google_oauth_fake.hpp"
#include "fakes/people_fake.hpp"
#include "fakes/tasks_fake.hpp"
#include "fakes/fake_server_main.hpp"
#include "fakes/rest_fake.hpp"
#include "fakes/script_fake.hpp"
#include "fakes/sheets_fake.hpp"
#include "support/test_server_support.hpp"

namespace {

using nlohmann::json;
using corvane::fakes::RestReply;
using corvane::fakes::RestRequest;

int run(int argc, char** argv) {
  const auto arguments = corvane::fakes::fixture_from_arguments(argc, argv, "google_fake_server");
  if (!arguments) return 2;
  const json& fixture = *arguments;

  corvane::fakes::RestFake rest;
  corvane::fakes::GoogleOAuthFake oauth(
      rest, fixture.value("client_id", std::string("fake-client-id.apps.googleusercontent.com")),
      fixture.value("client_secret", std::string("fake-client-secret")));
  for (const auto& token : fixture.value("refresh_tokens", json::array())) {
    oauth.add_refresh_token(token.get<std::string>());
  }
  corvane::fakes::GmailFake gmail(rest, [&oauth](const std::string& token) {
    return oauth.is_valid_access_token(token);
  });
  gmail.load_fixture(fixture);
  corvane::fakes::CalendarFake calendar(rest, [&oauth](const std::string& token) {
    return oauth.is_valid_access_token(token);
  });
  calendar.load_fixture(fixture.value("calendar", json::object()));
  corvane::fakes::DriveFake drive(rest, [&oauth](const std::string& token) {
    return oauth.is_valid_access_token(token);
  });
  drive.load_fixture(fixture.value("drive", json::object()), std::filesystem::path(argv[1]).parent_path());
  const auto valid_token = [&oauth](const std::string& token) { return oauth.is_valid_access_token(token); };
  corvane::fakes::PeopleFake people(rest, valid_token);
  people.load_fixture(fixture.value("people", json::object()));
  corvane::fakes::TasksFake tasks(rest, valid_token);
  tasks.load_fixture(fixture.value("tasks", json::object()));
  corvane::fakes::SheetsFake sheets(rest, drive, valid_token);
  sheets.load_fixture(fixture.value("sheets", json::object()));
  corvane::fakes::ScriptFake scripts(rest, drive, valid_token);
  scripts.load_fixture(fixture.value("apps_script", json::object()));

  rest.route("GET", "/__log", [&rest](const RestRequest&) {
    json log = json::array();
    for (const auto& request : rest.requests()) {
      json entry = {{"method", request.method},
                    {"path", request.path},
                    {"query", request.query},
                    {"target", request.target},
                    {"range", request.header("range")}};
      // The grant alone, so a test can count refreshes; the form's secrets stay out.
      if (request.method == "POST" && request.path == corvane::fakes::GoogleOAuthFake::TOKEN_PATH) {
        const auto form = request.form();
        const auto grant = form.find("grant_type");
        entry["grant_type"] = grant == form.end() ? std::string() : grant->second;
      } else if (request.method == "GET" || request.path.rfind(corvane::fakes::GMAIL_PREFIX, 0) != 0 ||
                 request.path.find("/drafts") == std::string::npos) {
        // A draft's raw message is left out: /__state has it parsed.
        entry["body"] = request.json();
      }
      log.push_back(std::move(entry));
    }
    return RestReply::json(log);
  });
  rest.route("GET", "/__state", [&gmail](const RestRequest&) { return RestReply::json(gmail.state()); });
  rest.route("GET", "/__people", [&people](const RestRequest&) { return RestReply::json(people.state()); });
  rest.route("GET", "/__tasks", [&tasks](const RestRequest&) { return RestReply::json(tasks.state()); });
  rest.route("POST", "/__consent", [&oauth](const RestRequest& request) {
    const json order = request.json();
    if (!order.is_object() || !order.contains("grant") || !order.at("grant").is_boolean()) {
      return RestReply::json({{"error", "need grant"}}, 400);
    }
    oauth.set_consent(order.at("grant").get<bool>());
    return RestReply::json({{"ok", true}});
  });
  corvane::fakes::add_fail_route(rest);

  rest.route("POST", "/__docs_edit", [&drive](const RestRequest& request) {
    const json order = request.json();
    try {
      return RestReply::json(drive.edit_document(order.at("id").get<std::string>(), order.at("requests")));
    } catch (const std::exception& error) {
      return RestReply::json({{"error", error.what()}}, 400);
    }
  });

  return corvane::fakes::serve_until_stopped(rest);
}

}  // namespace

int main(int argc, char** argv) {
  return corvane::testing::run_test_server("google_fake_server", [argc, argv] { return run(argc, argv); });
}
