/*
 * Checks policy rules along their whole path: how a rule gets its id, how entries of the
 * auto_accept settings section become rules, and how rules are merged, told apart by effect and
 * written back. Ids come from a canonical text in Python's literal notation, so the literal
 * writers are pinned here beside the ids. Tests of the reader start from raw JSON entries, while
 * others build their rules with make_rule. The reader drops what it cannot use,
 * unusable_rule_entries names it and rules_section carries it over, so the three have to agree on
 * what a usable entry is.
 */
#include "corvane/policy/store.hpp"

#include <gtest/gtest.h>

#include "corvane/policy/rule_literal.hpp"
#include "corvane/settings/settings_yaml.hpp"
#include "corvane/policy/rule_printer.hpp"
#include "test_support.hpp"

namespace corvane::policy {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// An empty id is filled in from the rule itself. A given id is kept even when it does not fit the
// content, which is how later tests get rules with a stale or custom id.
PolicyRule make_rule(std::string predicate, json value, std::set<std::string> operations,
                     RuleConditions conditions = {}, std::string id = "") {
  // The parameters are moved from here, so the lines below must read rule and not the parameters.
  PolicyRule rule{std::move(id), std::move(predicate), std::move(value), std::move(operations), std::move(conditions)};
  if (rule.id.empty()) rule.id = rule_id_for_rule(rule);
  return rule;
}

// Both the canonical text and the id are compared, so a failure shows whether the text changed or
// only the step from text to id. An id is "r-" and ten hexadecimal digits; any change to the text
// gives rules already stored a different id.
TEST(RuleId, MatchesTheStoredIds) {
  struct Case {
    std::string predicate;
    json value;
    RuleConditions conditions;
    std::string canonical;
    std::string id;
  };
  // A braced value such as {"b", "a"} becomes a JSON list, and nullptr or 12345 stays a bare
  // value. List elements are first written as literals, then sorted, then written again as texts.
  // So {-100123, "42"} gives the texts -100123 and '42', and the second comes first because a
  // single quote (0x27) sorts before a minus sign (0x2d). Conditions are not sorted or turned into
  // texts this way: 30 and "30" stay distinct.
  const std::vector<Case> cases = {
      // The documented examples.
      {"i_am_owner", nullptr, {}, R"(('i_am_owner', None, ()))", "r-1c288444c6"},
      {"approved_folder", {"1abc"}, {}, R"(('approved_folder', ("'1abc'",), ()))", "r-33dc462c28"},
      {"approved_folder", {"b", "a"}, {}, R"(('approved_folder', ("'a'", "'b'"), ()))", "r-b6563d599d"},
      {"always_allow",
       nullptr,
       {{"no_external_attendees", nullptr}},
       R"(('always_allow', None, (('no_external_attendees', None),)))",
       "r-b11dc6b96e"},
      // Quotes inside values are quoted twice: once as an element, once as a text.
      {"approved_folder",
       {"it's", "say \"hi\"", "both'\""},
       {},
       R"(('approved_folder', ('"it\'s"', '\'both\\\'"\'', '\'say "hi"\''), ()))",
       "r-6f872325a1"},
      {"trusted_sender_domain",
       {"ex\xc3\xa4mple.com", "tab\there"},
       {},
       "('trusted_sender_domain', (\"'ex\xc3\xa4mple.com'\", \"'tab\\\\there'\"), ())",
       "r-02c6c42523"},
      {"always_allow", nullptr, {{"older_than_days", 30}}, R"(('always_allow', None, (('older_than_days', 30),)))",
       "r-9e2a9f5893"},
      {"always_allow",
       nullptr,
       {{"older_than_days", "30"}, {"no_attachments", nullptr}},
       R"(('always_allow', None, (('older_than_days', '30'), ('no_attachments', None))))",
       "r-3f263c22f0"},
      // Values migrated from the old format: a bare number or text.
      {"approved_chats", 12345, {}, R"(('approved_chats', 12345, ()))", "r-771190c099"},
      {"approved_channel", "C1", {}, R"(('approved_channel', 'C1', ()))", "r-a8edbc1035"},
      {"approved_chats", {-100123, "42"}, {}, R"(('approved_chats', ("'42'", '-100123'), ()))", "r-44419b32f9"},
      {"x",
       nullptr,
       {{"l", {"a", 1, true, nullptr, 1.5}}},
       R"(('x', None, (('l', ['a', 1, True, None, 1.5]),)))",
       "r-50d1d0689d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.canonical);
    EXPECT_EQ(canonical_rule_text(c.predicate, c.value, c.conditions), c.canonical);
    EXPECT_EQ(rule_id_for(c.predicate, c.value, c.conditions), c.id);
  }
}

// The two rules differ in their operations and in the order of the list, and must still share an
// id. merge_rules depends on the same notion of equal meaning.
TEST(RuleId, IgnoresOperationsAndListOrderButNotValueShape) {
  const auto a = make_rule("approved_folder", {"x", "y"}, {"drive.read_file_contents"});
  const auto b = make_rule("approved_folder", {"y", "x"}, {"sheets.read_values", "drive.download_file"});
  EXPECT_EQ(rule_id_for_rule(a), rule_id_for_rule(b));
  // A bare text is written as 'x' and a list of one as ("'x'",), so the two canonical texts
  // differ. In the same way the number 1 and the text "1" differ by their quotes.
  EXPECT_NE(rule_id_for("approved_folder", "x", {}), rule_id_for("approved_folder", {"x"}, {}));
  EXPECT_NE(rule_id_for("approved_chats", 1, {}), rule_id_for("approved_chats", "1", {}));
}

// The canonical text is made of these literals, so a different quote or escape here would change
// ids. Double quotes are chosen only when the text holds a single quote and no double quote; with
// both present, single quotes are used and the inner one is escaped.
TEST(RuleLiteral, WritesTextsAsTheStoredIdsExpect) {
  struct Case {
    std::string name;
    std::string input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"plain", "abc", "'abc'"},
      {"single quote", "it's", R"("it's")"},
      {"both quotes", "a'b\"c", R"('a\'b"c')"},
      {"double quote", "say \"hi\"", R"('say "hi"')"},
      {"backslash", "a\\b", R"('a\\b')"},
      {"whitespace escapes", "\t\n\r", R"('\t\n\r')"},
      {"controls and no-break space", std::string("\x00\x7f", 2) + "\xc2\x85\xc2\xa0", R"('\x00\x7f\x85\xa0')"},
      {"format, separators, private use, tags, noncharacter",
       "\xe2\x80\x8b\xe2\x80\xa8\xe3\x80\x80\xee\x80\x80\xf3\xa0\x80\x81\xf4\x8f\xbf\xbe",
       R"('\u200b\u2028\u3000\ue000\U000e0001\U0010fffe')"},
      {"unassigned", "\xcd\xb8\xf1\x90\x80\x80", R"('\u0378\U00050000')"},
      {"printable non-ASCII stays", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xe6\x97\xa5 x",
       "'\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xe6\x97\xa5 x'"},
      {"bytes that are not UTF-8", "a\xff\xe2\x82", R"('a\udcff\udce2\udc82')"},
      {"empty", "", "''"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(literal_text(c.input), c.expected);
  }
}

// The digits are the fewest that read back as the same double. Exponents appear from 1e16 upwards
// and below 0.0001, so 1e15 is written out in full while 1e16 becomes 1e+16. The exponent has at
// least two digits, and negative zero keeps its sign.
TEST(RuleLiteral, WritesNumbersLikePythonRepr) {
  const std::vector<std::pair<double, std::string>> cases = {
      {1.0, "1.0"},        {0.1, "0.1"},       {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},            {1e-05, "1e-05"},
      {0.0001, "0.0001"},  {123456789012345678.0, "1.2345678901234568e+17"},
      {-0.0, "-0.0"},      {1e22, "1e+22"},    {12345.678, "12345.678"},
      {2.5e-10, "2.5e-10"}};
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(expected);
    EXPECT_EQ(float_repr(value), expected);
  }
  EXPECT_EQ(literal_of(json(-7)), "-7");
  // The largest unsigned 64-bit value: passing it through a signed integer or a double would
  // change its digits.
  EXPECT_EQ(literal_of(json(18446744073709551615ULL)), "18446744073709551615");
  EXPECT_EQ(literal_of(json{{"k", {1, "v"}}}), "{'k': [1, 'v']}");
  EXPECT_EQ(literal_sequence({}), "()");
  // The items are already literals and go in unquoted. A sequence of one needs the trailing comma,
  // since in Python (1) is just the number 1.
  EXPECT_EQ(literal_sequence({"1"}), "(1,)");
}

// Each dropped mapping differs from a good entry in one key, so a failure points at the check for
// that key.
TEST(Store, DropsEntriesThatFailAnyCheck) {
  // The empty list is spelled out because an empty pair of braces would not give a JSON array.
  const ordered_json good = {{"id", "r-1"}, {"predicate", "approved_folder"}, {"value", {"F"}},
                             {"operations", {"drive.read_file_contents"}}, {"conditions", ordered_json::array()}};
  const auto with = [&](const std::string& key, const ordered_json& value) {
    ordered_json entry = good;
    entry[key] = value;
    return entry;
  };
  const auto without = [&](const std::string& key) {
    ordered_json entry = good;
    entry.erase(key);
    return entry;
  };
  // The braces follow nlohmann's rule: a list whose elements are all pairs led by a text becomes a
  // mapping, anything else stays a list. So {{"not_private", nullptr}} is a mapping here, while
  // {{1, "x"}} and {{"older_than_days", 30, "x"}} are lists holding one malformed condition.
  const std::vector<std::pair<std::string, ordered_json>> dropped = {
      {"text entry", "approved_folder"},
      {"list entry", ordered_json::array({good})},
      {"null entry", nullptr},
      {"number entry", 3},
      {"no id", without("id")},
      {"empty id", with("id", "")},
      {"numeric id", with("id", 7)},
      {"no predicate", without("predicate")},
      {"empty predicate", with("predicate", "")},
      {"list predicate", with("predicate", {"approved_folder"})},
      {"no operations", without("operations")},
      {"empty operations", with("operations", ordered_json::array())},
      {"text operations", with("operations", "drive.read_file_contents")},
      {"non-text operation", with("operations", {"drive.read_file_contents", 5})},
      {"null operation", with("operations", {nullptr})},
      {"operations mapping", with("operations", {{"drive.read_file_contents", true}})},
      {"three-element condition", with("conditions", {{"older_than_days", 30, "x"}})},
      {"one-element condition", with("conditions", {{"not_private"}})},
      {"condition led by a number", with("conditions", {{1, "x"}})},
      {"condition as a mapping", with("conditions", {{{"name", "not_private"}}})},
      {"conditions as text", with("conditions", "not_private")},
      {"conditions as mapping", with("conditions", {{"not_private", nullptr}})},
  };
  for (const auto& [name, entry] : dropped) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(rule_from_dict(entry).has_value());
  }

  // Reading checks shape, not names: an unknown predicate or condition still gives a rule. Missing
  // and null conditions are both accepted. The unknown condition spells out its arrays, since
  // plain braces would turn the pair into a mapping.
  const std::vector<std::pair<std::string, ordered_json>> kept = {
      {"complete", good},
      {"conditions missing", without("conditions")},
      {"conditions null", with("conditions", nullptr)},
      {"value missing", without("value")},
      {"value a mapping", with("value", {{"a", 1}})},
      {"unknown predicate", with("predicate", "no_such_scope")},
      {"unknown condition", with("conditions", ordered_json::array({ordered_json::array({"no_such", nullptr})}))},
  };
  for (const auto& [name, entry] : kept) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(rule_from_dict(entry).has_value());
  }
  // A missing value reads as null, the same value a rule without arguments carries.
  auto no_value = rule_from_dict(without("value"));
  ASSERT_TRUE(no_value);
  EXPECT_TRUE(no_value->value.is_null());
}

TEST(Store, CompilesOnlyWellFormedSections) {
  const ordered_json rule_a = {{"id", "r-a"}, {"predicate", "always_allow"}, {"operations", {"gmail.create_draft"}}};
  const ordered_json rule_b = {{"id", "r-b"}, {"predicate", "i_am_owner"}, {"operations", {"drive.download_file"}}};
  const ordered_json broken = {{"id", ""}, {"predicate", "i_am_owner"}, {"operations", {"x"}}};

  // A wrong shape at any level, from the whole settings down to the rule list, gives no rules and
  // does not throw.
  const std::vector<std::pair<std::string, ordered_json>> empty = {
      {"not a mapping", ordered_json::array({rule_a})},
      {"no section", ordered_json::object()},
      {"section a list", {{"auto_accept", ordered_json::array({rule_a})}}},
      {"rules a mapping", {{"auto_accept", {{"version", 2}, {"rules", {{"r-a", rule_a}}}}}}},
      {"rules missing", {{"auto_accept", {{"version", 2}}}}},
  };
  for (const auto& [name, settings] : empty) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(compile_rules_from_config(settings).empty());
  }

  // Bad entries are skipped one by one, so the good rules around them survive. The version is 3
  // here, while the writer stores 2, and the rules are read all the same.
  const ordered_json settings = {
      {"auto_accept", {{"version", 3}, {"rules", ordered_json::array({rule_b, broken, "junk", rule_a})}}}};
  const auto rules = compile_rules_from_config(settings);
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0].id, "r-b");  // file order, the stored id kept
  EXPECT_EQ(rules[1].id, "r-a");
}

// A hand-written entry the reader cannot use is named and never applied,
// and a writer that stores new rules keeps it, as written, with whatever
// else the person put in the section.
TEST(Store, UnusableEntriesAreNamedAndKeptByTheWriter) {
  const ordered_json good = {{"id", "r-a"}, {"predicate", "i_am_owner"}, {"operations", {"drive.download_file"}}};
  // The key is scope where the reader looks for predicate, so the entry has an id and operations
  // but counts as having no predicate.
  const ordered_json typo = {{"id", "r-typo"}, {"scope", "i_am_owner"}, {"operations", {"drive.download_file"}}};
  const ordered_json no_id = {{"predicate", "i_am_owner"}, {"operations", {"drive.write_file"}}};
  const ordered_json no_operations = {{"id", "r-c"}, {"predicate", "i_am_owner"}};
  const ordered_json bad_condition = {
      {"id", "r-d"}, {"predicate", "i_am_owner"}, {"operations", {"x"}}, {"conditions", {{"a", 1, 2}}}};
  const ordered_json settings = {
      {"auto_accept",
       {{"rules", ordered_json::array({typo, good, "junk", no_id, no_operations, bad_condition})},
        {"note", "mine"}}}};

  // Positions count from 1 over the whole list, usable entries included: good stands second, so
  // "junk" is number 3.
  const struct {
    std::size_t position;
    ordered_json entry;
    std::string reason;
  } expected[] = {
      {1, typo, "it has no predicate"},
      {3, "junk", "it is not a mapping"},
      {4, no_id, "it has no id"},
      {5, no_operations, "it has no operations, or they are not a non-empty list of texts"},
      {6, bad_condition, "it has conditions that are not a list of [name, value] pairs"},
  };
  const auto named = unusable_rule_entries(settings);
  // This has to stop the test on a mismatch, because the loop below uses the length of named to
  // index expected.
  ASSERT_EQ(named.size(), std::size(expected));
  for (std::size_t i = 0; i < named.size(); ++i) {
    SCOPED_TRACE(expected[i].reason);
    EXPECT_EQ(named[i].position, expected[i].position);
    EXPECT_EQ(named[i].entry, expected[i].entry);
    EXPECT_EQ(named[i].reason, expected[i].reason);
  }
  ASSERT_EQ(compile_rules_from_config(settings).size(), 1u);

  const PolicyRule added = make_rule("approved_folder", {"F"}, {"drive.write_file"});
  // The entry good is both in the settings and in the rules passed in, yet the section must hold
  // it once.
  const ordered_json section = rules_section(settings, {*rule_from_dict(good), added});
  EXPECT_EQ(section["version"], 2);
  EXPECT_EQ(section["note"], "mine");
  // Rules come first, in the order passed, then the unusable entries in file order. The expected
  // value uses the written form of good, because good itself leaves out its conditions.
  EXPECT_EQ(section["rules"], ordered_json::array({rule_to_dict(*rule_from_dict(good)), rule_to_dict(added), typo,
                                                   "junk", no_id, no_operations, bad_condition}));
  // Written and read back, they are still named and still give no rule.
  ordered_json written = settings;
  written["auto_accept"] = section;
  EXPECT_EQ(unusable_rule_entries(written).size(), std::size(expected));
  EXPECT_EQ(compile_rules_from_config(written).size(), 2u);
}

// A section or rule list of the wrong shape gives no rule; a writer keeps
// it whole as one entry rather than writing over it.
TEST(Store, ASectionOfTheWrongShapeIsKeptWhole) {
  const PolicyRule added = make_rule("approved_folder", {"F"}, {"drive.write_file"});
  const struct {
    const char* name;
    ordered_json settings;
    ordered_json kept;
    std::string reason;
  } cases[] = {
      {"rules a mapping",
       {{"auto_accept", {{"rules", {{"r-a", {{"predicate", "x"}}}}}}}},
       {{"r-a", {{"predicate", "x"}}}},
       "the rules of the auto_accept section are not a list"},
      {"section a list",
       {{"auto_accept", ordered_json::array({"x"})}},
       ordered_json::array({"x"}),
       "the auto_accept section is not a mapping"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto named = unusable_rule_entries(c.settings);
    ASSERT_EQ(named.size(), 1u);
    // Position 0 stands for the section or list as a whole, as entries inside a list count from 1.
    EXPECT_EQ(named[0].position, 0u);
    EXPECT_EQ(named[0].reason, c.reason);
    // The misplaced content becomes a single element and is not spliced in: for the section ["x"]
    // the list ends with ["x"], not with "x".
    EXPECT_EQ(rules_section(c.settings, {added})["rules"], ordered_json::array({rule_to_dict(added), c.kept}));
  }
  // A missing section or rule list is simply empty, with nothing to name.
  EXPECT_TRUE(unusable_rule_entries(ordered_json{{"auto_accept", {{"version", 2}}}}).empty());
  EXPECT_TRUE(unusable_rule_entries(ordered_json::object()).empty());
}

TEST(Store, SectionRoundTripsThroughTheSettingsFile) {
  // The values are picked to be easily damaged in YAML: the texts "true" and "1" must not come
  // back as a boolean and a number, 12345 must stay a number, and the custom id must not be
  // recomputed.
  const std::vector<PolicyRule> rules = {
      make_rule("approved_sandbox_folder", {"1abc"}, {"sheets.write_range", "drive.write_file"}),
      make_rule("always_allow", nullptr, {"calendar.read_event_details"},
                {{"no_external_attendees", nullptr}, {"older_than_days", 30}}),
      make_rule("approved_chats", 12345, {"telegram.send_message"}, {}, "r-custom"),
      make_rule("label_match", {"\xc3\xa9t\xc3\xa9", "true", "1"}, {"gmail.read_message"}),
  };
  ordered_json settings = {{"web", {{"port", 8765}}}, {"migrated_to_policy_v2", true}};
  settings["auto_accept"] = rules_to_config(rules);

  // This reference points into settings, so no key may be added to settings while it is in use:
  // ordered_json keeps its members in a vector, which can move them.
  const ordered_json& first = settings["auto_accept"]["rules"][0];
  EXPECT_EQ(settings["auto_accept"]["version"], 2);
  // Operations are held in a std::set, so they are written in ascending order whatever order the
  // rule was given.
  EXPECT_EQ(first["operations"], ordered_json({"drive.write_file", "sheets.write_range"}));
  EXPECT_EQ(first["conditions"], ordered_json::array());
  EXPECT_EQ(first["id"], "r-0d02483a7d");
  EXPECT_EQ(settings["auto_accept"]["rules"][1]["conditions"],
            ordered_json::array({ordered_json::array({"no_external_attendees", nullptr}),
                                 ordered_json::array({"older_than_days", 30})}));

  testing::TempDir dir;
  // The test does not create the config directory, so the writer has to.
  const auto path = dir / "config" / "settings.yaml";
  write_settings_file(path, settings);
  // Read and write for the owner, nothing for group or others.
  EXPECT_EQ(testing::mode_of(path), 0600u);
  const std::string text = testing::read_file(path);
  // Keys ascending, block style, non-ASCII as it is.
  EXPECT_LT(text.find("auto_accept:"), text.find("migrated_to_policy_v2:"));
  EXPECT_LT(text.find("migrated_to_policy_v2:"), text.find("web:"));
  EXPECT_LT(text.find("conditions:"), text.find("id:"));
  EXPECT_NE(text.find("\xc3\xa9t\xc3\xa9"), std::string::npos);
  // A brace would mean a mapping written in flow style. An empty list may still appear as square
  // brackets.
  EXPECT_EQ(text.find('{'), std::string::npos) << text;

  EXPECT_EQ(compile_rules_from_config(load_yaml_file(path)), rules);
}

// Rules one and three combine, as do two and four. The fifth has the value of the fourth but
// carries a condition, so it stays apart and three rules remain, in the order of first appearance.
TEST(Store, MergesRulesOfEqualMeaning) {
  const auto merged = merge_rules({
      make_rule("approved_sandbox_folder", {"F"}, {"drive.write_file"}, {}, "r-stale"),
      make_rule("approved_folder", {"b", "a"}, {"drive.read_file_contents"}),
      make_rule("approved_sandbox_folder", {"F"}, {"sheets.write_range"}, {}, "r-other"),
      make_rule("approved_folder", {"a", "b"}, {"sheets.read_values"}),
      make_rule("approved_folder", {"a", "b"}, {"sheets.read_values"}, {{"not_shared_drive", nullptr}}),
  });
  ASSERT_EQ(merged.size(), 3u);
  EXPECT_EQ(merged[0].predicate, "approved_sandbox_folder");
  EXPECT_EQ(merged[0].operations, (std::set<std::string>{"drive.write_file", "sheets.write_range"}));
  // The merged rule gets the id computed from its content; neither "r-stale" nor "r-other"
  // survives.
  EXPECT_EQ(merged[0].id, rule_id_for("approved_sandbox_folder", {"F"}, {}));
  EXPECT_EQ(merged[1].value, json({"b", "a"}));  // the first one's order
  EXPECT_EQ(merged[1].operations, (std::set<std::string>{"drive.read_file_contents", "sheets.read_values"}));
  EXPECT_EQ(merged[2].conditions.size(), 1u);
  EXPECT_TRUE(merge_rules({}).empty());
}

TEST(Store, TellsDestructiveAndSendRulesApart) {
  const auto read = make_rule("approved_channel", {"C1"}, {"slack.read_messages"});
  const auto destructive = make_rule("approved_sandbox_folder", {"F"}, {"sheets.write_range", "sheets.delete_dimensions"});
  const auto send = make_rule("approved_recipient", {"C1"}, {"slack.send_message"});
  // An operation with no known family puts the rule in no family, so it is not flagged below
  // either.
  const auto unknown = make_rule("always_allow", nullptr, {"no.such_operation"});

  EXPECT_EQ(verb_families(read), std::set<VerbFamily>{VerbFamily::Read});
  // Families are collected over all of a rule's operations, so one destructive operation among
  // others is enough to flag the rule.
  EXPECT_EQ(verb_families(destructive), (std::set<VerbFamily>{VerbFamily::Write, VerbFamily::Destructive}));
  EXPECT_TRUE(verb_families(unknown).empty());
  EXPECT_FALSE(is_destructive_or_send(read));
  EXPECT_TRUE(is_destructive_or_send(destructive));
  EXPECT_TRUE(is_destructive_or_send(send));

  ordered_json settings;
  settings["auto_accept"] = rules_to_config({read, send, unknown, destructive});
  const auto flagged = destructive_or_send_rules(settings);
  // Of the four rules, read and unknown are left out, and the other two keep their order in the
  // file.
  ASSERT_EQ(flagged.size(), 2u);
  EXPECT_EQ(flagged[0], send);
  EXPECT_EQ(flagged[1], destructive);
}

}  // namespace
}  // namespace corvane::policy
