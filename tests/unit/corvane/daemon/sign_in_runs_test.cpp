#include "corvane/daemon/sign_in_runs.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "corvane/errors.hpp"
#include "test_support.hpp"

namespace corvane::daemon {
namespace {

using nlohmann::json;

TEST(SignInRuns, AMissingRegistrationRefusesBeforeAnyBrowserOpens) {
  const std::string google_refusal =
      " OAuth setup failed: No Google organization config installed. Install/Update Organization Config from "
      "Corvane Settings first.\n";
  struct Case {
    std::string flag;
    json bundle;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"gmail-oauth", json::object(), "Gmail" + google_refusal},
      {"apps-script-oauth", {{"google", {{"client_id", "id"}}}}, "Apps Script" + google_refusal},
      {"slack-oauth", {{"slack", {{"client_id", "id"}}}}, "No Slack organization config installed.\n"},
      {"slack-oauth", {{"slack", {{"client_id", "id"}, {"client_secret", ""}}}},
       "No Slack organization config installed.\n"},
      {"salesforce-oauth", {{"salesforce", {{"consumer_secret", "s"}}}},
       "No Salesforce organization config installed.\n"},
      {"atlassian-oauth", json::object(), "No Atlassian organization config installed.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flag + " " + c.bundle.dump());
    std::ostringstream err;
    EXPECT_EQ(run_sign_in(c.flag, c.bundle, err), 1);
    EXPECT_EQ(err.str(), c.err);
  }
}

TEST(SignInRuns, TelegramNeedsAppCredentials) {
  testing::ScopedEnv id("CORVANE_TELEGRAM_API_ID", std::nullopt);
  testing::ScopedEnv hash("CORVANE_TELEGRAM_API_HASH", "abc");
  std::ostringstream err;
  EXPECT_EQ(run_sign_in("telegram-setup", json::object(), err), 1);
  EXPECT_EQ(err.str(),
            "No Telegram app credentials in this build. For local dev, set CORVANE_TELEGRAM_API_ID and "
            "CORVANE_TELEGRAM_API_HASH.\n");
}

// With the registration in place the interactive flow is the service
// client's; without one in this build the run fails plainly, never as success.
TEST(SignInRuns, ARegisteredServiceWithoutItsClientFails) {
  const json bundle = {{"google", {{"client_id", "id"}, {"client_secret", "secret"}}},
                       {"slack", {{"client_id", "id"}, {"client_secret", "secret"}}}};
  for (std::string flag : {"drive-oauth", "slack-oauth"}) {
    SCOPED_TRACE(flag);
    std::ostringstream err;
    EXPECT_THROW(run_sign_in(flag, bundle, err), RuntimeError);
    EXPECT_EQ(err.str(), "");
  }
}

}  // namespace
}  // namespace corvane::daemon
