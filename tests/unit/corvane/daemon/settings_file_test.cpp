/*
 * Exercises the path a settings file takes when the daemon starts. load_config reads or seeds the
 * file, or refuses it; migrate_settings_to_policy_v2 takes the loaded mapping and may write a
 * converted one back to the same path; warn_unheld_rules then names in the log the rules that do
 * not hold as written. The tests judge the returned mapping together with what is left on disk,
 * because a load or migration that answers correctly can still damage the user's file. Refusals
 * and log lines are matched by their text, so a changed wording fails here.
 */
#include "corvane/daemon/settings_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "corvane/embedded_resources.hpp"
#include "corvane/errors.hpp"
#include "corvane/policy/store.hpp"
#include "corvane/settings/settings_yaml.hpp"
#include "test_support.hpp"

namespace corvane::daemon {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using testing::mode_of;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The file is written with its keys sorted: compare as mappings.
nlohmann::json unordered(const ordered_json& value) { return value; }

TEST(LoadConfig, SeedsAMissingFileFromThePackagedExampleOwnerOnly) {
  TempDir dir;
  // Two directory levels are absent here, so load_config has to create the parents before it can
  // write the file.
  const fs::path path = dir / "fresh" / "config" / "settings.yaml";

  const ordered_json config = load_config(path);

  const auto example = find_resource("settings.yaml.example");
  ASSERT_TRUE(example.has_value());
  // The bytes are compared, not the parsed values: the seed has to be a plain copy, which keeps
  // the example's comments and layout.
  EXPECT_EQ(read_file(path), std::string(*example));
  EXPECT_EQ(mode_of(path), 0600u);
  // Only the innermost created directory, "config", is checked for its mode.
  EXPECT_EQ(mode_of(path.parent_path()), 0700u);
  // ordered_json keeps its keys in a sequence, so this equality also demands the same key order.
  EXPECT_EQ(config, parse_yaml_text(*example));
}

// The example is what every new install runs with: it must read back to the
// documented defaults (with /mcp on, which is what an install is for, and
// the settings page on, which the approval pages link to) and carry no
// rules.
TEST(LoadConfig, PackagedExampleHoldsTheDefaults) {
  const ordered_json example = parse_yaml_text(*find_resource("settings.yaml.example"));
  EXPECT_EQ(example["logging"]["level"], "INFO");
  EXPECT_EQ(example["logging"]["file"], "logs/corvane.log");
  EXPECT_EQ(example["web"]["port"], 8765);
  EXPECT_EQ(example["web"]["mcp"]["enabled"], true);
  // Comparing a whole section, not single keys, makes an added, dropped or reordered key fail as
  // well as a changed value.
  EXPECT_EQ(example["web"]["settings"], ordered_json({{"enabled", true}, {"allow_quit", true}}));
  EXPECT_EQ(example["web"]["notifications"], ordered_json({{"enabled", true}, {"detail", "minimal"}}));
  // JSON numbers compare by value across integer and floating types, so 30 in the YAML would equal
  // 30.0 here.
  EXPECT_EQ(example["web"]["approvals"],
            ordered_json({{"hold_window_seconds", 30.0},
                          {"pending_ttl_seconds", 900.0},
                          {"ledger_ttl_seconds", 300.0},
                          {"max_pending", 50},
                          {"max_pending_per_principal", 20},
                          {"adaptive_hold", true}}));
  EXPECT_EQ(example["update_check"], ordered_json({{"enabled", true}, {"include_beta", false}}));
  EXPECT_EQ(example["pii_detection"], ordered_json({{"enabled", true},
                                                    {"detect_ip_addresses", true},
                                                    {"detect_financial_figures", true},
                                                    {"audit_match_details", false}}));
  // The count is pinned first, since the loop below would pass without checking anything on an
  // empty mapping.
  ASSERT_EQ(example["connectors"].size(), 11u);
  for (const auto& [name, section] : example["connectors"].items()) {
    SCOPED_TRACE(name);
    EXPECT_EQ(section, ordered_json({{"enabled", true}}));
  }
  EXPECT_TRUE(policy::compile_rules_from_config(example).empty());
  // The empty list has to be written out in the file; the compiled result above could not tell it
  // from rules that yield nothing.
  EXPECT_EQ(example["auto_accept"]["rules"], ordered_json::array());
}

TEST(LoadConfig, ReadsExistingFilesAndRefusesOtherTopLevels) {
  struct Case {
    std::string name;
    std::string text;
    std::optional<ordered_json> expected;  // none: refused
    std::string error;                     // a fragment of the refusal
  };
  TempDir dir;
  const fs::path path = dir / "settings.yaml";
  // Empty and comment-only texts must give an empty object, not null. The syntax error case asks
  // only for the path in the message, leaving the parser's wording open. The NUL text is built
  // with a count because a string literal would end at its first NUL. In the Latin-1 text the byte
  // E9 would open a three-byte UTF-8 sequence, but the "s" after it cannot continue one, and FF
  // and FE occur nowhere in UTF-8.
  const std::vector<Case> cases = {
      {"empty file", "", ordered_json::object(), ""},
      {"only comments", "# nothing here\n", ordered_json::object(), ""},
      {"a mapping", "web:\n  port: 9000\n", ordered_json({{"web", {{"port", 9000}}}}), ""},
      {"a list", "- a\n- b\n", std::nullopt, "Config file " + path.string() + " did not parse to a mapping"},
      {"a scalar", "just text\n", std::nullopt, "Config file " + path.string() + " did not parse to a mapping"},
      {"a syntax error", "web: [unclosed\n", std::nullopt, path.string()},
      // Not text: each would read as an empty document and start on every default.
      {"three NUL bytes", std::string(3, '\0'), std::nullopt,
       "Could not read the file " + path.string() + ": it holds a NUL byte at offset 0"},
      {"a UTF-16 mark alone", "\xFF\xFE", std::nullopt,
       "Could not read the file " + path.string() + ": it is not UTF-8 text"},
      {"the other UTF-16 mark alone", "\xFE\xFF", std::nullopt,
       "Could not read the file " + path.string() + ": it is not UTF-8 text"},
      {"Latin-1 text", "web:\n  detail: r\xE9sum\xE9\n", std::nullopt,
       "Could not read the file " + path.string() + ": it is not UTF-8 text"},
      {"a UTF-8 mark alone is an empty text", "\xEF\xBB\xBF", ordered_json::object(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path, c.text);
    if (c.expected) {
      EXPECT_EQ(load_config(path), *c.expected);
    } else {
      try {
        load_config(path);
        // ADD_FAILURE throws nothing and does not return, so the remaining cases still run after a
        // missing refusal.
        ADD_FAILURE() << "no refusal";
      } catch (const InvalidValueError& e) {
        EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
      }
    }
    EXPECT_EQ(read_file(path), c.text) << "an existing file is never rewritten";
  }
}

// A dangling link used to read as a missing file: the example replaced the
// link and the daemon started on the example's values without a word.
TEST(LoadConfig, RefusesALinkOrSpecialFileAndLeavesItInPlace) {
  TempDir dir;
  const fs::path path = dir / "settings.yaml";
  struct Case {
    const char* name;
    // Puts the special file at the path. It must run after the previous case's file is removed, as
    // neither a link nor a FIFO can be created over an existing name.
    std::function<void()> make;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"a dangling link", [&] { fs::create_symlink(dir / "gone.yaml", path); },
       "it is a symbolic link (to " + (dir / "gone.yaml").string() + "), not a regular file"},
      {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", path); },
       "it is a symbolic link (to /dev/zero), not a regular file"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
       "it is a FIFO (a named pipe), not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes a link itself and not its target, so /dev/zero is untouched. On the first pass
    // nothing is there, which fs::remove answers with false instead of throwing.
    fs::remove(path);
    c.make();
    // symlink_status does not follow links. Plain status would report the dangling link as not
    // found, and the check after the load could not tell a kept link from a lost one.
    const auto type = fs::symlink_status(path).type();
    try {
      // The type has to be found out before any blocking read: opening a FIFO with no writer
      // waits, and /dev/zero never ends, so a regression may show as a hang here.
      load_config(path);
      ADD_FAILURE() << "read";
    } catch (const InvalidValueError& e) {
      EXPECT_EQ(std::string(e.what()), "Could not read the file " + path.string() + ": " + c.reason + ".");
    }
    EXPECT_EQ(fs::symlink_status(path).type(), type) << "replaced";
    // Writing through the dangling link would have created its target.
    EXPECT_FALSE(fs::exists(dir / "gone.yaml"));
  }
}

// A save that died between writing its temporary file and renaming it left
// a copy of the settings beside them for good.
TEST(LoadConfig, RemovesTheTemporaryFilesOfInterruptedSaves) {
  testing::LogCapture log;
  TempDir dir;
  const fs::path path = dir / "settings.yaml";
  write_file(path, "web:\n  port: 9000\n");
  // The child exists only to supply the process id of a process that has ended.
  const pid_t dead = ::fork();
  // _exit skips the exit handlers and buffered output that the child inherited from the test
  // program.
  if (dead == 0) ::_exit(0);
  ASSERT_GT(dead, 0);
  // Until it is reaped, an ended child stays in the process table as a zombie, and a probe of its
  // id would still find it.
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
  // The writer's process id sits inside the name: with id 4321 it is
  // .settings.yaml.4321.0123456789abcdef.tmp. That id is the sole difference between the two
  // leftovers' names.
  const std::string orphan = ".settings.yaml." + std::to_string(dead) + ".0123456789abcdef.tmp";
  const std::string ours = ".settings.yaml." + std::to_string(::getpid()) + ".0123456789abcdef.tmp";
  write_file(dir / orphan, "web:\n  port: 1\n");
  write_file(dir / ours, "web:\n  port: 2\n");

  // The three files hold different ports (9000, 1 and 2), so a value taken from a leftover would
  // show.
  EXPECT_EQ(load_config(path), ordered_json({{"web", {{"port", 9000}}}}));
  EXPECT_FALSE(fs::exists(dir / orphan));
  EXPECT_TRUE(fs::exists(dir / ours)) << "this process's own save may still be under way";
  EXPECT_TRUE(log.contains("Removed " + (dir / orphan).string() + ", left by an interrupted save of the settings"));
}

TEST(LoadConfig, TheNotAMappingRefusalIsAConfigurationError) {
  TempDir dir;
  write_file(dir / "settings.yaml", "- a\n");
  // A list is caught as InvalidValueError in the table above, so the thrown type has to answer to
  // both handlers.
  EXPECT_THROW(load_config(dir / "settings.yaml"), ConfigurationError);
}

class SettingsMigration : public ::testing::Test {
 protected:
  fs::path path() const { return dir_ / "settings.yaml"; }
  fs::path backup() const { return dir_ / "settings.yaml.bak"; }
  // Reads the disk anew on each call, so calling it twice in a test stands for two starts of the
  // daemon.
  ordered_json migrate_file() { return migrate_settings_to_policy_v2(load_config(path()), path()); }

  TempDir dir_;
  // Captures from the fixture's construction on, so a check that something was not logged covers
  // the whole test.
  testing::LogCapture logs_;
};

TEST_F(SettingsMigration, RewritesAnOldFormatFileOnceWithABackup) {
  const std::string original =
      "auto_accept_rules:\n"
      "  drive.read_file_contents:\n"
      "    - rule: approved_folder\n"
      "      value: [F]\n"
      "web:\n"
      "  port: 8765\n";
  write_file(path(), original);

  const ordered_json migrated = migrate_file();

  EXPECT_EQ(read_file(backup()), original);
  EXPECT_EQ(mode_of(path()), 0600u);
  // The file comes back with sorted keys while the returned mapping keeps its own order, hence the
  // comparison without order.
  EXPECT_EQ(unordered(load_yaml_file(path())), unordered(migrated));
  EXPECT_EQ(migrated["web"]["port"], 8765);
  EXPECT_EQ(policy::compile_rules_from_config(migrated).size(), 1u);
  EXPECT_TRUE(logs_.contains("Auto-accept config migrated to the policy v2 on-disk format (1 rule(s)); original "
                             "backed up to " + path().string() + ".bak"));

  // The second start finds the marker: nothing is written or copied again.
  const std::string after_first = read_file(path());
  // With the first backup gone, a file at that path after the next call can only be a second copy.
  fs::remove(backup());
  EXPECT_EQ(unordered(migrate_file()), unordered(migrated));
  EXPECT_EQ(read_file(path()), after_first);
  EXPECT_FALSE(fs::exists(backup()));
}

TEST_F(SettingsMigration, CurrentFormatFilesAreLeftAlone) {
  const std::string text = "auto_accept:\n  version: 2\n  rules: []\nweb:\n  port: 8765\n";
  write_file(path(), text);
  const ordered_json before = load_config(path());

  EXPECT_EQ(migrate_file(), before);
  EXPECT_EQ(read_file(path()), text);
  EXPECT_FALSE(fs::exists(backup()));
  // The word occurs in the messages of both migrations, so its absence rules out either one.
  EXPECT_FALSE(logs_.contains("migrated"));
}

TEST_F(SettingsMigration, TheTelegramKeyMoveIsWrittenWithoutABackup) {
  // The file already has version 2 and the marker, so the format conversion has nothing to do and
  // the key move is tested alone.
  write_file(path(),
             "auto_accept:\n  version: 2\n  rules: []\n"
             "auto_accept_rules:\n  telegram.search_messages:\n    - rule: approved_chats\n      value: [A]\n"
             "migrated_to_policy_v2: true\n");

  const ordered_json migrated = migrate_file();

  EXPECT_FALSE(fs::exists(backup()));
  EXPECT_EQ(unordered(load_yaml_file(path())), unordered(migrated));
  EXPECT_TRUE(migrated["auto_accept_rules"].contains("telegram.read_chat_messages"));
  EXPECT_TRUE(logs_.contains(
      "Auto-accept config migrated: telegram.search_messages rules moved onto telegram.read_chat_messages"));
}

TEST_F(SettingsMigration, AFailedWriteIsLoggedAndTheMigratedMappingStillReturned) {
  write_file(path(), "auto_accept_rules:\n  drive.read_file_contents:\n    - rule: approved_folder\n      value: [F]\n");
  const ordered_json config = load_config(path());
  // The file's place is taken by a directory: the atomic rename must fail.
  fs::remove(path());
  // A regular file cannot be renamed over a directory, and the entry inside also keeps a plain
  // remove from clearing the way.
  fs::create_directory(path());
  write_file(path() / "occupied", "x");

  // Called directly with the mapping loaded earlier, since migrate_file would try to load the
  // directory.
  const ordered_json migrated = migrate_settings_to_policy_v2(config, path());

  EXPECT_EQ(policy::compile_rules_from_config(migrated).size(), 1u);
  EXPECT_TRUE(logs_.contains("Could not persist auto-accept config migration: "));
  // The success message must not appear when nothing was saved.
  EXPECT_FALSE(logs_.contains("migrated to the policy v2 on-disk format"));
}

// A rule of the settings file that is not applied as written is named at
// start with why: one on a public suffix, one whose scope governs none of
// its keys (it matches nothing), one whose old condition never fails on its
// key, and one that governs only some of them;
// a rule applied as written is not named.
TEST(WarnUnheldRules, NamesEachRuleNotAppliedAsWritten) {
  // Builds a rule without conditions; r-condition below is spelled out because it needs one.
  const auto rule = [](std::string id, std::string predicate, nlohmann::json value, std::set<std::string> keys) {
    return policy::PolicyRule{std::move(id), std::move(predicate), std::move(value), std::move(keys), {}};
  };
  const std::vector<policy::PolicyRule> rules = {
      rule("r-suffix", "trusted_sender_domain", nlohmann::json::array({"org"}), {"gmail.read_message"}),
      rule("r-nothing", "always_allow", nullptr, {"telegram.send_message"}),
      rule("r-partly", "always_allow", nullptr, {"gmail.create_draft", "gmail.create_filter"}),
      rule("r-fine", "always_allow", nullptr, {"gmail.create_draft"}),
      policy::PolicyRule{"r-condition", "always_allow", nullptr, {"slack.send_message"},
                         {{"no_contact_info_change", nullptr}}},
  };
  testing::LogCapture log;
  warn_unheld_rules(rules, "/home/me/settings.yaml");
  EXPECT_TRUE(log.contains("The auto-accept rule r-suffix (Gmail - sender domain org: allow read) "
                           "in /home/me/settings.yaml is not applied: 'org' is a public suffix"));
  EXPECT_TRUE(log.contains(
      "The auto-accept rule r-nothing (Telegram - anything: allow nothing) in /home/me/settings.yaml is not applied "
      "as written: it matches nothing: the scope 'always_allow' governs read, draft, and 'telegram.send_message' is "
      "send. Remove it on the settings page or from the file."));
  // One of the two keys holds: create_draft is a draft action the scope governs, create_filter is
  // not, so the rule's title still says "allow draft" and the message names just the other key.
  EXPECT_TRUE(log.contains(
      "The auto-accept rule r-partly (Gmail - anything: allow draft) in /home/me/settings.yaml is not applied as "
      "written: it allows nothing through gmail.create_filter: the scope 'always_allow' governs read, draft, and "
      "'gmail.create_filter' is configure. Remove it on the settings page or from the file."));
  // An old condition that never fails on the key would admit every call.
  EXPECT_TRUE(log.contains(
      "The auto-accept rule r-condition (Slack - anything: allow nothing - when no contact info change) in "
      "/home/me/settings.yaml is not applied as written: it matches nothing: the condition 'no_contact_info_change' "
      "never fails on 'slack.send_message', whose calls carry nothing it reads, so the rule would allow every such "
      "call whatever its dialog names. Remove it on the settings page or from the file."));
  // r-fine is the half of r-partly that holds, with the same scope and key.
  EXPECT_FALSE(log.contains("r-fine"));
}

}  // namespace
}  // namespace corvane::daemon
