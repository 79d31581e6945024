// Tests of the privacy filter: group parsing and its messages, per-category
// allow/redact/block with the exact markers, the fail-safe defaults of local
// and org installs (a never-initialised principal included), reloads across
// principals, and the consistency warning.
#include "corvane/privacy/privacy_filter.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "corvane/errors.hpp"
#include "corvane/call/principal.hpp"
#include "corvane/settings/settings_yaml.hpp"

namespace corvane {
namespace {

// Each test turns a short YAML text into settings, loads them through the filter's init or reload
// call, then queries policies or passes text and lists through the filter. The queries take no
// principal: they read the state of whichever one is current, so a test must load settings in the
// same scope it checks. The fixture supplies that scope, and nested scopes step into a second
// principal. The org/local mode is set by a separate call that names no principal, so it has to be
// put back after each test.
nlohmann::ordered_json yaml(const std::string& text) { return parse_yaml_text(text); }

// Each test runs as its own principal, and leaves the process in local mode.
class PrivacyFilter : public ::testing::Test {
 protected:
  // The id comes from the running test's name, so settings loaded by one test are not seen by the
  // next in the same process. The never-initialised test depends on this: its own principal must
  // start with no state.
  PrivacyFilter()
      : scope_(Principal{std::string("privacy-") +
                             ::testing::UnitTest::GetInstance()->current_test_info()->name(),
                         "", "", false}) {}
  // Done here rather than at the end of a test body, so the mode is restored even when an
  // exception leaves the body early.
  ~PrivacyFilter() override { set_privacy_mode_org(false); }

  // Lives as long as the fixture, so the whole test body runs under this principal. A scope opened
  // in an inner block replaces it only until that block ends.
  principal_scope scope_;
};

TEST_F(PrivacyFilter, ParsesGroupsAndNamesEveryMalformedValue) {
  struct Case {
    std::string name;
    std::string raw_yaml;  // the value of the group key
    // No value marks a row that must throw; only then is the error text below compared.
    std::optional<PrivacyGroup> expected;
    // Compared with the whole of what(), so a reworded message fails here. Types and values are
    // spelled as in Python: str, True, None.
    std::string error;
  };
  // Null, {}, '' and [] all count as a group that sets nothing, while a list with elements is
  // rejected. An unknown category name is kept in the parsed group and is no error; an unknown
  // policy word is, and case matters.
  const std::vector<Case> cases = {
      {"absent (null)", "~", PrivacyGroup{"block", {}}, ""},
      {"empty mapping", "{}", PrivacyGroup{"block", {}}, ""},
      {"empty text", "''", PrivacyGroup{"block", {}}, ""},
      {"empty list", "[]", PrivacyGroup{"block", {}}, ""},
      {"only categories", "categories: {body: redact}", PrivacyGroup{"block", {{"body", "redact"}}}, ""},
      {"default and unknown category",
       "default_policy: allow\ncategories: {not_a_category: redact}",
       PrivacyGroup{"allow", {{"not_a_category", "redact"}}},
       ""},
      {"text", "hello", std::nullopt, "settings.yaml's 'privacy' section must be a mapping, got str"},
      {"list", "[1, 2]", std::nullopt, "settings.yaml's 'privacy' section must be a mapping, got list"},
      {"integer", "5", std::nullopt, "settings.yaml's 'privacy' section must be a mapping, got int"},
      {"float", "1.5", std::nullopt, "settings.yaml's 'privacy' section must be a mapping, got float"},
      {"boolean", "true", std::nullopt, "settings.yaml's 'privacy' section must be a mapping, got bool"},
      {"capitalised policy", "default_policy: Block", std::nullopt,
       "settings.yaml's privacy.default_policy must be one of ('allow', 'redact', 'block'), got 'Block'"},
      {"numeric policy", "default_policy: 3", std::nullopt,
       "settings.yaml's privacy.default_policy must be one of ('allow', 'redact', 'block'), got 3"},
      {"categories not a mapping", "categories: [body]", std::nullopt,
       "settings.yaml's privacy.categories must be a mapping, got list"},
      {"category mapped to a boolean", "categories: {body: true}", std::nullopt,
       "settings.yaml's privacy.categories.body must be one of ('allow', 'redact', 'block'), got True"},
      {"category mapped to null", "categories: {body: }", std::nullopt,
       "settings.yaml's privacy.categories.body must be one of ('allow', 'redact', 'block'), got None"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto raw = yaml(c.raw_yaml);
    if (c.expected) {
      // The last argument is the policy for a group that names no default_policy. That is why the
      // empty rows expect "block", while the row with its own default keeps "allow".
      EXPECT_EQ(parse_group(raw, "privacy", "block"), *c.expected);
    } else {
      // A plain try block, because the message has to be compared as well as the exception type.
      try {
        parse_group(raw, "privacy", "block");
        // Reached only if parse_group returned; without it a malformed value that was accepted
        // would pass unnoticed.
        ADD_FAILURE() << "no error";
      } catch (const PrivacyFilterConfigError& error) {
        EXPECT_EQ(std::string(error.what()), c.error);
      }
    }
  }
}

TEST_F(PrivacyFilter, AbsentGroupAllowsLocallyAndBlocksWhenOrgManaged) {
  const auto settings = yaml("privacy:\n  default_policy: redact\n");
  init_privacy_filter(settings);
  EXPECT_EQ(category_policy("slack_privacy", "message_content"), "allow");
  EXPECT_EQ(category_policy("privacy", "body"), "redact");

  // Same settings, same principal: the second load replaces the first. Only the absent group
  // changes its answer; the one with a written default stays at redact in both modes.
  init_privacy_filter(settings, /*org_managed=*/true);
  for (const char* category : {"message_content", "user_identity", "channel_list", "thread_content", "dm_list",
                               "group_chat_list"}) {
    SCOPED_TRACE(category);
    EXPECT_EQ(category_policy("slack_privacy", category), "block");
  }
  EXPECT_EQ(category_policy("privacy", "body"), "redact");
  // A group name outside the six reads as allow.
  EXPECT_EQ(category_policy("calendar", "anything"), "allow");
}

// "Absent or present with an empty value": a group written as an empty text
// must take the fail-safe default, not stop the start.
TEST_F(PrivacyFilter, EmptyGroupsTakeTheFailSafeDefault) {
  // Three spellings of empty, one per group, so each form is tried under both modes.
  const auto settings = yaml("privacy: ''\nslack_privacy: \"\"\ndrive_privacy: []\n");
  for (const bool org_managed : {false, true}) {
    SCOPED_TRACE(org_managed ? "org-managed" : "local");
    init_privacy_filter(settings, org_managed);
    const std::string expected = org_managed ? "block" : "allow";
    EXPECT_EQ(category_policy("privacy", "body"), expected);
    EXPECT_EQ(category_policy("slack_privacy", "message_content"), expected);
    EXPECT_EQ(category_policy("drive_privacy", "file_content"), expected);
  }
}

TEST_F(PrivacyFilter, CategoryPolicyOverridesTheGroupDefault) {
  init_privacy_filter(yaml(R"(
drive_privacy:
  default_policy: block
  categories:
    file_list: allow
    file_content: redact
)"));
  EXPECT_EQ(category_policy("drive_privacy", "file_list"), "allow");
  EXPECT_EQ(category_policy("drive_privacy", "file_content"), "redact");
  // Not listed under categories, so the group's written default decides. The local fallback of
  // allow applies only where the group gives no default.
  EXPECT_EQ(category_policy("drive_privacy", "folder_structure"), "block");
}

TEST_F(PrivacyFilter, AppliesTextWithTheExactMarkers) {
  init_privacy_filter(yaml(R"(
privacy:
  categories: {body: allow, metadata: redact, thread_history: block}
)"));
  struct Case {
    std::string category;
    std::string text;
    std::string expected;
  };
  // Empty text comes back empty even under redact or block, as there is nothing to withhold. The
  // count is in code points: the accented row has five letters, a space and an emoji, so 7, though
  // it takes 11 bytes in UTF-8.
  const std::vector<Case> cases = {
      {"body", "hello", "hello"},
      {"metadata", "hello", "[REDACTED BY PRIVACY FILTER \u2014 5 characters withheld]"},
      {"metadata", "x", "[REDACTED BY PRIVACY FILTER \u2014 1 character withheld]"},
      // Characters, not bytes.
      {"metadata", "h\u00e9llo \U0001F600", "[REDACTED BY PRIVACY FILTER \u2014 7 characters withheld]"},
      {"thread_history", "hello", "[BLOCKED BY PRIVACY FILTER]"},
      {"thread_history", "", ""},
      {"metadata", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.category + ": " + c.text);
    EXPECT_EQ(apply_text("privacy", c.category, c.text), c.expected);
  }
}

TEST_F(PrivacyFilter, AppliesListsWholeOrNotAtAll) {
  init_privacy_filter(yaml(R"(
slack_privacy:
  categories: {channel_list: allow, dm_list: redact, group_chat_list: block}
)"));
  // The records differ in shape, so an unchanged result shows that elements are passed through as
  // they are. A restricted list becomes empty and carries no marker, unlike text.
  const auto records = nlohmann::json::parse(R"([{"id": "C1", "name": "general"}, {"id": "C2"}])");
  EXPECT_EQ(apply_list("slack_privacy", "channel_list", records), records);
  EXPECT_EQ(apply_list("slack_privacy", "dm_list", records), nlohmann::json::array());
  EXPECT_EQ(apply_list("slack_privacy", "group_chat_list", records), nlohmann::json::array());
  EXPECT_EQ(apply_list("slack_privacy", "dm_list", nlohmann::json::array()), nlohmann::json::array());

  // The same call also takes a vector of strings and gives back a value comparable with it, under
  // the same all-or-nothing rule.
  const std::vector<std::string> names{"a", "b"};
  EXPECT_EQ(apply_list("slack_privacy", "channel_list", names), names);
  EXPECT_TRUE(apply_list("slack_privacy", "dm_list", names).empty());
}

TEST_F(PrivacyFilter, FailedInitKeepsThePreviousState) {
  // Redact is chosen because it differs from both wrong outcomes. A half-applied load would leave
  // the new allow, and a cleared state would read as the local allow.
  init_privacy_filter(yaml("privacy: {default_policy: redact}"));
  // The first malformed group stops the parse, whatever follows it.
  EXPECT_THROW(init_privacy_filter(yaml("privacy: {default_policy: allow}\ndrive_privacy: oops\n")),
               PrivacyFilterConfigError);
  EXPECT_EQ(category_policy("privacy", "body"), "redact");
}

TEST_F(PrivacyFilter, NeverInitialisedPrincipalFollowsTheMode) {
  // Local mode: the empty state reads as allow.
  EXPECT_EQ(category_policy("privacy", "body"), "allow");
  EXPECT_EQ(apply_text("privacy", "body", "hello"), "hello");

  // Org mode: a principal nobody initialised must not release anything.
  const Principal stranger{"privacy-never-initialised-org", "", "", false};
  // From here a principal without loaded settings reads as block instead of allow.
  set_privacy_mode_org(true);
  {
    principal_scope scope(stranger);
    EXPECT_EQ(category_policy("privacy", "body"), "block");
    EXPECT_EQ(category_policy("slack_privacy", "dm_list"), "block");
    EXPECT_EQ(apply_text("privacy", "body", "hello"), std::string(BLOCK_MARKER));
    EXPECT_EQ(apply_list("privacy", "attachments", nlohmann::json::array({1})), nlohmann::json::array());
    // Blocking still leaves empty text empty rather than turning it into a marker.
    EXPECT_EQ(apply_text("privacy", "body", ""), "");

    // Once initialised, the configured policies apply.
    init_privacy_filter(yaml("privacy: {default_policy: allow}"), true);
    EXPECT_EQ(apply_text("privacy", "body", "hello"), "hello");
    // The loaded settings lack this group, so the org-managed fallback answers, not the allow
    // written for the other group.
    EXPECT_EQ(category_policy("drive_privacy", "file_content"), "block");
  }
}

TEST_F(PrivacyFilter, ReloadReachesEveryKnownPrincipalOrNone) {
  const Principal other{"privacy-reload-other", "", "", false};
  {
    // Both principals are initialised before the reload, which is what makes them known to it.
    // Each starts at allow, so a change made by the failed reload would show.
    principal_scope scope(other);
    init_privacy_filter(yaml("privacy: {default_policy: allow}"), true);
  }
  init_privacy_filter(yaml("privacy: {default_policy: allow}"), true);

  // A malformed group changes nobody.
  EXPECT_THROW(reload_privacy_filter_for_all_principals(yaml("privacy: {default_policy: Allow}")),
               PrivacyFilterConfigError);
  // The list is built once, before the first scope opens, so current_principal() here is the
  // test's own principal and not the one entered by the loop.
  for (const Principal& who : {current_principal(), other}) {
    principal_scope scope(who);
    EXPECT_EQ(category_policy("privacy", "body"), "allow");
  }

  const auto ids = reload_privacy_filter_for_all_principals(yaml("privacy: {categories: {body: redact}}"));
  // Looked up by id instead of comparing the whole list, since other tests in the same process may
  // have left principals of their own there.
  EXPECT_NE(std::find(ids.begin(), ids.end(), other.id), ids.end());
  EXPECT_NE(std::find(ids.begin(), ids.end(), current_principal().id), ids.end());
  for (const Principal& who : {current_principal(), other}) {
    principal_scope scope(who);
    SCOPED_TRACE(who.id);
    EXPECT_EQ(category_policy("privacy", "body"), "redact");
    // Org-managed by default: the group's own default and absent groups block.
    EXPECT_EQ(category_policy("privacy", "metadata"), "block");
    EXPECT_EQ(category_policy("tasks_privacy", "notes"), "block");
  }

  // An empty mapping leaves the groups absent, and the explicit false turns their fallback from
  // block to allow.
  reload_privacy_filter_for_all_principals(yaml("{}"), /*org_managed=*/false);
  EXPECT_EQ(category_policy("tasks_privacy", "notes"), "allow");
}

TEST_F(PrivacyFilter, WarnsWhenDriveListAndMetadataDisagree) {
  struct Case {
    std::string file_list;
    std::string file_metadata;
    std::vector<std::string> expected;
  };
  // A warning is due when exactly one of the two categories is allow, and it names the restricted
  // one first. Block with redact gives none, because neither side then releases the fields in
  // full.
  const std::vector<Case> cases = {
      {"block", "allow",
       {"drive_privacy.file_list is 'block', but drive_privacy.file_metadata is 'allow' -- a file's name/owners "
        "still reach Claude via drive_get_file_metadata even though drive_list_files restricts the same "
        "fields."}},
      {"allow", "redact",
       {"drive_privacy.file_metadata is 'redact', but drive_privacy.file_list is 'allow' -- a file's "
        "name/owners still reach Claude via drive_list_files even though drive_get_file_metadata restricts the "
        "same fields."}},
      {"allow", "allow", {}},
      {"block", "redact", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file_list + " / " + c.file_metadata);
    // Loaded again for each row, because the check takes no arguments and reads the policies now
    // in force. The spaces in the pieces carry the YAML nesting.
    init_privacy_filter(yaml("drive_privacy:\n  categories:\n    file_list: " + c.file_list +
                             "\n    file_metadata: " + c.file_metadata + "\n"));
    EXPECT_EQ(check_consistency_warnings(), c.expected);
  }
}

}  // namespace
}  // namespace corvane
