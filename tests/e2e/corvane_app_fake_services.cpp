// corvane-app as corvane_app_under_test runs it, with one fake Gmail
// connector registered in place of the real one: listing labels runs at
// once, reading a message asks for review and saving a draft asks for a
// write decision, each through the real gate. The whole-daemon page tests
// drive the approval road with it; the connector reaches no network.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "corvane/connector_model/connector.hpp"
#include "corvane/daemon/connector_building.hpp"
#include "corvane/daemon/daemon_main.hpp"
#include "corvane/daemon/std_streams.hpp"
#include "corvane/logging/logging.hpp"
#include "corvane/platform.hpp"
#include "corvane/policy/gate.hpp"

namespace {

using nlohmann::json;

// Answers three Gmail tools with made-up data, built from the call's own arguments where it has
// any, so a test can predict each result. Listing labels returns straight from call, while the
// other two tools fill a GateRequest and return whatever gated_call gives back. main registers a
// builder for the connector before it hands control to the daemon's own main, then flushes the
// output and ends the process with the daemon's status.
class FakeGmail final : public corvane::Connector {
 public:
  std::string name() const override { return "gmail"; }

  std::vector<corvane::ToolSpec> tool_specs() const override {
    using corvane::ToolParam;
    return {
        {"gmail_list_labels", "List the mailbox's labels.", {corvane::reason_param()}, true},
        {"gmail_get_message",
         "Read one message.",
         {ToolParam{"message_id", "str", true, nullptr, "The message's id."}, corvane::reason_param()},
         true},
        {"gmail_create_draft",
         "Save a draft; nothing is sent.",
         {ToolParam{"to", "str", true, nullptr, "Recipient address."},
          ToolParam{"body", "str", true, nullptr, "Text of the draft."}, corvane::reason_param()},
         false},
    };
  }

  // Any name but the first two tools falls through to the draft path, so a new tool needs its own
  // branch. A missing or non-string argument throws from at() or get() before the gate is reached.
  nlohmann::ordered_json call(const std::string& tool, const json& args) override {
    if (tool == "gmail_list_labels") return {{"labels", json::array({"INBOX", "Work"})}};
    corvane::policy::GateRequest request;
    request.connector = "gmail";
    request.tool = tool;
    request.args = args;
    request.call_args = args;
    if (tool == "gmail_get_message") {
      // The id is woven into the texts: "7" gives the subject "Quarterly numbers 7" and the body
      // "The body of message 7."
      const auto id = args.at("message_id").get<std::string>();
      request.tool_name = "Get message";
      request.summary = "Message " + id;
      request.gate = "review";
      request.preview = {{"Subject", "Quarterly numbers " + id}, {"From", "ana@example.com"}};
      request.details_text = "The body of message " + id + ".";
      request.raw_data = {{"id", id}};
      request.filtered_data = {{"id", id}, {"body", "The body of message " + id + "."}};
      return corvane::policy::gated_call(request, {});
    }
    const auto to = args.at("to").get<std::string>();
    request.tool_name = "Create draft";
    request.summary = "Draft to " + to;
    request.gate = "popup";
    request.preview = {{"To", to}};
    request.details_text = args.at("body").get<std::string>();
    request.raw_data = {{"to", to}};
    // Derived from the recipient alone, so "ana" gives "draft-ana" and a second draft to "ana"
    // repeats that id.
    request.filtered_data = {{"draft_id", "draft-" + to}};
    return corvane::policy::gated_call(request, {});
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Comes first because the daemon fixes its data root on first use.
  corvane::set_installed_override(true);
  corvane::daemon::ensure_std_streams();
  ::signal(SIGPIPE, SIG_IGN);
  corvane::daemon::register_connector_builder("gmail", [](const corvane::daemon::ConnectorBuildContext&) {
    auto connector = std::make_shared<FakeGmail>();
    corvane::get_logger("corvane.daemon")->info("Gmail connector ready for fake@example.com");
    return connector;
  });
  const std::vector<std::string> args(argv + 1, argv + argc);
  const int status = corvane::daemon::main(args);
  // _exit skips static destructors and stdio flushing, so anything still buffered must be written
  // out here.
  corvane::get_logger("corvane.daemon")->flush();
  std::fflush(nullptr);
  ::_exit(status);
}
