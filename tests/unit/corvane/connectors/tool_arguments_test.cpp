// The text arguments of the real tool list: every one has a kind, and a text
// longer than its kind allows is refused by name before the tool does
// anything, whatever the ending of its name.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "corvane/connectors/atlassian/confluence_connector.hpp"
#include "corvane/connectors/atlassian/jira_connector.hpp"
#include "corvane/connectors/google/apps_script/apps_script_connector.hpp"
#include "corvane/connectors/google/calendar/calendar_connector.hpp"
#include "corvane/connectors/google/contacts/contacts_connector.hpp"
#include "corvane/connectors/google/drive/drive_connector.hpp"
#include "corvane/connectors/google/gmail/gmail_connector.hpp"
#include "corvane/connectors/google/tasks/tasks_connector.hpp"
#include "corvane/connectors/salesforce/salesforce_connector.hpp"
#include "corvane/connectors/slack/slack_connector.hpp"
#include "corvane/connectors/telegram/telegram_connector.hpp"
#include "corvane/policy/gate_fixture.hpp"
#include "corvane/call/safe_errors.hpp"

namespace corvane::connectors {
namespace {

using nlohmann::json;

// Every connector the daemon builds, on clients that point nowhere: a call
// that got past its arguments would fail with some other text.
class ToolArgumentsTest : public policy::gate_testing::GateTest {
 protected:
  ToolArgumentsTest() {
    const json google = json::object();
    const auto token = dir_.path() / "token.json";
    const json atlassian = {{"access_token", "a"},
                            {"refresh_token", "r"},
                            {"cloud_id", "cloud-1"},
                            {"site_url", "https://example.atlassian.net"}};
    connectors_ = {
        std::make_shared<GmailConnector>(std::make_shared<GmailClient>(google, token)),
        std::make_shared<DriveConnector>(std::make_shared<DriveClient>(google, token)),
        std::make_shared<CalendarConnector>(std::make_shared<CalendarClient>(google, token)),
        std::make_shared<ContactsConnector>(std::make_shared<ContactsClient>(google, token)),
        std::make_shared<TasksConnector>(std::make_shared<TasksClient>(google, token)),
        std::make_shared<AppsScriptConnector>(std::make_shared<AppsScriptClient>(google, token)),
        std::make_shared<SlackConnector>(slack::SlackClient::create("xoxp-unused")),
        std::make_shared<JiraConnector>(std::make_shared<jira::JiraClient>(atlassian)),
        std::make_shared<ConfluenceConnector>(std::make_shared<confluence::ConfluenceClient>(atlassian)),
        std::make_shared<SalesforceConnector>(std::make_shared<salesforce::SalesforceClient>(
            json{{"access_token", "a"}, {"instance_url", "https://example.my.salesforce.com"}})),
        std::make_shared<TelegramConnector>(telegram::TelegramCorvaneClient::create(
            {12345678, "0123456789abcdef0123456789abcdef"}, dir_.path() / "telegram.session")),
    };
    for (const auto& connector : connectors_) connector->set_gate_runtime(runtime());
    ui_ = install(false);
  }

  // Short values of the declared types for every required argument.
  static json plain_arguments(const ToolSpec& spec) {
    json args = json::object();
    for (const auto& param : spec.params) {
      if (!param.required) continue;
      if (param.annotation == "int") {
        args[param.name] = 1;
      } else if (param.annotation == "bool") {
        args[param.name] = false;
      } else {
        args[param.name] = "x";
      }
    }
    return args;
  }

  std::vector<std::shared_ptr<ConnectorFrame>> connectors_;
  std::shared_ptr<testing::FakeApprovalUI> ui_;
};

TEST_F(ToolArgumentsTest, EveryTextArgumentHasAKindAndIsRefusedPastIt) {
  std::size_t texts = 0;
  for (const auto& connector : connectors_) {
    for (const auto& spec : connector->tool_specs()) {
      for (const auto& param : spec.params) {
        if (param.annotation != "str") continue;
        SCOPED_TRACE(spec.name + " " + param.name);
        ++texts;
        // "reason" is the dispatcher's and bounded as a line; every other
        // text is declared with its kind.
        ASSERT_TRUE(param.text_kind.has_value() || param.name == "reason") << "declared with no kind";
        const std::size_t bound = max_text_bytes(param.text_kind.value_or(TextKind::Line));
        json args = plain_arguments(spec);
        args[param.name] = std::string(bound + 1, 'x');
        const std::string expected = "Argument '" + param.name + "' of tool '" + spec.name + "' holds " +
                                     std::to_string(bound + 1) + " bytes, more than";
        if (param.name == "reason") {
          // The dispatcher's, taken out before the connector: the endpoint
          // checks it with the same rule.
          try {
            check_text_bound(spec.name, param, args[param.name]);
            ADD_FAILURE() << "the reason was taken";
          } catch (const InvalidValueError& error) {
            EXPECT_TRUE(std::string(error.what()).starts_with(expected)) << error.what();
          }
          continue;
        }
        // The connector refuses it before its handler runs, with a text the
        // assistant is shown.
        try {
          connector->call(spec.name, args);
          ADD_FAILURE() << "the connector took it";
        } catch (const std::exception&) {
          const std::string shown = public_message(std::current_exception());
          EXPECT_TRUE(shown.starts_with(expected)) << shown;
        }
      }
    }
  }
  EXPECT_GT(texts, 150u);
  // Nothing reached a person or the audit log.
  EXPECT_EQ(ui_->cards_shown(), 0u);
  EXPECT_TRUE(entries().empty());
}

// The arguments found taking 900,000 bytes: each now has a bound of its
// kind, far under that.
TEST_F(ToolArgumentsTest, ArgumentsThatTookAnyLengthAreBounded) {
  struct Case {
    std::string tool;
    std::string param;
    std::size_t bound;
  };
  const std::vector<Case> cases = {
      {"salesforce_get_record", "object_type", 256},    {"jira_create_issue", "issue_type", 256},
      {"slack_list_channels", "participant", 65536},    {"slack_resolve_permalink", "url", 8192},
      {"gmail_create_draft_with_attachments", "attachments", 65536},
      {"gmail_create_filter", "add_label_names", 65536}, {"calendar_set_working_location", "label", 1024},
      {"drive_sheets_get_values", "range_a1", 1024},    {"drive_docs_edit_content", "find_text", 16384},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.param);
    bool found = false;
    for (const auto& connector : connectors_) {
      for (const auto& spec : connector->tool_specs()) {
        if (spec.name != c.tool) continue;
        for (const auto& param : spec.params) {
          if (param.name != c.param) continue;
          found = true;
          ASSERT_TRUE(param.text_kind.has_value());
          EXPECT_EQ(max_text_bytes(*param.text_kind), c.bound);
        }
      }
    }
    EXPECT_TRUE(found) << "no such tool argument";
  }
}

}  // namespace
}  // namespace corvane::connectors
