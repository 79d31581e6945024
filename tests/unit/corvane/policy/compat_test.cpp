/*
 * Checks how the old rule and grant sections of the settings become entries of the newer rule
 * list. Grants are expanded into old-style rules per operation and placed after the hand-written
 * ones, each usable entry is compiled into a rule, and the migration joins rules that differ just
 * in their operations. The result carries a marker that makes a later migration leave the settings
 * alone, and a flag telling the caller whether a write is needed. The caller has to back up the
 * file before writing, because the migration itself works on the mapping in memory.
 */
#include "corvane/policy/compat.hpp"

#include <gtest/gtest.h>

#include "corvane/settings/settings_yaml.hpp"
#include "corvane/policy/rule_printer.hpp"
#include "test_support.hpp"

namespace corvane::policy {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Eleven of the thirteen sandbox write targets share the sandbox predicate and end up in one rule.
// Upload and move have predicates of their own and are therefore missing here.
const std::set<std::string> SANDBOX_KEYS = {
    "drive.write_file",       "drive.write_doc",          "sheets.write_range", "sheets.add_sheet",
    "sheets.rename_sheet",    "sheets.format_range",      "sheets.insert_dimensions",
    "sheets.delete_dimensions", "docs.edit_content",      "docs.format_content", "drive.comment_file"};

// A null value leaves the key out entirely, which matters where dumped text is compared: the
// expected form of a rule without value is {"rule":"i_am_reporter"}.
ordered_json entry(const std::string& rule, const ordered_json& value = nullptr) {
  ordered_json out = {{"rule", rule}};
  if (!value.is_null()) out["value"] = value;
  return out;
}

// The migrated rules of a settings mapping.
std::vector<PolicyRule> migrated_rules(const ordered_json& settings) {
  // Compiling the migrated settings, not an intermediate form, shows what a later start would read
  // from them.
  return compile_rules_from_config(migrate_to_policy_v2(settings).settings);
}

// A rule on folder "F", as the sandbox grant produces it.
PolicyRule folder_rule(const std::string& predicate, const std::string& operation) {
  PolicyRule rule{"", predicate, json({"F"}), {operation}, {}};
  // The id is derived from the rule's content, so it can be computed only after the predicate and
  // value are set. Without it the whole-rule comparisons would fail on the empty id.
  rule.id = rule_id_for_rule(rule);
  return rule;
}

// Gives the first match or null. The pointer goes into the caller's vector and is invalid once
// that vector is reassigned, as the grant test does between its steps.
const PolicyRule* find_predicate(const std::vector<PolicyRule>& rules, const std::string& predicate) {
  for (const auto& rule : rules) {
    if (rule.predicate == predicate) return &rule;
  }
  return nullptr;
}

TEST(Compat, CompilesOneOldRule) {
  struct Case {
    std::string name;
    std::string operation;
    std::string old_name;
    json value;
    std::optional<PolicyRule> expected;
  };
  // At this stage the old name serves as the rule's id. A name that was a scope stays the
  // predicate, while one that was a condition becomes always_allow limited by the new condition:
  // age_threshold_days with 30 turns into older_than_days with 30. Grace-window, unknown and empty
  // names give no rule, and neither does a scope name that exists in the newer form alone.
  const std::vector<Case> cases = {
      {"scope predicate", "drive.read_file_contents", "approved_folder", {"F"},
       PolicyRule{"approved_folder", "approved_folder", {"F"}, {"drive.read_file_contents"}, {}}},
      {"scope with a bare value", "telegram.send_message", "approved_chats", 123,
       PolicyRule{"approved_chats", "approved_chats", 123, {"telegram.send_message"}, {}}},
      {"old condition without value", "drive.write_file", "shared_drive_exclusion", nullptr,
       PolicyRule{"shared_drive_exclusion", "always_allow", nullptr, {"drive.write_file"},
                  {{"not_shared_drive", nullptr}}}},
      {"old condition with value", "gmail.read_message", "age_threshold_days", 30,
       PolicyRule{"age_threshold_days", "always_allow", nullptr, {"gmail.read_message"}, {{"older_than_days", 30}}}},
      {"one of several old names", "slack.read_messages", "no_file_attachments", nullptr,
       PolicyRule{"no_file_attachments", "always_allow", nullptr, {"slack.read_messages"},
                  {{"no_attachments", nullptr}}}},
      {"grace-window name", "docs.edit_content", "session_temp_accept", "D1", std::nullopt},
      {"unknown name", "gmail.read_message", "whatever", nullptr, std::nullopt},
      {"empty name", "gmail.read_message", "", nullptr, std::nullopt},
      {"newer scope is not an old name", "drive.read_file_contents", "drive.file", {"F"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compile_rule_entry(c.operation, c.old_name, c.value), c.expected);
  }
}

TEST(Compat, DescribesTheGrantManifest) {
  EXPECT_EQ(DRIVE_FOLDER_READ_TARGETS().size(), 3u);
  // The count must hold before positions 11 and 12 are read below.
  ASSERT_EQ(DRIVE_SANDBOX_WRITE_TARGETS().size(), 13u);
  EXPECT_EQ(DRIVE_SANDBOX_WRITE_TARGETS()[11], GrantTarget("drive.upload_file", "parent_folder_allowlist"));
  EXPECT_EQ(DRIVE_SANDBOX_WRITE_TARGETS()[12], GrantTarget("drive.move_file", "move_within_approved_folders"));

  std::vector<std::string> order;
  // The order of the resource types is part of the contract, because expanding grants creates its
  // operation buckets in this order.
  for (const auto& type : GRANT_RESOURCE_TYPES()) order.push_back(std::string(type.connector) + "." + std::string(type.config_key));
  EXPECT_EQ(order, (std::vector<std::string>{"drive.folders", "drive.sandbox_folders", "tasks.task_lists",
                                             "slack.channels", "telegram.chats", "jira.projects", "confluence.spaces",
                                             "calendar.calendars", "salesforce.reports"}));

  const GrantResourceType* jira = resource_type("jira", "projects");
  ASSERT_NE(jira, nullptr);
  EXPECT_EQ(jira->id_field, "key");
  EXPECT_EQ(jira->names_from, ResourceNameSource::Projects);
  // Jira projects are identified by "key", so the "id" beside it is ignored.
  EXPECT_EQ(jira->value_of({{"key", "ENG"}, {"id", "1"}}), json("ENG"));
  // A missing identity reads as empty text. The wrong-shape cases further down show that a grant
  // with an empty identity gives no rule.
  EXPECT_EQ(jira->value_of({{"id", "1"}}), json(""));
  // The connector and the section name must match together; "spaces" belongs to Confluence.
  EXPECT_EQ(resource_type("jira", "spaces"), nullptr);

  const GrantResourceType* tasks = resource_type("tasks", "task_lists");
  ASSERT_NE(tasks, nullptr);
  ASSERT_EQ(tasks->capabilities.size(), 4u);
  EXPECT_EQ(tasks->capabilities[2].first, "complete");
  // A single capability may open more than one target, so switching on "complete" grants two.
  EXPECT_EQ(tasks->capabilities[2].second.targets.size(), 2u);
}

TEST(Compat, ExpandsGrantsIntoBucketsInCreationOrder) {
  ordered_json grants;
  // Chat -1001 is listed twice with reading on, yet appears once in the read lists. Chat 42 has
  // sending off and the last entry does not mention it, so the send list holds just -1001.
  grants["telegram"]["chats"] = ordered_json::array({{{"id", -1001}, {"read", true}, {"send", true}},
                                                     {{"id", 42}, {"read", true}, {"send", false}},
                                                     {{"id", -1001}, {"read", true}}});
  grants["slack"]["channels"] = ordered_json::array({{{"id", "C1"}, {"send", true}}});
  // Slack comes before Telegram in the manifest, so its key is created first.
  EXPECT_EQ(expand_grants(grants).dump(),
            R"({"slack.send_message":[{"rule":"approved_recipient","value":["C1"]}],)"
            R"("telegram.read_chat_messages":[{"rule":"approved_chats","value":[-1001,42]},)"
            R"({"rule":"approved_chats_all_results","value":[-1001,42]}],)"
            R"("telegram.send_message":[{"rule":"approved_chats","value":[-1001]}]})");
}

TEST(Compat, IgnoresOldSectionsOfTheWrongShape) {
  // Each row breaks the shape at a different depth, from the whole section down to a single
  // switch. A switch counts only as a real boolean, so "yes" grants nothing, and an identity that
  // is missing or empty grants nothing either.
  const std::vector<std::pair<std::string, ordered_json>> cases = {
      {"rules section a list", {{"auto_accept_rules", ordered_json::array({entry("approved_folder", {"F"})})}}},
      {"entries not a list", {{"auto_accept_rules", {{"gmail.read_message", entry("i_am_sender")}}}}},
      {"entry a bare text", {{"auto_accept_rules", {{"gmail.read_message", {"i_am_sender"}}}}}},
      {"rule name not a text", {{"auto_accept_rules", {{"gmail.read_message", {{{"rule", 5}}}}}}}},
      {"grants a list", {{"auto_accept_grants", ordered_json::array({1})}}},
      {"connector section a list", {{"auto_accept_grants", {{"drive", ordered_json::array()}}}}},
      {"resource list a mapping", {{"auto_accept_grants", {{"drive", {{"folders", {{"id", "F"}, {"read", true}}}}}}}}},
      {"grant entry a text", {{"auto_accept_grants", {{"drive", {{"folders", {"F"}}}}}}}},
      {"switch not a boolean", {{"auto_accept_grants", {{"drive", {{"folders", {{{"id", "F"}, {"read", "yes"}}}}}}}}}},
      {"grant without identity", {{"auto_accept_grants", {{"drive", {{"folders", {{{"read", true}}}}}}}}}},
      {"grant with empty identity", {{"auto_accept_grants", {{"slack", {{"channels", {{{"id", ""}, {"send", true}}}}}}}}}},
      {"only grace-window and unknown names",
       {{"auto_accept_rules", {{"docs.edit_content", {entry("session_temp_accept", "D1"), entry("nonsense")}}}}}},
  };
  for (const auto& [name, settings] : cases) {
    SCOPED_TRACE(name);
    MigrationResult result = migrate_to_policy_v2(settings);
    // No usable entry means nothing worth writing, so the flag stays false even though the
    // returned copy gets the marker.
    EXPECT_FALSE(result.changed);
    EXPECT_TRUE(compile_rules_from_config(result.settings).empty());
    EXPECT_EQ(result.settings["migrated_to_policy_v2"], true);
  }
  // Settings that are no mapping at all are tolerated and reported as unchanged.
  EXPECT_FALSE(migrate_to_policy_v2("not a mapping").changed);
}

TEST(Compat, MigratesOldRules) {
  // Eight entries are given and four can be used. The two approved_folder entries have the same
  // value and join into one rule, which leaves three; the bare text, the grace-window name and the
  // unknown name are dropped without stopping the entries around them.
  const ordered_json settings = {
      {"auto_accept_rules",
       {{"drive.read_file_contents", {entry("approved_folder", {"F"})}},
        {"sheets.read_values", {entry("approved_folder", {"F"}), "bare text", entry("session_temp_accept")}},
        {"drive.write_file", {entry("shared_drive_exclusion")}},
        {"gmail.read_message", {entry("age_threshold_days", 30), entry("unknown_rule", 1)}}}}};
  const MigrationResult result = migrate_to_policy_v2(settings);
  EXPECT_TRUE(result.changed);
  EXPECT_EQ(result.settings["auto_accept_rules"], settings["auto_accept_rules"]) << "old sections stay";
  EXPECT_EQ(result.settings["auto_accept"]["version"], 2);

  const auto rules = compile_rules_from_config(result.settings);
  ASSERT_EQ(rules.size(), 3u);
  // The expected id is computed from predicate, value and conditions alone. That is why a rule can
  // gather both operations and still keep the same id.
  EXPECT_EQ(rules[0], (PolicyRule{rule_id_for("approved_folder", {"F"}, {}), "approved_folder", {"F"},
                                  {"drive.read_file_contents", "sheets.read_values"}, {}}));
  EXPECT_EQ(rules[1].predicate, "always_allow");
  EXPECT_EQ(rules[1].operations, std::set<std::string>{"drive.write_file"});
  EXPECT_EQ(rules[1].conditions, (RuleConditions{{"not_shared_drive", nullptr}}));
  // This rule and the one before are both always_allow without a value. They stay separate because
  // their conditions differ, and joining them would widen what each one accepts.
  EXPECT_EQ(rules[2].conditions, (RuleConditions{{"older_than_days", 30}}));
  // After migration the ids are computed ones and no longer the old rule names that compiling a
  // single entry gives.
  for (const auto& rule : rules) EXPECT_EQ(rule.id, rule_id_for_rule(rule));
}

TEST(Compat, MigratesGrants) {
  const ordered_json sandbox = {{"auto_accept_grants", {{"drive", {{"sandbox_folders", {{{"id", "F"}, {"write", true}}}}}}}}};
  auto rules = migrated_rules(sandbox);
  // One write switch yields three rules: the shared sandbox predicate with its eleven operations,
  // then upload and move with one each.
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[0].predicate, "approved_sandbox_folder");
  EXPECT_EQ(rules[0].operations, SANDBOX_KEYS);
  EXPECT_EQ(rules[1], folder_rule("parent_folder_allowlist", "drive.upload_file"));
  EXPECT_EQ(rules[2], folder_rule("move_within_approved_folders", "drive.move_file"));

  const ordered_json slack = {
      {"auto_accept_grants", {{"slack", {{"channels", {{{"id", "C1"}, {"read", true}, {"send", true}}}}}}}}};
  rules = migrated_rules(slack);
  ASSERT_EQ(rules.size(), 3u);
  // Reading a channel gives two predicates on the same operation and sending gives a third, so the
  // rules are looked up by predicate and not by operation.
  for (const auto& [predicate, op] : std::vector<std::pair<std::string, std::string>>{
           {"approved_channel", "slack.read_messages"},
           {"approved_channel_all_results", "slack.read_messages"},
           {"approved_recipient", "slack.send_message"}}) {
    SCOPED_TRACE(predicate);
    const PolicyRule* rule = find_predicate(rules, predicate);
    ASSERT_NE(rule, nullptr);
    EXPECT_EQ(rule->value, json({"C1"}));
    EXPECT_EQ(rule->operations, std::set<std::string>{op});
  }

  // F1 and F2 share one rule with both ids in its value. F3 has no read switch, which counts as
  // off, so it must not appear.
  const ordered_json two_folders = {
      {"auto_accept_grants",
       {{"drive", {{"folders", {{{"id", "F1"}, {"read", true}}, {{"id", "F2"}, {"read", true}}, {{"id", "F3"}}}}}}}}};
  rules = migrated_rules(two_folders);
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].value, json({"F1", "F2"}));
  EXPECT_EQ(rules[0].operations,
            (std::set<std::string>{"drive.read_file_contents", "drive.download_file", "sheets.read_values"}));
}

TEST(Compat, GrantsFollowTheOwnOldRulesOfAKey) {
  // The text "junk" stands where a list belongs. It is discarded, and the grant then fills the
  // bucket as if nothing had been there.
  const ordered_json settings = {
      {"auto_accept_rules", {{"jira.read_issue", {entry("i_am_reporter")}}, {"jira.create_issue", "junk"}}},
      {"auto_accept_grants", {{"jira", {{"projects", {{{"key", "ENG"}, {"read", true}, {"create", true}}}}}}}}};
  const ordered_json effective = effective_v1_rules(settings);
  EXPECT_EQ(effective["jira.read_issue"].dump(),
            R"([{"rule":"i_am_reporter"},{"rule":"approved_project_keys","value":["ENG"]}])");
  EXPECT_EQ(effective["jira.create_issue"].dump(), R"([{"rule":"approved_project_keys","value":["ENG"]}])");

  const auto rules = compile_rules(effective);
  // Compiling gives one rule for each entry of each operation, so the ENG rule appears twice, once
  // for reading and once for creating. Joining equal rules is a later step of the migration.
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[0].predicate, "i_am_reporter");
}

TEST(Compat, MarkerAndExistingSectionDecideWhatIsWritten) {
  const ordered_json old_rules = {{"gmail.read_message", {entry("i_am_sender")}}};
  // A rule with a fixed id, written to the settings form and read back below, shows that existing
  // rules pass through the migration unaltered.
  const PolicyRule stored{"r-1c288444c6", "i_am_owner", nullptr, {"drive.download_file"}, {}};

  // Marker present: the very same mapping, nothing to write.
  const ordered_json marked = {{"migrated_to_policy_v2", true}, {"auto_accept_rules", old_rules}, {"z", 1}};
  MigrationResult result = migrate_to_policy_v2(marked);
  // The marker wins over old sections that are still present. Otherwise a rule deleted after the
  // migration would return at the next start.
  EXPECT_FALSE(result.changed);
  EXPECT_EQ(result.settings.dump(), marked.dump());

  // No marker, no old sections: a marked copy with the rule list unchanged.
  const ordered_json plain = {{"auto_accept", rules_to_config({stored})}};
  result = migrate_to_policy_v2(plain);
  // Adding the marker alone is not reported as a change, so settings without old sections are not
  // rewritten just for that.
  EXPECT_FALSE(result.changed);
  EXPECT_EQ(result.settings["migrated_to_policy_v2"], true);
  EXPECT_EQ(result.settings["auto_accept"], plain["auto_accept"]);
  EXPECT_FALSE(plain.contains("migrated_to_policy_v2")) << "the input is never changed";

  // No marker, both: the section's rules first, the migrated ones after.
  const ordered_json both = {{"auto_accept", rules_to_config({stored})}, {"auto_accept_rules", old_rules}};
  result = migrate_to_policy_v2(both);
  EXPECT_TRUE(result.changed);
  const auto rules = compile_rules_from_config(result.settings);
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0], stored);
  EXPECT_EQ(rules[1].predicate, "i_am_sender");

  // An entry of the section the reader cannot use survives the migration
  // that rewrites the section, as written.
  ordered_json with_typo = both;
  const ordered_json typo = {{"id", "r-typo"}, {"scope", "i_am_owner"}, {"operations", {"drive.write_file"}}};
  with_typo["auto_accept"]["rules"].push_back(typo);
  result = migrate_to_policy_v2(with_typo);
  EXPECT_TRUE(result.changed);
  // The reader still finds two rules, the stored one and the migrated one, although the list now
  // holds three entries.
  EXPECT_EQ(compile_rules_from_config(result.settings).size(), 2u);
  // The unusable entry is kept behind the migrated rules, no longer directly after the stored one.
  EXPECT_EQ(result.settings["auto_accept"]["rules"].back(), typo);
}

TEST(Compat, MigratesAFileOnceAndKeepsTheOriginalBeside) {
  testing::TempDir dir;
  const auto path = dir / "settings.yaml";
  const std::string original =
      "auto_accept_rules:\n"
      "  drive.read_file_contents:\n"
      "    - rule: approved_folder\n"
      "      value: [F]\n"
      "web:\n"
      "  port: 8765\n";
  testing::write_file(path, original);
  ::chmod(path.c_str(), 0640);

  // What start-up does: migrate, and only when told so back up and write.
  MigrationResult first = migrate_to_policy_v2(load_yaml_file(path));
  // Going on without a change would back up and rewrite a file that needs neither, so the test
  // stops here.
  ASSERT_TRUE(first.changed);
  // The backup has to come before the write, which replaces the only copy of the original text.
  ASSERT_TRUE(backup_settings_file(path));
  write_settings_file(path, first.settings);

  const auto backup = dir / "settings.yaml.bak";
  EXPECT_EQ(testing::read_file(backup), original);
  // The copy keeps the mode of the file it was made from, while the rewritten settings are
  // readable and writable by their owner alone.
  EXPECT_EQ(testing::mode_of(backup), 0640u);
  EXPECT_EQ(testing::mode_of(path), 0600u);

  const ordered_json reread = load_yaml_file(path);
  EXPECT_EQ(reread["migrated_to_policy_v2"], true);
  // Sections the migration has no interest in must survive the trip through load and write.
  EXPECT_EQ(reread["web"]["port"], 8765);
  EXPECT_EQ(compile_rules_from_config(reread).size(), 1u);
  // The second start finds the marker and has nothing to write.
  EXPECT_FALSE(migrate_to_policy_v2(reread).changed);
}

TEST(Compat, BackupReplacesAnEarlierCopyAndReportsFailure) {
  testing::TempDir dir;
  const auto path = dir / "settings.yaml";
  testing::write_file(path, "a: 1\n");
  testing::write_file(dir / "elsewhere", "keep me\n");
  // The backup name is already taken by a link to another file. Copying through the link would
  // overwrite "elsewhere", so the link itself has to be replaced by a regular file.
  std::filesystem::create_symlink(dir / "elsewhere", dir / "settings.yaml.bak");

  ASSERT_TRUE(backup_settings_file(path));
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "settings.yaml.bak"));
  EXPECT_EQ(testing::read_file(dir / "settings.yaml.bak"), "a: 1\n");
  EXPECT_EQ(testing::read_file(dir / "elsewhere"), "keep me\n");

  // The capture must exist before the failing call, or the message would be missed.
  testing::LogCapture log;
  // A source that does not exist gives false and a log line instead of an exception, which leaves
  // the caller to decide whether to write.
  EXPECT_FALSE(backup_settings_file(dir / "missing.yaml"));
  EXPECT_TRUE(log.contains("Could not back up config before policy v2 migration: "));
}

}  // namespace
}  // namespace corvane::policy
