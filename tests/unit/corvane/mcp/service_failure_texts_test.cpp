// What the assistant reads when a service fails a call, through the whole
// MCP path: a tools/call to the endpoint, the dispatcher, the real
// connector and client, and the service's fake, which answers too much,
// nothing, "wait" again and again, or is cut by the daemon's stop. Each
// failure says what happened and names the service; none ends in the
// generic "Tool call failed" sentence, which hides what the person could
// act on.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "corvane/call/cancel_token.hpp"
#include "corvane/call/safe_errors.hpp"
#include "corvane/clock.hpp"
#include "corvane/connector_model/connector_host.hpp"
#include "corvane/connectors/atlassian/confluence_connector.hpp"
#include "corvane/connectors/atlassian/jira_connector.hpp"
#include "corvane/connectors/google/gmail/gmail_connector.hpp"
#include "corvane/connectors/google/common/google_auth.hpp"
#include "corvane/connectors/google_client_fixture.hpp"
#include "corvane/loopback_http_server.hpp"
#include "corvane/connectors/salesforce/salesforce_connector.hpp"
#include "corvane/connectors/fake_world.hpp"
#include "corvane/connectors/slack/slack_connector.hpp"
#include "corvane/mcp/mcp_dispatcher.hpp"
#include "corvane/mcp/mcp_endpoint.hpp"
#include "corvane/net/service_retry.hpp"
#include "corvane/policy/gate_fixture.hpp"
#include "corvane/threads/worker_pool.hpp"
#include "corvane/web/loop_helpers.hpp"
#include "fakes/atlassian_fake.hpp"
#include "fakes/rest_fake.hpp"
#include "fakes/salesforce_fake.hpp"
#include "fakes/slack_fake.hpp"
#include "fakes/test_certificate.hpp"
#include "test_support.hpp"

// A namespace of its own: the unity build may group this file with others.
namespace corvane::web::service_failure_texts {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

const std::string TOKEN(64, 'a');
// Generous for a loaded two-core machine; only a call that never comes
// back waits this long.
constexpr std::chrono::seconds ANSWER_WITHIN{60};

// The call's budget is made on the loop when the call arrives; on every
// other thread (the workers that send its requests) time reads as this much
// further on, so the call's request goes out with little of its 60 seconds
// left and the service's silence is met within seconds.
constexpr double WORKERS_AHEAD_SECONDS = 57;

class WorkersAheadClock final : public Clock {
 public:
  double monotonic() const override {
    const double now = system_clock()->monotonic();
    return std::this_thread::get_id() == loop_thread_ ? now : now + WORKERS_AHEAD_SECONDS;
  }
  std::chrono::system_clock::time_point now() const override { return system_clock()->now(); }

 private:
  const std::thread::id loop_thread_ = std::this_thread::get_id();
};

// The requests `rest` received whose path starts with `prefix`, any method.
std::size_t requests_under(const fakes::RestFake& rest, const std::string& prefix) {
  std::size_t count = 0;
  for (const auto& request : rest.requests()) count += request.path.starts_with(prefix) ? 1 : 0;
  return count;
}

// One service as a read tool reaches it: the name it goes by, the tool,
// the fake's server, the path its requests start with, and its size cap
// in MB.
struct Service {
  std::string name;
  std::string tool;
  json args;
  fakes::RestFake* rest;
  std::string path_prefix;
  int cap_mb;
};

class ServiceFailureTextsTest : public policy::gate_testing::GateTest, protected corvane::testing::ServiceFakes {
 protected:
  ServiceFailureTextsTest() {
    corvane::testing::write_google_tokens(google_, credentials_.path());
    google_.gmail.load_fixture({{"email", "me@example.com"}, {"messages", json::array()}, {"user_labels", {"Work"}}});
    slack_.set_me("U9", "T1", "Team");
    slack_.add_user("U9", "me", "Me Myself", "me@example.com");
    slack_.add_conversation({{"id", "C1"}, {"name", "general"}, {"is_channel", true}}, {"U9"}, {}, {});
    corvane::testing::seed_jira_issue(atlassian_);
    atlassian_.add_space({{"id", "100"}, {"key", "ENG"}, {"name", "Engineering"}, {"type", "global"}});
    salesforce_.load_fixture(
        {{"reports", json::array({{{"Id", "00O000000000001"}, {"Name", "Pipeline"}, {"DeveloperName", "Pipeline"}}})}});

    json google = google_.oauth.google_section();
    google["api_root"] = google_.rest.base_url();
    const json atlassian = corvane::testing::signed_in_atlassian(atlassian_, atlassian_rest_.base_url());
    connectors::slack::SlackClientOptions slack_options;
    slack_options.api_root = slack_rest_.base_url();
    const json salesforce = corvane::testing::signed_in_salesforce(salesforce_, salesforce_rest_.base_url());
    HttpClientOptions http;
    http.extra_ca_file = ca_file_;

    std::vector<std::shared_ptr<connectors::ConnectorFrame>> frames = {
        std::make_shared<connectors::GmailConnector>(
            std::make_shared<connectors::GmailClient>(json{{"installed", google}}, credentials_.path() / "gmail_token.json")),
        std::make_shared<connectors::JiraConnector>(std::make_shared<connectors::jira::JiraClient>(atlassian)),
        std::make_shared<connectors::ConfluenceConnector>(
            std::make_shared<connectors::confluence::ConfluenceClient>(atlassian)),
        std::make_shared<connectors::SlackConnector>(
            connectors::slack::SlackClient::create(slack_.token(), slack_options)),
        std::make_shared<connectors::SalesforceConnector>(
            std::make_shared<connectors::salesforce::SalesforceClient>(salesforce, fs::path(), http)),
    };
    std::vector<std::shared_ptr<Connector>> connectors;
    for (const auto& frame : frames) {
      corvane::testing::join_gate(*frame, clock_, runtime());
      connectors.push_back(frame);
    }
    host_.set_connectors(std::move(connectors));
    // The pauses a service asks for are not waited out here.
    set_retry_pause_for_tests([](std::chrono::milliseconds) {});
  }

  ~ServiceFailureTextsTest() override {
    set_retry_pause_for_tests({});
    clear_process_stop_for_tests();
  }

  std::vector<Service> services() {
    return {
        {"Gmail", "gmail_list_labels", json::object(), &google_.rest, "/gmail/", 64},
        {"Jira", "jira_list_projects", {{"max_results", 5}}, &atlassian_rest_, "/", 10},
        {"Confluence", "confluence_list_spaces", {{"max_results", 5}}, &atlassian_rest_, "/", 10},
        {"Slack", "slack_list_channels", {{"max_results", 5}}, &slack_rest_, "/", 10},
        {"Salesforce", "salesforce_list_reports", json::object(), &salesforce_rest_, "/", 10},
    };
  }

  // A tools/call as the assistant sends it, on a dispatcher and endpoint
  // of its own (a failure is otherwise reused for an identical call within
  // half a minute), in flight from its making until its result is read.
  class Call {
   public:
    Call(ServiceFailureTextsTest& test, const Service& service, std::shared_ptr<const Clock> clock = nullptr)
        : test_(test) {
      DispatcherOptions options;
      options.clock = clock ? std::move(clock) : system_clock();
      dispatcher_ = std::make_unique<McpDispatcher>(
          test.pool_, [&test] { return test.host_.connectors(); }, std::move(options));
      McpMountOptions mount;
      mount.token = TOKEN;
      mount_ = mount_mcp(*dispatcher_, std::move(mount));
      const HttpResponse opened = serve(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":)"
                                        R"({"protocolVersion":"2025-06-18","capabilities":{},)"
                                        R"("clientInfo":{"name":"test","version":"1"}}})",
                                        std::nullopt);
      session_ = opened.headers.get("Mcp-Session-Id").value_or("");
      json args = service.args;
      args["reason"] = "failure texts test";
      request_ = make_request(
          json{{"jsonrpc", "2.0"}, {"id", 7}, {"method", "tools/call"},
               {"params", {{"name", service.tool}, {"arguments", std::move(args)}}}}
              .dump(),
          session_);
      asio::co_spawn(test_.io_, mount_.routes.at(0).handler(request_),
                     [this](std::exception_ptr error, HttpResponse response) {
                       failure_ = error;
                       if (!error) response_ = std::move(response);
                     });
    }
    ~Call() {
      // Nothing may still run on the dispatcher when it goes.
      corvane::testing::run_until(test_.io_, [this] { return done(); }, ANSWER_WITHIN);
    }

    bool done() const { return response_.has_value() || failure_ != nullptr; }
    // Turns the loop until `condition` holds.
    void run_until(const std::function<bool()>& condition) {
      corvane::testing::run_until(test_.io_, condition, ANSWER_WITHIN);
    }

    // The text of the tool result's one content item, and whether it is
    // marked as an error.
    std::pair<std::string, bool> result() {
      run_until([this] { return done(); });
      if (failure_) std::rethrow_exception(failure_);
      if (!response_) return {"(no answer)", false};
      EXPECT_EQ(response_->status, 200);
      const json reply = json::parse(response_->body);
      const json& result = reply.at("result");
      EXPECT_EQ(result.at("content").size(), 1u) << result.dump();
      return {result.at("content").at(0).at("text").get<std::string>(), result.value("isError", false)};
    }

   private:
    HttpRequest make_request(const std::string& body, std::optional<std::string> session) {
      HttpRequest r;
      r.method = "POST";
      r.target = r.path = std::string(MCP_PATH);
      r.body = body;
      r.headers.add("Authorization", "Bearer " + TOKEN);
      // A JSON answer, not an event stream: the reply comes whole.
      r.headers.add("Accept", "application/json");
      if (session) r.headers.add("Mcp-Session-Id", *session);
      return r;
    }

    HttpResponse serve(const std::string& body, std::optional<std::string> session) {
      HttpRequest r = make_request(body, std::move(session));
      std::optional<HttpResponse> result;
      asio::co_spawn(test_.io_, mount_.routes.at(0).handler(r), [&](std::exception_ptr error, HttpResponse response) {
        if (error) std::rethrow_exception(error);
        result = std::move(response);
      });
      corvane::testing::run_until(test_.io_, [&] { return result.has_value(); }, ANSWER_WITHIN);
      return result.value_or(HttpResponse{});
    }

    ServiceFailureTextsTest& test_;
    std::unique_ptr<McpDispatcher> dispatcher_;
    McpMount mount_;
    std::string session_;
    HttpRequest request_;
    std::optional<HttpResponse> response_;
    std::exception_ptr failure_;
  };

  // The tool result's text for one call, which must be marked an error.
  std::string refusal(const Service& service, std::shared_ptr<const Clock> clock = nullptr) {
    Call call(*this, service, std::move(clock));
    auto [text, is_error] = call.result();
    EXPECT_TRUE(is_error) << text;
    EXPECT_NE(text, GENERIC_PUBLIC_MESSAGE);
    return text;
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  WorkerPool pool_{"t-texts", 4};
  ConnectorHost host_;
};

TEST_F(ServiceFailureTextsTest, AnAnswerPastTheSizeCapNamesTheServiceAndTheCap) {
  for (const auto& service : services()) {
    SCOPED_TRACE(service.tool);
    // A well-formed answer, one text long enough to pass the cap.
    const std::size_t cap = static_cast<std::size_t>(service.cap_mb) << 20;
    std::string body = R"({"items":[{"id":"1","name":")";
    body.append(cap + 4096, 'a');
    body += R"("}]})";
    service.rest->reply_next("", service.path_prefix,
                             fakes::RestReply{200, {{"Content-Type", "application/json"}}, std::move(body)});
    EXPECT_EQ(refusal(service), service.name + " answered with more than " + std::to_string(service.cap_mb) +
                                    " MB, which is more than Corvane reads for one call, so its answer was not "
                                    "read. Ask for fewer or smaller items.");
  }
}

TEST_F(ServiceFailureTextsTest, AServiceSilentPastTheCallsTimeIsNamed) {
  auto reads = services();
  // A report run is sent as a POST, yet only reads.
  reads.push_back({"Salesforce", "salesforce_run_report", {{"report_id", "00O000000000001"}}, &salesforce_rest_, "/",
                   10});
  for (const auto& service : reads) {
    SCOPED_TRACE(service.tool);
    service.rest->stall_next("", service.path_prefix, fakes::RestStall::hang);
    EXPECT_EQ(refusal(service, std::make_shared<WorkersAheadClock>()),
              service.name + " did not answer within the 60 seconds one call may spend on it, so this call "
                                    "was stopped. Try again later.");
  }
}

TEST_F(ServiceFailureTextsTest, AServiceStillAskingToWaitAfterThreeRetriesIsNamed) {
  const std::vector<std::pair<std::string, fakes::RestReply>> answers = {
      {"429", fakes::RestReply{429, {{"Retry-After", "1"}}, R"({"error":"rate limited"})"}},
      {"429 naming no pause", fakes::RestReply{429, {}, "slow down"}},
      {"503 with Retry-After", fakes::RestReply{503, {{"Retry-After", "2"}}, "busy"}},
  };
  for (const auto& service : services()) {
    for (const auto& [name, answer] : answers) {
      SCOPED_TRACE(service.tool + ", " + name);
      service.rest->clear_requests();
      // The first answer and one for each of the three retries.
      service.rest->reply_next("", service.path_prefix, answer, 4);
      EXPECT_EQ(refusal(service), service.name +
                                      " still asked Corvane to wait after 3 retries, so this call was stopped. "
                                      "Try again in a few minutes.");
      EXPECT_EQ(requests_under(*service.rest, service.path_prefix), 4u);
    }
  }
}

// The endpoint answers the calls it holds when the daemon stops; this is
// the call's own way out, when the stop reaches its request first.
TEST_F(ServiceFailureTextsTest, ACallCutByTheStopSaysCorvaneIsStopping) {
  for (const auto& service : services()) {
    SCOPED_TRACE(service.tool);
    service.rest->clear_requests();
    service.rest->stall_next("", service.path_prefix, fakes::RestStall::hang);
    std::string text;
    bool is_error = false;
    {
      Call call(*this, service);
      call.run_until([&] { return requests_under(*service.rest, service.path_prefix) > 0 || call.done(); });
      request_process_stop();
      std::tie(text, is_error) = call.result();
    }
    clear_process_stop_for_tests();
    EXPECT_TRUE(is_error);
    EXPECT_EQ(text, STOPPING_MESSAGE);
  }
}

}  // namespace
}  // namespace corvane::web::service_failure_texts
