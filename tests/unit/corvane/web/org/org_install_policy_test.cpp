// Tests of the install-wide policy writer over a real settings file in a
// temporary layout: the four changes and their refusals, the file written
// back, the new policy in force for principals already served, the moved
// audit fingerprint, the "(inherit group default)" removal, and changes
// racing each other.
#include "corvane/web/org/org_install_policy.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "corvane/audit/audit_log.hpp"
#include "corvane/layout_fixture.hpp"
#include "corvane/call/principal.hpp"
#include "corvane/privacy/pii_detector.hpp"
#include "corvane/privacy/privacy_filter.hpp"
#include "corvane/settings/settings_yaml.hpp"

namespace corvane::web::org {
namespace {

using nlohmann::ordered_json;
using Payload = std::map<std::string, std::string>;
using corvane::testing::read_file;
using corvane::testing::write_file;

// BOB stands for a person the change must reach although nobody acts as him. The two ids differ so
// that each principal_scope selects its own filter, detection and audit state.
const Principal ANN{"policy-ann", "ann@example.com", "Ann", true};
const Principal BOB{"policy-bob", "bob@example.com", "Bob", false};

// Tests compare the file with this text byte for byte, so an edit here reaches far. body has its
// own entry that differs from the group default, so a check can tell the two apart: body reads
// redact, while metadata, with no entry, falls back to allow. The slack_privacy, tasks_privacy and
// drive_privacy groups are left out on purpose, as several tests need a group the file lacks.
const char* const START_YAML =
    "# the server's own settings\n"
    "web:\n  mcp:\n    enabled: true\n"
    "privacy:\n  default_policy: allow\n  categories:\n    body: redact\n"
    "pii_detection:\n  enabled: true\n";

class InstallPolicyTest : public corvane::testing::InstalledLayout {
 protected:
  void SetUp() override {
    InstalledLayout::SetUp();
    // Audit loggers are reached through a free function rather than the fixture, so one left by an
    // earlier test would otherwise carry its fingerprint into this one.
    reset_audit_loggers();
    write_file(path_, START_YAML);
    // Loaded from the file just written, so snapshot and file agree at the start of each test.
    live_ = std::make_unique<InstallWideSettings>(load_yaml_file(path_), path_);
    // Two people the daemon already serves, set up as its loader does.
    for (const auto& who : {ANN, BOB}) {
      // Both init calls act on the principal in scope, and the scope ends with each pass, so
      // neither person's state is set under the other's id.
      principal_scope scope(who);
      live_->with_current([](const ordered_json& wide) {
        init_privacy_filter(wide, /*org_managed=*/true);
        init_pii_detection(read_pii_detection_settings(wide));
        return 0;
      });
    }
  }
  // The reverse of SetUp: loggers go first, while the layout that holds their directory is still
  // up.
  void TearDown() override {
    reset_audit_loggers();
    InstalledLayout::TearDown();
  }

  // Asks the filter what is in force for this person, not what the file says, so a change that was
  // saved but never applied shows up here.
  static std::string policy_for(const Principal& who, std::string_view group, std::string_view category) {
    principal_scope scope(who);
    return category_policy(group, category);
  }
  static bool detection_for(const Principal& who) {
    principal_scope scope(who);
    return is_pii_detection_enabled();
  }

  // Evaluated when the fixture is constructed, before SetUp runs, so home_ must already have its
  // path by then.
  std::filesystem::path path_ = home_.path() / "server" / "settings.yaml";
  std::unique_ptr<InstallWideSettings> live_;
};

TEST_F(InstallPolicyTest, RejectedChangesWriteNothingAndChangeNoOne) {
  const struct {
    const char* action;
    Payload payload;
    // A std::string, so comparing it with e.what() compares the text and not two pointers.
    std::string refusal;
  } cases[] = {
      {"reset_everything", {}, "unsupported install-wide action 'reset_everything'"},
      {"set_default_policy", {{"group", "mail"}, {"policy", "block"}}, "unknown privacy group 'mail'"},
      {"set_default_policy", {{"group", "privacy"}, {"policy", "hide"}},
       "policy must be one of allow, redact, block, got 'hide'"},
      {"set_category_policy", {{"group", "privacy"}, {"category", "notes"}, {"policy", "block"}},
       "unknown category 'notes' for privacy group 'privacy'"},
      {"set_category_policy", {{"group", "privacy"}, {"category", "body"}},
       "policy must be one of allow, redact, block, got ''"},
      {"toggle_pii_category", {{"category_key", "detect_names"}, {"enabled", "true"}},
       "unknown PII category 'detect_names'"},
      {"toggle_pii_detection", {{"enabled", "yes"}}, "enabled must be true or false, got yes"},
      {"toggle_pii_detection", {}, "enabled must be true or false, got nothing"},
  };
  // Taken once for all cases: since none may change anything, every case starts from the same
  // state.
  const ordered_json before = live_->snapshot();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refusal);
    try {
      apply_change(*live_, c.action, c.payload);
      // Not fatal, so the file and policy checks below still run for a change that was wrongly
      // accepted. An exception of another type is not caught and fails the test.
      ADD_FAILURE() << "accepted";
    } catch (const PolicyChangeRejected& e) {
      EXPECT_EQ(e.what(), c.refusal);
    }
    // Equal bytes also rule out a rewrite with the same settings, since a rewrite drops the
    // leading comment.
    EXPECT_EQ(read_file(path_), START_YAML);
    EXPECT_EQ(live_->snapshot(), before);
    EXPECT_EQ(policy_for(BOB, "privacy", "body"), "redact");
    EXPECT_TRUE(detection_for(BOB));
  }
}

TEST_F(InstallPolicyTest, WithoutAPathNothingCanBeWritten) {
  InstallWideSettings read_only(live_->snapshot(), "");
  try {
    apply_change(read_only, "set_default_policy", {{"group", "privacy"}, {"policy", "block"}});
    ADD_FAILURE() << "accepted";
  } catch (const PolicyChangeRejected& e) {
    EXPECT_EQ(e.what(), std::string(NO_INSTALL_WIDE_PATH));
  }
  // metadata has no entry of its own, so it would read block if the refused default had reached
  // the people served.
  EXPECT_EQ(policy_for(BOB, "privacy", "metadata"), "allow");
}

TEST_F(InstallPolicyTest, TwoChangesBackToBackBothLandInTheFileAndInEffect) {
  EXPECT_EQ(apply_change(*live_, "set_default_policy", {{"group", "privacy"}, {"policy", "block"}}),
            "Set Gmail default privacy policy to 'block'");
  EXPECT_EQ(apply_change(*live_, "set_category_policy",
                         {{"group", "slack_privacy"}, {"category", "dm_list"}, {"policy", "allow"}}),
            "Set Slack / DM list privacy policy to 'allow'");

  const ordered_json on_disk = load_yaml_file(path_);
  // ordered_json compares objects in key order, and the file is written with sorted keys.
  // Converting both sides to plain json leaves only the content to compare.
  EXPECT_EQ(nlohmann::json(on_disk), nlohmann::json(live_->snapshot()));
  EXPECT_EQ(on_disk["privacy"]["default_policy"], "block");
  // Just the chosen category is written; the new group gets no default_policy of its own.
  EXPECT_EQ(on_disk["slack_privacy"], ordered_json({{"categories", {{"dm_list", "allow"}}}}));
  // Block style with sorted keys; the file's comments are not kept.
  EXPECT_EQ(read_file(path_), dump_yaml(on_disk, YamlKeyOrder::sorted));
  EXPECT_EQ(read_file(path_).find('#'), std::string::npos);
  EXPECT_EQ(corvane::testing::mode_of(path_), 0600u);

  for (const auto& who : {ANN, BOB}) {
    SCOPED_TRACE(who.id);
    EXPECT_EQ(policy_for(who, "privacy", "metadata"), "block");
    // A category's own entry outranks the group default, so body stays redact while metadata moves
    // from allow to block.
    EXPECT_EQ(policy_for(who, "privacy", "body"), "redact");
    EXPECT_EQ(policy_for(who, "slack_privacy", "dm_list"), "allow");
    // The group was absent: its default stays the org fail-safe.
    EXPECT_EQ(policy_for(who, "slack_privacy", "message_content"), "block");
  }
}

// The rows build on each other: detection starts enabled, so "off" is a real change, and each
// later row starts from what the one before left.
TEST_F(InstallPolicyTest, DetectionTogglesCarryTheChosenValue) {
  const struct {
    const char* enabled;
    bool expected;
    const char* summary;
  } cases[] = {
      {"off", false, "Disabled install-wide PII detection"},
      {"on", true, "Enabled install-wide PII detection"},
      {"0", false, "Disabled install-wide PII detection"},
      {"1", true, "Enabled install-wide PII detection"},
      {"true", true, "Enabled install-wide PII detection"},  // twice: still on, not flipped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.enabled);
    EXPECT_EQ(apply_change(*live_, "toggle_pii_detection", {{"enabled", c.enabled}}), c.summary);
    EXPECT_EQ(load_yaml_file(path_)["pii_detection"]["enabled"], c.expected);
    EXPECT_EQ(detection_for(ANN), c.expected);
  }
  // Works only because the last row left detection on; with it off, a category change is refused.
  EXPECT_EQ(apply_change(*live_, "toggle_pii_category", {{"category_key", "detect_ip_addresses"}, {"enabled", "off"}}),
            "Disabled install-wide PII detection for IP address");
  EXPECT_EQ(load_yaml_file(path_)["pii_detection"]["detect_ip_addresses"], false);
}

TEST_F(InstallPolicyTest, ACategoryChangeWhileDetectionIsOffIsRefusedEvenWhenNothingWouldChange) {
  apply_change(*live_, "toggle_pii_detection", {{"enabled", "false"}});
  // Read after the toggle, which itself rewrites the file, so the baseline is the file with
  // detection off and not START_YAML.
  const std::string written = read_file(path_);
  // One of the two values must match what the category already has, so the refusal cannot depend
  // on whether there is something to change.
  for (const char* enabled : {"true", "false"}) {
    SCOPED_TRACE(enabled);
    try {
      apply_change(*live_, "toggle_pii_category", {{"category_key", "detect_financial_figures"}, {"enabled", enabled}});
      ADD_FAILURE() << "accepted";
    } catch (const PolicyChangeRejected& e) {
      EXPECT_EQ(e.what(), std::string(DETECTION_OFF_REFUSAL));
    }
  }
  EXPECT_EQ(read_file(path_), written);
}

TEST_F(InstallPolicyTest, InheritingTheGroupDefaultRemovesTheCategorysEntry) {
  // The policy key has to be present to clear an entry; a payload without it is refused, as the
  // rejected cases show.
  EXPECT_EQ(apply_change(*live_, "set_category_policy", {{"group", "privacy"}, {"category", "body"}, {"policy", ""}}),
            "Cleared Gmail / Message body privacy policy (inherits the group default)");
  const ordered_json on_disk = load_yaml_file(path_);
  // body was the only entry, yet the categories mapping must remain: on_disk is const, and
  // operator[] on a const object needs the key to exist.
  EXPECT_FALSE(on_disk["privacy"]["categories"].contains("body"));
  EXPECT_EQ(on_disk["privacy"]["default_policy"], "allow");
  EXPECT_EQ(policy_for(BOB, "privacy", "body"), "allow");

  // A group the file does not have already inherits: nothing is created.
  apply_change(*live_, "set_category_policy", {{"group", "tasks_privacy"}, {"category", "notes"}, {"policy", ""}});
  EXPECT_FALSE(load_yaml_file(path_).contains("tasks_privacy"));
}

TEST_F(InstallPolicyTest, AuditEntriesAfterAChangeCarryTheNewFingerprint) {
  init_audit_logger(home_.path() / "audit-ann", "deployment", compute_security_config_hash(live_->snapshot()));
  // Records one entry as the given person and returns the hash the logger put on it; the entry is
  // passed in without one.
  const auto record = [](const Principal& who) {
    principal_scope scope(who);
    AuditEntry entry;
    entry.timestamp = "2026-12-15T10:00:00Z";
    entry.week = "2026-W51";
    entry.decision = "settings_change";
    return get_audit_logger()->record(std::move(entry)).security_config_hash;
  };
  const std::string old_hash = compute_security_config_hash(live_->snapshot());
  EXPECT_EQ(record(BOB), old_hash);

  apply_change(*live_, "set_default_policy", {{"group", "drive_privacy"}, {"policy", "redact"}});
  // Hashed from the file, not the snapshot, so a match below ties the logger's fingerprint to what
  // was really written.
  const std::string new_hash = compute_security_config_hash(load_yaml_file(path_));
  EXPECT_NE(new_hash, old_hash);
  EXPECT_EQ(record(BOB), new_hash);
  // A person first seen after the change starts from it too.
  EXPECT_EQ(record(Principal{"policy-carol", "", "", false}), new_hash);

  principal_scope scope(BOB);
  const auto entries = get_audit_logger()->recent_entries(10);
  // Two entries, though three were recorded: the third belongs to another person's log. The newest
  // comes first, so index 1 is the one made before the change, and it keeps its old hash.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].security_config_hash, old_hash);
}

TEST_F(InstallPolicyTest, AGroupThatIsNoMappingIsNeverOverwritten) {
  write_file(path_, "privacy: [body]\n");
  // A separate instance, because live_ still holds the settings read before the file was replaced.
  InstallWideSettings odd(load_yaml_file(path_), path_);
  try {
    apply_change(odd, "set_default_policy", {{"group", "privacy"}, {"policy", "block"}});
    ADD_FAILURE() << "accepted";
  } catch (const PolicyChangeRejected& e) {
    EXPECT_EQ(e.what(), std::string("settings.yaml's 'privacy' section is not a mapping"));
  }
  EXPECT_EQ(read_file(path_), "privacy: [body]\n");
}

TEST_F(InstallPolicyTest, AFailedWriteChangesNothing) {
  const std::filesystem::path directory = home_.path() / "a-directory";
  // A directory sits where the file should go, so the write fails whatever the user's permissions,
  // even for root.
  std::filesystem::create_directories(directory / "settings.yaml");
  InstallWideSettings unwritable(live_->snapshot(), directory / "settings.yaml");
  EXPECT_ANY_THROW(apply_change(unwritable, "set_default_policy", {{"group", "privacy"}, {"policy", "block"}}));
  // The new settings may become current only once the write has succeeded; applied earlier, they
  // would leave memory ahead of the disk.
  EXPECT_EQ(unwritable.snapshot(), live_->snapshot());
  EXPECT_EQ(policy_for(ANN, "privacy", "metadata"), "allow");
}

// Each change reads the settings, edits one key and writes the whole file. If two overlapped, both
// starting from body: redact, the later write would drop the other's category.
TEST_F(InstallPolicyTest, ChangesRacingEachOtherAllLand) {
  const auto& categories = {"body", "metadata", "attachments", "thread_history"};
  std::vector<std::thread> admins;
  for (const char* category : categories) {
    // category is copied because the loop variable moves on while the thread runs. An exception
    // leaving this lambda would end the whole test program instead of failing one check.
    admins.emplace_back([this, category] {
      apply_change(*live_, "set_category_policy", {{"group", "privacy"}, {"category", category}, {"policy", "block"}});
    });
  }
  for (auto& admin : admins) admin.join();
  const ordered_json on_disk = load_yaml_file(path_);
  for (const char* category : categories) {
    SCOPED_TRACE(category);
    EXPECT_EQ(on_disk["privacy"]["categories"][category], "block");
    EXPECT_EQ(policy_for(ANN, "privacy", category), "block");
  }
}

}  // namespace
}  // namespace corvane::web::org
