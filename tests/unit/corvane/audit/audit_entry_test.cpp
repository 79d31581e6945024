/*
 * Pins the stored form of audit entries byte by byte, together with the ISO week labels and UTC
 * timestamps that go with them. Most entry tests start from one sample entry, write it as a JSON
 * line or as canonical text, and compare the result with a literal string or with what reading it
 * back gives. The canonical text must come out the same from an entry in memory, from its parsed
 * line and from the chain form. The reading tests then fix which lines count as entries, and the
 * week and timestamp tests work from fixed times or a manual clock.
 */
#include "corvane/audit/audit_entry.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "corvane/clock.hpp"
#include "corvane/errors.hpp"
#include "corvane/text/unicode_text.hpp"
#include "test_support.hpp"

namespace corvane {
namespace {

namespace chr = std::chrono;

// Both exact-text tests spell out these values, so a change here has to be made in their expected
// strings too. The fields left unset, such as rule_id and batch_id, are expected there as empty
// strings.
AuditEntry sample_entry() {
  AuditEntry e;
  e.timestamp = "2026-02-11T09:30:00.000123+00:00";
  e.week = "2026-W07";
  e.request_id = "0123456789ab";
  e.connector = "gmail";
  e.tool = "gmail_get_message";
  e.tool_name = "Read message";
  e.summary = "Caf\u00e9 \U0001F600 \"Q3\" plan";
  e.sender = "Zo\u00eb <zoe@example.com>";
  e.decision = "approved";
  e.latency_seconds = 1.25;
  e.pii_detected = true;
  e.pii_categories = {"email", "phone"};
  e.claude_reason = "line1\nline2";
  e.decided_at = "2026-02-11T09:30:05.000000+00:00";
  e.decided_via = "card";
  e.schema_version = 4;
  e.event_id = std::string(32, 'a');
  e.deployment_id = std::string(32, 'b');
  e.security_config_hash = std::string(64, 'c');
  e.prev_hash = std::string(64, '0');
  e.entry_hash = std::string(64, 'd');
  return e;
}

TEST(AuditEntry, LineHasExactBytes) {
  const std::string expected =
      R"json({"timestamp": "2026-02-11T09:30:00.000123+00:00", "week": "2026-W07", )json"
      R"json("request_id": "0123456789ab", "connector": "gmail", "tool": "gmail_get_message", )json"
      R"json("tool_name": "Read message", "summary": "Caf\u00e9 \ud83d\ude00 \"Q3\" plan", )json"
      R"json("sender": "Zo\u00eb <zoe@example.com>", "decision": "approved", "auto_accept_rule": "", )json"
      R"json("latency_seconds": 1.25, "pii_detected": true, "pii_categories": ["email", "phone"], )json"
      R"json("pii_match_details": "", "claude_reason": "line1\nline2", )json"
      R"json("decided_at": "2026-02-11T09:30:05.000000+00:00", "delivery": "", "decided_via": "card", )json"
      R"json("rule_id": "", "batch_id": "", "schema_version": 4, )json"
      R"json("event_id": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "deployment_id": "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", )json"
      R"json("security_config_hash": "cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc", )json"
      R"json("prev_hash": "0000000000000000000000000000000000000000000000000000000000000000", )json"
      R"json("entry_hash": "dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd"})json"
      "\n";
  EXPECT_EQ(audit_entry_line(sample_entry()), expected);
}

// Unlike the stored line, this text has its keys in alphabetical order and no closing newline.
// prev_hash stays in, so entries that differ only in the hash before them give different texts.
TEST(AuditEntry, CanonicalTextIsSortedAndLeavesOutOnlyEntryHash) {
  const std::string expected =
      R"json({"auto_accept_rule": "", "batch_id": "", "claude_reason": "line1\nline2", )json"
      R"json("connector": "gmail", "decided_at": "2026-02-11T09:30:05.000000+00:00", )json"
      R"json("decided_via": "card", "decision": "approved", "delivery": "", )json"
      R"json("deployment_id": "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", "event_id": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", )json"
      R"json("latency_seconds": 1.25, "pii_categories": ["email", "phone"], "pii_detected": true, )json"
      R"json("pii_match_details": "", )json"
      R"json("prev_hash": "0000000000000000000000000000000000000000000000000000000000000000", )json"
      R"json("request_id": "0123456789ab", "rule_id": "", "schema_version": 4, )json"
      R"json("security_config_hash": "cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc", )json"
      R"json("sender": "Zo\u00eb <zoe@example.com>", "summary": "Caf\u00e9 \ud83d\ude00 \"Q3\" plan", )json"
      R"json("timestamp": "2026-02-11T09:30:00.000123+00:00", "tool": "gmail_get_message", )json"
      R"json("tool_name": "Read message", "week": "2026-W07"})json";
  const AuditEntry entry = sample_entry();
  EXPECT_EQ(audit_canonical_text(entry), expected);

  // Verification rebuilds the text from the stored line: it must match.
  const auto stored = nlohmann::json::parse(audit_entry_line(entry));
  // The parsed line still holds entry_hash, so the JSON overload has to drop it itself, and it has
  // to write numbers and escapes exactly as the overload for entries does.
  EXPECT_EQ(audit_canonical_text(stored), expected);
}

// The recording path serialises an entry before it knows its two chain
// hashes; whatever those hashes hold, the bytes must be the ones a whole
// entry gives, or every chain it writes would fail verification.
TEST(AuditEntry, ChainFormGivesTheBytesOfTheWholeEntry) {
  struct Case {
    const char* name;
    std::string prev_hash;
    std::string entry_hash;
    std::string summary;
  };
  // The last summary imitates the hash fields. In the line, summary comes before prev_hash, so a
  // plain search for that key's name would meet this text first.
  const Case cases[] = {
      {"hex hashes", std::string(64, '0'), std::string(64, 'd'), "Caf\u00e9 \"Q3\" plan"},
      {"empty hashes", "", "", "plain"},
      {"hashes needing escapes", "a\"b\\c\n", "Zo\u00eb \U0001F600", "plain"},
      {"summary spelling the prev_hash key", std::string(64, 'e'), std::string(64, 'f'),
       "\"prev_hash\": \"\", \"entry_hash\": \"\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AuditEntry entry = sample_entry();
    entry.summary = c.summary;
    // Placeholders that must not surface: if the form kept the hashes it found at construction,
    // "ignored" would appear in its output and both comparisons would fail.
    entry.prev_hash = "ignored";
    entry.entry_hash = "ignored";
    // Has to be built before the real hashes are assigned below; built afterwards, it could take
    // them from the entry and the test would prove nothing.
    const AuditChainForm form(entry);
    entry.prev_hash = c.prev_hash;
    entry.entry_hash = c.entry_hash;
    EXPECT_EQ(form.canonical_text(c.prev_hash), audit_canonical_text(entry));
    EXPECT_EQ(form.line(c.prev_hash, c.entry_hash), audit_entry_line(entry));
  }
}

// The cap counts characters, not bytes, and the ellipsis uses up one of them: "abcde" with a cap
// of 4 becomes "abc" plus the ellipsis. Text that just fits is left alone, so four two-byte
// characters pass a cap of 4 although they take eight bytes.
TEST(AuditEntry, FreeTextIsCappedOnACharacterBoundary) {
  const std::string ellipsis = "\u2026";
  struct Case {
    const char* name;
    std::string text;
    std::size_t cap;
    std::string expected;
  };
  // In the stray-byte case, "a" and its two continuation bytes count as one character, so a, b and
  // c fill three places and the ellipsis the fourth. That literal is split because the hex escape
  // would otherwise swallow the letters after it as further digits. A cap of 0 leaves no room even
  // for the ellipsis.
  const Case cases[] = {
      {"shorter", "abc", 4, "abc"},
      {"exactly the cap", "abcd", 4, "abcd"},
      {"one over", "abcde", 4, "abc" + ellipsis},
      {"two-byte characters at the cap", "\u00e9\u00e9\u00e9\u00e9", 4, "\u00e9\u00e9\u00e9\u00e9"},
      {"two-byte characters over it", "\u00e9\u00e9\u00e9\u00e9\u00e9", 4, "\u00e9\u00e9\u00e9" + ellipsis},
      {"four-byte character kept whole", "ab\U0001F600\U0001F600xyz", 4, "ab\U0001F600" + ellipsis},
      {"stray continuation byte stays with its character", "a\x80\x80" "bcde", 4, "a\x80\x80" "bc" + ellipsis},
      {"no room at all", "abc", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cap_characters(c.text, c.cap), c.expected);
  }

  AuditEntry entry = sample_entry();
  std::string long_text;
  for (std::size_t i = 0; i < AUDIT_FREE_TEXT_LIMIT; ++i) long_text += "\u00e9";
  long_text += "tail";
  entry.summary = long_text;
  entry.tool_name = long_text;
  entry.claude_reason = long_text;
  entry.sender = long_text;
  entry.pii_match_details = long_text;
  cap_audit_free_text(entry);
  // Each character before the tail takes two bytes, so the limit less one character is 2 * (limit
  // - 1) bytes, and the ellipsis brings the result to exactly the limit.
  const std::string capped = long_text.substr(0, 2 * (AUDIT_FREE_TEXT_LIMIT - 1)) + ellipsis;
  EXPECT_EQ(entry.summary, capped);
  EXPECT_EQ(entry.tool_name, capped);
  EXPECT_EQ(entry.claude_reason, capped);
  EXPECT_EQ(entry.sender, capped);
  EXPECT_EQ(entry.pii_match_details, capped);
}

// Whole numbers keep their ".0", and exponents carry a sign and at least two digits, as in 1e-05
// and 1e+16, while 0.0001 is still written without one.
TEST(AuditEntry, LatencyUsesShortestRoundTripForm) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {{0.0, "0.0"},       {2.0, "2.0"},         {0.1, "0.1"},
                        {123.456, "123.456"}, {0.0001, "0.0001"}, {1e-05, "1e-05"},
                        {1e16, "1e+16"},    {12345678.9, "12345678.9"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    AuditEntry entry = sample_entry();
    entry.latency_seconds = c.value;
    const std::string line = audit_entry_line(entry);
    // The comma closes the match; without it, "2.0" would also be found in a longer number such as
    // 2.01.
    EXPECT_NE(line.find(std::string("\"latency_seconds\": ") + c.text + ","), std::string::npos) << line;
    const auto back = parse_audit_line(line);
    ASSERT_TRUE(back.has_value());
    // Exact comparison of doubles is intended: the shortest round-trip form must read back to the
    // very same value.
    EXPECT_EQ(back->latency_seconds, c.value);
    EXPECT_EQ(audit_canonical_text(nlohmann::json::parse(line)), audit_canonical_text(entry));
  }
}

// A field the reader drops shows up here only if sample_entry gives it a value other than its
// default, so a new field needs one there.
TEST(AuditEntry, LineReadsBackToTheSameEntry) {
  const AuditEntry entry = sample_entry();
  const auto back = parse_audit_line(audit_entry_line(entry));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, entry);
}

TEST(AuditEntry, ReaderSkipsLinesThatAreNotEntries) {
  // latency_seconds stands last so that the cases below can cut it off at its separator, either to
  // leave it out or to put it back as an integer.
  const std::string required =
      R"("timestamp": "t", "week": "2026-W07", "request_id": "r", "connector": "c", "tool": "t", )"
      R"("tool_name": "n", "summary": "s", "sender": "x", "decision": "approved", )"
      R"("auto_accept_rule": "", "latency_seconds": 0.5)";
  struct Case {
    const char* name;
    std::string line;
    bool readable;
  };
  // Cases that append to the required fields may repeat a key: "latency as text" holds
  // latency_seconds twice, first as a number and then as a string, and the line must be refused.
  const Case cases[] = {
      {"only required fields", "{" + required + "}", true},
      {"integer latency", "{" + std::string(R"("latency_seconds": 3, )") +
                              required.substr(0, required.find(", \"latency_seconds\"")) + "}",
       true},
      {"blank", "   ", false},
      {"not json", "{\"timestamp\": ", false},
      {"array", "[1, 2]", false},
      {"unknown key", "{" + required + R"(, "extra": 1})", false},
      {"missing required key", "{" + required.substr(0, required.find(", \"latency_seconds\"")) + "}",
       false},
      {"latency as text", "{" + required + R"(, "latency_seconds": "slow"})", false},
      {"categories not a list", "{" + required + R"(, "pii_categories": "email"})", false},
      {"schema version as float", "{" + required + R"(, "schema_version": 4.5})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_audit_line(c.line).has_value(), c.readable) << c.line;
  }
  // A lone surrogate escape is no character: the text keeps the escape as
  // its six characters, and the rest of the entry reads.
  struct Surrogate {
    const char* escaped;
    std::string summary;
  };
  const Surrogate surrogates[] = {
      {R"(a\ud800b)", "a\\ud800b"},
      {R"(\udc00)", "\\udc00"},
      {R"(\ud83d\ude00 \ud83d)", "\U0001F600 \\ud83d"},
      {R"(\\ud800)", "\\ud800"},  // an escaped backslash before "ud800": no escape at all
  };
  for (const auto& s : surrogates) {
    SCOPED_TRACE(s.escaped);
    std::string line = "{" + required + "}";
    // 14 is the length of "summary": "s" with its quotes. The escape is spliced in as raw JSON
    // text, so it is the reader that has to interpret it.
    line.replace(line.find(R"("summary": "s")"), 14, std::string(R"("summary": ")") + s.escaped + "\"");
    const auto read = parse_audit_line(line);
    ASSERT_TRUE(read.has_value()) << line;
    EXPECT_EQ(read->summary, s.summary);
  }

  // Fields missing from a line with only the required ones take defaults: the schema version reads
  // as 1 and the entry hash as empty.
  const auto legacy = parse_audit_line("{" + required + "}");
  ASSERT_TRUE(legacy.has_value());
  EXPECT_EQ(legacy->schema_version, 1);
  EXPECT_EQ(legacy->entry_hash, "");
  EXPECT_EQ(legacy->latency_seconds, 0.5);
}

TEST(AuditEntry, ReadingAFileNamesEveryLineLeftOut) {
  testing::TempDir dir;
  const auto file = dir.path() / "2026-W07.jsonl";
  testing::write_file(file, audit_entry_line(sample_entry()) + "torn {\"times\n\n" + audit_entry_line(sample_entry()) +
                                "[1]\n");
  std::vector<std::size_t> unreadable;
  EXPECT_EQ(read_audit_entries(file, {}, &unreadable).size(), 2u);
  EXPECT_EQ(unreadable, (std::vector<std::size_t>{2, 5}));
}

// An ISO week belongs to the year that holds its Thursday, so the label's year can differ from the
// date's in either direction. Monday 2024-12-30 has its Thursday on 2025-01-02 and gives 2025-W01;
// Sunday 2021-01-03 has its on 2020-12-31 and gives 2020-W53.
TEST(AuditWeek, IsoWeekLabelsAcrossYearBoundaries) {
  struct Case {
    chr::year_month_day date;
    const char* week;
  };
  using chr::January;
  using chr::December;
  const Case cases[] = {
      {chr::year{2027} / January / 1, "2026-W53"},   // Friday
      {chr::year{2026} / December / 31, "2026-W53"}, // Thursday
      {chr::year{2026} / January / 1, "2026-W01"},
      {chr::year{2025} / December / 29, "2026-W01"},  // Monday of next year's week 1
      {chr::year{2024} / December / 30, "2025-W01"},
      {chr::year{2021} / January / 3, "2020-W53"},    // Sunday
      {chr::year{2021} / January / 4, "2021-W01"},
      {chr::year{2016} / January / 3, "2015-W53"},
      {chr::year{2018} / December / 31, "2019-W01"},
      {chr::year{2026} / chr::February / 11, "2026-W07"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.week);
    EXPECT_EQ(iso_week_label(chr::sys_days{c.date}), c.week);
  }
}

TEST(AuditWeek, CurrentWeekFollowsTheClock) {
  // 2027-01-01T23:59:59Z, a Friday of ISO year 2026.
  ManualClock clock(0, chr::system_clock::time_point{chr::sys_days{chr::year{2027} / 1 / 1}} +
                           chr::hours(23) + chr::minutes(59) + chr::seconds(59));
  EXPECT_EQ(current_week(clock), "2026-W53");
  // One second on is midnight of Saturday 2 January: the day changes but the week does not. The
  // two days added next land on the first second of Monday.
  clock.advance(1);
  EXPECT_EQ(current_week(clock), "2026-W53");
  clock.advance(2 * 86400);  // Monday 2027-01-04
  EXPECT_EQ(current_week(clock), "2027-W01");
}

// Stepping back from W01 needs the length of the year before, which is 52 weeks for 2025 but 53
// for 2015, 2020 and 2026. Text that is not a week label throws instead of giving a result.
TEST(AuditWeek, WeekBeforeCrossesIsoYears) {
  const std::pair<const char*, const char*> cases[] = {{"2026-W07", "2026-W06"},
                                                       {"2026-W01", "2025-W52"},
                                                       {"2021-W01", "2020-W53"},
                                                       {"2027-W01", "2026-W53"},
                                                       {"2016-W01", "2015-W53"}};
  for (const auto& [week, before] : cases) {
    SCOPED_TRACE(week);
    EXPECT_EQ(week_before(week), before);
  }
  EXPECT_THROW(week_before("2026-07"), InvalidValueError);
}

// The whole string has to match: four digits, a hyphen, a capital W and two digits from 01 to 53.
// One trailing character or a one-digit week is enough to fail.
TEST(AuditWeek, WeekLabelShape) {
  const std::pair<const char*, bool> cases[] = {
      {"2026-W07", true},  {"2026-W53", true},  {"2026-W00", false}, {"2026-W54", false},
      {"2026-w07", false}, {"2026-W7", false},  {"../W07", false},   {"2026-W07x", false},
      {"", false},         {"20a6-W07", false}};
  for (const auto& [label, valid] : cases) {
    SCOPED_TRACE(label);
    EXPECT_EQ(is_week_label(label), valid);
  }
}

// Six decimals are written even when the fraction is zero, and UTC appears as +00:00, not Z, so
// all these texts have the same length.
TEST(AuditTimestamp, AlwaysMicrosecondsAndUtcOffset) {
  const auto midnight = chr::system_clock::time_point{chr::sys_days{chr::year{2026} / 2 / 11}};
  EXPECT_EQ(iso_utc_timestamp(midnight), "2026-02-11T00:00:00.000000+00:00");
  EXPECT_EQ(iso_utc_timestamp(midnight + chr::hours(9) + chr::minutes(30) + chr::microseconds(123)),
            "2026-02-11T09:30:00.000123+00:00");
  // Finer digits are cut off, not rounded; rounding 999,999,999 ns would carry over into the next
  // second.
  EXPECT_EQ(iso_utc_timestamp(midnight + chr::nanoseconds(999'999'999)),
            "2026-02-11T00:00:00.999999+00:00");
}

}  // namespace
}  // namespace corvane
