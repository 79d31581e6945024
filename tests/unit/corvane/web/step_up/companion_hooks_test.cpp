// The companion hooks against a scripted companion on the real socket: the
// first-passkey confirmation with the developer override and its
// source-checkout hint, the recovery-code reissue (a code becomes live only
// once shown), and the enrolment state read from the live step-up record.
#include "corvane/web/step_up/companion_hooks.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvane/layout_fixture.hpp"
#include "corvane/platform.hpp"
#include "corvane/web/scripted_channel.hpp"
#include "corvane/web/step_up/step_up.hpp"
#include "corvane/web/step_up/step_up_config.hpp"
#include "corvane/web/step_up/webauthn_store.hpp"
#include "corvane/install/install_commands.hpp"
#include "test_support.hpp"

namespace corvane::web {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A source checkout names the companion program it built.
const std::string START_THE_COMPANION =
    "Start Corvane's companion in your desktop session (`" + program_command("corvane-companion") +
    " --serve`) and try again.";
// Expected in the source-checkout case that runs no companion. The packaged fixture of the reissue
// test gets NO_COMPANION instead.
const std::string NO_COMPANION_FOR_ENROLLMENT =
    "Corvane could not reach its companion app, which is what asks you to confirm a first passkey. " +
    START_THE_COMPANION;
// The fixture's packaged install names its desktop entry or icon.
const std::string NO_COMPANION =
    "Corvane could not reach its companion app. Start Corvane's companion (the menu-bar/tray icon, or the Corvane "
    "entry in your applications menu) and try again.";
// The leading space is part of the expected text, because the hint follows the reason with no
// other separator: "enrollment was denied" becomes "enrollment was denied On a source checkout you
// can also set ...".
const std::string CHECKOUT_HINT =
    " On a source checkout you can also set CORVANE_DEV_ALLOW_UNSEPARATED=1 for local development.";
const std::string OVERRIDE_WARNING =
    "CORVANE_DEV_ALLOW_UNSEPARATED is set on this non-packaged install: enrolling a first passkey without asking the "
    "companion to confirm it.";
// Stored before a reissue and consumed after it, so the test can tell which code is live. It has
// the same form as an issued code.
const std::string OLD_CODE = "AAAA-BBBB-CCCC-DDDD";

// XXXX-XXXX-XXXX-XXXX in upper-case hexadecimal, as the companion accepts it.
bool is_recovery_code_form(const std::string& code) {
  // Four groups of four digits and three dashes make 19 characters. With the length fixed first,
  // the loop below meets dash positions at indexes 4, 9 and 14 and nowhere else.
  if (code.size() != 19) return false;
  for (std::size_t i = 0; i < code.size(); ++i) {
    const bool dash = i % 5 == 4;
    // Comparing the two booleans rejects both a missing dash and a dash among the digits. For
    // example, index 4 must hold '-' and index 5 must not.
    if (dash != (code[i] == '-')) return false;
    if (!dash && std::string_view("0123456789ABCDEF").find(code[i]) == std::string_view::npos) return false;
  }
  return true;
}

// Tests run in the installed layout and switch the kind of build through overrides, so one process
// can check both the packaged and the source-checkout answers.
class CompanionHooks : public corvane::testing::InstalledLayout {
 protected:
  void TearDown() override {
    // The override set by as_source_checkout would otherwise outlive the test and reach whichever
    // test runs next in this process.
    set_installed_override(std::nullopt);
    InstalledLayout::TearDown();
  }

  // A source checkout whose data still lives under the test's home.
  void as_source_checkout() {
    set_bundled_override(false);
    set_installed_override(true);
  }
};

// Each row sets the build kind, the environment and the companion's reply, then checks three
// things: the outcome returned, the lines the companion received, and whether the override warning
// was logged.
TEST_F(CompanionHooks, FirstPasskeyConfirmation) {
  struct Case {
    std::string name;
    bool packaged;
    bool dev_override;
    std::optional<std::string> companion_reply;  // none: no companion runs
    // The first member says whether enrollment may go ahead. The second is the reason for a
    // refusal and is empty on success.
    ChannelOutcome expected;
    bool companion_asked;
    bool warned;
  };
  // The first two rows share the override and a denying companion and differ in the build alone.
  // The checkout succeeds without asking, while the packaged build asks and passes the denial on.
  // A bare "ERROR" carries no reason, so the hook must supply its own.
  const std::vector<Case> cases = {
      {"source checkout under the override skips the question", false, true, "ERROR enrollment was denied\n",
       {true, ""}, false, true},
      {"packaged build ignores the override", true, true, "ERROR enrollment was denied\n",
       {false, "enrollment was denied"}, true, false},
      {"packaged build, allowed", true, false, "OK\n", {true, ""}, true, false},
      {"source checkout, denied, gets the hint", false, false, "ERROR enrollment was denied\n",
       {false, "enrollment was denied" + CHECKOUT_HINT}, true, false},
      {"source checkout, allowed", false, false, "OK\n", {true, ""}, true, false},
      {"source checkout, no companion", false, false, std::nullopt,
       {false, NO_COMPANION_FOR_ENROLLMENT + CHECKOUT_HINT}, false, false},
      {"packaged build, companion refuses without a reason", true, false, "ERROR\n",
       {false, "the companion did not confirm this enrollment"}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.packaged) {
      set_bundled_override(true);
    } else {
      as_source_checkout();
    }
    // Scoped to one pass of the loop, so a row with the override does not leave it set for the
    // next row.
    corvane::testing::ScopedEnv dev(std::string(DEV_ALLOW_UNSEPARATED_ENV),
                                    c.dev_override ? std::optional<std::string>("1") : std::nullopt);
    // Declared outside the branch so that a companion stays up through the call and the checks,
    // and is gone before the next row, which may need none.
    std::unique_ptr<corvane::testing::ScriptedChannel> companion;
    if (c.companion_reply) {
      companion = corvane::testing::ScriptedChannel::companion(
          [reply = *c.companion_reply](const std::string&) { return reply; });
    }
    // A fresh capture for each row keeps the warning logged in the first row from counting in
    // later ones.
    corvane::testing::LogCapture logs;

    EXPECT_EQ(confirm_first_passkey_enrollment(), c.expected);
    if (companion) {
      // Comparing the whole list also catches a repeated question. In the override row it proves
      // that a running companion, ready to deny, was never asked.
      EXPECT_EQ(companion->lines(), c.companion_asked ? std::vector<std::string>{"CONFIRM ENROLL"}
                                                      : std::vector<std::string>{});
    }
    EXPECT_EQ(logs.contains(OVERRIDE_WARNING), c.warned);
  }
}

TEST_F(CompanionHooks, PresentRecoveryCodePassesTheOutcomeOn) {
  // The reply is OK for this exact line and an error for anything else, so a success shows that
  // the code reached the companion unchanged.
  auto companion = corvane::testing::ScriptedChannel::companion([](const std::string& line) {
    return line == "SHOW RECOVERY 0123-4567-89AB-CDEF" ? std::string("OK\n")
                                                        : std::string("ERROR malformed recovery code\n");
  });
  EXPECT_EQ(present_recovery_code("0123-4567-89AB-CDEF"), (ChannelOutcome{true, ""}));
  EXPECT_EQ(present_recovery_code("not-a-code"), (ChannelOutcome{false, "malformed recovery code"}));
}

TEST_F(CompanionHooks, ReissueMakesACodeLiveOnlyOnceShown) {
  struct Case {
    std::string name;
    std::optional<std::string> confirm_reply;  // none: no companion runs
    std::string show_reply;
    ChannelOutcome expected;
    bool shown_asked;
  };
  // Rows refused at the confirmation still have "OK" as their show reply. A hook that went on to
  // show the code regardless would then succeed, and the row would fail.
  const std::vector<Case> cases = {
      {"no companion", std::nullopt, "", {false, NO_COMPANION}, false},
      {"reissue denied", "ERROR issuing a new recovery code was denied\n", "OK\n",
       {false, "issuing a new recovery code was denied"}, false},
      {"refused without a reason", "ERROR\n", "OK\n", {false, "the companion did not confirm a new recovery code"},
       false},
      {"confirmed but not shown", "OK\n", "ERROR the recovery code could not be shown on this desktop\n",
       {false, "the recovery code could not be shown on this desktop"}, true},
      {"confirmed, not shown, no reason", "OK\n", "ERROR\n", {false, "the companion could not show the recovery code"},
       true},
      {"confirmed and shown", "OK\n", "OK\n", {true, ""}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row ends by consuming a code, so the old one has to be stored again before the next.
    store_recovery_code(LOCAL_PRINCIPAL, OLD_CODE);
    std::unique_ptr<corvane::testing::ScriptedChannel> companion;
    if (c.confirm_reply) {
      companion = corvane::testing::ScriptedChannel::companion([&c](const std::string& line) {
        return line == "CONFIRM RECOVERY" ? *c.confirm_reply : c.show_reply;
      });
    }

    EXPECT_EQ(reissue_local_recovery_code(), c.expected);

    std::string new_code;
    if (companion) {
      const auto lines = companion->lines();
      // The count must hold before the lines are indexed: the confirmation alone, or the
      // confirmation followed by the show request.
      ASSERT_EQ(lines.size(), c.shown_asked ? 2u : 1u);
      EXPECT_EQ(lines[0], "CONFIRM RECOVERY");
      if (c.shown_asked) {
        const std::string prefix = "SHOW RECOVERY ";
        ASSERT_EQ(lines[1].substr(0, prefix.size()), prefix);
        // The outcome does not carry the new code, so the test learns it from the show request:
        // whatever follows the 14 characters of the prefix.
        new_code = lines[1].substr(prefix.size());
        EXPECT_TRUE(is_recovery_code_form(new_code)) << new_code;
      }
    }
    if (c.expected.first) {
      // The old code is tried before the new one is used, so its refusal cannot be a result of
      // that use.
      EXPECT_FALSE(consume_recovery_code(LOCAL_PRINCIPAL, OLD_CODE)) << "replaced";
      EXPECT_TRUE(consume_recovery_code(LOCAL_PRINCIPAL, new_code));
    } else {
      // A code exists here in the rows where showing failed. The companion was sent it, yet it
      // must not work. In the other refused rows no code was sent and there is nothing to try.
      if (!new_code.empty()) {
        EXPECT_FALSE(consume_recovery_code(LOCAL_PRINCIPAL, new_code)) << "never stored";
      }
      EXPECT_TRUE(consume_recovery_code(LOCAL_PRINCIPAL, OLD_CODE)) << "the previous code still works";
    }
  }
}

// The code would remove every passkey, and a dialog is answered by any
// program of the person's account: with a passkey enrolled, the channel's
// RECOVERY asks nobody and issues nothing.
TEST_F(CompanionHooks, ReissueIsRefusedWhileAPasskeyIsEnrolled) {
  store_recovery_code(LOCAL_PRINCIPAL, OLD_CODE);
  add_credential(LOCAL_PRINCIPAL, WebAuthnCredential{"Y3JlZA", "a2V5"});
  // This companion would agree to everything, so the refusal below must come from the hook itself.
  auto companion = corvane::testing::ScriptedChannel::companion([](const std::string&) { return std::string("OK\n"); });

  EXPECT_EQ(reissue_local_recovery_code(), (ChannelOutcome{false, std::string(RECOVERY_NEEDS_PASSKEY)}));
  EXPECT_THAT(companion->lines(), IsEmpty());
  EXPECT_TRUE(consume_recovery_code(LOCAL_PRINCIPAL, OLD_CODE)) << "the previous code still works";
}

// The state is "pending" when three things hold together: step-up is enabled, a passkey is
// required, and none is enrolled. The other rows each break at least one of them and expect "ok".
TEST_F(CompanionHooks, EnrollmentIsPendingOnlyWhileARequiredPasskeyIsMissing) {
  struct Case {
    std::string name;
    std::optional<StepUpConfig> step_up;
    bool enrolled;
    std::string expected;
  };
  // Each configuration is copied from the one before with a single field changed, so a differing
  // answer points to that field.
  StepUpConfig off;
  StepUpConfig optional_passkey;
  optional_passkey.enabled = true;
  StepUpConfig required = optional_passkey;
  required.require_passkey = true;
  StepUpConfig required_but_off = required;
  required_but_off.enabled = false;
  const std::vector<Case> cases = {
      {"no step-up record", std::nullopt, false, "ok"},
      {"step-up off", off, false, "ok"},
      {"passkey optional", optional_passkey, false, "ok"},
      {"require_passkey while step-up is off", required_but_off, false, "ok"},
      {"required, none enrolled", required, false, "pending"},
      {"required, one enrolled", required, true, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Credentials outlast a pass of the loop, so the row's own is removed first. This keeps the
    // result independent of the order of the rows.
    remove_credential(LOCAL_PRINCIPAL, "cred-1");
    if (c.enrolled) {
      WebAuthnCredential credential;
      credential.credential_id = "cred-1";
      credential.public_key = "cHVibGlj";
      add_credential(LOCAL_PRINCIPAL, credential);
    }
    // A row without a configuration passes a null pointer, which the hook must answer with "ok"
    // rather than dereference.
    auto live = c.step_up ? std::make_shared<LiveStepUpConfig>(*c.step_up) : nullptr;
    EXPECT_EQ(local_enrollment_state(live), c.expected);
  }
}

}  // namespace
}  // namespace corvane::web
