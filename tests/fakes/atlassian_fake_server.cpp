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
#include <spdlog/sinks/stdout_sinks.h>

#include <fstream>
#include <iostream>
#include <thread>

#include "corvane/logging.hpp"
#include "fakes/atlassian_fake.hpp"
#include "fakes/rest_fake.hpp"
#include "support/test_server_support.hpp"

namespace {

using nlohmann::json;
using corvane::fakes::RestReply;
using corvane::fakes::RestRequest;

json read_fixture(const char* path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error(std::string("cannot read the fixture ") + path);
  json fixture = json::parse(in, nullptr, false);
  if (!fixture.is_object()) throw std::runtime_error(std::string("the fixture is not a JSON object: ") + path);
  return fixture;
}

int run(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: atlassian_fake_server <fixture.json>\n";
    return 2;
  }
  corvane::add_log_sink(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  const json fixture = read_fixture(argv[1]);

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
  rest.route("POST", "/__fail", [&rest](const RestRequest& request) {
    const json order = request.json();
    if (!order.is_object() || !order.contains("path_prefix") || !order.contains("status")) {
      return RestReply::json({{"error", "need path_prefix and status"}}, 400);
    }
    const json body = order.value("body", json());
    rest.fail_next(order.value("method", std::string()), order.at("path_prefix").get<std::string>(),
                   order.at("status").get<int>(), body.is_string() ? body.get<std::string>() : body.dump(),
                   order.value("times", 1));
    return RestReply::json({{"ok", true}});
  });
  rest.route("POST", "/__expire", [&atlassian](const RestRequest&) {
    atlassian.expire_access_tokens();
    return RestReply::json({{"ok", true}});
  });
  rest.route("GET", "/__issue/{key}",
             [&atlassian](const RestRequest& request) { return RestReply::json(atlassian.issue(request.params.at("key"))); });
  rest.route("GET", "/__refresh_tokens",
             [&atlassian](const RestRequest&) { return RestReply::json(atlassian.presented_refresh_tokens()); });

  std::cout << rest.base_url() << std::endl;
  std::thread(corvane::testing::stop_on_stdin_end).detach();
  corvane::testing::wait_for_stop_signal();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return corvane::testing::run_test_server("atlassian_fake_server", [argc, argv] { return run(argc, argv); });
}
