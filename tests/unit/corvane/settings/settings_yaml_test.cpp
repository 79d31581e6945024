/*
 * Checks the YAML reader and writer for settings: text or a file goes in, ordered JSON comes out,
 * and dump_yaml turns it back into text. The tests cover how scalars get their types, the order of
 * keys, merge keys, and a round trip of values that are easily misread. Input that could lose or
 * distort settings must raise an InvalidValueError, whether through repeated keys, a second
 * document or bytes that are not UTF-8. Many of these messages are compared whole, with the source
 * name passed in or the file's path in them. The last tests bound the cost of reading: time per
 * key, file kind and size, and alias expansion.
 */
#include "corvane/settings/settings_yaml.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>
#include <nlohmann/json.hpp>

#include "corvane/errors.hpp"
#include "test_support.hpp"

namespace corvane {
namespace {

using nlohmann::ordered_json;
using testing::TempDir;

TEST(SettingsYaml, ResolvesScalarsByTheCoreSchema) {
  struct Case {
    std::string name;
    std::string yaml;
    ordered_json expected;
  };
  // The number forms follow YAML 1.2: 0o17 is 1*8 + 7 = 15, while 0777 is plain decimal 777 and
  // not octal. Quotes make a text of anything, and an explicit tag overrides both, so !!int '12'
  // is a number and !!str 12 a text.
  const std::vector<Case> cases = {
      {"plain null", "v: null", nullptr},
      {"tilde", "v: ~", nullptr},
      {"empty value", "v:", nullptr},
      {"true", "v: true", true},
      {"True", "v: True", true},
      {"FALSE", "v: FALSE", false},
      {"yes stays text under 1.2", "v: yes", "yes"},
      {"integer", "v: 42", 42},
      {"negative integer", "v: -7", -7},
      {"plus integer", "v: +7", 7},
      {"octal", "v: 0o17", 15},
      {"hex", "v: 0x1F", 31},
      {"leading zero decimal", "v: 0777", 777},
      {"float", "v: 1.5", 1.5},
      {"float exponent", "v: 1e3", 1000.0},
      {"float leading dot", "v: .5", 0.5},
      {"float trailing dot", "v: 2.", 2.0},
      {"inf", "v: -.inf", -HUGE_VAL},
      // Past the double range: the infinity or zero the text stands for, never 0 for 1e999.
      {"overflowing exponent", "v: 1e999", HUGE_VAL},
      {"negative overflowing exponent", "v: -1e999", -HUGE_VAL},
      {"underflowing exponent", "v: 1e-999", 0.0},
      {"double-quoted true", "v: \"true\"", "true"},
      {"single-quoted number", "v: '1'", "1"},
      {"quoted empty", "v: ''", ""},
      {"tagged str", "v: !!str 12", "12"},
      {"tagged int", "v: !!int '12'", 12},
      {"tagged float", "v: !!float 3", 3.0},
      {"version-like text", "v: 1.2.3", "1.2.3"},
      {"text with colon", "v: 'a: b'", "a: b"},
      {"non-ASCII", "v: \xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
      {"list", "v: [a, 1, null]", ordered_json::array({"a", 1, nullptr})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ordered_json parsed = parse_yaml_text(c.yaml);
    // An assertion, because operator[] below would insert a null for a missing "v" and let the
    // null rows pass.
    ASSERT_TRUE(parsed.contains("v"));
    EXPECT_EQ(parsed["v"], c.expected);
    // JSON equality ignores the kind of number, so 3 equals 3.0; comparing types catches a float
    // read as an integer or the reverse.
    EXPECT_EQ(parsed["v"].type(), c.expected.type());
  }
  // Kept out of the table because NaN does not equal itself.
  ordered_json nan = parse_yaml_text("v: .nan");
  EXPECT_TRUE(std::isnan(nan["v"].get<double>()));
}

TEST(SettingsYaml, KeepsKeyOrderAndEmptyDocumentsAreMappings) {
  ordered_json parsed = parse_yaml_text("zeta: 1\nalpha: 2\nmid: {b: 1, a: 2}\n");
  // The dump shows the order of keys at both levels, which must be that of the text and not
  // alphabetical.
  EXPECT_EQ(parsed.dump(), R"({"zeta":1,"alpha":2,"mid":{"b":1,"a":2}})");
  // A document without content would be null in plain YAML; an empty object lets callers look up
  // keys in it as in any other settings.
  EXPECT_EQ(parse_yaml_text(""), ordered_json::object());
  EXPECT_EQ(parse_yaml_text("# only a comment\n"), ordered_json::object());
}

TEST(SettingsYaml, RoundTripsTextsThatLookLikeOtherTypes) {
  ordered_json value = ordered_json::object();
  // Written without quotes, these would come back as another type, lose their outer spaces or fail
  // to parse, so the writer has to notice each one.
  const std::vector<std::string> tricky = {
      "true", "False", "null", "~", "", "1", "-3", "0x1F", "0o7", "1.5", ".inf", ".nan", "1e3", "yes", "off",
      " padded", "trailing ", "a: b", "- item", "# not a comment", "multi\nline", "tab\tinside", "quote'\"both",
      "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "[x]", "{y}", "&anchor", "*alias", "!tag", "%", "@at", "`tick"};
  for (std::size_t i = 0; i < tricky.size(); ++i) value["k" + std::to_string(i)] = tricky[i];
  // Keys need the same care as values: these two must be read back as the texts "true" and "1".
  value["true"] = "key that looks like a bool";
  value["1"] = "key that looks like a number";
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so a detour through floating point
  // would return ...992. 1.0 and 1e16 must stay floats although they are whole.
  value["numbers"] = ordered_json::array({0, -1, 9007199254740993LL, 1.0, 0.1, -2.5e-10, 1e16});
  value["flags"] = ordered_json::array({true, false, nullptr});
  value["empty_list"] = ordered_json::array();
  value["empty_map"] = ordered_json::object();
  // A list directly inside a list, and a mapping as a list item, are the nestings where block
  // indentation is easiest to get wrong.
  value["nested"] = {{"list", ordered_json::array({ordered_json::array({"a"}), {{"k", "v"}}})}};

  const std::string text = dump_yaml(value);
  ordered_json back = parse_yaml_text(text);
  EXPECT_EQ(back, value) << text;
  // Equality alone would let 1.0 come back as 1; the dumps differ in that case.
  EXPECT_EQ(back.dump(), value.dump()) << "types and key order must survive";
  // Non-ASCII is written as it is, not escaped.
  EXPECT_NE(text.find("\xc3\xa9\xe2\x82\xac"), std::string::npos) << text;
}

TEST(SettingsYaml, WritesBlockStyleWithKeysSortedOnRequest) {
  // Out of order at both levels, so the sorted output below proves that sorting reaches nested
  // mappings while the list under "a" keeps its order.
  ordered_json value = {{"zeta", {{"b", 1}, {"a", ordered_json::array({"p", "q"})}}}, {"alpha", true}};
  EXPECT_EQ(dump_yaml(value, YamlKeyOrder::sorted),
            "alpha: true\n"
            "zeta:\n"
            "  a:\n"
            "    - p\n"
            "    - q\n"
            "  b: 1\n");
  // Without the argument the insertion order stays, so the text starts with the key given first.
  EXPECT_EQ(dump_yaml(value).rfind("zeta:", 0), 0u);
}

TEST(SettingsYaml, LoadsFilesAndNamesTheFileOnFailure) {
  TempDir dir;
  // A missing file reads like an empty one, as an empty object; the failures further down must
  // throw instead, so that a broken file is not taken for absent settings.
  EXPECT_EQ(load_yaml_file(dir / "missing.yaml"), ordered_json::object());

  testing::write_file(dir / "empty.yaml", "");
  EXPECT_EQ(load_yaml_file(dir / "empty.yaml"), ordered_json::object());

  testing::write_file(dir / "good.yaml", "auto_accept:\n  version: 2\n  rules: []\n");
  EXPECT_EQ(load_yaml_file(dir / "good.yaml")["auto_accept"]["version"], 2);

  testing::write_file(dir / "bad.yaml", "a: [unclosed\n");
  try {
    load_yaml_file(dir / "bad.yaml");
    FAIL() << "malformed YAML must throw";
  } catch (const InvalidValueError& e) {
    // Only the path is looked for, since the rest of the message depends on the parser.
    EXPECT_NE(std::string(e.what()).find((dir / "bad.yaml").string()), std::string::npos) << e.what();
  }

  EXPECT_THROW(load_yaml_file(dir.path()), InvalidValueError);

  if (::geteuid() != 0) {  // root reads through any mode
    // Mode 0 makes opening fail for an ordinary user, which separates a file that exists but
    // cannot be read from a missing one.
    testing::write_file(dir / "locked.yaml", "a: 1\n");
    ::chmod((dir / "locked.yaml").c_str(), 0);
    EXPECT_THROW(load_yaml_file(dir / "locked.yaml"), InvalidValueError);
  }
}

// The parser's "illegal map value" does not name the tab that caused it.
TEST(SettingsYaml, ATabInAnIndentationIsNamedWithItsLine) {
  try {
    // The tab opens the third line, after two that are valid, so the line number in the message
    // has to be worked out and counted from 1.
    parse_yaml_text("web:\n  port: 8765\n\tmcp:\n    enabled: true\n", "the file s.yaml");
    FAIL() << "a tab indentation must not parse";
  } catch (const InvalidValueError& e) {
    const std::string text = e.what();
    // The opening and the ending are checked apart, leaving the parser's own wording between them
    // free to change.
    EXPECT_EQ(text.rfind("Could not parse the file s.yaml as YAML: ", 0), 0u) << text;
    EXPECT_TRUE(text.ends_with(" Line 3 is indented with a tab, which YAML does not allow: indent it with spaces."))
        << text;
  }
  // Another mistake is not blamed on a tab.
  try {
    parse_yaml_text("a: [unclosed\n", "the file s.yaml");
    FAIL() << "malformed YAML must throw";
  } catch (const InvalidValueError& e) {
    // Guards against adding the hint to every syntax error: this text holds no tab.
    EXPECT_EQ(std::string(e.what()).find("tab"), std::string::npos) << e.what();
  }
}

// yaml-cpp would read this file's one empty document again for ever, and a
// start would never end.
TEST(SettingsYaml, ACommaAtTheTopIsASyntaxError) {
  try {
    parse_yaml_text("# Corvane\n,\n", "the file s.yaml");
    FAIL() << "a stray comma must not parse";
  } catch (const InvalidValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Could not parse the file s.yaml as YAML: yaml-cpp: error at line 2, column 1: unexpected \",\".");
  }
}

// yaml-cpp reads NUL bytes and a lone UTF-16 byte-order mark as an empty
// document, which a settings reader would take for "every default".
TEST(SettingsYaml, OnlyUtf8TextIsRead) {
  using namespace std::string_literals;
  // A row either gives `expected` with an empty reason or no `expected` with the full reason; the
  // loop relies on this pairing.
  struct Case {
    std::string name;
    std::string bytes;
    std::optional<ordered_json> expected;  // none: refused
    std::string reason;                    // the refusal's reason, whole
  };
  // Offsets count bytes from 0: in "v: caf" the letters end at 5, so the Latin-1 byte is at 6. A
  // bad sequence is reported at its first byte, even if a later one is at fault. Rows holding NUL
  // bytes need the `s` suffix, since a plain literal would stop at the first NUL.
  const std::vector<Case> cases = {
      {"no bytes", "", ordered_json::object(), ""},
      {"a UTF-8 byte-order mark alone", "\xEF\xBB\xBF", ordered_json::object(), ""},
      {"a UTF-8 byte-order mark before a mapping", "\xEF\xBB\xBFv: 1\n", ordered_json({{"v", 1}}), ""},
      {"every length of UTF-8 character", "v: \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\n",
       ordered_json({{"v", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"}}), ""},
      {"three NUL bytes", "\0\0\0"s, std::nullopt, "it holds a NUL byte at offset 0, so it is not UTF-8 text"},
      {"a NUL byte after a mapping", "v: 1\n\0"s, std::nullopt,
       "it holds a NUL byte at offset 5, so it is not UTF-8 text"},
      {"a UTF-16 little-endian mark alone", "\xFF\xFE", std::nullopt,
       "it is not UTF-8 text: the byte 0xFF at offset 0 starts no UTF-8 character"},
      {"a UTF-16 big-endian mark alone", "\xFE\xFF", std::nullopt,
       "it is not UTF-8 text: the byte 0xFE at offset 0 starts no UTF-8 character"},
      {"UTF-16 text", "\xFF\xFEv\0:\0"s, std::nullopt,
       "it is not UTF-8 text: the byte 0xFF at offset 0 starts no UTF-8 character"},
      {"a Latin-1 letter", "v: caf\xE9\n", std::nullopt,
       "it is not UTF-8 text: the byte 0xE9 at offset 6 starts no UTF-8 character"},
      {"a stray continuation byte", "v: \x80\n", std::nullopt,
       "it is not UTF-8 text: the byte 0x80 at offset 3 starts no UTF-8 character"},
      {"an overlong slash", "v: \xC0\xAF\n", std::nullopt,
       "it is not UTF-8 text: the byte 0xC0 at offset 3 starts no UTF-8 character"},
      {"an overlong three-byte form", "v: \xE0\x80\xAF\n", std::nullopt,
       "it is not UTF-8 text: the byte 0xE0 at offset 3 starts no UTF-8 character"},
      {"a surrogate", "v: \xED\xA0\x80\n", std::nullopt,
       "it is not UTF-8 text: the byte 0xED at offset 3 starts no UTF-8 character"},
      {"past U+10FFFF", "v: \xF4\x90\x80\x80\n", std::nullopt,
       "it is not UTF-8 text: the byte 0xF4 at offset 3 starts no UTF-8 character"},
      {"a character cut off at the end", "v: \xE2\x82", std::nullopt,
       "it is not UTF-8 text: the byte 0xE2 at offset 3 starts no UTF-8 character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reason = non_text_reason(c.bytes);
    // No reason is mapped to the empty text, so this one line checks accepted and refused rows
    // alike.
    EXPECT_EQ(reason.value_or(""), c.reason);
    if (c.expected) {
      EXPECT_EQ(parse_yaml_text(c.bytes, "the file s.yaml"), *c.expected);
      // Skips the refusal check, which would otherwise report an accepted row as a failure.
      continue;
    }
    try {
      parse_yaml_text(c.bytes, "the file s.yaml");
      ADD_FAILURE() << "read";
    } catch (const InvalidValueError& e) {
      // The parser must pass on the same reason that non_text_reason gave, adding only the source
      // name and a full stop.
      EXPECT_EQ(std::string(e.what()), "Could not read the file s.yaml: " + c.reason + ".");
    }
  }
}

// yaml-cpp keeps both pairs of a repeated key; taking either would drop
// the person's other value without a word.
TEST(SettingsYaml, RefusesAKeyGivenTwiceNamingIt) {
  struct Case {
    const char* name;
    std::string text;
    std::string key;  // empty: accepted
  };
  // The key is named by its path, with sections joined by dots and list items counted from 0,
  // hence rules[1] for the second rule. Keys are compared as the texts they become in JSON, so ~
  // collides with "null" and port with "port". The same name in two different sections is no
  // repeat.
  const std::vector<Case> cases = {
      {"a section twice", "web:\n  port: 1\nlogging: {}\nweb:\n  port: 2\n", "web"},
      {"a key twice in a section", "web:\n  port: 1\n  port: 2\n", "web.port"},
      {"in a flow mapping", "{a: 1, b: 2, a: 3}\n", "a"},
      {"in a list item", "auto_accept:\n  rules:\n    - scope: x\n    - scope: y\n      scope: z\n",
       "auto_accept.rules[1].scope"},
      {"a null key and the text null", "~: 1\n\"null\": 2\n", "null"},
      {"a quoted and a plain spelling", "port: 1\n\"port\": 2\n", "port"},
      {"one key in two sections", "web:\n  port: 1\nother:\n  port: 2\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      parse_yaml_text(c.text, "the file s.yaml");
      // Reaching this line means the text was accepted, which is right only for the row without a
      // key.
      EXPECT_EQ(c.key, "") << "accepted";
    } catch (const InvalidValueError& e) {
      EXPECT_EQ(std::string(e.what()),
                "Could not read the file s.yaml: The key \"" + c.key + "\" appears more than once; keep only one "
                "of them.");
    }
  }
}

// YAML's merge key is applied as YAML defines it: keys the mapping sets
// itself win, then the first mapping named; anything else after "<<" is
// refused naming the key, never read as a setting called "<<".
TEST(SettingsYaml, AppliesMergeKeys) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;  // the JSON read, or the refusal
  };
  // Shared by the two rows that fail, a scalar and a list with one bad item; both must name
  // "web.<<" as the place.
  const std::string refusal =
      "Could not read the file s.yaml: The merge key \"web.<<\" must name a mapping (an alias such as *defaults) "
      "or a list of them.";
  // A mapping's own keys come first in the result, wherever "<<" stands: web has port 2 before the
  // merged mcp. In the list row x is 1 from the first mapping and y is 2 from the second, the only
  // one that has it. Quoted, << is an ordinary key.
  const std::vector<Case> cases = {
      {"one mapping", "g: &g {port: 1, mcp: {enabled: true}}\nweb:\n  <<: *g\n  port: 2\n",
       R"({"g":{"port":1,"mcp":{"enabled":true}},"web":{"port":2,"mcp":{"enabled":true}}})"},
      {"a list of mappings, the first winning", "a: &a {x: 1}\nb: &b {x: 2, y: 2}\nc:\n  <<: [*a, *b]\n",
       R"({"a":{"x":1},"b":{"x":2,"y":2},"c":{"x":1,"y":2}})"},
      {"merged inside a merged mapping", "a: &a {x: 1}\nb: &b {<<: *a, y: 2}\nc: {<<: *b}\n",
       R"({"a":{"x":1},"b":{"y":2,"x":1},"c":{"y":2,"x":1}})"},
      {"a quoted << is a key", "'<<': 1\n", R"({"<<":1})"},
      {"a scalar", "a: 1\nweb:\n  <<: 5\n", refusal},
      {"a list holding a scalar", "a: &a {x: 1}\nweb:\n  <<: [*a, 3]\n", refusal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      // `expected` holds either the JSON or the refusal, so a row that goes the wrong way fails on
      // the comparison without a separate flag.
      EXPECT_EQ(parse_yaml_text(c.text, "the file s.yaml").dump(), c.expected);
    } catch (const InvalidValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.expected);
    }
  }
}

// A second document would be read by nobody and dropped by the next save.
TEST(SettingsYaml, RefusesASecondDocument) {
  // Document markers alone are harmless: the last "---" opens a document with nothing in it, so no
  // setting is lost.
  EXPECT_EQ(parse_yaml_text("---\nweb: {port: 1}\n...\n---\n", "the file s.yaml").dump(), R"({"web":{"port":1}})");
  try {
    parse_yaml_text("web: {port: 1}\n---\nweb: {port: 2}\n", "the file s.yaml");
    ADD_FAILURE() << "a second document was read";
  } catch (const InvalidValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Could not read the file s.yaml: it holds a second YAML document (at line 3, after a \"---\" line), "
              "which Corvane does not read. A settings file is one document: move its settings into the first one, "
              "or remove it.");
  }
}

// CPU time of this thread, so a loaded machine does not skew the ratio.
double thread_seconds() {
  // Only the difference of two calls is useful, as the clock counts processor time used by the
  // calling thread. Seconds and nanoseconds are joined, so 2 s and 500,000,000 ns give 2.5.
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Inserting through ordered_json walks the keys already there: n keys took
// n*n steps, and 40,000 a minute of the start. Four times the keys must
// take about four times as long, not sixteen.
TEST(SettingsYaml, LoadsAMappingInTimeLinearInItsKeys) {
  // The keys are all different, as a repeated one would be refused instead of measured.
  const auto document = [](int keys) {
    std::string text;
    for (int i = 0; i < keys; ++i) text += "key_" + std::to_string(i) + ": " + std::to_string(i) + "\n";
    return text;
  };
  const auto fastest_load = [](const std::string& text, int keys) {
    // Larger than any real run, so the first measurement replaces it.
    double best = 1e9;
    // The fastest of three runs is kept, because disturbances such as cold caches only add time.
    for (int run = 0; run < 3; ++run) {
      const double start = thread_seconds();
      const ordered_json value = parse_yaml_text(text);
      // Taken before the size check and before `value` is destroyed, so neither counts towards the
      // load.
      best = std::min(best, thread_seconds() - start);
      // Makes sure that the speed does not come from dropping keys.
      EXPECT_EQ(value.size(), static_cast<std::size_t>(keys));
    }
    return best;
  };
  const double small = fastest_load(document(10'000), 10'000);
  const double large = fastest_load(document(40'000), 40'000);
  // The factor 8 lies between the two outcomes: if 10,000 keys take 0.01 s, linear growth gives
  // about 0.04 s and quadratic about 0.16 s, against a limit of 0.08 s.
  EXPECT_LT(large, 8 * small) << "10,000 keys: " << small << " s, 40,000 keys: " << large << " s";
}

// A link to /dev/zero read until memory ran out; a FIFO blocked the start
// for ever; a dangling link read as no file at all.
TEST(SettingsYaml, ReadsOnlyARegularFileOfBoundedSize) {
  TempDir dir;
  testing::write_file(dir / "real.yaml", "a: 1\n");
  std::filesystem::create_symlink("/dev/zero", dir / "zero.yaml");
  // This link leads to a file that would load, so its refusal shows that links are rejected as
  // such, not for what they point to.
  std::filesystem::create_symlink(dir / "real.yaml", dir / "link.yaml");
  // The target is never created; following the link would look like a missing file and give empty
  // settings.
  std::filesystem::create_symlink(dir / "nowhere.yaml", dir / "dangling.yaml");
  // Must succeed for the row to mean anything: without the FIFO the path would be missing and read
  // as an empty object.
  ASSERT_EQ(::mkfifo((dir / "fifo.yaml").c_str(), 0600), 0);
  std::filesystem::create_directory(dir / "directory.yaml");
  // Sparse: its size is past the limit without writing the bytes.
  testing::write_file(dir / "huge.yaml", "");
  // One byte past the limit, to pair with the file below that meets it exactly.
  std::filesystem::resize_file(dir / "huge.yaml", MAX_SETTINGS_FILE_BYTES + 1);
  // "a: 1\n" takes 5 bytes and the comment fills the rest, so the size equals the limit and the
  // file must still be read, with the comment ignored.
  testing::write_file(dir / "largest.yaml", "a: 1\n" + std::string(MAX_SETTINGS_FILE_BYTES - 5, '#'));

  struct Case {
    std::filesystem::path path;
    std::string reason;  // empty: read
  };
  const std::vector<Case> cases = {
      {dir / "zero.yaml", "it is a symbolic link (to /dev/zero), not a regular file"},
      {dir / "link.yaml", "it is a symbolic link (to " + (dir / "real.yaml").string() + "), not a regular file"},
      {dir / "dangling.yaml", "it is a symbolic link (to " + (dir / "nowhere.yaml").string() + "), not a regular file"},
      {dir / "fifo.yaml", "it is a FIFO (a named pipe), not a regular file"},
      {"/dev/zero", "it is a character device, not a regular file"},
      {dir / "directory.yaml", "it is a directory, not a regular file"},
      {dir / "huge.yaml", "it holds more than 16777216 bytes"},
      {dir / "largest.yaml", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    try {
      // Every file that may be read here holds a: 1 and nothing else, so one expected value serves
      // the whole table.
      EXPECT_EQ(load_yaml_file(c.path), ordered_json({{"a", 1}}));
      EXPECT_EQ(c.reason, "") << "read";
    } catch (const InvalidValueError& e) {
      EXPECT_EQ(std::string(e.what()), "Could not read the file " + c.path.string() + ": " + c.reason + ".");
    }
  }
}

TEST(SettingsYaml, StopsAliasExpansionBombs) {
  // Each level multiplies the expansion by ten; the node budget stops it long before memory runs out.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  std::string prev = "a";
  // `a` holds 10 items, l0 stands for 100, and so on up to l7 with 10^9, all from a text of well
  // under 1,000 bytes. A limit on file size would therefore not catch it.
  for (int i = 0; i < 8; ++i) {
    std::string name = "l" + std::to_string(i);
    bomb += name + ": &" + name + " [";
    // Only the first alias goes without a comma, giving lines such as "l0: &l0 [*a, *a, ...]".
    for (int j = 0; j < 10; ++j) bomb += (j ? ", *" : "*") + prev;
    bomb += "]\n";
    // Each level refers to the one just before it, which YAML needs anyway: an anchor must be
    // defined before an alias uses it.
    prev = name;
  }
  EXPECT_THROW(parse_yaml_text(bomb), InvalidValueError);
}

}  // namespace
}  // namespace corvane
