// Tests of the step-up configuration: the settings and bundle sections read
// on each kind of install, the refusals with their texts, the banners, and
// the live holder's update.
#include "corvane/web/step_up/step_up_config.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <variant>

#include "corvane/errors.hpp"
#include "corvane/layout_fixture.hpp"
#include "corvane/platform.hpp"
#include "corvane/install/privilege_separation.hpp"

namespace corvane::web {
namespace {

using nlohmann::ordered_json;
using corvane::testing::ScopedEnv;

// These four texts are compared word for word, so a change of wording in the loader or the banners
// has to be made here as well.
const std::string NOT_SEPARATED_REFUSAL =
    "config/settings.yaml's \"step_up\".\"require_passkey\" is true, but this install is not privilege-separated "
    "-- the credential store a passkey is checked against is writable by the same account "
    "the agent runs as, so turning this on makes the guarantee worse, not better. Separate this install first, or set "
    "CORVANE_DEV_ALLOW_UNSEPARATED=1 for local development (never in a real deployment).";
const std::string PACKAGED_UNSEPARATED_WARNING =
    "This is a packaged build that is not privilege-separated, so step-up is defaulting to off rather than on -- a "
    "passkey checked against a credential store the agent can write guarantees nothing.";
const std::string ENROLLMENT_BANNER =
    "Passkey required: no passkey is enrolled, so approving decisions and sensitive settings changes are blocked "
    "until you <a href=\"/security\">add one</a>.";
const std::string OFF_NOTICE =
    "Approvals are not passkey-protected: anyone (or anything) with a session on this install can approve its own "
    "writes. <a href=\"/settings\">Turn on step-up</a> to require a passkey first.";

// Builds an expected record. The defaults are what a load gives when the section leaves those keys
// out, so a row such as record(true, false) also checks localhost, writes_and_pii_reads,
// single_assertion and Corvane. rp_name comes last in the parameters although it is printed right
// after rp_id.
StepUpConfig record(bool enabled, bool require_passkey, std::string rp_id = "localhost",
                    StepUpScope scope = StepUpScope::writes_and_pii_reads,
                    StepUpBatchMode batch = StepUpBatchMode::single_assertion, std::string rp_name = "Corvane") {
  StepUpConfig config;
  config.enabled = enabled;
  config.scope = scope;
  config.rp_id = std::move(rp_id);
  config.rp_name = std::move(rp_name);
  config.require_passkey = require_passkey;
  config.batch = batch;
  return config;
}

// The record, or the refusal's text.
template <class Fn>
std::variant<StepUpConfig, std::string> outcome(Fn fn) {
  // Only ConfigurationError becomes a value. An exception of another type leaves the helper and
  // fails the test, so a crash in the loader can't pass for a refusal.
  try {
    return fn();
  } catch (const ConfigurationError& e) {
    return std::string(e.what());
  }
}

// Turns either alternative into one line of text, so that a mismatch prints readable values. The
// "refused: " prefix keeps a refusal apart from a record. A field added to StepUpConfig has to be
// added to the format string too, or the table tests won't notice a wrong value in it.
std::string describe(const std::variant<StepUpConfig, std::string>& result) {
  if (const auto* error = std::get_if<std::string>(&result)) return "refused: " + *error;
  const auto& c = std::get<StepUpConfig>(result);
  return fmt::format("enabled={} scope={} rp_id={} rp_name={} require_passkey={} batch={}", c.enabled,
                     to_string(c.scope), c.rp_id, c.rp_name, c.require_passkey, to_string(c.batch));
}

// Build kind and separation are folded into one value because only three combinations are tried: a
// source build is never given the marker, and a packaged one is tried with and without it.
enum class Install { source, packaged, packaged_separated };

// An installed Linux layout whose build kind, marker and developer override
// each case sets.
class StepUpSettings : public testing::InstalledLayout {
 protected:
  // Puts the fixture into one kind of install, and can be called again within a test because it
  // first undoes what the previous call left. The steps must keep their order: build kind, marker
  // file, cache, then the check.
  void install_as(Install install) {
    set_bundled_override(install != Install::source);
    // The table tests reuse one layout for all their rows, so a marker written for an earlier row
    // would make the next one look separated. Removing a file that isn't there is no error for
    // this call.
    std::filesystem::remove(system_.path() / MARKER_FILE_NAME);
    if (install == Install::packaged_separated) {
      testing::write_file(system_.path() / MARKER_FILE_NAME,
                          R"({"version": 1, "platform": "linux", "service_account": "corvane",
                              "service_group": "corvane", "owner_user": "alice", "enabled_at": "2024-05-01"})");
    }
    // The marker on disk has just changed, so remembered state is dropped before is_enabled() is
    // asked. Without this a row could be judged by the install of the row before it.
    reset_cache();
    // Confirms that the marker was accepted, so that a row can't pass on the wrong kind of
    // install. A failing ASSERT returns from this helper only; the calling test records the
    // failure and carries on.
    ASSERT_EQ(is_enabled(), install == Install::packaged_separated);
  }
};

TEST_F(StepUpSettings, LocalSectionOnEachKindOfInstall) {
  struct Case {
    std::string name;
    Install install;
    // An empty optional means the row gives no override, which differs from the override set to an
    // empty string, a case the warning test has of its own.
    std::optional<std::string> dev_override;
    ordered_json config;
    // Holds the record for a load that succeeds or the full message for one that is refused; a
    // plain string in a row selects the second alternative.
    std::variant<StepUpConfig, std::string> expected;
  };
  const ordered_json none = ordered_json::object();
  // With no section, both switches take the install's default, and a key that is written replaces
  // only its own default. So require_passkey alone under the override on a source build gives
  // record(false, true): enabled stays off. A required passkey is refused when the install is
  // unseparated and no override counts, whether or not enabled is set. In refusals a text value is
  // shown in single quotes with inner quotes escaped, a number bare, and a list as compact JSON.
  const std::vector<Case> cases = {
      {"no section, packaged and separated", Install::packaged_separated, {}, none, record(true, true)},
      {"no section, source build", Install::source, {}, none, record(false, false)},
      {"no section, packaged but not separated", Install::packaged, {}, none, record(false, false)},
      {"no section, packaged under the developer override", Install::packaged, "1", none, record(true, true)},
      {"a section that is no mapping reads as empty", Install::packaged_separated, {},
       {{"step_up", "yes"}}, record(true, true)},
      {"a settings value that is no mapping reads as empty", Install::source, {}, ordered_json::array(),
       record(false, false)},
      {"only require_passkey on an unseparated source build", Install::source, {},
       {{"step_up", {{"require_passkey", true}}}}, NOT_SEPARATED_REFUSAL},
      {"only require_passkey on an unseparated packaged build", Install::packaged, {},
       {{"step_up", {{"require_passkey", true}}}}, NOT_SEPARATED_REFUSAL},
      {"an override of \"false\" does not count", Install::source, "false",
       {{"step_up", {{"require_passkey", true}}}}, NOT_SEPARATED_REFUSAL},
      {"an override of \"0\" does not count", Install::source, "0",
       {{"step_up", {{"require_passkey", "yes"}}}}, NOT_SEPARATED_REFUSAL},
      {"only require_passkey under the developer override", Install::source, "1",
       {{"step_up", {{"require_passkey", true}}}}, record(false, true)},
      {"only require_passkey, separated", Install::packaged_separated, {},
       {{"step_up", {{"require_passkey", true}}}}, record(true, true)},
      {"only enabled on an unseparated source build starts", Install::source, {},
       {{"step_up", {{"enabled", true}}}}, record(true, false)},
      {"explicit false keeps a key off", Install::packaged_separated, {},
       {{"step_up", {{"enabled", false}, {"require_passkey", 0}}}}, record(false, false)},
      {"null reads as absent", Install::packaged_separated, {},
       {{"step_up", {{"enabled", nullptr}, {"scope", nullptr}}}}, record(true, true)},
      {"truth values written as words", Install::source, {},
       {{"step_up", {{"enabled", "yes"}, {"require_passkey", ""}}}}, record(true, false)},
      {"every key written", Install::source, {},
       {{"step_up",
         {{"enabled", 1},
          {"scope", "writes_and_reads"},
          {"batch", "per_item"},
          {"rp_id", "corvane.example"},
          {"rp_name", "Mine"}}}},
       record(true, false, "corvane.example", StepUpScope::writes_and_reads, StepUpBatchMode::per_item, "Mine")},
      {"scope writes", Install::source, {}, {{"step_up", {{"scope", "writes"}}}},
       record(false, false, "localhost", StepUpScope::writes)},
      {"empty names take the defaults", Install::source, {},
       {{"step_up", {{"rp_id", ""}, {"rp_name", ""}}}}, record(false, false)},
      {"an unknown scope", Install::source, {}, {{"step_up", {{"scope", "all"}}}},
       "config/settings.yaml's \"step_up\".\"scope\" must be one of \"writes\", \"writes_and_pii_reads\", "
       "\"writes_and_reads\", got 'all'"},
      {"a scope that is no text", Install::source, {}, {{"step_up", {{"scope", 5}}}},
       "config/settings.yaml's \"step_up\".\"scope\" must be one of \"writes\", \"writes_and_pii_reads\", "
       "\"writes_and_reads\", got 5"},
      {"an unknown batch mode", Install::source, {}, {{"step_up", {{"batch", "it's"}}}},
       "config/settings.yaml's \"step_up\".\"batch\" must be \"single_assertion\" or \"per_item\", got 'it\\'s'"},
      {"the scope is checked before require_passkey", Install::source, {},
       {{"step_up", {{"scope", "all"}, {"require_passkey", true}}}},
       "config/settings.yaml's \"step_up\".\"scope\" must be one of \"writes\", \"writes_and_pii_reads\", "
       "\"writes_and_reads\", got 'all'"},
      {"an rp_id that is no text", Install::source, {}, {{"step_up", {{"rp_id", {"a", "b"}}}}},
       "config/settings.yaml's \"step_up\".\"rp_id\" must be a string, got [\"a\",\"b\"]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    install_as(c.install);
    // Has to be a named local: it must live until the load below has run, while a temporary would
    // be destroyed at the end of its own statement.
    ScopedEnv dev(std::string(DEV_ALLOW_UNSEPARATED_ENV), c.dev_override);
    // The load is passed as a lambda so that it runs inside outcome's try block. Called directly
    // as an argument, it would throw before outcome was entered.
    const auto result = outcome([&] { return StepUpConfig::from_local_config(c.config); });
    EXPECT_EQ(describe(result), describe(c.expected));
  }
}

// The two switches read as the web section's: under the YAML core schema
// "off" is a text, and it must not keep a passkey required (nor, on an
// unseparated install, refuse the start for a requirement nobody asked for).
TEST_F(StepUpSettings, SwitchesReadAsSettingsTruthValues) {
  struct Case {
    ordered_json value;
    std::optional<bool> expected;  // none: refused
  };
  // Words are matched without regard to case and with surrounding blanks ignored, so " off " is
  // false. An empty text also counts as false, but an unknown word, a list or a mapping is refused
  // rather than guessed at.
  const std::vector<Case> cases = {
      {true, true},      {false, false},   {1, true},          {0, false},       {"true", true},
      {"False", false},  {"yes", true},    {"NO", false},      {"On", true},     {"off", false},
      {"1", true},       {"0", false},     {" off ", false},   {"", false},      {"maybe", std::nullopt},
      {"nein", std::nullopt}, {ordered_json::array(), std::nullopt}, {ordered_json::object({{"a", 1}}), std::nullopt},
  };
  // With both defaults on, a false result can only come from the value written. The separated
  // install also keeps a true require_passkey from being refused for lack of separation.
  install_as(Install::packaged_separated);  // both keys default to on here
  for (const auto& key : {"enabled", "require_passkey"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(key) + " = " + c.value.dump());
      const ordered_json config = {{"step_up", {{key, c.value}}}};
      const auto result = outcome([&] { return StepUpConfig::from_local_config(config); });
      if (!c.expected) {
        // The message shows the value as JSON, so a text keeps its double quotes: for "maybe"
        // under enabled it ends in: not "maybe". The refusals for scope and batch use single
        // quotes instead.
        EXPECT_EQ(describe(result), "refused: The setting step_up." + std::string(key) +
                                        " must be true or false, not " + c.value.dump() + ".");
        continue;
      }
      // The key that isn't written keeps this install's default, which is on. For example, enabled
      // = "off" must give enabled=false with require_passkey=true.
      const bool other = true;
      // key is a const char pointer here, so it is wrapped in a string to compare the characters
      // and not the addresses.
      const bool enabled = std::string(key) == "enabled" ? *c.expected : other;
      const bool require_passkey = std::string(key) == "require_passkey" ? *c.expected : other;
      EXPECT_EQ(describe(result), describe(record(enabled, require_passkey)));
    }
  }

  // On an unseparated install an explicit "off" asks for nothing and starts.
  install_as(Install::source);
  for (const char* off : {"off", "no", "false", "0"}) {
    SCOPED_TRACE(off);
    // enabled is written as "yes" because a source build defaults to off: the expected
    // record(true, false) then proves that the section was read and not replaced by the defaults.
    const ordered_json config = {{"step_up", {{"enabled", "yes"}, {"require_passkey", off}}}};
    EXPECT_EQ(describe(outcome([&] { return StepUpConfig::from_local_config(config); })),
              describe(record(true, false)));
  }
}

TEST_F(StepUpSettings, OnlyAPackagedUnseparatedDefaultWarns) {
  struct Case {
    std::string name;
    Install install;
    std::optional<std::string> dev_override;
    // The single value returned as the default for both switches; it agrees with the rows without
    // a section in the local test.
    bool expected;
    bool warns;
  };
  // The override matters only for a packaged build: "yes" turns its default on and silences the
  // warning, while "" and "False" count as not set. A source build stays off and silent even with
  // "1".
  const std::vector<Case> cases = {
      {"source build", Install::source, {}, false, false},
      {"source build under the override", Install::source, "1", false, false},
      {"packaged, separated", Install::packaged_separated, {}, true, false},
      {"packaged, unseparated", Install::packaged, {}, false, true},
      {"packaged, override empty", Install::packaged, "", false, true},
      {"packaged, override False", Install::packaged, "False", false, true},
      {"packaged, override yes", Install::packaged, "yes", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    install_as(c.install);
    ScopedEnv dev(std::string(DEV_ALLOW_UNSEPARATED_ENV), c.dev_override);
    // Created anew for each row and before the call, so that a warning logged for one row isn't
    // counted for the next.
    testing::LogCapture logs;
    EXPECT_EQ(default_local_step_up(), c.expected);
    // Compared with the expected flag rather than only asserted true, so the rows that must stay
    // silent are checked as well.
    EXPECT_EQ(logs.contains(PACKAGED_UNSEPARATED_WARNING), c.warns);
  }
}

TEST_F(StepUpSettings, OrgBundleSection) {
  struct Case {
    std::string name;
    nlohmann::json bundle;
    std::variant<StepUpConfig, std::string> expected;
  };
  // Passed as the fallback relying party: rp_id takes this host when the key is absent or empty,
  // and a written value such as corvane.example wins over it.
  const std::string host = "idp.example.com";
  // Both switches are off unless written, and a null bundle reads like one without the section.
  // The refusals name org_config.json instead of the settings file, and a boolean is shown
  // capitalised, so batch = true gives: got True.
  const std::vector<Case> cases = {
      {"no section", {{"mode", "org"}}, record(false, false, host)},
      {"no bundle at all", nlohmann::json(), record(false, false, host)},
      {"an empty rp_id", {{"step_up", {{"rp_id", ""}}}}, record(false, false, host)},
      {"require_passkey needs no separation here", {{"step_up", {{"enabled", true}, {"require_passkey", true}}}},
       record(true, true, host)},
      {"every key written",
       {{"step_up",
         {{"enabled", true},
          {"scope", "writes"},
          {"batch", "per_item"},
          {"rp_id", "corvane.example"},
          {"rp_name", "Acme"}}}},
       record(true, false, "corvane.example", StepUpScope::writes, StepUpBatchMode::per_item, "Acme")},
      {"an unknown scope", {{"step_up", {{"scope", "all"}}}},
       "org_config.json's \"step_up\".\"scope\" must be one of \"writes\", \"writes_and_pii_reads\", "
       "\"writes_and_reads\", got 'all'"},
      {"an unknown batch mode", {{"step_up", {{"batch", true}}}},
       "org_config.json's \"step_up\".\"batch\" must be \"single_assertion\" or \"per_item\", got True"},
  };
  // This is the install on which the local loader refuses require_passkey, so the row that accepts
  // it shows that the org loader makes no such check.
  install_as(Install::packaged);  // org mode ignores the install's separation
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = outcome([&] { return StepUpConfig::from_org_config(c.bundle, host); });
    EXPECT_EQ(describe(result), describe(c.expected));
  }
  // Without a host argument rp_id stays empty and doesn't fall back to localhost as the local
  // loader does. An empty relying party means that begin_step_up offers no options.
  EXPECT_EQ(StepUpConfig::from_org_config(nlohmann::json::object()).rp_id, "") << "no default relying party";
}

TEST(StepUpBanners, FollowTheRequirementAndEnrolment) {
  struct Case {
    std::string name;
    bool enabled;
    bool require_passkey;
    bool has_credentials;
    std::optional<std::string> banner;
    std::optional<std::string> notice;
  };
  // The requirement is in force only when enabled and require_passkey are both true. Then the
  // enrolment banner shows until a passkey exists, and the off notice never does. In the other
  // combinations the off notice shows whatever is enrolled, so no row expects both texts.
  const std::vector<Case> cases = {
      {"required, nothing enrolled", true, true, false, ENROLLMENT_BANNER, std::nullopt},
      {"required, enrolled", true, true, true, std::nullopt, std::nullopt},
      {"enabled without the requirement", true, false, false, std::nullopt, OFF_NOTICE},
      {"required but switched off", false, true, false, std::nullopt, OFF_NOTICE},
      {"off", false, false, true, std::nullopt, OFF_NOTICE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const StepUpConfig config = record(c.enabled, c.require_passkey);
    EXPECT_EQ(config.local_enrollment_banner(c.has_credentials), c.banner);
    EXPECT_EQ(config.off_notice(), c.notice);
    // The live holder must answer just as the plain record it was built from, so each row is
    // checked through both.
    const LiveStepUpConfig live(config);
    EXPECT_EQ(live.local_enrollment_banner(c.has_credentials), c.banner);
    EXPECT_EQ(live.off_notice(), c.notice);
  }
}

TEST(LiveStepUpConfig, UpdateAppliesToTheNextReadOnly) {
  LiveStepUpConfig live(record(false, false));
  // Taken before the update and read again at the end, to show that update() puts a new record in
  // place and doesn't change the one already handed out.
  const auto taken_before = live.current();
  EXPECT_EQ(live.off_notice(), OFF_NOTICE);
  EXPECT_EQ(live.local_enrollment_banner(false), std::nullopt);

  // All six fields differ from the starting record, so a getter that still read the old record, or
  // a field lost in the update, would fail one of the checks below.
  live.update(record(true, true, "corvane.example", StepUpScope::writes, StepUpBatchMode::per_item, "Mine"));

  EXPECT_TRUE(live.enabled());
  EXPECT_TRUE(live.require_passkey());
  EXPECT_EQ(live.scope(), StepUpScope::writes);
  EXPECT_EQ(live.batch(), StepUpBatchMode::per_item);
  EXPECT_EQ(live.rp_id(), "corvane.example");
  EXPECT_EQ(live.rp_name(), "Mine");
  EXPECT_EQ(live.off_notice(), std::nullopt);
  EXPECT_EQ(live.local_enrollment_banner(false), ENROLLMENT_BANNER);
  EXPECT_EQ(live.local_enrollment_banner(true), std::nullopt);
  // A request that took the record earlier keeps its consistent view.
  EXPECT_EQ(*taken_before, record(false, false));
}

}  // namespace
}  // namespace corvane::web
