// Tests of the local web start's step-up wiring: what successive starts
// record and warn about the passkey requirement, and that an invalid
// step_up section refuses the start before anything is built.
#include "corvane/daemon/local_web_start.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corvane/audit/audit_log.hpp"
#include "corvane/connector_model/connector_host.hpp"
#include "corvane/errors.hpp"
#include "corvane/layout_fixture.hpp"
#include "corvane/install/install_commands.hpp"
#include "corvane/install/paths.hpp"
#include "corvane/web/step_up/step_up.hpp"
#include "corvane/web/step_up/step_up_config.hpp"
#include "corvane/web/step_up/webauthn_store.hpp"

namespace corvane::daemon {
namespace {

using nlohmann::ordered_json;

// Only the opening of the warning, since its ending depends on whether the settings page is
// served. The tests look for it as a substring of the captured log.
const std::string ENROLMENT_WARNING = "step_up.require_passkey is set but no passkey is enrolled yet";
const std::string COMPROMISE_WARNING =
    "step_up.require_passkey was turned off after previously being required -- if this wasn't done deliberately, "
    "treat this install as compromised: whatever turned it off can write Corvane's settings, and so can also change "
    "what is approved without asking";

// A packaged build under the developer override, so a written
// require_passkey is accepted, with an audit log in a temporary directory.
class StepUpStart : public testing::InstalledLayout {
 protected:
  // The install layout comes first, then the audit logger, which writes to a directory that
  // already exists because it is a member of the fixture.
  void SetUp() override {
    InstalledLayout::SetUp();
    audit_ = init_audit_logger(audit_dir_.path());
  }
  void TearDown() override {
    reset_audit_loggers();
    InstalledLayout::TearDown();
  }

  // What one daemon start does with the step-up section of `settings`.
  void start_with(const ordered_json& step_up) {
    // Each call builds a new config object, so one start can't hand anything to the next through
    // it. Whatever a later start compares its requirement with has to be kept elsewhere.
    web::LiveStepUpConfig live(web::StepUpConfig::from_local_config({{"step_up", step_up}}));
    record_step_up_requirement(live);
    warn_step_up_state(live);
  }

  // Declared before audit_, so the fixture lets go of its logger before the directory is removed.
  testing::TempDir audit_dir_;
  std::shared_ptr<AuditLogger> audit_;
  testing::ScopedEnv dev_{std::string(DEV_ALLOW_UNSEPARATED_ENV), "1"};
};

// The four starts share one install and one audit log, so each case builds on those before it and
// their order matters. The third counts as a switch-off only because the first two required a
// passkey, and the fourth shows that the warning stays while no second entry is written.
TEST_F(StepUpStart, SuccessiveStartsRecordEachTransitionOnce) {
  struct Start {
    std::string name;
    ordered_json step_up;
    // Empty when the start must add nothing to the audit log.
    std::optional<std::pair<std::string, std::string>> entry;  // decision, summary
    bool enrolment_warning;
    bool compromise_warning;
  };
  const std::vector<Start> starts = {
      {"first start, required", {{"enabled", true}, {"require_passkey", true}},
       std::pair{"step_up_requirement_enabled", "local mode's step_up.require_passkey is now enforced"}, true,
       false},
      {"restart, unchanged", {{"enabled", true}, {"require_passkey", true}}, std::nullopt, true, false},
      {"settings file turned it off", {{"enabled", true}, {"require_passkey", false}},
       std::pair{"step_up_requirement_disabled", "local mode's step_up.require_passkey was turned off"}, false,
       true},
      {"restart while the switch-off is latched", {{"enabled", true}, {"require_passkey", false}}, std::nullopt,
       false, true},
  };
  // Running total of entries expected so far: 1, 1, 2, 2 over the four starts. Comparing the whole
  // log with it catches an extra entry from a restart that changed nothing.
  std::size_t recorded = 0;
  for (const auto& start : starts) {
    SCOPED_TRACE(start.name);
    // A new capture for each start, so that a warning logged by an earlier one can't satisfy or
    // spoil the checks below.
    testing::LogCapture logs;
    start_with(start.step_up);

    const auto entries = audit_->recent_entries(100);
    if (start.entry) ++recorded;
    ASSERT_EQ(entries.size(), recorded);
    if (start.entry) {
      // The newest entry comes first: after the third start the log holds two, and index 0 must be
      // the switch-off.
      EXPECT_EQ(entries[0].decision, start.entry->first);
      EXPECT_EQ(entries[0].summary, start.entry->second);
      EXPECT_EQ(entries[0].request_id.size(), 12u);
      EXPECT_EQ(entries[0].connector, "");
      EXPECT_EQ(entries[0].tool, "");
      EXPECT_FALSE(entries[0].pii_detected);
    }
    // Compared with the expected flag rather than only asserted true, so an unwanted warning fails
    // as surely as a missing one.
    EXPECT_EQ(logs.contains(ENROLMENT_WARNING), start.enrolment_warning);
    EXPECT_EQ(logs.contains(COMPROMISE_WARNING), start.compromise_warning);
  }
}

TEST_F(StepUpStart, AnEnrolledPasskeyEndsTheEnrolmentWarning) {
  // The credential must be stored before the start, which looks for it when it decides on the
  // warning. No passkey sign-in takes place, so the id and key can be plain text.
  web::WebAuthnCredential credential;
  credential.credential_id = "cred";
  credential.public_key = "key";
  web::add_credential(LOCAL_PRINCIPAL, credential);

  testing::LogCapture logs;
  start_with({{"enabled", true}, {"require_passkey", true}});
  EXPECT_FALSE(logs.contains(ENROLMENT_WARNING));
  // The requirement is still recorded, which shows that enrolment silences the warning and not the
  // audit entry.
  EXPECT_EQ(audit_->recent_entries(1).at(0).decision, "step_up_requirement_enabled");
}

// The way to /security that the warning names: through Settings' Manage
// passkeys link only where the settings page is served.
TEST_F(StepUpStart, TheEnrolmentWarningNamesAWayThatIsServed) {
  // Only the warning is under test, so the config goes straight to warn_step_up_state without
  // recording the requirement. The same config serves both calls; just the flag for the settings
  // page changes.
  web::LiveStepUpConfig live(web::StepUpConfig::from_local_config(
      {{"step_up", {{"enabled", true}, {"require_passkey", true}}}}));
  testing::LogCapture with_settings;
  warn_step_up_state(live, true);
  EXPECT_TRUE(with_settings.contains("(open Settings through " + companion_way_in("open-settings") + ", or run `" +
                                     daemon_command() + " --print-sign-in-link`, and follow the Manage passkeys link)"));

  // Created after the first warning was logged, so the checks that Settings is not mentioned see
  // the second warning alone.
  testing::LogCapture without;
  warn_step_up_state(live, false);
  // Finding the warning first keeps the two absence checks below from passing merely because
  // nothing was logged.
  EXPECT_TRUE(without.contains(ENROLMENT_WARNING));
  EXPECT_TRUE(without.contains("(open approvals through " + companion_way_in("open-approvals") + ", or run `" +
                               daemon_command() + " --print-sign-in-link`, then go to /security on the same address)"));
  EXPECT_FALSE(without.contains("Settings"));
  EXPECT_FALSE(without.contains("open-settings"));
}

TEST_F(StepUpStart, AnInvalidSectionRefusesBeforeAnythingIsBuilt) {
  ConnectorHost host;
  // "all" is none of the three accepted scopes, so reading the section has to throw.
  const ordered_json settings = {{"step_up", {{"scope", "all"}}}};
  try {
    maybe_start_web_server(settings, host, false, nlohmann::json::object(), {}, {});
    FAIL() << "the start went on";
  } catch (const ConfigurationError& e) {
    EXPECT_EQ(std::string(e.what()),
              "config/settings.yaml's \"step_up\".\"scope\" must be one of \"writes\", \"writes_and_pii_reads\", "
              "\"writes_and_reads\", got 'all'");
  }
  // A start that had got as far as recording the requirement would have left traces. No state file
  // and an empty audit log show that the refusal came earlier.
  EXPECT_FALSE(std::filesystem::exists(authority_dir(LOCAL_PRINCIPAL) / web::STEP_UP_STATE_FILE_NAME));
  EXPECT_TRUE(audit_->recent_entries().empty());
}

}  // namespace
}  // namespace corvane::daemon
