// What tests that drive several real connectors against the fakes share:
// each client's sign-in as its fake issued it, the connectors joined to the
// test's gate, and the few records most of them read (Drive files, a sheet,
// a script, an event, a task, a Jira issue). Each test adds what only it
// needs.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "corvane/clock.hpp"
#include "corvane/connectors/connector_frame.hpp"
#include "corvane/connectors/google/common/google_auth.hpp"
#include "corvane/connectors/google_client_fixture.hpp"
#include "corvane/policy/gate.hpp"
#include "corvane/loopback_http_server.hpp"
#include "fakes/atlassian_fake.hpp"
#include "fakes/rest_fake.hpp"
#include "fakes/salesforce_fake.hpp"
#include "fakes/slack_fake.hpp"
#include "fakes/test_certificate.hpp"
#include "test_support.hpp"

namespace corvane::testing {

// Every service's fake on loopback, Salesforce's over TLS, and the
// folder the clients' credentials go in (the Salesforce fake's CA too). A
// test fixture derives from it beside its gate fixture.
struct ServiceFakes {
  ScopedNoProxy no_proxy_;
  TempDir credentials_;
  GoogleFakes google_;
  fakes::RestFake slack_rest_;
  fakes::SlackFake slack_{slack_rest_};
  fakes::RestFake atlassian_rest_;
  fakes::AtlassianFake atlassian_{atlassian_rest_};
  fakes::RestFakeTls identity_ = fakes::make_test_tls_identity();
  fakes::RestFake salesforce_rest_{identity_};
  fakes::SalesforceFake salesforce_{salesforce_rest_};
  std::string ca_file_ = [this] {
    const auto path = credentials_.path() / "ca.pem";
    fakes::write_certificate_pem(identity_, path);
    return path.string();
  }();
};

// A token file `<service>_token.json` in `dir` for each of the six Google
// services, with its own scopes, on a refresh token the OAuth fake knows.
inline void write_google_tokens(GoogleFakes& google, const std::filesystem::path& dir) {
  google.oauth.add_refresh_token(SEEDED_REFRESH_TOKEN);
  const std::vector<std::pair<std::string, std::vector<std::string>>> services = {
      {"gmail", connectors::GMAIL_SCOPES},       {"drive", connectors::DRIVE_SCOPES},
      {"calendar", connectors::CALENDAR_SCOPES}, {"contacts", connectors::CONTACTS_SCOPES},
      {"tasks", connectors::TASKS_SCOPES},       {"apps_script", connectors::APPS_SCRIPT_SCOPES}};
  for (const auto& [service, scopes] : services) write_google_token(google.oauth, dir / (service + "_token.json"), scopes);
}

// In Drive: folder "folder-a" holding the text file "f1" and the Google
// Doc "doc" (still empty), and the spreadsheet "ss" with its sheet "Data";
// the Apps Script project "s1"; the event "sync" on the primary calendar;
// the task "t1" in the list "home". Everything owned by me@example.com.
inline void seed_google_workspace(GoogleFakes& google) {
  using nlohmann::json;
  google.drive.add_file({.id = "f1", .name = "notes.txt", .content = "hello", .parents = {"folder-a"},
                         .owners = {"me@example.com"}});
  google.drive.add_file({.id = "folder-a", .name = "Projects", .mime_type = "application/vnd.google-apps.folder",
                         .owners = {"me@example.com"}});
  google.drive.add_file({.id = "doc", .name = "Plan", .mime_type = "application/vnd.google-apps.document",
                         .parents = {"folder-a"}, .owners = {"me@example.com"}});
  google.drive.add_document("doc", {{"documentId", "doc"}});
  google.sheets.add_spreadsheet("ss", "Budget", {"Data"}, {"me@example.com"});
  google.sheets.set_values("ss", "Data", json::array({{"a", "b"}, {"c", "d"}}));
  google.script.add_project({.id = "s1",
                             .title = "Mailer",
                             .files = json::array({{{"name", "Code"}, {"type", "SERVER_JS"}, {"source", "a()"}}})});
  google.calendar.set_time_zone("primary", "Europe/Berlin");
  google.calendar.add_event("primary", {{"id", "sync"},
                                        {"summary", "Sync"},
                                        {"start", {{"dateTime", "2026-07-10T09:00:00+02:00"}}},
                                        {"end", {{"dateTime", "2026-07-10T10:00:00+02:00"}}},
                                        {"status", "confirmed"},
                                        {"attendees", {{{"email", "me@example.com"}}, {{"email", "ann@example.com"}}}}});
  google.tasks.add_list("home", "Home");
  google.tasks.add_task("home", {{"id", "t1"}, {"title", "Buy milk"}, {"status", "needsAction"}});
}

// The Atlassian section of a site signed in with tokens the fake issued;
// its API at `api_root` when given.
inline nlohmann::json signed_in_atlassian(fakes::AtlassianFake& fake, const std::string& api_root = {}) {
  const auto [access, refresh] = fake.issue_tokens();
  nlohmann::json section = fake.atlassian_section();
  section.update({{"access_token", access}, {"refresh_token", refresh}, {"cloud_id", "cloud-1"},
                  {"site_url", "https://example.atlassian.net"}});
  if (!api_root.empty()) section["api_root"] = api_root;
  return section;
}

// The Salesforce section of an org signed in with tokens the fake issued,
// answering at `instance_url`.
inline nlohmann::json signed_in_salesforce(fakes::SalesforceFake& fake, const std::string& instance_url) {
  const auto [access, refresh] = fake.issue_tokens();
  nlohmann::json section = fake.salesforce_section();
  section.update({{"access_token", access}, {"refresh_token", refresh}, {"instance_url", instance_url}});
  return section;
}

// Puts a connector on the test's clock and gate, signed in as `my_email`.
inline void join_gate(connectors::ConnectorFrame& connector, std::shared_ptr<const Clock> clock,
                      policy::GateRuntime runtime, std::string my_email = "me@example.com") {
  connector.set_clock(std::move(clock));
  connector.set_gate_runtime(std::move(runtime));
  connectors::ConnectorAttributes attributes;
  attributes.my_email = std::move(my_email);
  connector.set_attributes(std::move(attributes));
}

// Project PROJ with its one open task PROJ-1, with these comments.
inline void seed_jira_issue(fakes::AtlassianFake& fake, nlohmann::json comments = nlohmann::json::array()) {
  fake.add_project({{"key", "PROJ"}, {"name", "Project"}});
  fake.add_issue({{"key", "PROJ-1"},
                  {"fields",
                   {{"summary", "Fix it"},
                    {"status", {{"name", "Open"}}},
                    {"issuetype", {{"name", "Task"}}},
                    {"assignee", nullptr},
                    {"reporter", {{"displayName", "Rita"}}},
                    {"description", "What to do"},
                    {"comment", {{"comments", std::move(comments)}}}}}});
}

}  // namespace corvane::testing
