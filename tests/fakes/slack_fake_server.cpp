// Slack (OAuth and the Web API) on one loopback port, for the whole-daemon
// tests: the bundle's slack section (api_root) points here. Usage:
// slack_fake_server <fixture.json>, the fixture as SlackFake::load_fixture
// reads it. The OAuth fake accepts its default app, client id
// "fake-slack-client" with secret "fake-slack-secret".
//
// The first stdout line is the base URL. Besides Slack's routes:
//   GET  /__log         every Web API call so far: [{method, form}], the
//                       form without the client secret
//   POST /__fail        {method, error, times, needed} -> fail_method
//   POST /__rate_limit  {method, times, retry_after} -> rate_limit
//   POST /__answer      {method, body, times}: the next calls of that Web API
//                       method answer 200 with that body, whatever it is
//   GET  /__posted      chat.postMessage calls: [{channel, text, thread_ts, ts}]
//   GET  /__marks       conversations.mark calls: [{channel, ts}]
// Stdin's end or SIGTERM stops it. It writes no files.

#include "fakes/fake_server_main.hpp"
#include "fakes/rest_fake.hpp"
#include "fakes/slack_fake.hpp"
#include "support/test_server_support.hpp"

namespace {

using nlohmann::json;
using corvane::fakes::RestReply;
using corvane::fakes::RestRequest;

int run(int argc, char** argv) {
  const auto arguments = corvane::fakes::fixture_from_arguments(argc, argv, "slack_fake_server");
  if (!arguments) return 2;
  const json& fixture = *arguments;

  // The test's own routes first, so nothing of Slack's shadows them.
  corvane::fakes::RestFake rest;
  corvane::fakes::SlackFake* slack_ptr = nullptr;
  rest.route("GET", "/__log", [&rest](const RestRequest&) {
    json log = json::array();
    for (const auto& request : rest.requests()) {
      if (!request.path.starts_with("/api/")) continue;
      json form = json::object();
      for (const auto& [key, value] : request.form()) {
        if (key != "client_secret") form[key] = value;
      }
      log.push_back({{"method", request.path.substr(5)}, {"form", form}});
    }
    return RestReply::json(log);
  });
  rest.route("POST", "/__fail", [&slack_ptr](const RestRequest& request) {
    const json order = request.json();
    if (!order.is_object() || !order.contains("method") || !order.contains("error")) {
      return RestReply::json({{"error", "need method and error"}}, 400);
    }
    slack_ptr->fail_method(order.at("method").get<std::string>(), order.at("error").get<std::string>(),
                           order.value("times", 1), order.value("needed", std::string()));
    return RestReply::json({{"ok", true}});
  });
  rest.route("POST", "/__rate_limit", [&slack_ptr](const RestRequest& request) {
    const json order = request.json();
    if (!order.is_object() || !order.contains("method")) return RestReply::json({{"error", "need method"}}, 400);
    slack_ptr->rate_limit(order.at("method").get<std::string>(), order.value("times", 1), order.value("retry_after", 0));
    return RestReply::json({{"ok", true}});
  });
  rest.route("POST", "/__answer", [&rest](const RestRequest& request) {
    const json order = request.json();
    if (!order.is_object() || !order.contains("method") || !order.contains("body")) {
      return RestReply::json({{"error", "need method and body"}}, 400);
    }
    rest.fail_next("POST", "/api/" + order.at("method").get<std::string>(), 200, order.at("body").get<std::string>(),
                   order.value("times", 1));
    return RestReply::json({{"ok", true}});
  });
  rest.route("GET", "/__posted", [&slack_ptr](const RestRequest&) { return RestReply::json(slack_ptr->posted()); });
  rest.route("GET", "/__marks", [&slack_ptr](const RestRequest&) { return RestReply::json(slack_ptr->marks()); });

  corvane::fakes::SlackFake slack(rest);
  slack.load_fixture(fixture);
  slack_ptr = &slack;

  return corvane::fakes::serve_until_stopped(rest);
}

}  // namespace

int main(int argc, char** argv) {
  return corvane::testing::run_test_server("slack_fake_server", [argc, argv] { return run(argc, argv); });
}
