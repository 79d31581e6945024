// Atlassian (the authorization server, the gateway's site listing and one
// site's Jira REST v3) on one loopback port, for the whole-daemon tests: the
// bundle's atlassian section (auth_root, api_root) points here.
// Usage: atlassian_fake_server <fixture.json>, the fixture as
// AtlassianFake::load_fixture reads it, plus "client_id" and
// "client_secret" (the app the fake accepts; defaults
// "fake-atlassian-client" and "fake-atlassian-secret").
//
// The first stdout line is the base URL. Besides Atlassian's routes:
//   GET  /__log       every request so far: [{method, path, query}], with
//                     the JSON "body" of gateway calls (token requests
//                     only with their "grant_type")
//   POST /__fail      {method, path_prefix, status, body, times} -> fail_next
//   POST /__expire    every access token issued so far answers 401
//   GET  /__issue/{key}       the stored issue resource (null when none)
//   GET  /__refresh_tokens    refresh tokens presented so far
// Stdin's end or SIGTERM stops it. It writes no files.

#include "fakes/atlassian_fake.hpp"
#include "fakes/fake_server_main.hpp"
#include "fakes/rest_fake.hpp"
#include "support/test_server_support.hpp"

namespace {

using nlohmann::json;
using corvane::fakes::RestReply;
using corvane::fakes::RestRequest;

int run(int argc, char** argv) {
  const auto arguments = corvane::fakes::fixture_from_arguments(argc, argv, "atlassian_fake_server");
  if (!arguments) return 2;
  const json& fixture = *arguments;

  corvane::fakes::RestFake rest;
  corvane::fakes::AtlassianFake atlassian(rest, fixture.value("client_id", std::string("fake-atlassian-client")),
                                          fixture.value("client_secret", std::string("fake-atlassian-secret")));
  atlassian.load_fixture(fixture);

  rest.route("GET", "/__log", [&rest](const RestRequest&) {
    json log = json::array();
    for (const auto& request : rest.requests()) {
      json entry = {{"method", request.method}, {"path", request.path}, {"query", request.query}};
      // Token requests carry the secret and tokens: the grant alone.
      if (request.path == "/oauth/token") {
        entry["grant_type"] = request.json().value("grant_type", std::string());
      } else {
        entry["body"] = request.json();
      }
      log.push_back(std::move(entry));
    }
    return RestReply::json(log);
  });
  corvane::fakes::add_fail_route(rest);
  rest.route("POST", "/__expire", [&atlassian](const RestRequest&) {
    atlassian.expire_access_tokens();
    return RestReply::json({{"ok", true}});
  });
  rest.route("GET", "/__issue/{key}",
             [&atlassian](const RestRequest& request) { return RestReply::json(atlassian.issue(request.params.at("key"))); });
  rest.route("GET", "/__refresh_tokens",
             [&atlassian](const RestRequest&) { return RestReply::json(atlassian.presented_refresh_tokens()); });

  return corvane::fakes::serve_until_stopped(rest);
}

}  // namespace

int main(int argc, char** argv) {
  return corvane::testing::run_test_server("atlassian_fake_server", [argc, argv] { return run(argc, argv); });
}
