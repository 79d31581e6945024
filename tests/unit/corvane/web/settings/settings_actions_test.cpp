// The settings controller's actions on settings, rules, step-up, the
// organisation bundle, the audit export and update checks: what each writes,
// what it applies at once, and the exact refusals that write nothing. A
// settings file that does not parse is never overwritten by any of them.
#include <gtest/gtest.h>

#include "corvane/audit/audit_entry.hpp"
#include "corvane/text/canonical_json.hpp"
#include "corvane/loopback_http_server.hpp"
#include "corvane/org/org_bundle_signing.hpp"
#include "corvane/privacy/pii_detector.hpp"
#include "corvane/policy/admission_walk.hpp"
#include "corvane/policy/catalogue.hpp"
#include "corvane/privacy/privacy_filter.hpp"
#include "corvane/install/privilege_separation.hpp"
#include "corvane/web/step_up/step_up_config.hpp"
#include "corvane/web/step_up/webauthn_store.hpp"
#include "corvane/web/settings_controller_fixture.hpp"
#include "full_disk.hpp"

namespace corvane::web {
namespace {

using namespace testing;
using Action = std::function<ordered_json(SettingsController&)>;

// This is the whole refusal for input that parses as JSON but is no bundle.
// OrgBundleInstallRefusalsWriteNothing expects it both for an array and for an object whose only
// key is "installed", so the wording must stay equal to the controller's.
constexpr const char* NOT_A_BUNDLE =
    "That file doesn't look like a Corvane organization config bundle (expected a JSON object with at least one of "
    "its sections, such as \"google\", \"slack\", \"salesforce\" or \"atlassian\", as the README's \"Trying a "
    "connector: Gmail\" shows).";

// The credential goes into the store under LOCAL_PRINCIPAL without passing through a controller,
// so tests can call this before make(). The key is plain text and could verify nothing; enabling
// step-up needs a passkey to exist, and that is all this provides.
void add_passkey() {
  WebAuthnCredential credential;
  credential.credential_id = "cred-1";
  credential.public_key = "key";
  add_credential(LOCAL_PRINCIPAL, credential);
}

// Every action that writes the settings file, each with a value it takes.
std::vector<std::pair<std::string, Action>> writing_actions() {
  // The group and its verb are copied rather than referenced, and the verb is turned into text,
  // because the add_policy_rule lambda below captures both by value and runs long after this
  // function has returned.
  const auto group = policy::scope_catalogue().front();
  const std::string verb(policy::to_string(group.verbs[0]));
  // The rule id r-0123456789 exists only in the file that
  // EverySaveKeepsRuleEntriesTheReaderCannotUse writes. With any other readable file
  // remove_policy_rule has nothing to remove and saves nothing, so a test that expects a save, or
  // a failed one, from each action must skip it.
  return {
      {"toggle_pii_detection", [](auto& c) { return c.toggle_pii_detection(); }},
      {"toggle_pii_category", [](auto& c) { return c.toggle_pii_category("detect_ip_addresses"); }},
      {"enable_step_up", [](auto& c) { return c.enable_step_up(); }},
      {"set_notifications_detail", [](auto& c) { return c.set_notifications_detail("detailed"); }},
      {"toggle_update_check", [](auto& c) { return c.toggle_update_check(); }},
      {"toggle_update_check_beta", [](auto& c) { return c.toggle_update_check_beta(); }},
      {"add_policy_rule", [id = group.id, verb](auto& c) { return c.add_policy_rule(id, "x", json::array({verb})); }},
      {"remove_policy_rule", [](auto& c) { return c.remove_policy_rule("r-0123456789"); }},
      {"set_default_policy", [](auto& c) { return c.set_default_policy("privacy", "block"); }},
      {"set_category_policy", [](auto& c) { return c.set_category_policy("privacy", "body", "block"); }},
      {"toggle_calendar_free_busy", [](auto& c) { return c.toggle_calendar_free_busy(); }},
      {"set_log_level", [](auto& c) { return c.set_log_level("ERROR"); }},
      {"enable_connector", [](auto& c) { return c.enable_connector("gmail"); }},
      {"disable_connector", [](auto& c) { return c.disable_connector("gmail"); }},
  };
}

// A switch whose key is absent counts as on, so in each case the first click stores false and the
// second stores true. A switch that defaults to off would need true as its first value.
TEST_F(SettingsControllerTest, TogglesFlipTheFileValueEachTime) {
  struct Case {
    std::string name;
    Action action;
    std::string section;
    std::string key;
    bool first;  // the value after one click on a file without the key
  };
  const std::vector<Case> cases = {
      {"ip category", [](auto& c) { return c.toggle_pii_category("detect_ip_addresses"); }, "pii_detection",
       "detect_ip_addresses", false},
      {"detection", [](auto& c) { return c.toggle_pii_detection(); }, "pii_detection", "enabled", false},
      {"update checks", [](auto& c) { return c.toggle_update_check(); }, "update_check", "enabled", false},
      {"free/busy", [](auto& c) { return c.toggle_calendar_free_busy(); }, "calendar",
       "free_busy_full_event_details", false},
  };
  make();
  // The cases share one controller and one file. Each ends with its key at true, which matters for
  // detection: were it left off, a later category click would be ignored.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.action(*controller_);
    EXPECT_EQ(stored()[c.section][c.key], c.first);
    c.action(*controller_);
    EXPECT_EQ(stored()[c.section][c.key], !c.first);
  }
  // The stored value alone would not show that the running detector followed it, so the live state
  // is checked too: off after the first click, on again after the second.
  EXPECT_TRUE(is_pii_detection_enabled());
}

// While detection is off, a click on a category is ignored: the state still reports the category
// as on and the file is not written. The same click after detection is back on turns the category
// off.
TEST_F(SettingsControllerTest, DetectionToggleAppliesAtOnceAndCategoriesWaitForIt) {
  make();
  controller_->toggle_pii_detection();
  EXPECT_FALSE(is_pii_detection_enabled());
  const std::string before = stored_text();
  const ordered_json state = controller_->toggle_pii_category("detect_financial_figures");
  // The whole text is compared, not the one key, so a save that only rewrote the same values in
  // another layout would fail here as well.
  EXPECT_EQ(stored_text(), before);
  EXPECT_EQ(state["general"]["pii_financial"], true);

  controller_->toggle_pii_detection();
  EXPECT_TRUE(is_pii_detection_enabled());
  EXPECT_EQ(controller_->toggle_pii_category("detect_financial_figures")["general"]["pii_financial"], false);
}

// A name the page never offers (a hand-made request) is refused naming it;
// a value outside the page's choices changes nothing.
TEST_F(SettingsControllerTest, ValueActionsWriteValidChoicesAndRefuseUnknownKeys) {
  // Holds the settings most recently handed to the logging hook. Only the "debug" case may change
  // the level, so finding "DEBUG" here at the end shows that the hook gets the upper-case name and
  // that the two refused levels did not reach it.
  ordered_json logging_applied;
  hooks_.setup_logging = [&](const ordered_json& settings) { logging_applied = settings; };
  make();
  struct Case {
    std::string name;
    Action action;
    std::vector<std::string> path;  // empty: nothing may be written
    ordered_json expected;
    std::string error;  // the answer's
  };
  // The "mail" case fixes the order of the checks: the error names the group and not the category,
  // so the group is looked up first. Cases with an empty error also show that a sentence left by
  // an earlier refusal is cleared, since all of them run on one controller.
  const std::vector<Case> cases = {
      {"detail", [](auto& c) { return c.set_notifications_detail("standard"); }, {"web", "notifications", "detail"},
       "standard", ""},
      {"unknown detail", [](auto& c) { return c.set_notifications_detail("loud"); }, {}, nullptr, ""},
      {"log level in lower case", [](auto& c) { return c.set_log_level("debug"); }, {"logging", "level"}, "DEBUG",
       ""},
      {"unknown log level", [](auto& c) { return c.set_log_level("verbose"); }, {}, nullptr, ""},
      {"absent log level", [](auto& c) { return c.set_log_level(std::nullopt); }, {}, nullptr, ""},
      {"default policy", [](auto& c) { return c.set_default_policy("slack_privacy", "redact"); },
       {"slack_privacy", "default_policy"}, "redact", ""},
      {"unknown policy", [](auto& c) { return c.set_default_policy("slack_privacy", "shred"); }, {}, nullptr, ""},
      {"unknown group", [](auto& c) { return c.set_default_policy("gmail_privacy", "block"); }, {}, nullptr,
       "Nothing was changed: 'gmail_privacy' is not a privacy group Corvane knows."},
      {"calendar, which has no policies", [](auto& c) { return c.set_default_policy("calendar", "block"); }, {},
       nullptr, "Nothing was changed: 'calendar' is not a privacy group Corvane knows."},
      {"category policy", [](auto& c) { return c.set_category_policy("privacy", "body", "block"); },
       {"privacy", "categories", "body"}, "block", ""},
      {"unknown category", [](auto& c) { return c.set_category_policy("privacy", "dm_list", "block"); }, {}, nullptr,
       "Nothing was changed: 'dm_list' is not a category of privacy Corvane knows."},
      {"category in an unknown group", [](auto& c) { return c.set_category_policy("mail", "body", "block"); }, {},
       nullptr, "Nothing was changed: 'mail' is not a privacy group Corvane knows."},
      {"category with unknown policy", [](auto& c) { return c.set_category_policy("privacy", "body", "hide"); }, {},
       nullptr, ""},
      {"unknown personal-data category",
       [](auto& c) { return c.toggle_pii_category("detect_email_addresses"); }, {}, nullptr,
       "Nothing was changed: 'detect_email_addresses' is not a personal-data category Corvane knows."},
      {"unknown rule scope", [](auto& c) { return c.add_policy_rule("nowhere", "a", json::array({"read"})); }, {},
       nullptr, "Nothing was changed: 'nowhere' is not a rule scope Corvane knows."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a file at the start, its existence afterwards tells whether this very case wrote
    // something.
    std::filesystem::remove(config_path_);
    const ordered_json state = c.action(*controller_);
    EXPECT_EQ(state["error"], c.error);
    if (c.path.empty()) {
      EXPECT_FALSE(std::filesystem::exists(config_path_));
      continue;
    }
    // Goes down one key per step, for example privacy, then categories, then body. Assigning a
    // child to its own parent works because the JSON type's assignment takes its argument by
    // value, so the child is copied first. A missing key reads as null, which then differs from
    // the expected value.
    ordered_json value = stored();
    for (const auto& key : c.path) value = value[key];
    EXPECT_EQ(value, c.expected);
  }
  EXPECT_EQ(logging_applied["logging"]["level"], "DEBUG");
  // An unknown connector is the connector actions' own matter.
  std::filesystem::remove(config_path_);
  controller_->enable_connector("apps_script");
  EXPECT_FALSE(std::filesystem::exists(config_path_));
}

// The order matters: dm_list gets its own policy first and the group default changes afterwards.
// channel_list, which has no entry of its own, follows the new default to "redact", while dm_list
// keeps "block".
TEST_F(SettingsControllerTest, PrivacyPolicyAppliesAtOnce) {
  make().set_category_policy("slack_privacy", "dm_list", "block");
  EXPECT_EQ(category_policy("slack_privacy", "dm_list"), "block");
  controller_->set_default_policy("slack_privacy", "redact");
  EXPECT_EQ(category_policy("slack_privacy", "channel_list"), "redact");
  EXPECT_EQ(category_policy("slack_privacy", "dm_list"), "block");
}

// An empty group reads as not configured at start-up, so a policy chosen on
// the page fills it in as it would an absent one.
TEST_F(SettingsControllerTest, PrivacyWritesFillAnEmptyGroup) {
  write_settings("privacy: ''\nslack_privacy: []\n");
  make();
  controller_->set_default_policy("privacy", "block");
  controller_->set_category_policy("slack_privacy", "dm_list", "redact");
  EXPECT_EQ(stored()["privacy"], ordered_json({{"default_policy", "block"}}));
  EXPECT_EQ(stored()["slack_privacy"], ordered_json({{"categories", {{"dm_list", "redact"}}}}));
  EXPECT_EQ(category_policy("privacy", "body"), "block");
  EXPECT_EQ(category_policy("slack_privacy", "dm_list"), "redact");
  // Only dm_list was stored for this group and no default with it, so another category falls back
  // to "allow".
  EXPECT_EQ(category_policy("slack_privacy", "channel_list"), "allow");
}

// The counterpart of the empty group: text, a number and a list that hold something are the
// person's content, even if in the wrong shape. Each action below aims at one of these sections,
// and the file must stay the same byte for byte.
TEST_F(SettingsControllerTest, SectionThatIsNotAMappingIsNeverOverwritten) {
  write_settings("privacy: all of it\nweb: 3\nconnectors: [gmail]\n");
  const std::string before = stored_text();
  make();
  controller_->set_default_policy("privacy", "block");
  controller_->set_category_policy("privacy", "body", "block");
  controller_->set_notifications_detail("standard");
  controller_->disable_connector("gmail");
  EXPECT_EQ(stored_text(), before);
}

// Rule entries the daemon cannot read (a typo for "predicate", no id) are
// the person's to fix: every save, whatever it changes, writes them back as
// they were, and none of them becomes a rule.
TEST_F(SettingsControllerTest, EverySaveKeepsRuleEntriesTheReaderCannotUse) {
  const std::string file =
      "auto_accept:\n"
      "  rules:\n"
      "  - id: r-typo\n"
      "    scope: i_am_owner\n"
      "    operations: [drive.download_file]\n"
      "  - predicate: i_am_owner\n"
      "    operations: [drive.write_file]\n"
      "  - id: r-0123456789\n"
      "    predicate: i_am_owner\n"
      "    operations: [drive.download_file]\n";
  // Compared without key order: every save writes keys sorted.
  const json typo = {{"id", "r-typo"}, {"scope", "i_am_owner"}, {"operations", {"drive.download_file"}}};
  // Braces around a single string make a JSON array of one element here, which is what the YAML
  // list in the file reads as.
  const json no_id = {{"predicate", "i_am_owner"}, {"operations", {"drive.write_file"}}};
  // Step-up is refused on an unseparated install unless this variable is set, and refused again
  // without a passkey. Both are provided so that enable_step_up saves like the other actions.
  ScopedEnv dev(std::string(DEV_ALLOW_UNSEPARATED_ENV), "1");
  add_passkey();
  for (const auto& [name, action] : writing_actions()) {
    SCOPED_TRACE(name);
    // Each action starts from the same text with a controller made afresh, so what one action
    // saved cannot hide what the next one drops. Step-up has to be wired again after each make()
    // for the same reason.
    write_settings(file);
    make();
    controller_->wire_step_up(std::make_shared<LiveStepUpConfig>(StepUpConfig{}));
    const ordered_json state = action(*controller_);
    EXPECT_EQ(state["error"], "");
    // An action that saved nothing would leave both entries in place and pass the checks below
    // without proving anything.
    ASSERT_NE(stored_text(), file) << "the action saved nothing";
    // The conversion from ordered_json to json drops the key order, so that the entries can be
    // compared with the two above. The readable rule is not looked for, because remove_policy_rule
    // rightly takes it out.
    const json rules = json(stored()["auto_accept"]["rules"]);
    EXPECT_NE(std::find(rules.begin(), rules.end(), typo), rules.end()) << rules;
    EXPECT_NE(std::find(rules.begin(), rules.end(), no_id), rules.end()) << rules;
    // Only r-typo can be checked by id; the other unusable entry has none to look for.
    for (const auto& rule : policy::compile_rules_from_config(stored())) EXPECT_NE(rule.id, "r-typo");
  }
}

// A file that is not YAML, or not text at all (which a YAML reader takes for
// an empty document), is never replaced by one built from defaults.
TEST_F(SettingsControllerTest, UnparsableSettingsFileRefusesEveryWrite) {
  // The NUL bytes need the count constructor, as a string literal would end at the first one. In
  // the last file the byte E9 announces a three-byte UTF-8 sequence but is followed by a plain
  // "s", so the text is not valid UTF-8 although its YAML structure is fine.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"a YAML syntax error", "pii_detection: {enabled: false\nrules: [\n"},
      {"NUL bytes", std::string(3, '\0')},
      {"a UTF-16 byte-order mark alone", "\xFF\xFE"},
      {"Latin-1 text", "web:\n  notifications:\n    detail: r\xE9sum\xE9\n"},
  };
  ScopedEnv dev(std::string(DEV_ALLOW_UNSEPARATED_ENV), "1");
  add_passkey();
  // The controller is made before the files are broken, so every refusal below must come from
  // reading the file at the time of the action, not from something noticed at start-up.
  make();
  controller_->wire_step_up(std::make_shared<LiveStepUpConfig>(StepUpConfig{}));
  const auto actions = writing_actions();
  for (const auto& [file, broken] : files) {
    SCOPED_TRACE(file);
    // Written once for all the actions. The comparison after each of them therefore names the
    // first action that touched the file, rather than only showing at the end that one did.
    write_settings(broken);
    for (const auto& [name, action] : actions) {
      SCOPED_TRACE(name);
      const ordered_json state = action(*controller_);
      EXPECT_EQ(stored_text(), broken);
      const std::string error = state["error"];
      // rfind with position 0 asks whether the error starts with this text. The reader's own
      // message follows the path and differs from file to file, so only the fixed beginning and
      // the closing advice are checked.
      EXPECT_EQ(error.rfind("Could not read " + config_path_.string() + ": ", 0), 0u) << error;
      EXPECT_NE(error.find("Fix or remove the file; nothing was changed."), std::string::npos) << error;
    }
    // The refused actions must leave nothing behind in the process either: step-up still reads as
    // off although enable_step_up was tried, no connector was built and no work is queued.
    EXPECT_EQ(controller_->snapshot()["general"]["step_up_on"], false);
    EXPECT_EQ(*build_calls_, 0);
    EXPECT_EQ(queue_->waiting(), 0u);
  }
}

// On a full disk nothing an action changes may take effect: not the rules
// the gate evaluates, the privacy filter, detection, logging, step-up or the
// built connectors. The page says which file could not be saved and why, and
// the next save that succeeds clears that.
TEST_F(SettingsControllerTest, AFailedSaveIsAnErrorAndChangesNothingInEffect) {
  // The disk that fills up is the settings file's own directory, so it has to be set up before the
  // file is written there. Where no such disk can be had, the next line skips the test.
  FullDisk disk(config_path_.parent_path());
  CORVANE_SKIP_WITHOUT_FULL_DISK(disk);
  ScopedEnv dev(std::string(DEV_ALLOW_UNSEPARATED_ENV), "1");
  add_passkey();
  int logging_reloads = 0;
  hooks_.setup_logging = [&](const ordered_json&) { ++logging_reloads; };
  // "minimal" differs from the "detailed" that set_notifications_detail asks for, so that action
  // has a real change to save and fail on.
  write_settings("web:\n  notifications:\n    detail: minimal\n");
  make();
  auto step_up = std::make_shared<LiveStepUpConfig>(StepUpConfig{});
  controller_->wire_step_up(step_up);
  const std::string before = stored_text();
  // Filled only now: the passkey, the settings file and the controller must be in place first, so
  // that the failures seen are those of the actions alone.
  disk.fill();
  const auto actions = writing_actions();
  // Compared in full, including the system's text for a full disk, so every action must report the
  // same cause and path in the same words.
  const std::string failure =
      "Could not save " + config_path_.string() + ": No space left on device. Nothing was changed; free some space "
      "or make the file writable, then try again.";
  for (const auto& [name, action] : actions) {
    // A rule id the file does not hold: nothing to save.
    if (name == "remove_policy_rule") continue;
    SCOPED_TRACE(name);
    const ordered_json state = action(*controller_);
    EXPECT_EQ(state["error"], failure);
    EXPECT_EQ(stored_text(), before);
  }
  // From here each effect is checked apart from the file, because an action that applied its
  // change before saving would leave the file intact and still fail here. For example, both
  // privacy actions asked for "block", and the category must still answer "allow".
  EXPECT_TRUE(policy::get_policy_v2_store_rules()->empty());
  EXPECT_EQ(category_policy("privacy", "body"), "allow");
  EXPECT_TRUE(is_pii_detection_enabled());
  EXPECT_EQ(logging_reloads, 0);
  // A holder with no current configuration and one that does not require step-up both count as
  // off.
  EXPECT_FALSE(step_up->current() && step_up->current()->required());
  EXPECT_EQ(*build_calls_, 0);
  // That no work was queued can only be shown by waiting for it, so this line takes its full
  // second when the test passes.
  EXPECT_FALSE(queue_->run(1, std::chrono::seconds(1)));
  // No temporary file of a failed save is left behind.
  disk.free();
  std::vector<std::string> left;
  // The expected list has a single name, so the unspecified order of a directory listing does not
  // matter, and both a leftover file and a lost settings.yaml would show.
  for (const auto& entry : std::filesystem::directory_iterator(config_path_.parent_path())) {
    left.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{"settings.yaml"});

  const ordered_json saved = controller_->set_notifications_detail("detailed");
  EXPECT_EQ(saved["error"], "");
  EXPECT_EQ(stored()["web"]["notifications"]["detail"], "detailed");
}

// The first catalogue group that needs a value and offers two verbs that
// store the same scope.
struct WidenableGroup {
  std::string id;
  std::string first_verb;
  std::string second_verb;
};

// Compares the first verb of each group with each later one and returns the first pair that fits.
// If the second verb stores the same operations as the first and the third stores others, the
// result is the first and the third. Without a match it returns nullopt, which the tests using it
// treat as a failure.
std::optional<WidenableGroup> widenable_group() {
  for (const auto& entry : policy::scope_catalogue()) {
    if (!entry.needs_value || entry.verbs.size() < 2) continue;
    const json value = json::array({"v"});
    for (std::size_t i = 1; i < entry.verbs.size(); ++i) {
      const auto a = policy::rules_for_catalogue_entry(entry.id, value, {entry.verbs[0]});
      const auto b = policy::rules_for_catalogue_entry(entry.id, value, {entry.verbs[i]});
      // Each verb must yield exactly one rule with a shared predicate, or adding the second could
      // create a rule instead of widening one. The operations must differ, or the second verb
      // would add nothing to see.
      if (a.size() == 1 && b.size() == 1 && a[0].predicate == b[0].predicate && a[0].operations != b[0].operations) {
        return WidenableGroup{entry.id, std::string(policy::to_string(entry.verbs[0])),
                              std::string(policy::to_string(entry.verbs[i]))};
      }
    }
  }
  return std::nullopt;
}

TEST_F(SettingsControllerTest, AddedRuleIsStoredInstalledAndPushedOnce) {
  const auto group = widenable_group();
  ASSERT_TRUE(group);
  make();
  // The value is split at commas, each part is trimmed and empty parts are dropped: " a, ,  b "
  // becomes the two values "a" and "b".
  controller_->add_policy_rule(group->id, " a, ,  b ", json::array({group->first_verb}));
  auto rules = policy::compile_rules_from_config(stored());
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].value, json::array({"a", "b"}));
  EXPECT_EQ(stored()["migrated_to_policy_v2"], true);
  // The rules in effect must equal the stored ones as soon as the action returns, before the
  // queued push below has run.
  EXPECT_EQ(*policy::get_policy_v2_store_rules(), rules);
  // The push to the page is queued, not made inside the action, so the queue has to run one job
  // before the count is read. The counts 1, 2 and 3 in this test show one push for each action.
  ASSERT_TRUE(queue_->run(1));
  EXPECT_EQ(pushes_->size(), 1u);

  // The same scope and value with a new verb widens the rule.
  controller_->add_policy_rule(group->id, "b,a", json::array({group->second_verb}));
  rules = policy::compile_rules_from_config(stored());
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_GT(rules[0].operations.size(), 1u);
  ASSERT_TRUE(queue_->run(1));
  EXPECT_EQ(pushes_->size(), 2u);

  // The id comes from the rules read again after the widening, so the removal names the rule as it
  // is stored now.
  controller_->remove_policy_rule(rules[0].id);
  EXPECT_TRUE(policy::compile_rules_from_config(stored()).empty());
  EXPECT_TRUE(policy::get_policy_v2_store_rules()->empty());
  ASSERT_TRUE(queue_->run(1));
  EXPECT_EQ(pushes_->size(), 3u);
}

TEST_F(SettingsControllerTest, RuleActionsThatCannotStoreARuleWriteNothing) {
  const auto group = widenable_group();
  ASSERT_TRUE(group);
  make();
  // The lambdas refer to the local group, so they may only run inside this test. Only the missing
  // file and the empty queue are checked, not which sentence, if any, the page shows.
  const std::vector<std::pair<std::string, Action>> cases = {
      {"no verbs", [&](auto& c) { return c.add_policy_rule(group->id, "a", json::array()); }},
      {"verbs not a list", [&](auto& c) { return c.add_policy_rule(group->id, "a", json(group->first_verb)); }},
      {"only unknown verbs", [&](auto& c) { return c.add_policy_rule(group->id, "a", json::array({"obliterate"})); }},
      {"empty value where one is needed",
       [&](auto& c) { return c.add_policy_rule(group->id, " , ", json::array({group->first_verb})); }},
      {"unknown group", [&](auto& c) { return c.add_policy_rule("nowhere", "a", json::array({group->first_verb})); }},
      {"unknown rule id", [](auto& c) { return c.remove_policy_rule("r-0000000000"); }},
  };
  for (const auto& [name, action] : cases) {
    SCOPED_TRACE(name);
    action(*controller_);
    EXPECT_FALSE(std::filesystem::exists(config_path_));
  }
  EXPECT_FALSE(queue_->run(1, std::chrono::seconds(1)));
}

// A sender domain of "org" would read every .org sender's mail: the page
// says why and writes nothing; a good rule added next clears the sentence.
TEST_F(SettingsControllerTest, ARuleOnAPublicSuffixIsRefusedWithTheReason) {
  make();
  // One bad value refuses the whole rule. "example.com" is accepted by itself further down, yet
  // next to "co.uk" it is not stored either.
  const ordered_json refused =
      controller_->add_policy_rule("gmail.sender_domain", "example.com, co.uk", json::array({"read"}));
  EXPECT_EQ(refused["error"],
            "'co.uk' is a public suffix, under which anyone can register a domain, so a rule on it would cover "
            "every domain under it; name a domain of its own, such as example.co.uk, instead.");
  EXPECT_FALSE(std::filesystem::exists(config_path_));
  EXPECT_FALSE(queue_->run(1, std::chrono::seconds(1)));

  const ordered_json added = controller_->add_policy_rule("gmail.sender_domain", "example.com", json::array({"read"}));
  EXPECT_EQ(added["error"], "");
  EXPECT_EQ(policy::compile_rules_from_config(stored()).size(), 1u);
}

TEST_F(SettingsControllerTest, EnableStepUpRefusesWithoutHolderOrPasskey) {
  constexpr const char* NO_PASSKEY = "Add a passkey at /security before turning step-up on.";
  ScopedEnv dev(std::string(DEV_ALLOW_UNSEPARATED_ENV), "1");
  // Without a wired holder the answer is the same sentence as without a passkey. The environment
  // variable is set above so that the kind of install cannot be what causes the refusal.
  EXPECT_EQ(make().enable_step_up()["error"], NO_PASSKEY);  // nothing wired
  auto holder = std::make_shared<LiveStepUpConfig>(StepUpConfig{});
  controller_->wire_step_up(holder);
  const ordered_json state = controller_->enable_step_up();
  EXPECT_EQ(state["error"], NO_PASSKEY);
  // With the holder wired, the page can offer step-up although no passkey exists yet; the two
  // flags are separate, so the page can tell the cases apart.
  EXPECT_EQ(state["general"]["step_up_available"], true);
  EXPECT_EQ(state["general"]["step_up_has_passkey"], false);
  EXPECT_FALSE(std::filesystem::exists(config_path_));
  EXPECT_FALSE(holder->required());
}

TEST_F(SettingsControllerTest, EnableStepUpOnAnUnseparatedInstallShowsTheConfigurationError) {
  // The variable is explicitly left without a value, so a machine that exports it does not change
  // the outcome. The passkey and the holder are both present, which leaves the install as the only
  // ground for refusal.
  ScopedEnv dev(std::string(DEV_ALLOW_UNSEPARATED_ENV), std::nullopt);
  add_passkey();
  auto holder = std::make_shared<LiveStepUpConfig>(StepUpConfig{});
  make().wire_step_up(holder);
  const std::string error = controller_->enable_step_up()["error"];
  // Only the name of the setting is looked for, so the rest of the sentence may be reworded
  // without breaking this test.
  EXPECT_NE(error.find("require_passkey"), std::string::npos) << error;
  EXPECT_FALSE(std::filesystem::exists(config_path_));
  EXPECT_FALSE(holder->required());
}

TEST_F(SettingsControllerTest, EnableStepUpWritesBothSwitchesAndRecordsTheChange) {
  ScopedEnv dev(std::string(DEV_ALLOW_UNSEPARATED_ENV), "1");
  add_passkey();
  auto holder = std::make_shared<LiveStepUpConfig>(StepUpConfig{});
  make().wire_step_up(holder);
  const ordered_json state = controller_->enable_step_up();
  EXPECT_EQ(state["error"], "");
  EXPECT_EQ(state["general"]["step_up_on"], true);
  // Objects of ordered_json are equal only with the same keys in the same order. This therefore
  // also rules out extra keys and relies on the sorted order in which settings are saved.
  EXPECT_EQ(stored()["step_up"], (ordered_json{{"enabled", true}, {"require_passkey", true}}));
  EXPECT_TRUE(holder->required());
  // The log file is named after the week of the fixture's clock, not of the system clock. A path
  // built from real time would miss it.
  const auto entries =
      read_audit_entries(get_audit_logger()->directory() / (current_week(*clock_) + ".jsonl"));
  // An ASSERT, because the lines below read the first entry. A second entry for the same click
  // would fail here too.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].decision, "step_up_requirement_enabled");
  EXPECT_EQ(entries[0].summary, "local mode's step_up.require_passkey is now enforced");
  EXPECT_EQ(entries[0].request_id.size(), 12u);
  EXPECT_EQ(entries[0].connector, "");
}

TEST_F(SettingsControllerTest, OrgBundleInstallRefusalsWriteNothing) {
  const auto target = org_dir() / "org_config.json";
  make();
  struct Case {
    std::string name;
    std::string bytes;
    std::string error_prefix;
  };
  const std::vector<Case> cases = {
      {"not JSON", "{version: 1", "Could not read that file as JSON: "},
      // 100 KB that ended the daemon with a stack overflow.
      {"nested 50,000 levels", "{\"version\":1,\"x\":" + std::string(50'000, '[') + std::string(50'000, ']') + "}",
       "Could not read that file as JSON: the JSON nests more than 128 levels deep"},
      {"an array", "[{\"version\": 1}]", NOT_A_BUNDLE},
      // Google's client file as the console offers it: its section is not one.
      {"no section of a bundle", "{\"installed\": {\"client_id\": \"x\"}}", NOT_A_BUNDLE},
      {"unsigned org mode", "{\"version\": 1, \"mode\": \"org\"}",
       "That bundle has \"mode\": \"org\" but is not signed -- org mode requires a signed bundle (build one with "
       "scripts/build_org_bundle --sign-key ...)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Asked first for the same bytes, as a page would before confirming a new key. It has to
    // answer false even for input that does not parse, rather than throw.
    EXPECT_FALSE(controller_->would_pin_new_org_signing_key(c.bytes));
    controller_->install_org_config_bytes(c.bytes);
    // The refusal is read from the snapshot. Only its start is compared, since the JSON parser's
    // own words follow for the first case.
    const std::string error = controller_->snapshot()["error"];
    EXPECT_EQ(error.rfind(c.error_prefix, 0), 0u) << error;
    EXPECT_FALSE(std::filesystem::exists(target));
  }
}

// The bundle the daemon reads from org/org_config.json installs as it is,
// with or without the "version" the page once required.
TEST_F(SettingsControllerTest, OrgBundleInstallTakesTheFileTheDaemonReads) {
  make();
  // The second bundle goes over the first, and the comparison with its text alone shows that it
  // replaces the file: a "google" section left from the first would make the two differ.
  for (const char* text : {"{\"google\": {\"client_id\": \"a\", \"client_secret\": \"b\"}}",
                          "{\"version\": 1, \"slack\": {\"client_id\": \"a\"}}"}) {
    SCOPED_TRACE(text);
    controller_->install_org_config_bytes(text);
    EXPECT_EQ(controller_->snapshot()["error"], "");
    // Both sides are parsed, because the installed file is laid out anew and need not match the
    // given text byte for byte.
    EXPECT_EQ(json::parse(read_file(org_dir() / "org_config.json")), json::parse(text));
  }
}

TEST_F(SettingsControllerTest, OrgBundleInstallWritesTheBundleAndClearsTheError) {
  // An array is refused, which leaves an error standing. The next line makes sure of it, or the
  // later check for an empty error would prove nothing.
  make().install_org_config_bytes("[]");
  ASSERT_NE(controller_->snapshot()["error"], "");
  // UTF-16 with a byte-order mark, as some editors save.
  const std::string text = "{\"version\": 1, \"google\": {\"client_id\": \"caf\u00e9\"}}";
  // Builds the text in little-endian UTF-16 by hand: after the mark FF FE, each ASCII character is
  // followed by a zero byte, so "{" becomes 7B 00. The braces in the loops matter, as they make a
  // string of exactly these two characters.
  std::string utf16 = "\xFF\xFE";
  for (char c : std::string("{\"version\": 1, \"google\": {\"client_id\": \"caf")) utf16 += std::string{c, '\0'};
  // The accented letter is U+00E9, stored as E9 00. The length is given because a string made from
  // the literal alone would stop before the zero byte.
  utf16 += std::string("\xE9\0", 2);
  for (char c : std::string("\"}}")) utf16 += std::string{c, '\0'};
  controller_->install_org_config_bytes(utf16);
  EXPECT_EQ(controller_->snapshot()["error"], "");
  const std::string written = read_file(org_dir() / "org_config.json");
  EXPECT_EQ(json::parse(written), json::parse(text));
  // The 15 characters are the brace, the line break, two spaces, the quoted key with its 9
  // characters, the colon and a space. Sorted keys would put "google" first, so this also shows
  // that the bundle's own order is kept.
  EXPECT_EQ(written.substr(0, 15), "{\n  \"version\": ");
  EXPECT_EQ(controller_->snapshot()["general"]["org_installed"], true);
}

TEST_F(SettingsControllerTest, SignedBundlePinsItsKeyAndAForeignKeyIsRefused) {
  const auto pair = generate_keypair();
  const json bundle = sign_bundle({{"version", 1}, {"mode", "org"}}, pair.private_key);
  make();
  // Asking does not pin anything; the installation below does. That is why the same question about
  // the same bundle answers false afterwards.
  EXPECT_TRUE(controller_->would_pin_new_org_signing_key(bundle.dump()));
  controller_->install_org_config_bytes(bundle.dump());
  EXPECT_EQ(controller_->snapshot()["error"], "");
  EXPECT_TRUE(std::filesystem::exists(pinned_public_key_path(org_dir())));
  EXPECT_FALSE(controller_->would_pin_new_org_signing_key(bundle.dump()));

  const std::string before = read_file(org_dir() / "org_config.json");
  const auto other = generate_keypair();
  // This bundle is properly signed, only with another key, so what is refused is the change of key
  // and not a broken signature.
  controller_->install_org_config_bytes(sign_bundle({{"version", 2}}, other.private_key).dump());
  const std::string error = controller_->snapshot()["error"];
  // The verifier's own reason stands between the bracket and the advice and is not compared.
  EXPECT_EQ(error.rfind("Refusing to install: organization config bundle failed signing-key verification (", 0), 0u)
      << error;
  EXPECT_NE(error.find("an administrator must delete " + pinned_public_key_path(org_dir()).string() + " first."),
            std::string::npos)
      << error;
  EXPECT_EQ(read_file(org_dir() / "org_config.json"), before);
}

TEST_F(SettingsControllerTest, AuditExportNeedsThisWeeksLog) {
  make();
  EXPECT_EQ(controller_->export_audit_log_path(), std::nullopt);
  EXPECT_EQ(controller_->snapshot()["error"], "No audit log for this week yet.");
  // Nothing to export is the one case its route answers 404.
  SettingsController::AuditExportOutcome refused{std::nullopt, "", 0};
  // The status starts at 0 so that the 404 can only come from this call.
  EXPECT_EQ(controller_->audit_export_source(&refused), std::nullopt);
  EXPECT_EQ(refused.status, 404);

  // Writes into the audit directory that the controller exports from and uses the same clock. The
  // entry's timestamp and week are taken from that clock too, so it lands in the week the export
  // looks for.
  AuditLogger logger(authority_dir() / "logs" / "audit", {}, {}, nullptr, clock_);
  AuditEntry entry;
  entry.timestamp = iso_utc_timestamp(clock_->now());
  entry.week = current_week(*clock_);
  entry.connector = "gmail";
  entry.tool = "read_message";
  entry.decision = "approved";
  logger.record(entry);
  const auto path = controller_->export_audit_log_path();
  ASSERT_TRUE(path);
  EXPECT_TRUE(std::filesystem::exists(*path));
  EXPECT_EQ(path->filename(), current_week(*clock_) + ".xlsx");
  // The successful export also clears the "No audit log" sentence left by the first attempt.
  EXPECT_EQ(controller_->snapshot()["error"], "");
}

// The hook counts the requests instead of stopping anything, so asking twice would show as well.
TEST_F(SettingsControllerTest, QuitAsksTheDaemonToStop) {
  int stops = 0;
  hooks_.request_shutdown = [&] { ++stops; };
  make().quit_app();
  EXPECT_EQ(stops, 1);
}

// Leads the update check to a loopback server through update_check.api_base_url, so the tests
// choose which releases exist. The stable and the beta address answer with different versions,
// which lets a test tell from the offer alone which one was asked.
class SettingsUpdateCheckTest : public SettingsControllerTest {
 protected:
  void SetUp() override {
    // The base class goes first, because write_settings below relies on what it prepares.
    SettingsControllerTest::SetUp();
    // Targets are matched whole, including the query, and any other one gets a 404. A check that
    // asks at a wrong address therefore finds no offer and fails the test.
    server_.set_handler([](const LoopbackHttpServer::Request& r) {
      if (r.target == "/repos/corvane/corvane/releases/latest") {
        return LoopbackHttpServer::Reply{200, {}, R"({"tag_name": "v99.0.0", "html_url": "https://example.test/r"})"};
      }
      if (r.target == "/repos/corvane/corvane/releases?per_page=1") {
        return LoopbackHttpServer::Reply{
            200, {}, R"([{"tag_name": "v99.1.0b1", "html_url": "https://example.test/b", "prerelease": true}])"};
      }
      return LoopbackHttpServer::Reply{404};
    });
    write_settings("update_check: {api_base_url: '" + server_.base_url() + "'}\n");
  }

  ScopedNoProxy no_proxy_;
  LoopbackHttpServer server_{[](const LoopbackHttpServer::Request&) { return LoopbackHttpServer::Reply{500}; }};
};

TEST_F(SettingsUpdateCheckTest, ManualCheckPushesTheOfferAndSkipRecordsIt) {
  make();
  EXPECT_EQ(controller_->skip_update()["general"]["update_available"], false);  // nothing held: no change
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "update_check_cache.json"));

  // The answer still shows no update, because the check runs as queued work and its result reaches
  // the page as a push. Only the job run on the next line brings the offer.
  EXPECT_EQ(controller_->check_for_updates_now()["general"]["update_available"], false);
  ASSERT_TRUE(queue_->run(1));
  ASSERT_EQ(pushes_->size(), 1u);
  const auto& general = (*pushes_)[0]["general"];
  EXPECT_EQ(general["update_available"], true);
  EXPECT_EQ(general["update_latest_version"], "v99.0.0");
  EXPECT_EQ(general["update_release_url"], "https://example.test/r");
  EXPECT_EQ(general["update_is_beta"], false);

  controller_->skip_update();
  // The cache file did not exist after the first skip, so the version found in it now was recorded
  // by this one or by the check before it.
  const std::string cache = read_file(data_dir() / "update_check_cache.json");
  EXPECT_NE(cache.find("v99.0.0"), std::string::npos) << cache;
  // The held offer changes only with the next completed check.
  EXPECT_EQ(controller_->snapshot()["general"]["update_available"], true);
}

TEST_F(SettingsUpdateCheckTest, BetaSwitchChecksTheBetaChannel) {
  // No manual check is asked for: turning the switch on queues one by itself, and the beta version
  // in the push shows that it already used the new setting.
  make().toggle_update_check_beta();
  EXPECT_EQ(stored()["update_check"]["include_beta"], true);
  ASSERT_TRUE(queue_->run(1));
  ASSERT_EQ(pushes_->size(), 1u);
  EXPECT_EQ((*pushes_)[0]["general"]["update_latest_version"], "v99.1.0b1");
  EXPECT_EQ((*pushes_)[0]["general"]["update_is_beta"], true);
}

TEST_F(SettingsUpdateCheckTest, TimerHonoursTheSwitchButTheManualCheckDoesNot) {
  // Replaces the file from SetUp, so the server's address has to be repeated, or the manual check
  // below would not go to the loopback server.
  write_settings("update_check: {enabled: false, api_base_url: '" + server_.base_url() + "'}\n");
  make().on_update_check_timer();
  EXPECT_FALSE(queue_->run(1, std::chrono::seconds(1)));
  // The refused timer must not have asked the server at all, which makes the count of 1 at the end
  // belong to the manual check.
  EXPECT_TRUE(server_.requests().empty());
  controller_->check_for_updates_now();
  ASSERT_TRUE(queue_->run(1));
  EXPECT_EQ(server_.requests().size(), 1u);
}

// The settings page's rule action with every scope group and verb: the
// page lists each stored rule with what it admits.
TEST_F(SettingsControllerTest, TheSettingsPageRuleActionListsWhatItsRulesAdmit) {
  // Made once for the whole walk, so the rules pile up and each pass also checks again the rows of
  // all rules added before it.
  make();
  for (const auto& entry : policy::scope_catalogue()) {
    for (const auto verb : policy::ALL_VERBS) {
      SCOPED_TRACE(entry.id + " " + std::string(policy::to_string(verb)));
      // A verb may store nothing for some groups, so success is not asserted here. What must hold
      // in each pass is that the page's rows and the stored rules agree.
      const auto state = controller_->add_policy_rule(entry.id, entry.needs_value ? "v1.example" : "",
                                                      json::array({policy::to_string(verb)}));
      // Until the first rule is stored there may be no settings file to read, which counts as no
      // rules.
      const auto rules = std::filesystem::exists(config_path_) ? policy::compile_rules_from_config(stored())
                                                               : std::vector<policy::PolicyRule>{};
      ASSERT_EQ(state["auto_accept"]["rules"].size(), rules.size());
      for (const auto& row : state["auto_accept"]["rules"]) {
        // Rows are matched to rules by id, so the page may list them in another order than the
        // file.
        const auto rule =
            std::find_if(rules.begin(), rules.end(), [&](const policy::PolicyRule& r) { return r.id == row["id"]; });
        ASSERT_NE(rule, rules.end());
        // What a rule admits is worked out from the compiled rule and, separately, from the row
        // the page shows; the two must agree. The check for an empty result is needed because two
        // empty sets would agree as well.
        const policy::admission_walk::Tools admits = policy::admission_walk::evaluator_admits(*rule);
        EXPECT_EQ(policy::admission_walk::listed(row), admits) << row["sentence"];
        EXPECT_FALSE(admits.empty()) << row["sentence"];
      }
    }
  }
  // If no rule had ever been stored, the inner loop would not have run and the test would pass
  // without checking a single row.
  EXPECT_FALSE(policy::compile_rules_from_config(stored()).empty());
}

}  // namespace
}  // namespace corvane::web
