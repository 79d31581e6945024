// Address-list, mailbox and date parsing used by the policy rules.
#include "corvane/policy/addresses.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace corvane::policy {
namespace {

using std::chrono::sys_days;
using namespace std::chrono_literals;
using TimePoint = std::chrono::system_clock::time_point;

// Builds expected instants by calendar arithmetic, independent of the parsers under test. It does
// not check its fields, so callers must pass a real date.
TimePoint utc(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0) {
  return TimePoint(sys_days{std::chrono::year{y} / m / d} + std::chrono::hours{hh} +
                   std::chrono::minutes{mm} + std::chrono::seconds{ss});
}

// The parser accepts exactly one mailbox or nothing at all. Where a text could be read as two
// addresses, or as an address posing as a name, the answer has to be either the address in the
// angle brackets or a refusal.
TEST(ReviewContextAddress, ParsesOneMailbox) {
  struct Case {
    const char* name;
    const char* text;
    // The bare address without name, comments or outer blanks, and with the letter case kept as
    // written; nullopt means that the whole text was refused, not that a part was dropped.
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"bare", "alice@example.com", "alice@example.com"},
      {"padded", "  alice@example.com \t", "alice@example.com"},
      {"display name", "Alice Smith <Alice@Example.com>", "Alice@Example.com"},
      {"angle only", "<a@b.com>", "a@b.com"},
      {"quoted name with comma", "\"Smith, Alice\" <a@b.com>", "a@b.com"},
      {"quoted name posing as address", "\"<x@trusted.com>\" <a@evil.com>", "a@evil.com"},
      {"encoded word name", "=?utf-8?q?x@trusted.com?= <a@evil.com>", std::nullopt},
      {"obsolete dotted name", "John Q. Public <jqp@example.com>", "jqp@example.com"},
      {"comment", "a@b.com (Alice)", "a@b.com"},
      {"quoted local part", "\"x@trusted.com\"@evil.com", "\"x@trusted.com\"@evil.com"},
      {"domain literal", "a@[192.0.2.1]", "a@[192.0.2.1]"},
      {"utf-8", "Zoë <zoe@exämple.com>", "zoe@exämple.com"},
      {"two mailboxes", "a@b.com, c@d.com", std::nullopt},
      {"two angle addresses", "<x@trusted.com> <a@evil.com>", std::nullopt},
      {"address as name", "a@b.com <c@d.com>", std::nullopt},
      {"no at sign", "alice", std::nullopt},
      {"display name only", "John Smith", std::nullopt},
      {"unclosed angle", "Foo <foo@bar.com", std::nullopt},
      {"stray closing angle", "foo@bar.com>", std::nullopt},
      {"trailing word", "Name <a@b.com> trailing", std::nullopt},
      {"group", "Team: a@b.com;", std::nullopt},
      {"empty", "", std::nullopt},
      {"blank", "   ", std::nullopt},
      {"empty angle", "<>", std::nullopt},
      {"missing domain", "a@", std::nullopt},
      {"missing local part", "@b.com", std::nullopt},
      {"unclosed comment", "a@b.com (x", std::nullopt},
      {"unclosed quote", "\"a <a@b.com>", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_mailbox(c.text), c.expected);
  }
}

// One bad element makes the whole list fail, so a caller cannot mistake a partly understood list
// for a complete one.
TEST(ReviewContextAddress, ParsesAddressListsWithoutDroppingParts) {
  using List = std::vector<std::string>;
  struct Case {
    const char* name;
    const char* text;
    // An empty list and nullopt mean different things: blank text and a group without members
    // parse well and name nobody, while nullopt says the text could not be understood.
    std::optional<List> expected;
  };
  const Case cases[] = {
      {"two", "a@b.com, Carl <c@d.com>", List{"a@b.com", "c@d.com"}},
      {"quoted comma", "\"Smith, A\" <a@b.com>, c@d.com", List{"a@b.com", "c@d.com"}},
      {"empty elements", ",a@b.com,, c@d.com,", List{"a@b.com", "c@d.com"}},
      {"group members", "Team: a@x.com, b@y.com;, c@z.com", List{"a@x.com", "b@y.com", "c@z.com"}},
      {"empty group", "undisclosed-recipients:;", List{}},
      {"empty", "", List{}},
      {"blank", "  ", List{}},
      // GMime keeps the first address of these and silently drops the rest.
      {"semicolon separator", "me@x.com; other@y.com", std::nullopt},
      {"garbage after comma", "a@b.com, <<<evil", std::nullopt},
      {"bare word", "a@b.com, garbage", std::nullopt},
      {"missing comma", "me@x.com other@y.com", std::nullopt},
      {"unterminated group", "Team: a@x.com", std::nullopt},
      {"nested group", "A: B: a@x.com;;", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_address_list(c.text), c.expected);
  }
}

// Names are checked apart from addresses because a name can itself look like an address, and a
// rule that mixed up the two would judge the wrong recipient.
TEST(ReviewContextAddress, KeepsDisplayNamesOfAnAddressList) {
  using Named = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    const char* text;
    Named expected;  // (display name, address)
  };
  const Case cases[] = {
      {"bare", "a@b.com", {{"", "a@b.com"}}},
      {"plain name", "Jane  Doe <jane@example.com>", {{"Jane Doe", "jane@example.com"}}},
      {"quoted comma", "\"Doe, Jane\" <jane@example.com>, c@d.com", {{"Doe, Jane", "jane@example.com"}, {"", "c@d.com"}}},
      {"escapes", R"("a \"b\" \\ c" <x@y.com>)", {{"a \"b\" \\ c", "x@y.com"}}},
      {"address as quoted name", "\"me@example.com\" <spy@outside.example>", {{"me@example.com", "spy@outside.example"}}},
      {"comment after bare address is no name", "me@example.com (, spy@outside.example)", {{"", "me@example.com"}}},
      {"comment inside name", "Jane (the boss) Doe <j@x.com>", {{"Jane Doe", "j@x.com"}}},
      {"obsolete dots", "John Q.Public <jqp@x.com>", {{"John Q.Public", "jqp@x.com"}}},
      {"quoted and atom words", "\"Jane\" Doe <j@x.com>", {{"Jane Doe", "j@x.com"}}},
      {"group member names", "Team: Ann <a@x.com>;", {{"Ann", "a@x.com"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_mailbox_list(c.text);
    // An assertion and not an expectation, since the loop below dereferences the result and that
    // is undefined for an empty optional. A failure here ends the whole test, later rows included.
    ASSERT_TRUE(parsed.has_value());
    Named got;
    // Copied into plain pairs so that a whole row can be compared at once, with order and count
    // included.
    for (const auto& mailbox : *parsed) got.emplace_back(mailbox.display_name, mailbox.address);
    EXPECT_EQ(got, c.expected);
  }
  // The quote opened before Doe is not closed, so it swallows the address as well and the list is
  // refused.
  EXPECT_FALSE(parse_mailbox_list("\"Doe, Jane <jane@example.com>").has_value());
}

// Accepts the mail header form, including its obsolete zone names, and refuses near misses instead
// of guessing, since a guessed date would be compared as if it were real.
TEST(ReviewContextAddress, ParsesMailDates) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<TimePoint> expected;
  };
  // The zone is subtracted to reach UTC: 10:00 at +0200 is 08:00, at -0230 it is 12:30, and PDT,
  // seven hours behind, makes it 17:00. Single-letter zones count as zero offset, so A does not
  // shift the hour, and J is no zone. Second 60 is allowed and rolls over: 23:59:60 on 30 June
  // 2015 becomes midnight on 1 July. A weekday, when given, must fit the date; 1 July 2025 was a
  // Tuesday, so Mon is refused.
  const Case cases[] = {
      {"with zone", "Tue, 1 Jul 2025 10:00:00 +0200", utc(2025, 7, 1, 8)},
      {"negative zone", "Tue, 1 Jul 2025 10:00:00 -0230", utc(2025, 7, 1, 12, 30)},
      {"named zone", "Sun, 06 Nov 1994 08:49:37 GMT", utc(1994, 11, 6, 8, 49, 37)},
      {"zone comment", "Tue, 1 Jul 2025 10:00:00 +0000 (UTC)", utc(2025, 7, 1, 10)},
      {"nested comment", "Tue, 1 Jul 2025 10:00:00 +0000 (a (b) c) ", utc(2025, 7, 1, 10)},
      {"no zone is UTC", "1 Jul 2025 10:00:00", utc(2025, 7, 1, 10)},
      {"no seconds", "1 Jul 2025 10:00 +0000", utc(2025, 7, 1, 10)},
      {"leap second", "30 Jun 2015 23:59:60 +0000", utc(2015, 7, 1)},
      {"folded", "Tue,\r\n 1 Jul 2025\r\n\t10:00:00 +0000", utc(2025, 7, 1, 10)},
      {"blanks around", "  Tue,  1  Jul  2025  10:00:00  +0000  ", utc(2025, 7, 1, 10)},
      {"names in any case", "tue, 1 JUL 2025 10:00:00 gmt", utc(2025, 7, 1, 10)},
      {"obsolete zone PDT", "Tue, 1 Jul 2025 10:00:00 PDT", utc(2025, 7, 1, 17)},
      {"obsolete zone EST", "Wed, 1 Jan 2025 10:00:00 EST", utc(2025, 1, 1, 15)},
      {"obsolete zone UT", "1 Jul 2025 10:00:00 UT", utc(2025, 7, 1, 10)},
      {"military zone is -0000", "1 Jul 2025 10:00:00 Z", utc(2025, 7, 1, 10)},
      {"military zone A too", "1 Jul 2025 10:00:00 A", utc(2025, 7, 1, 10)},
      // Anything else the lenient decoders guess at is no date.
      {"slashed date", "1/2/2020", std::nullopt},
      {"words around", "foo 1 Jan 2020 bar", std::nullopt},
      {"word after zone", "1 Jan 2020 10:00:00 +0000 bar", std::nullopt},
      {"zone +9999", "1 Jan 2020 10:00:00 +9999", std::nullopt},
      {"zone hour 24", "1 Jan 2020 10:00:00 +2400", std::nullopt},
      {"zone short", "1 Jan 2020 10:00:00 +100", std::nullopt},
      {"zone without blank", "1 Jan 2020 10:00:00+0000", std::nullopt},
      {"unknown zone name", "1 Jan 2020 10:00:00 XYZ", std::nullopt},
      {"military J", "1 Jan 2020 10:00:00 J", std::nullopt},
      {"wrong weekday", "Mon, 1 Jul 2025 10:00:00 +0000", std::nullopt},
      {"weekday without comma", "Tue 1 Jul 2025 10:00:00 +0000", std::nullopt},
      {"unknown weekday", "Tues, 1 Jul 2025 10:00:00 +0000", std::nullopt},
      {"full month name", "1 July 2025 10:00:00 +0000", std::nullopt},
      {"two-digit year", "1 Jul 25 10:00:00 +0000", std::nullopt},
      {"year before 1900", "1 Jul 1899 10:00:00 +0000", std::nullopt},
      {"three-digit day", "001 Jul 2025 10:00:00 +0000", std::nullopt},
      {"hour 24", "1 Jul 2025 24:00:00 +0000", std::nullopt},
      {"minute 60", "1 Jul 2025 10:60:00 +0000", std::nullopt},
      {"second 61", "1 Jul 2025 10:00:61 +0000", std::nullopt},
      {"one-digit hour", "1 Jul 2025 9:00:00 +0000", std::nullopt},
      {"no time", "1 Jul 2025", std::nullopt},
      {"ISO form", "2025-07-01T10:00:00Z", std::nullopt},
      {"unclosed comment", "1 Jul 2025 10:00:00 +0000 (UTC", std::nullopt},
      {"bare line end", "1 Jul 2025\n10:00:00 +0000", std::nullopt},
      {"garbage", "not a date", std::nullopt},
      {"impossible day", "Mon, 30 Feb 2025 10:00:00 +0000", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares instants and not fields, so two spellings of the same moment in different zones
    // must give equal values.
    EXPECT_EQ(parse_rfc5322_date(c.text), c.expected);
  }
}

// A separate parser with its own limits: blanks around the text are refused here, though the mail
// parser accepts them.
TEST(ReviewContextAddress, ParsesIsoDates) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<TimePoint> expected;
  };
  // A missing time means midnight and a missing zone means UTC. Offsets may be written +02:00,
  // +0200 or +02, and all three turn 10:00 into 08:00, while -05:30 turns it into 15:30. A
  // fraction needs at least one digit and is dropped, so .123456 leaves exactly 10:00:00. Second
  // 60 is refused, unlike in mail dates, and 29 February passes for 2024 but not for 2025.
  const Case cases[] = {
      {"date alone is midnight UTC", "2025-07-01", utc(2025, 7, 1)},
      {"Z", "2025-07-01T10:00:00Z", utc(2025, 7, 1, 10)},
      {"offset", "2025-07-01T10:00:00+02:00", utc(2025, 7, 1, 8)},
      {"negative offset", "2025-07-01T10:00:00-05:30", utc(2025, 7, 1, 15, 30)},
      {"compact offset", "2025-07-01T10:00:00+0200", utc(2025, 7, 1, 8)},
      {"hour offset", "2025-07-01T10:00:00+02", utc(2025, 7, 1, 8)},
      {"fraction", "2025-07-01T10:00:00.123456Z", utc(2025, 7, 1, 10)},
      {"no zone is UTC", "2025-07-01T10:00:00", utc(2025, 7, 1, 10)},
      {"minutes only", "2025-07-01T10:30", utc(2025, 7, 1, 10, 30)},
      {"space separator", "2025-07-01 10:30:00", utc(2025, 7, 1, 10, 30)},
      {"leap day", "2024-02-29", utc(2024, 2, 29)},
      {"not a leap day", "2025-02-29", std::nullopt},
      {"hour 24", "2025-07-01T24:00:00", std::nullopt},
      {"second 60", "2025-07-01T10:00:60", std::nullopt},
      {"month 13", "2025-13-01", std::nullopt},
      {"trailing text", "2025-07-01T10:00:00Zjunk", std::nullopt},
      {"leading blank", " 2025-07-01", std::nullopt},
      {"short year", "25-07-01", std::nullopt},
      {"empty fraction", "2025-07-01T10:00:00.Z", std::nullopt},
      {"garbage", "tomorrow", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Text left over after a valid date must also give nullopt, as the Zjunk row shows, so a match
    // on the beginning alone is not enough.
    EXPECT_EQ(parse_iso8601(c.text), c.expected);
  }
}

}  // namespace
}  // namespace corvane::policy
